# Every condition comes from one constructor, with its class chain and the
# argument it is about; inputs no start can fix are input errors in the
# user's terms.

condition_of <- function(expr) tryCatch(expr, condition = function(c) c)

test_that("inputs that no start can fix are input errors naming what the user passed", {
  x <- as.matrix(faithful)
  cases <- list(
    # One observation: no covariance, whatever the start.
    list(quote(gmm_fit(faithful[1, ], 1)), "k", "`k` = 1 component in 2 dimensions needs at least 3 observations (p + 1 = 3 each); `x` has 1"),
    list(quote(gmm_fit(5, 1)), "k", "needs at least 2 observations (p + 1 = 2 each); `x` has 1"),
    list(quote(gmm_fit(faithful[1:5, ], 2)), "k", "`k` = 2 components in 2 dimensions need at least 6 observations"),
    list(quote(gmm_fit(faithful[1:3, ], 2, shrinkage = 0.1, init = "random")), "k", "need at least 4 observations (2, with shrinkage, each)"),
    list(quote(hmm_fit(faithful[1:5, ], 2)), "k", "`k` = 2 states in 2 dimensions need at least 6 observations"),
    list(quote(hmm_fit(5, 1)), "lengths", "sequence 1 of `lengths` has 1 observation; each training sequence needs at least 2"),
    # Constant columns make every state's covariance singular.
    list(quote(hmm_fit(cbind(faithful, flat = 1), 2, seed = 1)), "x", "column 'flat' is constant, so every state's covariance is singular"),
    list(quote(hmm_fit(cbind(faithful, copy = faithful$waiting), 2, seed = 1)), "x", "column 'copy' is a copy of column 'waiting'"),
    # Data whose scale overflows (or underflows) double precision.
    list(quote(gmm_fit(x * 1e200, 2, seed = 1)), "x", "`x`: column 'eruptions' spans 3.5e+200, so its sums of squares overflow double precision; rescale it"),
    list(quote(hmm_fit(x * 1e200, 2, seed = 1)), "x", "sums of squares overflow double precision"),
    list(quote(gmm_fit(x * 1e-170, 2, seed = 1)), "x", "so its squares underflow double precision"),
    # Starting labels the user gave.
    list(quote(gmm_fit(x, init = c(rep(1L, 271), 2L))), "init", "`init`: starting cluster 2 has 1 observation; each needs at least 3"),
    list(quote(hmm_fit(x, init = c(rep(1L, 270), 2L, 2L))), "init", "`init`: starting cluster 2 has 2 observations; each state needs at least p + 1 = 3"))
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "quorvel_input_error")
    expect_false(inherits(err, "quorvel_start_error"))
    expect_identical(err$argument, case[[2]])
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
    expect_no_match(conditionMessage(err), "starting cluster has", fixed = TRUE)
  }
  # With shrinkage a tiny scale has covariances, and is not refused.
  labels <- ifelse(faithful$eruptions > 3, 2L, 1L)
  expect_s3_class(suppressWarnings(gmm_fit(x * 1e-170, init = labels, shrinkage = 0.1)), "quorvel_gmm")
})

test_that("a drawn start that fails does not blame `init`, which the user did not pass", {
  set.seed(2)
  few <- rbind(matrix(rnorm(80), 40, 2), matrix(100, 2, 2))
  for (err in list(condition_of(gmm_fit(few, 2, seed = 1)), condition_of(hmm_fit(few, 2, seed = 1)))) {
    expect_s3_class(err, "quorvel_start_error")
    expect_s3_class(err, "quorvel_error")
    expect_identical(err$argument, "k")
    expect_match(conditionMessage(err), "starting cluster", fixed = TRUE)
    expect_match(conditionMessage(err), "has 2 observations", fixed = TRUE)
    expect_no_match(conditionMessage(err), "`init`:", fixed = TRUE)
  }
})

test_that("every condition has the package's class chain and an argument field", {
  skip_if_not(has_pkg("MASS"))
  lfit <- lda_fit(Species ~ ., iris)
  broken <- lfit; broken$covariance[] <- 0
  st <- list(weights = c(0.5, 0.5), means = rbind(c(2, 55), c(1e4, 1e4)),
             covariances = array(c(0.1, 0.5, 0.5, 40, 1e-3, 0, 0, 1e-3), c(2, 2, 2)))
  m <- hmm_model(c(1, 0), diag(2), means = c(0, 40), covariances = c(1, 1))
  g <- factor(as.character(iris$Species), levels = c("setosa", "none", "versicolor", "virginica"))
  conds <- list(
    condition_of(gmm_fit(letters, 2)),
    condition_of(gmm_fit(faithful, init = st)),
    condition_of(predict(broken, iris)),
    condition_of(lda_fit(cbind(iris[, 1:4], flat = 1), iris$Species)),
    condition_of(hmm_posterior(m, c(0, 1e200))),
    condition_of(fitted(gmm_model(1, 0, 1))),
    condition_of(qda_fit(iris[, 1:4], g)),
    condition_of(predict(lfit, iris, foo = 1)),
    condition_of(logLik(m, c(0, 1e200))))
  for (cond in conds) {
    expect_true(inherits(cond, "quorvel_error") || inherits(cond, "quorvel_warning"),
                label = paste(class(cond), collapse = "/"))
    expect_true("argument" %in% names(cond))
    expect_null(conditionCall(cond))
  }
  # The singular pooled covariance at prediction is a status error like the others.
  expect_s3_class(conds[[3]], "quorvel_singular_covariance")
  expect_s3_class(conds[[3]], "quorvel_status_error")
  expect_identical(conds[[3]]$argument, "object")
  expect_s3_class(conds[[2]], "quorvel_empty_component")
  expect_identical(conds[[6]]$argument, "object")
})

test_that("no condition of the package is built by hand", {
  ns <- asNamespace("quorvel")
  for (name in ls(ns, all.names = TRUE)) {
    f <- get(name, ns)
    if (!is.function(f) || name %in% c("qv_condition", "qv_abort", "qv_warn")) next
    body <- paste(deparse(f), collapse = "\n")
    expect_no_match(body, "(stop|warning)\\(\"", label = name)
    expect_no_match(body, "structure\\(class = c\\([^)]*condition", label = name)
    expect_no_match(body, "call\\. = FALSE", label = name)
  }
})
