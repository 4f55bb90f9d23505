#' Settings for the training routines
#'
#' @param tol Relative convergence tolerance. Training stops once the gain in
#'   log-likelihood since the base iteration (`min_iter - 1`) grows by less than
#'   the factor `1 + tol` from one iteration to the next; with `min_iter = 0`
#'   the test never fires.
#' @param max_iter Iteration cap, at least 1 (a run with no stop rule that can
#'   hold would never return, and native code cannot be interrupted).
#' @param min_iter Iterations before the convergence and validation tests apply.
#' @param loglik_stop Training stops once the log-likelihood exceeds this value.
#' @param verbose 0 (silent) to 3: 1 prints a start line and the final lines, 2
#'   adds a progress line every tenth iteration, 3 a line every iteration (and
#'   the validation log-likelihood). The lines go to the process's standard
#'   output, so `capture.output()` and `sink()` do not see them: the library
#'   prints them itself (it is the same library that C programs link), onto
#'   file descriptor 1, not through R's console connection. In an R session
#'   run from a terminal they appear there; to keep them, run the fit in a
#'   child process, for example
#'   `system2("Rscript", c("-e", shQuote(code)), stdout = TRUE)`.
#' @return A list of class `quorvel_control`.
#' @seealso [gmm_fit()], [hmm_fit()]
#' @examples
#' quorvel_control(tol = 1e-8, max_iter = 200)
#' @export
quorvel_control <- function(tol = 1e-6, max_iter = 500L, min_iter = 5L, loglik_stop = Inf, verbose = 0L) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0) {
    qv_input_error("`tol` must be one non-negative number", "tol")
  }
  max_iter <- check_whole(max_iter, "max_iter", lower = 1, upper = .qv_int_max)
  min_iter <- check_whole(min_iter, "min_iter", lower = 0, upper = .qv_int_max)
  if (!is.numeric(loglik_stop) || length(loglik_stop) != 1L || is.na(loglik_stop)) {
    qv_input_error("`loglik_stop` must be one number (Inf for no ceiling)", "loglik_stop")
  }
  verbose <- check_whole(verbose, "verbose", lower = 0, upper = 3)
  structure(list(tol = as.double(tol), max_iter = max_iter, min_iter = min_iter,
                 loglik_stop = as.double(loglik_stop), verbose = verbose),
            class = "quorvel_control")
}

check_control <- function(control) {
  if (!inherits(control, "quorvel_control")) {
    if (is.list(control)) {
      # A list is read as quorvel_control()'s arguments; a name it does not have is the caller's error too.
      unknown <- setdiff(names(control), names(formals(quorvel_control)))
      if (length(control) && (is.null(names(control)) || any(!nzchar(names(control))) || length(unknown))) {
        qv_input_error(sprintf("`control` as a list must name arguments of quorvel_control()%s",
                               if (length(unknown)) sprintf(", not '%s'", unknown[1]) else ""), "control")
      }
      return(do.call(quorvel_control, control))
    }
    qv_input_error("`control` must come from quorvel_control()", "control")
  }
  control
}

#' @rdname quorvel_control
#' @param x A `quorvel_control` to print.
#' @param ... Unused.
#' @export
print.quorvel_control <- function(x, ...) {
  cat(sprintf("quorvel_control: tol = %g, max_iter = %d, min_iter = %d, loglik_stop = %g, verbose = %d\n",
              x$tol, x$max_iter, x$min_iter, x$loglik_stop, x$verbose))
  invisible(x)
}
