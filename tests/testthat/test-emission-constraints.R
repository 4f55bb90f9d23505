# Priors (Dirichlet on level probabilities, gamma on rates), held groups,
# structural zeros and case weights for HMMs of categorical and count
# columns, against a plain-R Baum-Welch with the same prior and constraints.

# Two sequences of a categorical mode and a Poisson count from two states.
cat_count_fixture <- function(n = 160, seed = 7) {
  set.seed(seed)
  st <- rep(rep(1:2, each = 16), length.out = n)
  data.frame(mode = factor(c("rest", "walk", "run")[vapply(st, function(s) sample.int(3, 1, prob = list(c(0.7, 0.2, 0.1), c(0.1, 0.3, 0.6))[[s]]), 1L)],
                           levels = c("rest", "walk", "run")),
             count = rpois(n, c(1.5, 6)[st]))
}

cc_start <- function(init_probs = c(0.6, 0.4), transitions = rbind(c(0.8, 0.2), c(0.3, 0.7))) {
  hmm_model(init_probs, transitions,
            probabilities = list(mode = rbind(c(rest = 0.5, walk = 0.3, run = 0.2), c(rest = 0.2, walk = 0.3, run = 0.5))),
            rates = cbind(count = c(2, 5)))
}

cc_emission <- c(mode = "categorical", count = "poisson")

# The scaled forward-backward pass of one sequence on its densities B.
cc_pass <- function(B, pi, A) {
  T <- nrow(B); K <- ncol(B)
  alpha <- matrix(0, T, K); c <- numeric(T)
  a <- pi * B[1, ]; c[1] <- sum(a); alpha[1, ] <- a / c[1]
  for (t in seq_len(T)[-1]) { a <- (alpha[t - 1, ] %*% A) * B[t, ]; c[t] <- sum(a); alpha[t, ] <- a / c[t] }
  beta <- matrix(1, T, K)
  for (t in rev(seq_len(T - 1))) beta[t, ] <- (A %*% (B[t + 1, ] * beta[t + 1, ])) / c[t + 1]
  xi <- matrix(0, K, K)
  for (t in seq_len(T - 1)) xi <- xi + (alpha[t, ] %o% (B[t + 1, ] * beta[t + 1, ])) * A / c[t + 1]
  list(gamma = alpha * beta, xi = xi, loglik = sum(log(c)))
}

cc_densities <- function(m, d) {
  vapply(seq_len(m$k), function(k) m$probabilities$mode[k, as.character(d$mode)] * stats::dpois(d$count, m$rates[k, "count"]),
         numeric(nrow(d)))
}

# The weighted log-likelihood of m on d.
cc_loglik <- function(m, d, lengths, w = rep(1, length(lengths))) {
  ends <- cumsum(lengths); starts <- ends - lengths + 1
  B <- cc_densities(m, d)
  sum(vapply(seq_along(lengths), function(s) w[s] * cc_pass(B[starts[s]:ends[s], , drop = FALSE], m$init_probs, m$transitions)$loglik, 0))
}

# The prior's log density: Dirichlet of the initial probabilities (alpha),
# of each transition row (alpha_t), of each state's level probabilities
# (concentration a + alpha0), gamma of each rate (its constant for rate > 0).
cc_log_prior <- function(m, pr, alpha0 = 0) {
  ldir <- function(p, a) lgamma(sum(a)) - sum(lgamma(a)) + sum(ifelse(a == 1, 0, (a - 1) * log(p)))
  K <- m$k
  a <- rep_len(if (is.list(pr$concentration)) pr$concentration$mode else pr$concentration, 3) + alpha0
  r <- m$rates[, "count"]
  gam <- sum((if (pr$rate > 0) pr$shape * log(pr$rate) - lgamma(pr$shape) else 0) +
               (if (pr$shape != 1) (pr$shape - 1) * log(r) else 0) - pr$rate * r)
  ldir(m$init_probs, rep(pr$alpha, K)) + sum(vapply(seq_len(K), function(i) ldir(m$transitions[i, ], rep(pr$alpha_transitions, K)), 0)) +
    sum(vapply(seq_len(K), function(k) ldir(m$probabilities$mode[k, ], a), 0)) + gam
}

# Plain Baum-Welch with sequence weights w, the MAP M-steps of prior `pr`
# (NULL: maximum likelihood), the pseudo-count alpha0 and held groups.
cc_baum_welch <- function(m, d, lengths, iterations, w = rep(1, length(lengths)), pr = NULL, alpha0 = 0,
                          fixed = character(0)) {
  ends <- cumsum(lengths); starts <- ends - lengths + 1
  K <- m$k
  pr0 <- list(alpha = 1, alpha_transitions = 1, concentration = 1, shape = 1, rate = 0)
  q <- if (is.null(pr)) pr0 else pr
  a <- rep_len(if (is.list(q$concentration)) q$concentration$mode else q$concentration, 3)
  for (i in seq_len(iterations)) {
    B <- cc_densities(m, d)
    G <- matrix(0, nrow(d), K); pi <- 0; xi <- 0
    for (s in seq_along(lengths)) {
      r <- starts[s]:ends[s]
      ps <- cc_pass(B[r, , drop = FALSE], m$init_probs, m$transitions)
      G[r, ] <- w[s] * ps$gamma; pi <- pi + w[s] * ps$gamma[1, ]; xi <- xi + w[s] * ps$xi
    }
    tot <- colSums(G)
    if (!"init_probs" %in% fixed) m$init_probs[] <- (pi + (q$alpha - 1)) / sum(pi + (q$alpha - 1))
    if (!"transitions" %in% fixed) {
      xa <- xi + (q$alpha_transitions - 1)
      m$transitions[] <- xa / rowSums(xa)
    }
    if (!"probabilities" %in% fixed) {
      cnt <- vapply(colnames(m$probabilities$mode), function(l) colSums(G[d$mode == l, , drop = FALSE]), numeric(K))
      m$probabilities$mode[] <- (cnt + alpha0 + rep(a - 1, each = K)) / (rowSums(cnt) + 3 * alpha0 + (sum(a) - 3))
    }
    if (!"rates" %in% fixed) m$rates[, "count"] <- (colSums(G * d$count) + (q$shape - 1)) / (tot + q$rate)
  }
  m
}

expect_model_equal <- function(fit, ref, tol) {
  expect_equal(unname(fit$init_probs), unname(ref$init_probs), tolerance = tol)
  expect_equal(unname(fit$transitions), unname(ref$transitions), tolerance = tol)
  expect_equal(unname(fit$probabilities$mode), unname(ref$probabilities$mode), tolerance = tol)
  expect_equal(unname(fit$rates), unname(ref$rates), tolerance = tol)
}

fixed_iters <- function(n) quorvel_control(max_iter = n, min_iter = n)
quiet_fit <- function(...) suppressWarnings(hmm_fit(...))

test_that("MAP Baum-Welch under a Dirichlet and a gamma prior follows a plain-R one; the log posterior rises", {
  d <- cat_count_fixture()
  lengths <- c(70, 90)
  m0 <- cc_start()
  priors <- list(quorvel_prior(concentration = list(mode = c(2, 1, 4)), shape = 3, rate = 0.5, alpha = 2, alpha_transitions = 3),
                 quorvel_prior(concentration = 5, shape = 2, rate = 0))
  for (pr in priors) for (alpha0 in c(0, 0.5)) for (iters in c(1L, 5L)) {
    fit <- suppressWarnings(hmm_fit(d, lengths = lengths, init = m0, emission = cc_emission, map = pr, alpha = alpha0,
                                    control = fixed_iters(iters)))
    ref <- cc_baum_welch(m0, d, lengths, iters, pr = pr, alpha0 = alpha0)
    expect_model_equal(fit, ref, 1e-10)
    expect_equal(fit$loglik, cc_loglik(ref, d, lengths), tolerance = 1e-10)
    expect_equal(fit$log_posterior, fit$loglik + cc_log_prior(ref, pr, alpha0), tolerance = 1e-10)
    # The trace holds the log posteriors of the start and of each update.
    prev <- if (iters == 1L) m0 else cc_baum_welch(m0, d, lengths, iters - 1L, pr = pr, alpha0 = alpha0)
    expect_equal(fit$trace$loglik[iters], cc_loglik(prev, d, lengths) + cc_log_prior(prev, pr, alpha0), tolerance = 1e-10)
    expect_equal(fit$trace$loglik[iters + 1L], fit$log_posterior, tolerance = 1e-10)
  }
  # To convergence from drawn starts the log posterior never falls.
  fit <- hmm_fit(d, k = 2, lengths = lengths, emission = cc_emission, map = priors[[1]], seed = 4,
                 control = quorvel_control(tol = 1e-12, max_iter = 200))
  tr <- fit$trace$loglik
  expect_true(all(diff(tr) >= -1e-9 * abs(tr[-1])))
  expect_equal(tr[length(tr)], fit$log_posterior, tolerance = 1e-8)
  # A drawn start with a state of zero counts: its rate 0 (prior density 0
  # under shape 2) starts at the cluster's MAP rate, and the fit runs.
  z <- d; z$count[z$count < 3] <- 0L
  zf <- hmm_fit(z, k = 2, lengths = lengths, emission = cc_emission, map = quorvel_prior(shape = 2, rate = 1), seed = 4)
  expect_true(is.finite(zf$log_posterior))
  expect_true(all(zf$rates > 0))
  # The default prior (flat on the levels and rates) moves nothing: the ML fit.
  ml <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, control = fixed_iters(4))
  flat <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, control = fixed_iters(4), map = quorvel_prior())
  expect_model_equal(flat, ml, 1e-13)
  expect_identical(flat$probabilities, ml$probabilities)
  expect_identical(flat$rates, ml$rates)
  expect_null(ml$log_posterior)
})

test_that("held groups keep their starting bits and the others follow the plain-R Baum-Welch", {
  d <- cat_count_fixture()
  lengths <- c(70, 90)
  m0 <- cc_start()
  for (fixed in list("probabilities", "rates", c("transitions", "init_probs"), c("probabilities", "rates"))) {
    fit <- suppressWarnings(hmm_fit(d, lengths = lengths, init = m0, emission = cc_emission, fixed = fixed,
                                    control = fixed_iters(4)))
    ref <- cc_baum_welch(m0, d, lengths, 4, fixed = fixed)
    expect_model_equal(fit, ref, 1e-10)
    if ("probabilities" %in% fixed) expect_identical(unname(fit$probabilities$mode), unname(m0$probabilities$mode))
    if ("rates" %in% fixed) expect_identical(unname(fit$rates), unname(m0$rates))
    if ("transitions" %in% fixed) expect_identical(unname(fit$transitions), unname(m0$transitions))
  }
  # Held groups under a prior: the rates' gamma M-step beside held probabilities.
  pr <- quorvel_prior(concentration = 3, shape = 2, rate = 1)
  fit <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, fixed = "probabilities", map = pr,
                 control = fixed_iters(3))
  expect_model_equal(fit, cc_baum_welch(m0, d, lengths, 3, pr = pr, fixed = "probabilities"), 1e-10)
  # A Gaussian block's held means beside categorical columns.
  set.seed(2)
  dm <- cbind(speed = rnorm(nrow(d), ifelse(d$count > 3, 2, 0)), d)
  g0 <- quiet_fit(dm, k = 2, lengths = lengths, emission = c(mode = "categorical", count = "poisson"), seed = 1,
                control = fixed_iters(2))
  g1 <- quiet_fit(dm, lengths = lengths, init = g0, emission = c(mode = "categorical", count = "poisson"),
                fixed = c("means", "rates"), control = fixed_iters(3))
  expect_identical(g1$means, g0$means)
  expect_identical(g1$rates, g0$rates)
  expect_false(identical(g1$covariances, g0$covariances))
})

test_that("case weights: weighted sums, integer weights as repeated sequences, weights of 1 as none", {
  d <- cat_count_fixture()
  lengths <- c(70, 90)
  m0 <- cc_start()
  w <- c(0.4, 1.7)
  fit <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, weights = w, control = fixed_iters(4))
  ref <- cc_baum_welch(m0, d, lengths, 4, w = w)
  expect_model_equal(fit, ref, 1e-10)
  expect_equal(fit$loglik, cc_loglik(ref, d, lengths, w), tolerance = 1e-10)
  expect_equal(nobs(fit), sum(w * lengths))
  # Weighted MAP fits too.
  pr <- quorvel_prior(concentration = 2, shape = 2, rate = 0.5, alpha_transitions = 2)
  fit <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, weights = w, map = pr, control = fixed_iters(3))
  expect_model_equal(fit, cc_baum_welch(m0, d, lengths, 3, w = w, pr = pr), 1e-10)
  # Integer weights are the repeated sequences, to convergence.
  rep_d <- d[c(1:70, 1:70, 1:70, 71:160), ]
  a <- hmm_fit(d, lengths = lengths, init = m0, emission = cc_emission, weights = c(3, 1))
  b <- hmm_fit(rep_d, lengths = c(70, 70, 70, 90), init = m0, emission = cc_emission)
  expect_identical(a$iterations, b$iterations)
  expect_model_equal(a, b, 1e-12)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-12)
  # Weights of 1 are no weights, bit for bit.
  one <- hmm_fit(d, lengths = lengths, init = m0, emission = cc_emission, weights = c(1, 1))
  none <- hmm_fit(d, lengths = lengths, init = m0, emission = cc_emission)
  one$call <- none$call <- one$timing <- none$timing <- NULL
  expect_identical(one, none)
})

test_that("structural zeros stay zero, df leaves out zeros and held groups, threads give the same bits", {
  d <- cat_count_fixture()
  lengths <- c(70, 90)
  lr <- cc_start(c(1, 0), rbind(c(0.9, 0.1), c(0, 1)))
  for (iters in c(1L, 6L)) {
    fit <- suppressWarnings(hmm_fit(d, lengths = lengths, init = lr, emission = cc_emission, control = fixed_iters(iters)))
    expect_identical(fit$transitions[2, 1], 0)
    expect_identical(unname(fit$init_probs[2]), 0)
    expect_model_equal(fit, cc_baum_welch(lr, d, lengths, iters), 1e-10)
  }
  m0 <- cc_start()
  # K = 2: init 1, transitions 2, level probabilities 2 x 2, rates 2.
  df_cases <- list(list(init = m0, fixed = NULL, df = 9), list(init = m0, fixed = "probabilities", df = 5),
                   list(init = m0, fixed = c("rates", "transitions"), df = 5), list(init = lr, fixed = NULL, df = 7),
                   list(init = lr, fixed = "rates", df = 5))
  for (cs in df_cases) {
    fit <- suppressWarnings(hmm_fit(d, lengths = lengths, init = cs$init, emission = cc_emission, fixed = cs$fixed,
                                    control = fixed_iters(2)))
    expect_identical(attr(logLik(fit), "df"), cs$df)
    expect_identical(summary(fit)$df, cs$df)
    expect_equal(BIC(fit), -2 * fit$loglik + cs$df * log(nrow(d)), tolerance = 1e-12)
  }
  run <- function(threads) {
    f <- quiet_fit(d, k = 2, lengths = lengths, emission = cc_emission, seed = 3, threads = threads, weights = c(0.5, 2),
                 map = quorvel_prior(concentration = 2, shape = 2, rate = 1), control = fixed_iters(5))
    f[c("init_probs", "transitions", "probabilities", "rates", "loglik", "log_posterior", "trace")]
  }
  expect_identical(run(1L), run(3L))
})

test_that("bad priors, groups and weights for categorical and count emissions are refused", {
  objects <- new.env()
  d <- cat_count_fixture(40)
  m0 <- cc_start()
  lr <- cc_start(c(1, 0), rbind(c(0.9, 0.1), c(0, 1)))
  dm <- cbind(speed = seq_len(nrow(d)) / 7, d)
  m0z <- m0; m0z$rates[1, 1] <- 0
  m0p <- m0; m0p$probabilities$mode[1, ] <- c(0.5, 0.5, 0)
  dmna <- dm; dmna$speed[3] <- NA
  for (v in c("d", "m0", "lr", "dm", "dmna", "m0z", "m0p", "cc_emission")) assign(v, get(v), objects)
  expect_refused(list(
    bad(quorvel_prior(concentration = 0.5), "concentration", ">= 1"),
    bad(quorvel_prior(concentration = list(c(2, 2))), "concentration", "named by column"),
    bad(quorvel_prior(concentration = list(mode = c(2, NA))), "concentration"),
    bad(quorvel_prior(shape = 0.5), "shape"),
    bad(quorvel_prior(rate = -1), "rate"),
    bad(hmm_fit(d, 2, emission = cc_emission, map = quorvel_prior(concentration = list(speed = 2))), "map", "'speed'"),
    bad(hmm_fit(d, 2, emission = cc_emission, map = quorvel_prior(concentration = list(mode = c(2, 2)))), "map", "3 levels"),
    bad(hmm_fit(dm, 2, emission = cc_emission, map = quorvel_prior(), weights = 2), "weights", "cannot be combined"),
    bad(hmm_fit(dm, 2, emission = cc_emission, map = quorvel_prior(mean = c(1, 2))), "map", "prior mean"),
    bad(hmm_fit(dmna, 2, emission = cc_emission, map = quorvel_prior()), "map", "missing values"),
    bad(hmm_fit(d, 2, emission = cc_emission, map = list(alpha = 2)), "map"),
    bad(hmm_fit(d, 2, emission = cc_emission, fixed = "rates"), "fixed", "given start"),
    bad(hmm_fit(d, init = m0, emission = cc_emission, fixed = "means"), "fixed", "not a parameter group"),
    bad(hmm_fit(d, init = m0, emission = cc_emission, fixed = NA_character_), "fixed"),
    bad(hmm_fit(d, init = m0, emission = cc_emission, weights = c(1, 2)), "weights", "one per sequence"),
    bad(hmm_fit(d, init = m0, emission = cc_emission, weights = NA_real_), "weights", "NA"),
    bad(hmm_fit(d, init = m0, emission = cc_emission, weights = -1), "weights", "non-negative"),
    bad(hmm_fit(d, init = lr, emission = cc_emission, map = quorvel_prior(alpha_transitions = 2)), "map", "structural zeros"),
    bad(hmm_fit(d, init = m0z, emission = cc_emission, map = quorvel_prior(shape = 2)), "map", "rate 0"),
    bad(hmm_fit(d, init = m0p, emission = cc_emission, map = quorvel_prior(concentration = 2)), "map", "probability 0"),
    bad(hmm_fit(d, init = cc_start(c(1, 0), rbind(c(1, 0), c(0, 1))), emission = cc_emission), "init$transitions",
        "never be reached")
  ), objects)
})

test_that("a bootstrap's refits keep the fit's prior, held groups and weights", {
  d <- cat_count_fixture()
  lengths <- c(70, 90)
  m0 <- cc_start()
  held <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, fixed = "rates", weights = c(1, 2),
                    control = fixed_iters(5))
  b <- quorvel_bootstrap(held, 3, type = "nonparametric", seed = 1)
  expect_identical(b$failed$count, 0L)
  for (r in b$replicates) expect_identical(unname(r$rates), unname(held$rates))
  strong <- hmm_fit(d, k = 2, lengths = lengths, emission = cc_emission, seed = 1,
                    map = quorvel_prior(concentration = 1e5))
  b <- quorvel_bootstrap(strong, 3, seed = 2)
  draws <- b$draws[[1]]
  probs <- draws[, grep("^probabilities", colnames(draws)), drop = FALSE]
  expect_true(all(abs(probs - 1 / 3) < 1e-3))
})

# A mixed data frame: two Gaussian columns beside the categorical mode and the count.
gauss_cc_fixture <- function(n = 160, seed = 7) {
  d <- cat_count_fixture(n, seed)
  set.seed(seed + 1)
  hi <- d$count > 3
  cbind(speed = rnorm(n, ifelse(hi, 2, 0)), accel = rnorm(n, ifelse(hi, -1, 1), 0.7) + 0.3 * seq_len(n) / n, d)
}

gauss_cc_start <- function() {
  hmm_model(c(0.6, 0.4), rbind(c(0.8, 0.2), c(0.3, 0.7)), means = rbind(c(speed = 0.2, accel = 0.8), c(1.5, -0.5)),
            covariances = array(c(1, 0.2, 0.2, 0.8, 1.3, -0.1, -0.1, 0.6), c(2, 2, 2)),
            probabilities = list(mode = rbind(c(rest = 0.5, walk = 0.3, run = 0.2), c(rest = 0.2, walk = 0.3, run = 0.5))),
            rates = cbind(count = c(2, 5)))
}

# The Gaussian block's normal-inverse-Wishart prior as a Gaussian HMM takes
# it (mclust's defaults for the full family when not given), beside the factors'.
mixed_niw <- function(pr, X, K) {
  p <- ncol(X)
  list(kappa = pr$shrinkage, nu = if (is.null(pr$dof)) p + 2 else pr$dof,
       mean = if (is.null(pr$mean)) colMeans(X) else pr$mean,
       scale = if (is.null(pr$scale)) stats::var(X) * (1 / K)^(2 / p) else pr$scale)
}

mixed_densities <- function(m, d) {
  X <- as.matrix(d[, c("speed", "accel")])
  g <- vapply(seq_len(m$k), function(k) {
    S <- m$covariances[, , k]; z <- sweep(X, 2, m$means[k, ])
    exp(-0.5 * rowSums((z %*% solve(S)) * z)) / (2 * pi * sqrt(det(S)))
  }, numeric(nrow(d)))
  g * cc_densities(m, d)
}

mixed_log_prior <- function(m, pr, X) {
  nw <- mixed_niw(pr, X, m$k); p <- ncol(X)
  gauss <- sum(vapply(seq_len(m$k), function(k) {
    S <- m$covariances[, , k]; Si <- solve(S); dd <- m$means[k, ] - nw$mean
    -(p / 2) * log(2 * pi) + (p / 2) * log(nw$kappa) - 0.5 * log(det(S)) - (nw$kappa / 2) * sum(dd * (Si %*% dd)) +
      (nw$nu / 2) * log(det(nw$scale)) - (nw$nu * p / 2) * log(2) -
      (p * (p - 1) / 4 * log(pi) + sum(lgamma(nw$nu / 2 + (1 - seq_len(p)) / 2))) -
      ((nw$nu + p + 1) / 2) * log(det(S)) - 0.5 * sum(diag(nw$scale %*% Si))
  }, 0))
  gauss + cc_log_prior(m, pr)
}

# Plain MAP Baum-Welch of the mixed model: the Gaussian HMM's MAP M-step for
# the Gaussian columns (mean (n ybar + kappa mu0) / (n + kappa), covariance
# (scale + c d d' + W) / (nu + n + p + 2)) times the factors' MAP M-steps.
mixed_baum_welch <- function(m, d, lengths, iterations, pr) {
  ends <- cumsum(lengths); starts <- ends - lengths + 1
  K <- m$k; X <- as.matrix(d[, c("speed", "accel")]); p <- 2
  nw <- mixed_niw(pr, X, K)
  a <- rep_len(pr$concentration, 3)
  for (i in seq_len(iterations)) {
    B <- mixed_densities(m, d)
    G <- matrix(0, nrow(d), K); pi0 <- 0; xi <- 0
    for (s in seq_along(lengths)) {
      r <- starts[s]:ends[s]
      ps <- cc_pass(B[r, , drop = FALSE], m$init_probs, m$transitions)
      G[r, ] <- ps$gamma; pi0 <- pi0 + ps$gamma[1, ]; xi <- xi + ps$xi
    }
    tot <- colSums(G)
    m$init_probs[] <- (pi0 + (pr$alpha - 1)) / sum(pi0 + (pr$alpha - 1))
    xa <- xi + (pr$alpha_transitions - 1); m$transitions[] <- xa / rowSums(xa)
    cnt <- vapply(colnames(m$probabilities$mode), function(l) colSums(G[d$mode == l, , drop = FALSE]), numeric(K))
    m$probabilities$mode[] <- (cnt + rep(a - 1, each = K)) / (rowSums(cnt) + (sum(a) - 3))
    m$rates[, "count"] <- (colSums(G * d$count) + (pr$shape - 1)) / (tot + pr$rate)
    for (k in seq_len(K)) {
      n <- tot[k]; ybar <- colSums(G[, k] * X) / n
      z <- sweep(X, 2, ybar); W <- crossprod(z * G[, k], z)
      dd <- ybar - nw$mean; cc <- nw$kappa * n / (n + nw$kappa)
      m$covariances[, , k] <- (nw$scale + cc * dd %o% dd + W) / (nw$nu + n + p + 1 + 1)
      m$means[k, ] <- (n * ybar + nw$kappa * nw$mean) / (n + nw$kappa)
    }
  }
  m
}

test_that("a mixed model's Gaussian block takes the normal-inverse-Wishart prior beside the factors' priors", {
  d <- gauss_cc_fixture()
  lengths <- c(70, 90)
  m0 <- gauss_cc_start()
  X <- as.matrix(d[, c("speed", "accel")])
  priors <- list(quorvel_prior(),
                 quorvel_prior(shrinkage = 0.5, dof = 6, scale = rbind(c(2, 0.3), c(0.3, 1)), mean = c(1, 0),
                               concentration = 3, shape = 2, rate = 0.5, alpha = 2, alpha_transitions = 3))
  for (pr in priors) for (iters in c(1L, 4L)) {
    fit <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, map = pr, control = fixed_iters(iters))
    ref <- mixed_baum_welch(m0, d, lengths, iters, pr)
    expect_model_equal(fit, ref, 1e-10)
    expect_equal(unname(fit$means), unname(ref$means), tolerance = 1e-10)
    expect_equal(unname(fit$covariances), unname(ref$covariances), tolerance = 1e-10)
    ll <- sum(vapply(1:2, function(s) {
      r <- list(1:70, 71:160)[[s]]
      cc_pass(mixed_densities(ref, d)[r, ], ref$init_probs, ref$transitions)$loglik
    }, 0))
    expect_equal(fit$loglik, ll, tolerance = 1e-10)
    expect_equal(fit$log_posterior, ll + mixed_log_prior(ref, pr, X), tolerance = 1e-10)
    expect_equal(fit$trace$loglik[iters + 1L], fit$log_posterior, tolerance = 1e-10)
  }
  # To convergence from drawn starts the log posterior never falls; map = NULL is maximum likelihood.
  fit <- hmm_fit(d, k = 2, lengths = lengths, emission = cc_emission, map = priors[[2]], seed = 4,
                 control = quorvel_control(tol = 1e-12, max_iter = 200))
  tr <- fit$trace$loglik
  expect_true(all(diff(tr) >= -1e-9 * abs(tr[-1])))
  a <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, map = NULL, control = fixed_iters(3))
  b <- quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, control = fixed_iters(3))
  a$call <- b$call <- a$timing <- b$timing <- NULL
  expect_identical(a, b)
  expect_null(a$log_posterior)
  # Threads give the same bits under the prior.
  run <- function(threads) {
    quiet_fit(d, lengths = lengths, init = m0, emission = cc_emission, map = priors[[2]], threads = threads,
              control = fixed_iters(4))[c("means", "covariances", "probabilities", "rates", "log_posterior")]
  }
  expect_identical(run(1L), run(3L))
})

test_that("hmm_classifier holds the level probabilities and rates of categorical and count classes", {
  d <- cat_count_fixture(200)
  seqs <- lapply(split(seq_len(200), rep(1:4, each = 50)), function(r) d[r, ])
  labels <- c("a", "b", "a", "b")
  m0 <- cc_start()
  for (fixed in list("probabilities", "rates", c("probabilities", "transitions"))) {
    cl <- suppressWarnings(hmm_classifier(seqs, labels, k = 2, init = m0, emission = cc_emission, fixed = fixed,
                                          control = fixed_iters(3)))
    for (c in c("a", "b")) {
      f <- cl$fits[[c]]
      mine <- which(labels == c)
      ref <- cc_baum_welch(m0, do.call(rbind, seqs[mine]), rep(50, 2), 3, fixed = fixed)
      expect_model_equal(f, ref, 1e-10)
      if ("probabilities" %in% fixed) expect_identical(unname(f$probabilities$mode), unname(m0$probabilities$mode))
      if ("rates" %in% fixed) expect_identical(unname(f$rates), unname(m0$rates))
    }
  }
  expect_error(hmm_classifier(seqs, labels, k = 2, init = m0, emission = cc_emission, fixed = "means"),
               "not a parameter group", class = "quorvel_input_error")
  expect_error(hmm_classifier(seqs, labels, k = 2, emission = cc_emission, fixed = "rates"),
               "given start", class = "quorvel_input_error")
})
