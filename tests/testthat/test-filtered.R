# Filtered state probabilities, P(state at t | steps 1..t): against a plain-R
# forward pass, the last row of each sequence against the smoothed one,
# causality, the families, log space, predict() and bad input.

filter_model <- function() {
  hmm_model(init_probs = c(0.5, 0.3, 0.2),
            transitions = rbind(c(0.90, 0.06, 0.04), c(0.05, 0.85, 0.10), c(0.08, 0.07, 0.85)),
            means = rbind(c(-3, 0), c(2, 2), c(1, -3)),
            covariances = array(c(1, 0.3, 0.3, 0.8, 0.6, -0.2, -0.2, 1.2, 1.5, 0, 0, 0.5), c(2, 2, 3)))
}

# The textbook forward pass of one sequence, each row normalised to sum to 1,
# from mvtnorm's densities (or their logarithms, in log space).
r_filter <- function(x, model, log = FALSE) {
  T <- nrow(x); K <- model$k
  pi <- unname(model$init_probs); A <- unname(model$transitions)
  L <- sapply(seq_len(K), function(k) mvtnorm::dmvnorm(x, model$means[k, ], model$covariances[, , k], log = TRUE))
  L <- matrix(L, T, K)
  f <- matrix(0, T, K)
  if (!log) {
    B <- exp(L)
    a <- pi * B[1, ]; f[1, ] <- a / sum(a)
    for (t in seq_len(T)[-1]) { a <- drop(f[t - 1, ] %*% A) * B[t, ]; f[t, ] <- a / sum(a) }
    return(f)
  }
  lse <- function(v) { m <- max(v); m + log(sum(exp(v - m))) }
  la <- log(pi) + L[1, ]; f[1, ] <- exp(la - lse(la))
  for (t in seq_len(T)[-1]) {
    la <- vapply(seq_len(K), function(j) lse(la + log(A[, j])), 0) + L[t, ]
    f[t, ] <- exp(la - lse(la))
  }
  f
}

last_rows <- function(lengths) cumsum(lengths)

test_that("filtered probabilities are the textbook forward pass, sequence by sequence", {
  skip_if_not(has_pkg("mvtnorm"))
  m <- filter_model()
  x <- simulate(m, 90, seed = 11)$x
  lengths <- c(40, 1, 49)
  filt <- hmm_posterior(m, x, lengths, type = "filtered")
  smooth <- hmm_posterior(m, x, lengths)
  starts <- cumsum(lengths) - lengths + 1
  want <- do.call(rbind, lapply(seq_along(lengths), function(s) {
    r_filter(x[starts[s]:(starts[s] + lengths[s] - 1), , drop = FALSE], m)
  }))
  expect_equal(unname(filt$posterior), want, tolerance = 1e-12)
  expect_identical(dimnames(filt$posterior), dimnames(smooth$posterior))
  expect_equal(unname(rowSums(filt$posterior)), rep(1, 90), tolerance = 1e-14)
  # The same forward pass: the log-likelihoods carry the same bits.
  expect_identical(filt$loglik, smooth$loglik)
  # The last step of each sequence sees the same data either way.
  ends <- last_rows(lengths)
  expect_lte(max(abs(filt$posterior[ends, ] - smooth$posterior[ends, ])), 1e-15)
  # A one-step sequence: filtered and smoothed are both pi * b normalised.
  expect_equal(unname(filt$posterior[41, ]), unname(smooth$posterior[41, ]), tolerance = 1e-15)
  # Elsewhere they differ: the smoothed rows use the steps after them.
  expect_gt(max(abs(filt$posterior - smooth$posterior)), 1e-3)
  expect_identical(predict(m, x, lengths, type = "filtered"), filt$posterior)
})

test_that("a filtered row depends on no later step", {
  m <- filter_model()
  x <- simulate(m, 120, seed = 3)$x
  full <- hmm_posterior(m, x, type = "filtered")$posterior
  for (t in c(1, 17, 64, 119)) {
    expect_identical(unname(hmm_posterior(m, x[1:t, , drop = FALSE], type = "filtered")$posterior),
                     unname(full[1:t, , drop = FALSE]))
  }
  # Changing the future leaves the past rows as they were, bit for bit.
  y <- x; y[80:120, ] <- y[80:120, ] + 5
  expect_identical(hmm_posterior(m, y, type = "filtered")$posterior[1:79, ], full[1:79, ])
})

test_that("a family fit's filtered probabilities come from its own densities", {
  skip_if_not(has_pkg("mvtnorm"))
  m <- filter_model()
  sim <- simulate(m, 300, seed = 21)
  lengths <- c(180, 120)
  for (family in c("diag", "spherical", "tied")) {
    fit <- hmm_fit(sim$x, k = 3, lengths = lengths, covariance = family, seed = 1)
    filt <- hmm_posterior(fit, sim$x, lengths, type = "filtered")
    smooth <- hmm_posterior(fit, sim$x, lengths)
    # fit$covariances holds the family's covariances as full matrices, for mvtnorm.
    want <- rbind(r_filter(sim$x[1:180, ], fit), r_filter(sim$x[181:300, ], fit))
    expect_equal(unname(filt$posterior), want, tolerance = 1e-12, info = family)
    expect_identical(filt$loglik, smooth$loglik, info = family)
    expect_lte(max(abs(filt$posterior[c(180, 300), ] - smooth$posterior[c(180, 300), ])), 1e-15)
    # Without newdata, the training sequences the fit keeps.
    expect_identical(predict(fit, type = "filtered"), filt$posterior, info = family)
  }
})

test_that("a sequence whose forward pass underflows is filtered in log space", {
  skip_if_not(has_pkg("mvtnorm"))
  m <- hmm_model(c(0.6, 0.4), rbind(c(0.8, 0.2), c(0.3, 0.7)), means = rbind(c(0, 0), c(3, 1)),
                 covariances = array(c(1, 0.3, 0.3, 1, 2, -0.4, -0.4, 0.5), c(2, 2, 2)))
  normal <- simulate(m, 60, seed = 4)$x
  odd <- simulate(m, 12, seed = 5)$x
  odd[5, ] <- c(400, -300)    # every density underflows to zero
  odd[9, ] <- c(-30, 25)      # a subnormal forward total
  x <- rbind(normal, odd)
  lengths <- c(60, 12)
  filt <- hmm_posterior(m, x, lengths, type = "filtered")
  smooth <- hmm_posterior(m, x, lengths)
  expect_equal(unname(filt$posterior[61:72, ]), r_filter(odd, m, log = TRUE), tolerance = 1e-10)
  expect_equal(unname(rowSums(filt$posterior)), rep(1, 72), tolerance = 1e-14)
  expect_identical(filt$loglik, smooth$loglik)
  # In log space the last filtered row is the last smoothed row, bit for bit.
  expect_identical(filt$posterior[72, ], smooth$posterior[72, ])
  # The ordinary sequence keeps the linear pass's bits.
  expect_identical(filt$posterior[1:60, ], hmm_posterior(m, normal, type = "filtered")$posterior)
  expect_equal(unname(filt$posterior[1:60, ]), r_filter(normal, m), tolerance = 1e-12)
})

test_that("filtering refuses what it cannot answer", {
  m <- filter_model()
  x <- simulate(m, 20, seed = 1)$x
  expect_input_error(hmm_posterior(m, x, type = "filterd"), "`type` must be one of \"smoothed\", \"filtered\"")
  expect_input_error(hmm_posterior(m, x, type = c("filtered", "smoothed")), "`type` must be one of")
  expect_input_error(predict(m, x, type = "filterd"), "`type` must be one of \"state\", \"posterior\", \"filtered\"")
  expect_input_error(hmm_posterior(m, x, type = "filtered", pairwise = TRUE), "`pairwise` posteriors are smoothed")
  expect_input_error(hmm_posterior(m, x, lengths = 19, type = "filtered"), "`lengths` sum to 19")
  err <- expect_error(hmm_posterior(m, rbind(x, c(1e200, 0)), type = "filtered"), class = "quorvel_zero_density")
  expect_identical(err$step, 21L)
  # Only the wide state 2 can emit the second step, and no path leaves state 1.
  one <- hmm_model(c(1, 0), diag(2), means = c(0, 0), covariances = c(1, 1e300))
  err <- expect_error(hmm_posterior(one, c(0, 1e200), type = "filtered"), class = "quorvel_impossible_sequence")
  expect_identical(err$step, 2L)
})
