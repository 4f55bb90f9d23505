# What a mixture and an HMM have in common in print() and summary() (the
# first lines and the fields of a summary, so that both read alike) and in
# the condition of a run the library stopped; the inputs both fits check first.

# The first line of print(): `what` with K `unit`s in p dimensions, the family
# when it is not full, and `fitted` (what it was fitted to) when it has data;
# then the iterations.
qv_print_head <- function(x, what, unit, family, fitted) {
  cat(what, "with", x$k, if (x$k == 1) unit else paste0(unit, "s"), "in", x$p,
      if (x$p == 1) "dimension" else "dimensions")
  if (family != "full") cat(sprintf(", %s covariances", family))
  if (!is.na(x$n)) cat(fitted)
  cat("\n")
  qv_convergence_line(x)
}

# The fields of a summary that a mixture and an HMM share: the size, the
# family's parameters, the log-likelihood with AIC and BIC, the table of the
# grid and how the runs went.
qv_summary_fields <- function(object, family) {
  ll <- if (is.na(object$loglik)) NULL else stats::logLik(object)
  list(k = object$k, p = object$p, n = object$n, means = object$means, covariances = object$covariances,
       covariance_type = family, variances = object$variances, loglik = object$loglik,
       aic = if (is.null(ll)) NA_real_ else qv_model_criteria(ll)$AIC,
       bic = if (is.null(ll)) NA_real_ else qv_model_criteria(ll)$BIC,
       bic_table = object$bic, criterion = object$criterion, iterations = object$iterations,
       converged = object$converged, stop_reason = object$stop_reason, starts = object$starts,
       timing = object$timing, log_posterior = object$log_posterior)
}

# The means, last in print(), which returns its argument invisibly.
qv_print_means <- function(x) {
  cat("\nMeans:\n")
  print(x$means)
  invisible(x)
}

# The first lines of a summary's print: `what`: K `unit`s, p dimensions, the
# family, `observed` (the data) when fitted, `criteria` (the log-likelihood's
# line) when known, the iterations and the time.
qv_summary_head <- function(x, what, unit, observed, criteria) {
  cat(sprintf("%s: %d %s, %d %s, %s covariances", what, x$k, if (x$k == 1) unit else paste0(unit, "s"),
              x$p, if (x$p == 1) "dimension" else "dimensions",
              if (is.null(x$covariance_type)) "full" else x$covariance_type))
  if (!is.na(x$n)) cat(observed)
  cat("\n")
  if (!is.na(x$loglik)) cat(criteria)
  qv_map_line(x)
  qv_convergence_line(x)
  qv_timing_line(x$timing)
}

# The condition of a run the library stopped for `reason`: `why` gives each
# reason's class and message (for "1", a collapse, the message for families
# of variances, then the one for covariances), with K and the family, and the
# run's parameters (`...`, then its covariances) for the user to look at.
qv_stop_condition <- function(res, K, family, method, reason, why, ...) {
  w <- why[[reason]]
  info <- if (is.null(w)) list(character(0), sprintf("%s stopped with status %d", method, res$status))
          else list(w[1], if (length(w) == 3L && !family_has_variances(family)) w[3] else w[2])
  qv_status_condition(sprintf("%s (k = %d%s)", info[[2]], K,
                              if (family == "full") "" else sprintf(", covariance = \"%s\"", family)),
                      info[[1]], res$status, ..., covariances = res$covariances, variances = res$variances,
                      covariance_type = family)
}

# The data as a matrix, the covariance families, the criterion and the
# shrinkage of a fit, checked in that order.
qv_fit_inputs <- function(x, covariance, criterion, shrinkage, missing = FALSE) {
  x <- as_data_matrix(x, "x", missing = missing)
  families <- check_covariance_types(covariance)
  list(x = x, families = families, criterion = check_choice(criterion, .qv_criteria, "criterion"),
       shrinkage = check_shrinkage(shrinkage))
}
