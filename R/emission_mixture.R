# HMMs whose states emit Gaussian mixtures (`emission = "mixture"`): the
# argument, the starts, the runs, the scores, and the parts of the methods
# that differ from a Gaussian HMM's. A mixture HMM is a quorvel_hmm whose
# `means` and `covariances` are the moments of each state's mixture (so the
# forecasts and the plots read them as they read a Gaussian HMM's) and whose
# `mixture` holds the emissions themselves:
#   weights      K x m, row k state k's component weights
#   means        (K m) x p, state k's components in rows (k - 1) m + 1 .. k m
#   covariances  p x p x (K m), the components' covariances as full matrices
#   variances    the family's own parameters of the K m components (NULL: full)
#   family       the covariance family of the components
# For "tied" one covariance is shared by every component of every state, so
# that one component per state is the tied Gaussian HMM.

# Whether an HMM's states emit mixtures.
is_mixture_hmm <- function(object) !is.null(object$mixture)

# The size of each state's mixture when `emission` is "mixture", else NULL
# (then `components` must keep its default, 1): every other emission is the
# product emissions' (R/emissions.R).
mixture_components <- function(emission, components) {
  if (identical(emission, "mixture")) {
    return(as.integer(check_whole(components, "components", lower = 1, upper = 1e4)))
  }
  if (!(is.numeric(components) && length(components) == 1L && isTRUE(components == 1))) {
    qv_input_error("`components` is the size of each state's mixture: give it with `emission` = \"mixture\"",
                   "components")
  }
  NULL
}

# Mixture emissions take the numeric data as a whole (R/emissions.R's
# parsing of emissions by column sends "mixture" here).
mixture_beside_columns <- function(what = NULL) {
  qv_input_error(sprintf("`emission`: \"mixture\" (a Gaussian mixture per state, with `components`) takes numeric data as a whole: give `emission` = \"mixture\" alone, with a matrix or an all-numeric data frame%s; a mixture beside categorical or count columns is not available",
                         if (is.null(what)) "" else sprintf(" (`x` has %s)", what)), "emission")
}

# The data of a mixture fit: numbers only.
check_mixture_data <- function(x) {
  if (!is.data.frame(x)) return(invisible(x))
  odd <- names(x)[!vapply(x, function(col) is.numeric(col) && !is.factor(col), logical(1))]
  if (length(odd)) mixture_beside_columns(sprintf("the non-numeric column '%s'", odd[1]))
  invisible(x)
}

# Free parameters: the chain's, K (m - 1) weights, K m p means and the
# family's covariance parameters of K m components.
hmm_mixture_df <- function(K, p, m, family) {
  (K - 1) + K * (K - 1) + K * (m - 1) + K * m * p + family_cov_df(K * m, p, family)
}

# The free parameters a mixture fit estimates: the chain's (its structural
# zeros and held groups left out, as for the Gaussian HMM), then those of
# the components' groups that are not held.
mixture_free_parameters <- function(K, p, m, family, fixed = character(0), chain = NULL) {
  hmm_free_parameters(K, p, family, union(fixed, c("means", "covariances")), chain) +
    (if ("weights" %in% fixed) 0 else K * (m - 1)) + (if ("means" %in% fixed) 0 else K * m * p) +
    (if ("covariances" %in% fixed) 0 else family_cov_df(K * m, p, family))
}

# A mixture HMM's free parameters.
mixture_object_df <- function(object) {
  mixture_free_parameters(object$k, object$p, object$components, object$mixture$family,
                          if (is.null(object$fixed)) character(0) else object$fixed, object$chain_zeros)
}

# The log posterior of a finished mixture run (res$loglik its
# log-likelihood) under its resolved prior res$map, summed by the library.
mixture_log_posterior <- function(res) {
  if (is.null(res$map)) return(res)
  mix <- res$mixture
  K <- nrow(mix$weights); m <- ncol(mix$weights); p <- ncol(mix$means)
  res$log_posterior <- .C("qv_hmm_mixture_log_posterior", as.integer(K), as.integer(m), as.integer(p),
                          family_code(mix$family), as.double(res$init_probs), as.double(res$transitions),
                          as.double(mix$weights), as.double(mix$means), as.double(mixture_library_cov(mix)),
                          as.double(res$map$par), as.double(res$map$mean), as.double(res$map$scale),
                          as.double(res$loglik), out = double(1), NAOK = TRUE, PACKAGE = "quorvel")$out
  res
}

# The components' covariances as the library takes them.
mixture_library_cov <- function(mix) {
  if (mix$family == "full") to_library_cov(mix$covariances) else as.double(mix$variances)
}

# A mixture from the library's flat weights, means and covariances.
mixture_from_library <- function(w, mu, cov, K, m, p, family) {
  KM <- K * m
  if (family == "full") {
    full <- from_library_cov(cov, KM, p)
    par <- NULL
  } else {
    par <- shape_family_covariances(cov, KM, p, family)
    full <- expand_covariances(par, KM, p, family)
  }
  list(weights = matrix(w, K, m), means = matrix(mu, KM, p), covariances = full, variances = par, family = family)
}

# Each state's mixture mean (K x p) and covariance (p x p x K), from the library.
mixture_state_moments <- function(mix) {
  K <- nrow(mix$weights); m <- ncol(mix$weights); p <- ncol(mix$means)
  r <- .C("qv_hmm_mixture_moments", as.double(mix$weights), as.double(mix$means),
          as.double(to_library_cov(mix$covariances)), as.integer(K), as.integer(m), as.integer(p),
          mean = double(K * p), covariance = double(K * p * p), status = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  list(means = matrix(r$mean, K, p), covariances = from_library_cov(r$covariance, K, p))
}

# The mixture named for the user: states, components ("state1.2" is state 1's
# second) and variables.
name_mixture <- function(mix, vars) {
  K <- nrow(mix$weights); m <- ncol(mix$weights)
  states <- paste0("state", seq_len(K))
  comps <- paste0(rep(states, each = m), ".", rep(seq_len(m), K))
  dimnames(mix$weights) <- list(state = states, component = seq_len(m))
  dimnames(mix$means) <- list(comps, vars)
  dimnames(mix$covariances) <- list(vars, vars, comps)
  if (!is.null(mix$variances)) mix$variances <- name_family_covariances(mix$variances, mix$family, comps, vars)
  mix
}

# The mixture without names, as the library entries take it.
unname_mixture <- function(mix) {
  for (f in c("weights", "means", "covariances", "variances")) if (!is.null(mix[[f]])) mix[[f]] <- unname(mix[[f]])
  mix
}

# The T x K state densities (or with `log` their logarithms) of x, with the
# status and, for a rejected covariance, its state and component.
mixture_obs <- function(x, mix, log = FALSE) {
  T <- nrow(x); p <- ncol(x); K <- nrow(mix$weights); m <- ncol(mix$weights)
  r <- .C("qv_hmm_mixture_obs", x, as.double(mix$weights), as.double(mix$means), family_code(mix$family),
          as.double(mixture_library_cov(mix)), as.integer(T), as.integer(K), as.integer(m), as.integer(p),
          as.integer(log), B = double(T * K), status = integer(1), bad_state = integer(1), bad_component = integer(1),
          NAOK = TRUE, PACKAGE = "quorvel")
  B <- matrix(r$B, T, K)
  list(B = B, logB = B, status = r$status, bad_state = r$bad_state, bad_component = r$bad_component)
}

# One sequence's scaled pass under a mixture HMM's parameters `par` (those of
# hmm_params()): `what` 0 the posteriors with the pairs' sums, 1 with the
# pairwise posteriors, 2 the filtered probabilities; the shapes of
# qv_hmm_posterior(), qv_hmm_fwbk() and qv_hmm_filtered().
mixture_pass <- function(x, par, what, threads = 1L) {
  mix <- par$mixture
  T <- nrow(x); p <- ncol(x); K <- length(par$init_probs); m <- ncol(mix$weights)
  qv_check_memory(3 * as.double(T) * (K + 1) + 2 * as.double(T) * p + (what == 1L) * 3 * (T - 1) * as.double(K) * K,
                  sprintf("the forward-backward pass of %.0f steps and %d states", T, K))
  nxi <- switch(what + 1L, K * K, (T - 1) * K * K, 1)
  r <- .C("qv_hmm_mixture_pass", x, as.double(par$init_probs), as.double(par$transitions), as.double(mix$weights),
          as.double(mix$means), family_code(mix$family), as.double(mixture_library_cov(mix)), as.integer(T),
          as.integer(K), as.integer(m), as.integer(p), as.integer(what), scale = double(T), gamma = double(T * K),
          xi = double(nxi), status = integer(1), as.integer(threads), NAOK = TRUE, PACKAGE = "quorvel")
  out <- list(scale = r$scale, gamma = matrix(r$gamma, T, K), status = r$status)
  if (what == 0L) out$xi_sum <- matrix(r$xi, K, K)
  if (what == 1L) out$xi <- array(r$xi, c(T - 1L, K, K))
  if (what == 2L) out$filtered <- out$gamma
  out
}

# The error of a component covariance the library rejects (or of an empty one).
mixture_singular_error <- function(r, ...) {
  what <- if (r$bad_component == 0L) "the covariance shared by every component"
          else sprintf("the covariance of component %d of state %d", r$bad_component, r$bad_state)
  stop(qv_status_condition(sprintf("%s cannot be used (zero or infinite determinant)", what),
                           "quorvel_singular_covariance", r$status, argument = "object", state = r$bad_state,
                           component = r$bad_component, ...))
}

# The condition of a Baum-Welch run of a mixture HMM that the library stopped.
# A component that empties or whose covariance is rejected is named as the
# mixture learner names its statuses (quorvel_empty_component,
# quorvel_singular_covariance), with its state and component.
mixture_status_error <- function(res, K, family, m) {
  if (!identical(res$status, 1L) || !res$mix_status %in% c(1L, 3L)) return(hmm_status_error(res, K, family = family))
  where <- sprintf("(k = %d, components = %d%s)", K, m, if (family == "full") "" else sprintf(", covariance = \"%s\"", family))
  msg <- if (res$mix_status == 3L) {
    sprintf("Baum-Welch stopped: component %d of state %d lost all its responsibility; try fewer components (`components`), fewer states or other starting values %s",
            res$bad_component, res$bad_state, where)
  } else if (res$bad_component == 0L) {
    sprintf("Baum-Welch stopped: the covariance shared by every component became singular; try `shrinkage` > 0 or fewer components %s", where)
  } else {
    sprintf("Baum-Welch stopped: the covariance of component %d of state %d became singular (zero or infinite determinant); try `shrinkage` > 0, fewer components or other starting values %s",
            res$bad_component, res$bad_state, where)
  }
  qv_status_condition(msg, if (res$mix_status == 3L) "quorvel_empty_component" else "quorvel_singular_covariance",
                      res$status, state = res$bad_state, component = res$bad_component, init_probs = res$init_probs,
                      transitions = res$transitions, mixture = res$mixture, covariance_type = family)
}

# One Baum-Welch run of a mixture HMM from `par` (init_probs, transitions and
# a mixture whose covariances are full, the family's parameters made here).
# `cons` (qv_constraint_args()): the sequences' weights and the held groups,
# for the constrained entry; NULL for none. `map`: a resolved prior
# (mixture_prior()) for the MAP entry, NULL for maximum likelihood.
run_hmm_mixture <- function(x, lengths, xval, val_lengths, par, family, control, shrinkage = 0, progress = 0L,
                            threads = 1L, cons = NULL, map = NULL) {
  p <- ncol(x); K <- length(par$init_probs); m <- ncol(par$mixture$weights); KM <- K * m
  if (is.null(xval)) { xval <- double(0); val_lengths <- integer(0) }
  qv_check_memory(as.double(nrow(x)) * (2 * p + K + KM),
                  sprintf("an HMM fit of %.0f steps, %d states and %d components each", nrow(x), K, m))
  mix <- par$mixture
  mix$family <- family
  mix$variances <- if (family == "full") NULL else project_covariances(mix$covariances, rep(1, KM), family)
  cov <- mixture_library_cov(mix)
  cap <- qv_trace_cap(control)
  args <- list(x, as.double(xval), length(lengths), length(val_lengths), as.integer(lengths),
          as.integer(val_lengths), as.integer(K), as.integer(m), as.integer(p), family_code(family),
          as.double(par$init_probs), as.double(par$transitions), as.double(mix$weights), as.double(mix$means),
          as.double(cov), as.double(shrinkage), as.double(control$tol), as.double(control$loglik_stop),
          as.integer(control$min_iter), as.integer(control$max_iter), qv_library_debug(control$verbose),
          pi_out = double(K), A_out = double(K * K), w_out = double(K * m), mu_out = double(KM * p),
          cov_out = double(length(cov)), status = integer(1), mix_status = integer(1), bad_state = integer(1),
          bad_component = integer(1), as.integer(threads), iterations = integer(1), stop_reason = integer(1),
          trace = double(cap), val_trace = double(cap), as.integer(cap), n_trace = integer(1),
          n_val_trace = integer(1), as.integer(progress), qv_rule_code(control))
  entry <- "qv_learn_hmm_mixture"
  if (!is.null(cons) || !is.null(map)) {
    if (is.null(cons)) cons <- list(w = double(1), has = 0L, bits = 0L)
    entry <- "qv_learn_hmm_mixture_constrained"
    args <- c(args, list(cons$w, cons$has, cons$bits))
  }
  if (!is.null(map)) {
    entry <- "qv_learn_hmm_mixture_map"
    args <- c(args, list(as.double(map$par), as.double(map$mean), as.double(map$scale)))
  }
  r <- do.call(.C, c(list(entry), args, list(NAOK = TRUE, PACKAGE = "quorvel")))
  fitted <- mixture_from_library(r$w_out, r$mu_out, r$cov_out, K, m, p, family)
  c(list(init_probs = r$pi_out, transitions = matrix(r$A_out, K, K)), mixture_state_moments(fitted),
    list(mixture = fitted, status = r$status, mix_status = r$mix_status, bad_state = r$bad_state,
         bad_component = r$bad_component),
    qv_learn_report(r, length(val_lengths) > 0L))
}

# Starting parameters of K states of m components: the states' labels (the
# package's k-means of the data, or the user's), then a k-means of each
# state's points into its m components; the components' means and
# covariances from the library's QDA training of those K m clusters (each
# family's as cluster_start() makes them), each state's weights the
# proportions of its points in its components, uniform initial and
# transition probabilities (or the chain a start of the chain alone gives).
# With step weights `w` (each step its sequence's), the k-means, the
# clusters' moments and the weights are the weighted ones.
hmm_mixture_start <- function(start, x, K, m, threads, families, w = NULL) {
  if (start$kind == "params") return(start)
  N <- nrow(x); p <- ncol(x); KM <- K * m
  labels <- if (start$kind == "labels") start$labels
            else if (is.null(w)) kmeans_labels(x, K, "states", threads)
            else weighted_kmeans_labels(x, K, w, "states", threads)
  # A given chain's states in the clusters' order in time, as the Gaussian HMM's start takes them.
  if (!is.null(start$positions)) labels <- labels_in_time_order(labels, start$positions, K)
  fail <- function(msg) {
    if (start$kind == "labels") qv_input_error(sprintf("`init`: %s", msg), "init")
    qv_abort(sprintf("%s: try fewer components (`components`), fewer states (`k`) or more starts (`n_init`)", msg),
             class = "quorvel_start_error", argument = "components")
  }
  comp <- integer(N)
  for (k in seq_len(K)) {
    rows <- which(labels == k)
    if (length(rows) < m) {
      fail(sprintf("the starting cluster of state %d has %d observation%s, fewer than `components` = %d", k,
                   length(rows), if (length(rows) == 1L) "" else "s", m))
    }
    sub <- if (m == 1L) rep(1L, length(rows))
           else tryCatch(if (is.null(w)) kmeans_labels(x[rows, , drop = FALSE], m, "components", threads)
                         else weighted_kmeans_labels(x[rows, , drop = FALSE], m, w[rows], "components", threads),
                         quorvel_input_error = function(e) NULL)
    if (is.null(sub)) fail(sprintf("the starting cluster of state %d has fewer than %d distinct observations", k, m))
    comp[rows] <- (k - 1L) * m + sub
  }
  counts <- tabulate(comp, KM)
  par <- if (is.null(w)) cluster_start(x, comp, KM, 0, families, threads)
         else weighted_cluster_start(x, comp, KM, w, 0, families)
  where <- function(cl) sprintf("component %d of state %d", (cl - 1L) %% m + 1L, (cl - 1L) %/% m + 1L)
  conds <- lapply(stats::setNames(names(par$failed), names(par$failed)), function(f) {
    why <- par$failed[[f]]
    msg <- if (why$kind == "count") {
      sprintf("the starting cluster of %s has %d observation%s; each component needs at least %d to start from",
              where(why$cluster), counts[why$cluster], if (counts[why$cluster] == 1L) "" else "s",
              .qv_family_table[[f]]$rows(KM, p, 0)$each)
    } else if (is.na(why$cluster)) {
      "the starting clusters' shared covariance is singular (a variable constant within every cluster?)"
    } else sprintf("the starting cluster of %s has a singular covariance (a variable constant within it?)", where(why$cluster))
    qv_condition(if (start$kind == "labels") sprintf("`init`: %s", msg) else msg, class = "quorvel_start_error",
                 argument = if (start$kind == "labels") "init" else "components")
  })
  if (length(conds) == length(families)) fail(conds[[1L]]$message)
  weights <- matrix(0, K, m)
  mass <- if (is.null(w)) counts
          else vapply(seq_len(KM), function(cl) qv_weighted_sum(rep(1, counts[cl]), w[comp == cl]), double(1))
  for (k in seq_len(K)) weights[k, ] <- qv_proportions(mass[(k - 1L) * m + seq_len(m)])
  uniform <- qv_proportions(rep(1, K))
  chain <- if (is.null(start$chain)) list(init_probs = uniform, transitions = matrix(uniform, K, K, byrow = TRUE))
           else start$chain
  list(init_probs = chain$init_probs, transitions = chain$transitions,
       mixture = list(weights = weights, means = par$means, covariances = par$covariances), failed = conds)
}

# What `init` gives a mixture fit: the kinds of hmm_init_kind(), with a
# mixture HMM (or its parameters) for starting parameters.
hmm_mixture_init <- function(init, start, m, p) {
  if (start$kind != "params") return(start)
  if (!is_mixture_hmm(init)) {
    qv_input_error("`init` for `emission` = \"mixture\" must be NULL, starting labels or a mixture HMM (from hmm_fit() or hmm_model() with `emission` = \"mixture\")",
                   "init")
  }
  if (init$components != m) {
    qv_input_error(sprintf("`init` has %d components per state but `components` = %d", init$components, m), "init")
  }
  mix <- unname_mixture(init$mixture)
  list(kind = "params", K = start$K, init_probs = start$init_probs, transitions = start$transitions,
       mixture = list(weights = mix$weights, means = mix$means, covariances = mix$covariances))
}

# The prior of a mixture fit of K states of m components in `family`: the
# Gaussian prior resolved for all K m components, and the Dirichlet
# parameter of the component weights after the chain's.
mixture_prior <- function(map, x, K, m, family) {
  prior <- qv_map_resolve(map, x, K * m, family)
  if (is.null(prior)) return(NULL)
  prior$par <- c(prior$par, if (is.null(map$alpha_components)) map$alpha else map$alpha_components)
  prior
}

# The fit grid's model of hmm_fit() for mixture emissions: the Gaussian HMM's
# `model` with its starts, runs, objects, conditions and parameter counts
# replaced (the scores of `finish` dispatch on the mixture in hmm_pass()).
# `cw` the sequences' weights (NULL for none), `fix` check_fixed()'s groups
# and bits, `map` the checked prior (NULL for none).
hmm_mixture_model <- function(model, m, k_max, x, lengths, val, start, init, set, families, shrinkage, vars,
                              cw = NULL, fix = list(groups = character(0), bits = 0L), map = NULL) {
  N <- nrow(x); p <- ncol(x)
  # Missing values are marginalised for Gaussian emissions only.
  if (anyNA(val$x)) {
    qv_input_error("`validation` has missing values (NA); a fit of mixture emissions (`emission` = \"mixture\") needs complete steps",
                   "validation")
  }
  start <- hmm_mixture_init(init, start, m, p)
  if (start$kind %in% c("kmeans", "chain")) {
    # Each of the k m starting clusters needs its family's observations.
    need <- family_rows(families, k_max * m, p, 0)
    if (N < need$total) {
      qv_input_error(sprintf("`components` = %d: %d states of %d components in %d dimension%s need at least %d observations (%s); `x` has %d",
                             m, k_max, m, p, if (p == 1L) "" else "s", need$total, need$why, N), "components")
    }
  }
  steps_w <- if (!is.null(cw)) rep(cw, lengths)
  model$start <- function(K) hmm_mixture_start(start, x, K, m, set$threads, families, steps_w)
  model$learn <- function(job, lines, threads) {
    par <- job$par
    if (!is.null(par$failed[[job$family]])) return(list(status = -1L, start_error = par$failed[[job$family]]))
    prior <- mixture_prior(map, x, job$K, m, job$family)
    res <- run_hmm_mixture(x, lengths, val$x, val$lengths, par, job$family, set$control, shrinkage, lines, threads,
                           cons = qv_constraint_args(cw, fix$bits), map = prior)
    res$map <- prior
    res
  }
  # The Gaussian HMM's scores, then the log posterior of the mixture's parameters.
  finish <- model$finish
  model$finish <- function(res, job, threads) {
    prior <- res$map
    res$map <- NULL
    res <- finish(res, job, threads)
    if (inherits(res, "error")) return(res)
    res$map <- prior
    mixture_log_posterior(res)
  }
  model$build <- function(res, family) {
    obj <- new_hmm(res$init_probs, res$transitions, res$means, res$covariances, vars)
    mixture_fields(obj, res$mixture, vars)
  }
  model$status_error <- function(res, K, family) {
    if (is.null(res$start_error)) mixture_status_error(res, K, family, m) else res$start_error
  }
  model$seconds <- function(N, K, p) 2 * qv_hmm_iteration_seconds(N, K * m, p)
  # A given chain's structural zeros are not free, as for the Gaussian HMM.
  chain <- hmm_start_chain(start)
  model$df <- function(K, family) mixture_free_parameters(K, p, m, family, fix$groups, chain)
  model
}

# A Gaussian HMM object made a mixture one: the mixture's size, the mixture
# named (its presence marks the object), and the family of its components.
mixture_fields <- function(obj, mix, vars) {
  obj$components <- ncol(mix$weights)
  obj$covariance_type <- mix$family
  obj$variances <- NULL
  obj$mixture <- name_mixture(mix, as.character(vars))
  obj
}

# hmm_model() for mixture emissions: weights K x m; means one m x p matrix
# per state (a list) or all of them stacked, (K m) x p with state k's
# components in rows (k - 1) m + 1 .. k m; the components' covariances in the
# family's shape for m components per state (a list) or for all K m stacked
# (tied: one matrix shared by all).
hmm_mixture_from_params <- function(init_probs, transitions, weights, means, covariances, family, m) {
  if (!is.numeric(init_probs) || length(init_probs) < 1L) {
    qv_input_error("`init_probs` must be a numeric vector with one entry per state", "init_probs")
  }
  if (is.null(means)) qv_input_error("`means` is missing: give the means of every state's components", "means")
  if (is.null(covariances)) {
    qv_input_error("`covariances` is missing: give the covariances of every state's components", "covariances")
  }
  K <- length(init_probs)
  if (is.null(weights)) {
    if (m > 1L) qv_input_error("`weights` is missing: give the K x components matrix of each state's component weights", "weights")
    weights <- matrix(1, K, 1L)
  }
  if (is.data.frame(weights)) weights <- as.matrix(weights)
  if (is.null(dim(weights)) && (K == 1L || m == 1L)) weights <- matrix(weights, K, m)
  if (!is.numeric(weights) || !identical(dim(weights), c(K, m))) {
    qv_input_error(sprintf("`weights` must be a %d x %d matrix (one row of component weights per state)", K, m), "weights")
  }
  w <- matrix(0, K, m)
  for (k in seq_len(K)) {
    w[k, ] <- tryCatch(check_probabilities(unname(weights[k, ]), m, "weights"), quorvel_input_error = function(e) {
      qv_input_error(sprintf("row %d of %s", k, conditionMessage(e)), "weights")
    })
  }
  KM <- K * m
  if (is.list(means) && !is.data.frame(means)) means <- stack_state_means(means, K, m)
  if (is.null(dim(means)) && KM == 1L && is.numeric(means)) means <- matrix(means, nrow = 1L)
  p <- if (is.null(dim(means))) 1L else ncol(means)
  if (is.null(dim(means))) means <- matrix(means, ncol = 1L)
  if (nrow(means) != KM) {
    qv_input_error(sprintf("`means` must have %d rows: the %d components of each of the %d states", KM, m, K), "means")
  }
  if (is.list(covariances) && !is.data.frame(covariances)) covariances <- stack_state_covariances(covariances, K, m, p, family)
  variances <- check_family_covariances(covariances, KM, p, family, "covariances")
  full <- expand_covariances(variances, KM, p, family)
  chain <- list(init_probs = check_probabilities(unname(init_probs), K, "init_probs"),
                transitions = unname(check_transitions(transitions, K, "transitions")))
  mu <- unname(check_means(means, KM, p, "means"))
  mix <- list(weights = w, means = mu, covariances = unname(check_covariances(full, KM, p, "covariances")),
              variances = if (family == "full") NULL else unname(variances), family = family)
  moments <- mixture_state_moments(mix)
  vars <- data_names(means, p)
  obj <- new_hmm(chain$init_probs, chain$transitions, moments$means, moments$covariances, vars)
  mixture_fields(obj, mix, vars)
}

# Each state's m x p component means, given as a list of K, stacked.
stack_state_means <- function(means, K, m) {
  if (length(means) != K) {
    qv_input_error(sprintf("`means` as a list needs one matrix of component means per state: %d, not %d", K, length(means)), "means")
  }
  rows <- lapply(seq_len(K), function(k) {
    mk <- means[[k]]
    if (is.data.frame(mk)) mk <- as.matrix(mk)
    if (is.null(dim(mk))) mk <- if (m == 1L) matrix(mk, nrow = 1L) else matrix(mk, ncol = 1L)
    if (!is.numeric(mk) || nrow(mk) != m) {
      qv_input_error(sprintf("`means[[%d]]` must be a %d-row matrix: one row per component of state %d", k, m, k), "means")
    }
    mk
  })
  if (length(unique(vapply(rows, ncol, 0L))) != 1L) qv_input_error("the matrices of `means` must have the same columns", "means")
  do.call(rbind, rows)
}

# Each state's component covariances, given as a list of K in the family's
# shape for m components, stacked into that of K m.
stack_state_covariances <- function(covariances, K, m, p, family) {
  if (family == "tied") {
    qv_input_error("`covariances` for covariance = \"tied\" is one p x p matrix shared by every component, not a list", "covariances")
  }
  if (length(covariances) != K) {
    qv_input_error(sprintf("`covariances` as a list needs one entry per state: %d, not %d", K, length(covariances)),
                   "covariances")
  }
  parts <- lapply(seq_len(K), function(k) {
    check_family_covariances(covariances[[k]], m, p, family, sprintf("covariances[[%d]]", k))
  })
  switch(family,
    full = array(unlist(parts), c(p, p, K * m)),
    diag = do.call(rbind, parts),
    spherical = unlist(parts))
}

# Draws of the observations of the steps in `states` from their states'
# mixtures: each step's component (R's sample.int with the state's weights,
# state by state), then its normal draw from the standard normal rows z.
mixture_draws <- function(object, states, z) {
  mix <- object$mixture; m <- object$components; p <- object$p
  w <- unname(mix$weights)
  comp <- integer(length(states))
  for (k in seq_len(object$k)) {
    rows <- which(states == k)
    if (length(rows)) comp[rows] <- (k - 1L) * m + sample.int(m, length(rows), replace = TRUE, prob = w[k, ])
  }
  x <- matrix(0, length(states), p, dimnames = list(NULL, colnames(object$means)))
  for (c in unique(comp)) {
    rows <- which(comp == c)
    R <- chol(matrix(mix$covariances[, , c], p, p))
    x[rows, ] <- qv_affine_rows(z[rows, , drop = FALSE], R, unname(mix$means[c, ]))
  }
  list(x = x, components = (comp - 1L) %% m + 1L)
}

# The emissions in print() and summary(): the weights of each state's
# components, their means, and (in a summary) their covariances.
print_mixture_emissions <- function(x, covariances = FALSE) {
  mix <- x$mixture
  cat(sprintf("\nEmissions: a mixture of %d Gaussian component%s per state (%s covariances%s)\n", x$components,
              if (x$components == 1L) "" else "s", mix$family,
              if (mix$family == "tied") ", one shared by every component" else ""))
  cat("\nComponent weights (row: state):\n")
  print(round(mix$weights, 4))
  cat("\nComponent means:\n")
  print(mix$means)
  if (covariances) {
    if (mix$family == "full") {
      cat("\nComponent covariances:\n")
      for (c in seq_len(dim(mix$covariances)[3])) { cat(dimnames(mix$covariances)[[3]][c], "\n"); print(mix$covariances[, , c]) }
    } else {
      cat(.qv_family_table[[mix$family]]$heading("component"))
      print(mix$variances)
    }
  }
  invisible(x)
}

# The components' means of variable j in a plot of the data: short dotted
# lines in their states' colours.
plot_mixture_components <- function(x, j, cols) {
  if (!is_mixture_hmm(x)) return(invisible())
  m <- x$components
  graphics::abline(h = x$mixture$means[, j], col = rep(cols, each = m), lty = 3, lwd = 1)
}
