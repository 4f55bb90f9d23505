# simulate(x =) continues a sequence: the state at its end from the filtered
# probabilities there, then the chain; so the states of the steps after it
# follow hmm_forecast()'s state probabilities.

test_that("continued states follow the forecast's state probabilities", {
  m <- hmm_model(c(0.6, 0.3, 0.1), rbind(c(0.7, 0.2, 0.1), c(0.1, 0.6, 0.3), c(0.3, 0.2, 0.5)),
                 means = c(-2, 0, 3), covariances = c(1, 0.5, 2))
  x <- c(-1.5, -2.2, 0.3, 2.8, 3.4)
  fc <- hmm_forecast(m, x, h = 3)
  set.seed(42)
  n <- 3000
  got <- t(vapply(seq_len(n), function(i) simulate(m, 3, x = x)$states, integer(3)))
  for (s in 1:3) {
    freq <- tabulate(got[, s], 3) / n
    p <- unname(fc$states[s, ])
    # Within 4.5 binomial standard errors of the forecast at every step and state.
    expect_true(all(abs(freq - p) < 4.5 * sqrt(p * (1 - p) / n)), info = sprintf("step %d", s))
  }
})

test_that("a continuation draws the end state, then the chain, then the observations, and repeats with its seed", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(0, 1), c(4, 2)),
                 covariances = array(c(1, 0.3, 0.3, 2, 1.5, -0.2, -0.2, 0.7), c(2, 2, 2)))
  x <- rbind(c(0.1, 0.9), c(3.9, 2.2), c(4.2, 1.7))
  last <- unname(hmm_posterior(m, x, type = "filtered")$posterior[3, ])
  sim <- simulate(m, 6, seed = 3, x = x)
  expect_identical(simulate(m, 6, seed = 3, x = x), sim)
  # The same draws by hand.
  set.seed(3)
  A <- unname(m$transitions)
  end <- sample.int(2, 1L, prob = last)
  states <- integer(6)
  states[1] <- sample.int(2, 1L, prob = A[end, ])
  for (t in 2:6) states[t] <- sample.int(2, 1L, prob = A[states[t - 1], ])
  expect_identical(sim$states, states)
  z <- matrix(rnorm(12), 6, 2)
  for (k in 1:2) {
    rows <- which(states == k)
    if (length(rows)) {
      expect_identical(unname(sim$x[rows, , drop = FALSE]),
                       quorvel:::qv_affine_rows(z[rows, , drop = FALSE], quorvel:::qv_chol(m$covariances[, , k]), unname(m$means[k, ])))
    }
  }
  expect_error(simulate(m, 3, x = matrix(0, 2, 3)), class = "quorvel_input_error")
})
