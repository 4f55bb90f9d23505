# New data is matched to a model's columns by name when both are named, by
# position otherwise, in every function that takes data.

test_that("a mixture predicts data frames with its columns in any order, ignoring others", {
  fit <- gmm_fit(USArrests, 2, seed = 1)
  ref <- predict(fit, USArrests)
  expect_identical(predict(fit, USArrests[, 4:1]), ref)
  expect_identical(predict(fit, cbind(state = rownames(USArrests), USArrests[, c(3, 1, 4, 2)])), ref)
  expect_identical(predict(fit, as.matrix(USArrests)[, 4:1]), ref)
  # Unnamed data is taken by position.
  expect_identical(unname(predict(fit, unname(as.matrix(USArrests)))$posterior), unname(ref$posterior))
  err <- expect_input_error(predict(fit, USArrests[, c("Murder", "UrbanPop", "Rape")]),
                            "`newdata` has 3 columns but the mixture has 4 dimensions: 'Assault' is missing")
  expect_identical(err$argument, "newdata")
  expect_input_error(predict(fit, cbind(USArrests[, -2], Assults = 1)),
                     "`newdata` columns do not match the model's: 'Assault' is missing")
  expect_input_error(predict(fit, unname(as.matrix(USArrests))[, 1:3]), "`newdata` has 3 columns but the mixture has 4")
})

test_that("a model fitted on unnamed columns takes new data by position, whatever its names", {
  x <- unname(as.matrix(faithful))
  fit <- gmm_fit(x, 2, seed = 1)
  expect_false(fit$columns_named)
  expect_identical(colnames(fit$means), c("x1", "x2"))
  expect_identical(predict(fit, faithful)$logdens, predict(fit, x)$logdens)
  m <- gmm_model(c(0.5, 0.5), rbind(c(2, 55), c(4.5, 80)), array(c(0.1, 0, 0, 30), c(2, 2, 2)))
  expect_identical(predict(m, faithful[, 2:1])$logdens, predict(m, as.matrix(faithful[, 2:1]))$logdens)
  named <- gmm_model(c(0.5, 0.5), rbind(c(eruptions = 2, waiting = 55), c(4.5, 80)),
                     array(c(0.1, 0, 0, 30), c(2, 2, 2)))
  expect_true(named$columns_named)
  expect_identical(predict(named, faithful[, 2:1])$logdens, predict(named, faithful)$logdens)
})

test_that("every HMM function that takes data matches its columns by name", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)),
                 means = rbind(c(eruptions = 2, waiting = 55), c(4.5, 80)),
                 covariances = array(c(0.1, 0, 0, 30), c(2, 2, 2)))
  fit <- hmm_fit(faithful, 2, seed = 1)
  swapped <- cbind(extra = 1, faithful[, 2:1])
  calls <- list(
    function(o, d) hmm_posterior(o, d, lengths = c(100, 172), pairwise = TRUE),
    function(o, d) hmm_emissions(o, d),
    function(o, d) hmm_emissions(o, d, log = TRUE),
    function(o, d) hmm_decode(o, d),
    function(o, d) hmm_decode(o, d, method = "posterior"),
    function(o, d) predict(o, d, type = "posterior"),
    function(o, d) predict(o, d),
    function(o, d) logLik(o, newdata = d))
  for (object in list(m, fit)) {
    for (f in calls) {
      expect_identical(f(object, swapped), f(object, faithful))
      expect_identical(f(object, as.matrix(swapped)), f(object, faithful))
      expect_input_error(f(object, faithful[, 2, drop = FALSE]), "'eruptions' is missing")
    }
  }
  # By position when the data is unnamed.
  expect_identical(unname(hmm_emissions(fit, unname(as.matrix(faithful)))), unname(hmm_emissions(fit, faithful)))
  expect_input_error(hmm_decode(fit, unname(as.matrix(faithful))[, 1]), "`x` has 1 columns but the model has 2 dimensions")
})

test_that("discriminant models match matrix columns by name too", {
  X <- as.matrix(iris[, 1:4])
  for (fit in list(qda_fit(X, iris$Species), lda_fit(X, iris$Species))) {
    ref <- predict(fit, X)
    expect_identical(predict(fit, X[, 4:1]), ref)
    expect_identical(predict(fit, cbind(X, junk = 0)), ref)
    expect_identical(predict(fit, unname(X)), ref)
    expect_input_error(predict(fit, X[, -2]), "'Sepal.Width' is missing")
  }
  unnamed <- qda_fit(unname(X), iris$Species)
  expect_identical(predict(unnamed, X[, 4:1])$posterior, predict(unnamed, unname(X[, 4:1]))$posterior)
})

test_that("validation data is matched to the training columns by name too", {
  a <- gmm_fit(faithful, 2, validation = faithful[1:60, ], seed = 2)
  b <- gmm_fit(faithful, 2, validation = cbind(faithful[1:60, 2:1], extra = 0), seed = 2)
  expect_identical(b$means, a$means)
  expect_identical(b$loglik, a$loglik)
  expect_input_error(gmm_fit(faithful, 2, validation = faithful[1:60, "waiting", drop = FALSE]),
                     "`validation` has 1 columns but `x` has 2: 'eruptions' is missing")
  h1 <- hmm_fit(faithful, 2, validation = list(x = faithful[1:60, ], lengths = c(30, 30)), seed = 2)
  h2 <- hmm_fit(faithful, 2, validation = list(x = faithful[1:60, 2:1], lengths = c(30, 30)), seed = 2)
  expect_identical(h2$transitions, h1$transitions)
  expect_identical(hmm_fit(faithful, 2, validation = faithful[1:60, 2:1], seed = 2)$means,
                   hmm_fit(faithful, 2, validation = faithful[1:60, ], seed = 2)$means)
  expect_input_error(hmm_fit(faithful, 2, validation = list(x = faithful[1:60, 1, drop = FALSE])),
                     "`validation$x` has 1 columns but `x` has 2: 'waiting' is missing")
})
