# The fit grid that gmm_fit() and hmm_fit() share: every pair of k and
# covariance family, each from every start drawn for its k, the runs spread
# over forked processes or a cluster's workers with the threads shared out
# between them, progress, interrupts, the best start of each cell, the BIC
# table and the object of the cell with the lowest BIC. The classifiers reach
# it through the fits of their classes, with the settings checked here.

# The criteria a fit grid can choose its cell by; both are in its table.
.qv_criteria <- c("BIC", "ICL")

# The criterion a fit's table was chosen by (fits made before ICL: BIC).
qv_chosen_by <- function(criterion) if (is.null(criterion)) "BIC" else criterion

# The settings that the fits and the classifiers take alike, checked.
# `verbose` NULL keeps control$verbose; `threads` NULL is the default count.
qv_fit_settings <- function(control, verbose = NULL, n_init = 1, cores = 1L, cluster = NULL, threads = NULL,
                            seed = NULL) {
  control <- check_control(control)
  if (!is.null(verbose)) control$verbose <- check_verbose(verbose)
  n_init <- check_whole(n_init, "n_init", lower = 1, upper = 1e6)
  cores <- check_cores(cores)
  list(control = control, n_init = n_init, cores = cores, cluster = check_cluster(cluster, cores),
       threads = check_threads(threads), seed = if (!is.null(seed)) check_whole(seed, "seed"))
}

# Runs the grid of `model` over the values `k` and the `families`, from
# `n_starts` starts per k, and assembles the object of the best cell.
#
# `model` describes one kind of fit:
#   name, method   the function and the algorithm, for messages ("gmm_fit", "EM")
#   n, p           training observations (for BIC) and dimensions
#   rows           rows one iteration goes through (training and validation)
#   start(K)       starting parameters for K (may signal quorvel_start_error)
#   learn(job, lines, threads)  one run from job$par with family job$family
#   finish(res, job, threads)   the scored run, or an error condition to keep
#   build(res, family)          the model object of a run's parameters
#   status_error(res, K, family) the condition of a run the library stopped
#   seconds(N, K, p)            one iteration's seconds, about
#   df(K, family)               free parameters
# A finished run carries `entropy`, its MAP classification's entropy
# (qv_classification_entropy() of its posteriors), for the ICL column.
#
# Every start is drawn here, in order (each k in turn, its starts in turn,
# each start serving every family), so the random stream and the fit are the
# same whether the runs go serially or in parallel. Returns the object and
# the kept run (`best`), for the fields only one kind of model has.
# `criterion` (BIC or ICL) chooses the cell; the table holds both.
qv_fit_grid <- function(model, k, families, n_starts, settings, criterion = "BIC") {
  control <- settings$control; cores <- settings$cores; cluster <- settings$cluster
  cells <- expand.grid(covariance = families, k = k, stringsAsFactors = FALSE)[, c("k", "covariance")]
  started <- qv_clock()
  jobs <- list()
  last_error <- NULL
  for (i in seq_along(k)) {
    for (s in seq_len(n_starts)) {
      par <- tryCatch(model$start(k[i]), quorvel_start_error = function(e) e)
      if (inherits(par, "error")) { last_error <- par; next }
      for (f in seq_along(families)) {
        jobs[[length(jobs) + 1L]] <- list(cell = (i - 1L) * length(families) + f, i = i, K = as.integer(k[i]),
                                          s = s, family = families[f], par = par)
      }
    }
  }
  seconds <- sum(vapply(jobs, function(job) model$seconds(model$rows, job$K, model$p), 0)) *
    qv_expected_iterations(control)
  mode <- qv_watch_mode(control$verbose, seconds, length(jobs), fan_out_width(cores, cluster))
  # The runs of a future plan report through progressr (when installed), not
  # a bar that this process draws.
  if (is_future_cluster(cluster)) mode$bar <- FALSE
  n_of <- tabulate(vapply(jobs, `[[`, 0L, "i"), length(k))
  label <- function(j) {
    job <- jobs[[j]]
    sprintf("%s: k = %d%s, start %d of %d", model$name, job$K,
            if (length(families) > 1L) sprintf(" (%s)", job$family) else "",
            sum(vapply(jobs[seq_len(j)], `[[`, 0L, "i") == job$i), n_of[job$i])
  }
  progress <- qv_run_progress(mode, length(jobs), label,
                              progressr = is_future_cluster(cluster) && !identical(control$verbose, 0L))
  on.exit(progress$close(), add = TRUE)
  per_run <- threads_per_run(settings$threads, cores, cluster, length(jobs))
  iterating <- qv_clock()
  runs <- qv_lapply(seq_along(jobs), function(j) {
    job <- jobs[[j]]
    progress$start(j)
    res <- model$learn(job, mode$lines, per_run)
    if (identical(res$stop_reason, "interrupted")) {
      progress$close()
      kept <- model$build(res, job$family)
      kept[c("loglik", "status", "n")] <- list(NA_real_, NA_integer_, NA_integer_)
      kept <- qv_set_convergence(kept, res)
      kept$converged <- FALSE
      return(qv_interrupt(qv_interrupted(model$name, res, kept, job$K, j, length(jobs))))
    }
    if (res$status != 0L) return(model$status_error(res, job$K, job$family))
    res <- model$finish(res, job, per_run)
    if (inherits(res, "error")) return(res)
    progress$done(j)
    res
  }, cores, cluster)
  timing <- c(starts = iterating - started, iterations = qv_clock() - iterating)
  progress$close()

  # The best start of each (k, family) cell, the first of equal ones; then
  # the lowest criterion over the cells, the first of equal ones.
  fits <- vector("list", nrow(cells))
  for (j in seq_along(runs)) {
    res <- runs[[j]]
    cell <- jobs[[j]]$cell
    if (inherits(res, "error")) { last_error <- res; next }
    # A MAP fit keeps the start of the highest log posterior.
    if (is.null(fits[[cell]]) || isTRUE(qv_run_score(res) > qv_run_score(fits[[cell]]))) fits[[cell]] <- res
  }
  ok <- !vapply(fits, is.null, logical(1))
  if (!any(ok)) stop(last_error)
  loglik <- vapply(fits, function(f) if (is.null(f)) NA_real_ else f$loglik, numeric(1))
  df <- mapply(model$df, cells$k, cells$covariance, USE.NAMES = FALSE)
  entropy <- vapply(fits, function(f) if (is.null(f$entropy)) NA_real_ else f$entropy, numeric(1))
  crit <- qv_criteria(loglik, df, model$n, entropy)
  bic <- qv_frame(k = cells$k, covariance = cells$covariance, loglik = loglik, df = df, BIC = crit$BIC,
                  ICL = crit$ICL)
  if (!all(ok)) {
    failed <- paste0("k = ", bic$k[!ok], if (length(families) > 1L) paste0(" (", bic$covariance[!ok], ")"))
    qv_warn(sprintf("no start converged for %s: %s", paste(unique(failed), collapse = ", "),
                    conditionMessage(last_error)), class = "quorvel_no_fit", argument = "k")
  }
  # Among the cells that have a fit: one whose criterion is not finite (a -Inf
  # log-likelihood) is still one of them, never a cell whose every start failed.
  score <- bic[[criterion]][ok]
  chosen <- which(ok)[which.min(replace(score, is.na(score), Inf))]
  best <- fits[[chosen]]
  qv_warn_unconverged(model$name, model$method, best, control, bic$k[chosen])
  obj <- model$build(best, bic$covariance[chosen])
  obj$loglik <- best$loglik
  # Without a prior both are NULL, so the object has neither.
  obj$log_posterior <- best$log_posterior
  obj$map <- best$map
  obj$status <- best$status
  obj$n <- model$n
  obj <- qv_set_convergence(obj, best)
  obj$starts <- qv_starts_table(vapply(jobs, `[[`, 0L, "K"), vapply(jobs, `[[`, 0L, "s"), runs)
  if (length(families) > 1L) obj$starts$covariance <- vapply(jobs, `[[`, "", "family")
  obj$start_traces <- qv_start_traces(runs)
  obj$bic <- bic
  obj$timing <- timing
  obj$criterion <- criterion
  obj$control <- control
  list(object = obj, best = best)
}

# What a run is ranked by among the starts of its cell.
qv_run_score <- function(run) if (is.null(run$log_posterior)) run$loglik else run$log_posterior

# The training data a fit keeps (as lm keeps its model frame), for the
# methods that answer for the training data when given none. Without it the
# answer is a clear error: the call is never evaluated again, because the
# variable it names may hold other data by now, or none.
qv_kept_training_data <- function(data, arg) {
  if (is.null(data)) {
    qv_abort(sprintf("`%s` is missing and this fit keeps no training data (the model of one class of a classifier, or a fit made before fits kept it): give the observations",
                     arg), class = c("quorvel_no_training_data", "quorvel_input_error"), argument = arg)
  }
  data
}

# The seeding of a simulate() method, as stats' own methods do it: with a
# `seed`, the caller's state (`caller`, to put back on exit) and the seed with
# the generator's kind; without, the state the draws start from.
qv_simulation_seed <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(list(caller = NULL, seed = get(".Random.seed", envir = globalenv())))
  caller <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(caller = caller, seed = structure(seed, kind = as.list(RNGkind())))
}
