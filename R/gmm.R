# Gaussian mixtures: fitting by EM, models from given parameters, methods.

#' Fit a Gaussian mixture by EM
#'
#' Fits mixtures of `k` Gaussian components by expectation-maximisation in
#' the library, with full covariances or those of a more constrained family.
#' When `k` or `covariance` holds several values, every pair is fitted and the
#' fit with the lowest BIC (or ICL, with `criterion = "ICL"`) is returned, with
#' the table of BIC and ICL values (k x family) kept in the object
#' (`plot(fit, what = "BIC")` and `plot(fit, what = "ICL")` draw it, a line per
#' family).
#'
#' BIC is `-2 log L + df log n`, the convention of [stats::BIC()]: lower is
#' better. mclust reports the opposite sign (`2 log L - df log n`, higher is
#' better), so its BIC values are these negated.
#'
#' ICL (the integrated completed likelihood of Biernacki, Celeux and Govaert)
#' is BIC plus twice the entropy of the fit's classification of the training
#' data, with the same sign: lower is better. The entropy is that of the hard
#' (MAP) classification, as mclust's `icl()` takes it: `E = -sum_i log z_i`,
#' where `z_i` is the largest posterior probability of observation `i` (its
#' responsibility for the component it is assigned to); an observation whose
#' largest posterior is 0 adds nothing. So `ICL = BIC + 2 E`, mclust's `icl()`
#' negated. A fit whose components overlap pays for its uncertain
#' observations, so ICL tends to choose fewer, better separated components
#' than BIC. The entropy is summed in the library in a fixed order (the
#' observations in turn), like every number that enters the choice.
#'
#' The mixture's components come in no particular order: two fits of the same
#' data from other starts can number them differently (label switching).
#'
#' @param x A numeric matrix or data frame, one observation per row (a vector
#'   is one column). A constant column, or a copy of another, makes every
#'   covariance singular and needs `shrinkage` > 0. Missing values (`NA`) are
#'   marginalised inside EM ([quorvel_missing]); `NaN` and `Inf` are refused.
#' @param k The number of components, or a vector of them to choose from by BIC;
#'   each at most the number of distinct observations.
#' @param covariance The covariance family, or several to choose from by BIC,
#'   with scikit-learn's meanings: `"full"` (any covariance per component),
#'   `"diag"` (one variance per dimension and component), `"spherical"` (one
#'   variance per component) or `"tied"` (one full covariance shared by every
#'   component). Each family is fitted with its own maximum-likelihood M-step
#'   (mclust's models "VVV", "VVI", "VII" and "EEE"), and starts from as few
#'   observations as its parameters need: a full covariance `p + 1` in each
#'   starting cluster (2 with `shrinkage` > 0), a variance 2 in each, the tied
#'   covariance 2 in each and `p + k` in all (2 in each with `shrinkage` > 0).
#'   With several families, a family that cannot start from a start's
#'   clusters has no fit for that start, and the others go on.
#' @param init How to start: `"kmeans"` (components from the clusters of
#'   the package's k-means: k-means++ seeding and Lloyd iterations in native
#'   code, on `threads` threads with the same clusters for any count, drawing
#'   its K uniforms from R's random stream, so `seed` fixes them on every
#'   machine), `"random"` (random labels), a vector of starting labels
#'   `1..K`, or a `quorvel_gmm` or list of `weights`, `means` (K x p) and
#'   `covariances` (p x p x K). Labels become starting parameters through the
#'   library's QDA training (priors, means and covariances of the clusters).
#' @param n_init Number of starts for `"kmeans"` and `"random"`; the fit with
#'   the highest log-likelihood is kept.
#' @param validation Optional validation observations with the columns of `x`
#'   (taken by name when both are named, else by position): training stops and
#'   rolls back to the previous iteration's parameters once their
#'   log-likelihood falls.
#' @param shrinkage A number in `[0, 1]`: after each M-step every covariance
#'   becomes `(1 - shrinkage) * S + shrinkage * I` (for the diag and spherical
#'   families, every variance `(1 - shrinkage) * v + shrinkage`).
#' @param control Settings from [quorvel_control()].
#' @param seed Optional seed for the random starts.
#' @param cores Number of processes for the runs (starts and values of `k`),
#'   through [parallel::mclapply()]. Each run is independent and every start
#'   is drawn beforehand, so the result is the same for any `cores`. With
#'   `cores` > 1 the progress lines come from the forked processes (a
#'   terminal shows them, RStudio does not), no bar is drawn, and an interrupt
#'   keeps no parameters (see [quorvel_last_interrupt()]).
#' @param verbose Progress while the fit runs: `NULL` takes `control$verbose`;
#'   otherwise as [quorvel_control()]'s `verbose` (`1` for a line per
#'   iteration). Ctrl-C or Esc ends the fit within about a second with a
#'   `quorvel_interrupted` condition that holds the parameters of the last
#'   completed iteration ([quorvel_last_interrupt()]).
#' @param cluster Optional cluster from [parallel::makeCluster()] (any that
#'   [parallel::parLapply()] accepts, such as a PSOCK cluster over several
#'   machines) to run the runs on, in place of `cores`; or `"future"`, to send
#'   them through [future.apply::future_lapply()] to the [future::plan()] in
#'   force: `multisession`, a `cluster` of hosts, or a batch scheduler (Slurm,
#'   SGE, LSF, Torque) through future.batchtools. The data go to the workers
#'   and the fitted parameters come back; every start is drawn in this session
#'   before the runs go out, so the result is the same as a serial run on any
#'   plan. The workers need this version of the package. `"future"` needs the
#'   packages future and future.apply (an error of class
#'   `quorvel_missing_package` says so when they are missing); with progressr
#'   installed, each finished run is a step of a progressr progressor, which
#'   the plan relays and progressr's handlers show (`progressr::with_progress()`
#'   or `progressr::handlers(global = TRUE)`; none with `verbose = 0`; the
#'   workers then need progressr too), and no bar of this package's own is
#'   drawn.
#'   With a cluster, an interrupt reaches only this session: R's ordinary
#'   interrupt follows, no parameters are kept, and the workers finish the run
#'   they are on, whose late result stays in the cluster's connections: stop
#'   the cluster ([parallel::stopCluster()]) and make a new one.
#' @param map `NULL` (maximum likelihood) or a prior from [quorvel_prior()]
#'   for MAP estimation: EM then maximises the log posterior, with mclust's
#'   conjugate prior on every component's mean and covariance and Dirichlet priors
#'   on the weights; the fit reports `log_posterior`
#'   (beside `loglik`, which stays the log-likelihood, as do `logLik()` and
#'   BIC), its `trace` holds log posteriors, and `map` holds the prior as the
#'   chosen fit used it (`par`: the mean shrinkage, degrees of freedom,
#'   `alpha` and `alpha_transitions`; `mean`; `scale`).
#' @param threads Worker threads inside each library call: `NULL` (the
#'   default) for `getOption("quorvel.threads")`, or half the CPUs the
#'   process may run on (its affinity mask, as `taskset` or a scheduler sets
#'   it; else all logical cores) when that is unset; at most
#'   `OMP_THREAD_LIMIT` (a value that is not a positive whole number sets no
#'   limit, with a warning), and 2 under `R CMD check`.
#'   With `cores` or `cluster` the threads are shared out between the runs
#'   that go at once (each gets `threads \%/\% processes`, at least 1), so the
#'   machine is not oversubscribed. The fit has the same bits for any number
#'   of threads.
#' @param criterion `"BIC"` (the default) or `"ICL"`: what chooses among the
#'   pairs of `k` and `covariance` (both are in the table `bic`).
#' @param weights Optional case weights, one per row of `x`: non-negative,
#'   finite, not all zero (survey weights, counts of aggregated rows,
#'   importance weights). Every sufficient statistic of EM is weighted (each
#'   row's responsibilities times its weight enter the M-step's sums), so
#'   integer weights give the fit of the rows repeated that many times. As
#'   for [stats::lm()], `logLik()` is then the weighted log-likelihood
#'   `sum(w_i log f(x_i))`, `nobs()` and the `n` of BIC the sum of the
#'   weights, and ICL's entropy is weighted too. The starts use the weights:
#'   the package's k-means draws its seeds and moves its centres by weight,
#'   and each starting cluster's weight, mean and covariance are its weighted
#'   moments (the covariance divided by the cluster's weight, as one weighted
#'   M-step from the labels gives it). Validation observations are not
#'   weighted. Weights that are all 1 are the unweighted fit, bit for bit.
#' @param fixed Parameter groups held at their starting values through every
#'   iteration: any of `"weights"`, `"means"` and `"covariances"`. A held
#'   group needs a given start (`init` a fitted `quorvel_gmm` or a list of
#'   parameters), else an input error. Held means are used as they are in
#'   the covariances' M-step; held covariances are not shrunk. The held
#'   parameters are not free: `logLik()`'s `df`, BIC and the `bic` table
#'   leave them out.
#' @return An object of class `quorvel_gmm` with fields `weights`, `means`
#'   (K x p), `covariances` (p x p x K, whatever the family), `covariance_type`,
#'   `variances` (the family's own parameters: K x p variances for `"diag"`, K
#'   variances for `"spherical"`, the p x p covariance for `"tied"`, `NULL` for
#'   `"full"`), `loglik`, `status`, `n`, `p`, `k`,
#'   `iterations` (the E/M updates in the fitted parameters), `converged`
#'   (`FALSE` when `max_iter` ended the fit, which also warns), `stop_reason`
#'   (`"converged"`, `"max_iter"`, `"validation"` or `"loglik_ceiling"`),
#'   `trace` (a data frame of the training log-likelihood, and with
#'   `validation` the validation one, of each iteration's parameters; see
#'   `plot(fit, what = "trace")`), `starts` (every run's `k`, start, `loglik`,
#'   `iterations`, `converged` and `stop_reason`, and with several families its
#'   `covariance`), `start_traces` (each run's trace, in the order of `starts`),
#'   `bic` (one row per fitted k and family: `k`, `covariance`, `loglik`, `df`,
#'   `BIC`, `ICL`), `criterion` (the one that chose), `posterior` and `classification` of the training data,
#'   `shrinkage`, `case_weights` (the `weights` given, `NULL` without), `fixed` (the held groups),
#'   `missing` (`c(values =, rows =)`: the missing values of `x` and the rows with any) and, when
#'   some are missing, `missing_start` (what the starts were drawn from: `"complete rows"` or
#'   `"mean-imputed"`), `x` (the training data as a matrix, which `plot()` draws by
#'   default), `timing` (wall-clock seconds: `starts`, drawing the starts with
#'   their k-means and cluster parameters, and `iterations`, every run to its
#'   final E-step; `summary()` shows them), `call` and `control`.
#' @seealso [predict.quorvel_gmm()], [plot.quorvel_gmm()], [summary.quorvel_gmm()],
#'   [fitted.quorvel_gmm()], [gmm_model()], [quorvel_control()]
#' @examples
#' fit <- gmm_fit(faithful, k = 1:4, seed = 1)
#' summary(fit)
#' BIC(fit)
#' fit$bic
#' plot(fit, what = "BIC")
#' both <- gmm_fit(faithful, k = 1:3, covariance = c("full", "diag"), seed = 1)
#' both$bic
#' # Aggregated rows: each distinct row once, weighted by its count.
#' agg <- aggregate(list(n = rep(1, nrow(faithful))), faithful, length)
#' wfit <- gmm_fit(agg[, 1:2], k = 2, weights = agg$n, seed = 1)
#' nobs(wfit)
#' # Means held at given values; the weights and covariances are estimated.
#' held <- gmm_fit(faithful, init = fit, fixed = "means")
#' attr(logLik(held), "df")
#' icl <- gmm_fit(faithful, k = 1:4, seed = 1, criterion = "ICL")
#' icl$k
#' plot(icl, what = "ICL")
#' # The same runs through the future framework: any plan gives the same fit.
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   future::plan("sequential")  # or multisession, cluster, future.batchtools' plans
#'   same <- gmm_fit(faithful, k = 1:4, seed = 1, cluster = "future")
#'   identical(same$means, gmm_fit(faithful, k = 1:4, seed = 1)$means)
#' }
#' @export
gmm_fit <- function(x, k, covariance = "full", init = c("kmeans", "random"), n_init = 1, validation = NULL,
                    shrinkage = 0, control = quorvel_control(), seed = NULL, cores = 1L, cluster = NULL,
                    verbose = NULL,
                    threads = NULL, criterion = c("BIC", "ICL"), map = NULL, weights = NULL, fixed = NULL) {
  call <- match.call()
  given <- qv_fit_inputs(x, covariance, criterion, shrinkage, missing = TRUE)
  x <- given$x; families <- given$families; criterion <- given$criterion; shrinkage <- given$shrinkage
  N <- nrow(x); p <- ncol(x)
  miss <- missing_checked(x, families, map, weights, fixed)
  map <- check_map(map, p, families, x)
  set <- qv_fit_settings(control, verbose, n_init, cores, cluster, threads, seed)
  start <- gmm_init_kind(init, x)
  fix <- check_fixed(fixed, "gmm", start); cw <- check_case_weights(weights, N, "row of `x`")
  check_map_constraints(map, cw, fix$groups)
  if (missing(k)) {
    if (is.null(start$K)) qv_input_error("`k` is missing: give the number of components", "k")
    k <- start$K
  }
  k <- check_k(k, N)
  if (!is.null(start$K) && !identical(k, start$K)) {
    qv_input_error(sprintf("`k` = %s does not match the %d components that `init` gives",
                           paste(k, collapse = ", "), start$K), "k")
  }
  check_sizes("k", c("N * K" = as.double(N) * max(k), "K * p * p" = as.double(max(k)) * p * p))
  # With missing values the starts, and the checks of what they can start
  # from, use the complete rows or the mean-imputed data (?quorvel_missing).
  xs <- x
  start_from <- NULL
  if (miss[["values"]] > 0L) {
    drawn <- start$kind %in% c("kmeans", "random")
    sd <- if (drawn) missing_start_data(x, family_rows(families, max(k), p, shrinkage)$total, max(k))
          else list(x = mean_impute(x), how = "mean-imputed")
    xs <- sd$x; start_from <- sd$how
  }
  missing_check_memory(x, max(k))
  if (!has_distinct_rows(xs, max(k))) {
    qv_input_error(sprintf("`k` = %d components need at least %d distinct observations; `x` has %d",
                           max(k), max(k), nrow(unique(xs))), "k")
  }
  # Without shrinkage such a column makes every component's covariance singular
  # (a constant column every family's but a pooled variance's; a copied one
  # only covariance matrices): refused when it does so for every family asked for.
  ranges <- column_ranges(xs)
  if (shrinkage == 0) {
    why <- family_degenerate_column(xs, families, ranges)
    if (!is.null(why)) {
      qv_input_error(sprintf("`x`: %s, so every covariance is singular; drop it or use `shrinkage` > 0", why), "x")
    }
  }
  check_scale(xs, shrinkage, ranges = ranges)
  if (start$kind %in% c("kmeans", "random")) check_rows_for_k(N, max(k), p, family_rows(families, max(k), p, shrinkage))
  xval <- NULL
  if (!is.null(validation)) {
    xval <- training_columns(validation, x, "validation", products = function(N, p) c("N * K" = N * max(k)),
                             missing = TRUE)
    miss_val <- missing_counts(xval)
    if (miss_val[["values"]] > 0L) missing_message(miss_val, "validation")
  }
  missing_message(miss)
  if (!is.null(set$seed)) set.seed(set$seed)
  vars <- data_names(x)
  model <- list(
    name = "gmm_fit", method = "EM", n = if (is.null(cw)) N else qv_sum(cw), p = p, rows = N + NROW(xval),
    start = function(K) gmm_start(start, xs, K, shrinkage, set$threads, families, cw),
    learn = function(job, lines, threads) {
      par <- job$par
      if (!is.null(par$failed[[job$family]])) return(list(status = -1L, start_error = par$failed[[job$family]]))
      prior <- qv_map_resolve(map, x, job$K, job$family)
      res <- if (job$family == "full") {
        qv_gmm_learn(x, xval, par$weights, par$means, par$covariances, shrinkage, set$control, lines, threads,
                     map = prior, cons = qv_constraint_args(cw, fix$bits))
      } else {
        run_gmm_family(x, xval, par$weights, par$means,
                       project_covariances(par$covariances, par$weights, job$family), job$family, shrinkage,
                       set$control, lines, threads, map = prior, cons = qv_constraint_args(cw, fix$bits))
      }
      res$map <- prior
      res
    },
    finish = function(res, job, threads) {
      ev <- qv_gmm_resp(x, res$weights, res$means, res$covariances, threads = threads, family = job$family,
                        variances = res$variances)
      res$loglik <- if (ev$status != 0L) -Inf else if (is.null(cw)) qv_sum(ev$logdens) else qv_weighted_sum(ev$logdens, cw)
      # A fit whose densities under- or overflow is no fit, whatever the learner said.
      if (!is.finite(res$loglik)) return(gmm_status_error(res, job$K, job$family, reason = "nonfinite"))
      res <- qv_map_log_posterior(res, job$family)
      res$resp <- ev$resp
      res$entropy <- if (ev$status != 0L) NA_real_ else if (is.null(cw)) qv_classification_entropy(ev$resp)
                     else qv_weighted_entropy(ev$resp, cw)
      res
    },
    build = function(res, family) new_gmm(res$weights, res$means, res$covariances, vars, family, res$variances),
    status_error = function(res, K, family) {
      if (is.null(res$start_error)) gmm_status_error(res, K, family) else res$start_error
    },
    seconds = qv_gmm_iteration_seconds,
    df = function(K, family) gmm_free_parameters(K, p, family, fix$groups))
  grid <- qv_fit_grid(model, k, families, if (start$kind %in% c("kmeans", "random")) set$n_init else 1L, set,
                      criterion)
  obj <- grid$object
  obj$posterior <- grid$best$resp
  dimnames(obj$posterior) <- list(rownames(x), names(obj$weights))
  obj$classification <- max.col(grid$best$resp, ties.method = "first")
  obj$shrinkage <- shrinkage
  obj$missing <- miss
  if (!is.null(start_from)) obj$missing_start <- start_from
  obj$case_weights <- cw; obj$fixed <- fix$groups
  obj$x <- x
  obj$call <- call
  obj
}

#' A Gaussian mixture from given parameters
#'
#' @param weights K non-negative weights with a positive sum (rescaled to sum to 1).
#' @param means A K x p matrix of means (a vector when p = 1).
#' @param covariances The covariances in the shape of `covariance`: for
#'   `"full"` a p x p x K array of symmetric positive definite covariances (a
#'   matrix when K = 1, a vector of variances when p = 1); for `"diag"` a K x p
#'   matrix of positive variances; for `"spherical"` a vector of K positive
#'   variances; for `"tied"` one p x p symmetric positive definite matrix.
#' @param covariance The covariance family of the parameters.
#' @return A `quorvel_gmm` with no training data (`loglik` and `n` are `NA`).
#' @seealso [gmm_fit()], [predict.quorvel_gmm()]
#' @examples
#' m <- gmm_model(c(0.3, 0.7), rbind(c(0, 0), c(3, 3)), array(diag(2), c(2, 2, 2)))
#' predict(m, rbind(c(0, 0), c(3, 3)), type = "class")
#' d <- gmm_model(c(0.5, 0.5), rbind(c(0, 0), c(3, 3)), rbind(c(1, 4), c(2, 0.5)), covariance = "diag")
#' d$covariances
#' @export
gmm_model <- function(weights, means, covariances, covariance = "full") {
  family <- check_covariance_types(covariance)
  if (length(family) != 1L) qv_input_error("`covariance` must be one family for a given model", "covariance")
  if (!is.numeric(weights) || length(weights) < 1L) {
    qv_input_error("`weights` must be a numeric vector with one entry per component", "weights")
  }
  K <- length(weights)
  check_sizes("weights", c(K = K))
  if (is.null(dim(means)) && K == 1L && is.numeric(means)) means <- matrix(means, nrow = 1L)
  p <- if (is.null(dim(means))) 1L else ncol(means)
  if (p < 1L) qv_input_error("`means` has no columns; at least one is needed", "means")
  # On the sizes alone, before any entry is read.
  check_sizes("covariances", c("K * p * p" = as.double(K) * p * p))
  weights <- check_weights(weights, K, "weights")
  means <- check_means(means, K, p, "means")
  variances <- check_family_covariances(covariances, K, p, family, "covariances")
  covariances <- expand_covariances(variances, K, p, family)
  obj <- new_gmm(qv_proportions(weights), means, covariances,
                 data_names(means, p), family,
                 if (family == "full") NULL else variances)
  obj$loglik <- NA_real_
  obj$status <- NA_integer_
  obj$n <- NA_integer_
  obj <- qv_set_convergence(obj)
  obj$call <- match.call()
  obj
}

# `vars` from data_names(): made-up names mark a model whose new data is
# matched by position.
new_gmm <- function(weights, means, covariances, vars, family = "full", variances = NULL) {
  K <- length(weights); p <- length(vars)
  named <- is.null(attr(vars, "generated"))
  vars <- as.character(vars)
  comps <- paste0("comp", seq_len(K))
  names(weights) <- comps
  means <- matrix(means, K, p, dimnames = list(comps, vars))
  covariances <- array(covariances, c(p, p, K), dimnames = list(vars, vars, comps))
  structure(list(weights = weights, means = means, covariances = covariances, covariance_type = family,
                 variances = name_family_covariances(variances, family, comps, vars), p = p, k = K,
                 columns_named = named),
            class = "quorvel_gmm")
}

# Weights, means and the family's covariances, as scikit-learn counts them.
gmm_df <- function(K, p, family = "full") (K - 1) + K * p + family_cov_df(K, p, family)

# The family of a mixture; objects from before the families are full.
gmm_family <- function(object) if (is.null(object$covariance_type)) "full" else object$covariance_type

# What `init` asks for: a kind, and the number of components when it fixes one.
gmm_init_kind <- function(init, x) {
  if (is.character(init)) {
    kind <- tryCatch(match.arg(init, c("kmeans", "random")), error = function(e)
      qv_input_error("`init` must be \"kmeans\", \"random\", starting labels or starting parameters", "init"))
    return(list(kind = kind, K = NULL))
  }
  if (inherits(init, "quorvel_gmm") || (is.list(init) && !is.data.frame(init))) {
    if (!all(c("weights", "means", "covariances") %in% names(init))) {
      qv_input_error("`init` as a list needs `weights`, `means` and `covariances`", "init")
    }
    K <- length(init$weights); p <- ncol(x)
    check_sizes("init", c("K * p * p" = as.double(K) * p * p))
    weights <- check_weights(init$weights, K, "init$weights")
    means <- check_means(init$means, K, p, "init$means")
    covariances <- check_covariances(unname(init$covariances), K, p, "init$covariances")
    return(list(kind = "params", K = K, weights = weights, means = unname(means),
                covariances = unname(covariances)))
  }
  if (is.numeric(init) || is.factor(init)) {
    g <- check_grouping(init, nrow(x), "init")
    return(list(kind = "labels", K = length(g$levels), labels = g$labels))
  }
  qv_input_error(sprintf("`init` must be \"kmeans\", \"random\", starting labels or starting parameters, not %s",
                         describe_type(init)), "init")
}

# Starting parameters for K components, for each of `families`. Starting
# labels the user gave that no family can start from are an input error
# about `init`; a drawn start (k-means or random labels) that none can start
# from signals a quorvel_start_error, so the caller can try another. A
# family that cannot start where another can has its reason in `failed`,
# for its run to report.
gmm_start <- function(start, x, K, shrinkage, threads = 1L, families = "full", w = NULL) {
  if (start$kind == "params") return(start)
  N <- nrow(x); p <- ncol(x)
  # gmm_fit has checked that the N rows can give each of the K clusters the
  # observations some family needs (so N >= K for the random draw).
  trained <- NULL
  labels <- switch(start$kind,
    labels = start$labels,
    random = sample(c(seq_len(K), sample.int(K, N - K, replace = TRUE))),
    kmeans = if (!is.null(w)) weighted_kmeans_labels(x, K, w, threads = threads) else {
      km <- kmeans_clusters(x, K, shrinkage, threads = threads)
      trained <- km$qda
      km$labels
    })
  counts <- tabulate(labels, K)
  par <- if (is.null(w)) cluster_start(x, labels, K, shrinkage, families, threads, trained)
         else weighted_cluster_start(x, labels, K, w, shrinkage, families)
  drawn <- if (start$kind == "kmeans") "k-means" else "random"
  message_of <- function(f) {
    why <- par$failed[[f]]
    if (why$kind == "count") {
      k <- why$cluster
      need <- .qv_family_table[[f]]$rows(K, p, shrinkage)$each
      remedy <- if (need > .qv_family_table[[f]]$rows(K, p, 1)$each) " (p + 1), or use `shrinkage` > 0" else ""
      if (start$kind == "labels") {
        return(sprintf("`init`: starting cluster %d has %d observation%s; each needs at least %d%s",
                       k, counts[k], if (counts[k] == 1L) "" else "s", need, remedy))
      }
      return(sprintf("a %s starting cluster for k = %d has %d observation%s; each component needs at least %d%s, or try more starts (`n_init`) or fewer components (`k`)",
                     drawn, K, counts[k], if (counts[k] == 1L) "" else "s", need, remedy))
    }
    which <- if (is.na(why$cluster)) sprintf("the starting clusters' shared covariance is singular (a variable constant within every cluster, or fewer than p + k = %d observations?)", p + K)
             else sprintf("starting cluster %d has a singular covariance (a variable constant within it?)", why$cluster)
    if (start$kind == "labels") return(sprintf("`init`: %s; try `shrinkage` > 0", which))
    if (is.na(why$cluster)) return(sprintf("%s for k = %d: %s; try more starts (`n_init`) or `shrinkage` > 0", drawn, K, which))
    sprintf("%s starting cluster %d for k = %d has a singular covariance (a variable constant within it?); try more starts (`n_init`) or `shrinkage` > 0",
            if (drawn == "random") "random" else "k-means", why$cluster, K)
  }
  conds <- lapply(stats::setNames(names(par$failed), names(par$failed)), function(f) {
    qv_condition(message_of(f), class = "quorvel_start_error", argument = if (start$kind == "labels") "init" else "k")
  })
  if (length(conds) == length(families)) {
    # The family that needs fewest observations says why none can start.
    f <- families[which.min(vapply(families, function(f) .qv_family_table[[f]]$rows(K, p, shrinkage)$total, 0L))]
    if (start$kind == "labels") qv_input_error(conds[[f]]$message, "init")
    qv_abort(conds[[f]]$message, class = "quorvel_start_error", argument = "k")
  }
  list(weights = par$weights, means = par$means, covariances = par$covariances, failed = conds)
}

# Cluster labels 1..K from one run of the package's k-means (the caller sets
# the seed; K uniforms are drawn from the stream, none for K = 1).
kmeans_labels <- function(x, K, unit = "components", threads = 1L) {
  if (K == 1L) return(rep(1L, nrow(x)))
  r <- qv_kmeans(x, K, threads = threads)
  kmeans_status(r$status, K, unit)
  r$labels
}

# kmeans_labels() and, in the same native call, the QDA training that
# cluster_start() would run on its clusters (`qda`, NULL when some cluster
# has fewer points than the full family needs: cluster_start() then decides).
kmeans_clusters <- function(x, K, shrinkage, unit = "components", threads = 1L) {
  need <- .qv_family_table$full$rows(K, ncol(x), shrinkage)$each
  if (K == 1L) return(list(labels = rep(1L, nrow(x)), qda = NULL))
  r <- qv_kmeans_clusters(x, K, need, shrinkage, threads = threads)
  kmeans_status(r$status, K, unit)
  r
}

# The input error of a k-means that could not start.
kmeans_status <- function(status, K, unit) {
  if (status == 0L) return(invisible())
  why <- if (status == 1L) sprintf("fewer than %d distinct points", K) else "a distance is not finite"
  qv_input_error(sprintf("`k` = %d: k-means could not start (%s); `x` may have fewer distinct points than %s",
                         K, why, unit), "k")
}

gmm_status_error <- function(res, K, family = "full", reason = as.character(res$status)) {
  qv_stop_condition(res, K, family, "EM", reason, list(
    "1" = c("quorvel_singular_covariance", "EM stopped: a variance of a component collapsed to zero (or became non-finite), or the log-likelihood is not finite; try `shrinkage` > 0", "EM stopped: the covariance of a component became singular, or the log-likelihood is not finite; try `shrinkage` > 0"),
    "2" = c("quorvel_zero_density", "EM stopped: a training point has zero density under every component; try `shrinkage` > 0 or other starting values (`init`)"),
    "3" = c("quorvel_empty_component", "EM stopped: a component lost all its responsibility; try fewer components (`k`) or other starting values (`init`)"),
    "nonfinite" = c("quorvel_nonfinite_loglik", "EM ended with a log-likelihood that is not finite: the densities under- or overflow at this scale of the data (values near 1e-150 or 1e150, or columns of very different scales); standardise the columns (see scale()) and fit again")),
    weights = res$weights, means = res$means)
}

gmm_newdata <- function(object, newdata, arg = "newdata") {
  x <- model_columns(newdata, colnames(object$means), columns_named(object), arg,
                     what = "the mixture has %d dimensions",
                     products = function(N, p) c("N * K" = N * object$k), missing = "newdata")
  missing_check_memory(x, object$k)
  missing_message(missing_counts(x), arg)
  x
}

#' Predict with a Gaussian mixture
#'
#' @param object A `quorvel_gmm`.
#' @param newdata Observations with the mixture's columns. When the mixture
#'   was fitted to named columns and `newdata` has column names, its columns
#'   are taken by name (others are ignored, as [stats::predict.lm()] does, and
#'   a missing one is an error); otherwise they are taken by position.
#' @param type `"all"` (a list), `"class"` (most responsible component),
#'   `"posterior"` (N x K responsibilities) or `"logdens"` (log mixture density).
#' @param ... Unused; anything given is named in a warning.
#' @return See `type`. Responsibilities and log densities are the library's,
#'   except for a point whose total density underflows (is zero or
#'   subnormal) in the library's linear space, far from every component: its
#'   log density is the log-sum-exp of the weighted log densities of the
#'   components and its responsibilities are normalised in log space, so it
#'   still gets a finite log density, posteriors summing to 1 and a class.
#'   Only a point so far out that every log density overflows gets `NA`
#'   posteriors and class and a `logdens` of `-Inf`.
#' @seealso [gmm_fit()], [fitted.quorvel_gmm()] for the training data
#' @examples
#' fit <- gmm_fit(faithful, k = 2, seed = 1)
#' predict(fit, faithful[1:5, ], type = "posterior")
#' @export
predict.quorvel_gmm <- function(object, newdata, type = c("all", "class", "posterior", "logdens"), ...) {
  warn_unused_dots("predict", ...)
  type <- check_choice(type, c("all", "class", "posterior", "logdens"), "type")
  if (missing(newdata)) qv_input_error("`newdata` is missing: give the observations to predict for", "newdata")
  x <- gmm_newdata(object, newdata)
  fam <- family_of(object)
  r <- qv_gmm_resp(x, unname(object$weights), unname(object$means), unname(object$covariances), "newdata",
                   logspace = TRUE, family = fam$family, variances = fam$variances)
  if (r$status == 1L) {
    stop(qv_status_condition("`object`: a component's covariance cannot be used (zero or infinite determinant)",
                             "quorvel_singular_covariance", 1L, argument = "object"))
  }
  post <- r$resp
  far <- r$flags == 1L
  if (any(far)) {
    post[far, ] <- NA_real_
    qv_warn(sprintf("%d %s zero density under every component (a log density of -Inf): NA class and posteriors",
                    sum(far), if (sum(far) == 1L) "point has" else "points have"),
            class = "quorvel_far_observation", argument = "newdata")
  }
  dimnames(post) <- list(rownames(x), names(object$weights))
  cls <- max.col(replace(post, is.na(post), 0), ties.method = "first")
  cls[far] <- NA_integer_
  out <- list(class = cls, posterior = post, logdens = r$logdens)
  if (type == "all") out else out[[type]]
}

#' Methods for fitted Gaussian mixtures
#'
#' `logLik()` gives the training log-likelihood with `df = (K - 1) + K p +`
#' the covariance parameters (K p (p + 1) / 2 full, K p diag, K spherical,
#' p (p + 1) / 2 tied, as scikit-learn counts them) and `nobs = N`, so [AIC()]
#' and [BIC()] work; `nobs()` the number of training observations; `print()`
#' a short description.
#'
#' BIC is `-2 log L + df log n`, the convention of [stats::BIC()]: lower is
#' better. mclust reports the opposite sign (`2 log L - df log n`, higher is
#' better), so its BIC values are these negated.
#'
#' @param object,x A `quorvel_gmm`.
#' @param ... Unused; anything given is named in a warning.
#' @return `logLik()` a `logLik` object, `nobs()` a number, `print()` `x` invisibly.
#' @seealso [gmm_fit()], [summary.quorvel_gmm()]
#' @examples
#' fit <- gmm_fit(faithful, k = 2, seed = 1)
#' logLik(fit); BIC(fit); nobs(fit)
#' fit
#' @name gmm_methods
NULL

#' @rdname gmm_methods
#' @export
logLik.quorvel_gmm <- function(object, ...) {
  warn_unused_dots("logLik", ...)
  structure(object$loglik, df = gmm_free_parameters(object$k, object$p, gmm_family(object), object$fixed),
            nobs = object$n, class = "logLik")
}

#' @rdname gmm_methods
#' @export
nobs.quorvel_gmm <- function(object, ...) {
  warn_unused_dots("nobs", ...)
  object$n
}

#' Responsibilities and classes of the training data
#' @param object A fitted `quorvel_gmm`.
#' @param type `"class"` or `"posterior"`.
#' @param ... Unused; anything given is named in a warning.
#' @return An integer vector of components or an N x K matrix.
#' @seealso [predict.quorvel_gmm()] for other observations
#' @examples
#' fit <- gmm_fit(faithful, k = 2, seed = 1)
#' table(fitted(fit))
#' head(fitted(fit, type = "posterior"))
#' @export
fitted.quorvel_gmm <- function(object, type = c("class", "posterior"), ...) {
  warn_unused_dots("fitted", ...)
  type <- check_choice(type, c("class", "posterior"), "type")
  if (is.null(object$posterior)) {
    qv_input_error("`object`: this mixture was not fitted to data, so it has no fitted values; use predict()", "object")
  }
  if (type == "class") object$classification else object$posterior
}

#' @rdname gmm_methods
#' @export
print.quorvel_gmm <- function(x, ...) {
  warn_unused_dots("print", ...)
  qv_print_head(x, "Gaussian mixture", "component", gmm_family(x),
                sprintf(", fitted to %s observations (log-likelihood %.4f)", format(x$n), x$loglik))
  print_missing(x$missing)
  qv_map_line(x)
  cat("\nWeights:\n")
  print(round(x$weights, 4))
  qv_print_means(x)
}

#' Summary of a Gaussian mixture
#' @param object A `quorvel_gmm`.
#' @param x A summary to print.
#' @param ... Unused; anything given is named in a warning.
#' @return A `summary.quorvel_gmm`: weights, means, covariances, the
#'   log-likelihood, BIC and, for a fit over several `k`, the table of BIC and
#'   ICL with the criterion that chose. BIC is `-2 log L + df log n` and ICL is
#'   BIC plus twice the classification's entropy (both lower is better;
#'   mclust's have the opposite sign; see [gmm_fit()]).
#' @seealso [gmm_fit()], [plot.quorvel_gmm()]
#' @examples
#' summary(gmm_fit(faithful, k = 1:3, seed = 1))
#' @export
summary.quorvel_gmm <- function(object, ...) {
  warn_unused_dots("summary", ...)
  structure(c(qv_summary_fields(object, gmm_family(object)),
              list(weights = object$weights, shrinkage = object$shrinkage, missing = object$missing,
                   sizes = if (is.null(object$classification)) NULL else tabulate(object$classification, object$k))),
            class = "summary.quorvel_gmm")
}

#' @rdname summary.quorvel_gmm
#' @export
print.summary.quorvel_gmm <- function(x, ...) {
  warn_unused_dots("print", ...)
  qv_summary_head(x, "Gaussian mixture", "component", sprintf(", %s observations", format(x$n)),
                  sprintf("log-likelihood %.4f, BIC %.4f\n", x$loglik, x$bic))
  print_missing(x$missing)
  tab <- rbind(weight = round(x$weights, 4))
  if (!is.null(x$sizes)) tab <- rbind(tab, size = x$sizes)
  cat("\n"); print(tab)
  cat("\nMeans:\n"); print(x$means)
  print_family_covariances(x, "component")
  if (!is.null(x$bic_table) && nrow(x$bic_table) > 1L) {
    if (is.null(x$bic_table$covariance) || length(unique(x$bic_table$covariance)) == 1L) {
      cat(sprintf("\nBIC by number of components, and ICL (lower is better; chosen by %s):\n",
                  qv_chosen_by(x$criterion)))
      print(x$bic_table, row.names = FALSE)
    } else {
      cat(sprintf("\nBIC by number of components and covariance family (lower is better%s):\n",
                  if (qv_chosen_by(x$criterion) == "BIC") "; chosen by it" else ""))
      print(bic_wide(x$bic_table))
      if (!is.null(x$bic_table$ICL)) {
        cat(sprintf("\nICL by number of components and covariance family (lower is better%s):\n",
                    if (qv_chosen_by(x$criterion) == "ICL") "; chosen by it" else ""))
        print(bic_wide(x$bic_table, "ICL"))
      }
    }
  }
  qv_print_starts(x$starts)
  invisible(x)
}
