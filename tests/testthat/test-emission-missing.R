# Missing values (NA) in categorical, count and mixed emissions: each missing
# level or count drops out of its step's density (the factor 1), the M-steps
# skip the steps that miss a column, a missing Gaussian value is marginalised
# (?quorvel_missing); against a plain-R Baum-Welch written here.

# Two sequences from two states: a Gaussian speed, a categorical mode, a count;
# values dropped at random in every column, and two steps missing everything.
na_fixture <- function(n = 200, seed = 5) {
  set.seed(seed)
  st <- rep(rep(1:2, each = 20), length.out = n)
  d <- data.frame(speed = rnorm(n, c(0, 2.5)[st], c(1, 0.7)[st]),
                  mode = factor(c("rest", "walk", "run")[vapply(st, function(s) sample.int(3, 1, prob = list(c(0.7, 0.2, 0.1), c(0.1, 0.3, 0.6))[[s]]), 1L)],
                                levels = c("rest", "walk", "run")),
                  count = rpois(n, c(1.5, 7)[st]))
  for (j in names(d)) d[[j]][sample.int(n, n %/% 6)] <- NA
  d[c(9, 150), ] <- NA
  d
}

# Each step's log density under each state: the sum of its observed columns'
# own (dnorm, the level probability, dpois), 0 for a missing one.
na_ref_log_densities <- function(m, d) {
  L <- matrix(0, nrow(d), m$k)
  drop_na <- function(v) ifelse(is.na(v), 0, v)
  for (k in seq_len(m$k)) {
    for (j in m$emission$gaussian) L[, k] <- L[, k] + drop_na(stats::dnorm(d[[j]], m$means[k, j], sqrt(m$covariances[j, j, k]), log = TRUE))
    for (j in m$emission$categorical) {
      P <- m$probabilities[[j]]
      L[, k] <- L[, k] + drop_na(log(P[k, ][match(as.character(d[[j]]), colnames(P))]))
    }
    for (j in m$emission$poisson) L[, k] <- L[, k] + drop_na(stats::dpois(d[[j]], m$rates[k, j], log = TRUE))
  }
  L
}

na_ref_pass <- function(B, pi, A) {
  T <- nrow(B); K <- ncol(B)
  alpha <- matrix(0, T, K); c <- numeric(T)
  a <- pi * B[1, ]; c[1] <- sum(a); alpha[1, ] <- a / c[1]
  for (t in seq_len(T)[-1]) { a <- (alpha[t - 1, ] %*% A) * B[t, ]; c[t] <- sum(a); alpha[t, ] <- a / c[t] }
  beta <- matrix(1, T, K)
  for (t in rev(seq_len(T - 1))) beta[t, ] <- (A %*% (B[t + 1, ] * beta[t + 1, ])) / c[t + 1]
  xi <- matrix(0, K, K)
  for (t in seq_len(T - 1)) xi <- xi + (alpha[t, ] %o% (B[t + 1, ] * beta[t + 1, ])) * A / c[t + 1]
  list(gamma = alpha * beta, xi = xi)
}

# Baum-Welch with the missing steps skipped: a level's and a rate's sums over
# the steps where their column is observed, over that column's own posterior
# total; the one-column Gaussian (diag) by the incomplete-data EM (a missing
# value's conditional mean is the state mean, its variance the state variance).
na_ref_baum_welch <- function(m, d, lengths, iterations) {
  ends <- cumsum(lengths); starts <- ends - lengths + 1
  for (i in seq_len(iterations)) {
    B <- exp(na_ref_log_densities(m, d))
    G <- matrix(0, nrow(d), m$k); pi <- 0; xi <- 0
    for (s in seq_along(lengths)) {
      r <- starts[s]:ends[s]
      ps <- na_ref_pass(B[r, , drop = FALSE], m$init_probs, m$transitions)
      G[r, ] <- ps$gamma; pi <- pi + ps$gamma[1, ]; xi <- xi + ps$xi
    }
    tot <- colSums(G)
    m$init_probs[] <- pi / sum(pi)
    m$transitions[] <- xi / rowSums(xi)
    for (j in m$emission$gaussian) {
      o <- !is.na(d[[j]]); x <- d[[j]]
      for (k in seq_len(m$k)) {
        mu0 <- m$means[k, j]; v0 <- m$covariances[j, j, k]
        mu <- (sum(G[o, k] * x[o]) + sum(G[!o, k]) * mu0) / tot[k]
        m$covariances[j, j, k] <- (sum(G[o, k] * (x[o] - mu)^2) + sum(G[!o, k]) * ((mu0 - mu)^2 + v0)) / tot[k]
        m$means[k, j] <- mu
      }
    }
    for (j in m$emission$categorical) {
      o <- !is.na(d[[j]])
      for (l in colnames(m$probabilities[[j]])) {
        m$probabilities[[j]][, l] <- colSums(G[o & d[[j]] == l, , drop = FALSE]) / colSums(G[o, , drop = FALSE])
      }
    }
    for (j in m$emission$poisson) {
      o <- !is.na(d[[j]])
      m$rates[, j] <- colSums(G[o, , drop = FALSE] * d[[j]][o]) / colSums(G[o, , drop = FALSE])
    }
  }
  m
}

na_ref_loglik_log <- function(L, m) {
  lse <- function(v) { a <- max(v); a + log(sum(exp(v - a))) }
  la <- log(m$init_probs) + L[1, ]
  for (t in seq_len(nrow(L))[-1]) la <- vapply(seq_len(m$k), function(j) lse(la + log(m$transitions[, j])), 0) + L[t, ]
  lse(la)
}

na_start_model <- function(cols) {
  hmm_model(c(0.6, 0.4), rbind(c(0.8, 0.2), c(0.3, 0.7)),
            means = if ("speed" %in% cols) cbind(speed = c(0.5, 2)), covariances = if ("speed" %in% cols) c(1.2, 0.8),
            covariance = "diag",
            probabilities = if ("mode" %in% cols) list(mode = rbind(c(rest = 0.5, walk = 0.3, run = 0.2), c(rest = 0.2, walk = 0.3, run = 0.5))),
            rates = if ("count" %in% cols) cbind(count = c(2, 5)))
}

count_missing_messages <- function(expr) {
  n <- 0L
  value <- withCallingHandlers(expr, quorvel_missing_message = function(c) { n <<- n + 1L; invokeRestart("muffleMessage") })
  list(value = value, n = n)
}

test_that("Baum-Welch with missing levels, counts and Gaussian values follows a plain-R Baum-Welch", {
  d <- na_fixture()
  lengths <- c(90, 110)
  cases <- list(mixed = c("speed", "mode", "count"), categorical = "mode", poisson = "count")
  for (name in names(cases)) {
    cols <- cases[[name]]
    m0 <- na_start_model(cols)
    em <- c(count = "poisson", mode = "categorical")
    em <- em[names(em) %in% cols]
    x <- d[, cols, drop = FALSE]
    for (iters in c(1L, 6L)) {
      r <- suppressWarnings(count_missing_messages(hmm_fit(x, lengths = lengths, init = m0, covariance = "diag", emission = em,
                                                           control = quorvel_control(max_iter = iters, min_iter = iters))))
      fit <- r$value
      label <- sprintf("%s, %d iterations", name, iters)
      expect_identical(r$n, 1L, label = label)
      expect_identical(fit$iterations, iters)
      expect_identical(fit$missing, c(values = sum(is.na(x)), rows = sum(rowSums(is.na(x)) > 0)), label = label)
      ref <- na_ref_baum_welch(m0, d, lengths, iters)
      expect_equal(unname(fit$init_probs), unname(ref$init_probs), tolerance = 1e-10, label = label)
      expect_equal(unname(fit$transitions), unname(ref$transitions), tolerance = 1e-10, label = label)
      if ("mode" %in% cols) expect_equal(unname(fit$probabilities$mode), unname(ref$probabilities$mode), tolerance = 1e-10, label = label)
      if ("count" %in% cols) expect_equal(unname(fit$rates), unname(ref$rates), tolerance = 1e-10, label = label)
      if ("speed" %in% cols) {
        expect_equal(unname(fit$means), unname(ref$means), tolerance = 1e-10, label = label)
        expect_equal(unname(fit$covariances), unname(ref$covariances), tolerance = 1e-10, label = label)
      }
      # The log-likelihood of the returned parameters, as a log-space forward over the observed columns gives it.
      L <- na_ref_log_densities(fit, d)
      ll <- sum(vapply(seq_along(lengths), function(s) {
        rows <- (cumsum(lengths) - lengths)[s] + seq_len(lengths[s])
        na_ref_loglik_log(L[rows, , drop = FALSE], fit)
      }, 0))
      expect_equal(fit$loglik, ll, tolerance = 1e-10, label = label)
      expect_equal(as.numeric(logLik(fit)), ll, tolerance = 1e-10, label = label)
    }
  }
})

test_that("a missing column is the factor 1 of its step; a step missing everything has density 1", {
  d <- na_fixture(60)
  m <- na_start_model(c("speed", "mode", "count"))
  both <- na_start_model(c("mode", "count"))
  mode_only <- na_start_model("mode")
  count_only <- na_start_model("count")
  x <- d[, c("mode", "count")]
  B <- count_missing_messages(hmm_emissions(both, x))
  expect_identical(B$n, 1L)
  B <- unname(B$value)
  no_count <- is.na(x$count) & !is.na(x$mode)
  no_mode <- is.na(x$mode) & !is.na(x$count)
  none <- is.na(x$mode) & is.na(x$count)
  expect_true(any(no_count) && any(no_mode) && any(none))
  expect_identical(B[no_count, ], unname(suppressMessages(hmm_emissions(mode_only, x[no_count, "mode", drop = FALSE]))))
  expect_identical(B[no_mode, ], unname(suppressMessages(hmm_emissions(count_only, x[no_mode, "count", drop = FALSE]))))
  expect_identical(B[none, ], matrix(1, sum(none), 2))
  expect_identical(unname(suppressMessages(hmm_emissions(both, x, log = TRUE)))[none, ], matrix(0, sum(none), 2))
  # With the Gaussian lead: the log densities as the observed columns give them.
  expect_equal(unname(suppressMessages(hmm_emissions(m, d, log = TRUE))), na_ref_log_densities(m, d), tolerance = 1e-12)
  # Posteriors, paths and the log-likelihood take the same densities.
  post <- count_missing_messages(hmm_posterior(m, d))
  expect_identical(post$n, 1L)
  ref <- na_ref_pass(exp(na_ref_log_densities(m, d)), m$init_probs, m$transitions)
  expect_equal(unname(post$value$posterior), ref$gamma, tolerance = 1e-10)
  expect_equal(as.numeric(suppressMessages(logLik(m, d))), na_ref_loglik_log(na_ref_log_densities(m, d), m), tolerance = 1e-10)
  expect_length(suppressMessages(hmm_decode(m, d)), nrow(d))
})

test_that("a full Gaussian block with missing values gives its observed coordinates' marginal density", {
  d <- na_fixture(80)
  d$grade <- d$speed * 0.5 + rnorm(nrow(d))
  d$grade[c(2, 9, 20, 33)] <- NA
  S <- array(c(1.5, 0.4, 0.4, 1, 0.8, -0.3, -0.3, 1.2), c(2, 2, 2))
  m <- hmm_model(c(0.6, 0.4), rbind(c(0.8, 0.2), c(0.3, 0.7)), means = cbind(speed = c(0.5, 2), grade = c(0, 1)),
                 covariances = S, covariance = "full",
                 probabilities = list(mode = rbind(c(rest = 0.5, walk = 0.3, run = 0.2), c(rest = 0.2, walk = 0.3, run = 0.5))),
                 rates = cbind(count = c(2, 5)))
  x <- d[, c("speed", "grade", "mode", "count")]
  ref <- na_ref_log_densities(hmm_model(m$init_probs, m$transitions, probabilities = m$probabilities, rates = m$rates), x)
  for (k in 1:2) {
    for (t in seq_len(nrow(x))) {
      o <- which(!is.na(unlist(x[t, c("speed", "grade")])))
      if (!length(o)) next
      r <- unlist(x[t, c("speed", "grade")])[o] - m$means[k, o]
      So <- S[o, o, k, drop = FALSE][, , 1]
      ref[t, k] <- ref[t, k] - 0.5 * (length(o) * log(2 * pi) + log(det(as.matrix(So))) + sum(r * solve(So, r)))
    }
  }
  expect_equal(unname(suppressMessages(hmm_emissions(m, x, log = TRUE))), ref, tolerance = 1e-12)
  expect_identical(unname(suppressMessages(hmm_emissions(m, x)))[9, ], c(1, 1))
})

test_that("fits to data with missing values say so and have the same bits on any threads", {
  set.seed(11)
  n <- 3000
  st <- rep(rep(1:3, each = 50), length.out = n)
  d <- data.frame(g = rnorm(n, st), mode = factor(sample(letters[1:4], n, TRUE)), a = rpois(n, 2 * st), b = rpois(n, 5))
  for (j in names(d)) d[[j]][sample.int(n, n %/% 10)] <- NA
  run <- function(threads) comparable_fit(suppressWarnings(suppressMessages(hmm_fit(d, k = 3, seed = 4, emission = c(a = "poisson", b = "poisson"),
                                                                    covariance = "diag", threads = threads,
                                                                    control = quorvel_control(max_iter = 8)))))
  one <- run(1L)
  expect_identical(run(3L), one)
  expect_identical(one$missing, c(values = sum(is.na(d)), rows = sum(rowSums(is.na(d)) > 0)))
  expect_identical(one$missing_start, "mean-imputed")
  expect_true(all(is.finite(one$rates)) && all(is.finite(unlist(one$probabilities))))
  # One message for each call given data with missing values; none for the kept training steps.
  small <- d[1:300, ]
  for (f in list(function(x) predict(one, x), function(x) hmm_decode(one, x), function(x) hmm_forecast(one, x),
                 function(x) predict(one, x, type = "filtered"), function(x) logLik(one, x))) {
    expect_identical(count_missing_messages(f(small))$n, 1L)
  }
  expect_identical(count_missing_messages(hmm_decode(one))$n, 0L)
  expect_identical(count_missing_messages(predict(one, small))$value, count_missing_messages(hmm_decode(one, small))$value)
  expect_output(print(one), "Missing values: [0-9]+ in [0-9]+ rows")
  expect_output(print(summary(one)), "Missing values: [0-9]+ in [0-9]+ rows")
  # Validation steps may miss values too (their log-likelihood over the observed columns).
  v <- suppressWarnings(suppressMessages(hmm_fit(d[1:2000, ], k = 2, seed = 4, emission = c(a = "poisson", b = "poisson"),
                                                 covariance = "diag", validation = d[2001:3000, ],
                                                 control = quorvel_control(max_iter = 3))))
  expect_true(length(v$trace$validation) == 4L && all(is.finite(v$trace$validation)))
  expect_equal(as.numeric(suppressMessages(logLik(v, d[2001:3000, ]))),
               na_ref_loglik_log(na_ref_log_densities(v, d[2001:3000, ]), v), tolerance = 1e-10)
  # Complete data: no message, no missing start.
  full <- stats::na.omit(d)
  r <- suppressWarnings(count_missing_messages(hmm_fit(full, k = 2, seed = 1, emission = c(a = "poisson", b = "poisson"),
                                                       control = quorvel_control(max_iter = 2))))
  expect_identical(r$n, 0L)
  expect_identical(r$value$missing, c(values = 0L, rows = 0L))
  expect_null(r$value$missing_start)
  # simulate() draws complete data from a model fitted with missing values.
  sim <- simulate(one, nsim = 50, seed = 2)
  expect_false(anyNA(if (is.data.frame(sim)) sim else sim$x))
})

test_that("NaN, infinite values and columns with no observed value are still refused", {
  d <- na_fixture(60)[, c("mode", "count")]
  nan <- d; nan$count[4] <- NaN
  inf <- d; inf$count[4] <- Inf
  empty <- d; empty$count <- NA_integer_
  for (x in list(nan, inf, empty)) {
    expect_error(suppressMessages(hmm_fit(x, 2, seed = 1, emission = c(count = "poisson"))), class = "quorvel_input_error")
  }
  expect_error(hmm_fit(nan, 2, seed = 1, emission = c(count = "poisson")), "NaN is not taken as missing")
  m <- na_start_model(c("mode", "count"))
  expect_error(hmm_emissions(m, nan), class = "quorvel_input_error")
})

test_that("priors and held groups apply to the observed steps' sums", {
  d <- na_fixture()
  lengths <- c(90, 110)
  x <- d[, c("mode", "count")]
  m0 <- na_start_model(c("mode", "count"))
  em <- c(count = "poisson", mode = "categorical")
  a <- c(2, 1.5, 3); shape <- 2.5; rate <- 0.5
  for (iters in c(1L, 4L)) {
    fit <- suppressWarnings(suppressMessages(hmm_fit(x, lengths = lengths, init = m0, emission = em,
                                                     map = quorvel_prior(concentration = list(mode = a), shape = shape, rate = rate),
                                                     control = quorvel_control(max_iter = iters, min_iter = iters))))
    # The plain-R MAP Baum-Welch: the same passes, the MAP M-steps over the observed steps.
    m <- m0
    ends <- cumsum(lengths); starts <- ends - lengths + 1
    for (i in seq_len(iters)) {
      B <- exp(na_ref_log_densities(m, d))
      G <- matrix(0, nrow(d), m$k); pi <- 0; xi <- 0
      for (s in seq_along(lengths)) {
        r <- starts[s]:ends[s]
        ps <- na_ref_pass(B[r, , drop = FALSE], m$init_probs, m$transitions)
        G[r, ] <- ps$gamma; pi <- pi + ps$gamma[1, ]; xi <- xi + ps$xi
      }
      m$init_probs[] <- pi / sum(pi)
      m$transitions[] <- xi / rowSums(xi)
      o <- !is.na(d$mode)
      n <- colSums(G[o, , drop = FALSE])
      for (l in seq_along(a)) {
        c_l <- colSums(G[o & d$mode == colnames(m$probabilities$mode)[l], , drop = FALSE])
        m$probabilities$mode[, l] <- (c_l + (a[l] - 1)) / (n + (sum(a) - length(a)))
      }
      o <- !is.na(d$count)
      m$rates[, "count"] <- (colSums(G[o, , drop = FALSE] * d$count[o]) + (shape - 1)) / (colSums(G[o, , drop = FALSE]) + rate)
    }
    expect_equal(unname(fit$probabilities$mode), unname(m$probabilities$mode), tolerance = 1e-10)
    expect_equal(unname(fit$rates), unname(m$rates), tolerance = 1e-10)
    expect_equal(unname(fit$transitions), unname(m$transitions), tolerance = 1e-10)
  }
  # Held rates stay as given with missing counts; held Gaussian parameters with missing Gaussian values are refused.
  held <- suppressWarnings(suppressMessages(hmm_fit(x, lengths = lengths, init = m0, emission = em, fixed = "rates",
                                                    control = quorvel_control(max_iter = 3))))
  expect_identical(unname(held$rates), unname(m0$rates))
  mixed0 <- na_start_model(c("speed", "mode", "count"))
  expect_error(hmm_fit(d, lengths = lengths, init = mixed0, emission = em, covariance = "diag", fixed = "means"),
               class = "quorvel_input_error")
  expect_error(hmm_fit(d, lengths = lengths, init = mixed0, emission = em, covariance = "diag", fixed = "means"),
               "held Gaussian means or covariances do not take missing values")
})
