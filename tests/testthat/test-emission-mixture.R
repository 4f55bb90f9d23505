# HMMs whose states emit Gaussian mixtures (emission = "mixture") against a
# plain-R Baum-Welch, forward pass and Viterbi written here.

# --- The plain-R reference: everything in log space, every sum R's own.

ref_logdens <- function(x, mu, S) {
  R <- chol(S)
  z <- backsolve(R, t(x) - mu, transpose = TRUE)
  -0.5 * colSums(z^2) - sum(log(diag(R))) - 0.5 * ncol(x) * log(2 * pi)
}

lse <- function(v) { M <- max(v); if (M == -Inf) -Inf else M + log(sum(exp(v - M))) }

# T x K m log(c_kj) + log N_kj(x_t), and the T x K log state densities.
ref_terms <- function(x, w, mu, S) {
  K <- nrow(w); m <- ncol(w)
  L <- sapply(seq_len(K * m), function(c) log(w[(c - 1) %/% m + 1, (c - 1) %% m + 1]) +
                ref_logdens(x, mu[c, ], S[, , c]))
  L <- matrix(L, nrow(x))
  logB <- sapply(seq_len(K), function(k) apply(L[, (k - 1) * m + seq_len(m), drop = FALSE], 1, lse))
  list(L = L, logB = matrix(logB, nrow(x)))
}

ref_forward <- function(logB, pi, A) {
  la <- log(pi) + logB[1, ]
  if (nrow(logB) > 1) for (t in 2:nrow(logB)) la <- sapply(seq_along(pi), function(j) lse(la + log(A[, j]))) + logB[t, ]
  lse(la)
}

ref_viterbi <- function(logB, pi, A) {
  T <- nrow(logB); K <- length(pi)
  d <- log(pi) + logB[1, ]; back <- matrix(0L, T, K)
  if (T > 1) for (t in 2:T) {
    cand <- d + log(A)
    back[t, ] <- apply(cand, 2, which.max)
    d <- apply(cand, 2, max) + logB[t, ]
  }
  path <- integer(T); path[T] <- which.max(d)
  if (T > 1) for (t in (T - 1):1) path[t] <- back[t + 1, path[t + 1]]
  path
}

# Posteriors gamma (T x K) and the pairs' sums (K x K) of one sequence, in log space.
ref_posteriors <- function(logB, pi, A) {
  T <- nrow(logB); K <- length(pi); lA <- log(A)
  la <- matrix(0, T, K); lb <- matrix(0, T, K)
  la[1, ] <- log(pi) + logB[1, ]
  if (T > 1) for (t in 2:T) la[t, ] <- sapply(1:K, function(j) lse(la[t - 1, ] + lA[, j])) + logB[t, ]
  if (T > 1) for (t in (T - 1):1) lb[t, ] <- sapply(1:K, function(i) lse(lA[i, ] + logB[t + 1, ] + lb[t + 1, ]))
  ll <- lse(la[T, ])
  gamma <- exp(la + lb - ll)
  xi <- matrix(0, K, K)
  if (T > 1) for (t in 1:(T - 1)) xi <- xi + exp(outer(la[t, ], logB[t + 1, ] + lb[t + 1, ], "+") + lA - ll)
  list(gamma = gamma, xi = xi, loglik = ll)
}

# `iters` Baum-Welch updates of a mixture HMM (weights K x m, means (K m) x
# p, covariances p x p x (K m)) of the family given.
ref_baum_welch <- function(x, lengths, pi, A, w, mu, S, family, iters) {
  K <- nrow(w); m <- ncol(w); KM <- K * m; p <- ncol(x); N <- nrow(x)
  ends <- cumsum(lengths); starts <- ends - lengths + 1
  for (it in seq_len(iters)) {
    tr <- ref_terms(x, w, mu, S)
    gamma <- matrix(0, N, K); xi <- matrix(0, K, K); first <- numeric(K)
    for (s in seq_along(lengths)) {
      rows <- starts[s]:ends[s]
      post <- ref_posteriors(tr$logB[rows, , drop = FALSE], pi, A)
      gamma[rows, ] <- post$gamma; xi <- xi + post$xi; first <- first + post$gamma[1, ]
    }
    state <- (seq_len(KM) - 1) %/% m + 1
    r <- gamma[, state] * exp(tr$L - tr$logB[, state])
    n <- colSums(r)
    pi <- first / sum(first); A <- xi / rowSums(xi)
    w <- matrix(n, K, m, byrow = TRUE); w <- w / rowSums(w)
    mu <- unname(t(sapply(seq_len(KM), function(c) colSums(r[, c] * x) / n[c])))
    if (p == 1L) mu <- matrix(mu, ncol = 1)
    scatter <- lapply(seq_len(KM), function(c) { d <- sweep(x, 2, mu[c, ]); crossprod(d, r[, c] * d) })
    S <- array(0, c(p, p, KM))
    for (c in seq_len(KM)) {
      S[, , c] <- unname(switch(family, full = scatter[[c]] / n[c], diag = diag(diag(scatter[[c]]) / n[c], p),
                         spherical = diag(sum(diag(scatter[[c]])) / (p * n[c]), p),
                         tied = Reduce(`+`, scatter) / N))
    }
  }
  list(init_probs = pi, transitions = A, weights = w, means = mu, covariances = S)
}

# --- Fixtures.

mixture_truth <- function(family = "full") {
  cov <- switch(family,
    full = array(c(1, 0.3, 0.3, 0.6, 0.5, -0.1, -0.1, 0.4, 0.7, 0, 0, 0.7, 0.4, 0.1, 0.1, 0.9), c(2, 2, 4)),
    diag = rbind(c(1, 0.6), c(0.5, 0.4), c(0.7, 0.7), c(0.4, 0.9)),
    spherical = c(1, 0.5, 0.7, 0.4),
    tied = matrix(c(0.8, 0.2, 0.2, 0.6), 2))
  hmm_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.15, 0.85)), emission = "mixture", components = 2,
            weights = rbind(c(0.3, 0.7), c(0.55, 0.45)), means = rbind(c(0, 0), c(3, 1), c(0, 5), c(-3, 6)),
            covariances = cov, covariance = family)
}

mixture_data <- function(lengths = c(150, 120), seed = 1) {
  truth <- mixture_truth()
  x <- do.call(rbind, lapply(seq_along(lengths), function(s) simulate(truth, lengths[s], seed = seed + s)$x))
  list(x = x, lengths = lengths)
}

# A start a little off the truth, so that every update moves every parameter.
mixture_start <- function(family) {
  t <- mixture_truth(family)
  cov <- if (family == "full") unname(t$mixture$covariances) * 1.3 else unname(t$mixture$variances) * 1.3
  hmm_model(c(0.5, 0.5), rbind(c(0.8, 0.2), c(0.3, 0.7)), emission = "mixture", components = 2,
            weights = rbind(c(0.5, 0.5), c(0.5, 0.5)), means = unname(t$mixture$means) + 0.2,
            covariances = cov, covariance = family)
}

exactly <- function(n) quorvel_control(max_iter = n, min_iter = n)

test_that("Baum-Welch updates of every family match a plain-R Baum-Welch for mixture emissions", {
  d <- mixture_data()
  for (family in c("full", "diag", "spherical", "tied")) {
    s <- mixture_start(family)
    for (n in c(1L, 4L)) {
      fit <- suppressWarnings(hmm_fit(d$x, k = 2, lengths = d$lengths, init = s, emission = "mixture", components = 2,
                                      covariance = family, control = exactly(n), threads = 1))
      ref <- ref_baum_welch(d$x, d$lengths, unname(s$init_probs), unname(s$transitions), unname(s$mixture$weights),
                            unname(s$mixture$means), unname(s$mixture$covariances), family, n)
      label <- sprintf("%s, %d update%s", family, n, if (n == 1L) "" else "s")
      expect_equal(fit$iterations, n, label = label)
      expect_equal(unname(fit$init_probs), ref$init_probs, tolerance = 1e-10, label = label)
      expect_equal(unname(fit$transitions), ref$transitions, tolerance = 1e-10, label = label)
      expect_equal(unname(fit$mixture$weights), ref$weights, tolerance = 1e-10, label = label)
      expect_equal(unname(fit$mixture$means), ref$means, tolerance = 1e-10, label = label)
      expect_equal(unname(fit$mixture$covariances), ref$covariances, tolerance = 1e-10, label = label)
      # The log-likelihood of the fitted parameters, through the log-space forward pass.
      tr <- ref_terms(d$x, ref$weights, ref$means, ref$covariances)
      ends <- cumsum(d$lengths)
      ll <- sum(vapply(seq_along(ends), function(s) {
        rows <- (ends[s] - d$lengths[s] + 1):ends[s]
        ref_forward(tr$logB[rows, , drop = FALSE], ref$init_probs, ref$transitions)
      }, 0))
      expect_equal(fit$loglik, ll, tolerance = 1e-10, label = label)
    }
  }
})

test_that("log-likelihoods, densities, posteriors and Viterbi paths match the plain-R passes", {
  d <- mixture_data(c(200, 90), seed = 7)
  for (family in c("full", "diag", "tied")) {
    m <- mixture_truth(family)
    w <- unname(m$mixture$weights); mu <- unname(m$mixture$means); S <- unname(m$mixture$covariances)
    tr <- ref_terms(d$x, w, mu, S)
    expect_equal(unname(hmm_emissions(m, d$x, log = TRUE)), tr$logB, tolerance = 1e-12)
    expect_equal(unname(hmm_emissions(m, d$x)), exp(tr$logB), tolerance = 1e-12)
    rows <- 1:200
    ref <- ref_posteriors(tr$logB[rows, ], unname(m$init_probs), unname(m$transitions))
    post <- hmm_posterior(m, d$x[rows, ], pairwise = TRUE)
    expect_equal(unname(post$posterior), ref$gamma, tolerance = 1e-10)
    expect_equal(unname(apply(post$pairwise, c(2, 3), sum)), ref$xi, tolerance = 1e-10)
    expect_equal(as.numeric(logLik(m, d$x[rows, ])), ref$loglik, tolerance = 1e-12)
    expect_identical(hmm_decode(m, d$x[rows, ]), ref_viterbi(tr$logB[rows, ], unname(m$init_probs),
                                                             unname(m$transitions)))
    # The filtered rows are the normalised forward rows; the last one is the smoothed last row.
    filt <- hmm_posterior(m, d$x[rows, ], type = "filtered")$posterior
    expect_equal(unname(filt[200, ]), ref$gamma[200, ], tolerance = 1e-12)
    expect_equal(unname(predict(m, d$x[rows, ], type = "filtered")), unname(filt))
  }
})

test_that("a sequence whose densities underflow is passed in log space", {
  m <- mixture_truth("diag")
  x <- rbind(c(0, 0), c(60, -60), c(0.1, 4.9), c(3, 1))
  tr <- ref_terms(x, unname(m$mixture$weights), unname(m$mixture$means), unname(m$mixture$covariances))
  expect_true(all(exp(tr$logB[2, ]) == 0))
  ll <- ref_forward(tr$logB, unname(m$init_probs), unname(m$transitions))
  expect_equal(as.numeric(logLik(m, x)), ll, tolerance = 1e-12)
  post <- hmm_posterior(m, x)$posterior
  expect_equal(unname(rowSums(post)), rep(1, 4))
  expect_identical(hmm_decode(m, x), ref_viterbi(tr$logB, unname(m$init_probs), unname(m$transitions)))
})

test_that("one component per state is the Gaussian HMM of the same family, bit for bit", {
  d <- mixture_data()
  for (family in c("full", "diag", "spherical", "tied")) {
    g <- suppressWarnings(hmm_fit(d$x, k = 2, lengths = d$lengths, covariance = family, seed = 3, threads = 1))
    mx <- suppressWarnings(hmm_fit(d$x, k = 2, lengths = d$lengths, covariance = family, seed = 3, threads = 1,
                                   emission = "mixture", components = 1))
    expect_identical(mx$iterations, g$iterations, label = family)
    expect_identical(mx$loglik, g$loglik, label = family)
    expect_identical(mx$init_probs, g$init_probs, label = family)
    expect_identical(mx$transitions, g$transitions, label = family)
    expect_identical(unname(mx$mixture$means), unname(g$means), label = family)
    expect_identical(unname(mx$mixture$covariances), unname(g$covariances), label = family)
    expect_identical(unname(mx$means), unname(g$means), label = family)
    expect_identical(unname(mx$covariances), unname(g$covariances), label = family)
    expect_identical(unname(hmm_posterior(mx)$posterior), unname(hmm_posterior(g)$posterior), label = family)
    expect_identical(unname(hmm_emissions(mx, d$x, log = TRUE)), unname(hmm_emissions(g, d$x, log = TRUE)),
                     label = family)
    expect_equal(attr(logLik(mx), "df"), attr(logLik(g), "df"), label = family)
  }
})

test_that("the degrees of freedom count weights, means and the components' covariances", {
  d <- mixture_data()
  K <- 2; m <- 3; p <- 2
  cov_df <- c(full = K * m * p * (p + 1) / 2, diag = K * m * p, spherical = K * m, tied = p * (p + 1) / 2)
  for (family in names(cov_df)) {
    fit <- suppressWarnings(hmm_fit(d$x, k = K, lengths = d$lengths, emission = "mixture", components = m,
                                    covariance = family, seed = 2, control = quorvel_control(max_iter = 3)))
    df <- (K - 1) + K * (K - 1) + K * (m - 1) + K * m * p + cov_df[[family]]
    expect_equal(attr(logLik(fit), "df"), df, label = family)
    expect_equal(BIC(fit), -2 * fit$loglik + df * log(nrow(d$x)), tolerance = 1e-12, label = family)
  }
})

test_that("mixture fits have the same bits for any thread count, forked processes and a PSOCK cluster", {
  truth <- mixture_truth("diag")
  long <- simulate(truth, 3000, seed = 5)$x
  many <- do.call(rbind, lapply(1:40, function(i) simulate(truth, 60, seed = 10 + i)$x))
  for (case in list(list(x = long, lengths = 3000L), list(x = many, lengths = rep(60L, 40)))) {
    fit <- function(...) suppressWarnings(hmm_fit(case$x, k = 2, lengths = case$lengths, emission = "mixture",
                                                  components = 3, covariance = "diag", seed = 4, n_init = 2,
                                                  control = quorvel_control(max_iter = 15), ...))
    one <- comparable_fit(fit(threads = 1))
    expect_identical(comparable_fit(fit(threads = 3)), one)
    if (.Platform$OS.type != "windows") expect_identical(comparable_fit(fit(threads = 1, cores = 2)), one)
    post <- function(th) hmm_posterior(one, case$x, case$lengths)$posterior
    expect_identical(post(1), post(3))
  }
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  f <- function(paths) invisible(.libPaths(paths))
  environment(f) <- globalenv()
  parallel::clusterCall(cl, f, .libPaths())
  spread <- comparable_fit(suppressWarnings(hmm_fit(many, k = 2, lengths = rep(60L, 40), emission = "mixture",
                                                    components = 3, covariance = "diag", seed = 4, n_init = 2,
                                                    control = quorvel_control(max_iter = 15), cluster = cl,
                                                    threads = 1)))
  serial <- comparable_fit(suppressWarnings(hmm_fit(many, k = 2, lengths = rep(60L, 40), emission = "mixture",
                                                    components = 3, covariance = "diag", seed = 4, n_init = 2,
                                                    control = quorvel_control(max_iter = 15), threads = 1)))
  why <- bits_across_processes()
  if (!is.null(why)) skip(sprintf("PSOCK fits not compared bit for bit with this process's: %s", why))
  expect_identical(spread, serial)
})

test_that("k chosen by BIC, validation, forecasts and simulation work for mixture emissions", {
  d <- mixture_data(c(300, 200))
  fit <- suppressWarnings(hmm_fit(d$x, k = 1:3, lengths = d$lengths, emission = "mixture", components = 2,
                                  covariance = "full", seed = 1, control = quorvel_control(max_iter = 30)))
  expect_identical(fit$bic$k, 1:3)
  expect_equal(fit$k, fit$bic$k[which.min(fit$bic$BIC)])
  expect_equal(fit$bic$df, vapply(1:3, function(K) hmm_mixture_df(K, 2, 2, "full"), 0))
  # Validation sequences are scored by the mixture's own pass.
  v <- suppressWarnings(hmm_fit(d$x[1:300, ], k = 2, emission = "mixture", components = 2, seed = 1,
                                validation = d$x[301:500, ], control = quorvel_control(max_iter = 30)))
  expect_equal(v$trace$validation[v$iterations + 1L], as.numeric(logLik(v, d$x[301:500, ])), tolerance = 1e-12)
  # A fallen validation log-likelihood rolls the weights, components and chain back to the kept iteration.
  sph <- mixture_truth("spherical")
  xs <- simulate(sph, 200, seed = 1)$x
  fell <- hmm_fit(xs, k = 2, emission = "mixture", components = 2, covariance = "spherical", seed = 1,
                  validation = simulate(sph, 100, seed = 2)$x + 0.7, control = quorvel_control(max_iter = 100))
  expect_identical(fell$stop_reason, "validation")
  capped <- suppressWarnings(hmm_fit(xs, k = 2, emission = "mixture", components = 2, covariance = "spherical",
                                     seed = 1, control = quorvel_control(max_iter = fell$iterations,
                                                                         min_iter = fell$iterations)))
  expect_identical(capped$mixture, fell$mixture)
  expect_identical(capped$transitions, fell$transitions)
  expect_identical(capped$init_probs, fell$init_probs)
  # The forecast's moments are those of the predictive mixture over every component.
  m <- mixture_truth("full")
  fc <- hmm_forecast(m, d$x[1:50, ], h = 2)
  wts <- as.vector(fc$states[2, ]) * unname(m$mixture$weights)  # state by component
  wc <- as.vector(t(wts))
  mu <- unname(m$mixture$means); S <- unname(m$mixture$covariances)
  mean <- colSums(wc * mu)
  second <- Reduce(`+`, lapply(seq_along(wc), function(c) wc[c] * (S[, , c] + tcrossprod(mu[c, ]))))
  expect_equal(unname(fc$mean[2, ]), mean, tolerance = 1e-12)
  expect_equal(unname(fc$covariance[, , 2]), second - tcrossprod(mean), tolerance = 1e-12)
  # Simulation draws components with the state's weights.
  sim <- simulate(m, 4000, seed = 3)
  expect_identical(dim(sim$x), c(4000L, 2L))
  in1 <- sim$states == 1
  expect_equal(mean(sim$components[in1] == 2), 0.7, tolerance = 0.05)
  expect_identical(simulate(m, 50, seed = 9), simulate(m, 50, seed = 9))
})

test_that("print, summary and the classifier take mixture emissions", {
  d <- mixture_data()
  fit <- suppressWarnings(hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2,
                                  covariance = "diag", seed = 1, control = quorvel_control(max_iter = 10)))
  out <- capture.output(print(fit))
  expect_true(any(grepl("a mixture of 2 Gaussian components per state (diag covariances)", out, fixed = TRUE)))
  expect_true(any(grepl("state2.2", out, fixed = TRUE)))
  sout <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Variances (one row per component)", sout, fixed = TRUE)))
  other <- hmm_model(c(0.5, 0.5), rbind(c(0.5, 0.5), c(0.5, 0.5)), emission = "mixture", components = 2,
                     weights = rbind(c(0.5, 0.5), c(0.5, 0.5)), means = rbind(c(0, 0), c(0, 5), c(3, 1), c(-3, 6)),
                     covariances = rep(1, 4), covariance = "spherical")
  seqs <- c(lapply(1:6, function(i) simulate(mixture_truth(), 80, seed = i)$x),
            lapply(1:6, function(i) simulate(other, 80, seed = 20 + i)$x))
  cls <- suppressWarnings(hmm_classifier(seqs, rep(c("a", "b"), each = 6), k = 2, emission = "mixture",
                                         components = 2, covariance = "spherical", seed = 1,
                                         control = quorvel_control(max_iter = 10)))
  expect_true(all(vapply(cls$fits, is_mixture_hmm, TRUE)))
  expect_identical(cls$fits$a$components, 2L)
})

test_that("a component that empties or whose covariance is rejected is named in the mixture learner's terms", {
  d <- mixture_data()
  far <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), emission = "mixture", components = 2,
                   weights = rbind(c(0.5, 0.5), c(0.5, 0.5)), means = rbind(c(0, 0), c(3, 1), c(0, 5), c(900, 900)),
                   covariances = rep(1, 4), covariance = "spherical")
  err <- expect_error(hmm_fit(d$x, k = 2, lengths = d$lengths, init = far, emission = "mixture", components = 2,
                              covariance = "spherical"), class = "quorvel_empty_component")
  expect_identical(c(err$state, err$component), c(2L, 2L))
  expect_match(conditionMessage(err), "component 2 of state 2 lost all its responsibility", fixed = TRUE)
  bad <- far
  bad$mixture$variances[] <- c(1, 1, 1, 0)
  err <- expect_error(hmm_emissions(bad, d$x), class = "quorvel_singular_covariance")
  expect_identical(c(err$state, err$component), c(2L, 2L))
})

test_that("bad emission arguments are refused before anything runs", {
  env <- new.env()
  env$x <- mixture_data()$x
  env$small <- env$x[1:10, ]
  env$holed <- env$x[1:40, ]
  env$holed[3, 2] <- NA
  env$model <- mixture_truth("diag")
  env$mixed <- data.frame(a = env$x[, 1], b = env$x[, 2], f = factor(env$x[, 1] > 0))
  env$fitted <- suppressWarnings(hmm_fit(env$x, k = 2, emission = "mixture", components = 2, covariance = "spherical",
                                         seed = 1, control = quorvel_control(max_iter = 3)))
  expect_refused(list(
    bad(hmm_fit(x, k = 2, emission = "mixture", components = 0), "components", "between 1 and"),
    bad(hmm_fit(x, k = 2, emission = "mixture", components = 1.5), "components", "whole number"),
    bad(hmm_fit(x, k = 2, emission = "mixture", components = NA), "components"),
    bad(hmm_fit(x, k = 2, emission = "mixture", components = c(2, 3)), "components", "one whole number"),
    bad(hmm_fit(x, k = 2, components = 2), "components", "emission"),
    bad(hmm_fit(x, k = 2, emission = "gmm", components = 2), "emission"),
    bad(hmm_fit(small, k = 2, emission = "mixture", components = 6, covariance = "diag"), "components",
        "need at least"),
    bad(hmm_fit(x, k = 2, emission = "mixture", components = 2, init = c(rep(1L, nrow(x) - 1L), 2L)),
        "init", "fewer than `components` = 2"),
    bad(hmm_model(c(0.5, 0.5), diag(2), means = rbind(c(0, 0), c(1, 1)), covariances = c(1, 1),
                  covariance = "spherical", emission = "mixture", components = 2,
                  weights = rbind(c(0.5, 0.5), c(0.5, 0.5))), "means", "4 rows"),
    bad(hmm_model(c(0.5, 0.5), diag(2), means = matrix(0, 4, 2), covariances = rep(1, 4), covariance = "spherical",
                  emission = "mixture", components = 2, weights = rbind(c(0.5, 0.6), c(0.5, 0.5))), "weights"),
    bad(hmm_fit(x, k = 2, emission = "mixture", components = 3, init = mixture_truth()), "init", "2 components"),
    bad(quorvel_bootstrap(fitted, B = 2), "fit", "mixture emissions"),
    bad(hmm_fit(x, k = 2, emission = "mixture", components = 2, weights = c(1, 2)), "weights", "one per sequence"),
    bad(hmm_fit(x, k = 2, emission = "mixture", components = 2, fixed = "means"), "fixed", "needs a given start"),
    bad(hmm_fit(mixed, k = 2, emission = "mixture", components = 2), "emission", "the non-numeric column 'f'"),
    bad(hmm_fit(holed, k = 2, emission = "mixture", components = 2), "x"),
    bad(hmm_fit(x, k = 2, emission = "mixture", components = 2, validation = holed), "validation", "missing values"),
    bad(hmm_posterior(model, holed), "x"),
    bad(hmm_fit(mixed, k = 2, emission = c(a = "mixture", f = "categorical")), "emission", "takes numeric data as a whole")
  ), env)
})

test_that("the plot of a mixture HMM draws its states and components", {
  d <- mixture_data()
  fit <- suppressWarnings(hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2, seed = 1,
                                  control = quorvel_control(max_iter = 10)))
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 900, height = 700)
  expect_silent(plot(fit))
  grDevices::dev.off()
  expect_gt(file.size(path), 5000)
})

test_that("a mixture fit writes its progress lines and ends on an interrupt with its last iteration", {
  d <- mixture_data()
  out <- capture.output(fit <- suppressWarnings(hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture",
                                                        components = 2, seed = 1, verbose = 1,
                                                        control = quorvel_control(max_iter = 6))))
  lines <- grep("^iteration", out, value = TRUE)
  expect_length(lines, length(fit$trace$loglik))
  expect_match(lines[1], sprintf("log-likelihood %.10g", fit$trace$loglik[1]), fixed = TRUE)
  skip_on_os("windows")  # the child interrupts itself with kill -INT
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(quorvel)",
    "flag <- tempfile()",
    "m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), emission = 'mixture', components = 3,",
    "               weights = rbind(rep(1/3, 3), rep(1/3, 3)), means = matrix(c(-4, -2, 0, 1, 3, 5), 6, 1),",
    "               covariances = rep(1, 6), covariance = 'spherical')",
    "x <- simulate(m, 1e5, seed = 1)$x",
    "endless <- quorvel_control(tol = 0, min_iter = 1e6, max_iter = 1e6)",
    "# The interrupt comes after a few iterations, however loaded the machine.",
    "one <- system.time(hmm_fit(x, k = 2, init = m, emission = 'mixture', components = 3, covariance = 'spherical',",
    "                           control = quorvel_control(max_iter = 1, min_iter = 1), verbose = 0, threads = 1))[['elapsed']]",
    "system(sprintf(\"(sleep %g; while [ ! -e '%s' ]; do kill -INT %d; sleep 2; done) &\", max(1.5, 4 * one), flag, Sys.getpid()))",
    "e <- tryCatch(hmm_fit(x, k = 2, init = m, emission = 'mixture', components = 3, covariance = 'spherical',",
    "                      control = endless, verbose = 0, threads = 1), interrupt = function(e) e)",
    "invisible(file.create(flag)); tryCatch(Sys.sleep(3), interrupt = function(e) NULL)",
    "again <- hmm_fit(x, k = 2, init = m, emission = 'mixture', components = 3, covariance = 'spherical', threads = 1,",
    "                 control = quorvel_control(tol = 0, min_iter = e$iterations, max_iter = e$iterations), verbose = 0)",
    "cat('class', class(e), '\\n')",
    "cat('iterations', e$iterations, '\\n')",
    "cat('same', identical(unname(again$mixture$means), unname(e$model$mixture$means)) &&",
    "    identical(unname(again$transitions), unname(e$model$transitions)), '\\n')"), script)
  lib <- dirname(find.package("quorvel"))
  res <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                                  stderr = TRUE, timeout = 600,
                                  env = sprintf("R_LIBS=%s", paste(c(lib, .libPaths()), collapse = ":"))))
  info <- paste(res, collapse = "\n")
  expect_true(any(grepl("^class quorvel_interrupted interrupt condition", res)), info = info)
  expect_true(any(grepl("^same TRUE", res)), info = info)
})

test_that("hmm_model() takes each state's components as a list or all of them stacked", {
  stacked <- mixture_truth("full")
  S <- unname(stacked$mixture$covariances)
  listed <- hmm_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.15, 0.85)), emission = "mixture", components = 2,
                      weights = rbind(c(0.3, 0.7), c(0.55, 0.45)),
                      means = list(rbind(c(0, 0), c(3, 1)), rbind(c(0, 5), c(-3, 6))),
                      covariances = list(S[, , 1:2], S[, , 3:4]))
  expect_identical(listed$mixture, stacked$mixture)
  expect_identical(listed$means, stacked$means)
  d <- mixture_truth("diag")
  dl <- hmm_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.15, 0.85)), emission = "mixture", components = 2,
                  weights = rbind(c(0.3, 0.7), c(0.55, 0.45)),
                  means = list(rbind(c(0, 0), c(3, 1)), rbind(c(0, 5), c(-3, 6))),
                  covariances = list(rbind(c(1, 0.6), c(0.5, 0.4)), rbind(c(0.7, 0.7), c(0.4, 0.9))), covariance = "diag")
  expect_identical(dl$mixture, d$mixture)
  # Each state's moments: the weighted means, and the weighted covariances plus the spread of the means.
  w <- c(0.3, 0.7); mu <- rbind(c(0, 0), c(3, 1)); m1 <- colSums(w * mu)
  expect_equal(unname(stacked$means[1, ]), m1, tolerance = 1e-15)
  expect_equal(unname(stacked$covariances[, , 1]),
               w[1] * (S[, , 1] + tcrossprod(mu[1, ] - m1)) + w[2] * (S[, , 2] + tcrossprod(mu[2, ] - m1)),
               tolerance = 1e-14)
  # One component per state needs no weights.
  one <- hmm_model(c(0.5, 0.5), diag(2), means = c(0, 3), covariances = c(1, 2), covariance = "spherical",
                   emission = "mixture")
  g <- hmm_model(c(0.5, 0.5), diag(2), means = c(0, 3), covariances = c(1, 2), covariance = "spherical")
  expect_identical(hmm_emissions(one, c(-1, 0.5, 2), log = TRUE), hmm_emissions(g, c(-1, 0.5, 2), log = TRUE))
})

test_that("a left-to-right chain keeps its structural zeros with mixture emissions, and they are not free", {
  lr <- hmm_model(c(1, 0, 0), rbind(c(0.98, 0.02, 0), c(0, 0.98, 0.02), c(0, 0, 1)), emission = "mixture",
                  components = 2, weights = matrix(0.5, 3, 2),
                  means = rbind(c(0, 0), c(1, 1), c(4, 0), c(5, 1), c(8, 0), c(9, 1)), covariances = rep(0.3, 6),
                  covariance = "spherical")
  x <- do.call(rbind, lapply(1:3, function(i) simulate(lr, 150, seed = i)$x))
  fit <- suppressWarnings(hmm_fit(x, k = 3, lengths = rep(150, 3), init = hmm_left_right(3), emission = "mixture",
                                  components = 2, covariance = "spherical", seed = 1,
                                  control = quorvel_control(max_iter = 20)))
  A <- unname(fit$transitions)
  expect_identical(A[lower.tri(A)], rep(0, 3))
  expect_identical(A[1, 3], 0)
  # The four zeros of the transitions and the two of the initial probabilities are not free.
  expect_equal(attr(logLik(fit), "df"), hmm_mixture_df(3, 2, 2, "spherical") - 6)
  expect_equal(fit$bic$df, hmm_mixture_df(3, 2, 2, "spherical") - 6)
})
