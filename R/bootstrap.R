# The bootstrap of a fitted model: B data sets drawn from the fit (or from its
# data), each refitted from the fitted parameters, the replicates' components
# or states matched to the fit's, and their spread.

#' Bootstrap standard errors and confidence intervals of a fitted model
#'
#' Draws `B` data sets, refits the model to each from the fitted parameters,
#' matches each replicate's components (or states) to the fit's, and reports
#' their spread: standard errors in the shapes of the parameters, the
#' covariance matrix ([vcov()]) and percentile intervals ([confint()]).
#'
#' With `type = "parametric"` each data set is drawn from the fitted model, as
#' many observations as the fit had (for an HMM, sequences of the training
#' lengths, each by [simulate.quorvel_hmm()]; for a mixture by
#' [simulate.quorvel_gmm()]). With `type = "nonparametric"` the training observations are
#' drawn with replacement (for an HMM whole sequences, so it needs at least 2
#' of them). Every data set is drawn in this session, in replicate order (a
#' classifier's classes in turn, each with its `B` replicates), before any
#' refit goes out; so the result is the same, bit for bit, for any `cores`,
#' `cluster` (a parallel cluster or `"future"`) and `threads`.
#'
#' Each replicate is [gmm_fit()] or [hmm_fit()] of its data with the fit's `k`,
#' covariance family, shrinkage and control, started from the fitted
#' parameters (with no validation data); a MAP fit's replicates are MAP fits
#' under its prior as it resolved it from the original data (`fit$map`).
#'
#' An HMM with categorical or count columns ([hmm_emission]) is refitted with
#' every column's emission and level as the fit knows them and its `alpha`;
#' its parametric draws come from [simulate.quorvel_hmm_emission()], its
#' nonparametric ones are whole sequences of its training data frame (a
#' level a resample lacks stays a level of the model).
#'
#' An HMM with Gaussian-mixture emissions (`emission = "mixture"`) is
#' refitted as a mixture of as many `components` per state, in its covariance
#' family, started from its fitted chain and components; its parametric draws
#' come from [simulate.quorvel_hmm()] (each step's component from its state's
#' weights), its nonparametric ones are whole training sequences. A MAP fit's
#' prior keeps its Dirichlet on the component weights (`alpha_components`);
#' held `"weights"`, `"means"` or `"covariances"` are the components' and are
#' named `mixture$weights`, `mixture$means` and `mixture$covariances`. The
#' states' `means` and `covariances` (their mixtures' moments) follow from
#' the components and are not reported as parameters of their own.
#'
#' A fit with case `weights`: nonparametric draws take each resampled row
#' (or sequence) with its own weight, and the refit is the weighted fit of
#' the resample; parametric draws are as many rows (sequences of the training
#' lengths) as the fit had, the one in place `i` taking the fit's weight `i`,
#' so a replicate carries the weights' total as the fit does. A fit with
#' held groups (`fixed`): every refit holds the same groups at the fitted
#' values, so in every replicate they are the fit's own values, their
#' standard errors exactly 0; they are named in `held` and left out of
#' `draws`, [vcov()], [confint()], `summary()` and `plot()`. Their components
#' are not relabelled (the alignment is the identity): each refit's component
#' `i` started from the fit's `i` and keeps its held values. For mixture
#' emissions a held chain alone leaves the states as they are and each
#' state's components are still matched; a held group of the components
#' leaves both as they are.
#'
#' A replicate whose fit fails (a
#' collapsed covariance, an empty component, a data set that cannot carry the
#' model) is counted in `failed` with its status and reason and left out of
#' the summaries; a replicate that reaches `max_iter` is kept and counted in
#' `unconverged`, and either gives one warning.
#'
#' The components of a mixture, and the states of an HMM, come in no
#' particular order (label switching), so each replicate's are matched to the
#' fit's by the assignment of lowest total cost, the cost of matching the fit's
#' component `i` with the replicate's `j` being the squared distance between
#' their means, `sum_d (mu_id - mu'_jd)^2`, and for an HMM plus the squared
#' difference of their stationary weights, `(pi_i - pi'_j)^2` (the stationary
#' law of each transition matrix, from the library). For an HMM with
#' categorical or count columns, `mu` is the state's Gaussian means when the
#' model has a Gaussian block, else the state's level probabilities of every
#' categorical column (in column order, levels in order) followed by its
#' Poisson rates. For mixture emissions, `mu` is the mean of the state's
#' mixture (the fit's `means`); then within each matched pair of states the
#' components are matched as a mixture's are, by the assignment of lowest
#' total squared distance between their means (each state's components come
#' in no particular order either). The assignment tries
#' every permutation for up to 8 components, the first of equal totals in
#' lexicographic order, and uses the Hungarian method above 8.
#'
#' The standard errors are the replicates' standard deviations (divisor
#' `B - 1`), the covariances those of [stats::cov()], and the intervals the
#' percentiles of the replicates by [stats::quantile()]'s type 7, at
#' `(1 - level) / 2` and `1 - (1 - level) / 2`; all are computed in the
#' library in a fixed order.
#'
#' @param fit A `quorvel_gmm` or `quorvel_hmm` fitted to data (it keeps its
#'   training data; HMMs with categorical, Poisson and mixed columns too), or
#'   a `quorvel_gmm_classifier` or `quorvel_hmm_classifier` (each class's fit
#'   is bootstrapped on its own data).
#' @param B The number of replicates, at least 1 (2 for standard errors).
#' @param type `"parametric"` (the default) or `"nonparametric"`.
#' @param seed Optional seed for the draws. As for [stats::simulate()], the
#'   caller's random stream is put back afterwards.
#' @param cores,cluster,threads As for [gmm_fit()]: the replicates' refits go
#'   to `cores` forked processes or the workers of `cluster` (or of the
#'   [future::plan()] in force, with `cluster = "future"`), with the threads
#'   shared out between them.
#' @param verbose Progress across the replicates: `NULL` (the default) draws a
#'   progress bar when the refits go in this session and are expected to take
#'   more than a few seconds, `TRUE` always then, `FALSE` never. With
#'   `cluster = "future"` each refit is a step of a progressr progressor
#'   instead (when progressr is installed), as for [gmm_fit()].
#' @return An object of class `quorvel_bootstrap`: `replicates` (a list of
#'   `B`, each replicate's aligned parameters in the fit's shapes, `NULL` for a
#'   failed one), `se` (standard errors in the same shapes), `estimate` (the
#'   fit's parameters), `alignment` (B x K: the replicate's component matched
#'   with each of the fit's, `NA` for a failed replicate), for mixture
#'   emissions `component_alignment` (B x K m, columns named as the fit's
#'   components, `"state1.2"`: the replicate's component, by its row of its
#'   `mixture$means`, matched with each of the fit's), `failed` (`count`
#'   and `replicates`, a data frame of each failed replicate's number,
#'   `status`, condition class and message), `unconverged` (the count of kept
#'   replicates that reached `max_iter`), `draws` (for each fit, a matrix with a
#'   row per kept replicate and a column per free parameter), `type`, `B`,
#'   `kind` and `seed`. For a classifier, `replicates`, `se`, `estimate`,
#'   `alignment` (and `component_alignment`) are lists by class,
#'   `failed$replicates` has a `class` column and the parameters' names start
#'   with the class (`"setosa: means[1,2]"`).
#'
#'   The free parameters are the weights (or an HMM's `init_probs` and
#'   `transitions`), the means and the covariances' free entries: for the full
#'   family `covariances[i,j,k]` with `i <= j`, for diag `covariances[j,j,k]`,
#'   for spherical `covariances[1,1,k]`, for tied `covariances[i,j,1]` with `i
#'   <= j`. `se` has every entry, those fixed by the family included. An HMM
#'   with categorical or count columns has, after the chain's (and the
#'   Gaussian block's, when it has one), every level probability of each
#'   categorical column, `probabilities$col[k,l]` for column `col`, state `k` and
#'   level `l` (as `probabilities$mode[2,1]`), and every rate, `rates[k,a]`
#'   for state `k` and count column `a`; in `replicates`, `se` and `estimate`
#'   these are `probabilities` (a list by column of K x L matrices) and
#'   `rates` (K x m), as in the fit. An HMM of mixture emissions has, after
#'   the chain's, its components' weights `mixture$weights[k,j]` (state `k`,
#'   component `j`), means `mixture$means[c,d]` (component `c` in the rows of
#'   the fit's `mixture$means`, state 1's first) and covariances
#'   `mixture$covariances[i,j,c]`, their free entries by the family as above
#'   (tied: `c = 1`, one covariance shared by every component); in
#'   `replicates`, `se` and `estimate` these are `mixture`, a list of
#'   `weights`, `means` and `covariances` in the shapes and names of the fit's
#'   `mixture`. `held` names the entries of held groups (none without
#'   `fixed`).
#' @importFrom stats confint vcov
#' @seealso [confint.quorvel_bootstrap()], [plot.quorvel_bootstrap()],
#'   [gmm_fit()], [hmm_fit()]
#' @examples
#' fit <- gmm_fit(faithful, k = 2, seed = 1)
#' boot <- quorvel_bootstrap(fit, B = 20, seed = 1)
#' boot$se$means
#' confint(boot)[1:4, ]
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1))
#' h <- hmm_fit(simulate(m, 200, seed = 1)$x, k = 2, seed = 1)
#' hb <- quorvel_bootstrap(h, B = 20, seed = 2)
#' hb$se$transitions
#' e <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)),
#'                probabilities = list(mode = rbind(c(0.7, 0.2, 0.1), c(0.1, 0.3, 0.6))),
#'                rates = cbind(n = c(1, 5)))
#' ef <- hmm_fit(simulate(e, 200, seed = 1)$x, k = 2, lengths = c(100, 100),
#'               emission = c(n = "poisson"), seed = 1)
#' eb <- quorvel_bootstrap(ef, B = 10, type = "nonparametric", seed = 1)
#' confint(eb, c("probabilities$mode[2,1]", "rates[1,1]"))
#' mf <- hmm_fit(simulate(m, 200, seed = 1)$x, k = 2, lengths = c(100, 100),
#'               emission = "mixture", components = 2, covariance = "spherical", seed = 1)
#' mb <- quorvel_bootstrap(mf, B = 10, seed = 1)
#' mb$se$mixture$weights
#' @export
quorvel_bootstrap <- function(fit, B = 200, type = c("parametric", "nonparametric"), seed = NULL, cores = 1L,
                              cluster = NULL, threads = NULL, verbose = NULL) {
  units <- bootstrap_units(fit)
  B <- check_whole(B, "B", lower = 1, upper = 1e6)
  type <- check_choice(type, c("parametric", "nonparametric"), "type")
  set <- qv_fit_settings(quorvel_control(), 0L, 1, cores, cluster, threads, seed)
  verbose <- if (is.null(verbose)) NA else check_verbose(verbose)
  if (type == "nonparametric") {
    for (u in units) {
      if (u$kind == "hmm" && length(u$lengths) < 2L) {
        qv_input_error(sprintf("`type` = \"nonparametric\" resamples whole sequences, and %s has 1: use `type` = \"parametric\"",
                               if (is.null(u$name)) "the fit" else sprintf("class '%s'", u$name)), "type")
      }
    }
  }
  rng <- qv_simulation_seed(set$seed)
  if (!is.null(set$seed)) on.exit(restore_rng(rng$caller))
  jobs <- list()
  for (i in seq_along(units)) {
    for (b in seq_len(B)) jobs[[length(jobs) + 1L]] <- c(list(unit = i, b = b), bootstrap_draw(units[[i]], type))
  }
  starts <- lapply(units, `[[`, "start")
  per_run <- threads_per_run(set$threads, set$cores, set$cluster, length(jobs))
  progress <- bootstrap_progress(units, B, verbose, set)
  on.exit(progress$close(), add = TRUE)
  refit <- bootstrap_refitter(starts, per_run)
  runs <- qv_lapply(seq_along(jobs), function(j) {
    r <- refit(jobs[[j]])
    progress$done(j)
    r
  }, set$cores, set$cluster)
  progress$close()

  results <- lapply(seq_along(units), function(i) {
    mine <- which(vapply(jobs, `[[`, 0L, "unit") == i)
    bootstrap_unit_result(units[[i]], runs[mine], B)
  })
  obj <- bootstrap_object(results, units, fit, type, B, set$seed)
  bootstrap_warn(obj)
  obj
}

# ---- The fits a bootstrap refits ----------------------------------------------

# One entry per fit: a single fit, or each class's. `start` is what a worker
# needs to refit (the kind, k, family, shrinkage, control and the starting
# parameters); the rest stays in this session.
bootstrap_units <- function(fit) {
  if (inherits(fit, "quorvel_classifier")) {
    if (is.null(fit$fits)) qv_input_error("`fit`: this classifier keeps no class fits", "fit")
    return(lapply(names(fit$fits), function(cl) bootstrap_unit(fit$fits[[cl]], cl)))
  }
  if (!inherits(fit, c("quorvel_gmm", "quorvel_hmm"))) {
    qv_input_error(sprintf("`fit` must be a fitted quorvel_gmm, quorvel_hmm, quorvel_gmm_classifier or quorvel_hmm_classifier, not %s",
                           describe_type(fit)), "fit")
  }
  list(bootstrap_unit(fit, NULL))
}

bootstrap_unit <- function(fit, name) {
  kind <- if (inherits(fit, "quorvel_hmm")) "hmm" else "gmm"
  mixture <- kind == "hmm" && is_mixture_hmm(fit)
  emission <- inherits(fit, "quorvel_hmm_emission")
  if (is.null(fit$x) || (emission && is.null(fit$emission)) ||
      (!emission && (is.null(fit$means) || is.null(fit$covariances) || !is.numeric(fit$means)))) {
    qv_input_error(sprintf("`fit`%s: a bootstrap refits the model to data drawn from its training data, which this %s does not keep (a model from given parameters, or one fitted before fits kept their data)",
                           if (is.null(name)) "" else sprintf(" (class '%s')", name),
                           if (kind == "hmm") "model" else "mixture"), "fit")
  }
  family <- if (is.null(fit$covariance_type)) "full" else fit$covariance_type
  params <- bootstrap_params(fit, kind)
  fixed <- if (is.null(fit$fixed)) character(0) else fit$fixed
  start <- list(kind = kind, k = fit$k, family = family,
                shrinkage = if (is.null(fit$shrinkage)) 0 else fit$shrinkage,
                control = if (is.null(fit$control)) quorvel_control() else fit$control, params = params,
                map = if (!emission) bootstrap_prior(fit$map, fit$p, family), fixed = if (length(fixed)) fixed)
  frame <- NULL
  if (mixture) {
    # The refits are mixture fits of as many components per state, started
    # from the fitted chain and components; the prior keeps its Dirichlet on
    # the component weights.
    start$params <- NULL
    start$components <- fit$components
    start$init <- structure(list(k = fit$k, init_probs = unname(fit$init_probs), transitions = unname(fit$transitions),
                                 means = unname(fit$means), covariances = unname(fit$covariances),
                                 components = fit$components, mixture = unname_mixture(fit$mixture)),
                            class = "quorvel_hmm")
  }
  if (emission) {
    # The refits go through hmm_fit()'s data-frame path with every column's
    # emission named and the levels the fit knows (a resample missing a level
    # keeps it), started from the fitted parameters as a model of these columns.
    desc <- fit$emission
    start$params <- NULL
    start$emission <- desc$kinds
    start$alpha <- if (is.null(fit$alpha)) 0 else fit$alpha
    start$map <- fit$map$prior  # the prior of categorical and count columns, resolved again per refit
    start$init <- structure(list(k = fit$k, init_probs = unname(fit$init_probs), transitions = unname(fit$transitions),
                                 means = unname(fit$means), covariances = unname(fit$covariances),
                                 probabilities = lapply(fit$probabilities, unname), rates = unname(fit$rates),
                                 emission = desc),
                            class = c("quorvel_hmm_emission", "quorvel_hmm"))
    frame <- bootstrap_emission_frame(fit$x, desc)
  }
  # A mixture's held "weights", "means" and "covariances" are its components'.
  held <- fixed
  comps <- held %in% c("weights", "means", "covariances")
  if (mixture) held[comps] <- paste0("mixture$", held[comps])
  list(kind = kind, name = name, fit = fit, x = fit$x, frame = frame, lengths = fit$lengths, K = fit$k, p = fit$p,
       family = family, params = params, emission = emission, mixture = mixture,
       components = if (mixture) fit$components, fixed = fixed, held = held, case_weights = fit$case_weights,
       start = start)
}

# The parameters a bootstrap reports, in a fixed order and as one flat list:
# a mixture's weights, an HMM's initial and transition probabilities, the
# Gaussian means and covariances (when the model has a Gaussian block), then
# each categorical column's K x L level probabilities as
# `probabilities$<column>` and the K x m Poisson rates as `rates`. For
# mixture emissions the chain's, then the components' weights (K x m),
# means ((K m) x p) and covariances (p x p x (K m)) as `mixture$<group>`;
# the states' moments follow from them and are not parameters of their own.
bootstrap_params <- function(fit, kind) {
  out <- if (kind == "hmm") list(init_probs = unname(fit$init_probs), transitions = unname(fit$transitions))
         else list(weights = unname(fit$weights))
  if (kind == "hmm" && is_mixture_hmm(fit)) {
    mix <- unname_mixture(fit$mixture)
    return(c(out, list(`mixture$weights` = mix$weights, `mixture$means` = mix$means,
                       `mixture$covariances` = mix$covariances)))
  }
  if (is.null(fit$emission) || length(fit$emission$gaussian)) {
    out$means <- unname(fit$means)
    out$covariances <- unname(fit$covariances)
  }
  if (!is.null(fit$emission)) {
    for (j in fit$emission$categorical) out[[paste0("probabilities$", j)]] <- unname(fit$probabilities[[j]])
    if (length(fit$emission$poisson)) out$rates <- unname(fit$rates)
  }
  out
}

# An emission fit's coded training data back as the data frame it was: the
# Gaussian columns as numbers, the categorical ones as factors with every
# level the fit knows, the counts as integers, in the user's column order.
bootstrap_emission_frame <- function(x, desc) {
  cols <- lapply(stats::setNames(desc$columns, desc$columns), function(j) {
    v <- unname(x[, j])
    switch(desc$kinds[[j]], categorical = factor(desc$levels[[j]][v + 1], levels = desc$levels[[j]]),
           poisson = as.integer(v), v)
  })
  x <- as.data.frame(cols, stringsAsFactors = FALSE, optional = TRUE)
  names(x) <- desc$columns
  x
}

# A MAP fit's prior as the fit resolved it (hyperparameters from the original
# data), for the refits: every replicate is the MAP fit under that one prior.
bootstrap_prior <- function(map, p, family) {
  if (is.null(map)) return(NULL)
  scale <- map$scale
  if (family %in% c("full", "tied") && length(scale) == p * p) scale <- matrix(scale, p, p)
  # A mixture emission's prior ends with the Dirichlet of the component weights.
  quorvel_prior(shrinkage = map$par[1], dof = map$par[2], scale = scale, mean = map$mean, alpha = map$par[3],
                alpha_transitions = map$par[4],
                alpha_components = if (length(map$par) >= 5L) map$par[5] else map$par[3])
}

# A bar across the replicates (refits in this session only: forked
# processes cannot draw it), or progressr's steps for a future plan.
bootstrap_progress <- function(units, B, verbose, set) {
  seconds <- B * qv_expected_iterations(quorvel_control()) * sum(vapply(units, function(u) {
    (if (u$kind == "gmm") qv_gmm_iteration_seconds else qv_hmm_iteration_seconds)(nrow(u$x),
                                                                                  u$K * max(1L, u$components), u$p)
  }, 0))
  future <- is_future_cluster(set$cluster)
  serial <- set$cores <= 1L && is.null(set$cluster)
  bar <- serial && (isTRUE(verbose >= 1L) || (is.na(verbose) && seconds >= .qv_long_fit_seconds))
  label <- function(j) sprintf("quorvel_bootstrap: replicate %d of %d", j, B * length(units))
  qv_run_progress(list(lines = 0L, bar = bar), B * length(units), label,
                  progressr = future && !identical(verbose, 0L))
}

# One replicate's data, drawn from R's stream: x (and lengths for an HMM),
# with the case weights the refit takes: a resampled row or sequence keeps its
# own weight, a simulated one the weight of the fit's row or sequence in its place.
bootstrap_draw <- function(u, type) {
  w <- u$case_weights
  if (u$kind == "gmm") {
    n <- nrow(u$x)
    if (type == "nonparametric") {
      picked <- sample.int(n, n, replace = TRUE)
      return(list(x = u$x[picked, , drop = FALSE], weights = w[picked]))
    }
    return(list(x = stats::simulate(u$fit, n)$x, weights = w))
  }
  S <- length(u$lengths)
  data <- if (u$emission) u$frame else u$x
  if (type == "nonparametric") {
    ends <- cumsum(u$lengths)
    picked <- sample.int(S, S, replace = TRUE)
    rows <- unlist(lapply(picked, function(s) (ends[s] - u$lengths[s] + 1L):ends[s]), use.names = FALSE)
    x <- data[rows, , drop = FALSE]
    if (u$emission) rownames(x) <- NULL
    return(list(x = x, lengths = u$lengths[picked], weights = w[picked]))
  }
  parts <- lapply(u$lengths, function(n) stats::simulate(u$fit, n)$x)
  x <- if (u$emission) do.call(rbind, c(parts, make.row.names = FALSE)) else do.call(rbind, parts)
  if (!u$emission) colnames(x) <- colnames(u$x)
  list(x = x, lengths = u$lengths, weights = w)
}

# The refit of one replicate, made here so that what a worker is sent holds
# the starting parameters and settings, not the fits and their data. A
# failed refit comes back as its status and reason; warnings (max_iter) are
# kept as the `converged` flag, and the refits' messages are dropped.
bootstrap_refitter <- function(starts, threads) {
  force(starts); force(threads)
  function(job) {
    s <- starts[[job$unit]]
    withCallingHandlers(tryCatch({
      f <- if (s$kind == "gmm") {
        gmm_fit(job$x, k = s$k, covariance = s$family, init = s$params, shrinkage = s$shrinkage,
                control = s$control, verbose = 0L, threads = threads, map = s$map, weights = job$weights,
                fixed = s$fixed)
      } else if (!is.null(s$components)) {
        hmm_fit(job$x, k = s$k, lengths = job$lengths, covariance = s$family, emission = "mixture",
                components = s$components, init = s$init, shrinkage = s$shrinkage, control = s$control, verbose = 0L,
                threads = threads, map = s$map, weights = job$weights, fixed = s$fixed)
      } else if (!is.null(s$emission)) {
        hmm_fit(job$x, k = s$k, lengths = job$lengths, covariance = s$family, emission = s$emission, init = s$init,
                shrinkage = s$shrinkage, alpha = s$alpha, control = s$control, verbose = 0L, threads = threads,
                map = s$map, weights = job$weights, fixed = s$fixed)
      } else {
        hmm_fit(job$x, k = s$k, lengths = job$lengths, covariance = s$family, init = s$params,
                shrinkage = s$shrinkage, control = s$control, verbose = 0L, threads = threads, map = s$map,
                weights = job$weights, fixed = s$fixed)
      }
      # A mixture's states are matched by their moments, which the library made.
      list(params = lapply(bootstrap_params(f, s$kind), unname), converged = isTRUE(f$converged), failed = FALSE,
           locations = if (!is.null(s$components)) unname(f$means))
    }, quorvel_error = function(e) {
      list(failed = TRUE, status = if (is.null(e$status)) NA_integer_ else as.integer(e$status)[1],
           condition = class(e)[1], message = conditionMessage(e))
    }), warning = function(w) invokeRestart("muffleWarning"),
    # The fit's own notes (as on its missing values) were given once already.
    message = function(m) invokeRestart("muffleMessage"))
  }
}

# ---- Alignment and summaries --------------------------------------------------

qv_align_cost <- function(mu0, mu1, w0 = NULL, w1 = NULL) {
  K <- nrow(mu0); p <- ncol(mu0)
  has_w <- !is.null(w0)
  matrix(.C("qv_align_cost", as.double(mu0), as.double(mu1), as.integer(K), as.integer(p),
            as.double(if (has_w) w0 else 0), as.double(if (has_w) w1 else 0), as.integer(has_w),
            cost = double(K * K), NAOK = TRUE, PACKAGE = "quorvel")$cost, K, K)
}

# The permutation of lowest total cost: perm[i] the column matched with row i.
qv_assign <- function(cost) {
  K <- nrow(cost)
  r <- .C("qv_assign", as.double(cost), as.integer(K), perm = integer(K), total = double(1), status = integer(1),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(perm = r$perm, total = r$total, status = r$status)
}

qv_stationary <- function(A) {
  K <- nrow(A)
  r <- .C("qv_stationary", as.double(A), as.integer(K), out = double(K), status = integer(1), NAOK = TRUE,
          PACKAGE = "quorvel")
  list(weights = r$out, status = r$status)
}

# Means, standard errors and (with `cov`) covariances of the columns of X.
qv_replicate_moments <- function(X, cov = FALSE) {
  m <- ncol(X)
  r <- .C("qv_replicate_moments", as.double(X), as.integer(nrow(X)), as.integer(m), seq_len(m) - 1L,
          as.integer(m), as.integer(cov), mean = double(m), se = double(m), cov = double(if (cov) m * m else 0),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(mean = r$mean, se = r$se, cov = if (cov) matrix(r$cov, m, m))
}

qv_percentile_limits <- function(X, level) {
  m <- ncol(X)
  r <- .C("qv_percentile_limits", as.double(X), as.integer(nrow(X)), seq_len(m) - 1L, as.integer(m),
          as.double(level), lower = double(m), upper = double(m), NAOK = TRUE, PACKAGE = "quorvel")
  list(lower = r$lower, upper = r$upper)
}

# The replicate's components in the fit's order: perm[i] is the replicate's
# component matched with the fit's i. For mixture emissions the states are
# matched by their mixtures' moments (`locations`, the replicate's from its
# refit) with the stationary weights, then within each matched pair the
# components by their means, as a mixture's are: rows[c] is the replicate's
# component (its row of `mixture$means`) matched with the fit's c.
bootstrap_align <- function(u, params, locations = NULL) {
  K <- u$K
  if (length(u$fixed)) {
    # Held groups name the components: each refit's component i started from
    # the fit's i and keeps its held values, so no relabelling.
    perm <- seq_len(K)
  } else {
    w0 <- w1 <- NULL
    if (u$kind == "hmm") {
      w0 <- qv_stationary(u$params$transitions)$weights
      w1 <- qv_stationary(params$transitions)$weights
    }
    loc0 <- if (u$mixture) unname(u$fit$means) else bootstrap_locations(u$params)
    loc1 <- if (u$mixture) locations else bootstrap_locations(params)
    perm <- qv_assign(qv_align_cost(loc0, loc1, w0, w1))$perm
  }
  rows <- NULL
  if (u$mixture) {
    m <- u$components
    rows <- if (any(startsWith(u$held, "mixture$"))) seq_len(K * m)  # held components keep their numbers
    else unlist(lapply(seq_len(K), function(i) {
      # A held chain names the states, not their components.
      mine <- (i - 1L) * m + seq_len(m)
      theirs <- (perm[i] - 1L) * m + seq_len(m)
      theirs[qv_assign(qv_align_cost(u$params[["mixture$means"]][mine, , drop = FALSE],
                                     params[["mixture$means"]][theirs, , drop = FALSE]))$perm]
    }), use.names = FALSE)
  }
  out <- lapply(stats::setNames(names(params), names(params)), function(nm) {
    v <- params[[nm]]
    if (nm %in% c("weights", "init_probs")) v[perm]
    else if (nm == "transitions") v[perm, perm, drop = FALSE]
    else if (nm == "covariances") v[, , perm, drop = FALSE]
    else if (nm == "mixture$weights") {
      m <- ncol(v)
      matrix(v[cbind((rows - 1L) %/% m + 1L, (rows - 1L) %% m + 1L)], nrow(v), m, byrow = TRUE)
    } else if (nm == "mixture$means") v[rows, , drop = FALSE]
    else if (nm == "mixture$covariances") v[, , rows, drop = FALSE]
    else v[perm, , drop = FALSE]
  })
  list(params = out, perm = perm, rows = rows)
}

# Each component's or state's location for the alignment (K rows): the
# Gaussian means when the model has them, else the level probabilities of
# every categorical column and the Poisson rates side by side.
bootstrap_locations <- function(params) {
  if (!is.null(params$means)) return(params$means)
  do.call(cbind, params[startsWith(names(params), "probabilities$") | names(params) == "rates"])
}

# Every entry of a set of parameters, in a fixed order, with its name,
# whether it is free under the family and whether its group is held.
bootstrap_layout <- function(params, family, fixed = character(0)) {
  names <- character(0); free <- logical(0); held <- logical(0)
  for (nm in names(params)) {
    v <- params[[nm]]
    d <- if (is.null(dim(v))) length(v) else dim(v)
    idx <- as.matrix(expand.grid(lapply(d, seq_len)))
    names <- c(names, sprintf("%s[%s]", nm, apply(idx, 1L, paste, collapse = ",")))
    is_held <- nm %in% fixed
    held <- c(held, rep(is_held, nrow(idx)))
    free <- c(free, if (is_held) rep(FALSE, nrow(idx)) else if (nm %in% c("covariances", "mixture$covariances")) {
      i <- idx[, 1]; j <- idx[, 2]; k <- idx[, 3]
      switch(family, full = i <= j, diag = i == j, spherical = i == 1L & j == 1L, tied = i <= j & k == 1L)
    } else rep(TRUE, nrow(idx)))
  }
  list(names = names, free = free, held = held)
}

bootstrap_flatten <- function(params) unlist(lapply(params, as.vector), use.names = FALSE)

# Values of the flat entries back in the parameters' shapes.
bootstrap_shape <- function(flat, like) {
  out <- like
  at <- 0L
  for (nm in names(like)) {
    n <- length(like[[nm]])
    out[[nm]][] <- flat[at + seq_len(n)]
    at <- at + n
  }
  out
}

bootstrap_named <- function(params, fit) {
  states <- rownames(fit$means)
  if (is.null(states)) states <- names(fit$init_probs)
  vars <- colnames(fit$means)
  for (nm in names(params)) {
    if (nm %in% c("weights", "init_probs")) names(params[[nm]]) <- states
    else if (nm == "transitions") dimnames(params[[nm]]) <- list(from = states, to = states)
    else if (nm == "means") dimnames(params[[nm]]) <- list(states, vars)
    else if (nm == "covariances") dimnames(params[[nm]]) <- list(vars, vars, states)
    else if (nm == "rates") dimnames(params[[nm]]) <- dimnames(fit$rates)
    else if (startsWith(nm, "mixture$")) dimnames(params[[nm]]) <- dimnames(fit$mixture[[sub("^mixture\\$", "", nm)]])
    else dimnames(params[[nm]]) <- dimnames(fit$probabilities[[sub("^probabilities\\$", "", nm)]])
  }
  bootstrap_nest(bootstrap_nest(params, "probabilities"), "mixture")
}

# The flat list in the fit's shapes: the `<list>$<entry>` entries as one list
# by entry where the first stood, as the fit has them (`probabilities` by
# column, a mixture's `mixture` by group).
bootstrap_nest <- function(params, list_name = "probabilities") {
  prefix <- paste0(list_name, "$")
  at <- startsWith(names(params), prefix)
  if (!any(at)) return(params)
  inner <- stats::setNames(params[at], substring(names(params)[at], nchar(prefix) + 1L))
  first <- which(at)[1]
  c(params[seq_len(first - 1L)], stats::setNames(list(inner), list_name), params[-seq_len(first)][!at[-seq_len(first)]])
}

bootstrap_unit_result <- function(u, runs, B) {
  layout <- bootstrap_layout(u$params, u$family, u$held)
  ok <- !vapply(runs, function(r) isTRUE(r$failed), logical(1))
  replicates <- vector("list", B)
  alignment <- matrix(NA_integer_, B, u$K, dimnames = list(NULL, rownames(u$fit$means)))
  components <- if (u$mixture) {
    matrix(NA_integer_, B, u$K * u$components, dimnames = list(NULL, rownames(u$fit$mixture$means)))
  }
  X <- matrix(0, sum(ok), length(layout$names))
  row <- 0L
  for (b in which(ok)) {
    a <- bootstrap_align(u, runs[[b]]$params, runs[[b]]$locations)
    replicates[[b]] <- bootstrap_named(a$params, u$fit)
    alignment[b, ] <- a$perm
    if (u$mixture) components[b, ] <- a$rows
    row <- row + 1L
    X[row, ] <- bootstrap_flatten(a$params)
  }
  se <- qv_replicate_moments(X)$se
  # A held entry is the fitted value in every replicate: no spread, exactly
  # (the replicates' mean, summed and divided, need not round back to it).
  if (sum(ok) > 1L) se[layout$held] <- 0
  draws <- X[, layout$free, drop = FALSE]
  colnames(draws) <- layout$names[layout$free]
  bad <- which(!ok)
  failed <- data.frame(replicate = bad, status = vapply(runs[bad], `[[`, 0L, "status"),
                       condition = vapply(runs[bad], `[[`, "", "condition"),
                       message = vapply(runs[bad], `[[`, "", "message"), stringsAsFactors = FALSE)
  list(replicates = replicates, se = bootstrap_named(bootstrap_shape(se, u$params), u$fit),
       estimate = bootstrap_named(u$params, u$fit), alignment = alignment, components = components, failed = failed,
       unconverged = sum(vapply(runs[ok], function(r) !isTRUE(r$converged), logical(1))),
       draws = draws, estimates = bootstrap_flatten(u$params)[layout$free], held = layout$names[layout$held])
}

bootstrap_object <- function(results, units, fit, type, B, seed) {
  classes <- inherits(fit, "quorvel_classifier")
  pick <- function(field) {
    if (!classes) return(results[[1]][[field]])
    stats::setNames(lapply(results, `[[`, field), vapply(units, `[[`, "", "name"))
  }
  failed <- if (classes) {
    do.call(rbind, lapply(seq_along(results), function(i) {
      f <- results[[i]]$failed
      cbind(data.frame(class = rep(units[[i]]$name, nrow(f)), stringsAsFactors = FALSE), f)
    }))
  } else results[[1]]$failed
  draws <- lapply(seq_along(results), function(i) {
    d <- results[[i]]$draws
    if (classes) colnames(d) <- sprintf("%s: %s", units[[i]]$name, colnames(d))
    d
  })
  estimates <- lapply(seq_along(results), function(i) stats::setNames(results[[i]]$estimates, colnames(draws[[i]])))
  held <- unlist(lapply(seq_along(results), function(i) {
    h <- results[[i]]$held
    if (classes && length(h)) sprintf("%s: %s", units[[i]]$name, h) else h
  }), use.names = FALSE)
  # The components' alignment only where a fit has mixture emissions.
  mixtures <- any(vapply(units, `[[`, FALSE, "mixture"))
  structure(c(list(replicates = pick("replicates"), se = pick("se"), estimate = pick("estimate"),
                 alignment = pick("alignment")), if (mixtures) list(component_alignment = pick("components")),
                 list(failed = list(count = nrow(failed), replicates = failed),
                 unconverged = sum(vapply(results, `[[`, 0L, "unconverged")), draws = draws,
                 estimates = estimates, held = if (is.null(held)) character(0) else held, type = type, B = B, kind = class(fit)[1], seed = seed,
                 classes = if (classes) vapply(units, `[[`, "", "name"))),
            class = "quorvel_bootstrap")
}

bootstrap_warn <- function(obj) {
  total <- obj$B * max(1L, length(obj$classes))
  if (obj$failed$count) {
    reasons <- table(obj$failed$replicates$condition)
    qv_warn(sprintf("%d of %d bootstrap replicates failed (%s) and are left out; see `failed`",
                    obj$failed$count, total, paste(sprintf("%s: %d", names(reasons), as.integer(reasons)), collapse = ", ")),
            class = "quorvel_bootstrap_failed")
  }
  if (obj$unconverged) {
    qv_warn(sprintf("%d of %d bootstrap replicates reached `max_iter` before converging; they are kept", obj$unconverged,
                    total), class = "quorvel_bootstrap_unconverged")
  }
}

# ---- Methods -----------------------------------------------------------------

#' Covariances, intervals, summary and plot of a bootstrap
#'
#' `vcov()` gives the covariance matrix of the free parameters over the kept
#' replicates (divisor `B - 1`, as [stats::cov()]); for a classifier the
#' classes' blocks, with zeros between classes (each class is resampled and
#' refitted on its own). `confint()` gives percentile intervals, a row per
#' free parameter (named as `means[2,1]`, `transitions[1,2]`,
#' `probabilities$mode[2,1]`, `rates[1,1]`, `mixture$weights[1,2]`; held
#' groups left out), from
#' [stats::quantile()]'s type 7 at `(1 - level) / 2` and `1 - (1 - level) /
#' 2`. `summary()` gives a table of each free parameter's estimate, standard
#' error and interval; `plot()` draws the intervals, a panel per kind of
#' parameter, with the fit's estimates as points, each interval in standard
#' errors from its estimate; an interval reaching beyond six standard errors
#' (a probability near 0 or 1) is cut there and ends in an arrow, its values
#' written beside it. Every number comes from the library, in a fixed order.
#'
#' @param object,x A `quorvel_bootstrap` (or its summary, to print).
#' @param parm Parameters to give, by name or number; all when missing.
#' @param level The confidence level, in `[0, 1]`.
#' @param which For `plot()`, the kinds of parameters to draw (`"weights"`,
#'   `"init_probs"`, `"transitions"`, `"means"`, `"covariances"`, and for an
#'   HMM of other emissions `"probabilities$col"` (column `col`) and `"rates"`,
#'   for mixture emissions `"mixture$weights"`, `"mixture$means"` and
#'   `"mixture$covariances"`); all when `NULL`. Panels go three to a row.
#' @param ... Unused; anything given is named in a warning.
#' @return `vcov()` a matrix, `confint()` a matrix with columns for the lower
#'   and upper limits, `summary()` a `summary.quorvel_bootstrap` (a data
#'   frame `table` and the counts), `plot()` `x` invisibly.
#' @seealso [quorvel_bootstrap()]
#' @examples
#' fit <- gmm_fit(faithful, k = 2, seed = 1)
#' boot <- quorvel_bootstrap(fit, B = 20, seed = 1)
#' vcov(boot)[1:3, 1:3]
#' confint(boot, level = 0.9)
#' summary(boot)
#' plot(boot, which = "means")
#' @name bootstrap_methods
NULL

#' @rdname bootstrap_methods
#' @export
vcov.quorvel_bootstrap <- function(object, ...) {
  warn_unused_dots("vcov", ...)
  names <- unlist(lapply(object$draws, colnames), use.names = FALSE)
  out <- matrix(0, length(names), length(names), dimnames = list(names, names))
  at <- 0L
  for (d in object$draws) {
    idx <- at + seq_len(ncol(d))
    out[idx, idx] <- qv_replicate_moments(d, cov = TRUE)$cov
    at <- at + ncol(d)
  }
  out
}

#' @rdname bootstrap_methods
#' @export
confint.quorvel_bootstrap <- function(object, parm, level = 0.95, ...) {
  warn_unused_dots("confint", ...)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level < 0 || level > 1) {
    qv_input_error("`level` must be one number in [0, 1]", "level")
  }
  lims <- lapply(object$draws, qv_percentile_limits, level = level)
  names <- unlist(lapply(object$draws, colnames), use.names = FALSE)
  a <- (1 - level) / 2
  cols <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  out <- matrix(c(unlist(lapply(lims, `[[`, "lower")), unlist(lapply(lims, `[[`, "upper"))), length(names), 2L,
                dimnames = list(names, cols))
  if (!missing(parm)) out <- out[bootstrap_parm(parm, names), , drop = FALSE]
  out
}

bootstrap_parm <- function(parm, names) {
  if (is.character(parm)) {
    bad <- setdiff(parm, names)
    if (length(bad)) qv_input_error(sprintf("`parm`: no parameter named \"%s\"", bad[1]), "parm")
    return(match(parm, names))
  }
  if (is.numeric(parm) && all(parm %in% seq_along(names))) return(as.integer(parm))
  qv_input_error(sprintf("`parm` must name parameters or number them from 1 to %d", length(names)), "parm")
}

#' @rdname bootstrap_methods
#' @export
summary.quorvel_bootstrap <- function(object, level = 0.95, ...) {
  warn_unused_dots("summary", ...)
  ci <- confint(object, level = level)
  se <- unlist(lapply(object$draws, function(d) qv_replicate_moments(d)$se), use.names = FALSE)
  table <- data.frame(parameter = rownames(ci), estimate = unlist(object$estimates, use.names = FALSE), se = se,
                      lower = ci[, 1], upper = ci[, 2], row.names = NULL, stringsAsFactors = FALSE)
  structure(list(table = table, level = level, type = object$type, B = object$B, kind = object$kind,
                 kept = vapply(object$draws, nrow, 0L), failed = object$failed$count,
                 unconverged = object$unconverged), class = "summary.quorvel_bootstrap")
}

#' @rdname bootstrap_methods
#' @export
print.summary.quorvel_bootstrap <- function(x, ...) {
  warn_unused_dots("print", ...)
  cat(sprintf("%s bootstrap of a %s: %d replicates%s, %d failed, %d reached max_iter\n", x$type, x$kind, x$B,
              if (length(x$kept) > 1L) " per class" else "", x$failed, x$unconverged))
  cat(sprintf("Standard errors and %s%% percentile intervals:\n", format(100 * x$level)))
  tab <- x$table
  for (col in c("estimate", "se", "lower", "upper")) tab[[col]] <- signif(tab[[col]], 5)
  print(tab, row.names = FALSE)
  invisible(x)
}

#' @rdname bootstrap_methods
#' @export
print.quorvel_bootstrap <- function(x, ...) {
  warn_unused_dots("print", ...)
  cat(sprintf("%s bootstrap of a %s: %d replicates%s (%d failed, %d reached max_iter)\n", x$type, x$kind, x$B,
              if (length(x$classes)) sprintf(" for each of %d classes", length(x$classes)) else "",
              x$failed$count, x$unconverged))
  cat("Standard errors in `se`, intervals by confint(), covariances by vcov()\n")
  invisible(x)
}

#' @rdname bootstrap_methods
#' @export
plot.quorvel_bootstrap <- function(x, which = NULL, level = 0.95, ...) {
  warn_unused_dots("plot", ...)
  ci <- confint(x, level = level)
  est <- unlist(x$estimates, use.names = FALSE)
  se <- unlist(lapply(x$draws, function(d) qv_replicate_moments(d)$se), use.names = FALSE)
  names <- rownames(ci)
  kind <- sub("\\[.*$", "", sub("^.*: ", "", names))
  kinds <- unique(kind)
  if (!is.null(which)) {
    bad <- setdiff(which, kinds)
    if (length(bad)) {
      qv_input_error(sprintf("`which`: no parameters \"%s\" here; these are %s", bad[1],
                             paste(sprintf("\"%s\"", kinds), collapse = ", ")), "which")
    }
    kinds <- intersect(kinds, which)
  }
  # Each interval in standard errors from its estimate, so that parameters of
  # every scale share a panel; the values themselves are written beside it.
  unit <- ifelse(is.finite(se) & se > 0, se, 1)
  lo <- (ci[, 1] - est) / unit
  hi <- (ci[, 2] - est) / unit
  clip <- 6
  # Up to three panels a row: an HMM of mixed columns has six kinds.
  cols <- min(3L, length(kinds))
  old <- graphics::par(mfrow = c(ceiling(length(kinds) / cols), cols), mar = c(4, 10, 2.5, 10), oma = c(0, 0, 2, 0))
  on.exit(graphics::par(old))
  for (kd in kinds) {
    rows <- which(kind == kd)
    n <- length(rows)
    at <- rev(seq_len(n))
    # A skewed interval (a probability near 0 or 1) can reach hundreds of
    # standard errors and would squash the rest of its panel: the axis stops at
    # `clip` standard errors, and an interval cut there ends in an arrow.
    l <- pmin(pmax(lo[rows], -clip), clip)
    h <- pmin(pmax(hi[rows], -clip), clip)
    lim <- range(c(l, h, 0), finite = TRUE)
    graphics::plot(NA, xlim = lim, ylim = c(0.5, n + 0.5), yaxt = "n", ylab = "",
                   xlab = "standard errors from the estimate", main = kd)
    graphics::abline(v = 0, col = "grey70", lty = 2)
    graphics::segments(l, at, h, at, lwd = 2, col = "steelblue")
    cut <- (lo[rows] < -clip) + 2L * (hi[rows] > clip)
    for (i in which(cut > 0 & is.finite(l) & is.finite(h))) {
      # An interval wholly beyond the axis shows as a short arrow at its edge.
      from <- if (l[i] == h[i]) h[i] - sign(h[i]) else l[i]
      to <- h[i]
      code <- if (l[i] == h[i]) 2L else cut[i]
      graphics::arrows(from, at[i], to, at[i], code = code, length = 0.08, lwd = 2, col = "steelblue")
    }
    graphics::points(rep(0, n), at, pch = 19)
    cex <- if (n > 20) 0.6 else 0.8
    graphics::axis(2, at = at, labels = names[rows], las = 1, cex.axis = cex)
    graphics::axis(4, at = at, labels = sprintf("%.4g [%.4g, %.4g]", est[rows], ci[rows, 1], ci[rows, 2]), las = 1,
                   cex.axis = cex, tick = FALSE)
  }
  graphics::mtext(sprintf("%s bootstrap: estimates and %s%% percentile intervals", x$type, format(100 * level)),
                  side = 3, outer = TRUE, cex = 0.9)
  invisible(x)
}
