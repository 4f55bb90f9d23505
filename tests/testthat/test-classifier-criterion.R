# The classifiers choose each class's model by BIC or ICL, as the fits do.

test_that("a mixture classifier's classes are chosen by the criterion asked for", {
  x <- as.matrix(iris[, 1:4])
  for (crit in c("BIC", "ICL")) {
    fit <- gmm_classifier(x, iris$Species, k = 1:3, covariance = c("full", "diag"), seed = 1, criterion = crit)
    expect_identical(fit$criterion, crit)
    for (cl in levels(iris$Species)) {
      f <- fit$fits[[cl]]
      expect_identical(f$criterion, crit)
      alone <- gmm_fit(x[iris$Species == cl, ], k = 1:3, covariance = c("full", "diag"), seed = fit$seeds[[cl]],
                       criterion = crit)
      expect_identical(f$k, alone$k)
      expect_identical(f$covariance_type, alone$covariance_type)
      expect_identical(f$loglik, alone$loglik)
      best <- which.min(f$bic[[crit]])
      expect_identical(c(f$k, f$covariance_type), c(f$bic$k[best], f$bic$covariance[best]))
    }
  }
  # The formula method takes it too, and BIC is the default.
  expect_identical(gmm_classifier(Species ~ ., iris, k = 1:2, seed = 1)$criterion, "BIC")
  expect_identical(gmm_classifier(Species ~ ., iris, k = 1:2, seed = 1, criterion = "ICL")$fits$setosa$criterion, "ICL")
})

test_that("a sequence classifier's classes are chosen by the criterion asked for", {
  slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), c(-1, 1), c(0.5, 0.5))
  fast <- hmm_model(c(0.5, 0.5), rbind(c(0.2, 0.8), c(0.8, 0.2)), c(-1, 1), c(0.5, 0.5))
  seqs <- c(lapply(1:5, function(i) simulate(slow, 40, seed = i)$x), lapply(1:5, function(i) simulate(fast, 40, seed = 10 + i)$x))
  labels <- rep(c("slow", "fast"), each = 5)
  fit <- hmm_classifier(seqs, labels, k = 2, covariance = c("full", "spherical"), seed = 1, criterion = "ICL")
  expect_identical(fit$criterion, "ICL")
  for (f in fit$fits) {
    expect_identical(f$criterion, "ICL")
    expect_identical(f$covariance_type, f$bic$covariance[which.min(f$bic$ICL)])
  }
})

test_that("an unknown criterion is an input error naming it", {
  for (call in list(quote(gmm_classifier(Species ~ ., iris, k = 1:2, criterion = "AIC")),
                    quote(hmm_classifier(list(1:5, 2:6), c("a", "b"), k = 1, criterion = "AIC")))) {
    err <- tryCatch(eval(call), quorvel_input_error = function(e) e)
    expect_s3_class(err, "quorvel_input_error")
    expect_identical(err$argument, "criterion")
  }
})
