# Covariance families of mixtures and HMMs: names, parameter shapes, parameter
# counts, and the package-only learners of the diag, spherical and tied families.

# scikit-learn's covariance types, in the order the BIC table shows them.
.qv_families <- c("full", "diag", "spherical", "tied")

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

# One EM run of a diag, spherical or tied mixture; the report as qv_gmm_learn's.
run_gmm_family <- function(x, xval, weights, means, cov, family, shrinkage, control, progress = 0L) {
  N <- nrow(x); p <- ncol(x); K <- length(weights)
  Nval <- if (is.null(xval)) 0L else nrow(xval)
  cap <- qv_trace_cap(control)
  r <- .C("qv_gmm_family_learn", x, if (is.null(xval)) double(0) else xval, as.integer(N), as.integer(Nval),
          as.integer(K), as.integer(p), family_code(family), as.double(means), as.double(cov),
          as.double(weights), as.double(shrinkage), as.double(control$tol), as.double(control$loglik_stop),
          as.integer(control$min_iter), as.integer(control$max_iter), qv_library_debug(control$verbose),
          pi_out = double(K), mu_out = double(K * p), cov_out = double(length(cov)), status = integer(1),
          1L, iterations = integer(1), stop_reason = integer(1), trace = double(cap), val_trace = double(cap),
          as.integer(cap), n_trace = integer(1), n_val_trace = integer(1), as.integer(progress),
          qv_rule_code(control), NAOK = TRUE, PACKAGE = "quorvel")
  par <- switch(family, diag = matrix(r$cov_out, K, p), spherical = r$cov_out, tied = matrix(r$cov_out, p, p))
  c(list(weights = r$pi_out, means = matrix(r$mu_out, K, p), variances = par,
         covariances = expand_covariances(par, K, p, family), status = r$status), qv_learn_report(r, Nval > 0L))
}

# One Baum-Welch run of a diag, spherical or tied HMM over the stacked sequences.
run_hmm_family <- function(x, lengths, xval, val_lengths, init_probs, transitions, means, cov, family,
                                control, shrinkage = 0, progress = 0L) {
  p <- ncol(x); K <- length(init_probs)
  if (is.null(xval)) { xval <- double(0); val_lengths <- integer(0) }
  cap <- qv_trace_cap(control)
  r <- .C("qv_hmm_family_learn", x, as.double(xval), length(lengths), length(val_lengths), as.integer(lengths),
          as.integer(val_lengths), as.integer(K), as.integer(p), family_code(family), as.double(init_probs),
          as.double(transitions), as.double(means), as.double(cov), as.double(shrinkage), as.double(control$tol),
          as.double(control$loglik_stop), as.integer(control$min_iter), as.integer(control$max_iter),
          qv_library_debug(control$verbose), pi_out = double(K), A_out = double(K * K), mu_out = double(K * p),
          cov_out = double(length(cov)), status = integer(1), 1L, iterations = integer(1),
          stop_reason = integer(1), trace = double(cap), val_trace = double(cap), as.integer(cap),
          n_trace = integer(1), n_val_trace = integer(1), as.integer(progress), qv_rule_code(control), NAOK = TRUE,
          PACKAGE = "quorvel")
  par <- switch(family, diag = matrix(r$cov_out, K, p), spherical = r$cov_out, tied = matrix(r$cov_out, p, p))
  c(list(init_probs = r$pi_out, transitions = matrix(r$A_out, K, K), means = matrix(r$mu_out, K, p),
         variances = par, covariances = expand_covariances(par, K, p, family), status = r$status),
    qv_learn_report(r, length(val_lengths) > 0L))
}

# The family E-step of a mixture (the library's own densities of the family).
run_gmm_family_resp <- function(x, weights, means, cov, family) {
  N <- nrow(x); p <- ncol(x); K <- length(weights)
  r <- .C("qv_gmm_family_resp", x, as.double(means), family_code(family), as.double(cov),
          pi = as.double(weights), as.integer(N), as.integer(p), as.integer(K), resp = double(N * K),
          logdens = double(N), status = integer(1), flags = integer(max(N, 1L)), NAOK = TRUE, PACKAGE = "quorvel")
  list(weights = r$pi, resp = matrix(r$resp, N, K), logdens = r$logdens, status = r$status,
       flags = r$flags[seq_len(N)])
}

# The BIC table as k x family, for printing.
bic_wide <- function(bic) {
  fams <- intersect(.qv_families, unique(bic$covariance))
  ks <- sort(unique(bic$k))
  out <- matrix(NA_real_, length(ks), length(fams), dimnames = list(k = ks, covariance = fams))
  out[cbind(match(bic$k, ks), match(bic$covariance, fams))] <- bic$BIC
  out
}

