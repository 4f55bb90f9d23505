# Degenerate scales and overflow: a result that is not finite is never
# returned as a success. Each case is a call and the condition it must raise.
# Which status error a nearly singular covariance gives (singular, or not
# finite) is LAPACK's rounding, so those cases ask only for a status error.

set.seed(1)
stress_x <- matrix(rnorm(400), 200, 2)
stress_g <- factor(rep(c("a", "b"), 100))
set.seed(2)
stress_a <- rnorm(100)

stress_cases <- list(
  list("QDA on nearly collinear columns",
       quote(qda_fit(cbind(stress_a, stress_a + rnorm(100, sd = 1e-12)), factor(rep(c("a", "b"), 50)))),
       "quorvel_status_error"),
  list("LDA at 1e300", quote(lda_fit(stress_x * 1e300, stress_g)), "quorvel_status_error"),
  list("QDA at 1e300", quote(qda_fit(stress_x * 1e300, stress_g)), "quorvel_status_error"),
  list("mixture predict at 1e200", quote(predict(gmm_fit(stress_x, 2, seed = 1), matrix(1e200, 1, 2))),
       "quorvel_far_observation", "warning"),
  list("QDA predict at 1e300", quote(predict(qda_fit(stress_x, stress_g), stress_x * 1e300)),
       "quorvel_far_observation", "warning"),
  list("LDA predict at 1e300", quote(predict(lda_fit(stress_x, stress_g), stress_x * 1e300, type = "class")),
       "quorvel_far_observation", "warning"))

# Mixtures of the constrained families at extreme scales: their densities are
# taken in log space from the family's own parameters, so the fit is that of
# the data at scale 1 with every log density shifted by -p log s (up to where
# EM stops), never a log-likelihood of -Inf returned as a success.
test_that("constrained mixtures at extreme scales fit with the log-likelihood of the rescaled data", {
  base <- list()
  for (fam in c("diag", "spherical", "tied")) base[[fam]] <- suppressWarnings(gmm_fit(stress_x, 2, covariance = fam, seed = 1))
  cases <- list(list("diag", c(1e-150, 1e-150)), list("diag", c(1e150, 1e150)), list("spherical", c(1e-150, 1e-150)),
                list("tied", c(1e150, 1e150)), list("diag", c(1e-150, 1e150)))
  for (case in cases) {
    fit <- suppressWarnings(gmm_fit(stress_x %*% diag(case[[2]]), 2, covariance = case[[1]], seed = 1))
    want <- base[[case[[1]]]]$loglik - nrow(stress_x) * sum(log(case[[2]]))
    label <- sprintf("%s at scales %s", case[[1]], paste(format(case[[2]]), collapse = ", "))
    expect_true(is.finite(fit$loglik) && all(is.finite(fit$means)), label = label)
    expect_lt(abs(fit$loglik - want), 0.01 * abs(base[[case[[1]]]]$loglik), label = label)
  }
  many <- suppressWarnings(gmm_fit(stress_x * 1e-150, 1:3, covariance = "diag", seed = 1))
  expect_true(all(is.finite(many$bic$loglik)))
})

test_that("non-finite fits and predictions are refused or warned about, never returned silently", {
  for (case in stress_cases) {
    kind <- if (length(case) > 3L) case[[4]] else "error"
    # Other warnings (a fit that did not converge) are not the point here.
    got <- NULL
    tryCatch(withCallingHandlers(eval(case[[2]]), warning = function(w) {
      if (kind == "warning" && inherits(w, case[[3]])) got <<- w
      invokeRestart("muffleWarning")
    }), error = function(e) got <<- e)
    expect_true(inherits(got, case[[3]]),
                label = sprintf("%s gave %s, not a %s", case[[1]],
                                if (is.null(got)) "no condition" else paste(class(got), collapse = "/"), case[[3]]))
    if (kind == "error") expect_true(inherits(got, "quorvel_error"), label = case[[1]])
  }
})

test_that("observations with no finite score get no class, and the warning counts them all", {
  for (fit in list(qda_fit(stress_x, stress_g), lda_fit(stress_x, stress_g))) {
    w <- NULL
    p <- withCallingHandlers(predict(fit, rbind(stress_x[1:3, ], stress_x * 1e300)),
                             warning = function(e) { w <<- conditionMessage(e); invokeRestart("muffleWarning") })
    far <- c(rep(FALSE, 3), rep(TRUE, 200))
    expect_identical(is.na(p$class), far)
    expect_identical(is.na(p$posterior[, 1]), far)
    expect_match(w, "^200 observations lie so far")
  }
})

test_that("the log-space pass does not call NaN posteriors a success", {
  r <- quorvel:::qv_hmm_log_pass(matrix(c(-1.875, .Machine$double.xmax, -.Machine$double.xmax, -.Machine$double.xmax)),
                                 1, matrix(1))
  expect_true(r$status != 0L || all(is.finite(r$gamma)))
  expect_identical(r$status, 4L)
})

test_that("a failed determinant is reported through R, not printed to standard output", {
  # The library's line goes to file descriptor 1, which only a child's output shows.
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", "-e", shQuote(paste(
    "suppressWarnings(library(quorvel)); set.seed(1); x <- matrix(rnorm(400), 200, 2) * 1e300;",
    "e <- tryCatch(qda_fit(x, factor(rep(c('a', 'b'), 100))), error = function(e) e); cat(class(e)[1], '\\n')"))),
    stdout = TRUE, stderr = FALSE, env = sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep))))
  expect_false(any(grepl("Failed to compute", out)), label = paste(out, collapse = " / "))
  expect_true(any(grepl("^quorvel_(nonfinite_model|singular_covariance)", out)), label = paste(out, collapse = " / "))
})
