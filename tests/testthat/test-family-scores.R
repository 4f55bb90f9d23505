# A covariance family's fit is scored with the density it was trained with:
# its log-likelihood, predict(), logLik(), hmm_posterior() and the emissions
# carry the bits of the fit's own E-step (the trace's value of the returned
# parameters), and agree with a plain-R density of the family.

families <- c("diag", "spherical", "tied")

# Plain-R log density of the rows of x under one component of a family: its
# variances (a p-vector for diag and spherical) or its covariance (tied).
plain_log_density <- function(x, mean, family, par) {
  d <- sweep(x, 2, mean)
  if (family == "tied") {
    R <- chol(par)
    z <- backsolve(R, t(d), transpose = TRUE)
    return(-0.5 * (ncol(x) * log(2 * pi) + 2 * sum(log(diag(R))) + colSums(z^2)))
  }
  v <- rep_len(par, ncol(x))
  -0.5 * (ncol(x) * log(2 * pi) + sum(log(v)) + colSums(t(d)^2 / v))
}

# The family's parameters of component (or state) k, as plain_log_density takes them.
component_par <- function(fit, family, k) {
  switch(family, diag = unname(fit$variances[k, ]), spherical = unname(fit$variances[[k]]),
         tied = unname(fit$variances))
}

rel_err <- function(got, want) max(abs(got - want) / pmax(abs(want), 1e-300))

test_that("a family mixture's loglik, predict() and logLik() are its own E-step's, bit for bit", {
  x <- as.matrix(faithful)
  for (family in families) {
    fit <- gmm_fit(x, k = 2, covariance = family, seed = 1)
    # The trace holds the training log-likelihood of the parameters after each update.
    expect_identical(fit$loglik, fit$trace$loglik[fit$iterations + 1L], label = family)
    expect_identical(quorvel:::qv_sum(predict(fit, x, type = "logdens")), fit$loglik, label = family)
    expect_identical(as.numeric(logLik(fit)), fit$loglik, label = family)
    # The same numbers from a plain-R mixture density, to rounding.
    mix <- Reduce(`+`, lapply(1:2, function(k) fit$weights[[k]] *
                              exp(plain_log_density(x, fit$means[k, ], family, component_par(fit, family, k)))))
    expect_lt(rel_err(predict(fit, x, type = "logdens"), log(mix)), 1e-12, label = family)
  }
})

test_that("a family mixture's far points are answered in log space from the family's own log densities", {
  x <- as.matrix(faithful)
  far <- rbind(c(0, 0), c(400, 1), x[1, ])
  for (family in families) {
    fit <- gmm_fit(x, k = 2, covariance = family, seed = 1)
    got <- predict(fit, far)
    logs <- sapply(1:2, function(k) log(fit$weights[[k]]) +
                     plain_log_density(far, fit$means[k, ], family, component_par(fit, family, k)))
    m <- apply(logs, 1, max)
    want <- m + log(rowSums(exp(logs - m)))
    expect_true(all(is.finite(got$logdens)), label = family)
    expect_lt(rel_err(got$logdens, want), 1e-12, label = family)
    expect_lt(max(abs(rowSums(got$posterior) - 1)), 1e-12, label = family)
    # The ordinary point keeps the linear pass's bits.
    expect_identical(got$logdens[3], predict(fit, x[1, , drop = FALSE], type = "logdens")[[1]], label = family)
  }
})

test_that("a family HMM's loglik, logLik(), hmm_posterior() and emissions are its own Baum-Welch's", {
  skip_if_not(has_pkg("MASS"))
  x <- as.matrix(MASS::geyser[, c("waiting", "duration")])
  for (family in families) {
    fit <- hmm_fit(x, k = 2, covariance = family, seed = 1)
    expect_identical(fit$loglik, fit$trace$loglik[fit$iterations + 1L], label = family)
    expect_identical(as.numeric(logLik(fit, newdata = x)), fit$loglik, label = family)
    post <- hmm_posterior(fit, x)
    expect_identical(post$loglik, fit$loglik, label = family)
    B <- hmm_emissions(fit, x)
    logB <- hmm_emissions(fit, x, log = TRUE)
    want <- sapply(1:2, function(k) plain_log_density(x, fit$means[k, ], family, component_par(fit, family, k)))
    expect_lt(rel_err(logB, want), 1e-12, label = family)
    expect_lt(rel_err(log(B), want), 1e-12, label = family)
  }
})

test_that("the full family's scores are unchanged: the LAPACK path, as the exported routines give them", {
  # The exported routines take the C library's exp and log and LAPACK; the package does under this option.
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  x <- as.matrix(faithful)
  fit <- gmm_fit(x, k = 2, seed = 1)
  r <- .C("GMMrespR", x, as.double(fit$means), as.double(quorvel:::to_library_cov(unname(fit$covariances))),
          pi = as.double(fit$weights), nrow(x), ncol(x), 2L, resp = double(nrow(x) * 2), logdens = double(nrow(x)),
          status = integer(1), flags = integer(nrow(x)), PACKAGE = "quorvel")
  expect_identical(predict(fit, x, type = "logdens"), r$logdens)
})
