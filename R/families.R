# Covariance families of mixtures and HMMs: names, parameter shapes and
# parameter counts (the package-only learners of the diag, spherical and tied
# families are wrapped in native.R).

# scikit-learn's covariance types, in the order the BIC table shows them.
.qv_families <- c("full", "diag", "spherical", "tied")

# The covariances of a summary, in its family's own shape; `unit` names a
# component or a state.
print_family_covariances <- function(x, unit) {
  family <- if (is.null(x$covariance_type)) "full" else x$covariance_type
  if (family == "full") {
    cat("\nCovariances:\n")
    for (k in seq_len(x$k)) { cat(dimnames(x$covariances)[[3]][k], "\n"); print(x$covariances[, , k]) }
    return(invisible())
  }
  cat(switch(family, diag = sprintf("\nVariances (one row per %s):\n", unit),
             spherical = sprintf("\nVariances (one per %s):\n", unit),
             tied = sprintf("\nCovariance shared by every %s:\n", unit)))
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
  switch(family, full = K * p * (p + 1) / 2, diag = K * p, spherical = K, tied = p * (p + 1) / 2)
}

# A family's covariance parameters in their natural shape from full p x p x K
# covariances (a start): the diagonals, their means, or the weighted average.
project_covariances <- function(cov, weights, family) {
  K <- dim(cov)[3]; p <- dim(cov)[1]
  switch(family,
    full = cov,
    diag = matrix(t(vapply(seq_len(K), function(k) diag(matrix(cov[, , k], p, p)), numeric(p))), K, p),
    spherical = vapply(seq_len(K), function(k) mean(diag(matrix(cov[, , k], p, p))), numeric(1)),
    tied = {
      w <- weights / sum(weights)
      S <- matrix(0, p, p)
      for (k in seq_len(K)) S <- S + w[k] * cov[, , k]
      (S + t(S)) / 2
    })
}

# Full p x p x K covariances with the same meaning as a family's parameters.
expand_covariances <- function(par, K, p, family) {
  out <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    out[, , k] <- switch(family,
      full = par[, , k],
      diag = diag(par[k, ], p, p),
      spherical = diag(par[k], p, p),
      tied = par)
  }
  out
}

# A family's parameters as the user gives them, checked: K x p variances
# (diag), K variances (spherical), one p x p covariance (tied), p x p x K (full).
check_family_covariances <- function(cov, K, p, family, arg) {
  if (family == "full") return(check_covariances(cov, K, p, arg))
  if (is.data.frame(cov)) cov <- as.matrix(cov)
  shape <- switch(family, diag = sprintf("a %d x %d matrix of variances (one row per component)", K, p),
                  spherical = sprintf("a vector of %d variances (one per component)", K),
                  tied = sprintf("one %d x %d covariance matrix", p, p))
  dims_ok <- switch(family,
    diag = (is.matrix(cov) && identical(dim(cov), c(as.integer(K), as.integer(p)))) ||
      (is.null(dim(cov)) && (K == 1L || p == 1L) && length(cov) == K * p),
    spherical = is.null(dim(cov)) && length(cov) == K,
    tied = (is.matrix(cov) && identical(dim(cov), c(as.integer(p), as.integer(p)))) ||
      (p == 1L && is.null(dim(cov)) && length(cov) == 1L))
  if (!is.numeric(cov) || !dims_ok) {
    qv_input_error(sprintf("`%s` for covariance = \"%s\" must be %s", arg, family, shape), arg)
  }
  if (any(!is.finite(cov))) {
    qv_input_error(sprintf("`%s` has missing or non-finite values; every variance must be a positive finite number", arg), arg)
  }
  if (family == "tied") {
    cov <- matrix(as.double(cov), p, p)
    if (!isSymmetric(unname(cov), tol = 1e-10)) qv_input_error(sprintf("`%s`: the tied covariance is not symmetric", arg), arg)
    if (inherits(try(chol(cov), silent = TRUE), "try-error")) {
      qv_input_error(sprintf("`%s`: the tied covariance is not positive definite", arg), arg)
    }
    return(cov)
  }
  if (any(cov <= 0)) {
    qv_input_error(sprintf("`%s`: every variance must be positive (found %s)", arg, format(min(cov))), arg)
  }
  if (family == "diag") matrix(as.double(cov), K, p) else as.double(cov)
}

# The family's parameters named for the user: K x p variances with the
# component and variable names, K variances, or the p x p covariance.
name_family_covariances <- function(par, family, units, vars) {
  switch(family,
    diag = matrix(par, length(units), length(vars), dimnames = list(units, vars)),
    spherical = stats::setNames(as.double(par), units),
    tied = matrix(par, length(vars), length(vars), dimnames = list(vars, vars)),
    NULL)
}

# The BIC table's `column` (BIC or ICL) as k x family, for printing.
bic_wide <- function(bic, column = "BIC") {
  fams <- intersect(.qv_families, unique(bic$covariance))
  ks <- sort(unique(bic$k))
  out <- matrix(NA_real_, length(ks), length(fams), dimnames = list(k = ks, covariance = fams))
  out[cbind(match(bic$k, ks), match(bic$covariance, fams))] <- bic[[column]]
  out
}

