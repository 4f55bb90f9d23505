# What a fit records about its iterations: how many updates it took, whether
# and why it stopped, the log-likelihood of every iteration, the same for
# each start, and the warning when the iteration cap ended it.

qv_stop_text <- c(converged = "converged", max_iter = "stopped at max_iter without converging",
                  validation = "stopped when the validation log-likelihood fell",
                  loglik_ceiling = "stopped at the log-likelihood ceiling (loglik_stop)")

# The trace of one run as a data frame: iteration i holds the log-likelihoods
# of the parameters after i updates. With validation, the last row may hold
# only the fallen validation value (training stopped before it).
qv_trace_frame <- function(trace) {
  n <- max(length(trace$loglik), length(trace$validation))
  loglik <- c(trace$loglik, rep(NA_real_, n - length(trace$loglik)))
  if (is.null(trace$validation)) return(qv_frame(iteration = seq_len(n) - 1L, loglik = loglik))
  qv_frame(iteration = seq_len(n) - 1L, loglik = loglik,
           validation = c(trace$validation, rep(NA_real_, n - length(trace$validation))))
}

# The data frame that data.frame(..., stringsAsFactors = FALSE) makes of
# columns that are plain vectors of one length without names, built
# directly: data.frame()'s checks cost more than the small tables of a fit.
# Any other columns go through data.frame() itself.
qv_frame <- function(...) {
  cols <- list(...)
  n <- length(cols[[1L]])
  plain <- function(v) is.atomic(v) && is.null(attributes(v)) && length(v) == n
  if (!all(vapply(cols, plain, NA))) return(data.frame(..., stringsAsFactors = FALSE))
  structure(cols, class = "data.frame", row.names = .set_row_names(n))
}

# The convergence fields of a fit from the run it keeps; NA for a model given
# by its parameters.
qv_set_convergence <- function(obj, run = NULL) {
  if (is.null(run)) {
    obj$iterations <- NA_integer_
    obj$converged <- NA
    obj$stop_reason <- NA_character_
    obj$trace <- NULL
    return(obj)
  }
  obj$iterations <- run$iterations
  obj$converged <- !identical(run$stop_reason, "max_iter")
  obj$stop_reason <- run$stop_reason
  obj$trace <- qv_trace_frame(run$trace)
  obj
}

# One row per run: its number of components or states, its start, and what
# it reported (NA where the run failed).
qv_starts_table <- function(k, start, runs) {
  field <- function(name, na) vapply(runs, function(r) if (inherits(r, "error")) na else r[[name]], na)
  qv_frame(k = as.integer(k), start = as.integer(start), loglik = field("loglik", NA_real_),
           iterations = field("iterations", NA_integer_),
           converged = vapply(runs, function(r) if (inherits(r, "error")) NA else !identical(r$stop_reason, "max_iter"), NA),
           stop_reason = field("stop_reason", "failed"))
}

# Each run's trace, in the order of its row of the starts table (NULL where it failed).
qv_start_traces <- function(runs) {
  lapply(runs, function(r) if (inherits(r, "error")) NULL else qv_trace_frame(r$trace))
}

# Warns, as glm() does, when the iteration cap ended the kept fit.
qv_warn_unconverged <- function(fun, method, run, control, k) {
  if (!identical(run$stop_reason, "max_iter")) return(invisible())
  msg <- sprintf("%s: %s did not converge in max_iter = %d iterations (k = %d); the fit holds the last iteration's parameters. Raise `max_iter` or `tol` in quorvel_control()",
                 fun, method, control$max_iter, k)
  qv_warn(msg, class = "quorvel_convergence_warning", argument = "control")
}

# The line print() and summary() give about the iterations.
qv_convergence_line <- function(x) {
  if (is.null(x$stop_reason) || is.na(x$stop_reason)) return(invisible())
  what <- if (x$stop_reason %in% names(qv_stop_text)) qv_stop_text[[x$stop_reason]] else x$stop_reason
  cat(sprintf("%s after %d %s\n", paste0(toupper(substring(what, 1, 1)), substring(what, 2)), x$iterations,
              if (x$iterations == 1L) "iteration" else "iterations"))
}

# Wall-clock seconds, for a fit's `timing`: the starts (drawing them, their
# k-means and the clusters' parameters) and the iterations (every run, to its
# final E-step).
qv_clock <- function() proc.time()[["elapsed"]]

# The line summary() gives about the time a fit took.
qv_timing_line <- function(timing) {
  if (is.null(timing)) return(invisible())
  cat(sprintf("Time: starts %.3f s, iterations %.3f s\n", timing[["starts"]], timing[["iterations"]]))
}

# The table of starts, in summary(), when there was more than one run.
qv_print_starts <- function(starts) {
  if (is.null(starts) || nrow(starts) <= 1L) return(invisible())
  cat("\nRuns (every start, every k):\n")
  print(starts, row.names = FALSE)
}

# A call as one line for printing: deparse() breaks long calls and indents the
# continuation lines, and the source's own runs of spaces are gone already, so
# each piece is trimmed and the pieces joined by one space.
qv_call_line <- function(call) paste(trimws(deparse(call, width.cutoff = 500L)), collapse = " ")
