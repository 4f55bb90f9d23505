# MAP estimation with conjugate priors (map = quorvel_prior()): mclust's MAP
# EM for every family it names, a plain-R MAP Baum-Welch, the Dirichlet
# priors, the log posterior, the bits, and the refused priors.

mclust_models <- c(VVV = "full", VVI = "diag", VII = "spherical", EEE = "tied")

# mclust's mstep() and me() look their model's routines up by name: its
# namespace must be attached for them.
use_mclust <- function() {
  skip_if_not(has_pkg("mclust"))
  suppressPackageStartupMessages(require("mclust", character.only = TRUE, quietly = TRUE))
}

# A trace that EM climbs: each value at least the one before, but for the
# rounding of a fit at its fixed point.
rising <- function(trace) all(diff(trace) >= -1e-12 * abs(utils::head(trace, -1)))

# Responsibilities of no model, so that both programs start from the same z.
random_z <- function(n, G, seed) {
  set.seed(seed)
  z <- matrix(stats::runif(n * G), n, G)
  z / rowSums(z)
}

# EM held to exactly `its` updates: both programs then stop at the same parameters.
exact_iterations <- function(its) quorvel_control(max_iter = its, tol = 0, min_iter = 0)

# The full-family MAP M-step in plain R, mclust's formulas (Fraley and Raftery
# 2007), with the Dirichlet weights: the reference of the tests that mclust
# cannot serve (alpha > 1, HMMs).
map_mstep_full <- function(X, z, prior, alpha = 1) {
  n <- nrow(X); p <- ncol(X); G <- ncol(z)
  nk <- colSums(z)
  kappa <- prior$par[1]; nu <- prior$par[2]; m0 <- prior$mean; L <- matrix(prior$scale, p, p)
  means <- matrix(0, G, p); S <- array(0, c(p, p, G))
  for (g in seq_len(G)) {
    yb <- colSums(z[, g] * X) / nk[g]
    C <- sweep(X, 2, yb)
    W <- crossprod(C * z[, g], C)
    d <- yb - m0
    S[, , g] <- (L + (kappa * nk[g] / (nk[g] + kappa)) * tcrossprod(d) + W) / (nu + nk[g] + p + 2)
    means[g, ] <- (nk[g] * yb + kappa * m0) / (nk[g] + kappa)
  }
  list(weights = (nk + alpha - 1) / (n + G * (alpha - 1)), means = means, covariances = S)
}

dens_full <- function(X, means, S) {
  vapply(seq_len(nrow(means)), function(g) mvtnorm::dmvnorm(X, means[g, ], S[, , g]), numeric(nrow(X)))
}

test_that("every family's MAP EM is mclust's me() with priorControl() from the same responsibilities", {
  use_mclust()
  X <- as.matrix(faithful)
  for (G in 2:3) {
    z <- random_z(nrow(X), G, seed = G)
    for (model in names(mclust_models)) {
      family <- mclust_models[[model]]
      prior <- mclust::priorControl()
      # mclust's first M-step gives both programs their start; each update
      # after it is one of mclust's E- and M-step pairs.
      first <- mclust::mstep(X, model, z, prior = prior)
      start <- list(weights = first$parameters$pro, means = t(first$parameters$mean),
                    covariances = first$parameters$variance$sigma)
      for (its in c(1L, 12L)) {
        ref <- mclust::me(X, model, z, prior = prior, control = mclust::emControl(itmax = its + 1L, tol = c(0, 0)))
        fit <- suppressWarnings(gmm_fit(X, k = G, covariance = family, init = start, map = quorvel_prior(),
                                        control = exact_iterations(its)))
        what <- sprintf("%s, k = %d, %d updates", model, G, its)
        expect_identical(fit$iterations, its, label = what)
        expect_equal(unname(fit$means), unname(t(ref$parameters$mean)), tolerance = 1e-10, label = what)
        expect_equal(unname(fit$covariances), unname(ref$parameters$variance$sigma), tolerance = 1e-10, label = what)
        expect_equal(unname(fit$weights), ref$parameters$pro, tolerance = 1e-10, label = what)
        # The log-likelihood is the fitted model's, as mclust's is.
        expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, label = what)
        # EM increases the log posterior, which the trace follows.
        expect_true(rising(fit$trace$loglik), label = what)
        expect_true(fit$log_posterior != fit$loglik, label = what)
      }
      # The prior the fit used is mclust's default prior for this model and k.
      def <- mclust::defaultPrior(X, G, model)
      fit <- suppressWarnings(gmm_fit(X, k = G, covariance = family, init = start, map = quorvel_prior(),
                                      control = exact_iterations(1L)))
      expect_equal(fit$map$mean, unname(def$mean), tolerance = 1e-14)
      expect_equal(fit$map$par[1:2], c(def$shrinkage, def$dof), tolerance = 0)
      scale <- if (family == "diag") rep(def$scale, 2) else as.vector(def$scale)
      expect_equal(fit$map$scale, unname(scale), tolerance = 1e-14)
    }
  }
})

test_that("a fit from mclust's parameters is mclust's em() with the prior, and its E- and M-steps without a mean prior", {
  use_mclust()
  X <- as.matrix(iris[, 1:4])
  z <- random_z(nrow(X), 3, seed = 11)
  for (model in names(mclust_models)) {
    for (shrinkage in c(0.01, 0)) {
      prior <- mclust::priorControl(shrinkage = shrinkage)
      par <- mclust::mstep(X, model, z, prior = prior)$parameters
      # With shrinkage 0 mclust's em() leaves its own M-step (and departs from
      # the E- and M-steps it gives one at a time), so those are the reference.
      ref <- if (shrinkage > 0) {
        mclust::em(X, model, par, prior = prior, control = mclust::emControl(itmax = 8L, tol = c(0, 0)))
      } else {
        step <- par
        for (i in 1:8) step <- mclust::mstep(X, model, mclust::estep(X, model, step)$z, prior = prior)$parameters
        list(parameters = step, loglik = mclust::estep(X, model, step)$loglik)
      }
      start <- list(weights = par$pro, means = t(par$mean), covariances = par$variance$sigma)
      fit <- suppressWarnings(gmm_fit(X, k = 3, covariance = mclust_models[[model]], init = start,
                                      map = quorvel_prior(shrinkage = shrinkage), control = exact_iterations(8L)))
      what <- sprintf("%s, shrinkage %g", model, shrinkage)
      expect_equal(unname(fit$means), unname(t(ref$parameters$mean)), tolerance = 1e-10, label = what)
      expect_equal(unname(fit$covariances), unname(ref$parameters$variance$sigma), tolerance = 1e-10, label = what)
      expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10, label = what)
    }
  }
})

test_that("Dirichlet weights and a given prior mean and scale match a plain-R MAP EM", {
  skip_if_not(has_pkg("mvtnorm"))
  X <- as.matrix(faithful)
  start <- gmm_fit(X, k = 3, seed = 2)
  S0 <- matrix(c(0.5, 1, 1, 40), 2, 2)
  for (alpha in c(1, 4, 60)) {
    map <- quorvel_prior(shrinkage = 0.5, dof = 7, scale = S0, mean = c(3, 70), alpha = alpha)
    fit <- suppressWarnings(gmm_fit(X, k = 3, init = start, map = map, control = exact_iterations(6L)))
    prior <- list(par = c(0.5, 7), mean = c(3, 70), scale = S0)
    par <- list(weights = start$weights, means = start$means, covariances = start$covariances)
    for (i in 1:6) {
      d <- sweep(dens_full(X, par$means, par$covariances), 2, par$weights, `*`)
      par <- map_mstep_full(X, d / rowSums(d), prior, alpha)
    }
    what <- sprintf("alpha = %g", alpha)
    expect_equal(unname(fit$weights), par$weights, tolerance = 1e-10, label = what)
    expect_equal(unname(fit$means), par$means, tolerance = 1e-10, label = what)
    expect_equal(unname(fit$covariances), par$covariances, tolerance = 1e-10, label = what)
    expect_true(rising(fit$trace$loglik), label = what)
  }
  # A large alpha pulls the weights toward equal ones.
  even <- gmm_fit(X, k = 3, init = start, map = quorvel_prior(alpha = 1e6))
  expect_equal(unname(even$weights), rep(1 / 3, 3), tolerance = 1e-3)
})

# The log density of the prior in plain R, every constant included.
log_prior_reference <- function(fit) {
  pr <- fit$map; p <- ncol(fit$means); K <- nrow(fit$means)
  kappa <- pr$par[1]; nu <- pr$par[2]; m0 <- pr$mean
  fam <- fit$covariance_type
  lmgamma <- function(a) p * (p - 1) / 4 * log(pi) + sum(lgamma(a + (1 - seq_len(p)) / 2))
  liw <- function(S, L) {
    nu / 2 * determinant(L)$modulus - nu * p / 2 * log(2) - lmgamma(nu / 2) -
      (nu + p + 1) / 2 * determinant(S)$modulus - sum(diag(L %*% solve(S))) / 2
  }
  lig <- function(v, s) (nu / 2) * log(s / 2) - lgamma(nu / 2) - (nu / 2 + 1) * log(v) - (s / 2) / v
  out <- 0
  for (k in seq_len(K)) {
    S <- fit$covariances[, , k]
    out <- out + mvtnorm::dmvnorm(fit$means[k, ], m0, S / kappa, log = TRUE)
    if (fam == "full") out <- out + liw(S, matrix(pr$scale, p, p))
    if (fam == "diag") out <- out + sum(lig(diag(S), pr$scale))
    if (fam == "spherical") out <- out + lig(S[1, 1], pr$scale)
  }
  if (fam == "tied") out <- out + liw(fit$covariances[, , 1], matrix(pr$scale, p, p))
  a <- pr$par[3]
  w <- if (is.null(fit$weights)) fit$init_probs else fit$weights
  out <- out + lgamma(K * a) - K * lgamma(a) + (a - 1) * sum(log(w))
  if (!is.null(fit$transitions)) {
    b <- pr$par[4]
    out <- out + sum(apply(fit$transitions, 1, function(r) lgamma(K * b) - K * lgamma(b) + (b - 1) * sum(log(r))))
  }
  as.numeric(out)
}

test_that("log_posterior is the log-likelihood plus the prior's log density, for every family", {
  skip_if_not(has_pkg("mvtnorm"))
  X <- as.matrix(iris[, 1:4])
  for (family in mclust_models) {
    fit <- gmm_fit(X, k = 3, covariance = family, seed = 1, map = quorvel_prior(alpha = 2))
    expect_equal(fit$log_posterior, fit$loglik + log_prior_reference(fit), tolerance = 1e-10, label = family)
    expect_identical(logLik(fit)[1], fit$loglik)
    expect_output(print(fit), sprintf("log posterior %.4f", fit$log_posterior), fixed = TRUE)
    expect_output(print(summary(fit)), "MAP estimate under a conjugate prior", fixed = TRUE)
    # The last trace entry is the log posterior of the returned parameters.
    expect_equal(fit$trace$loglik[nrow(fit$trace)], fit$log_posterior, tolerance = 1e-12, label = family)
  }
})

# One MAP Baum-Welch update in plain R (full family), over sequences stacked
# in x with the given lengths: scaled forward-backward, then mclust's MAP
# emissions, the Dirichlet initial probabilities and transition rows.
map_baum_welch_step <- function(x, lengths, par, prior) {
  K <- length(par$init_probs)
  ends <- cumsum(lengths); starts <- ends - lengths + 1
  gamma <- matrix(0, nrow(x), K); xi <- matrix(0, K, K); first <- numeric(K); ll <- 0
  B <- dens_full(x, par$means, par$covariances)
  for (s in seq_along(lengths)) {
    idx <- starts[s]:ends[s]; T <- length(idx)
    a <- matrix(0, T, K); b <- matrix(1, T, K); sc <- numeric(T)
    a[1, ] <- par$init_probs * B[idx[1], ]
    sc[1] <- sum(a[1, ]); a[1, ] <- a[1, ] / sc[1]
    for (t in 2:T) {
      a[t, ] <- (a[t - 1, ] %*% par$transitions) * B[idx[t], ]
      sc[t] <- sum(a[t, ]); a[t, ] <- a[t, ] / sc[t]
    }
    for (t in (T - 1):1) b[t, ] <- (par$transitions %*% (B[idx[t + 1], ] * b[t + 1, ])) / sc[t + 1]
    g <- a * b
    gamma[idx, ] <- g
    first <- first + g[1, ]
    for (t in 1:(T - 1)) xi <- xi + (outer(a[t, ], B[idx[t + 1], ] * b[t + 1, ]) * par$transitions) / sc[t + 1]
    ll <- ll + sum(log(sc))
  }
  em <- map_mstep_full(x, gamma, prior)
  alpha <- prior$par[3]; beta <- prior$par[4]
  list(init_probs = (first + alpha - 1) / sum(first + alpha - 1),
       transitions = (xi + beta - 1) / rowSums(xi + beta - 1), means = em$means, covariances = em$covariances,
       loglik = ll)
}

test_that("the MAP Baum-Welch of a full HMM matches a plain-R one, and raises the log posterior", {
  skip_if_not(has_pkg("mvtnorm"))
  truth <- hmm_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.2, 0.8)), rbind(c(0, 0), c(2, 1)),
                     array(c(1, 0.3, 0.3, 1, 0.5, 0, 0, 0.5), c(2, 2, 2)))
  seqs <- lapply(1:3, function(i) simulate(truth, 60, seed = i)$x)
  x <- do.call(rbind, seqs); lengths <- rep(60L, 3)
  start <- hmm_model(c(0.5, 0.5), rbind(c(0.7, 0.3), c(0.3, 0.7)), rbind(c(-0.5, 0), c(1.5, 1.5)),
                     array(c(diag(2), diag(2)), c(2, 2, 2)))
  for (alphas in list(c(1, 1), c(3, 5))) {
    map <- quorvel_prior(alpha = alphas[1], alpha_transitions = alphas[2])
    fit <- suppressWarnings(hmm_fit(x, k = 2, lengths = lengths, init = start, map = map,
                                    control = exact_iterations(5L)))
    prior <- fit$map
    # The default prior of the stacked observations, as mclust gives it.
    expect_equal(prior$mean, unname(colMeans(x)), tolerance = 1e-14)
    expect_equal(matrix(prior$scale, 2, 2), unname(stats::var(x)) * (1 / 2)^(2 / 2), tolerance = 1e-14)
    par <- start[c("init_probs", "transitions", "means", "covariances")]
    for (i in 1:5) par <- map_baum_welch_step(x, lengths, par, prior)
    what <- sprintf("alpha %g, alpha_transitions %g", alphas[1], alphas[2])
    expect_equal(unname(fit$init_probs), par$init_probs, tolerance = 1e-10, label = what)
    expect_equal(unname(fit$transitions), unname(par$transitions), tolerance = 1e-10, label = what)
    expect_equal(unname(fit$means), par$means, tolerance = 1e-10, label = what)
    expect_equal(unname(fit$covariances), par$covariances, tolerance = 1e-10, label = what)
    expect_true(rising(fit$trace$loglik), label = what)
    expect_equal(fit$log_posterior, fit$loglik + log_prior_reference(fit), tolerance = 1e-10, label = what)
  }
  # Every family runs its MAP M-step and climbs the log posterior.
  for (family in c("diag", "spherical", "tied")) {
    fit <- hmm_fit(x, k = 2, lengths = lengths, covariance = family, seed = 1, map = quorvel_prior(alpha = 2))
    expect_true(rising(fit$trace$loglik), label = family)
    expect_equal(fit$log_posterior, fit$loglik + log_prior_reference(fit), tolerance = 1e-10, label = family)
  }
})

test_that("the prior rescues a component that collapses onto too few points", {
  # Three points on a line in two dimensions: a full covariance of its own is singular.
  set.seed(3)
  x <- rbind(matrix(stats::rnorm(60), 30), cbind(c(5, 6, 7), c(5, 6, 7)))
  labels <- c(rep(1L, 30), rep(2L, 3))
  expect_error(gmm_fit(x, k = 2, init = labels), class = "quorvel_input_error")
  fit <- gmm_fit(x, k = 2, init = labels, shrinkage = 1e-6, map = quorvel_prior())
  expect_true(is.finite(fit$log_posterior))
  expect_true(all(apply(fit$covariances, 3, function(S) min(eigen(S, only.values = TRUE)$values)) > 1e-3))
})

test_that("MAP fits have the same bits for any thread count, and on a PSOCK cluster", {
  set.seed(5)
  X <- rbind(matrix(stats::rnorm(3000), ncol = 3), matrix(stats::rnorm(1500, 3), ncol = 3))
  map <- quorvel_prior(alpha = 2)
  seqs <- X[1:1200, ]
  for (family in mclust_models) {
    one <- gmm_fit(X, k = 3, covariance = family, seed = 1, map = map, threads = 1)
    four <- gmm_fit(X, k = 3, covariance = family, seed = 1, map = map, threads = 4)
    expect_identical(comparable_fit(four), comparable_fit(one), label = family)
    h1 <- hmm_fit(seqs, k = 2, lengths = rep(300L, 4), covariance = family, seed = 1, map = map, threads = 1)
    h4 <- hmm_fit(seqs, k = 2, lengths = rep(300L, 4), covariance = family, seed = 1, map = map, threads = 4)
    expect_identical(comparable_fit(h4), comparable_fit(h1), label = family)
  }
  skip_on_os("windows")
  why <- bits_across_processes()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  libs <- .libPaths()
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), libs)
  serial <- gmm_fit(X, k = 2:3, covariance = c("full", "tied"), n_init = 2, seed = 4, map = map)
  spread <- gmm_fit(X, k = 2:3, covariance = c("full", "tied"), n_init = 2, seed = 4, map = map, cluster = cl)
  hs <- hmm_fit(seqs, k = 2, lengths = rep(300L, 4), n_init = 2, seed = 4, map = map)
  hc <- hmm_fit(seqs, k = 2, lengths = rep(300L, 4), n_init = 2, seed = 4, map = map, cluster = cl)
  if (!is.null(why)) {
    expect_identical(names(spread), names(serial))
    skip(sprintf("PSOCK fits not compared bit for bit with this process's: %s", why))
  }
  expect_identical(comparable_fit(spread), comparable_fit(serial))
  expect_identical(comparable_fit(hc), comparable_fit(hs))
})

test_that("map = NULL is the maximum-likelihood fit, bit for bit, with no MAP fields", {
  X <- as.matrix(iris[, 1:4])
  for (family in mclust_models) {
    plain <- gmm_fit(X, k = 2:3, covariance = family, seed = 7)
    expect_identical(comparable_fit(gmm_fit(X, k = 2:3, covariance = family, seed = 7, map = NULL)),
                     comparable_fit(plain), label = family)
    expect_false(any(c("log_posterior", "map") %in% names(plain)), label = family)
  }
  h <- hmm_fit(X, k = 2, seed = 7)
  expect_identical(comparable_fit(hmm_fit(X, k = 2, seed = 7, map = NULL)), comparable_fit(h))
  expect_null(h$log_posterior)
  cl <- gmm_classifier(Species ~ ., iris, k = 1:2, seed = 1)
  expect_identical(comparable_fit(gmm_classifier(Species ~ ., iris, k = 1:2, seed = 1, map = NULL)),
                   comparable_fit(cl))
  # The classifiers pass the prior to every class's fit.
  mapped <- gmm_classifier(Species ~ ., iris, k = 2, seed = 1, map = quorvel_prior())
  expect_true(all(vapply(mapped$fits, function(f) is.finite(f$log_posterior), logical(1))))
})

test_that("impossible priors are refused with classed errors that name the argument", {
  objects <- new.env()
  objects$x <- as.matrix(faithful)
  objects$seqs <- as.matrix(faithful)[1:100, ]
  cases <- list(
    bad(quorvel_prior(shrinkage = -0.1), "shrinkage", ">= 0"),
    bad(quorvel_prior(shrinkage = NA), "shrinkage"),
    bad(quorvel_prior(dof = 0), "dof", "> 0"),
    bad(quorvel_prior(dof = Inf), "dof"),
    bad(quorvel_prior(scale = -1), "scale", "positive"),
    bad(quorvel_prior(scale = c(1, 0)), "scale", "positive"),
    bad(quorvel_prior(scale = matrix(c(-1, 0, 0, 1), 2)), "scale", "positive"),
    bad(quorvel_prior(mean = c(1, NA)), "mean", "finite"),
    bad(quorvel_prior(alpha = 0.5), "alpha", "no mode"),
    bad(quorvel_prior(alpha_transitions = 0.99), "alpha_transitions", "no mode"),
    bad(gmm_fit(x, 2, map = list(shrinkage = 0.01)), "map", "quorvel_prior()"),
    bad(gmm_fit(x, 2, map = quorvel_prior(dof = 1)), "map", "greater than p - 1 = 1"),
    bad(hmm_fit(seqs, 2, map = quorvel_prior(dof = 0.5)), "map", "greater than p - 1 = 1"),
    bad(gmm_fit(x, 2, map = quorvel_prior(mean = 1:3)), "map", "3 values; the data have 2 columns"),
    bad(gmm_fit(x, 2, map = quorvel_prior(scale = diag(3))), "map", "a 2 x 2 matrix"),
    bad(gmm_fit(x, 2, map = quorvel_prior(scale = matrix(c(1, 2, 2, 1), 2))), "map", "symmetric positive definite"),
    bad(gmm_fit(x, 2, map = quorvel_prior(scale = matrix(c(1, 0.5, 0, 1), 2))), "map", "symmetric positive definite"),
    bad(gmm_fit(x, 2, covariance = "spherical", map = quorvel_prior(scale = c(1, 2))), "map", "one number"),
    bad(gmm_fit(x, 2, covariance = "diag", map = quorvel_prior(scale = c(1, 2, 3))), "map", "one number or 2 numbers"),
    bad(gmm_fit(x, 2, covariance = c("diag", "full"), map = quorvel_prior(scale = 2)), "map", "a 2 x 2 matrix"),
    bad(gmm_classifier(Species ~ ., iris, k = 2, map = "mclust"), "map", "quorvel_prior()"),
    bad(hmm_classifier(list(seqs, seqs), c("a", "b"), k = 2, map = 1), "map", "quorvel_prior()"),
    # A default scale the data cannot give: a constant column's covariance is singular.
    bad(gmm_fit(cbind(x, 1), 2, shrinkage = 0.1, map = quorvel_prior()), "map", "not positive definite"),
    bad(hmm_fit(cbind(seqs, 1), 2, covariance = "tied", shrinkage = 0.1, map = quorvel_prior()), "map",
        "give `scale`"))
  expect_refused(lapply(cases, function(case) { case$class <- "quorvel_prior_error"; case }), objects)
  # A given scale serves where the data's covariance is singular.
  fit <- gmm_fit(cbind(objects$x, 1), 2, covariance = "diag", shrinkage = 0.1, seed = 1,
                 map = quorvel_prior(scale = 0.5))
  expect_true(is.finite(fit$log_posterior))
  expect_output(print(quorvel_prior(alpha = 2)), "Dirichlet alpha 2")
})
