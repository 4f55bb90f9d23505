# Covariance families of mixtures and HMMs: names, parameter shapes and
# parameter counts (the package-only learners of the diag, spherical and tied
# families are wrapped in native.R).

# The covariance families beside full, one entry each, in the order the BIC
# table shows them (full first): what their parameters look like and mean.
#   df(K, p)              free parameters, as scikit-learn's _n_parameters counts them
#   from_full(cov, w)     the parameters from full p x p x K covariances (a start)
#   component(par, k, p)  component k's p x p covariance
#   shape(flat, K, p)     the parameters from the library's flat column-major copy
#   what(K, p)            the shape, for messages
#   fits(cov, K, p)       whether cov has that shape
#   check(cov, K, p, arg) the parameters checked (cov finite and of the shape)
#   name(par, units, vars) the parameters named for the user
#   heading(unit)         their heading in a summary
#   variances             whether they are variances (a collapse is a variance's)
.qv_family_table <- list(
  diag = list(
    df = function(K, p) K * p,
    from_full = function(cov, w) {
      K <- dim(cov)[3]; p <- dim(cov)[1]
      matrix(t(vapply(seq_len(K), function(k) diag(matrix(cov[, , k], p, p)), numeric(p))), K, p)
    },
    component = function(par, k, p) diag(par[k, ], p, p),
    shape = function(flat, K, p) matrix(flat, K, p),
    what = function(K, p) sprintf("a %d x %d matrix of variances (one row per component)", K, p),
    fits = function(cov, K, p) (is.matrix(cov) && identical(dim(cov), c(as.integer(K), as.integer(p)))) ||
      (is.null(dim(cov)) && (K == 1L || p == 1L) && length(cov) == K * p),
    check = function(cov, K, p, arg) matrix(as.double(check_positive_variances(cov, arg)), K, p),
    name = function(par, units, vars) matrix(par, length(units), length(vars), dimnames = list(units, vars)),
    heading = function(unit) sprintf("\nVariances (one row per %s):\n", unit),
    variances = TRUE),
  spherical = list(
    df = function(K, p) K,
    from_full = function(cov, w) qv_project_covariances(cov, w, "spherical"),
    component = function(par, k, p) diag(par[k], p, p),
    shape = function(flat, K, p) flat,
    what = function(K, p) sprintf("a vector of %d variances (one per component)", K),
    fits = function(cov, K, p) is.null(dim(cov)) && length(cov) == K,
    check = function(cov, K, p, arg) as.double(check_positive_variances(cov, arg)),
    name = function(par, units, vars) stats::setNames(as.double(par), units),
    heading = function(unit) sprintf("\nVariances (one per %s):\n", unit),
    variances = TRUE),
  tied = list(
    df = function(K, p) p * (p + 1) / 2,
    from_full = function(cov, w) qv_project_covariances(cov, w, "tied"),
    component = function(par, k, p) par,
    shape = function(flat, K, p) matrix(flat, p, p),
    what = function(K, p) sprintf("one %d x %d covariance matrix", p, p),
    fits = function(cov, K, p) (is.matrix(cov) && identical(dim(cov), c(as.integer(p), as.integer(p)))) ||
      (p == 1L && is.null(dim(cov)) && length(cov) == 1L),
    check = function(cov, K, p, arg) {
      cov <- matrix(as.double(cov), p, p)
      if (!isSymmetric(unname(cov), tol = 1e-10)) qv_input_error(sprintf("`%s`: the tied covariance is not symmetric", arg), arg)
      if (inherits(try(chol(cov), silent = TRUE), "try-error")) {
        qv_input_error(sprintf("`%s`: the tied covariance is not positive definite", arg), arg)
      }
      cov
    },
    name = function(par, units, vars) matrix(par, length(vars), length(vars), dimnames = list(vars, vars)),
    heading = function(unit) sprintf("\nCovariance shared by every %s:\n", unit),
    variances = FALSE))

# scikit-learn's covariance types, in the order the BIC table shows them.
.qv_families <- c("full", names(.qv_family_table))

# The covariances of a summary, in its family's own shape; `unit` names a
# component or a state.
print_family_covariances <- function(x, unit) {
  family <- if (is.null(x$covariance_type)) "full" else x$covariance_type
  if (family == "full") {
    cat("\nCovariances:\n")
    for (k in seq_len(x$k)) { cat(dimnames(x$covariances)[[3]][k], "\n"); print(x$covariances[, , k]) }
    return(invisible())
  }
  cat(.qv_family_table[[family]]$heading(unit))
  print(x$variances)
}

# One or several family names (partial matching, no repeats).
check_covariance_types <- function(covariance, arg = "covariance") {
  msg <- sprintf("`%s` must be one or several of %s", arg,
                 paste(sprintf("\"%s\"", .qv_families), collapse = ", "))
  if (!is.character(covariance) || length(covariance) < 1L || anyNA(covariance)) qv_input_error(msg, arg)
  m <- pmatch(covariance, .qv_families, duplicates.ok = TRUE)
  if (anyNA(m)) {
    qv_input_error(sprintf("%s; \"%s\" is not one", msg, covariance[is.na(m)][1]), arg)
  }
  if (anyDuplicated(m)) qv_input_error(sprintf("`%s` has repeated values", arg), arg)
  .qv_families[m]
}

family_code <- function(family) match(family, .qv_families) - 1L

# Free parameters of the covariances, as scikit-learn's _n_parameters counts them.
family_cov_df <- function(K, p, family) {
  if (family == "full") K * p * (p + 1) / 2 else .qv_family_table[[family]]$df(K, p)
}

# Whether the family's parameters are variances (a collapse then is a variance's).
family_has_variances <- function(family) family != "full" && .qv_family_table[[family]]$variances

# A family's covariance parameters in their natural shape from full p x p x K
# covariances (a start): the diagonals, their means, or the weighted average.
project_covariances <- function(cov, weights, family) {
  if (family == "full") cov else .qv_family_table[[family]]$from_full(cov, weights)
}

# A family's parameters from the library's flat column-major copy: K x p
# variances, K variances or the p x p covariance.
shape_family_covariances <- function(flat, K, p, family) .qv_family_table[[family]]$shape(flat, K, p)

# Full p x p x K covariances with the same meaning as a family's parameters.
expand_covariances <- function(par, K, p, family) {
  out <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    out[, , k] <- if (family == "full") par[, , k] else .qv_family_table[[family]]$component(par, k, p)
  }
  out
}

# Variances checked positive.
check_positive_variances <- function(cov, arg) {
  if (any(cov <= 0)) {
    qv_input_error(sprintf("`%s`: every variance must be positive (found %s)", arg, format(min(cov))), arg)
  }
  cov
}

# A family's parameters as the user gives them, checked: K x p variances
# (diag), K variances (spherical), one p x p covariance (tied), p x p x K (full).
check_family_covariances <- function(cov, K, p, family, arg) {
  if (family == "full") return(check_covariances(cov, K, p, arg))
  fam <- .qv_family_table[[family]]
  if (is.data.frame(cov)) cov <- as.matrix(cov)
  if (!is.numeric(cov) || !fam$fits(cov, K, p)) {
    qv_input_error(sprintf("`%s` for covariance = \"%s\" must be %s", arg, family, fam$what(K, p)), arg)
  }
  if (any(!is.finite(cov))) {
    qv_input_error(sprintf("`%s` has missing or non-finite values; every variance must be a positive finite number", arg), arg)
  }
  fam$check(cov, K, p, arg)
}

# The family's parameters named for the user: K x p variances with the
# component and variable names, K variances, or the p x p covariance.
name_family_covariances <- function(par, family, units, vars) {
  if (family == "full") NULL else .qv_family_table[[family]]$name(par, units, vars)
}

# Whether scores go through the full family's routines: the full family, or a
# model whose family's own parameters are not known.
is_full_family <- function(family, variances) is.null(family) || identical(family, "full") || is.null(variances)

# A model's family and its parameters in the family's shape, for its scores.
family_of <- function(object) {
  if (is_full_family(object$covariance_type, object$variances)) list(family = "full", variances = NULL)
  else list(family = object$covariance_type, variances = unname(object$variances))
}

# The BIC table's `column` (BIC or ICL) as k x family, for printing.
bic_wide <- function(bic, column = "BIC") {
  fams <- intersect(.qv_families, unique(bic$covariance))
  ks <- sort(unique(bic$k))
  out <- matrix(NA_real_, length(ks), length(fams), dimnames = list(k = ks, covariance = fams))
  out[cbind(match(bic$k, ks), match(bic$covariance, fams))] <- bic[[column]]
  out
}

