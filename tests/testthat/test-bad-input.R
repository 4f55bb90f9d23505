# Malformed input through the R functions: every case is refused with a
# classed error whose message names the argument, before the library runs on
# it, and leaves the caller's objects exactly as they were. The cases of
# test-checks.R (the basic types of `x`, `grouping`, `shrinkage`, the starting
# parameters) are not repeated here.

# Objects the calls read: data, fitted models and sequences that look like
# matrices far beyond the library's 32-bit sizes without allocating them
# (compact ALTREP sequences carrying a dim; they also keep the snapshots of
# the objects small).
bad_input_objects <- function() {
  e <- new.env(parent = globalenv())
  local(envir = e, {
    x <- as.matrix(faithful)
    df <- faithful
    ir <- iris
    ir_na <- iris; ir_na[3, 1] <- NA
    X <- as.matrix(iris[, 1:4])
    g <- iris$Species
    const <- cbind(x, flat = 1)
    dup <- cbind(x, copy = x[, "waiting"])
    two_points <- matrix(rep(c(1, 2), each = 10), ncol = 1)
    with_na <- x; with_na[5, 2] <- NaN
    huge <- 1:2^31; dim(huge) <- c(2^30, 2)          # N * p = 2^31
    long_vector <- 1:2^31                             # one column of 2^31 rows
    tall <- 1:2^30; dim(tall) <- c(2^30, 1)           # N * K = 2^31 for two components
    many <- 1:50000                                   # k = N = 50000: N * K = 2.5e9
    wide <- 1:470000; dim(wide) <- c(100, 4700)       # k = 100: K * p * p = 2.2e9
    wide_da <- 1:66000; dim(wide_da) <- c(2, 33000)   # two classes: K * p * p = 2.2e9
    huge_cov <- 1:(2 * 40000^2); dim(huge_cov) <- c(40000, 40000, 2)
    wide_means <- matrix(0, 2, 40000)
    mix <- gmm_model(c(0.5, 0.5), rbind(c(2, 55), c(4.5, 80)), array(c(0.1, 0, 0, 30), c(2, 2, 2)))
    start <- list(weights = c(0.5, 0.5), means = rbind(c(2, 55), c(4.5, 80)),
                  covariances = array(c(0.1, 0, 0, 30), c(2, 2, 2)))
    f <- Species ~ .
    environment(f) <- globalenv()
    lfit <- lda_fit(X, g)
    qfit <- qda_fit(f, iris)
  })
  e
}

test_that("gmm_fit refuses malformed data, k, starts and settings", {
  objects <- bad_input_objects()
  expect_refused(list(
    bad(gmm_fit(matrix(letters[1:6], 3), 1), "x", "not a character vector"),
    bad(gmm_fit(c(TRUE, FALSE, TRUE), 1), "x", "not a logical vector"),
    bad(gmm_fit(NULL, 1), "x", "not NULL"),
    bad(gmm_fit(df[, 0], 1), "x", "has no columns"),
    bad(gmm_fit(x, -1), "k", "at least 1"),
    bad(gmm_fit(x, NA), "k", "whole numbers"),
    bad(gmm_fit(x, list(2)), "k", "whole numbers"),
    bad(gmm_fit(x, factor(2)), "k", "whole numbers"),
    bad(gmm_fit(x, c(2, 2)), "k", "repeated values"),
    bad(gmm_fit(x, 2^31), "k", "at most 2147483647"),
    bad(gmm_fit(two_points, 3), "k", "at least 3 distinct observations; `x` has 2"),
    bad(gmm_fit(two_points, 3, init = "random"), "k", "distinct observations"),
    bad(gmm_fit(two_points, init = rep(1:3, length.out = 20)), "k", "distinct observations"),
    bad(gmm_fit(const, 2), "x", "column 'flat' is constant"),
    bad(gmm_fit(dup, 2), "x", "column 'copy' is a copy of column 'waiting'"),
    bad(gmm_fit(x, 2, init = "spectral"), "init"),
    bad(gmm_fit(x, 2, init = TRUE), "init", "not a logical vector"),
    bad(gmm_fit(x, init = list(weights = 1)), "init", "needs `weights`, `means` and `covariances`"),
    bad(gmm_fit(x, init = rep(0:1, 136)), "init", "integer labels must lie in 1..2 (found 0)"),
    bad(gmm_fit(x, init = local({ s <- start; s$covariances[1, 1, 1] <- NA; s })), "init$covariances"),
    bad(gmm_fit(x, 2, n_init = 0), "n_init"),
    bad(gmm_fit(x, 2, seed = "a"), "seed", "one whole number"),
    bad(gmm_fit(x, 2, seed = 1.5), "seed"),
    bad(gmm_fit(x, 2, control = list(max_iters = 10)), "control", "not 'max_iters'"),
    bad(gmm_fit(x, 2, control = list(max_iter = 0)), "max_iter"),
    bad(gmm_fit(x, 2, validation = letters), "validation", "not a character vector"),
    bad(gmm_fit(x, 2, validation = x[0, ]), "validation", "has 0 rows"),
    bad(gmm_fit(x, 2, validation = with_na), "validation", "NaN is not taken as missing"),
    bad(gmm_fit(huge, 1), "x", "too large for the library's 32-bit sizes (N * p = 2147483648)"),
    bad(gmm_fit(long_vector, 1), "x", "(N * p = 2147483648)"),
    bad(gmm_fit(many, 50000), "k", "(N * K = 2500000000)"),
    bad(gmm_fit(wide, 100), "k", "(K * p * p = 2209000000)"),
    bad(gmm_fit(x, 1, validation = huge), "validation", "(N * p = 2147483648)")
  ), objects)
})

test_that("gmm_model refuses malformed weights, means and covariances", {
  objects <- bad_input_objects()
  expect_refused(list(
    bad(gmm_model("a", 0, 1), "weights"),
    bad(gmm_model(list(1), 0, 1), "weights"),
    bad(gmm_model(factor(1), 0, 1), "weights"),
    bad(gmm_model(numeric(0), numeric(0), numeric(0)), "weights"),
    bad(gmm_model(c(1, -1), rbind(0, 1), c(1, 1)), "weights", "non-negative entries with a positive sum"),
    bad(gmm_model(c(0, 0), rbind(0, 1), c(1, 1)), "weights"),
    bad(gmm_model(c(1, NA), rbind(0, 1), c(1, 1)), "weights"),
    bad(gmm_model(1, "a", 1), "means"),
    bad(gmm_model(1, NA, 1), "means"),
    bad(gmm_model(c(1, 1), matrix(0, 3, 2), array(diag(2), c(2, 2, 2))), "means", "2 x 2 matrix"),
    bad(gmm_model(c(1, 1), matrix(0, 2, 0), array(0, c(0, 0, 2))), "means", "has no columns"),
    bad(gmm_model(1, 0, "a"), "covariances"),
    bad(gmm_model(1, 0, list(1)), "covariances"),
    bad(gmm_model(1, 0, Inf), "covariances"),
    bad(gmm_model(c(1, 1), matrix(0, 2, 2), diag(2)), "covariances", "2 x 2 x 2 array"),
    bad(gmm_model(1, c(0, 0), matrix(c(1, 0.5, 0, 1), 2)), "covariances", "starting covariance 1 is not symmetric"),
    bad(gmm_model(1, c(0, 0), matrix(c(1, 2, 2, 1), 2)), "covariances", "starting covariance 1 is not positive definite"),
    bad(gmm_model(long_vector, 0, 1), "weights", "too large for the library's 32-bit sizes (K = 2147483648)"),
    bad(gmm_model(c(1, 1), wide_means, huge_cov), "covariances", "(K * p * p = 3200000000)")
  ), objects)
})

test_that("predict refuses malformed newdata and types for every model", {
  objects <- bad_input_objects()
  per_model <- list(
    bad(predict(M, letters), "newdata", "not a character vector"),
    bad(predict(M, factor(1:4)), "newdata", "not a factor"),
    bad(predict(M, list(1, 2)), "newdata", "not a list"),
    bad(predict(M, matrix(0, 0, 2)), "newdata", "has 0 rows"),
    bad(predict(M, matrix(0, 3, 0)), "newdata", "has no columns"),
    bad(predict(M, matrix(0, 3, 7)), "newdata", "has 7 columns"),
    bad(predict(M, matrix(NaN, 2, 4)), "newdata", "values (first at row 1, column 1)"),
    bad(predict(M, huge), "newdata", "(N * p = 2147483648)"),
    bad(predict(M, type = "classes"), "type")
  )
  cases <- unlist(lapply(c("mix", "lfit", "qfit"), function(model) {
    lapply(per_model, function(case) {
      case$call <- do.call(substitute, list(case$call, list(M = as.name(model))))
      case
    })
  }), recursive = FALSE)
  expect_refused(c(cases, list(
    # A discriminant model predicts its training data without newdata; a mixture has none.
    bad(predict(mix), "newdata", "is missing"),
    bad(predict(mix, tall), "newdata", "(N * K = 2147483648)"),
    bad(predict(qfit, iris[, 1:3]), "newdata", "object 'Petal.Width' not found"),
    bad(predict(lfit, cbind(X[, 1:3], X[, 1])), "newdata", "do not match the model's")
  )), objects)
})

test_that("lda_fit and qda_fit refuse malformed data, classes and formulas", {
  objects <- bad_input_objects()
  cases <- list()
  for (fit in c("lda_fit", "qda_fit")) {
    cases <- c(cases, lapply(list(
      bad(FIT(letters, 1:26), "x", "not a character vector"),
      bad(FIT(factor(1:4), 1:4), "x", "not a factor"),
      bad(FIT(list(1:3, 4:6), 1:2), "x", "not a list"),
      bad(FIT(X[0, ], g[0]), "x", "has 0 rows"),
      bad(FIT(X[, 0], g), "x", "has no columns"),
      bad(FIT(X), "grouping", "is missing"),
      bad(FIT(X, rep(c(1, 3), 75)), "grouping", "integer labels must lie in 1..2 (found 3)"),
      bad(FIT(X, g, shrinkage = -1), "shrinkage"),
      bad(FIT("Species ~ .", iris), "x"),
      bad(FIT(Species ~ nothing, iris), "formula", "object 'nothing' not found"),
      bad(FIT(Species ~ ., "iris"), "data", "must be a data frame"),
      bad(FIT(~ Sepal.Length, iris), "formula", "needs a response"),
      bad(FIT(Species ~ ., ir_na), "data", "missing values"),
      bad(FIT(huge, 1:2), "x", "(N * p = 2147483648)"),
      bad(FIT(wide_da, 1:2), "x", "(K * p * p = 2178000000)")
    ), function(case) {
      case$call[[1]] <- as.name(fit)
      case
    }))
  }
  cases <- c(cases, list(
    bad(lda_fit(const, rep(1:2, 136)), "x", "column 'flat' is constant", class = "quorvel_singular_covariance"),
    bad(qda_fit(dup, rep(1:2, 136)), "x", "column 'copy' is a copy of column 'waiting'",
        class = "quorvel_singular_covariance"),
    bad(qda_fit(X[c(1:10, 51:53), ], factor(rep(c("a", "b"), c(10, 3)))), "grouping", "class 'b' has 3 observations")
  ))
  expect_refused(cases, objects)
})

test_that("sizes beyond 32 bits are refused on the dimensions, without allocating the data", {
  objects <- bad_input_objects()
  calls <- list(quote(gmm_fit(huge, 1)), quote(gmm_fit(long_vector, 1)), quote(predict(mix, tall)),
                quote(predict(qfit, huge)), quote(lda_fit(huge, 1:2)), quote(gmm_model(long_vector, 0, 1)),
                quote(gmm_model(c(1, 1), wide_means, huge_cov)))
  for (call in calls) {
    used <- gc(reset = TRUE)["Vcells", "used"]
    expect_error(eval(call, objects), class = "quorvel_input_error")
    peak_bytes <- (gc()["Vcells", "max used"] - used) * 8
    # Any scan or copy of the data would take gigabytes.
    expect_lt(peak_bytes, 2^28, label = paste(deparse(call), "peak allocation"))
  }
})

test_that("missing values in a formula's data are refused by default and dropped on request", {
  ir <- iris; ir[3, 1] <- NA
  expect_input_error(qda_fit(Species ~ ., ir), "`data` has missing values")
  expect_identical(qda_fit(Species ~ ., ir, na.action = stats::na.omit)$n, 149L)
})

test_that("the HMM functions refuse malformed data, lengths, models and settings", {
  objects <- bad_input_objects()
  local(envir = objects, {
    m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(2, 55), c(4.5, 80)),
                   covariances = array(c(0.1, 0, 0, 30), c(2, 2, 2)))
    A_bad <- rbind(c(0.9, 0.1), c(0.2, 0.7))
  })
  expect_refused(list(
    bad(hmm_fit(letters, 2), "x", "not a character vector"),
    # A factor column is categorical (see test-emissions.R); a date column has no emission.
    bad(hmm_fit(transform(ir, day = Sys.Date()), 2), "x", "column 'day'"),
    bad(hmm_fit(x[0, ], 1), "x", "has 0 rows"),
    bad(hmm_fit(x, 2, lengths = c(100, 100)), "lengths", "sum to 200 but `x` has 272 rows"),
    bad(hmm_fit(x, 2, lengths = c(271, 1)), "lengths", "has 1 observation"),
    bad(hmm_fit(x, 2, lengths = 272.5), "lengths", "whole numbers"),
    bad(hmm_fit(x, 2, lengths = c(-1, 273)), "lengths", "between 1 and"),
    bad(hmm_fit(x, 0), "k", "at least 1"),
    bad(hmm_fit(x, 300), "k", "need at least 300 observations"),
    bad(hmm_fit(x, 2, n_init = 0), "n_init"),
    bad(hmm_fit(x, 2, validation = letters), "validation", "not a character vector"),
    bad(hmm_fit(x, 2, control = list(max_iter = 0)), "max_iter"),
    bad(hmm_fit(x, 2, cores = 0), "cores"),
    bad(hmm_fit(huge, 1), "x", "(N * p = 2147483648)"),
    bad(hmm_fit(x, 2, init = list(init_probs = 1)), "init", "needs `init_probs`"),
    bad(hmm_model(c(0.5, 0.5), A_bad, rbind(0, 1), c(1, 1)), "transitions", "row 2 of `transitions` sums to 0.9, not 1"),
    bad(hmm_model(c(0.5, 0.6), rbind(c(0.9, 0.1), c(0.2, 0.8)), rbind(0, 1), c(1, 1)), "init_probs", "sums to 1.1"),
    bad(hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), rbind(0, 1), c(1, -1)), "covariances",
        "starting covariance 2 is not positive definite"),
    bad(hmm_posterior(m, letters), "x", "not a character vector"),
    bad(hmm_posterior(m, x, lengths = 5), "lengths", "sum to 5"),
    bad(hmm_decode(m, x, method = "best"), "method", "must be one of"),
    bad(hmm_emissions(m, x[, 1]), "x", "has 1 columns"),
    bad(simulate(m), "nsim", "is missing"),
    bad(simulate(m, -1), "nsim"),
    bad(logLik(m, x, lengths = c(1, 2)), "lengths", "sum to 3"),
    bad(predict(m, x, type = "states_please"), "type", "must be one of")
  ), objects)
})
