# The input checks: each malformed input gets a classed error naming the argument.

test_that("data must be numeric, finite and non-empty", {
  cases <- list(
    list(letters, "`x` must be a numeric matrix or data frame, not a character vector"),
    list(factor(1:3), "not a factor"),
    list(list(1, 2), "not a list"),
    list(iris, "non-numeric column 'Species'"),
    list(matrix(numeric(0), 0, 2), "`x` has 0 rows"),
    list(matrix(numeric(0), 3, 0), "`x` has no columns"),
    list(array(1, c(2, 2, 2)), "not an array of 3 dimensions")
  )
  for (case in cases) expect_input_error(gmm_fit(case[[1]], 1), case[[2]])
  x <- matrix(1, 20, 2); x[17, 2] <- NA; x[18, 1] <- Inf; x[19, 2] <- NaN
  # NA is a missing value to marginalise; NaN and Inf are refused.
  expect_input_error(gmm_fit(x, 1), "`x` has 1 NaN values (first at row 19, column 2); NaN is not taken as missing")
  x[19, 2] <- NA
  expect_input_error(gmm_fit(x, 1), "`x` has 1 infinite values (first at row 18, column 1)")
})

test_that("k must be whole, at least 1 and at most the number of observations", {
  x <- matrix(rnorm(10), 5, 2)
  expect_input_error(gmm_fit(x, 10), "`k` = 10 components need at least 10 observations; `x` has 5")
  expect_input_error(gmm_fit(x, 0), "`k` must be at least 1")
  expect_input_error(gmm_fit(x, 1.5), "`k` must be a vector of whole numbers")
  expect_input_error(gmm_fit(x, "two"), "`k` must be a vector of whole numbers")
  expect_input_error(gmm_fit(x), "`k` is missing")
})

test_that("shrinkage is one number in [0, 1]", {
  for (bad in list(-0.1, 1.5, c(0.1, 0.2), NA, "a")) {
    expect_input_error(gmm_fit(matrix(rnorm(20), 10), 1, shrinkage = bad),
                       "`shrinkage` must be one number between 0 and 1")
    expect_input_error(qda_fit(iris[, 1:4], iris$Species, shrinkage = bad), "`shrinkage`")
  }
})

test_that("control enforces an iteration cap of at least 1", {
  expect_input_error(quorvel_control(max_iter = 0), "`max_iter` must be between 1")
  expect_input_error(quorvel_control(max_iter = Inf), "`max_iter` must be one whole number")
  expect_input_error(quorvel_control(verbose = 5), "`verbose` must be between 0 and 4")
  expect_input_error(quorvel_control(tol = -1), "`tol`")
  expect_input_error(gmm_fit(matrix(rnorm(20), 10), 1, control = "fast"), "`control`")
  expect_s3_class(quorvel_control(), "quorvel_control")
})

test_that("grouping must match the data and use labels 1..K", {
  x <- as.matrix(iris[, 1:4])
  expect_input_error(qda_fit(x, iris$Species[-1]), "`grouping` has 149 entries but `x` has 150 rows")
  g <- rep(1:3, 50); g[c(1, 2)] <- c(0, 4)
  expect_input_error(qda_fit(x, g), "integer labels must lie in 1..")
  expect_input_error(lda_fit(x, c(NA, rep(1:2, length.out = 149))), "missing values")
  expect_input_error(qda_fit(x, rep(c(1.5, 2), 75)), "must be a factor or integer labels")
  expect_input_error(lda_fit(x, as.list(iris$Species)), "`grouping`")
})

test_that("starting weights, means and covariances are checked", {
  x <- as.matrix(faithful)
  good <- list(weights = c(0.5, 0.5), means = rbind(c(2, 55), c(4.5, 80)),
               covariances = array(c(0.1, 0, 0, 30), c(2, 2, 2)))
  bad_w <- good; bad_w$weights <- c(-1, 2)
  expect_input_error(gmm_fit(x, init = bad_w), "`init$weights` must have 2 non-negative entries with a positive sum")
  bad_w$weights <- c(0, 0)
  expect_input_error(gmm_fit(x, init = bad_w), "positive sum")
  bad_c <- good; bad_c$covariances[, , 2] <- matrix(c(1, 2, 2, 1), 2)
  expect_input_error(gmm_fit(x, init = bad_c), "starting covariance 2 is not positive definite")
  bad_c$covariances[, , 2] <- matrix(c(1, 0.5, 0.2, 1), 2)
  expect_input_error(gmm_fit(x, init = bad_c), "starting covariance 2 is not symmetric")
  bad_m <- good; bad_m$means <- bad_m$means[, 1]
  expect_input_error(gmm_fit(x, init = bad_m), "`init$means` must be a 2 x 2 matrix")
  expect_input_error(gmm_fit(x, k = 3, init = good), "does not match the 2 components")
  expect_input_error(gmm_model(c(1, 1), rbind(0, 1), c(1, -1)), "starting covariance 2 is not positive definite")
})

test_that("sizes beyond the library's 32-bit counts are refused before any call", {
  expect_input_error(quorvel:::check_sizes("x", c("N * K" = 2^31)), "`x` is too large for the library's 32-bit sizes (N * K = 2147483648)")
  expect_true(quorvel:::check_sizes("x", c("N * K" = 2^31 - 1)))
})

test_that("the caller's objects are unchanged by a failed call", {
  x <- as.matrix(faithful); before <- x
  y <- iris; ybefore <- y
  try(gmm_fit(x, 0), silent = TRUE)
  try(qda_fit(Species ~ ., y, shrinkage = 2), silent = TRUE)
  expect_identical(x, before)
  expect_identical(y, ybefore)
})

test_that("a prior with a missing or infinite value says which, and verbose = NA_character_ is refused", {
  x <- as.matrix(iris[, 1:4]); g <- iris$Species
  for (case in list(list(c(NA, 1, 1), "value 1 is NA"), list(c(Inf, 0, 0), "value 1 is Inf"),
                    list(c(0.5, NaN, 0.5), "value 2 is NaN"))) {
    err <- expect_error(lda_fit(x, g, prior = case[[1]]), class = "quorvel_input_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_false(grepl("not 3 values", conditionMessage(err), fixed = TRUE))
  }
  expect_error(quorvel_control(verbose = NA_character_), class = "quorvel_input_error")
  expect_identical(quorvel_control(verbose = NA)$verbose, NA_integer_)
})
