# Progress of long fits in R's console, and fits ended by an interrupt.
#
# The native learners call back once per iteration (a progress line written
# with R's own Rprintf, so every front end, sink() and capture.output() see
# it) and check for an interrupt between iterations and between blocks of a
# pass, inside R_ToplevelExec: Ctrl-C or Esc never jumps out of native code.
# The learner returns by itself with the last completed iteration, and the R
# code here turns that into a `quorvel_interrupted` condition.

# State of this R process: whether it is a worker of qv_lapply (forked or a
# cluster's), and the
# last interrupted fit nobody caught.
.qv_state <- new.env(parent = emptyenv())

# `verbose` as quorvel_control() takes it: NA (decide from the expected time)
# or a whole number 0 to 4.
check_verbose <- function(verbose) {
  if (is.logical(verbose) && length(verbose) == 1L && !is.na(verbose)) return(as.integer(verbose))
  # NA of any type but a string: NA_character_ is a word that names no level.
  if (length(verbose) == 1L && is.na(verbose) && !is.character(verbose)) return(NA_integer_)
  check_whole(verbose, "verbose", lower = 0, upper = 4)
}

# The library's own lines (written to the process's standard output) come only
# from verbose 2 on: verbose 2, 3 and 4 are the library's levels 1, 2 and 3.
qv_library_debug <- function(verbose) {
  if (is.null(verbose) || is.na(verbose)) 0L else as.integer(max(0L, verbose - 1L))
}

# Fits expected to take longer than this many seconds show their progress
# when `verbose` is NA.
.qv_long_fit_seconds <- 5

# Iterations a run is assumed to take when guessing its length.
qv_expected_iterations <- function(control) min(control$max_iter, 50)

# Seconds one EM iteration of a full-covariance mixture takes, about: the
# E-step's quadratic forms and the M-step's scatter sums, both N K p^2, with
# the per-point work of the densities. Seconds one Baum-Welch iteration takes:
# the forward and backward passes and the pair counts, N K^2, and the
# emissions and the M-step, N K p^2. The constants are one core's, from
# `Rscript bench/r_iteration_seconds.R` (which prints the measured and the
# estimated seconds side by side); a guess within a factor of a few is all the
# choice of a default display needs.
qv_gmm_iteration_seconds <- function(N, K, p) 2e-10 * N * K * (p * p + 4 * p + 30)
qv_hmm_iteration_seconds <- function(N, K, p) 3.5e-10 * N * K * (K + p * p + 10) + 3e-8 * N

# What a fit of `runs` runs shows: `lines` (1 for a line per iteration) and
# `bar` (a progress bar across the runs). An explicit verbose is obeyed; NA
# shows nothing for a fit expected to be short, and for a long one a bar over
# several runs (run in this process), or the lines of a single run.
qv_watch_mode <- function(verbose, seconds, runs, cores) {
  if (!is.na(verbose)) return(list(lines = as.integer(verbose >= 1L), bar = FALSE))
  if (seconds < .qv_long_fit_seconds) return(list(lines = 0L, bar = FALSE))
  if (runs > 1L && cores <= 1L) return(list(lines = 0L, bar = TRUE))
  list(lines = 1L, bar = FALSE)
}

# Progress across the runs of one fit. `label(i)` names run i for its header
# line, which the per-iteration lines follow when there are several runs.
# With `progressr` (runs through a future plan) and the package installed,
# each finished run is also a step of a progressr progressor, which the plan
# relays from its workers and the user's progressr handlers show (or not).
qv_run_progress <- function(mode, runs, label, progressr = FALSE) {
  bar <- NULL
  if (mode$bar) bar <- utils::txtProgressBar(min = 0, max = runs, style = 3)
  step <- NULL
  if (progressr && requireNamespace("progressr", quietly = TRUE)) {
    step <- progressr::progressor(steps = runs, on_exit = FALSE)
  }
  list(
    start = function(i) {
      if (mode$lines > 0L && runs > 1L) cat(label(i), "\n", sep = "")
    },
    done = function(i) {
      if (!is.null(bar)) utils::setTxtProgressBar(bar, i)
      if (!is.null(step)) step(label(i))
    },
    close = function() {
      if (!is.null(bar)) { close(bar); bar <<- NULL }
      if (!is.null(step)) { step(type = "finish"); step <<- NULL }
    }
  )
}

# The condition of a fit that an interrupt ended: the parameters of the last
# completed iteration (`model`, a quorvel_gmm or quorvel_hmm, and the same
# parameters as fields), the iterations done, the trace so far and which run
# it was.
qv_interrupted <- function(what, res, model, k, run, runs) {
  params <- model[intersect(c("weights", "init_probs", "transitions", "means", "covariances"), names(model))]
  do.call(qv_condition, c(
    list(sprintf("%s interrupted after %d iterations (k = %d, run %d of %d); the condition holds the parameters of the last completed iteration",
                 what, res$iterations, k, run, runs),
         class = "quorvel_interrupted", type = "interrupt", model = model),
    params,
    list(iterations = res$iterations, trace = qv_trace_frame(res$trace), k = k, run = run)))
}

# Signals an interrupted fit's condition. Calling handlers
# (withCallingHandlers) and exiting ones (tryCatch(interrupt = )) see it; when
# none takes it, R goes back to the top level as after any interrupt, keeping
# the condition for quorvel_last_interrupt(). In a worker of qv_lapply (forked,
# or a cluster's) it travels as an error, which the worker's wrappers return to
# this session, where qv_lapply signals the interrupt itself.
qv_interrupt <- function(cond) {
  if (isTRUE(.qv_state$worker)) {
    stop(qv_condition(conditionMessage(cond), class = "quorvel_worker_interrupt", type = "transport",
                      interrupted = cond))
  }
  .qv_state$last_interrupt <- cond
  signalCondition(cond)
  message(sub("the condition holds", "quorvel_last_interrupt() returns", conditionMessage(cond), fixed = TRUE))
  invokeRestart("abort")
}

#' The last fit an interrupt ended
#'
#' Ctrl-C (Esc in R's GUIs and RStudio) during [gmm_fit()] or [hmm_fit()]
#' ends the fit within about a second and signals a condition of class
#' `quorvel_interrupted` (also an `interrupt`), so
#' `tryCatch(fit, interrupt = function(e) e)` catches it. When nothing catches
#' it, R returns to the top level as after any interrupt, and this function
#' returns the condition.
#'
#' The condition holds `model` (a `quorvel_gmm` or `quorvel_hmm` of the
#' parameters of the last completed iteration, which [predict()] and the other
#' methods take), the same parameters as fields (`weights` or `init_probs` and
#' `transitions`, `means`, `covariances`), `iterations` (the E/M updates in
#' them), `trace` (the log-likelihood of every iteration's parameters so far,
#' as the `trace` of a fit; the last parameters' own is not there when the
#' interrupt came during their E-step), `k` and `run` (which run of the fit it
#' was). The runs before it are not kept.
#'
#' Every native allocation of the fit is freed before the condition is
#' signalled. With `cores` > 1 the runs go in forked processes: an interrupt
#' reaches R in the parent, [parallel::mclapply()] ends the workers and R's
#' ordinary interrupt follows, with no parameters kept; run with `cores = 1`
#' to keep them. With a `cluster`, the interrupt reaches only this session:
#' R's ordinary interrupt follows, the workers finish the run they are on, and
#' its late result stays in the cluster's connections, so stop the cluster
#' ([parallel::stopCluster()]) and make a new one. Were a worker itself
#' interrupted, its condition would come back and be signalled here.
#'
#' @return The last `quorvel_interrupted` condition of this session that no
#'   handler took, or `NULL`.
#' @examples
#' r <- tryCatch(gmm_fit(faithful, k = 2, seed = 1), interrupt = function(e) e)
#' quorvel_last_interrupt()
#' @export
quorvel_last_interrupt <- function() .qv_state$last_interrupt
