# Missing values marginalised inside EM, checked against a plain-R EM for
# incomplete multivariate normal data written here.

# The log density of the observed coordinates of each row under (mu, S): 0
# for a row with nothing observed.
ref_marginal_logdens <- function(x, mu, S) {
  vapply(seq_len(nrow(x)), function(i) {
    o <- !is.na(x[i, ])
    if (!any(o)) return(0)
    R <- chol(S[o, o, drop = FALSE])
    z <- backsolve(R, x[i, o] - mu[o], transpose = TRUE)
    -0.5 * (sum(o) * log(2 * pi) + 2 * sum(log(diag(R))) + sum(z^2))
  }, 0)
}

ref_estep <- function(x, w, mu, S) {
  L <- sapply(seq_along(w), function(k) log(w[k]) + ref_marginal_logdens(x, mu[k, ], S[, , k]))
  L <- matrix(L, nrow(x))
  m <- apply(L, 1, max)
  E <- exp(L - m)
  list(resp = E / rowSums(E), logdens = m + log(rowSums(E)))
}

# One EM update for incomplete data, the textbook one weighted by the
# responsibilities, with each family's M-step.
ref_em_update <- function(x, w, mu, S, family) {
  ref_emission_update(x, ref_estep(x, w, mu, S)$resp, mu, S, family)
}

# The means and covariances from weights R (responsibilities or state
# posteriors) with the conditional moments of the missing coordinates.
ref_emission_update <- function(x, R, mu, S, family) {
  N <- nrow(x); p <- ncol(x); K <- ncol(R)
  tot <- colSums(R)
  A <- array(0, c(p, p, K)); mu_new <- mu
  for (k in seq_len(K)) {
    xh <- x; C <- array(0, c(p, p, N))
    for (i in seq_len(N)) {
      o <- !is.na(x[i, ]); m <- !o
      if (!any(m)) next
      Sk <- S[, , k]
      if (any(o)) {
        B <- Sk[m, o, drop = FALSE] %*% solve(Sk[o, o, drop = FALSE])
        xh[i, m] <- mu[k, m] + B %*% (x[i, o] - mu[k, o])
        C[m, m, i] <- Sk[m, m, drop = FALSE] - B %*% Sk[o, m, drop = FALSE]
      } else {
        xh[i, m] <- mu[k, m]
        C[m, m, i] <- Sk[m, m]
      }
    }
    mu_new[k, ] <- colSums(R[, k] * xh) / tot[k]
    d <- sweep(xh, 2, mu_new[k, ])
    A[, , k] <- crossprod(d * R[, k], d) + apply(sweep(C, 3, R[, k], `*`), c(1, 2), sum)
  }
  S_new <- S
  for (k in seq_len(K)) {
    S_new[, , k] <- switch(family,
      full = A[, , k] / tot[k],
      diag = diag(diag(A[, , k]) / tot[k], p),
      spherical = diag(mean(diag(A[, , k])) / tot[k], p),
      tied = apply(A, c(1, 2), sum) / N)
  }
  list(weights = tot / sum(tot), means = mu_new, covariances = S_new)
}

ref_em <- function(x, w, mu, S, family, iters) {
  for (t in seq_len(iters)) {
    u <- ref_em_update(x, w, mu, S, family)
    w <- u$weights; mu <- u$means; S <- u$covariances
  }
  list(weights = w, means = mu, covariances = S, loglik = sum(ref_estep(x, w, mu, S)$logdens))
}

# Two clusters in 3 dimensions; rows missing different coordinates, one or
# two of them, and two rows missing all three.
missing_fixture <- function(N = 80, seed = 11) {
  set.seed(seed)
  x <- rbind(MASS::mvrnorm(N / 2, c(0, 0, 0), diag(3)),
             MASS::mvrnorm(N / 2, c(3, 2, 1), matrix(c(1, 0.5, 0.2, 0.5, 1.5, 0.3, 0.2, 0.3, 0.8), 3)))
  colnames(x) <- c("a", "b", "c")
  x[c(3, 15, 47), 1] <- NA
  x[c(4, 22, 51, 60), 2] <- NA
  x[c(5, 33, 70), 3] <- NA
  x[c(6, 44), c(1, 3)] <- NA
  x[c(7, 66), 2:3] <- NA
  x[c(9, 55), ] <- NA
  x
}

# Starting parameters already in each family's shape, so that the fit's own
# projection onto the family leaves them as they are.
missing_start <- function(family) {
  mu <- rbind(c(0.2, -0.1, 0.1), c(2.5, 2.2, 0.8))
  S <- switch(family,
    full = array(c(1.2, 0.3, 0.1, 0.3, 1.1, 0.2, 0.1, 0.2, 0.9, 0.9, 0.4, 0.1, 0.4, 1.4, 0.2, 0.1, 0.2, 1), c(3, 3, 2)),
    diag = array(c(diag(c(1.2, 1.1, 0.9)), diag(c(0.9, 1.4, 1))), c(3, 3, 2)),
    spherical = array(c(diag(1.1, 3), diag(1.3, 3)), c(3, 3, 2)),
    tied = array(rep(c(1.2, 0.3, 0.1, 0.3, 1.1, 0.2, 0.1, 0.2, 0.9), 2), c(3, 3, 2)))
  list(weights = c(0.5, 0.5), means = mu, covariances = S)
}

fit_missing <- function(x, family, iters, ...) {
  st <- missing_start(family)
  suppressWarnings(suppressMessages(
    gmm_fit(x, k = 2, covariance = family, init = st, control = quorvel_control(tol = 0, max_iter = iters, min_iter = 1),
            ...)))
}

test_that("each family's EM with missing values is the textbook incomplete-data EM, over one and several iterations", {
  x <- missing_fixture()
  for (family in c("full", "diag", "spherical", "tied")) {
    st <- missing_start(family)
    for (iters in c(1L, 6L)) {
      fit <- fit_missing(x, family, iters)
      ref <- ref_em(x, st$weights, st$means, st$covariances, family, iters)
      info <- sprintf("%s, %d iterations", family, iters)
      expect_equal(fit$iterations, iters, info = info)
      expect_equal(unname(fit$weights), ref$weights, tolerance = 1e-10, info = info)
      expect_equal(unname(fit$means), ref$means, tolerance = 1e-10, info = info)
      expect_equal(unname(fit$covariances), ref$covariances, tolerance = 1e-10, info = info)
      expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, info = info)
    }
  }
})

test_that("the log-likelihood is the sum of the marginal log densities of the observed blocks", {
  x <- missing_fixture()
  fit <- fit_missing(x, "full", 20L)
  dens <- function(i) {
    o <- !is.na(x[i, ])
    if (!any(o)) return(1)
    sum(vapply(1:2, function(k) {
      d <- if (has_pkg("mvtnorm")) mvtnorm::dmvnorm(x[i, o], fit$means[k, o], fit$covariances[, , k][o, o, drop = FALSE])
           else exp(ref_marginal_logdens(x[i, , drop = FALSE], fit$means[k, ], fit$covariances[, , k]))
      fit$weights[[k]] * d
    }, 0))
  }
  direct <- sum(log(vapply(seq_len(nrow(x)), dens, 0)))
  expect_equal(fit$loglik, direct, tolerance = 1e-10)
  expect_equal(as.numeric(logLik(fit)), direct, tolerance = 1e-10)
  # A row with nothing observed has density 1 and the weights as posteriors.
  pr <- suppressMessages(predict(fit, x[c(9, 55, 1), ]))
  expect_identical(pr$logdens[1:2], c(0, 0))
  expect_equal(unname(pr$posterior[1, ]), unname(fit$weights), tolerance = 1e-15)
  # predict() and fitted() answer with the marginal posteriors of the fit.
  expect_equal(unname(suppressMessages(predict(fit, x, type = "posterior"))), unname(fitted(fit, type = "posterior")))
  expect_equal(sum(suppressMessages(predict(fit, x, type = "logdens"))), fit$loglik)
})

test_that("missing values are counted, said once per call, shown, and the start data recorded", {
  x <- missing_fixture()
  msgs <- list()
  fit <- withCallingHandlers(
    suppressWarnings(gmm_fit(x, k = 2, seed = 1)),
    quorvel_missing_message = function(m) { msgs[[length(msgs) + 1L]] <<- m; invokeRestart("muffleMessage") })
  expect_length(msgs, 1L)
  expect_match(conditionMessage(msgs[[1]]), "`x` has 24 missing values in 16 rows", fixed = TRUE)
  expect_identical(fit$missing, c(values = 24L, rows = 16L))
  expect_identical(fit$missing_start, "complete rows")
  expect_output(print(fit), "Missing values: 24 in 16 rows")
  expect_output(print(summary(fit)), "Missing values: 24 in 16 rows")
  # Too few complete rows for the starting clusters: the mean-imputed data.
  y <- x
  for (j in 1:3) y[seq(j, nrow(y), by = 3), j] <- NA
  fy <- suppressWarnings(suppressMessages(gmm_fit(y, k = 2, seed = 1)))
  expect_identical(fy$missing_start, "mean-imputed")
  expect_true(is.finite(fy$loglik))
  # Complete data: no message and no count beyond zeros.
  z <- x[stats::complete.cases(x), ]
  expect_silent(fz <- gmm_fit(z, k = 2, seed = 1))
  expect_identical(fz$missing, c(values = 0L, rows = 0L))
  expect_null(fz$missing_start)
})

test_that("complete data keep their bits: the complete-data learner runs", {
  # The exported routines take the C library's exp and log and LAPACK; the package does under this option.
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  x <- missing_fixture()
  z <- x[stats::complete.cases(x), ]
  st <- missing_start("full")
  fit <- gmm_fit(z, k = 2, init = st, control = quorvel_control(tol = 0, max_iter = 4, min_iter = 1)) |>
    suppressWarnings()
  N <- nrow(z); p <- 3L; K <- 2L
  # The exported learner, through its host entry, from the same start.
  lib <- .C("GMMlearnR", z, double(0), N, 0L, K, p, as.double(st$means), as.double(aperm(st$covariances, c(3, 1, 2))),
            st$weights, 0, 0, Inf, 1L, 4L, 0L, pi_out = double(K), mu_out = double(K * p),
            sigma_out = double(K * p * p), status = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  expect_identical(as.double(unname(fit$means)), lib$mu_out)
  expect_identical(as.double(aperm(unname(fit$covariances), c(3, 1, 2))), lib$sigma_out)
  # Each family, complete data: the marginal path agrees with the complete one to rounding.
  for (family in c("full", "diag", "spherical", "tied")) {
    f <- fit_missing(z, family, 5L)
    ref <- ref_em(z, missing_start(family)$weights, missing_start(family)$means, missing_start(family)$covariances,
                  family, 5L)
    expect_equal(unname(f$means), ref$means, tolerance = 1e-10, info = family)
    expect_equal(unname(f$covariances), ref$covariances, tolerance = 1e-10, info = family)
  }
})

test_that("a fit with missing values has the same bits on any number of threads", {
  set.seed(5)
  N <- 5000
  x <- rbind(MASS::mvrnorm(N / 2, c(0, 0, 0), diag(3)), MASS::mvrnorm(N / 2, c(2, 2, 2), diag(3)))
  x[sample(length(x), 0.15 * length(x))] <- NA
  for (family in c("full", "diag", "tied")) {
    one <- suppressWarnings(suppressMessages(gmm_fit(x, k = 3, covariance = family, seed = 2, threads = 1,
                                                     control = quorvel_control(max_iter = 15))))
    four <- suppressWarnings(suppressMessages(gmm_fit(x, k = 3, covariance = family, seed = 2, threads = 4,
                                                      control = quorvel_control(max_iter = 15))))
    expect_identical(one$means, four$means, info = family)
    expect_identical(one$covariances, four$covariances, info = family)
    expect_identical(one$loglik, four$loglik, info = family)
    expect_identical(one$posterior, four$posterior, info = family)
  }
})

test_that("MCAR: 20% of the values dropped, the estimates stay near the complete-data fit, nearer than complete cases", {
  set.seed(42)
  N <- 1500
  S2 <- matrix(c(1, 0.6, 0.3, 0.6, 1, 0.4, 0.3, 0.4, 1), 3)
  x <- rbind(MASS::mvrnorm(N * 0.4, c(0, 0, 0), diag(3)), MASS::mvrnorm(N * 0.6, c(3, 2, 1), S2))
  truth <- list(weights = c(0.4, 0.6), means = rbind(c(0, 0, 0), c(3, 2, 1)),
                covariances = array(c(diag(3), S2), c(3, 3, 2)))
  ctl <- quorvel_control(max_iter = 300)
  full <- gmm_fit(x, k = 2, init = truth, control = ctl)
  y <- x
  y[sample(length(y), 0.2 * length(y))] <- NA
  marg <- suppressMessages(gmm_fit(y, k = 2, init = truth, control = ctl))
  cc <- gmm_fit(y[stats::complete.cases(y), ], k = 2, init = truth, control = ctl)
  err <- function(f) max(abs(f$means - full$means))
  # The standard error of a component mean here is about 1 / sqrt(600) = 0.04.
  expect_lt(err(marg), 0.1)
  expect_lt(err(marg), err(cc))
  expect_lt(max(abs(marg$covariances - full$covariances)), max(abs(cc$covariances - full$covariances)))
})

test_that("NaN, Inf, a column with no observed value and never co-observed columns are refused, classed", {
  x <- missing_fixture()
  nan <- x; nan[2, 2] <- NaN
  expect_input_error(gmm_fit(nan, k = 2), "NaN is not taken as missing: use NA")
  inf <- x; inf[2, 2] <- Inf
  expect_input_error(gmm_fit(inf, k = 2), "infinite values (first at row 2, column 2)")
  empty <- x; empty[, 3] <- NA
  expect_input_error(gmm_fit(empty, k = 2), "column 'c' has no observed value")
  apart <- cbind(a = c(rnorm(30), rep(NA, 30)), b = c(rep(NA, 30), rnorm(30)), c = rnorm(60))
  expect_input_error(suppressMessages(gmm_fit(apart, k = 2)), "columns 'a' and 'b' are never observed in the same row")
  # The diag family needs no pair observed together.
  d <- suppressWarnings(suppressMessages(gmm_fit(apart, k = 2, covariance = "diag", seed = 1)))
  expect_true(is.finite(d$loglik))
  fit <- fit_missing(x, "full", 3L)
  expect_input_error(predict(fit, nan), "NaN is not taken as missing")
})

# Baum-Welch for incomplete data: emission densities of the observed
# coordinates (1 for a step with none), the scaled forward-backward pass,
# then the emission update with the state posteriors as weights.
ref_hmm_pass <- function(x, pi0, A, mu, S) {
  T <- nrow(x); K <- length(pi0)
  B <- exp(sapply(seq_len(K), function(k) ref_marginal_logdens(x, mu[k, ], S[, , k])))
  B <- matrix(B, T, K)
  alpha <- matrix(0, T, K); beta <- matrix(1, T, K); cs <- numeric(T)
  a <- pi0 * B[1, ]; cs[1] <- sum(a); alpha[1, ] <- a / cs[1]
  for (t in 2:T) { a <- (alpha[t - 1, ] %*% A) * B[t, ]; cs[t] <- sum(a); alpha[t, ] <- a / cs[t] }
  for (t in (T - 1):1) beta[t, ] <- (A %*% (B[t + 1, ] * beta[t + 1, ])) / cs[t + 1]
  gamma <- alpha * beta
  xi <- matrix(0, K, K)
  for (t in 1:(T - 1)) xi <- xi + (alpha[t, ] %o% (B[t + 1, ] * beta[t + 1, ])) * A / cs[t + 1]
  list(gamma = gamma, xi = xi, loglik = sum(log(cs)))
}

ref_baum_welch <- function(x, pi0, A, mu, S, family, iters) {
  for (i in seq_len(iters)) {
    f <- ref_hmm_pass(x, pi0, A, mu, S)
    u <- ref_emission_update(x, f$gamma, mu, S, family)
    pi0 <- f$gamma[1, ]; A <- f$xi / rowSums(f$xi); mu <- u$means; S <- u$covariances
  }
  list(init_probs = pi0, transitions = A, means = mu, covariances = S, loglik = ref_hmm_pass(x, pi0, A, mu, S)$loglik)
}

test_that("each family's Baum-Welch with missing values is the incomplete-data one, and the passes marginalise", {
  x <- missing_fixture(N = 120, seed = 4)
  for (family in c("full", "diag", "spherical", "tied")) {
    st <- missing_start(family)
    init <- list(init_probs = c(0.6, 0.4), transitions = rbind(c(0.8, 0.2), c(0.3, 0.7)), means = st$means,
                 covariances = st$covariances)
    for (iters in c(1L, 5L)) {
      fit <- suppressWarnings(suppressMessages(
        hmm_fit(x, k = 2, covariance = family, init = init, control = quorvel_control(tol = 0, max_iter = iters, min_iter = 1))))
      ref <- ref_baum_welch(x, init$init_probs, init$transitions, init$means, init$covariances, family, iters)
      info <- sprintf("%s, %d iterations", family, iters)
      expect_equal(fit$iterations, iters, info = info)
      expect_equal(unname(fit$init_probs), ref$init_probs, tolerance = 1e-10, info = info)
      expect_equal(unname(fit$transitions), ref$transitions, tolerance = 1e-10, info = info)
      expect_equal(unname(fit$means), ref$means, tolerance = 1e-10, info = info)
      expect_equal(unname(fit$covariances), ref$covariances, tolerance = 1e-10, info = info)
      expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, info = info)
    }
    # The posteriors and the decoding of the fitted model marginalise too.
    f <- ref_hmm_pass(x, fit$init_probs, fit$transitions, fit$means, fit$covariances)
    post <- suppressMessages(hmm_posterior(fit, x))
    expect_equal(unname(post$posterior), f$gamma, tolerance = 1e-10, info = family)
    expect_equal(as.numeric(logLik(fit)), f$loglik, tolerance = 1e-10, info = family)
    path <- suppressMessages(hmm_decode(fit, x))
    expect_identical(length(path), nrow(x))
    expect_true(all(path %in% 1:2))
  }
  expect_identical(fit$missing, c(values = sum(is.na(x)), rows = sum(rowSums(is.na(x)) > 0L)))
})

test_that("an HMM fit with missing values has the same bits on any number of threads", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.1, 0.9)), means = rbind(c(0, 0, 0), c(2, 2, 2)),
                 covariances = array(diag(3), c(3, 3, 2)))
  set.seed(8)
  x <- simulate(m, nsim = 6000)$x
  x[sample(length(x), 0.1 * length(x))] <- NA
  for (family in c("full", "diag")) {
    one <- suppressMessages(hmm_fit(x, k = 2, covariance = family, seed = 3, threads = 1,
                                    control = quorvel_control(max_iter = 10)))
    four <- suppressMessages(hmm_fit(x, k = 2, covariance = family, seed = 3, threads = 4,
                                     control = quorvel_control(max_iter = 10)))
    expect_identical(one$means, four$means, info = family)
    expect_identical(one$covariances, four$covariances, info = family)
    expect_identical(one$transitions, four$transitions, info = family)
    expect_identical(one$loglik, four$loglik, info = family)
  }
})

test_that("the plots draw fits with missing values, the rows missing a drawn coordinate as rugs", {
  x <- missing_fixture()
  fit <- fit_missing(x, "full", 3L)
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(0, 0), c(3, 3)),
                 covariances = array(diag(2), c(2, 2, 2)))
  set.seed(3)
  y <- simulate(m, nsim = 120)$x
  y[c(5, 9, 40), 1] <- NA; y[60, ] <- NA
  h <- suppressMessages(hmm_fit(y, k = 2, seed = 1))
  rugs <- 0L
  suppressMessages(trace("rug", function() rugs <<- rugs + 1L, print = FALSE, where = asNamespace("graphics")))
  on.exit(suppressMessages(untrace("rug", where = asNamespace("graphics"))), add = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_no_message(plot(fit))
  expect_identical(rugs, 2L)  # rows missing the first, and rows missing the second, of the drawn pair
  expect_no_message(plot(h))
  expect_identical(rugs, 4L)  # a rug in each variable's panel
  x1 <- x[, 1, drop = FALSE]
  f1 <- suppressWarnings(suppressMessages(gmm_fit(x1, k = 2, seed = 1)))
  expect_no_error(plot(f1))
})

test_that("both classifiers fit and classify with missing values, saying so once per call", {
  ir <- iris
  set.seed(2)
  m <- as.matrix(ir[, 1:4])
  m[sample(length(m), 60)] <- NA
  ir[, 1:4] <- m
  count <- function(expr) {
    n <- 0L
    value <- withCallingHandlers(expr, quorvel_missing_message = function(c) { n <<- n + 1L; invokeRestart("muffleMessage") })
    list(value = value, n = n)
  }
  fit <- count(gmm_classifier(m, ir$Species, k = 1:2, seed = 1))
  expect_identical(fit$n, 1L)
  fit <- fit$value
  expect_identical(fit$missing, c(values = 60L, rows = as.integer(sum(rowSums(is.na(m)) > 0))))
  expect_output(print(fit), "Missing values: 60")
  pr <- count(predict(fit, m))
  expect_identical(pr$n, 1L)
  expect_gt(mean(pr$value$class == iris$Species), 0.9)
  # Each class's log densities are its mixture's marginal ones.
  expect_equal(unname(pr$value$logdens[, 2]),
               suppressMessages(predict(fit$fits[[2]], m, type = "logdens")), tolerance = 1e-12)
  # The formula interface: na.fail refuses, na.omit drops the rows, na.pass marginalises as the matrix one does.
  expect_input_error(gmm_classifier(Species ~ ., ir, k = 1:2, seed = 1), "na.pass to marginalise them")
  omitted <- gmm_classifier(Species ~ ., ir, k = 1:2, seed = 1, na.action = na.omit)
  expect_identical(omitted$n, sum(stats::complete.cases(m)))
  passed <- suppressMessages(gmm_classifier(Species ~ ., ir, k = 1:2, seed = 1, na.action = na.pass))
  expect_identical(passed$n, nrow(ir))
  expect_identical(lapply(passed$fits, `[[`, "means"), lapply(fit$fits, `[[`, "means"))
  # Sequences with missing steps.
  hm <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = rbind(c(-1, 0), c(1, 0)),
                  covariances = array(diag(2), c(2, 2, 2)))
  hm2 <- hmm_model(c(0.5, 0.5), rbind(c(0.5, 0.5), c(0.5, 0.5)), means = rbind(c(-1, 0), c(1, 0)),
                   covariances = array(diag(2), c(2, 2, 2)))
  seqs <- lapply(1:16, function(i) {
    s <- simulate(if (i %% 2) hm else hm2, nsim = 60, seed = i)$x
    s[c(3, 10, 11), 1] <- NA
    s[20, ] <- NA
    s
  })
  cls <- rep(c("sticky", "mixing"), 8)
  h <- count(hmm_classifier(seqs, cls, k = 2, seed = 1))
  expect_identical(h$n, 1L)
  expect_identical(h$value$missing, c(values = 16L * 5L, rows = 16L * 4L))
  hp <- count(predict(h$value, seqs))
  expect_identical(hp$n, 1L)
  expect_true(all(is.finite(hp$value$loglik)))
})

test_that("validation data may miss values too, and runs in forked processes give the serial fit", {
  x <- missing_fixture()
  v <- missing_fixture(N = 80, seed = 9)[seq(1, 80, by = 2), ]
  st <- missing_start("full")
  fit <- suppressMessages(gmm_fit(x, k = 2, init = st, validation = v))
  expect_true(is.finite(fit$loglik))
  expect_true(all(is.finite(fit$trace$validation)))
  # The validation log-likelihood is the sum of v's marginal log densities at each iteration's parameters.
  last <- fit_missing(x, "full", fit$iterations)
  expect_equal(fit$trace$validation[fit$iterations + 1L],
               sum(suppressMessages(predict(last, v, type = "logdens"))), tolerance = 1e-10)
  skip_on_os("windows")
  one <- suppressWarnings(suppressMessages(gmm_fit(x, k = 1:3, seed = 4, n_init = 2)))
  two <- suppressWarnings(suppressMessages(gmm_fit(x, k = 1:3, seed = 4, n_init = 2, cores = 2)))
  expect_identical(one$means, two$means)
  expect_identical(one$bic, two$bic)
  h <- suppressMessages(hmm_fit(x, k = 2, seed = 1, validation = v))
  expect_true(is.finite(h$loglik))
})

test_that("the patterns are counted, and a fit whose factors cannot fit in memory is refused before it runs", {
  x <- missing_fixture()
  expect_identical(quorvel:::missing_patterns_count(x), nrow(unique(is.na(x))))
  wide <- matrix(rnorm(60 * 60), 60, 60)
  wide[cbind(1:60, 1:60)] <- NA
  expect_identical(quorvel:::missing_patterns_count(wide), 60L)
  expect_identical(quorvel:::missing_patterns_count(wide[, 1:55]), 56L)
  # 300 patterns (no row complete) of 1500 coordinates under 16 components: hundreds of gigabytes of factors.
  huge <- matrix(rnorm(300 * 1500), 300, 1500)
  huge[cbind(1:300, 1:300)] <- NA
  err <- expect_error(suppressMessages(gmm_fit(huge, k = 16, covariance = "diag")), class = "quorvel_memory_error")
  expect_match(conditionMessage(err), "300 missingness patterns under 16 components", fixed = TRUE)
})

test_that("MAP priors, case weights and held parameters refuse data with missing values, classed", {
  x <- missing_fixture()
  expect_input_error(suppressMessages(gmm_fit(x, k = 2, map = quorvel_prior())), "MAP estimation does not take data with missing values")
  expect_input_error(suppressMessages(gmm_fit(x, k = 2, weights = rep(1, nrow(x)))), "case weights do not take data with missing values")
  expect_input_error(suppressMessages(hmm_fit(x, k = 2, map = quorvel_prior())), "MAP estimation does not take data with missing values")
})

test_that("every call given data with NA says so in one message, however many steps check it", {
  set.seed(11)
  x <- matrix(rnorm(300), 150)
  x[sample(300, 25)] <- NA
  count <- function(expr) {
    n <- 0L
    withCallingHandlers(invisible(expr), quorvel_missing_message = function(m) {
      n <<- n + 1L
      invokeRestart("muffleMessage")
    })
    n
  }
  hmm <- suppressMessages(hmm_fit(x, 2, seed = 1))
  gmm <- suppressMessages(gmm_fit(x, 2, seed = 1))
  calls <- list(
    hmm_fit = quote(hmm_fit(x, 2, seed = 1)), hmm_grid = quote(hmm_fit(x, 1:2, seed = 1)),
    predict_hmm = quote(predict(hmm, x)), predict_kept = quote(predict(hmm)),
    decode = quote(hmm_decode(hmm, x)), posterior = quote(hmm_posterior(hmm, x)),
    forecast = quote(hmm_forecast(hmm, x)), gmm_fit = quote(gmm_fit(x, 2, seed = 1)),
    gmm_grid = quote(gmm_fit(x, 1:3, seed = 1)), predict_gmm = quote(predict(gmm, x)))
  for (name in names(calls)) expect_identical(count(eval(calls[[name]])), 1L, info = name)
})

test_that("new data may miss a column in every row: one row with an NA is scored on its observed coordinates", {
  x <- as.matrix(faithful)
  fit <- gmm_fit(x, k = 2, seed = 1)
  rows <- x[1:4, ]
  rows[, 1] <- NA
  got <- suppressMessages(predict(fit, rows, type = "posterior"))
  # The marginal of the second coordinate: weights times univariate normal densities.
  d <- sapply(1:2, function(k) fit$weights[k] * dnorm(rows[, 2], fit$means[k, 2], sqrt(fit$covariances[2, 2, k])))
  expect_equal(unname(got), unname(d / rowSums(d)), tolerance = 1e-12)
  one <- suppressMessages(predict(fit, rows[1, , drop = FALSE], type = "posterior"))
  expect_equal(unname(one[1, ]), unname(got[1, ]), tolerance = 1e-15)
  # Fitting still needs an observed value in every column.
  expect_error(suppressMessages(gmm_fit(rows, k = 1)), class = "quorvel_input_error")
})
