# Forecasts of the steps after a sequence: the state probabilities against
# matrix powers of the transitions, the predictive mixture's moments against a
# plain-R computation, one and several sequences, the kept training data, a
# family fit and bad input.

forecast_model <- function() {
  hmm_model(init_probs = c(0.5, 0.3, 0.2),
            transitions = rbind(c(0.90, 0.06, 0.04), c(0.05, 0.85, 0.10), c(0.08, 0.07, 0.85)),
            means = rbind(c(-3, 0), c(2, 2), c(1, -3)),
            covariances = array(c(1, 0.3, 0.3, 0.8, 0.6, -0.2, -0.2, 1.2, 1.5, 0, 0, 0.5), c(2, 2, 3)))
}

# The moments of the mixture sum_k w_k N(mu_k, Sigma_k), by the law of total variance.
r_mixture_moments <- function(w, means, covs) {
  m <- drop(crossprod(w, means))
  second <- Reduce(`+`, lapply(seq_along(w), function(k) w[k] * (covs[, , k] + tcrossprod(means[k, ]))))
  list(mean = m, covariance = second - tcrossprod(m))
}

# Forecasts by matrix powers of the transitions from each sequence's last filtered row.
r_forecast <- function(model, last, h) {
  A <- unname(model$transitions); P <- diag(nrow(A))
  states <- t(vapply(seq_len(h), function(s) { P <<- P %*% A; drop(last %*% P) }, numeric(nrow(A))))
  moments <- lapply(seq_len(h), function(s) r_mixture_moments(states[s, ], unname(model$means),
                                                               unname(model$covariances)))
  list(states = states, mean = t(vapply(moments, `[[`, numeric(model$p), "mean")),
       covariance = simplify2array(lapply(moments, `[[`, "covariance")))
}

test_that("forecasts are matrix powers of the transitions and the predictive mixture's moments", {
  m <- forecast_model()
  x <- simulate(m, 70, seed = 2)$x
  lengths <- c(30, 1, 39)
  h <- 6L
  fc <- hmm_forecast(m, x, lengths, h = h)
  expect_length(fc, 3)
  last <- unname(hmm_posterior(m, x, lengths, type = "filtered")$posterior[cumsum(lengths), ])
  for (s in seq_along(lengths)) {
    want <- r_forecast(m, last[s, ], h)
    got <- fc[[s]]
    expect_identical(names(got), c("states", "mean", "covariance"))
    expect_identical(dim(got$states), c(h, 3L))
    expect_identical(dim(got$mean), c(h, 2L))
    expect_identical(dim(got$covariance), c(2L, 2L, h))
    expect_equal(unname(got$states), want$states, tolerance = 1e-12)
    expect_equal(unname(got$mean), want$mean, tolerance = 1e-12)
    expect_equal(unname(got$covariance), want$covariance, tolerance = 1e-12)
    expect_equal(unname(rowSums(got$states)), rep(1, h), tolerance = 1e-14)
    for (t in seq_len(h)) expect_identical(got$covariance[, , t], t(got$covariance[, , t]))
    # Each sequence's forecast is its own: alone, it is the same.
    rows <- (cumsum(lengths) - lengths + 1)[s]:cumsum(lengths)[s]
    expect_identical(hmm_forecast(m, x[rows, , drop = FALSE], h = h), got)
  }
  expect_identical(colnames(fc[[1]]$states), names(m$init_probs))
  # Far ahead the states approach the stationary distribution.
  far <- hmm_forecast(m, x, h = 400)$states[400, ]
  e <- eigen(t(unname(m$transitions)))
  stationary <- Re(e$vectors[, 1]) / sum(Re(e$vectors[, 1]))
  expect_equal(unname(far), stationary, tolerance = 1e-10)
})

test_that("a fit forecasts its kept training sequences, whatever its family", {
  m <- forecast_model()
  sim <- simulate(m, 260, seed = 9)
  lengths <- c(150, 110)
  for (family in c("full", "diag", "tied")) {
    fit <- hmm_fit(sim$x, k = 3, lengths = lengths, covariance = family, seed = 1)
    fc <- hmm_forecast(fit, h = 3)
    expect_identical(fc, hmm_forecast(fit, sim$x, lengths, h = 3), info = family)
    last <- unname(predict(fit, type = "filtered")[cumsum(lengths), ])
    for (s in 1:2) {
      want <- r_forecast(fit, last[s, ], 3)
      expect_equal(unname(fc[[s]]$states), want$states, tolerance = 1e-12, info = family)
      expect_equal(unname(fc[[s]]$mean), want$mean, tolerance = 1e-12, info = family)
      expect_equal(unname(fc[[s]]$covariance), want$covariance, tolerance = 1e-12, info = family)
    }
  }
  # h = 1 from one sequence: the last filtered row times the transitions.
  one <- hmm_forecast(fit, sim$x[1:150, ], h = 1)
  expect_equal(unname(drop(one$states)), drop(last[1, ] %*% unname(fit$transitions)), tolerance = 1e-12)
})

test_that("a sequence filtered in log space is forecast from its log-space row", {
  m <- forecast_model()
  x <- simulate(m, 20, seed = 4)$x
  x[10, ] <- c(400, -300)   # every density underflows
  fc <- hmm_forecast(m, x, h = 2)
  last <- unname(hmm_posterior(m, x, type = "filtered")$posterior[20, ])
  expect_equal(unname(fc$states), r_forecast(m, last, 2)$states, tolerance = 1e-12)
})

test_that("forecasting refuses what it cannot answer", {
  m <- forecast_model()
  x <- simulate(m, 20, seed = 1)$x
  for (h in list(0, -1, 1.5, NA, "2", c(1, 2), Inf)) {
    expect_error(hmm_forecast(m, x, h = h), class = "quorvel_input_error")
  }
  expect_input_error(hmm_forecast(m, x, h = 0), "`h` must be at least 1")
  expect_input_error(hmm_forecast(m, x, h = 2.5), "`h` must be one whole number")
  expect_input_error(hmm_forecast(m, h = 2), "this model was not fitted to data")
  expect_input_error(hmm_forecast(m, x, lengths = 19), "`lengths` sum to 19")
  expect_input_error(hmm_forecast(list(), x), "`object` must be a quorvel_hmm")
  expect_input_error(hmm_forecast(m, x, h = 2^30), "`h` is too large for the library's 32-bit sizes")
})
