# Covariance families of mixtures and HMMs: names, parameter layouts and what
# follows from them (shapes, counts, starts, the fewest observations) (the package-only learners of the diag, spherical and tied
# families are wrapped in native.R).

# A covariance family is its parameter layout: a `shape` (one variance, a
# vector of p variances, or a p x p covariance matrix) held by each component
# or `shared` by all of them. Everything R does with a family's parameters
# follows from that layout, so a new family is one line of the table below
# (and its native strategy, which takes the family by its place in the list).
# The functions of an entry, made once by qv_family():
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
#   shared                whether every component has the same parameters
#   copies_singular       whether a column copied from another makes them singular
#   constant_singular     whether a constant column does (not for one variance
#                         pooled over the dimensions)
#   rows(K, p, shrinkage) the fewest observations a start from K labelled
#                         clusters needs: `each` per cluster and `total`, with `why`
qv_family <- function(shape = c("variance", "variances", "matrix"), shared = FALSE) {
  shape <- match.arg(shape)
  per <- switch(shape, variance = function(p) 1, variances = function(p) p, matrix = function(p) p * (p + 1) / 2)
  fam <- list(shared = shared, variances = shape != "matrix", copies_singular = shape == "matrix",
              constant_singular = shape != "variance",
              df = if (shared) function(K, p) per(p) else function(K, p) K * per(p))
  # The parameters from full covariances, through the library's projections
  # where there is arithmetic: the mean diagonal (spherical's) and the
  # weighted average, symmetrised (tied's); shared variances are the
  # diagonal of the average of the diagonal parts.
  diagonals <- function(cov) {
    K <- dim(cov)[3]; p <- dim(cov)[1]
    vapply(seq_len(K), function(k) diag(matrix(cov[, , k], p, p)), numeric(p))
  }
  fam$from_full <- switch(paste(shape, shared),
    "variance FALSE" = function(cov, w) qv_project_covariances(cov, w, "spherical"),
    "variances FALSE" = function(cov, w) {
      K <- dim(cov)[3]; p <- dim(cov)[1]
      matrix(t(diagonals(cov)), K, p)
    },
    "matrix FALSE" = function(cov, w) cov,
    "variance TRUE" = function(cov, w) {
      qv_project_covariances(array(qv_project_covariances(cov, w, "tied"), c(dim(cov)[1:2], 1L)), 1, "spherical")
    },
    "variances TRUE" = function(cov, w) {
      d <- diagonals(cov)
      diag(qv_project_covariances(array(vapply(seq_len(ncol(d)), function(k) diag(d[, k], nrow(d)), numeric(nrow(d)^2)),
                                         dim(cov)), w, "tied"))
    },
    "matrix TRUE" = function(cov, w) qv_project_covariances(cov, w, "tied"))
  if (shared) {
    fam$component <- if (shape == "matrix") function(par, k, p) par else function(par, k, p) diag(par, p, p)
    fam$shape <- function(flat, K, p) if (shape == "matrix") matrix(flat, p, p) else flat
  } else if (shape == "matrix") {
    fam$component <- function(par, k, p) par[, , k]
    fam$shape <- function(flat, K, p) from_library_cov(flat, K, p)
  } else {
    fam$component <- if (shape == "variances") function(par, k, p) diag(par[k, ], p, p)
                     else function(par, k, p) diag(par[k], p, p)
    fam$shape <- if (shape == "variances") function(flat, K, p) matrix(flat, K, p) else function(flat, K, p) flat
  }
  fam$what <- switch(paste(shape, shared),
    "variance FALSE" = function(K, p) sprintf("a vector of %d variances (one per component)", K),
    "variances FALSE" = function(K, p) sprintf("a %d x %d matrix of variances (one row per component)", K, p),
    "matrix FALSE" = function(K, p) sprintf("a %d x %d x %d array of covariance matrices (one per component)", p, p, K),
    "variance TRUE" = function(K, p) "one variance (shared by every component)",
    "variances TRUE" = function(K, p) sprintf("a vector of %d variances (shared by every component)", p),
    "matrix TRUE" = function(K, p) sprintf("one %d x %d covariance matrix", p, p))
  fam$fits <- function(cov, K, p) {
    R <- if (shared) 1L else as.integer(K)
    switch(shape,
      variance = is.null(dim(cov)) && length(cov) == R,
      variances = if (shared) is.null(dim(cov)) && length(cov) == p
                  else (is.matrix(cov) && identical(dim(cov), c(R, as.integer(p)))) ||
                    (is.null(dim(cov)) && (K == 1L || p == 1L) && length(cov) == K * p),
      matrix = if (shared) (is.matrix(cov) && identical(dim(cov), c(as.integer(p), as.integer(p)))) ||
                 (p == 1L && is.null(dim(cov)) && length(cov) == 1L)
               else TRUE)  # check_covariances() knows the shapes of full covariances
  }
  fam$check <- if (shape != "matrix") {
    function(cov, K, p, arg) fam$shape(as.double(check_positive_variances(cov, arg)), K, p)
  } else if (!shared) {
    function(cov, K, p, arg) check_covariances(cov, K, p, arg)
  } else function(cov, K, p, arg) {
    cov <- matrix(as.double(cov), p, p)
    if (!isSymmetric(unname(cov), tol = 1e-10)) qv_input_error(sprintf("`%s`: the tied covariance is not symmetric", arg), arg)
    if (inherits(try(chol(cov), silent = TRUE), "try-error")) {
      qv_input_error(sprintf("`%s`: the tied covariance is not positive definite", arg), arg)
    }
    cov
  }
  fam$name <- switch(paste(shape, shared),
    "variance FALSE" = function(par, units, vars) stats::setNames(as.double(par), units),
    "variances FALSE" = function(par, units, vars) matrix(par, length(units), length(vars), dimnames = list(units, vars)),
    "matrix FALSE" = function(par, units, vars) NULL,
    "variance TRUE" = function(par, units, vars) as.double(par),
    "variances TRUE" = function(par, units, vars) stats::setNames(as.double(par), vars),
    "matrix TRUE" = function(par, units, vars) matrix(par, length(vars), length(vars), dimnames = list(vars, vars)))
  fam$heading <- switch(paste(shape, shared),
    "variance FALSE" = function(unit) sprintf("\nVariances (one per %s):\n", unit),
    "variances FALSE" = function(unit) sprintf("\nVariances (one row per %s):\n", unit),
    "matrix FALSE" = function(unit) "\nCovariances:\n",
    "variance TRUE" = function(unit) sprintf("\nVariance shared by every %s:\n", unit),
    "variances TRUE" = function(unit) sprintf("\nVariances shared by every %s:\n", unit),
    "matrix TRUE" = function(unit) sprintf("\nCovariance shared by every %s:\n", unit))
  # A variance needs two observations; a p x p matrix from observations about
  # m means has rank at most their number less m, so it needs p + m of them:
  # p + 1 in each cluster for a matrix of its own, p + K in all for a shared
  # one. Shrinkage keeps any matrix positive definite, and the start's
  # covariance of a cluster (its sum of squares over n - 1) still needs two.
  fam$rows <- function(K, p, shrinkage) {
    own <- shape == "matrix" && !shared && shrinkage == 0
    each <- if (own) p + 1L else 2L
    total <- K * each
    why <- if (own) sprintf("p + 1 = %d each", each) else if (shrinkage > 0) "2, with shrinkage, each" else "2 each"
    if (shape == "matrix" && shared && shrinkage == 0 && p + K > total) {
      total <- p + K
      why <- sprintf("2 each and p + k = %d in all", total)
    }
    list(each = as.integer(each), total = as.integer(total), why = why)
  }
  fam
}

# The covariance families, one line each, in the order the BIC table shows
# them and the library numbers them: scikit-learn's covariance types.
.qv_family_table <- list(
  full = qv_family("matrix"),
  diag = qv_family("variances"),
  spherical = qv_family("variance"),
  tied = qv_family("matrix", shared = TRUE))

# scikit-learn's covariance types, in the order the BIC table shows them.
.qv_families <- names(.qv_family_table)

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
  .qv_family_table[[family]]$df(K, p)
}

# Whether the family's parameters are variances (a collapse then is a variance's).
family_has_variances <- function(family) .qv_family_table[[family]]$variances

# A family's covariance parameters in their natural shape from full p x p x K
# covariances (a start): the diagonals, their means, or the weighted average.
project_covariances <- function(cov, weights, family) {
  .qv_family_table[[family]]$from_full(cov, weights)
}

# A family's parameters from the library's flat column-major copy: K x p
# variances, K variances or the p x p covariance.
shape_family_covariances <- function(flat, K, p, family) .qv_family_table[[family]]$shape(flat, K, p)

# Full p x p x K covariances with the same meaning as a family's parameters.
expand_covariances <- function(par, K, p, family) {
  out <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    out[, , k] <- .qv_family_table[[family]]$component(par, k, p)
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
  .qv_family_table[[family]]$name(par, units, vars)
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


# The fewest observations a start of K labelled clusters needs under any of
# the families (the family that needs fewest; the others' cells fail at their
# start): `each` per cluster, `total`, and `why` for messages.
family_rows <- function(families, K, p, shrinkage) {
  r <- lapply(families, function(f) .qv_family_table[[f]]$rows(K, p, shrinkage))
  r[[which.min(vapply(r, `[[`, 0L, "total"))]]
}

# A column of `x` that makes the covariances of every one of the families
# singular (as degenerate_column() says it), or NULL: a constant column all
# but a pooled variance's, a copied one only those of matrices.
family_degenerate_column <- function(x, families, ranges = NULL) {
  fams <- .qv_family_table[families]
  if (!all(vapply(fams, `[[`, logical(1), "constant_singular"))) return(NULL)
  degenerate_column(x, copies = all(vapply(fams, `[[`, logical(1), "copies_singular")), ranges = ranges)
}

# Starting weights, means and p x p covariances of K labelled clusters, and
# for each family that cannot start from them why (`failed`: the kind,
# "count" or "singular", and the cluster, NA for a shared covariance). The
# clusters' covariances come from the library's QDA training; where a
# cluster is too small or too flat for a full covariance, each family gets
# its own chance: the clusters' sums of squares over n - 1 (the library's
# LDA training of each cluster alone, which keeps a singular one) give the
# family's parameters as from full covariances, which must then be usable.
cluster_start <- function(x, labels, K, shrinkage, families, threads = 1L, trained = NULL) {
  N <- nrow(x); p <- ncol(x)
  counts <- tabulate(labels, K)
  failed <- list()
  fail <- function(f, kind, cluster) failed[[f]] <<- list(kind = kind, cluster = cluster)
  full_each <- .qv_family_table$full$rows(K, p, shrinkage)$each
  # `trained`: qv_qda_train()'s result for these labels, when the k-means call made it.
  r <- if (!is.null(trained)) trained else if (all(counts >= full_each)) qv_qda_train(x, labels, K, shrinkage, threads = threads)
  if (!is.null(r) && r$status == 0L) {
    return(list(weights = r$prior, means = r$means, covariances = r$covariances, failed = failed))
  }
  if ("full" %in% families) {
    if (is.null(r)) fail("full", "count", which.min(counts)) else fail("full", "singular", r$fail_class)
  }
  others <- setdiff(families, "full")
  if (!length(others)) return(list(failed = failed))
  if (any(counts < 2L)) {
    for (f in others) fail(f, "count", which.min(counts))
    return(list(failed = failed))
  }
  # The means do not depend on the shrinkage, which keeps this training regular.
  m <- qv_qda_train(x, labels, K, 0.5, threads = threads)
  cov <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    xk <- x[labels == k, , drop = FALSE]
    cov[, , k] <- qv_lda_train(xk, rep(1L, nrow(xk)), 1L, shrinkage, threads = threads)$covariance
  }
  for (f in others) {
    fam <- .qv_family_table[[f]]
    if (N < fam$rows(K, p, shrinkage)$total) { fail(f, "count", which.min(counts)); next }
    par <- fam$from_full(cov, m$prior)
    if (fam$variances) {
      bad <- !(is.finite(par) & par > 0 & is.finite(1 / par))
      if (any(bad)) fail(f, "singular", if (fam$shared) NA_integer_ else ((which(bad)[1] - 1L) %% K) + 1L)
    } else if (!all(is.finite(par)) || is.null(qv_inverse(par))) {
      fail(f, "singular", NA_integer_)
    }
  }
  list(weights = m$prior, means = m$means, covariances = cov, failed = failed)
}
