# MAP estimates and held component groups for HMMs whose states emit
# Gaussian mixtures, against a plain-R Baum-Welch written here.

# --- The plain-R reference.

mm_logdens <- function(x, mu, S) {
  R <- chol(S)
  z <- backsolve(R, t(x) - mu, transpose = TRUE)
  -0.5 * colSums(z^2) - sum(log(diag(R))) - 0.5 * ncol(x) * log(2 * pi)
}

# `iters` Baum-Welch updates of a mixture HMM (weights K x m, means (K m) x p,
# covariances p x p x (K m)) of `family`: with `prior` (a fit's resolved
# prior: par = kappa, nu, alpha, alpha_transitions, alpha_components; mean;
# scale) the MAP updates, the groups in `fixed` held. The trace holds each
# iteration's log-likelihood before its update, and with a prior the log
# posterior (mm_log_prior) beside it.
mm_baum_welch <- function(x, lengths, par, family, iters, prior = NULL, fixed = character(0)) {
  pi0 <- par$init_probs; A <- par$transitions; w <- par$weights; mu <- par$means; S <- par$covariances
  K <- nrow(w); m <- ncol(w); KM <- K * m; p <- ncol(x); N <- nrow(x)
  ends <- cumsum(lengths); starts <- ends - lengths + 1
  state <- (seq_len(KM) - 1) %/% m + 1
  ll_trace <- lp_trace <- numeric(0)
  for (it in 0:iters) {
    D <- sapply(seq_len(KM), function(c) exp(mm_logdens(x, mu[c, ], S[, , c])))
    D <- matrix(D, N)
    Wd <- D * w[cbind(state, (seq_len(KM) - 1) %% m + 1)][col(D)]
    B <- sapply(seq_len(K), function(k) rowSums(Wd[, state == k, drop = FALSE]))
    gamma <- matrix(0, N, K); xi <- matrix(0, K, K); first <- numeric(K); ll <- 0
    for (s in seq_along(lengths)) {
      idx <- starts[s]:ends[s]; T <- length(idx)
      a <- matrix(0, T, K); b <- matrix(1, T, K); sc <- numeric(T)
      a[1, ] <- pi0 * B[idx[1], ]; sc[1] <- sum(a[1, ]); a[1, ] <- a[1, ] / sc[1]
      for (t in 2:T) { a[t, ] <- (a[t - 1, ] %*% A) * B[idx[t], ]; sc[t] <- sum(a[t, ]); a[t, ] <- a[t, ] / sc[t] }
      for (t in (T - 1):1) b[t, ] <- (A %*% (B[idx[t + 1], ] * b[t + 1, ])) / sc[t + 1]
      g <- a * b
      gamma[idx, ] <- g; first <- first + g[1, ]
      for (t in 1:(T - 1)) xi <- xi + (outer(a[t, ], B[idx[t + 1], ] * b[t + 1, ]) * A) / sc[t + 1]
      ll <- ll + sum(log(sc))
    }
    cur <- list(init_probs = pi0, transitions = A, weights = w, means = mu, covariances = S)
    ll_trace <- c(ll_trace, ll)
    if (!is.null(prior)) lp_trace <- c(lp_trace, ll + mm_log_prior(cur, family, prior))
    if (it == iters) break
    r <- gamma[, state] * Wd / B[, state]
    n <- colSums(r)
    a0 <- if (is.null(prior)) 1 else prior$par[3]; a1 <- if (is.null(prior)) 1 else prior$par[4]
    ac <- if (is.null(prior)) 1 else prior$par[5]
    if (!"init_probs" %in% fixed) pi0 <- (first + a0 - 1) / sum(first + a0 - 1)
    if (!"transitions" %in% fixed) A <- (xi + a1 - 1) / rowSums(xi + a1 - 1)
    if (!"weights" %in% fixed) { w <- matrix(n + ac - 1, K, m, byrow = TRUE); w <- w / rowSums(w) }
    ybar <- if ("means" %in% fixed) mu else matrix(t(sapply(seq_len(KM), function(c) colSums(r[, c] * x) / n[c])), KM, p)
    scatter <- lapply(seq_len(KM), function(c) { d <- sweep(x, 2, ybar[c, ]); crossprod(d, r[, c] * d) })
    if (!"covariances" %in% fixed) {
      if (is.null(prior)) {
        for (c in seq_len(KM)) {
          S[, , c] <- switch(family, full = scatter[[c]] / n[c], diag = diag(diag(scatter[[c]]) / n[c], p),
                             spherical = diag(sum(diag(scatter[[c]])) / (p * n[c]), p),
                             tied = Reduce(`+`, scatter) / N)
        }
      } else {
        kappa <- prior$par[1]; nu <- prior$par[2]; m0 <- prior$mean; mp <- as.numeric(kappa > 0)
        cw <- kappa * n / (n + kappa)
        dev <- sweep(ybar, 2, m0)
        L <- if (family %in% c("full", "tied")) matrix(prior$scale, p, p) else prior$scale
        for (c in seq_len(KM)) {
          dd <- cw[c] * tcrossprod(dev[c, ])
          S[, , c] <- switch(family,
            full = (L + dd + scatter[[c]]) / (nu + n[c] + p + 1 + mp),
            diag = diag((L + diag(dd) + diag(scatter[[c]])) / (nu + n[c] + 2 + mp), p),
            spherical = diag((L + sum(diag(dd)) + sum(diag(scatter[[c]]))) / (nu + n[c] * p + 2 + mp * p), p),
            tied = (L + Reduce(`+`, lapply(seq_len(KM), function(j) cw[j] * tcrossprod(dev[j, ]))) +
                      Reduce(`+`, scatter)) / (nu + N + p + 1 + mp * KM))
        }
      }
    }
    if (!"means" %in% fixed) {
      mu <- ybar
      if (!is.null(prior) && prior$par[1] > 0) mu <- (n * ybar + prior$par[1] * matrix(prior$mean, KM, p, byrow = TRUE)) / (n + prior$par[1])
    }
  }
  list(init_probs = pi0, transitions = A, weights = w, means = mu, covariances = S, loglik = ll_trace,
       log_posterior = lp_trace)
}

# The prior's log density at a mixture HMM's parameters, every constant included.
mm_log_prior <- function(par, family, prior) {
  p <- ncol(par$means); KM <- nrow(par$means); K <- nrow(par$weights); m <- ncol(par$weights)
  kappa <- prior$par[1]; nu <- prior$par[2]; m0 <- prior$mean
  lmgamma <- function(a) p * (p - 1) / 4 * log(pi) + sum(lgamma(a + (1 - seq_len(p)) / 2))
  liw <- function(S, L) {
    nu / 2 * determinant(L)$modulus - nu * p / 2 * log(2) - lmgamma(nu / 2) -
      (nu + p + 1) / 2 * determinant(S)$modulus - sum(diag(L %*% solve(S))) / 2
  }
  lig <- function(v, s) (nu / 2) * log(s / 2) - lgamma(nu / 2) - (nu / 2 + 1) * log(v) - (s / 2) / v
  dir <- function(v, a) lgamma(length(v) * a) - length(v) * lgamma(a) + (a - 1) * sum(log(v))
  out <- 0
  for (c in seq_len(KM)) {
    S <- par$covariances[, , c]
    if (kappa > 0) out <- out + mm_logdens(matrix(par$means[c, ], 1), m0, S / kappa)
    if (family == "full") out <- out + liw(S, matrix(prior$scale, p, p))
    if (family == "diag") out <- out + sum(lig(diag(S), prior$scale))
    if (family == "spherical") out <- out + lig(S[1, 1], prior$scale)
  }
  if (family == "tied") out <- out + liw(par$covariances[, , 1], matrix(prior$scale, p, p))
  out <- out + sum(apply(par$weights, 1, dir, a = prior$par[5]))
  out + dir(par$init_probs, prior$par[3]) + sum(apply(par$transitions, 1, dir, a = prior$par[4]))
}

# --- Fixtures: two states of two components in two dimensions.

mm_truth <- hmm_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.15, 0.85)), emission = "mixture", components = 2,
                      weights = rbind(c(0.3, 0.7), c(0.55, 0.45)), means = rbind(c(0, 0), c(3, 1), c(0, 5), c(-3, 6)),
                      covariances = array(c(1, 0.3, 0.3, 0.6, 0.5, -0.1, -0.1, 0.4, 0.7, 0, 0, 0.7, 0.4, 0.1, 0.1, 0.9),
                                          c(2, 2, 4)))

mm_data <- local({
  lengths <- c(150, 120)
  x <- do.call(rbind, lapply(seq_along(lengths), function(s) simulate(mm_truth, lengths[s], seed = 20 + s)$x))
  list(x = x, lengths = lengths)
})

# A start off the truth in the family's shape, so that every update moves every parameter.
mm_start <- function(family) {
  t <- mm_truth$mixture
  cov <- switch(family, full = unname(t$covariances) * 1.3,
                diag = t(apply(unname(t$covariances), 3, diag)) * 1.3,
                spherical = apply(unname(t$covariances), 3, function(S) mean(diag(S))) * 1.3,
                tied = matrix(c(0.9, 0.1, 0.1, 0.8), 2))
  hmm_model(c(0.5, 0.5), rbind(c(0.8, 0.2), c(0.3, 0.7)), emission = "mixture", components = 2,
            weights = rbind(c(0.5, 0.5), c(0.6, 0.4)), means = unname(t$means) + 0.2, covariances = cov,
            covariance = family)
}

mm_par <- function(s) {
  list(init_probs = unname(s$init_probs), transitions = unname(s$transitions), weights = unname(s$mixture$weights),
       means = unname(s$mixture$means), covariances = unname(s$mixture$covariances))
}

mm_exactly <- function(n) quorvel_control(max_iter = n, min_iter = n)

mm_fit <- function(family, ..., n = 4L, d = mm_data) {
  suppressWarnings(hmm_fit(d$x, k = 2, lengths = d$lengths, init = mm_start(family), emission = "mixture",
                           components = 2, covariance = family, control = mm_exactly(n), threads = 1, ...))
}

expect_mixture_like <- function(fit, ref, label, tol = 1e-10) {
  expect_equal(unname(fit$init_probs), ref$init_probs, tolerance = tol, label = paste(label, "init_probs"))
  expect_equal(unname(fit$transitions), unname(ref$transitions), tolerance = tol, label = paste(label, "transitions"))
  expect_equal(unname(fit$mixture$weights), unname(ref$weights), tolerance = tol, label = paste(label, "weights"))
  expect_equal(unname(fit$mixture$means), unname(ref$means), tolerance = tol, label = paste(label, "means"))
  expect_equal(unname(fit$mixture$covariances), unname(ref$covariances), tolerance = tol,
               label = paste(label, "covariances"))
}

rising_trace <- function(v) all(diff(v) >= -1e-12 * abs(v[-1]))

test_that("MAP Baum-Welch of every family matches a plain-R MAP Baum-Welch, and climbs the log posterior", {
  maps <- list(default = quorvel_prior(),
               dirichlets = quorvel_prior(alpha = 2, alpha_transitions = 3, alpha_components = 5),
               given = quorvel_prior(shrinkage = 0.5, dof = 6, mean = c(1, 2), alpha_components = 1.5),
               no_mean_prior = quorvel_prior(shrinkage = 0, alpha_components = 2))
  for (family in c("full", "diag", "spherical", "tied")) {
    for (name in names(maps)) {
      fit <- mm_fit(family, map = maps[[name]], n = 4L)
      label <- sprintf("%s, %s", family, name)
      prior <- fit$map
      given <- maps[[name]]
      expect_identical(prior$par, c(given$shrinkage, if (is.null(given$dof)) 4 else given$dof, given$alpha,
                                    given$alpha_transitions, given$alpha_components), label = label)
      ref <- mm_baum_welch(mm_data$x, mm_data$lengths, mm_par(mm_start(family)), family, 4L, prior)
      expect_identical(fit$iterations, 4L, label = label)
      expect_mixture_like(fit, ref, label)
      # The trace is the log posterior of each iteration's parameters, and it rises.
      expect_equal(fit$trace$loglik, ref$log_posterior, tolerance = 1e-10, label = label)
      expect_true(rising_trace(fit$trace$loglik), label = label)
      # loglik and logLik stay the likelihood's; log_posterior adds the prior's density.
      fin <- mm_baum_welch(mm_data$x, mm_data$lengths, ref[names(mm_par(mm_start(family)))], family, 0L, prior)
      expect_equal(fit$loglik, fin$loglik, tolerance = 1e-10, label = label)
      expect_equal(fit$log_posterior, fin$log_posterior, tolerance = 1e-10, label = label)
      expect_identical(logLik(fit)[1], fit$loglik)
    }
  }
  # The default prior of a mixture fit takes k as all its components, states times components.
  fit <- mm_fit("full", map = quorvel_prior(), n = 1L)
  expect_equal(matrix(fit$map$scale, 2, 2), unname(stats::var(mm_data$x)) * (1 / 4)^(2 / 2), tolerance = 1e-14)
  expect_output(print(fit), sprintf("log posterior %.4f", fit$log_posterior), fixed = TRUE)
  # A long fit keeps climbing until it converges.
  long <- hmm_fit(mm_data$x, k = 2, lengths = mm_data$lengths, emission = "mixture", components = 2,
                  covariance = "diag", seed = 3, map = quorvel_prior(alpha_components = 2))
  expect_true(long$converged)
  expect_true(rising_trace(long$trace$loglik))
})

test_that("one component per state is the Gaussian HMM's MAP fit", {
  for (family in c("full", "diag", "spherical", "tied")) {
    map <- quorvel_prior(alpha = 2, alpha_transitions = 1.5, alpha_components = 7)
    a <- hmm_fit(mm_data$x, k = 2, lengths = mm_data$lengths, emission = "mixture", components = 1,
                 covariance = family, seed = 1, map = map)
    b <- hmm_fit(mm_data$x, k = 2, lengths = mm_data$lengths, covariance = family, seed = 1, map = map)
    # The same code paths: the same bits.
    for (f in c("init_probs", "transitions", "means", "covariances", "loglik", "log_posterior", "trace",
                "iterations")) {
      expect_identical(a[[f]], b[[f]], label = paste(family, f))
    }
    expect_identical(a$map$par[1:4], b$map$par)
    expect_identical(a$map[c("mean", "scale")], b$map[c("mean", "scale")])
    expect_true(all(a$mixture$weights == 1))
  }
})

test_that("the classifier passes the prior and the held groups to its mixture fits", {
  other <- hmm_model(c(0.5, 0.5), rbind(c(0.7, 0.3), c(0.3, 0.7)), emission = "mixture", components = 2,
                     weights = rbind(c(0.5, 0.5), c(0.5, 0.5)), means = rbind(c(4, 4), c(6, 4), c(4, 8), c(8, 8)),
                     covariances = rep(0.5, 4), covariance = "spherical")
  seqs <- c(lapply(1:4, function(i) simulate(mm_truth, 60, seed = i)$x),
            lapply(1:4, function(i) simulate(other, 60, seed = 10 + i)$x))
  labels <- rep(c("a", "b"), each = 4)
  map <- quorvel_prior(alpha_components = 2)
  cls <- suppressWarnings(hmm_classifier(seqs, labels, k = 2, emission = "mixture", components = 2,
                                         covariance = "spherical", seed = 1, map = map,
                                         control = quorvel_control(max_iter = 5)))
  for (l in c("a", "b")) {
    fit <- cls$fits[[l]]
    expect_true(is.finite(fit$log_posterior), label = l)
    expect_identical(fit$map$par[5], 2, label = l)
  }
  # One start for every class.
  start <- mm_start("spherical")
  held <- suppressWarnings(hmm_classifier(seqs, labels, k = 2, emission = "mixture", components = 2,
                                          covariance = "spherical", init = start, fixed = "weights",
                                          control = quorvel_control(max_iter = 5)))
  for (l in c("a", "b")) expect_identical(unname(held$fits[[l]]$mixture$weights), unname(start$mixture$weights))
})

test_that("MAP mixture fits have the same bits for any number of threads", {
  d <- list(x = rbind(mm_data$x, simulate(mm_truth, 400, seed = 9)$x), lengths = c(mm_data$lengths, 400))
  for (family in c("full", "tied")) {
    one <- mm_fit(family, map = quorvel_prior(alpha_components = 2), n = 6L, d = d)
    for (threads in c(2L, 3L)) {
      more <- suppressWarnings(hmm_fit(d$x, k = 2, lengths = d$lengths, init = mm_start(family), emission = "mixture",
                                       components = 2, covariance = family, control = mm_exactly(6L),
                                       threads = threads, map = quorvel_prior(alpha_components = 2)))
      for (f in c("init_probs", "transitions", "mixture", "loglik", "log_posterior", "trace")) {
        expect_identical(more[[f]], one[[f]], label = paste(family, threads, f))
      }
    }
  }
})

test_that("held component groups keep their bits, match a plain-R Baum-Welch and leave the parameter count", {
  free_df <- function(family) {
    fam_df <- c(full = 4 * 3, diag = 4 * 2, spherical = 4, tied = 3)[[family]]
    1 + 2 + 2 + 8 + fam_df  # init, transitions, weights, means, covariances
  }
  cases <- list(list(fixed = "weights", held = function(f) 2),
                list(fixed = "means", held = function(f) 8),
                list(fixed = "covariances", held = function(f) free_df(f) - 13),
                list(fixed = c("weights", "means", "covariances"), held = function(f) free_df(f) - 3),
                list(fixed = c("transitions", "weights"), held = function(f) 4))
  for (family in c("full", "diag", "spherical", "tied")) {
    s <- mm_start(family)
    free <- mm_fit(family, n = 3L)
    expect_identical(attr(logLik(free), "df"), free_df(family), label = family)
    for (case in cases) {
      label <- sprintf("%s, fixed %s", family, paste(case$fixed, collapse = "+"))
      fit <- mm_fit(family, fixed = case$fixed, n = 3L)
      for (g in c("weights", "means", "covariances")) {
        if (g %in% case$fixed) expect_identical(unname(fit$mixture[[g]]), unname(s$mixture[[g]]), label = paste(label, g))
        else expect_false(identical(unname(fit$mixture[[g]]), unname(s$mixture[[g]])), label = paste(label, g))
      }
      if (family != "full" && "covariances" %in% case$fixed) {
        expect_identical(unname(fit$mixture$variances), unname(s$mixture$variances), label = label)
      }
      ref <- mm_baum_welch(mm_data$x, mm_data$lengths, mm_par(s), family, 3L, fixed = case$fixed)
      expect_mixture_like(fit, ref, label)
      expect_identical(attr(logLik(fit), "df"), free_df(family) - case$held(family), label = label)
      expect_identical(fit$fixed, intersect(c("init_probs", "transitions", "weights", "means", "covariances"),
                                            case$fixed))
      # The BIC table counts the same parameters.
      expect_identical(fit$bic$df, attr(logLik(fit), "df"), label = label)
    }
  }
  # Held weights go with a prior; the Dirichlet of the weights then only enters the log posterior.
  fit <- mm_fit("diag", fixed = "weights", map = quorvel_prior(alpha_components = 3), n = 3L)
  expect_identical(unname(fit$mixture$weights), unname(mm_start("diag")$mixture$weights))
  ref <- mm_baum_welch(mm_data$x, mm_data$lengths, mm_par(mm_start("diag")), "diag", 3L, fit$map, fixed = "weights")
  expect_mixture_like(fit, ref, "diag, held weights with a prior")
  expect_equal(fit$trace$loglik, ref$log_posterior, tolerance = 1e-10)
})

test_that("bad priors and held groups of mixture fits are refused", {
  objects <- list2env(list(x = mm_data$x, lengths = mm_data$lengths, start = mm_start("full")))
  expect_refused(list(
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, fixed = "means"), "fixed",
        "needs a given start"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, fixed = "weights"), "fixed",
        "needs a given start"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, init = start, fixed = "rates"),
        "fixed", "\"rates\" is not a parameter group"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, init = start, fixed = "means",
                map = quorvel_prior()), "fixed", "cannot be combined"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, init = start,
                fixed = c("weights", "covariances"), map = quorvel_prior()), "fixed", "cannot be combined"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, weights = c(1, 2),
                map = quorvel_prior()), "weights", "cannot be combined"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, map = quorvel_prior(dof = 0.5)),
        "map", "greater than p - 1"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, map = list(alpha = 2)), "map",
        "must be NULL or a prior"),
    bad(quorvel_prior(alpha_components = 0.5), "alpha_components", "below 1"),
    bad(quorvel_prior(alpha_components = NA), "alpha_components", "one finite number"),
    bad(quorvel_prior(alpha_components = c(2, 3)), "alpha_components", "one finite number"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, init = hmm_left_right(2),
                map = quorvel_prior(alpha = 2)), "map", "structural zeros")), objects)
  # The native learner refuses a bit of no group rather than ignoring it.
  r <- .C("qv_learn_hmm_mixture_map", mm_data$x[1:50, ], double(0), 1L, 0L, 50L, integer(0), 2L, 1L, 2L, 0L,
          c(0.5, 0.5), rep(0.5, 4), rep(1, 2), c(0, 3, 0, 3), rep(c(1, 0, 0, 1), 2), 0, 1e-6, 0, 1L, 5L, 0L,
          pi = double(2), A = double(4), w = double(2), mu = double(4), cov = double(8), status = integer(1),
          mix_status = integer(1), bad_state = integer(1), bad_component = integer(1), 1L, iterations = integer(1),
          stop = integer(1), double(8), double(8), 8L, integer(1), integer(1), 0L, 0L, 1, 0L, 32L,
          c(0.01, 4, 1, 1, 1), c(0, 0), c(1, 0, 0, 1), PACKAGE = "quorvel")
  expect_identical(r$status, 5L)
  expect_identical(r$pi, double(2))
})
