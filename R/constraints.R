# Constraints on the fits: parameter groups held at their starting values
# (`fixed`), structural zeros of an HMM's chain (and hmm_left_right()), and
# case weights (`weights`). The learners do the work natively (a mask of
# groups the M-step skips, weights folded into every sufficient statistic);
# here are the checks, the native wrappers and the counts of free parameters.

# The parameter groups each model can hold, with the learners' QV_HOLD_ bits
# (src/package.h). A new emission's groups are one more name and its bit.
.qv_fixable <- list(
  gmm = c(weights = 1L, means = 8L, covariances = 16L),
  hmm = c(init_probs = 2L, transitions = 4L, means = 8L, covariances = 16L),
  # Mixture emissions: the chain, and every state's component weights, the
  # components' means and their covariances.
  hmm_mixture = c(init_probs = 2L, transitions = 4L, weights = 1L, means = 8L, covariances = 16L))

# The groups a start gives: every group for parameters (a fitted model or a
# list), the chain alone for an HMM start of init_probs and transitions (such
# as hmm_left_right() makes), none for drawn starts or starting labels.
qv_given_groups <- function(start, model) {
  groups <- names(.qv_fixable[[model]])
  if (identical(start$kind, "params")) return(groups)
  if (!is.null(start$chain)) return(c("init_probs", "transitions"))
  character(0)
}

# `fixed` checked against the model's groups and the start: the groups held
# and their bits.
check_fixed <- function(fixed, model, start) {
  table <- .qv_fixable[[model]]
  if (is.null(fixed) || length(fixed) == 0L) return(list(groups = character(0), bits = 0L))
  if (!is.character(fixed) || anyNA(fixed)) {
    qv_input_error(sprintf("`fixed` must be a character vector of parameter groups: %s",
                           paste0("\"", names(table), "\"", collapse = ", ")), "fixed")
  }
  unknown <- setdiff(fixed, names(table))
  if (length(unknown)) {
    qv_input_error(sprintf("`fixed`: \"%s\" is not a parameter group of this model; it has %s", unknown[1],
                           paste0("\"", names(table), "\"", collapse = ", ")), "fixed")
  }
  groups <- names(table)[names(table) %in% fixed]
  missing_start <- setdiff(groups, qv_given_groups(start, model))
  if (length(missing_start)) {
    qv_input_error(sprintf("`fixed` = \"%s\" holds a group at its starting values, which needs a given start: `init` a fitted model or a list of the parameters",
                           missing_start[1]), "fixed")
  }
  list(groups = groups, bits = Reduce(bitwOr, table[groups], 0L))
}

# Case weights: one non-negative finite number per `unit` (rows or sequences),
# not all zero. Weights that are all 1 are no weights (NULL), so the fit is
# the unweighted one, bit for bit.
check_case_weights <- function(weights, n, unit) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || !is.null(dim(weights))) {
    qv_input_error(sprintf("`weights` must be a numeric vector with one weight per %s", unit), "weights")
  }
  if (length(weights) != n) {
    qv_input_error(sprintf("`weights` has %d entries; it needs one per %s (%d)", length(weights), unit, n), "weights")
  }
  if (anyNA(weights)) qv_input_error(sprintf("`weights` has an NA (%s %d)", unit, which(is.na(weights))[1]), "weights")
  if (any(!is.finite(weights))) {
    qv_input_error(sprintf("`weights` must be finite (%s %d is not)", unit, which(!is.finite(weights))[1]), "weights")
  }
  if (any(weights < 0)) {
    qv_input_error(sprintf("`weights` must be non-negative (%s %d is %s)", unit, which(weights < 0)[1],
                           format(weights[weights < 0][1])), "weights")
  }
  if (all(weights == 0)) qv_input_error("`weights` are all zero: at least one must be positive", "weights")
  if (all(weights == 1)) return(NULL)
  as.double(weights)
}

# What the constrained learner entries take beyond the learners' arguments:
# NULL for no weights and nothing held (the plain entries run, with their bits).
qv_constraint_args <- function(case_weights = NULL, bits = 0L) {
  if (is.null(case_weights) && bits == 0L) return(NULL)
  list(w = if (is.null(case_weights)) double(1) else as.double(case_weights),
       has = as.integer(!is.null(case_weights)), bits = as.integer(bits))
}

# .C of a learner's constrained entry (qv_learn_gmm_constrained,
# qv_learn_hmm_constrained): the learner's arguments, the constraints, then
# the resolved prior when there is one (qv_learner_call's `map`).
qv_constrained_call <- function(.NAME, ..., map, cons) {
  qv_dot_c(paste0(.NAME, "_constrained"),
           c(list(...), list(cons$w, cons$has, cons$bits, as.integer(!is.null(map)),
                             if (is.null(map)) double(4) else as.double(map$par),
                             if (is.null(map)) double(1) else as.double(map$mean),
                             if (is.null(map)) double(1) else as.double(map$scale))))
}

# A prior beside constraints: held weights, initial or transition
# probabilities go with any prior; MAP estimates of held means or
# covariances, weighted MAP fits and structural zeros under a Dirichlet that
# is not flat are not offered (their M-steps would not be the constrained
# MAP ones), and are input errors.
check_map_constraints <- function(map, case_weights, fixed, chain = NULL) {
  if (is.null(map)) return(invisible())
  if (!is.null(case_weights)) {
    qv_input_error("`weights` and `map` cannot be combined: a MAP fit takes no case weights", "weights")
  }
  held <- intersect(fixed, c("means", "covariances"))
  if (length(held)) {
    qv_input_error(sprintf("`fixed` = \"%s\" and `map` cannot be combined: the prior's M-step estimates the means and covariances together",
                           held[1]), "fixed")
  }
  filled <- !is.null(chain) &&
    ((any(chain$init_probs == 0) && !"init_probs" %in% fixed && !identical(map$alpha, 1)) ||
       (any(chain$transitions == 0) && !"transitions" %in% fixed && !identical(map$alpha_transitions, 1)))
  if (filled) {
    qv_input_error("structural zeros in `init` need `alpha` = 1 and `alpha_transitions` = 1 in `map` (or those probabilities held in `fixed`): a Dirichlet prior would fill them",
                   "map")
  }
  invisible()
}

# The library's weighted sum, sum of w * x from +0.0 in order.
qv_weighted_sum <- function(x, w) {
  .C("qv_weighted_sum", as.double(x), as.double(w), length(x), out = double(1), NAOK = TRUE,
     PACKAGE = "quorvel")$out
}

# The weighted entropy of the MAP classification (ICL's term): 0 minus the
# sum of w times the log of each row's largest posterior (a largest posterior
# of 0 adds nothing), logs and sum the library's.
qv_weighted_entropy <- function(z, w) {
  m <- apply(z, 1L, max)
  if (anyNA(m) || any(m < 0 | m > 1)) return(NA_real_)
  m[m == 0] <- 1
  0 - qv_weighted_sum(qv_log_each(m), w)
}

# The package's k-means with case weights (qv_kmeans_weighted): as qv_kmeans,
# the seeding and the centres weighted.
qv_kmeans_weighted <- function(x, K, w, tol = 1e-4, max_iter = 100L, threads = 1L) {
  N <- nrow(x); p <- ncol(x)
  u <- stats::runif(K)
  if (!is.double(x)) x <- as.double(x)
  r <- .C("qv_kmeans_weighted", x, as.integer(N), as.integer(p), as.integer(K), u, as.double(w), as.double(tol),
          as.integer(max_iter), as.integer(threads), labels = integer(N), centers = double(K * p),
          iterations = integer(1), status = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  list(labels = r$labels, centers = matrix(r$centers, K, p), iterations = r$iterations, status = r$status)
}

# Weighted k-means labels, the errors as kmeans_labels().
weighted_kmeans_labels <- function(x, K, w, unit = "components", threads = 1L) {
  if (K == 1L) return(rep(1L, nrow(x)))
  r <- qv_kmeans_weighted(x, K, w, threads = threads)
  if (r$status != 0L) {
    why <- if (r$status == 1L) sprintf("fewer than %d distinct points of positive weight", K) else "a distance is not finite"
    qv_input_error(sprintf("`k` = %d: k-means could not start (%s); `x` may have fewer distinct points than %s",
                           K, why, unit), "k")
  }
  r$labels
}

# The weighted moments of labelled clusters (qv_weighted_clusters): priors,
# K x p means, p x p x K covariances (divided by the cluster's weight), and
# the status (k: cluster k has zero weight).
qv_weighted_clusters <- function(x, labels, K, w) {
  N <- nrow(x); p <- ncol(x)
  r <- .C("qv_weighted_clusters", as.double(x), as.integer(N), as.integer(p), as.integer(labels), as.integer(K),
          as.double(w), prior = double(K), mean = double(K * p), cov = double(p * p * K), status = integer(1),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(prior = r$prior, means = matrix(r$mean, K, p), covariances = array(r$cov, c(p, p, K)), status = r$status)
}

# cluster_start() with case weights: the clusters' weighted moments (each
# covariance divided by its cluster's weight, the maximum-likelihood moments
# that one weighted M-step from the labels gives), shrunk as the M-step
# shrinks, then each family's own projection. `failed` as cluster_start's.
weighted_cluster_start <- function(x, labels, K, w, shrinkage, families) {
  p <- ncol(x)
  failed <- list()
  fail <- function(f, kind, cluster) failed[[f]] <<- list(kind = kind, cluster = cluster)
  r <- qv_weighted_clusters(x, labels, K, w)
  if (r$status != 0L) {
    for (f in families) fail(f, "count", r$status)
    return(list(failed = failed))
  }
  cov <- r$covariances
  if (shrinkage > 0) for (k in seq_len(K)) cov[, , k] <- cov[, , k] * (1 - shrinkage) + diag(shrinkage, p)
  counts <- tabulate(labels[w > 0], K)
  for (f in families) {
    fam <- .qv_family_table[[f]]
    each <- fam$rows(K, p, shrinkage)$each
    if (any(counts < each)) { fail(f, "count", which.min(counts)); next }
    if (f == "full") {
      bad <- which(vapply(seq_len(K), function(k) is.null(qv_inverse(matrix(cov[, , k], p, p))), logical(1)))
      if (length(bad)) fail(f, "singular", bad[1])
      next
    }
    par <- fam$from_full(cov, r$prior)
    if (fam$variances) {
      bad <- !(is.finite(par) & par > 0 & is.finite(1 / par))
      if (any(bad)) fail(f, "singular", if (fam$shared) NA_integer_ else ((which(bad)[1] - 1L) %% K) + 1L)
    } else if (!all(is.finite(par)) || is.null(qv_inverse(par))) {
      fail(f, "singular", NA_integer_)
    }
  }
  list(weights = r$prior, means = r$means, covariances = cov, failed = failed)
}

# The starting chain's structural zeros: a row of `transitions` with no
# allowed transition, initial probabilities that are all zero, or a state no
# path can reach (its every parameter would be 0 / 0) are input errors.
check_chain_zeros <- function(init_probs, transitions, prefix = "init$") {
  if (!is.numeric(init_probs) || !is.numeric(transitions) || !is.matrix(transitions) || anyNA(transitions) ||
      anyNA(init_probs) || nrow(transitions) != ncol(transitions) || nrow(transitions) != length(init_probs)) {
    return(invisible())  # the parameters' own checks say what is wrong
  }
  K <- length(init_probs)
  empty <- which(apply(transitions == 0, 1L, all))
  if (length(empty)) {
    qv_input_error(sprintf("row %d of `%stransitions` is all zero: the structural zeros leave state %d no allowed transition",
                           empty[1], prefix, empty[1]), paste0(prefix, "transitions"))
  }
  if (all(init_probs == 0)) {
    qv_input_error(sprintf("`%sinit_probs` is all zero: no state can start a sequence", prefix),
                   paste0(prefix, "init_probs"))
  }
  reached <- init_probs > 0
  repeat {
    more <- reached | apply(transitions[reached, , drop = FALSE] > 0, 2L, any)
    if (identical(more, reached)) break
    reached <- more
  }
  if (!all(reached)) {
    s <- which(!reached)[1]
    qv_input_error(sprintf("state %d can never be reached: `%sinit_probs` and `%stransitions` give it zero probability from every start",
                           s, prefix, prefix), paste0(prefix, "transitions"))
  }
  invisible()
}

#' A left-to-right start for an HMM
#'
#' The chain of a left-to-right (Bakis) hidden Markov model of `k` states,
#' as a start for [hmm_fit()]: every sequence starts in state 1, and each
#' state may stay or move up to `jump` states ahead (never back), with equal
#' probabilities; state `k` stays. The other transitions are structural zeros:
#' Baum-Welch keeps them exactly zero in every iteration, and they are not
#' counted as free parameters (the BIC's degrees of freedom).
#'
#' @param k The number of states (at least 1).
#' @param jump How many states ahead a step may move (a whole number, at
#'   least 0; 0 makes every state absorbing, which only a one-state chain
#'   reaches in full). `jump >= k - 1` allows every forward move.
#' @return A list of `init_probs` (1 then zeros) and `transitions` (k x k,
#'   upper triangular within the band), of class `quorvel_chain`, usable as
#'   `init =` of [hmm_fit()] (and [hmm_classifier()]): the states' means and
#'   covariances then start from each training sequence cut into `k`
#'   consecutive segments of (nearly) equal length, segment `j` for state `j`.
#' @seealso [hmm_fit()]
#' @examples
#' hmm_left_right(3)
#' hmm_left_right(4, jump = 2)$transitions
#' @export
hmm_left_right <- function(k, jump = 1) {
  k <- check_whole(k, "k", lower = 1, upper = 1e4)
  jump <- check_whole(jump, "jump", lower = 0, upper = 1e9)
  if (jump == 0 && k > 1) {
    qv_input_error("`jump` = 0 makes every state absorbing: no sequence can leave state 1, so states 2.. can never be reached; use `jump` >= 1",
                   "jump")
  }
  A <- matrix(0, k, k)
  for (i in seq_len(k)) {
    to <- i:min(k, i + jump)
    A[i, to] <- qv_proportions(rep(1, length(to)))
  }
  structure(list(init_probs = c(1, rep(0, k - 1L)), transitions = A), class = "quorvel_chain")
}

#' @rdname hmm_left_right
#' @param x A `quorvel_chain`.
#' @param ... Not used.
#' @export
print.quorvel_chain <- function(x, ...) {
  warn_unused_dots("print", ...)
  K <- length(x$init_probs)
  cat(sprintf("A starting chain of %d states for hmm_fit(init =)\ninit_probs: %s\ntransitions:\n", K,
              paste(format(x$init_probs), collapse = " ")))
  print(x$transitions)
  invisible(x)
}

# Each observation's place in its sequence, from 0 at the first step to 1 at
# the last (every training sequence has at least 2 steps).
sequence_positions <- function(lengths) {
  unlist(lapply(lengths, function(T) (seq_len(T) - 1) / (T - 1)))
}

# An HMM start of the chain alone keeps its kind ("chain": k-means clusters
# for the emissions, as a drawn start) and the observations' places in time,
# by which its clusters are numbered; any other start is as it was.
hmm_chain_start <- function(start, lengths) {
  if (is.null(start$chain)) return(start)
  start$positions <- sequence_positions(lengths)
  start
}

# Cluster labels renumbered by the clusters' mean place in time (the
# library's column means of the places, cluster by cluster), earliest first,
# ties in cluster order: a left-to-right chain's state 1 is the cluster seen
# first. Labels of a cluster with no observation stay as they are.
labels_in_time_order <- function(labels, positions, K) {
  r <- qv_weighted_clusters(matrix(positions, ncol = 1L), labels, K, rep(1, length(labels)))
  if (r$status != 0L) return(labels)
  rank <- order(r$means[, 1], seq_len(K))
  match(labels, rank)
}

# The free parameters a fit estimates: the held groups and an HMM's structural
# zeros (zeros of the starting chain) are not counted. Whole-number counts.
gmm_free_parameters <- function(K, p, family = "full", fixed = character(0)) {
  (if ("weights" %in% fixed) 0 else K - 1) + (if ("means" %in% fixed) 0 else K * p) +
    (if ("covariances" %in% fixed) 0 else family_cov_df(K, p, family))
}

# `chain`: the starting init_probs and transitions when given (their zeros
# are structural), NULL for a start with none.
hmm_free_parameters <- function(K, p, family = "full", fixed = character(0), chain = NULL) {
  init <- if ("init_probs" %in% fixed) 0 else if (is.null(chain)) K - 1 else length(which(chain$init_probs != 0)) - 1
  trans <- if ("transitions" %in% fixed) 0 else if (is.null(chain)) K * (K - 1) else length(which(chain$transitions != 0)) - K
  init + trans + (if ("means" %in% fixed) 0 else K * p) +
    (if ("covariances" %in% fixed) 0 else family_cov_df(K, p, family))
}

# The starting chain whose zeros are structural: a given start's (parameters
# or the chain alone), NULL for a drawn or labelled one (uniform, no zeros).
hmm_start_chain <- function(start) {
  if (!is.null(start$chain)) return(start$chain)
  if (identical(start$kind, "params")) return(list(init_probs = start$init_probs, transitions = start$transitions))
  NULL
}

# A fitted HMM's free parameters (objects from before the constraints have none).
hmm_object_df <- function(object) {
  if (is_mixture_hmm(object)) return(mixture_object_df(object))
  hmm_free_parameters(object$k, object$p, hmm_family(object), if (is.null(object$fixed)) character(0) else object$fixed,
                      object$chain_zeros)
}

# An HMM `init` of the chain alone (init_probs and transitions, no emissions,
# as hmm_left_right() makes): checked, as a start whose emissions come from
# the sequences' segments; NULL for any other `init`.
hmm_chain_init <- function(init) {
  if (inherits(init, "quorvel_hmm") || !all(c("init_probs", "transitions") %in% names(init)) ||
      any(c("means", "covariances") %in% names(init))) {
    return(NULL)
  }
  K <- length(init$init_probs)
  check_chain_zeros(init$init_probs, init$transitions)
  chain <- list(init_probs = check_probabilities(unname(as.double(init$init_probs)), K, "init$init_probs"),
                transitions = unname(check_transitions(init$transitions, K, "init$transitions")))
  list(kind = "chain", K = K, chain = chain)
}

# gmm_classifier()'s `init`: one start per class, named by the class levels,
# each as gmm_fit() takes it (checked against the columns of x); `fixed`
# checked against them. NULL without `init`.
class_starts <- function(init, fixed, lev, x) {
  if (is.null(init)) {
    if (!is.null(fixed)) check_fixed(fixed, "gmm", list(kind = "kmeans"))
    return(NULL)
  }
  if (!is.list(init) || inherits(init, "quorvel_gmm") || is.null(names(init)) || !setequal(names(init), lev) ||
      anyDuplicated(names(init))) {
    qv_input_error(sprintf("`init` must be a list of one start per class, named by the classes (%s)",
                           paste0("'", lev, "'", collapse = ", ")), "init")
  }
  starts <- lapply(lev, function(l) {
    kind <- gmm_init_kind(init[[l]], x)
    if (kind$kind != "params") qv_input_error(sprintf("`init` for class '%s' must be a fitted mixture or a list of `weights`, `means` and `covariances`", l), "init")
    check_fixed(fixed, "gmm", kind)
    init[[l]]
  })
  stats::setNames(starts, lev)
}
