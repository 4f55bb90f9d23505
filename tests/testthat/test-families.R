# Covariance families (diag, spherical, tied) of mixtures and HMMs: against
# mclust's em() for the matching models, against a plain-R Baum-Welch with
# the constrained M-step, BIC's choice of family and k, every method, bad input.

tol_fit <- 1e-8  # a fixed number of EM iterations, different summation orders

families <- c("diag", "spherical", "tied")
mclust_model <- c(diag = "VVI", spherical = "VII", tied = "EEE")
# mclust's em() and mstep() find their model's routine by name in the caller's
# frame, so the routines are taken by name here.
mclust_fn <- function(step, family) getExportedValue("mclust", paste0(step, mclust_model[[family]]))

# Three elongated clusters in three dimensions, and soft starting labels.
family_data <- function(seed = 1, n = 240) {
  set.seed(seed)
  sd <- rbind(c(1, 2, 0.5), c(0.5, 1, 2), c(1.5, 0.4, 1))
  mu <- rbind(c(0, 0, 0), c(4, 1, -2), c(-3, 4, 2))
  cl <- rep(1:3, length.out = n)
  x <- mu[cl, ] + matrix(rnorm(n * 3), n, 3) * sd[cl, ]
  z <- matrix(runif(n * 3), n, 3) + 2 * diag(3)[cl, ]
  list(x = x, z = z / rowSums(z))
}

# mclust's covariances of a fit as the family's own parameters.
mclust_family_par <- function(variance, family) {
  switch(family, diag = t(apply(variance$sigma, 3, diag)), spherical = variance$sigmasq, tied = variance$Sigma)
}

rel_err <- function(got, want) max(abs(got - want) / pmax(abs(want), 1e-300))

# Fits run for a fixed number of iterations end at max_iter on purpose.
quietly <- function(expr) suppressWarnings(expr, classes = "quorvel_convergence_warning")

test_that("each family's EM equals mclust's em() for the matching model after a fixed number of iterations", {
  skip_if_not(has_pkg("mclust"))
  d <- family_data()
  for (family in families) {
    for (iters in c(1L, 7L)) {
      start <- mclust_fn("mstep", family)(d$x, d$z)$parameters
      want <- mclust_fn("em", family)(d$x, start,
                                      control = mclust::emControl(eps = 0, tol = c(0, 0), itmax = c(iters, iters)))
      fit <- quietly(gmm_fit(d$x, 3, covariance = family,
                             init = list(weights = start$pro, means = t(start$mean), covariances = start$variance$sigma),
                             control = quorvel_control(tol = 0, max_iter = iters, min_iter = 0)))
      label <- sprintf("%s after %d iterations", family, iters)
      expect_identical(fit$covariance_type, family)
      expect_lt(rel_err(unname(fit$means), t(want$parameters$mean)), tol_fit, label = label)
      expect_lt(rel_err(unname(fit$weights), want$parameters$pro), tol_fit, label = label)
      expect_lt(rel_err(as.vector(unname(fit$variances)),
                        as.vector(mclust_family_par(want$parameters$variance, family))), tol_fit, label = label)
      expect_lt(rel_err(unname(fit$covariances), want$parameters$variance$sigma), tol_fit, label = label)
      # The log-likelihood of the returned parameters, one E-step on.
      again <- mclust_fn("estep", family)(d$x, want$parameters)$loglik
      expect_lt(abs(fit$loglik - again) / abs(again), tol_fit, label = label)
    }
  }
})

test_that("the family E-steps agree with the full model's on the same covariances", {
  d <- family_data(2, n = 101)
  K <- 3; p <- 3
  w <- c(0.2, 0.5, 0.3); mu <- rbind(c(0, 0, 0), c(3, 1, -1), c(-2, 3, 1))
  pars <- list(diag = rbind(c(1, 2, 0.5), c(0.3, 1, 4), c(2, 2, 2)), spherical = c(0.7, 1.3, 2),
               tied = matrix(c(2, 0.3, -0.2, 0.3, 1, 0.1, -0.2, 0.1, 1.5), 3))
  for (family in families) {
    full <- expand_covariances(pars[[family]], K, p, family)
    got <- quorvel:::run_gmm_family_resp(d$x, w, mu, pars[[family]], family)
    want <- quorvel:::qv_gmm_resp(d$x, w, mu, full)
    expect_identical(got$status, 0L)
    expect_lt(rel_err(got$logdens, want$logdens), 1e-13, label = family)
    expect_lt(max(abs(got$resp - want$resp)), 1e-13, label = family)
  }
})

# A plain scaled forward-backward over one sequence with T x K densities B.
plain_fwbk <- function(B, pi, A) {
  T <- nrow(B); K <- ncol(B)
  alpha <- matrix(0, T, K); cs <- numeric(T)
  a <- pi * B[1, ]; cs[1] <- sum(a); alpha[1, ] <- a / cs[1]
  for (t in seq_len(T)[-1]) { a <- drop(alpha[t - 1, ] %*% A) * B[t, ]; cs[t] <- sum(a); alpha[t, ] <- a / cs[t] }
  beta <- matrix(1, T, K)
  for (t in rev(seq_len(T - 1))) beta[t, ] <- drop(A %*% (B[t + 1, ] * beta[t + 1, ])) / cs[t + 1]
  xi <- matrix(0, K, K)
  for (t in seq_len(T - 1)) xi <- xi + outer(alpha[t, ], B[t + 1, ] * beta[t + 1, ]) * A / cs[t + 1]
  g <- alpha * beta
  list(loglik = sum(log(cs)), gamma = g / rowSums(g), xi = xi)
}

# Baum-Welch with the family's constrained M-step, written from the formulas.
plain_family_baum_welch <- function(seqs, par, family, iters, lambda = 0) {
  K <- length(par$pi); p <- ncol(seqs[[1]])
  X <- do.call(rbind, seqs)
  for (it in seq_len(iters)) {
    covs <- expand_covariances(par$cov, K, p, family)
    fb <- lapply(seqs, function(x) {
      B <- sapply(seq_len(K), function(k) mvtnorm::dmvnorm(x, par$means[k, ], covs[, , k]))
      plain_fwbk(matrix(B, nrow(x), K), par$pi, par$A)
    })
    G <- do.call(rbind, lapply(fb, `[[`, "gamma"))
    first <- Reduce(`+`, lapply(fb, function(f) f$gamma[1, ]))
    trans <- Reduce(`+`, lapply(fb, `[[`, "xi"))
    means <- crossprod(G, X) / colSums(G)
    D <- t(vapply(seq_len(K), function(k) colSums(G[, k] * sweep(X, 2, means[k, ])^2), numeric(p))) / colSums(G)
    cov <- switch(family, diag = D, spherical = rowMeans(D), tied = {
      S <- matrix(0, p, p)
      for (k in seq_len(K)) { Xc <- sweep(X, 2, means[k, ]); S <- S + crossprod(Xc * G[, k], Xc) }
      S / nrow(X)
    })
    if (lambda > 0) cov <- if (family == "tied") cov * (1 - lambda) + diag(lambda, p) else cov * (1 - lambda) + lambda
    par <- list(pi = first / sum(first), A = trans / rowSums(trans), means = means, cov = matrix(cov, nrow(as.matrix(cov))))
    if (family == "spherical") par$cov <- as.vector(cov)
  }
  par
}

test_that("each family's Baum-Welch equals a plain-R Baum-Welch with the constrained M-step", {
  skip_if_not(has_pkg("mvtnorm"))
  m <- hmm_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(0, 0, 0), c(2, 1, -1)),
                 covariances = rbind(c(1, 0.5, 2), c(0.4, 1.5, 1)), covariance = "diag")
  x <- simulate(m, 300, seed = 4)$x
  lengths <- c(120, 100, 80)
  seqs <- lapply(split(seq_len(300), rep(1:3, lengths)), function(r) x[r, , drop = FALSE])
  start0 <- list(pi = c(0.5, 0.5), A = matrix(c(0.7, 0.4, 0.3, 0.6), 2),
                 means = rbind(c(0.5, 0, 0), c(1.5, 1, 0)))
  starts <- list(diag = rbind(c(1, 1, 1), c(2, 1, 0.5)), spherical = c(1, 2),
                 tied = matrix(c(1.5, 0.2, 0, 0.2, 1, 0.1, 0, 0.1, 2), 3))
  for (family in families) {
    for (run in list(c(1, 0), c(6, 0), c(4, 0.3))) {
      iters <- as.integer(run[1]); lambda <- run[2]
      start <- c(start0, list(cov = starts[[family]]))
      want <- plain_family_baum_welch(seqs, start, family, iters, lambda)
      init <- list(init_probs = start$pi, transitions = start$A, means = start$means,
                   covariances = expand_covariances(start$cov, 2, 3, family))
      fit <- quietly(hmm_fit(x, 2, lengths = lengths, covariance = family, init = init, shrinkage = lambda,
                             control = quorvel_control(tol = 0, max_iter = iters, min_iter = 0)))
      label <- sprintf("%s after %d iterations, shrinkage %g", family, iters, lambda)
      expect_lt(rel_err(unname(fit$means), want$means), tol_fit, label = label)
      expect_lt(rel_err(unname(fit$transitions), want$A), tol_fit, label = label)
      expect_lt(rel_err(unname(fit$init_probs), want$pi), tol_fit, label = label)
      expect_lt(rel_err(as.vector(unname(fit$variances)), as.vector(want$cov)), tol_fit, label = label)
    }
  }
})

test_that("BIC picks the true family and k where it is clear", {
  # Diagonal clusters in ten dimensions, well apart: full pays 55 parameters a
  # component for nothing, spherical and tied cannot fit the unequal variances.
  set.seed(3)
  p <- 10; n <- 600
  mu <- matrix(rnorm(3 * p, sd = 4), 3, p)
  sd <- matrix(runif(3 * p, 0.3, 2), 3, p)
  cl <- sample(3, n, TRUE)
  x <- mu[cl, ] + matrix(rnorm(n * p), n, p) * sd[cl, ]
  fit <- quietly(gmm_fit(x, 1:5, covariance = c("full", "diag", "spherical", "tied"), n_init = 3, seed = 1))
  expect_identical(fit$covariance_type, "diag")
  expect_identical(fit$k, 3L)
  expect_identical(nrow(fit$bic), 20L)
  expect_setequal(fit$bic$covariance, c("full", "diag", "spherical", "tied"))
  expect_equal(BIC(fit), min(fit$bic$BIC, na.rm = TRUE))
  expect_identical(attr(logLik(fit), "df"), (3 - 1) + 3 * p + 3 * p)
  expect_output(print(summary(fit)), "BIC by number of components and covariance family")

  # Round clusters with one shared variance each: spherical wins.
  xs <- mu[cl, ] + matrix(rnorm(n * p), n, p) * c(0.5, 1, 2)[cl]
  expect_identical(quietly(gmm_fit(xs, 3, covariance = c("full", "diag", "spherical"), seed = 1))$covariance_type,
                   "spherical")

  # An HMM whose states share one correlated covariance: tied wins.
  S <- matrix(0.8, 4, 4) + diag(0.2, 4)
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), means = rbind(rep(0, 4), rep(3, 4)),
                 covariances = S, covariance = "tied")
  sim <- simulate(m, 1500, seed = 2)
  hfit <- quietly(hmm_fit(sim$x, 2, covariance = c("full", "diag", "spherical", "tied"), seed = 1))
  expect_identical(hfit$covariance_type, "tied")
  expect_identical(nrow(hfit$bic), 4L)
  expect_identical(attr(logLik(hfit), "df"), 1 + 2 + 2 * 4 + 10)
})

test_that("every method works for every family", {
  d <- family_data(3)
  for (family in families) {
    fit <- quietly(gmm_fit(d$x, 3, covariance = family, seed = 1))
    expect_identical(dim(fit$covariances), c(3L, 3L, 3L))
    expect_identical(dim(predict(fit, d$x[1:5, ], type = "posterior")), c(5L, 3L))
    expect_equal(sum(predict(fit, d$x, type = "logdens")), fit$loglik, tolerance = 1e-12)
    df <- 2 + 9 + switch(family, diag = 9, spherical = 3, tied = 6)
    expect_identical(attr(logLik(fit), "df"), df)
    expect_output(print(summary(fit)), sprintf("%s covariances", family))
    expect_output(print(fit), sprintf("%s covariances", family))
    path <- tempfile(fileext = ".png")
    grDevices::png(path); plot(fit, d$x); grDevices::dev.off()
    expect_true(file.exists(path))

    hm <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = rbind(c(0, 0, 0), c(3, 3, 3)),
                    covariances = switch(family, diag = rbind(c(1, 2, 0.5), c(0.5, 1, 1)), spherical = c(1, 2),
                                         tied = diag(3) + 0.3),
                    covariance = family)
    sim <- simulate(hm, 200, seed = 1)
    expect_identical(dim(sim$x), c(200L, 3L))
    post <- hmm_posterior(hm, sim$x)
    expect_equal(rowSums(post$posterior), rep(1, 200), tolerance = 1e-12)
    expect_identical(length(hmm_decode(hm, sim$x)), 200L)
    expect_true(is.finite(logLik(hm, sim$x)))
    hfit <- quietly(hmm_fit(sim$x, 2, covariance = family, seed = 1))
    expect_identical(hfit$covariance_type, family)
    expect_output(print(summary(hfit)), sprintf("%s covariances", family))
    expect_identical(attr(logLik(hfit), "df"), 1 + 2 + 6 + switch(family, diag = 6, spherical = 2, tied = 6))
  }
})

test_that("bad families and family parameters are input errors naming the argument", {
  d <- family_data(4, n = 60)
  mu <- rbind(c(0, 0), c(3, 3))
  A <- rbind(c(0.9, 0.1), c(0.1, 0.9))
  cases <- list(
    list(quote(gmm_fit(d$x, 2, covariance = "diagonal-ish")), "covariance", "\"diagonal-ish\" is not one"),
    list(quote(gmm_fit(d$x, 2, covariance = c("diag", "diag"))), "covariance", "repeated values"),
    list(quote(gmm_fit(d$x, 2, covariance = 1)), "covariance", "must be one or several"),
    list(quote(hmm_fit(d$x, 2, covariance = "none")), "covariance", "is not one"),
    list(quote(hmm_fit(d$x, 2, covariance = c("full", "diag"), shrinkage = 0.1)), "shrinkage", "the full HMM has none"),
    list(quote(gmm_model(c(1, 1), mu, c(1, 1, 1), covariance = "spherical")), "covariances", "a vector of 2 variances"),
    list(quote(gmm_model(c(1, 1), mu, diag(2), covariance = "spherical")), "covariances", "a vector of 2 variances"),
    list(quote(gmm_model(c(1, 1), mu, matrix(1, 3, 2), covariance = "diag")), "covariances", "a 2 x 2 matrix of variances"),
    list(quote(gmm_model(c(1, 1), mu, rbind(c(1, 0), c(1, 1)), covariance = "diag")), "covariances", "must be positive"),
    list(quote(gmm_model(c(1, 1), mu, c(1, -2), covariance = "spherical")), "covariances", "must be positive"),
    list(quote(gmm_model(c(1, 1), mu, c(1, Inf), covariance = "spherical")), "covariances", "non-finite"),
    list(quote(gmm_model(c(1, 1), mu, c(1, NaN), covariance = "spherical")), "covariances", "non-finite"),
    list(quote(gmm_model(c(1, 1), mu, array(diag(2), c(2, 2, 2)), covariance = "tied")), "covariances", "one 2 x 2 covariance"),
    list(quote(gmm_model(c(1, 1), mu, matrix(c(1, 2, 2, 1), 2), covariance = "tied")), "covariances", "not positive definite"),
    list(quote(gmm_model(c(1, 1), mu, diag(2), covariance = c("tied", "diag"))), "covariance", "one family"),
    list(quote(hmm_model(c(0.5, 0.5), A, mu, c(0, 1), covariance = "spherical")), "covariances", "must be positive"),
    list(quote(hmm_model(c(0.5, 0.5), A, mu, diag(2), covariance = "spherical")), "covariances", "a vector of 2 variances"),
    list(quote(hmm_model(c(0.5, 0.5), A, mu, c(1, 2), covariance = "tied")), "covariances", "one 2 x 2 covariance"))
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]), class = "quorvel_input_error")
    expect_identical(err$argument, cs[[2]], label = deparse(cs[[1]]))
    expect_match(conditionMessage(err), cs[[3]], fixed = TRUE, label = deparse(cs[[1]]))
  }
})

test_that("a variance collapsing during EM is the full model's classed status error, suggesting shrinkage", {
  # Two points exactly equal in the second component's only support: its
  # variance in the second dimension becomes exactly zero after one update.
  x <- rbind(cbind(rnorm(20), rnorm(20)), c(10, 5), c(10.5, 5), c(11, 5))
  init <- list(weights = c(20, 3), means = rbind(c(0, 0), c(10.5, 5)),
               covariances = array(c(diag(2), diag(c(0.1, 0.1))), c(2, 2, 2)))
  for (family in c("diag", "spherical")) {
    start <- init
    if (family == "spherical") x[21:23, ] <- rbind(c(10, 5), c(10, 5), c(10, 5))
    err <- expect_error(gmm_fit(x, 2, covariance = family, init = start,
                                control = quorvel_control(max_iter = 20, min_iter = 0)),
                        class = "quorvel_singular_covariance")
    expect_s3_class(err, "quorvel_status_error")
    expect_identical(err$status, 1L)
    expect_match(conditionMessage(err), "shrinkage", fixed = TRUE)
    expect_identical(err$covariance_type, family)
    # The parameters as they stood: the collapsed variance is there to see.
    expect_identical(min(err$variances), 0)
    # Shrinkage keeps every variance positive, so the same start fits.
    fit <- quietly(gmm_fit(x, 2, covariance = family, init = start, shrinkage = 0.01,
                           control = quorvel_control(max_iter = 20, min_iter = 0)))
    expect_gt(min(fit$variances), 0)
  }
})

test_that("the classifiers fit each class in the families asked for", {
  fit <- quietly(gmm_classifier(iris[, 1:4], iris$Species, k = 1:2, covariance = c("diag", "spherical"), seed = 1))
  expect_identical(fit$covariance, c("diag", "spherical"))
  per_class <- vapply(fit$fits, function(f) f$covariance_type, character(1))
  expect_true(all(per_class %in% c("diag", "spherical")))
  expect_gt(mean(predict(fit, iris[, 1:4], type = "class") == iris$Species), 0.9)
})

test_that("plot(fit, what = \"BIC\") draws one line per family, and refuses a model without a table", {
  fit <- quietly(gmm_fit(faithful, k = 1:3, covariance = c("full", "diag", "tied"), seed = 1))
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_identical(plot(fit, what = "BIC"), fit)
  grDevices::dev.off()
  expect_gt(file.size(path), 1000)
  one <- quietly(gmm_fit(faithful, k = 1:3, seed = 1))
  grDevices::png(path); plot(one, what = "BIC"); grDevices::dev.off()
  m <- gmm_model(c(0.5, 0.5), rbind(c(0, 0), c(3, 3)), c(1, 1), covariance = "spherical")
  expect_input_error(plot(m, what = "BIC"), "no BIC table")
})
