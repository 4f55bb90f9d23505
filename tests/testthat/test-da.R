# LDA and QDA through the R interface, against MASS and R's own statistics.

test_that("QDA on iris: statistics, classes and posteriors agree with R and MASS", {
  skip_if_not(has_pkg("MASS"))
  fit <- qda_fit(Species ~ ., iris)
  expect_s3_class(fit, "quorvel_qda")
  X <- as.matrix(iris[, 1:4])
  for (k in 1:3) {
    rows <- iris$Species == levels(iris$Species)[k]
    expect_equal(unname(fit$means[k, ]), unname(colMeans(X[rows, ])), tolerance = 1e-14)
    expect_equal(unname(fit$covariances[, , k]), unname(cov(X[rows, ])), tolerance = 1e-13)
  }
  expect_equal(unname(fit$prior), rep(1 / 3, 3))
  ref <- predict(MASS::qda(Species ~ ., iris), iris)
  pred <- predict(fit, iris)
  expect_identical(pred$class, ref$class)
  expect_identical(levels(pred$class), levels(iris$Species))
  expect_equal(unname(pred$posterior), unname(ref$posterior), tolerance = 1e-8)
  expect_equal(colnames(pred$posterior), levels(iris$Species))
  expect_identical(predict(fit, type = "class"), pred$class)  # training data found again
})

test_that("QDA on a held-out split agrees with MASS class by class", {
  skip_if_not(has_pkg("MASS"))
  set.seed(42)
  train <- sample(nrow(iris), 100)
  fit <- qda_fit(iris[train, 1:4], iris$Species[train])
  ref <- predict(MASS::qda(iris[train, 1:4], iris$Species[train]), iris[-train, 1:4])$class
  expect_identical(predict(fit, iris[-train, 1:4], type = "class"), ref)
})

test_that("LDA on iris agrees with MASS with the class proportions as priors", {
  skip_if_not(has_pkg("MASS"))
  set.seed(7)
  train <- sample(nrow(iris), 120)
  d <- iris[train, ]
  fit <- lda_fit(Species ~ ., d)
  X <- as.matrix(d[, 1:4]); g <- d$Species
  pooled <- Reduce(`+`, lapply(levels(g), function(l) {
    Xi <- X[g == l, , drop = FALSE]; crossprod(sweep(Xi, 2, colMeans(Xi)))
  })) / (nrow(X) - 3)
  expect_equal(unname(fit$covariance), unname(pooled), tolerance = 1e-13)
  expect_equal(unname(fit$prior), as.numeric(table(g)) / nrow(X))
  mref <- MASS::lda(Species ~ ., d, prior = as.numeric(table(g)) / nrow(X))
  ref <- predict(mref, iris[-train, ])
  pred <- predict(fit, iris[-train, ])
  expect_identical(pred$class, ref$class)
  expect_equal(unname(pred$posterior), unname(ref$posterior), tolerance = 1e-8)
  # The coefficients give the same rule: x . w_k + c_k.
  cf <- coef(fit)
  expect_identical(colnames(cf), c(colnames(X), "(Intercept)"))
  scores <- cbind(as.matrix(iris[-train, 1:4]), 1) %*% t(cf)
  expect_identical(levels(g)[max.col(scores, "first")], as.character(pred$class))
})

test_that("shrinkage of 1 makes every covariance the identity", {
  fit <- qda_fit(iris[, 1:4], iris$Species, shrinkage = 1)
  for (k in 1:3) expect_equal(unname(fit$covariances[, , k]), diag(4))
  expect_equal(unname(fit$score_const), log(rep(1 / 3, 3)))
  lfit <- lda_fit(iris[, 1:4], iris$Species, shrinkage = 1)
  expect_equal(unname(lfit$covariance), diag(4))
  expect_equal(unname(lfit$coefficients[, 1:4]), unname(lfit$means))
})

test_that("too small or singular classes give clear errors; shrinkage rescues them", {
  d <- iris[c(1:50, 51:53, 101:150), ]
  expect_input_error(qda_fit(Species ~ ., d), "class 'versicolor' has 3 observations; QDA needs at least p + 1 = 5, or use shrinkage > 0")
  expect_s3_class(qda_fit(Species ~ ., d, shrinkage = 0.1), "quorvel_qda")
  one <- iris[c(1:50, 51, 101:150), ]
  expect_input_error(qda_fit(Species ~ ., one, shrinkage = 0.5), "has 1 observation; QDA needs at least 2")
  flat <- iris; flat$Sepal.Width[flat$Species == "versicolor"] <- 3
  err <- expect_error(qda_fit(Species ~ ., flat), class = "quorvel_singular_covariance")
  expect_match(conditionMessage(err), "class 'versicolor'")
  expect_identical(err$class_index, 2L)
  dup <- cbind(iris[, 1:4], copy = iris$Sepal.Length)
  expect_error(lda_fit(dup, iris$Species), class = "quorvel_singular_covariance")
  expect_s3_class(lda_fit(dup, iris$Species, shrinkage = 0.01), "quorvel_lda")
  expect_input_error(lda_fit(iris[1:3, 1:4], factor(c("a", "b", "c"))), "more observations than classes")
})

test_that("empty factor levels are dropped with a warning and classes keep the training levels", {
  g <- factor(as.character(iris$Species), levels = c("setosa", "none", "versicolor", "virginica"))
  expect_warning(fit <- qda_fit(iris[, 1:4], g), "empty levels, dropped: 'none'")
  expect_identical(fit$lev, c("setosa", "versicolor", "virginica"))
  expect_identical(levels(predict(fit, iris[1:3, 1:4], type = "class")), fit$lev)
})

test_that("integer labels 1..K work and name their classes", {
  fit <- lda_fit(as.matrix(iris[, 1:4]), as.integer(iris$Species))
  expect_identical(fit$lev, c("1", "2", "3"))
  expect_equal(mean(as.integer(predict(fit, as.matrix(iris[, 1:4]), type = "class")) ==
                      as.integer(iris$Species)), 0.98)
})

test_that("newdata is checked against the model", {
  fit <- qda_fit(iris[, 1:4], iris$Species)
  expect_input_error(predict(fit, iris[, 1:3]), "`newdata` has 3 columns but the model was trained on 4")
  expect_input_error(predict(fit, matrix(NA_real_, 1, 4)), "`newdata` has 4 missing")
  swapped <- iris[, 4:1]
  expect_identical(predict(fit, swapped, type = "class"), predict(fit, iris[, 1:4], type = "class"))
})

test_that("print, summary and plot run on both models", {
  for (fit in list(lda_fit(Species ~ ., iris), qda_fit(Species ~ ., iris))) {
    expect_output(print(fit), "discriminant analysis with 3 classes")
    expect_output(print(summary(fit)), "Class means")
    f <- tempfile(fileext = ".png")
    grDevices::png(f)
    expect_invisible(plot(fit, iris, dims = c("Petal.Length", "Petal.Width"), grid = 50))
    grDevices::dev.off()
    expect_gt(file.size(f), 1000)
  }
  expect_equal(nobs(qda_fit(Species ~ ., iris)), 150)
})
