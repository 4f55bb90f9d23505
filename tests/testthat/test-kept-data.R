# Fits answer for their training data from what they kept, as lm does, never
# by evaluating their call again; simulate() leaves the caller's random
# stream as it was.

hmm_fixture <- function() {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 0.5))
  rbind(simulate(m, 120, seed = 1)$x, simulate(m, 80, seed = 2)$x)
}

test_that("predict() of a fitted HMM answers for the data it was fitted to, whatever the variable holds now", {
  x <- hmm_fixture()
  fit <- hmm_fit(x, k = 2, lengths = c(120, 80), seed = 1)
  states <- hmm_decode(fit, x, c(120, 80))
  post <- hmm_posterior(fit, x, c(120, 80))$posterior
  x <- x[nrow(x):1, , drop = FALSE]  # the variable now holds other data
  expect_identical(predict(fit), states)
  expect_identical(predict(fit, type = "posterior"), post)
  rm(x)
  expect_identical(predict(fit), states)
  # hmm_posterior() and hmm_decode() without x answer for the kept sequences, with their lengths.
  expect_identical(hmm_decode(fit), states)
  expect_identical(hmm_posterior(fit)$posterior, post)
  expect_identical(hmm_posterior(fit, type = "filtered")$loglik, hmm_posterior(fit)$loglik)
  expect_error(hmm_posterior(hmm_model(1, matrix(1), 0, 1)), "not fitted to data", class = "quorvel_input_error")
  # A fit that keeps no data (one from before fits kept it) says so.
  fit$x <- NULL
  err <- expect_error(predict(fit), class = "quorvel_no_training_data")
  expect_s3_class(err, "quorvel_input_error")
  expect_match(conditionMessage(err), "`newdata` is missing and this fit keeps no training data", fixed = TRUE)
  expect_error(predict(hmm_model(1, matrix(1), 0, 1)), "not fitted to data", class = "quorvel_input_error")
})

test_that("classifiers and discriminant fits predict their training data from what they kept", {
  ir <- iris
  X <- as.matrix(iris[, 1:4])
  fits <- list(
    gmm_default = function() gmm_classifier(X, iris$Species, k = 1:2, seed = 1),
    gmm_formula = function() gmm_classifier(Species ~ ., ir, k = 1:2, seed = 1),
    # Terms that cannot be evaluated on the model frame again.
    gmm_terms = function() gmm_classifier(Species ~ log(Petal.Length) + Sepal.Width, ir, k = 1, seed = 1),
    gmm_subset = function() gmm_classifier(Species ~ ., ir, subset = 1:120, k = 1, seed = 1),
    lda_default = function() lda_fit(X, iris$Species),
    qda_formula = function() qda_fit(Species ~ ., ir),
    qda_subset = function() qda_fit(Species ~ log(Petal.Length) + Sepal.Width, ir, subset = 31:150))
  # The data each was trained on, given explicitly.
  trained_on <- list(gmm_default = X, gmm_formula = iris, gmm_terms = iris, gmm_subset = iris[1:120, ],
                     lda_default = X, qda_formula = iris, qda_subset = iris[31:150, ])
  for (name in names(fits)) {
    ir <- iris; X <- as.matrix(iris[, 1:4])
    fit <- fits[[name]]()
    expected <- predict(fit, trained_on[[name]])
    # The variables the calls named now hold other numbers.
    ir[, 1:4] <- ir[150:1, 1:4]
    X[] <- rev(X)
    expect_identical(predict(fit), expected, label = name)
  }
  fit <- gmm_classifier(X, iris$Species, k = 1, seed = 1)
  fit$x <- NULL
  expect_error(predict(fit), class = "quorvel_no_training_data")
})

test_that("simulate() with a seed puts the caller's random stream back, as stats' methods do", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 0.5))
  set.seed(5)
  untouched <- runif(3)
  set.seed(5)
  first <- simulate(m, 30, seed = 99)
  expect_identical(runif(3), untouched)
  second <- simulate(m, 30, seed = 99)
  expect_identical(second, first)
  expect_identical(attr(first, "seed"), structure(99, kind = as.list(RNGkind())))
  # stats::simulate.lm does the same.
  set.seed(5)
  invisible(simulate(lm(dist ~ speed, cars), 1, seed = 99))
  expect_identical(runif(3), untouched)
  # Without a seed the draws continue the stream, and the state they started
  # from is recorded.
  set.seed(5)
  state <- .Random.seed
  third <- simulate(m, 30)
  expect_identical(attr(third, "seed"), state)
  set.seed(5)
  expect_identical(simulate(m, 30)$x, third$x)
})
