# Case weights: weights of 1 are the unweighted fit bit for bit, integer
# weights the fit of repeated rows (sequences), mclust's me.weighted where it
# fits the same model, plain-R weighted EM and Baum-Welch, bad weights refused.

quietly <- function(expr) suppressWarnings(expr, classes = "quorvel_convergence_warning")

set.seed(5)
wx <- rbind(matrix(rnorm(160, 0, 1), 80), sweep(matrix(rnorm(160, 0, 0.6), 80), 2L, c(3, 2), "+"))
wstart <- list(weights = c(0.5, 0.5), means = rbind(c(0.3, 0.2), c(2.6, 1.7)),
               covariances = array(c(1, 0.2, 0.2, 1, 0.5, 0, 0, 0.5), c(2, 2, 2)))
counts <- rep(1:4, length.out = nrow(wx))

test_that("weights of 1 give the unweighted fit bit for bit", {
  for (family in c("full", "diag", "spherical", "tied")) {
    a <- gmm_fit(wx, k = 2, covariance = family, seed = 1, n_init = 2)
    b <- gmm_fit(wx, k = 2, covariance = family, seed = 1, n_init = 2, weights = rep(1, nrow(wx)))
    b$call <- a$call <- NULL; a$timing <- b$timing <- NULL
    expect_identical(b, a, label = family)
  }
  sims <- lapply(1:3, function(s) simulate(hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), c(0, 3), c(1, 1)),
                                           80, seed = s)$x)
  h <- hmm_fit(do.call(rbind, sims), k = 2, lengths = rep(80L, 3), seed = 1)
  h1 <- hmm_fit(do.call(rbind, sims), k = 2, lengths = rep(80L, 3), seed = 1, weights = c(1, 1, 1))
  expect_identical(comparable_fit(h1), comparable_fit(h))
})

test_that("integer weights give the fit of the rows repeated, to 1e-12", {
  rows <- rep(seq_len(nrow(wx)), counts)
  tight <- quorvel_control(tol = 1e-13, max_iter = 2000)
  for (family in c("full", "diag", "spherical", "tied")) {
    w <- gmm_fit(wx, init = wstart, covariance = family, weights = counts, control = tight)
    r <- gmm_fit(wx[rows, ], init = wstart, covariance = family, control = tight)
    expect_equal(w$means, r$means, tolerance = 1e-12, label = family)
    expect_equal(w$covariances, r$covariances, tolerance = 1e-12, label = family)
    expect_equal(w$weights, r$weights, tolerance = 1e-12, label = family)
    expect_equal(w$loglik, r$loglik, tolerance = 1e-12, label = family)
    expect_identical(nobs(w), as.double(nobs(r)))
    expect_identical(w$iterations, r$iterations)
    expect_equal(w$bic$BIC, r$bic$BIC, tolerance = 1e-12)
  }
  # The k-means start is weighted too: the same clusters as the repeated rows'.
  set.seed(9); wk <- quorvel:::qv_kmeans_weighted(wx, 3, counts)
  set.seed(9); rk <- quorvel:::qv_kmeans(wx[rows, ], 3)
  expect_identical(wk$labels[rows], rk$labels)
  expect_equal(wk$centers, rk$centers, tolerance = 1e-13)
  w <- gmm_fit(wx, k = 2, weights = counts, seed = 4, control = tight)
  r <- gmm_fit(wx[rows, ], k = 2, seed = 4, control = tight)
  # The starting clusters' moments: weighted ones against the repeated rows'
  # unbiased ones, so only the optimum is shared.
  expect_equal(w$means, r$means, tolerance = 1e-8)
  expect_equal(w$loglik, r$loglik, tolerance = 1e-10)

  m <- hmm_model(c(0.6, 0.4), rbind(c(0.85, 0.15), c(0.25, 0.75)), rbind(c(0, 0), c(2.5, 1)),
                 array(c(1, 0.3, 0.3, 1, 0.7, 0, 0, 0.5), c(2, 2, 2)))
  seqs <- lapply(1:4, function(s) simulate(m, 60 + 10 * s, seed = s)$x)
  lens <- vapply(seqs, nrow, 0L)
  sw <- c(2, 1, 3, 1)
  rep_seq <- rep(seq_along(seqs), sw)
  init <- list(init_probs = c(0.5, 0.5), transitions = rbind(c(0.7, 0.3), c(0.3, 0.7)),
               means = rbind(c(0.2, 0.1), c(2, 0.8)), covariances = array(c(1, 0, 0, 1, 1, 0, 0, 1), c(2, 2, 2)))
  for (family in c("full", "diag", "tied")) {
    hw <- hmm_fit(do.call(rbind, seqs), lengths = lens, init = init, weights = sw, covariance = family, control = tight)
    hr <- hmm_fit(do.call(rbind, seqs[rep_seq]), lengths = lens[rep_seq], init = init, covariance = family,
                  control = tight)
    for (g in c("init_probs", "transitions", "means", "covariances")) {
      expect_equal(hw[[g]], hr[[g]], tolerance = 1e-12, label = paste(family, g))
    }
    expect_equal(hw$loglik, hr$loglik, tolerance = 1e-12)
    expect_identical(nobs(hw), as.double(nobs(hr)))
    expect_identical(hw$iterations, hr$iterations)
  }
})

test_that("weighted fits follow plain-R weighted EM and Baum-Welch", {
  set.seed(2); w <- runif(nrow(wx), 0.1, 3)
  fit <- quietly(gmm_fit(wx, init = wstart, weights = w, control = quorvel_control(max_iter = 10, tol = 0)))
  ref <- ref_gmm_em(wx, wstart$weights, wstart$means, wstart$covariances, fit$iterations, w = w)
  expect_rel(fit$means, ref$means, label = "means")
  expect_rel(fit$covariances, ref$covariances, label = "covariances")
  expect_rel(fit$weights, ref$weights, label = "weights")
  expect_rel(fit$trace$loglik, ref$trace, label = "trace")
  expect_rel(fit$loglik, ref$trace[length(ref$trace)], label = "loglik")
  expect_identical(nobs(fit), quorvel:::qv_sum(w))
  expect_identical(fit$n, nobs(fit))

  m <- hmm_model(c(1, 0), rbind(c(0.9, 0.1), c(0, 1)), c(0, 3), c(1, 1))
  seqs <- lapply(1:5, function(s) simulate(m, 50, seed = s)$x)
  x <- do.call(rbind, seqs); lens <- rep(50L, 5); sw <- c(0.5, 2, 1.5, 0, 3)
  init <- list(init_probs = c(1, 0), transitions = rbind(c(0.8, 0.2), c(0, 1)), means = matrix(c(0.5, 2.5), 2),
               covariances = array(1, c(1, 1, 2)))
  h <- quietly(hmm_fit(x, lengths = lens, init = init, weights = sw, control = quorvel_control(max_iter = 7, tol = 0)))
  ref <- ref_baum_welch(x, lens, init$init_probs, init$transitions, init$means, init$covariances, h$iterations, w = sw)
  for (g in c("init_probs", "transitions", "means", "covariances")) expect_rel(h[[g]], ref[[g]], label = g)
  expect_rel(h$trace$loglik, ref$trace, label = "trace")
  expect_identical(unname(h$transitions[2, 1]), 0)
  expect_identical(nobs(h), quorvel:::qv_weighted_sum(lens, sw))
})

test_that("weighted mixtures match mclust's me.weighted where it fits the same model", {
  skip_if_not(has_pkg("mclust"))
  # me.weighted rescales weights above 1 so that the largest is 1; the
  # maximum-likelihood parameters do not change with a common factor.
  set.seed(8); w <- runif(nrow(wx), 0.2, 1)
  z <- mclust::unmap(rep(1:2, each = 80))
  moments <- quorvel:::qv_weighted_clusters(wx, rep(1:2, each = 80), 2, w)
  models <- c(full = "VVV", diag = "VVI", spherical = "VII", tied = "EEE")
  for (family in names(models)) {
    mc <- mclust::me.weighted(wx, models[[family]], z = z, weights = w,
                              control = mclust::emControl(tol = c(1e-13, 1e-13), itmax = c(5000, 5000)))
    # One weighted M-step from the labels, in the family's shape, as me.weighted starts.
    start <- quorvel:::weighted_cluster_start(wx, rep(1:2, each = 80), 2, w, 0, family)
    init <- list(weights = start$weights, means = start$means, covariances = start$covariances)
    if (family != "full") {
      par <- quorvel:::.qv_family_table[[family]]$from_full(start$covariances, start$weights)
      init$covariances <- quorvel:::expand_covariances(par, 2, 2, family)
    }
    fit <- gmm_fit(wx, init = init, covariance = family, weights = w,
                   control = quorvel_control(tol = 1e-14, max_iter = 5000))
    expect_equal(unname(fit$means), unname(t(mc$parameters$mean)), tolerance = 1e-6, label = family)
    expect_equal(unname(fit$weights), unname(mc$parameters$pro), tolerance = 1e-6, label = family)
    expect_equal(unname(fit$covariances), unname(mc$parameters$variance$sigma), tolerance = 1e-6, label = family)
    expect_equal(fit$loglik, mc$loglik, tolerance = 1e-6, label = family)
  }
  expect_identical(moments$status, 0L)
})

test_that("bad weights are refused with a classed error naming `weights`", {
  objects <- new.env()
  objects$wx <- wx
  objects$hx <- wx[1:100, ]
  n <- nrow(wx)
  cases <- list(
    bad(gmm_fit(wx, 2, weights = rep(1, 3)), "weights", "needs one per row of `x` (160)"),
    bad(gmm_fit(wx, 2, weights = c(NA, rep(1, 159))), "weights", "has an NA (row of `x` 1)"),
    bad(gmm_fit(wx, 2, weights = c(-1, rep(1, 159))), "weights", "non-negative"),
    bad(gmm_fit(wx, 2, weights = rep(0, 160)), "weights", "all zero"),
    bad(gmm_fit(wx, 2, weights = c(Inf, rep(1, 159))), "weights", "finite"),
    bad(gmm_fit(wx, 2, weights = as.character(rep(1, 160))), "weights", "numeric vector"),
    bad(gmm_fit(wx, 2, weights = matrix(1, 160, 1)), "weights", "numeric vector"),
    bad(hmm_fit(hx, 2, lengths = c(50, 50), weights = 1), "weights", "one per sequence (2)"),
    bad(hmm_fit(hx, 2, lengths = c(50, 50), weights = c(1, NA)), "weights", "NA"),
    bad(hmm_fit(hx, 2, lengths = c(50, 50), weights = c(0, 0)), "weights", "all zero"),
    bad(hmm_fit(hx, 2, lengths = c(50, 50), weights = c(2, -0.5)), "weights", "non-negative"))
  expect_refused(cases, objects)
})
