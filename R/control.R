#' Settings for the training routines
#'
#' Two convergence rules end an EM or Baum-Welch fit; `rule` picks one, and
#' every other stop (`max_iter`, `loglik_stop`, validation) is the same under
#' both:
#' * `"relative"` (the default), the relative change of the log-likelihood
#'   per iteration, as mclust stops: the fit ends at the first iteration
#'   \eqn{t \ge \max(min\_iter, 1)}{t >= max(min_iter, 1)} with
#'   \eqn{|LL_t - LL_{t-1}| < tol (1 + |LL_t|)}{|LL_t - LL_(t-1)| < tol * (1 + |LL_t|)}.
#'   Its default `tol` is mclust's, `1e-5`. A fit that crawls (too many
#'   components, a flat likelihood) ends as well, so a search over many `k`
#'   ends in reasonable time.
#' * `"library"`, the rule of the library's own learners (`GMMlearnR`,
#'   `HMMlearnR`): training goes on while the gain in log-likelihood since the
#'   base iteration (`min_iter - 1`) grows by at least the factor `1 + tol`
#'   from one iteration to the next; with `min_iter = 0` the test never fires.
#'   Its default `tol` is `1e-6`. A fit under this rule has the bits of the
#'   library's learners from the same start; a crawling one can run to
#'   `max_iter`.
#'
#' @param tol The tolerance of `rule`; `NULL` (the default) for the rule's own
#'   default, `1e-5` for `"relative"` and `1e-6` for `"library"`.
#' @param max_iter Iteration cap, at least 1 (a run with no stop rule that can
#'   hold would never return by itself; Ctrl-C ends it, see
#'   [quorvel_last_interrupt()]).
#' @param min_iter Iterations before the convergence and validation tests apply.
#' @param loglik_stop Training stops once the log-likelihood exceeds this value.
#' @param verbose How much a fit shows while it runs, through R's console
#'   (so RStudio, R's GUIs, `sink()` and `capture.output()` see it):
#'   * `NA` (the default): nothing for a fit expected to take less than about
#'     five seconds; for a longer one, a progress bar across the runs (starts
#'     and values of `k`) when there are several, else the lines of
#'     `verbose = 1`. The expected time is the runs times
#'     `min(max_iter, 50)` iterations times a per-iteration time from the
#'     data's size and the model's, on one core: about \eqn{2 \times 10^{-10}
#'     N K (p^2 + 4 p + 30)}{2e-10 N K (p^2 + 4 p + 30)} seconds for a mixture
#'     and \eqn{3.5 \times 10^{-10} N K (K + p^2 + 10) + 3 \times 10^{-8}
#'     N}{3.5e-10 N K (K + p^2 + 10) + 3e-8 N} for an HMM
#'     (measured on one machine by `bench/r_iteration_seconds.R` in the
#'     package's source repository; the script is not part of the installed
#'     package).
#'   * `0` or `FALSE`: nothing.
#'   * `1` or `TRUE`: one line per iteration with the training log-likelihood
#'     and its change (and with validation data the validation log-likelihood
#'     and its change), after a line naming the run when there are several.
#'     The values are those of the fit's log-likelihood trace.
#'   * `2` to `4`: as 1, and the library's own lines at its levels 1 to 3 (1: a
#'     start line and the final lines, 2: a line every tenth iteration, 3:
#'     every iteration and the validation log-likelihood), which the library
#'     writes to the process's standard output as it does for native callers:
#'     R's console in RStudio or R's GUIs does not show them, and `sink()` and
#'     `capture.output()` do not see them.
#' @param rule The convergence rule: `"relative"` or `"library"` (see above).
#' @return A list of class `quorvel_control`.
#' @seealso [gmm_fit()], [hmm_fit()]
#' @examples
#' quorvel_control(tol = 1e-8, max_iter = 200)
#' quorvel_control(rule = "library")
#' @export
quorvel_control <- function(tol = NULL, max_iter = 500L, min_iter = 5L, loglik_stop = Inf, verbose = NA,
                            rule = c("relative", "library")) {
  rule <- check_choice(rule, c("relative", "library"), "rule")
  if (is.null(tol)) tol <- qv_rule_tol[[rule]]
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0) {
    qv_input_error("`tol` must be one non-negative number", "tol")
  }
  max_iter <- check_whole(max_iter, "max_iter", lower = 1, upper = .qv_int_max)
  min_iter <- check_whole(min_iter, "min_iter", lower = 0, upper = .qv_int_max)
  if (!is.numeric(loglik_stop) || length(loglik_stop) != 1L || is.na(loglik_stop)) {
    qv_input_error("`loglik_stop` must be one number (Inf for no ceiling)", "loglik_stop")
  }
  verbose <- check_verbose(verbose)
  structure(list(tol = as.double(tol), max_iter = max_iter, min_iter = min_iter,
                 loglik_stop = as.double(loglik_stop), verbose = verbose, rule = rule),
            class = "quorvel_control")
}

# Each rule's default tolerance, and its code for the package's learner entries (learner.h).
qv_rule_tol <- c(relative = 1e-5, library = 1e-6)
qv_rule_code <- function(control) {
  if (identical(control$rule, "library") || is.null(control$rule)) 0L else 1L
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
#' @param ... Unused; anything given is named in a warning.
#' @export
print.quorvel_control <- function(x, ...) {
  warn_unused_dots("print", ...)
  cat(sprintf("quorvel_control: rule = %s, tol = %g, max_iter = %d, min_iter = %d, loglik_stop = %g, verbose = %s\n",
              if (is.null(x$rule)) "library" else x$rule, x$tol, x$max_iter, x$min_iter, x$loglik_stop, x$verbose))
  invisible(x)
}
