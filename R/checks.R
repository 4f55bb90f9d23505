# Input checks and the package's conditions. Every check runs before any call
# into the library, and every message names the argument and what to do.

# The one constructor of the package's conditions. An error has the class
# chain c(class, "quorvel_error", "error", "condition"), a warning
# c(class, "quorvel_warning", "warning", "condition"), an interrupted fit
# c(class, "interrupt", "condition"); a "transport" error, c(class, "error",
# "condition"), only carries another condition between processes and never
# reaches the user. Every condition carries `argument`, the argument of the
# user's call it is about (NA when it is about none), and any further fields
# given (status, parameters, sequence, ...).
qv_condition <- function(message, class = NULL, argument = NA_character_, ..., type = "error") {
  parent <- switch(type, warning = c("quorvel_warning", "warning"), interrupt = "interrupt",
                   message = c("quorvel_message", "message"),
                   transport = "error", c("quorvel_error", "error"))
  structure(class = c(setdiff(class, parent), parent, "condition"),
            list(message = message, call = NULL, argument = argument, ...))
}

# Signals an error built by qv_condition().
qv_abort <- function(message, class = NULL, ...) stop(qv_condition(message, class, ...))

# Signals a warning built by qv_condition().
qv_warn <- function(message, class = NULL, ...) warning(qv_condition(message, class, ..., type = "warning"))

# An error about one argument of the user's call.
qv_input_error <- function(message, argument) {
  qv_abort(message, class = "quorvel_input_error", argument = argument)
}

# A non-zero status (or a result that is not finite) from the library: a
# quorvel_status_error of the subclass `reason`, carrying the status.
qv_status_condition <- function(message, reason, status, ...) {
  qv_condition(message, class = c(reason, "quorvel_status_error"), status = status, ...)
}

# The package's own functions take no argument they do not use: anything in
# the caller's `...` is an error naming it, with the closest argument the
# caller has. Call it as check_no_dots(...) from the function itself; its
# name (without an S3 class suffix) and formals are read from the call stack.
check_no_dots <- function(...) {
  n <- ...length()
  if (n == 0L) return(invisible(NULL))
  head <- sys.call(-1L)[[1L]]
  fun <- if (is.name(head)) sub("\\.(formula|default|quorvel_[a-z_]+)$", "", as.character(head)) else "this function"
  known <- setdiff(names(formals(sys.function(-1L))), "...")
  nms <- ...names()
  if (is.null(nms)) nms <- rep("", n)
  nms[is.na(nms)] <- ""
  named <- nms[nzchar(nms)]
  if (length(named)) {
    bad <- named[1]
    # A prefix of an argument, or one within an edit or two of it.
    near <- known[startsWith(known, bad) |
                  agrepl(paste0("^", bad, "$"), known, max.distance = min(2L, nchar(bad) %/% 3L),
                         ignore.case = TRUE, fixed = FALSE)]
    hint <- if (length(near)) sprintf("; did you mean `%s`?", near[1]) else ""
    qv_input_error(sprintf("unknown argument: `%s`; `%s()` has no such argument%s", bad, fun, hint), bad)
  }
  qv_input_error(sprintf("unknown argument: an unnamed one; `%s()` was given %d unnamed argument%s it does not use",
                         fun, n, if (n == 1L) "" else "s"), "...")
}

# Methods of R's generics take `...` for the generic's sake; what lands there
# unused is named in a warning, as chkDots() does, rather than dropped silently.
warn_unused_dots <- function(fun, ...) {
  n <- ...length()
  if (n == 0L) return(invisible(NULL))
  nms <- ...names()
  if (is.null(nms)) nms <- rep("", n)
  nms[is.na(nms)] <- ""
  shown <- ifelse(nzchar(nms), sprintf("`%s`", nms), sprintf("an unnamed argument (position %d)", seq_len(n)))
  qv_warn(sprintf("%s(): %s %s not used and %s disregarded", fun, paste(shown, collapse = ", "),
                  if (n == 1L) "is" else "are", if (n == 1L) "is" else "are"),
          class = "quorvel_unused_argument", argument = if (nzchar(nms[1])) nms[1] else "...")
}

describe_type <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.array(x) && length(dim(x)) != 2L) return(sprintf("an array of %d dimensions", length(dim(x))))
  if (is.data.frame(x)) return("a data frame")
  if (is.list(x)) return("a list")
  if (is.character(x)) return("a character vector")
  if (is.logical(x)) return("a logical vector")
  if (is.complex(x)) return("a complex vector")
  paste("an object of class", class(x)[1])
}

# The largest count the library's int32 sizes hold.
.qv_int_max <- 2147483647

# A numeric matrix of doubles from a matrix, data frame or vector, with no
# missing or non-finite values and at least one row and one column. The sizes
# are checked on the dimensions alone, before anything is converted or
# scanned, so a matrix too large for the library (an ALTREP sequence with a
# dim, say) is refused without allocating a copy of it. `products` gives the
# further products of the caller's sizes, from N and p, that must fit too.
#
# With `missing` TRUE, NA (and only NA) is a missing value the caller
# marginalises: NaN, Inf and a column with no observed value are refused
# (missing_values_check()). With "newdata", data to score rather than fit: a
# column may then be missing in every row (one row with an NA is such data).
as_data_matrix <- function(x, arg = "x", min_rows = 1L, products = NULL, missing = FALSE) {
  if (is.data.frame(x)) {
    bad <- !vapply(x, function(col) is.numeric(col) && !is.factor(col), logical(1))
    if (any(bad)) {
      qv_input_error(sprintf("`%s` must be a numeric matrix or data frame, not a data frame with the non-numeric column '%s'",
                             arg, names(x)[which(bad)[1]]), arg)
    }
  } else if (is.numeric(x) && !is.factor(x) && is.null(dim(x))) {
    # A vector is one column.
  } else if (!(is.matrix(x) && is.numeric(x))) {
    qv_input_error(sprintf("`%s` must be a numeric matrix or data frame, not %s", arg, describe_type(x)), arg)
  }
  if (!is.data.frame(x) && !is.null(dim(x)) && length(dim(x)) != 2L) {
    qv_input_error(sprintf("`%s` must be a numeric matrix or data frame, not an array of %d dimensions",
                           arg, length(dim(x))), arg)
  }
  N <- if (is.null(dim(x))) length(x) else nrow(x)
  p <- if (is.null(dim(x))) 1 else ncol(x)
  if (N < min_rows) {
    qv_input_error(sprintf("`%s` has %d rows; at least %d %s needed", arg, N, min_rows,
                           if (min_rows == 1L) "is" else "are"), arg)
  }
  if (p < 1L) qv_input_error(sprintf("`%s` has no columns; at least one is needed", arg), arg)
  check_sizes(arg, c("N * p" = as.double(N) * p, if (!is.null(products)) products(as.double(N), as.double(p))))
  if (is.data.frame(x)) {
    x <- as.matrix(x)
  } else if (is.null(dim(x))) {
    x <- matrix(x, ncol = 1L, dimnames = list(names(x), NULL))
  }
  storage.mode(x) <- "double"
  # The common case in two passes that allocate nothing: no NA or NaN (anyNA
  # stops at the first), and the extremes finite, so no Inf either.
  if (!anyNA(x) && is.finite(min(x)) && is.finite(max(x))) return(x)
  if (!isFALSE(missing)) return(missing_values_check(x, arg, empty_ok = identical(missing, "newdata")))
  bad <- !is.finite(x)
  if (any(bad)) {
    first <- which(bad, arr.ind = TRUE)
    first <- first[order(first[, 1], first[, 2]), , drop = FALSE][1, ]
    qv_input_error(sprintf("`%s` has %d missing or non-finite values (first at row %d, column %d); remove or impute them",
                           arg, sum(bad), first[1], first[2]), arg)
  }
  x
}

# Each product named in `products` must fit the library's 32-bit sizes.
check_sizes <- function(arg, products) {
  for (nm in names(products)) {
    if (products[[nm]] > .qv_int_max) {
      qv_input_error(sprintf("`%s` is too large for the library's 32-bit sizes (%s = %.0f)",
                             arg, nm, products[[nm]]), arg)
    }
  }
  invisible(TRUE)
}

# One whole number (or a vector of them when `scalar` is FALSE) within
# [lower, upper]; the library's int32 sizes bound both ends.
check_whole <- function(value, arg, lower = -.qv_int_max, upper = .qv_int_max, scalar = TRUE) {
  ok <- is.numeric(value) && !is.factor(value) && length(value) >= 1L && all(is.finite(value)) &&
    all(value == round(value)) && (!scalar || length(value) == 1L)
  if (!ok) {
    qv_input_error(sprintf("`%s` must be %s", arg,
                           if (scalar) "one whole number" else "a vector of whole numbers"), arg)
  }
  if (any(value < lower) || any(value > upper)) {
    range <- if (!missing(upper)) sprintf("between %s and %s", format(lower), format(upper))
             else if (any(value > upper)) sprintf("at most %s (the library's 32-bit sizes)", format(upper))
             else sprintf("at least %s", format(lower))
    qv_input_error(sprintf("`%s` must be %s", arg, range), arg)
  }
  as.integer(value)
}

# One of `choices`, partial matches allowed, as match.arg gives it; anything
# else is an error naming the argument.
check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  m <- if (is.character(value) && length(value) == 1L && !is.na(value)) pmatch(value, choices) else NA_integer_
  if (is.na(m)) {
    qv_input_error(sprintf("`%s` must be one of %s", arg, paste(sprintf("\"%s\"", choices), collapse = ", ")), arg)
  }
  choices[m]
}

check_shrinkage <- function(shrinkage) {
  if (!is.numeric(shrinkage) || length(shrinkage) != 1L || !is.finite(shrinkage) ||
      shrinkage < 0 || shrinkage > 1) {
    qv_input_error("`shrinkage` must be one number between 0 and 1", "shrinkage")
  }
  as.double(shrinkage)
}

check_k <- function(k, N, arg = "k", data_arg = "x", unit = "components", scalar = FALSE) {
  k <- check_whole(k, arg, lower = 1, scalar = scalar)
  if (anyDuplicated(k)) qv_input_error(sprintf("`%s` has repeated values", arg), arg)
  if (max(k) > N) {
    qv_input_error(sprintf("`%s` = %d %s need at least %d observations; `%s` has %d",
                           arg, max(k), unit, max(k), data_arg, N), arg)
  }
  k
}

# Sequence lengths: positive whole numbers that cut the N rows of the data.
check_lengths <- function(lengths, N, arg = "lengths", data_arg = "x") {
  lengths <- check_whole(lengths, arg, lower = 1, upper = .qv_int_max, scalar = FALSE)
  total <- sum(as.double(lengths))
  if (total != N) {
    qv_input_error(sprintf("`%s` sum to %.0f but `%s` has %d rows", arg, total, data_arg, N), arg)
  }
  lengths
}

# A probability vector of length K: non-negative entries summing to 1.
check_probabilities <- function(v, K, arg) {
  if (!is.numeric(v) || length(v) != K || any(!is.finite(v)) || any(v < 0)) {
    qv_input_error(sprintf("`%s` must have %d non-negative entries summing to 1", arg, K), arg)
  }
  total <- sum(v)
  if (abs(total - 1) > 1e-8) {
    qv_input_error(sprintf("`%s` sums to %s, not 1", arg, format(total, digits = 6)), arg)
  }
  as.double(v)
}

# Mixture weights or initial-state probabilities: length K, non-negative, positive sum.
check_weights <- function(w, K, arg) {
  if (!is.numeric(w) || length(w) != K || any(!is.finite(w)) || any(w < 0) || sum(w) <= 0) {
    qv_input_error(sprintf("`%s` must have %d non-negative entries with a positive sum", arg, K), arg)
  }
  as.double(w)
}

# K x p means.
check_means <- function(means, K, p, arg) {
  if (is.data.frame(means)) means <- as.matrix(means)
  if (is.null(dim(means)) && is.numeric(means) && p == 1L) means <- matrix(means, ncol = 1L)
  if (!is.matrix(means) || !is.numeric(means) || !identical(dim(means), c(as.integer(K), as.integer(p))) ||
      any(!is.finite(means))) {
    qv_input_error(sprintf("`%s` must be a %d x %d matrix of finite numbers (one row per component)", arg, K, p), arg)
  }
  storage.mode(means) <- "double"
  means
}

# p x p x K covariances, each symmetric and positive definite.
check_covariances <- function(covariances, K, p, arg) {
  if (is.matrix(covariances) && K == 1L) covariances <- array(covariances, c(dim(covariances), 1L))
  if (is.numeric(covariances) && is.null(dim(covariances)) && p == 1L && length(covariances) == K) {
    covariances <- array(covariances, c(1L, 1L, K))
  }
  if (!is.array(covariances) || !is.numeric(covariances) ||
      !identical(dim(covariances), as.integer(c(p, p, K))) || any(!is.finite(covariances))) {
    qv_input_error(sprintf("`%s` must be a %d x %d x %d array of finite numbers (one covariance per component)",
                           arg, p, p, K), arg)
  }
  for (k in seq_len(K)) {
    S <- covariances[, , k]
    if (!isSymmetric(unname(matrix(S, p, p)), tol = 1e-10)) {
      qv_input_error(sprintf("`%s`: starting covariance %d is not symmetric", arg, k), arg)
    }
    if (inherits(try(chol(matrix(S, p, p)), silent = TRUE), "try-error")) {
      qv_input_error(sprintf("`%s`: starting covariance %d is not positive definite", arg, k), arg)
    }
  }
  storage.mode(covariances) <- "double"
  covariances
}

# A K x K transition matrix: non-negative rows summing to 1.
check_transitions <- function(A, K, arg = "transitions") {
  if (is.data.frame(A)) A <- as.matrix(A)
  if (!is.matrix(A) || !is.numeric(A) || !identical(dim(A), c(as.integer(K), as.integer(K))) ||
      any(!is.finite(A)) || any(A < 0)) {
    qv_input_error(sprintf("`%s` must be a %d x %d matrix of non-negative numbers", arg, K, K), arg)
  }
  sums <- rowSums(A)
  bad <- which(abs(sums - 1) > 1e-8)
  if (length(bad)) {
    qv_input_error(sprintf("row %d of `%s` sums to %s, not 1", bad[1], arg, format(sums[bad[1]], digits = 6)), arg)
  }
  storage.mode(A) <- "double"
  A
}

# Class labels as integers 1..K, with the level names.
check_grouping <- function(grouping, N, arg = "grouping") {
  if (length(grouping) != N) {
    qv_input_error(sprintf("`%s` has %d entries but `x` has %d rows", arg, length(grouping), N), arg)
  }
  if (anyNA(grouping)) {
    qv_input_error(sprintf("`%s` has %d missing values; remove those observations", arg, sum(is.na(grouping))), arg)
  }
  if (is.factor(grouping) || is.character(grouping) || is.logical(grouping)) {
    g <- as.factor(grouping)
    used <- levels(g) %in% as.character(unique(g))
    if (!all(used)) {
      qv_warn(sprintf("`%s` has empty levels, dropped: %s", arg,
                      paste(sprintf("'%s'", levels(g)[!used]), collapse = ", ")),
              class = "quorvel_empty_levels", argument = arg)
      g <- droplevels(g)
    }
    return(list(labels = as.integer(g), levels = levels(g)))
  }
  if (!is.numeric(grouping) || any(grouping != round(grouping))) {
    qv_input_error(sprintf("`%s` must be a factor or integer labels, not %s", arg, describe_type(grouping)), arg)
  }
  K <- length(unique(grouping))
  bad <- sort(unique(grouping[grouping < 1 | grouping > K]))
  if (length(bad)) {
    qv_input_error(sprintf("`%s`: integer labels must lie in 1..%d (found %s)", arg, K,
                           paste(format(bad), collapse = " and ")), arg)
  }
  list(labels = as.integer(grouping), levels = as.character(seq_len(K)))
}

# Column names of the data carried through to the model's dimnames. Names
# made up for unnamed columns carry the attribute "generated", so the model
# knows to match new data by position rather than by those names.
data_names <- function(x, p = ncol(x)) {
  nm <- if (is.null(dim(x))) NULL else colnames(x)
  if (is.null(nm)) nm <- structure(paste0("x", seq_len(p)), generated = TRUE)
  nm
}

# Whether a model's columns were named by the user (models from before the
# field existed count as named).
columns_named <- function(object) !isFALSE(object$columns_named)

# The model's columns of `newdata` as a numeric matrix. When the model was
# fitted on named columns and `newdata` has column names, its columns are
# taken by name, in the model's order, and any others are ignored (as
# predict.lm does); a missing one is an error naming it. Unnamed data is taken
# by position, and must have the model's number of columns. `what` completes
# "`newdata` has 3 columns but ..." for the model's family; `products` as for
# as_data_matrix().
model_columns <- function(newdata, vars, named, arg = "newdata", what = "the model has %d dimensions",
                          products = NULL, missing = FALSE) {
  nm <- if (is.data.frame(newdata) || (is.matrix(newdata) && length(dim(newdata)) == 2L)) colnames(newdata)
  if (named && !is.null(nm) && !identical(nm, vars)) {
    lacking <- vars[!vars %in% nm]
    if (length(lacking)) {
      why <- if (length(nm) < length(vars)) sprintf("`%s` has %d columns but %s", arg, length(nm), sprintf(what, length(vars)))
             else sprintf("`%s` columns do not match the model's", arg)
      qv_input_error(sprintf("%s: %s %s missing (the model has %s)", why,
                             paste(sprintf("'%s'", lacking), collapse = ", "),
                             if (length(lacking) == 1L) "is" else "are",
                             paste(sprintf("'%s'", vars), collapse = ", ")), arg)
    }
    # On the sizes alone before the columns are copied out.
    check_sizes(arg, c("N * p" = as.double(nrow(newdata)) * length(vars)))
    newdata <- newdata[, vars, drop = FALSE]
  }
  x <- as_data_matrix(newdata, arg, products = products, missing = missing)
  if (ncol(x) != length(vars)) {
    qv_input_error(sprintf("`%s` has %d columns but %s", arg, ncol(x), sprintf(what, length(vars))), arg)
  }
  x
}

# Further data for a fit (validation data) with the columns of the training
# matrix `x`, matched as model_columns() matches new data to a model.
training_columns <- function(data, x, arg, products = NULL, missing = FALSE) {
  vars <- data_names(x)
  model_columns(data, as.character(vars), is.null(attr(vars, "generated")), arg, what = "`x` has %d",
                products = products, missing = missing)
}

# Class priors for the levels `lev`: positive, summing to 1, named by the
# classes (in any order) or in their order. `all_levels` are the grouping's
# levels before empty ones were dropped: priors over all of them are accepted
# too, the entries of the dropped levels go and the rest are rescaled to sum
# to 1. Returns them in level order, named.
check_prior <- function(prior, lev, all_levels = lev, arg = "prior") {
  K <- length(lev)
  shape <- sprintf("`%s` must be %d positive numbers summing to 1, one per class (%s), named or in that order",
                   arg, K, paste(sprintf("'%s'", lev), collapse = ", "))
  if (is.numeric(prior) && !is.factor(prior) && length(prior) %in% c(K, length(all_levels)) &&
      any(!is.finite(prior))) {
    k <- which(!is.finite(prior))[1]
    qv_input_error(sprintf("%s; value %d is %s", shape, k,
                           if (is.na(prior[k]) && !is.nan(prior[k])) "NA" else format(prior[k])), arg)
  }
  if (!is.numeric(prior) || is.factor(prior) || !(length(prior) %in% c(K, length(all_levels)))) {
    qv_input_error(sprintf("%s, not %s", shape,
                           if (is.numeric(prior) && !is.factor(prior)) sprintf("%d values", length(prior))
                           else describe_type(prior)), arg)
  }
  nm <- names(prior)
  if (!is.null(nm)) {
    unknown <- setdiff(nm, all_levels)
    if (length(unknown) || anyDuplicated(nm) || !(setequal(nm, lev) || setequal(nm, all_levels))) {
      qv_input_error(sprintf("`%s` names %s: %s", arg,
                             if (length(unknown)) sprintf("'%s', which is not a class", unknown[1])
                             else if (anyDuplicated(nm)) sprintf("class '%s' twice", nm[anyDuplicated(nm)])
                             else "some classes but not all", sub("^`[^`]*` must", "it must", shape)), arg)
    }
  } else {
    names(prior) <- if (length(prior) == K) lev else all_levels
  }
  if (any(prior <= 0)) {
    k <- which(prior <= 0)[1]
    qv_input_error(sprintf("`%s` must be positive numbers: class '%s' has %s", arg, names(prior)[k],
                           format(prior[[k]])), arg)
  }
  total <- sum(prior)
  if (abs(total - 1) > 1e-8) qv_input_error(sprintf("`%s` sums to %s, not 1", arg, format(total, digits = 8)), arg)
  kept <- prior[lev]
  if (length(prior) > K) kept <- qv_proportions(kept)
  stats::setNames(as.double(kept), lev)
}

# Data whose squared spread overflows double precision gives no covariance
# under any start, nor (without shrinkage) data whose squared spread
# underflows: both are the user's to rescale.
check_scale <- function(x, shrinkage = 0, arg = "x", ranges = column_ranges(x)) {
  vars <- data_names(x)
  N <- nrow(x)
  for (j in seq_len(ncol(x))) {
    r <- ranges[, j]
    d <- r[2] - r[1]
    if (!is.finite(d * d * N)) {
      qv_input_error(sprintf("`%s`: column '%s' spans %s, so its sums of squares overflow double precision; rescale it (for example with scale())",
                             arg, vars[j], format(d, digits = 3)), arg)
    }
    if (shrinkage == 0 && d > 0 && d * d < .Machine$double.xmin) {
      qv_input_error(sprintf("`%s`: column '%s' spans only %s, so its squares underflow double precision; rescale it (for example with scale()) or use `shrinkage` > 0",
                             arg, vars[j], format(d, digits = 3)), arg)
    }
  }
  invisible(TRUE)
}

# Label-based starts give each of the k clusters the observations its
# family needs (`need`, from family_rows(): `total` of them, for `why`);
# fewer rows than that cannot give them under any start.
check_rows_for_k <- function(N, k, p, need, unit = "components", data_arg = "x") {
  if (N < need$total) {
    qv_input_error(sprintf("`k` = %d %s in %d dimension%s %s at least %d observations (%s); `%s` has %d",
                           k, if (k == 1L) sub("s$", "", unit) else unit, p, if (p == 1L) "" else "s",
                           if (k == 1L) "needs" else "need", need$total, need$why, data_arg, N), "k")
  }
  invisible(TRUE)
}

check_cores <- function(cores) {
  cores <- check_whole(cores, "cores", lower = 1, upper = 1024)
  if (cores > 1L && .Platform$OS.type == "windows") {
    qv_warn("`cores` > 1 needs forked processes, which Windows lacks; running serially", argument = "cores")
    cores <- 1L
  }
  cores
}

# Whether `x` has at least K distinct rows. Distinct values in one column
# settle it without comparing whole rows, which is the common case.
has_distinct_rows <- function(x, K) {
  if (K <= 1L) return(TRUE)
  # K distinct values among the first rows of a column settle it sooner still.
  head <- seq_len(min(nrow(x), 16L * K))
  if (length(unique(x[head, 1L])) >= K) return(TRUE)
  for (j in seq_len(ncol(x))) if (length(unique(x[, j])) >= K) return(TRUE)
  nrow(unique(x)) >= K
}

# The smallest and largest value of each column of a matrix without NA (2 x p),
# one column's copy at a time: what check_scale() and degenerate_column() both read.
column_ranges <- function(x) {
  vapply(seq_len(ncol(x)), function(j) {
    col <- x[, j]
    c(min(col), max(col))  # range() would copy the column once more
  }, numeric(2))
}

# A column of `x` that makes every covariance of the data singular: a
# constant one, or (with `copies`) an exact copy of an earlier one. NULL when there is none.
degenerate_column <- function(x, copies = TRUE, ranges = NULL) {
  if (nrow(x) < 2L) return(NULL)
  vars <- data_names(x)
  for (j in seq_len(ncol(x))) {
    # Without NA, a column is constant exactly when its extremes are equal.
    constant <- if (is.null(ranges)) all(x[, j] == x[1L, j]) else ranges[1L, j] == ranges[2L, j]
    if (constant) return(sprintf("column '%s' is constant", vars[j]))
  }
  if (!copies) return(NULL)
  # Only columns with equal keys can be copies of each other: their sums, or,
  # with the ranges known, their extremes and first, middle and last entries
  # (colSums() adds in long double, slower than everything else here).
  keys <- if (is.null(ranges)) matrix(colSums(x), 1L)
          else rbind(ranges, x[c(1L, (nrow(x) + 1L) %/% 2L, nrow(x)), , drop = FALSE])
  for (j in which(duplicated(t(keys)))) {
    for (i in which(colSums(keys[, seq_len(j - 1L), drop = FALSE] != keys[, j]) == 0)) {
      if (all(x[, i] == x[, j])) return(sprintf("column '%s' is a copy of column '%s'", vars[j], vars[i]))
    }
  }
  NULL
}
