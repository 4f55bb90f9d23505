# Missing values (NA) in the data of the mixtures: checked, counted, said in
# one message per call, and the data the starts are drawn from. The library
# marginalises them inside EM: each row's density is the Gaussian density of
# its observed coordinates, and the M-step takes the conditional expectations
# of the missing ones (see ?quorvel_missing).

#' Missing values in mixture fits
#'
#' [gmm_fit()], [predict.quorvel_gmm()] and the methods of fitted mixtures
#' take data with missing values (`NA`) in any coordinates, for every
#' covariance family. A missing value is treated as missing at random and
#' marginalised exactly inside EM; no row is dropped and nothing is imputed
#' in the fit.
#'
#' **Densities.** A row whose observed coordinates are `o` and missing ones
#' `m` has, under a component of mean `mu` and covariance `S`, the density of
#' its observed block: the normal density of `x_o` with mean `mu_o` and
#' covariance `S_oo`. A row with every coordinate missing has density 1 (log
#' density 0) and the component weights as its responsibilities. Rows are
#' grouped by missingness pattern (the set of observed coordinates), the
#' patterns numbered in the order of their first row; each pattern and
#' component has its own Cholesky factor `S_oo = R'R`. The mixture log
#' density of a row is the log-sum-exp of `log pi_k` plus the component log
#' densities; `logLik()` is their sum over the rows.
#'
#' **M-step.** With responsibilities `r_ik` from the E-step and the current
#' parameters, the missing block of row `i` under component `k` has the
#' conditional mean `xhat_m = mu_m + S_mo S_oo^-1 (x_o - mu_o)` and the
#' conditional covariance `C = S_mm - S_mo S_oo^-1 S_om` (zero on observed
#' coordinates). The textbook EM for incomplete multivariate normal data,
#' weighted by the responsibilities, gives `w_k = sum_i r_ik`,
#' `mu_k = sum_i r_ik xhat_ik / w_k` and
#' `S_k = sum_i r_ik ((xhat_ik - mu_k)(xhat_ik - mu_k)' + C_ik) / w_k`.
#' The diag family keeps the diagonal of that (`v_kj = sum_i r_ik
#' ((xhat_ikj - mu_kj)^2 + [j missing] v_kj) / w_k`, the conditional mean of a
#' missing coordinate being its component mean), the spherical family its
#' mean over the coordinates, and the tied family pools the sums of every
#' component over `N`. `shrinkage` then applies as with complete data.
#' Every sum runs over the rows in their order (the conditional covariances
#' added pattern by pattern, each pattern's total responsibility times its
#' `C`), so a fit has the same bits on any number of threads.
#'
#' **Starts.** The k-means (or random) start is drawn from the rows with no
#' missing value when there are enough of them for the families' starting
#' clusters, else from the data with each missing value replaced by its
#' column's mean (said in `fit$missing_start`: `"complete rows"` or
#' `"mean-imputed"`); starting labels are matched to the mean-imputed rows.
#'
#' **Counts and messages.** `fit$missing` is `c(values =, rows =)`: the
#' missing values and the rows with at least one; `print()` and `summary()`
#' show them. Data with missing values given as a matrix or data frame give
#' one message of class `quorvel_missing_message` per call, which
#' [suppressMessages()] silences.
#'
#' **Refused.** `NaN` is not taken as missing (it is the result of a failed
#' computation more often than a gap): data with `NaN` are refused, as are
#' infinite values and a column with no observed value. For the full and
#' tied families every pair of columns must be observed together in some row
#' (else their covariance is not determined by the data).
#'
#' **HMMs.** In [hmm_fit()], [hmm_posterior()], [hmm_decode()] and the
#' methods of HMMs, a step with missing coordinates has the emission density
#' of its observed ones under each state, and a step with none observed has
#' density 1: the chain advances through it and it says nothing of the
#' state, so a gap keeps the time between its neighbours. Baum-Welch's
#' emission update is the M-step above with the state posteriors as weights
#' (the steps of every sequence in order).
#'
#' **Categorical and count columns.** In an HMM with categorical or Poisson
#' emissions ([hmm_emission]) a missing level or count is the factor 1 of its
#' step's density (its column drops out of that step); the level sums, a
#' state's level total and a column's rate sums run over the steps where the
#' column is observed, the rate then divided by the state's posterior sum
#' over those steps. Missing values in the Gaussian columns of such a model
#' are marginalised as above.
#'
#' **Classifiers.** [gmm_classifier()] and [hmm_classifier()] fit each
#' class's model so, and classify rows or sequences with missing values by
#' the marginal densities; their formula interface keeps `na.action`'s
#' meaning ([na.fail()] by default; [na.omit()] drops rows, [na.pass()]
#' marginalises).
#'
#' **Memory.** The library keeps each pattern's factors for every
#' component: about `4 p^2` doubles per pattern and component (the lane
#' copies of the factors and of the regressions included). Data whose rows
#' miss different sets of many coordinates have about as many patterns as
#' incomplete rows; a fit that would not fit in memory is refused before it
#' runs (class `quorvel_memory_error`).
#'
#' With no missing value a fit runs the complete-data code and has its bits.
#' @examples
#' x <- as.matrix(faithful)
#' set.seed(1)
#' x[sample(length(x), 50)] <- NA
#' fit <- gmm_fit(x, k = 2, seed = 1)
#' fit$missing
#' head(predict(fit, x[is.na(x[, 1]), ], type = "posterior"))
#' @name quorvel_missing
NULL

# x (a double matrix) with its NA kept: NaN, Inf and, unless empty_ok (data
# to score, not to fit), a column with no observed value refused.
missing_values_check <- function(x, arg = "x", empty_ok = FALSE) {
  first_of <- function(bad) {
    f <- which(bad, arr.ind = TRUE)
    f[order(f[, 1], f[, 2]), , drop = FALSE][1, ]
  }
  nan <- is.nan(x)
  if (any(nan)) {
    f <- first_of(nan)
    qv_input_error(sprintf("`%s` has %d NaN values (first at row %d, column %d); NaN is not taken as missing: use NA for a missing value",
                           arg, sum(nan), f[1], f[2]), arg)
  }
  inf <- is.infinite(x)
  if (any(inf)) {
    f <- first_of(inf)
    qv_input_error(sprintf("`%s` has %d infinite values (first at row %d, column %d); remove or transform them",
                           arg, sum(inf), f[1], f[2]), arg)
  }
  na <- is.na(x)
  if (!empty_ok && any(na)) {
    empty <- which(colSums(na) == nrow(x))
    if (length(empty)) {
      vars <- data_names(x)
      qv_input_error(sprintf("`%s`: column '%s' has no observed value; drop it", arg, vars[empty[1]]), arg)
    }
  }
  x
}

# The missing values of x and the rows with any, as integers.
missing_counts <- function(x) {
  if (!anyNA(x)) return(c(values = 0L, rows = 0L))
  na <- is.na(x)
  c(values = as.integer(sum(na)), rows = as.integer(sum(rowSums(na) > 0)))
}

# The frame of the outermost call into the package on the stack (the user's
# call), or NULL.
outermost_package_frame <- function() {
  ns <- topenv(environment(outermost_package_frame))
  n <- sys.nframe()
  for (i in seq_len(n)) {
    f <- sys.function(i)
    if (is.function(f) && !is.primitive(f) && identical(topenv(environment(f)), ns)) return(sys.frame(i))
  }
  NULL
}

# One message for the user's call, when anything is missing: a call that
# checks its data at several steps (a prediction's densities, then its
# posteriors) says it once, at the first.
missing_message <- function(counts, arg = "x") {
  if (counts[["values"]] == 0L) return(invisible(NULL))
  top <- outermost_package_frame()
  if (!is.null(top)) {
    if (isTRUE(get0(".quorvel_missing_said", envir = top, inherits = FALSE))) return(invisible(NULL))
    assign(".quorvel_missing_said", TRUE, envir = top)
  }
  message(qv_condition(sprintf("`%s` has %d missing value%s in %d row%s: each row's density is that of its observed coordinates\n",
                               arg, counts[["values"]], if (counts[["values"]] == 1L) "" else "s",
                               counts[["rows"]], if (counts[["rows"]] == 1L) "" else "s"),
                       class = "quorvel_missing_message", argument = arg, type = "message"))
  invisible(NULL)
}

# Each NA of x replaced by its column's mean over the observed values (the
# library's column means).
mean_impute <- function(x) {
  for (j in seq_len(ncol(x))) {
    na <- is.na(x[, j])
    if (any(na)) x[na, j] <- qv_column_means(x[!na, j, drop = FALSE])
  }
  x
}

# The data the starts are drawn from: the complete rows when there are `need`
# of them with K distinct ones, else the mean-imputed data.
missing_start_data <- function(x, need, K) {
  complete <- stats::complete.cases(x)
  if (sum(complete) >= need && has_distinct_rows(x[complete, , drop = FALSE], K)) {
    return(list(x = x[complete, , drop = FALSE], how = "complete rows"))
  }
  list(x = mean_impute(x), how = "mean-imputed")
}

# For families with covariance matrices (full, tied) every pair of columns
# must be seen together in some row: else that covariance is not determined.
check_missing_pairs <- function(x, families, arg = "x", where = "") {
  if (!any(families %in% c("full", "tied")) || ncol(x) < 2L) return(invisible(TRUE))
  seen <- crossprod(!is.na(x))
  bad <- which(seen == 0, arr.ind = TRUE)
  bad <- bad[bad[, 1] < bad[, 2], , drop = FALSE]
  if (nrow(bad)) {
    vars <- data_names(x)
    qv_input_error(sprintf("`%s`%s: columns '%s' and '%s' are never observed in the same row, so a covariance between them cannot be estimated; use covariance = \"diag\" or \"spherical\"",
                           arg, where, vars[bad[1, 1]], vars[bad[1, 2]]), arg)
  }
  invisible(TRUE)
}

# The line print() and summary() add for a fit to data with missing values.
print_missing <- function(missing) {
  if (is.null(missing) || missing[["values"]] == 0L) return(invisible(NULL))
  cat(sprintf("Missing values: %d in %d rows (marginalised)\n", missing[["values"]], missing[["rows"]]))
}

# Column means over each column's observed values (the library's).
observed_column_means <- function(x) {
  if (!anyNA(x)) return(qv_column_means(x))
  vapply(seq_len(ncol(x)), function(j) {
    o <- !is.na(x[, j])
    if (any(o)) qv_column_means(x[o, j, drop = FALSE]) else NA_real_
  }, 0)
}

# expr with the missing-value messages of the calls inside it muffled: the
# outer call gives its own.
quiet_missing <- function(expr) suppressMessages(expr, classes = "quorvel_missing_message")

# The missingness patterns of x: the sets of observed coordinates of its rows.
missing_patterns_count <- function(x) {
  na <- is.na(x)
  rows <- which(rowSums(na) > 0L)
  if (!length(rows)) return(1L)
  complete <- length(rows) < nrow(x)
  if (ncol(x) <= 52L) {
    # Each row's mask as a whole number below 2^52, exact in a double.
    key <- numeric(length(rows))
    for (j in seq_len(ncol(x))) key <- key * 2 + na[rows, j]
    return(length(unique(key)) + complete)
  }
  nrow(unique(na[rows, , drop = FALSE])) + complete
}

# The library keeps one factor of the observed block (and, for the M-step,
# the regression on it and the conditional covariance) per pattern and
# component: about 2 p^2 doubles each, twice over for the lane copies, and
# the filled-in coordinates of every missing value for each component. Said
# before the fit rather than met as a failed allocation inside it.
missing_check_memory <- function(x, K) {
  if (!anyNA(x)) return(invisible(TRUE))
  P <- missing_patterns_count(x)
  p <- ncol(x)
  Kp <- 4 * ceiling(K / 4)
  qv_check_memory(as.double(P) * Kp * 4 * p * p + as.double(sum(is.na(x))) * Kp,
                  sprintf("the marginal densities of %d missingness patterns under %d components", P, K))
}

# The missing values of x by missing_counts(), after the checks a fit with NA
# needs: pairs of columns the families can estimate, and none of the arguments
# that do not take NA yet.
missing_checked <- function(x, families, map, weights, fixed) {
  miss <- missing_counts(x)
  if (miss[["values"]] == 0L) return(miss)
  check_missing_pairs(x, families)
  if (!is.null(map)) {
    qv_input_error("`map`: MAP estimation does not take data with missing values (NA); fit by maximum likelihood or give complete rows", "map")
  }
  if (!is.null(weights)) {
    qv_input_error("`weights`: case weights do not take data with missing values (NA) yet; give complete rows or no weights", "weights")
  }
  if (!is.null(fixed)) {
    qv_input_error("`fixed`: held parameters do not take data with missing values (NA) yet; give complete rows or no `fixed`", "fixed")
  }
  miss
}
