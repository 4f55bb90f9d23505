# Full covariances through the package's own LU factorisation (its inverse and
# determinants, the same bits on every machine): fits of data whose columns
# lie on very different scales are the fits of the standardised data, scaled
# back, and the classifiers agree with MASS.

scales <- c(1e-7, 1e7)

test_that("a full-covariance mixture of columns on wide scales is the unscaled fit, scaled", {
  x <- as.matrix(faithful)
  wide <- sweep(x, 2, scales, "*")
  # k-means starts are not scale-free: the same start, scaled.
  st <- list(weights = c(0.3, 0.3, 0.4), means = rbind(c(2, 55), c(3.5, 70), c(4.5, 80)),
             covariances = array(rep(c(0.2, 0, 0, 40), 3), c(2, 2, 3)))
  wst <- st
  wst$means <- sweep(st$means, 2, scales, "*")
  wst$covariances <- st$covariances * as.vector(outer(scales, scales))
  a <- gmm_fit(x, init = st)
  b <- gmm_fit(wide, init = wst)
  expect_identical(b$iterations, a$iterations)
  # log-likelihoods differ by N log |D| exactly in exact arithmetic.
  expect_equal(b$loglik - nrow(x) * sum(log(scales)), a$loglik, tolerance = 1e-10)
  expect_equal(sweep(b$means, 2, scales, "/"), a$means, tolerance = 1e-10)
  for (k in 1:3) {
    expect_equal(b$covariances[, , k] / outer(scales, scales), a$covariances[, , k], tolerance = 1e-9)
  }
  expect_equal(predict(b, wide, type = "posterior"), predict(a, x, type = "posterior"), tolerance = 1e-9)
})

test_that("a full-covariance HMM of columns on wide scales is the unscaled fit, scaled", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(0, 0), c(3, 1)),
                 covariances = array(c(1, 0.3, 0.3, 1, 2, -0.4, -0.4, 0.5), c(2, 2, 2)))
  y <- simulate(m, 400, seed = 5)$x
  wide <- sweep(y, 2, scales, "*")
  st <- list(init_probs = c(0.5, 0.5), transitions = rbind(c(0.6, 0.4), c(0.4, 0.6)),
             means = rbind(c(-1, 0), c(2, 2)), covariances = array(c(1, 0, 0, 1, 1, 0, 0, 1), c(2, 2, 2)))
  wst <- st
  wst$means <- sweep(st$means, 2, scales, "*")
  wst$covariances <- st$covariances * as.vector(outer(scales, scales))
  a <- hmm_fit(y, k = 2, init = st)
  b <- hmm_fit(wide, k = 2, init = wst)
  expect_identical(b$iterations, a$iterations)
  expect_equal(b$loglik - nrow(y) * sum(log(scales)), a$loglik, tolerance = 1e-10)
  expect_equal(b$transitions, a$transitions, tolerance = 1e-9)
  expect_equal(sweep(b$means, 2, scales, "/"), a$means, tolerance = 1e-9)
})

test_that("QDA of columns on wide scales agrees with MASS and with the unscaled fit", {
  skip_if_not(has_pkg("MASS"))
  wide <- iris
  s <- 10^c(-6, -2, 2, 6)
  for (j in 1:4) wide[[j]] <- wide[[j]] * s[j]
  got <- predict(qda_fit(Species ~ ., wide), wide, type = "posterior")
  want <- predict(MASS::qda(Species ~ ., wide), wide)$posterior
  expect_equal(unname(got), unname(want), tolerance = 1e-10)
  expect_equal(got, predict(qda_fit(Species ~ ., iris), iris, type = "posterior"), tolerance = 1e-10)
})

test_that("QDA on columns at 1e-150 and 1e150 is MASS's, and the unscaled fit's", {
  skip_if_not(has_pkg("MASS"))
  set.seed(1)
  x <- matrix(rnorm(400), 200, 2)
  g <- factor(rep(c("a", "b"), 100))
  wide <- x %*% diag(c(1e-150, 1e150))
  got <- predict(qda_fit(wide, g), wide, type = "posterior")
  expect_equal(unname(got), unname(predict(MASS::qda(wide, g), wide)$posterior), tolerance = 1e-10)
  expect_equal(unname(got), unname(predict(qda_fit(x, g), x, type = "posterior")), tolerance = 1e-10)
})

test_that("the package's inverse is solve()'s to rounding, and an exactly singular matrix has none", {
  S <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4, 1, 0, 2), 4, 3)) + diag(3)
  for (math in c("own", "platform")) {
    opts <- options(quorvel.math = math)
    expect_equal(quorvel:::qv_inverse(S), solve(S), tolerance = 1e-13, label = math)
    options(opts)
  }
  # Rows (1, 2) and (2, 4): the second pivot is 4 - 0.5 * 8, exactly zero.
  expect_null(quorvel:::qv_inverse(rbind(c(1, 2), c(2, 4))))
  expect_null(quorvel:::qv_inverse(matrix(0, 3, 3)))
  # A pivot of 2^-52 is not zero: an inverse, however large.
  near <- rbind(c(1, 1), c(1, 1 + 2^-52))
  expect_equal(quorvel:::qv_inverse(near), rbind(c(1 + 2^52, -2^52), c(-2^52, 2^52)))
})

test_that("draws take the package's own Cholesky factor, chol()'s to rounding", {
  S <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4, 1, 0, 2), 4, 3)) + diag(3)
  expect_equal(quorvel:::qv_chol(S), chol(S), tolerance = 1e-14)
  # Only the upper triangle is read, as chol() reads it.
  T <- S
  T[lower.tri(T)] <- 99
  expect_identical(quorvel:::qv_chol(T), quorvel:::qv_chol(S))
  expect_null(quorvel:::qv_chol(rbind(c(1, 2), c(2, 1))))
  expect_null(quorvel:::qv_chol(matrix(1, 2, 2)))
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(0, 0), c(3, 1)),
                 covariances = array(c(1, 0.3, 0.3, 1, 2, -0.4, -0.4, 0.5), c(2, 2, 2)))
  # A starting covariance that is not positive definite is refused by the package's own factor.
  expect_error(gmm_fit(faithful, init = list(weights = 1, means = rbind(c(3, 70)),
                                             covariances = array(c(1, 2, 2, 1), c(2, 2, 1)))),
               class = "quorvel_input_error")
})
