# Priors for discriminant analysis, with MASS's meaning, and no argument
# swallowed in silence.

test_that("lda_fit and qda_fit with a prior agree with MASS on held-out data", {
  skip_if_not(has_pkg("MASS"))
  tr <- MASS::Pima.tr; te <- MASS::Pima.te
  for (method in c("lda", "qda")) {
    ours <- get(paste0(method, "_fit"))
    theirs <- getExportedValue("MASS", method)
    for (prior in list(c(0.5, 0.5), c(No = 0.2, Yes = 0.8), c(Yes = 0.9, No = 0.1))) {
      fit <- ours(type ~ ., tr, prior = prior)
      ref <- theirs(type ~ ., tr, prior = unname(prior[if (is.null(names(prior))) 1:2 else c("No", "Yes")]))
      expect_identical(fit$prior, ref$prior)
      p <- predict(fit, te)
      r <- predict(ref, te)
      expect_equal(unname(p$posterior), unname(r$posterior), tolerance = 1e-10)
      expect_identical(p$class, r$class)
      # The same prior given to predict instead gives the same answer.
      later <- predict(ours(type ~ ., tr), te, prior = prior)
      expect_equal(later$posterior, p$posterior, tolerance = 1e-14)
      expect_identical(later$class, p$class)
      rl <- predict(theirs(type ~ ., tr), te, prior = ref$prior)
      expect_equal(unname(later$posterior), unname(rl$posterior), tolerance = 1e-10)
    }
  }
})

test_that("a prior changes the rule's constants only, never the class statistics", {
  X <- as.matrix(iris[, 1:4]); g <- iris$Species
  prior <- c(virginica = 0.5, setosa = 0.2, versicolor = 0.3)
  for (method in c("lda", "qda")) {
    ours <- get(paste0(method, "_fit"))
    base <- ours(X, g)
    fit <- ours(X, g, prior = prior)
    expect_identical(fit$prior, prior[levels(g)])
    for (field in c("counts", "means", "covariance", "covariances", "inverse")) {
      expect_identical(fit[[field]], base[[field]])
    }
    # The class proportions given as a prior are the default fit, bit for bit.
    expect_identical(ours(X, g, prior = base$prior)[names(base)[names(base) != "call"]],
                     base[names(base) != "call"])
  }
  lfit <- lda_fit(X, g, prior = prior)
  lbase <- lda_fit(X, g)
  expect_identical(lfit$coefficients[, 1:4], lbase$coefficients[, 1:4])
  expect_equal(lfit$coefficients[, 5], lbase$coefficients[, 5] - log(lbase$prior) + log(lfit$prior),
               tolerance = 1e-13)
  # The coefficients are the rule predict applies.
  scores <- cbind(X, 1) %*% t(coef(lfit))
  expect_identical(levels(g)[max.col(scores, "first")], as.character(predict(lfit, X, type = "class")))
  qfit <- qda_fit(X, g, prior = prior)
  qbase <- qda_fit(X, g)
  expect_equal(qfit$score_const, qbase$score_const - log(qbase$prior) + log(qfit$prior), tolerance = 1e-13)
  # Extreme priors move the classes the way MASS's do.
  skip_if_not(has_pkg("MASS"))
  tilt <- c(0.01, 0.01, 0.98)
  expect_identical(predict(qbase, X, prior = tilt)$class,
                   predict(MASS::qda(X, g), X, prior = tilt)$class)
  expect_gt(sum(predict(qbase, X, prior = tilt)$class == "virginica"), 50)
})

test_that("malformed priors are refused with the argument named", {
  X <- as.matrix(iris[, 1:4]); g <- iris$Species
  lfit <- lda_fit(X, g)
  cases <- list(
    list(c(0.5, 0.5), "`prior` must be 3 positive numbers summing to 1, one per class ('setosa', 'versicolor', 'virginica'), named or in that order, not 2 values"),
    list(c(0.5, 0.6, -0.1), "`prior` must be positive numbers: class 'virginica' has -0.1"),
    list(c(0.5, 0.5, 0), "`prior` must be positive numbers: class 'virginica' has 0"),
    list(c(0.3, 0.3, 0.3), "`prior` sums to 0.9, not 1"),
    list(c(setosa = 0.2, versicolor = 0.3, virginca = 0.5), "`prior` names 'virginca', which is not a class"),
    list(c(setosa = 0.2, setosa = 0.3, virginica = 0.5), "`prior` names class 'setosa' twice"),
    list(c("a", "b", "c"), "not a character vector"),
    list(c(0.5, NA, 0.5), "named or in that order; value 2 is NA"))
  for (case in cases) {
    for (call in list(quote(lda_fit(X, g, prior = P)), quote(qda_fit(Species ~ ., iris, prior = P)),
                      quote(predict(lfit, X, prior = P)), quote(predict(qda_fit(X, g), X, prior = P)))) {
      expect_input_error(eval(do.call(substitute, list(call, list(P = case[[1]])))), case[[2]])
    }
  }
})

test_that("the package's own functions refuse arguments they do not use", {
  skip_if_not(has_pkg("MASS"))
  err <- expect_input_error(lda_fit(type ~ ., MASS::Pima.tr, priors = c(0.5, 0.5)),
                            "unknown argument: `priors`; `lda_fit()` has no such argument; did you mean `prior`?")
  expect_identical(err$argument, "priors")
  expect_input_error(qda_fit(as.matrix(iris[, 1:4]), iris$Species, shrinkge = 0.1),
                     "unknown argument: `shrinkge`; `qda_fit()` has no such argument; did you mean `shrinkage`?")
  # A prefix of an argument is R's partial matching, not an unused argument.
  expect_identical(qda_fit(as.matrix(iris[, 1:4]), iris$Species, shrink = 0.1)$shrinkage, 0.1)
  expect_input_error(lda_fit(Species ~ ., iris, method = "mle"), "unknown argument: `method`; `lda_fit()` has no such argument")
  expect_input_error(qda_fit(Species ~ ., iris, NULL, na.omit, 0, NULL, 5),
                     "`qda_fit()` was given 1 unnamed argument it does not use")
  # Functions without `...` have R's own refusal.
  expect_error(gmm_fit(faithful, 2, n_start = 3), "unused argument")
  expect_error(hmm_fit(faithful, 2, inits = NULL), "unused argument")
})

test_that("methods of R's generics name what they do not use in a warning", {
  gfit <- gmm_fit(faithful, 2, seed = 1)
  hfit <- hmm_model(c(0.5, 0.5), diag(2), means = c(0, 3), covariances = c(1, 1))
  lfit <- lda_fit(Species ~ ., iris)
  qfit <- qda_fit(Species ~ ., iris)
  calls <- list(
    quote(predict(gfit, faithful, tpye = "class")), quote(logLik(gfit, newdata = faithful)),
    quote(nobs(gfit, 1)), quote(fitted(gfit, "class", extra = 1)), quote(summary(gfit, digits = 3)),
    quote(predict(hfit, c(0, 3), foo = 1)), quote(logLik(hfit, c(0, 3), NULL, 7)),
    quote(simulate(hfit, 5, seed = 1, nsims = 3)), quote(summary(hfit, foo = 1)), quote(nobs(hfit, x = 1)),
    quote(predict(lfit, iris, dimen = 2)), quote(predict(qfit, iris, method = "debiased")),
    quote(coef(lfit, complete = TRUE)), quote(summary(qfit, foo = 1)), quote(nobs(lfit, 2)))
  for (call in calls) {
    w <- expect_warning(eval(call), class = "quorvel_unused_argument")
    expect_s3_class(w, "quorvel_warning")
    expect_match(conditionMessage(w), sprintf("^%s\\(\\): ", as.character(call[[1]])))
  }
  w <- expect_warning(predict(gfit, faithful, tpye = "class"), "`tpye` is not used and is disregarded")
  expect_identical(w$argument, "tpye")
  for (obj in list(gfit, hfit, lfit, qfit, summary(gfit), summary(hfit), summary(lfit), quorvel_control())) {
    expect_warning(capture.output(print(obj, digits = 3)), class = "quorvel_unused_argument")
    expect_silent(capture.output(print(obj)))
  }
})

test_that("the constants for given priors are formed as the trainers form theirs", {
  X <- as.matrix(iris[, 1:4]); g <- iris$Species
  for (shrinkage in c(0, 0.05)) {
    l <- lda_fit(X, g, shrinkage = shrinkage)
    q <- qda_fit(X, g, shrinkage = shrinkage)
    # With the trainers' own priors, the trainers' bits.
    expect_identical(quorvel:::qv_prior_intercepts(unname(l$means), unname(l$coefficients), unname(l$prior)),
                     unname(l$coefficients[, 5]))
    expect_identical(quorvel:::qv_prior_constants(unname(q$covariances), unname(q$prior)), unname(q$score_const))
  }
})
