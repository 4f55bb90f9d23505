# Priors, held groups and case weights for the product emissions (categorical
# and count columns, a Gaussian block beside them): the checks, the numbers
# the library's constrained learner takes, the log posterior and the free
# parameters. The learner does the work natively (emission_blocks.hpp).

# The groups a product-emission HMM can hold, with the learners' QV_HOLD_ bits.
.qv_emission_fixable <- c(init_probs = 2L, transitions = 4L, means = 8L, covariances = 16L, probabilities = 32L,
                          rates = 64L)

# `fixed` for a product-emission model: the groups it has (the Gaussian ones
# need Gaussian columns, "probabilities" categorical ones, "rates" counts),
# held at a given start (a fitted model of these emissions).
check_emission_fixed <- function(fixed, desc, start) {
  if (is.null(fixed) || length(fixed) == 0L) return(list(groups = character(0), bits = 0L))
  table <- .qv_emission_fixable
  if (!is.character(fixed) || anyNA(fixed)) {
    qv_input_error(sprintf("`fixed` must be a character vector of parameter groups: %s",
                           paste0("\"", names(table), "\"", collapse = ", ")), "fixed")
  }
  has <- c(init_probs = TRUE, transitions = TRUE, means = length(desc$gaussian) > 0L,
           covariances = length(desc$gaussian) > 0L, probabilities = length(desc$categorical) > 0L,
           rates = length(desc$poisson) > 0L)
  unknown <- setdiff(fixed, names(table)[has])
  if (length(unknown)) {
    qv_input_error(sprintf("`fixed`: \"%s\" is not a parameter group of this model; it has %s", unknown[1],
                           paste0("\"", names(table)[has], "\"", collapse = ", ")), "fixed")
  }
  groups <- names(table)[names(table) %in% fixed]
  if (!identical(start$kind, "params")) {
    qv_input_error(sprintf("`fixed` = \"%s\" holds a group at its starting values, which needs a given start: `init` a fitted model or hmm_model() of these emissions",
                           groups[1]), "fixed")
  }
  list(groups = groups, bits = Reduce(bitwOr, table[groups], 0L))
}

# `map` for a product-emission model: a quorvel_prior, its concentrations
# fitting the categorical columns; the Gaussian columns' normal-inverse-Wishart
# part is checked as a Gaussian HMM's, on those columns (check_map), by the fit.
check_emission_map <- function(map, desc) {
  if (is.null(map)) return(NULL)
  if (!inherits(map, "quorvel_prior")) {
    qv_prior_error(sprintf("`map` must be NULL or a prior from quorvel_prior(), not %s", describe_type(map)), "map")
  }
  conc <- map$concentration
  if (is.list(conc)) {
    bad <- setdiff(names(conc), desc$categorical)
    if (length(bad)) {
      qv_prior_error(sprintf("`map`: the concentration is given for '%s', which is not a categorical column of `x`", bad[1]),
                     "map")
    }
    for (j in names(conc)) {
      if (length(conc[[j]]) != 1L && length(conc[[j]]) != length(desc$levels[[j]])) {
        qv_prior_error(sprintf("`map`: the concentration of '%s' has %d values; the column has %d levels",
                               j, length(conc[[j]]), length(desc$levels[[j]])), "map")
      }
    }
  }
  map
}

# The numbers of the library's constrained learner for a checked prior:
# map_par (alpha, alpha_transitions) and block_prior (each categorical
# column's concentrations in block order, then the gamma's shape and rate),
# and the prior itself (a bootstrap's refits take it again).
emission_map_resolve <- function(map, desc) {
  if (is.null(map)) return(NULL)
  conc <- map$concentration
  block <- unlist(lapply(desc$categorical, function(j) {
    L <- length(desc$levels[[j]])
    a <- if (is.list(conc)) (if (is.null(conc[[j]])) 1 else conc[[j]]) else conc
    rep_len(as.double(a), L)
  }))
  list(par = c(map$alpha, map$alpha_transitions), block = c(as.double(block), map$shape, map$rate), prior = map)
}

# The resolved prior of one run of K states of `family`, with Gaussian
# columns xg (the first columns of the coded data): their normal-inverse-
# Wishart numbers as a Gaussian HMM's (qv_map_resolve) after the factors'.
emission_map_job <- function(prior, xg, K, family) {
  if (is.null(prior) || is.null(xg)) return(prior)
  g <- qv_map_resolve(prior$prior, xg, K, family)
  prior$block <- c(prior$block, g$par[1:2], as.double(g$mean), as.double(g$scale))
  prior$gaussian <- TRUE
  prior
}

# The fit's log posterior under its resolved prior res$map: the library's sum
# of its log-likelihood and the prior's log density at the fitted parameters.
emission_log_posterior <- function(res, desc, family, alpha) {
  if (is.null(res$map)) return(res)
  blocks <- emission_blocks(desc, family)
  K <- length(res$init_probs)
  res$log_posterior <- .C("qv_hmm_blocks_log_posterior", as.integer(K), as.integer(length(desc$columns)), blocks,
                          as.integer(length(blocks) %/% 4L), as.double(emission_flat(res, desc, family)),
                          as.double(res$init_probs), as.double(res$transitions), as.double(alpha),
                          as.double(c(res$map$par, isTRUE(res$map$gaussian))), as.double(res$map$block), as.double(res$loglik), out = double(1),
                          NAOK = TRUE, PACKAGE = "quorvel")$out
  res
}

# Free parameters of a product-emission HMM: held groups and the starting
# chain's structural zeros are not counted (whole-number counts).
emission_free_parameters <- function(desc, K, family, fixed = character(0), chain = NULL) {
  if (!length(fixed) && is.null(chain)) return(emission_df(desc, K, family))
  pg <- length(desc$gaussian)
  init <- if ("init_probs" %in% fixed) 0 else if (is.null(chain)) K - 1 else length(which(chain$init_probs != 0)) - 1
  trans <- if ("transitions" %in% fixed) 0 else if (is.null(chain)) K * (K - 1) else length(which(chain$transitions != 0)) - K
  init + trans + (if (!pg || "means" %in% fixed) 0 else K * pg) +
    (if (!pg || "covariances" %in% fixed) 0 else family_cov_df(K, pg, family)) +
    (if ("probabilities" %in% fixed) 0 else sum(vapply(desc$categorical, function(j) K * (length(desc$levels[[j]]) - 1L), 0))) +
    (if ("rates" %in% fixed) 0 else K * length(desc$poisson))
}

# A fitted product-emission model's free parameters.
emission_object_df <- function(object) {
  emission_free_parameters(object$emission, object$k, hmm_family(object),
                           if (is.null(object$fixed)) character(0) else object$fixed, object$chain_zeros)
}

# .C of the product emissions' learner, or with a resolved prior or
# constraints (qv_constraint_args) its constrained twin, which takes them
# after the same arguments.
qv_blocks_learner_call <- function(..., map = NULL, cons = NULL) {
  if (is.null(map) && is.null(cons)) return(qv_dot_c("qv_learn_hmm_blocks", list(...)))
  qv_dot_c("qv_learn_hmm_blocks_constrained",
           c(list(...), list(if (is.null(cons)) double(1) else cons$w,
                             if (is.null(cons)) 0L else cons$has, if (is.null(cons)) 0L else cons$bits,
                             if (is.null(map)) 0L else if (isTRUE(map$gaussian)) 2L else 1L,
                             if (is.null(map)) double(2) else as.double(map$par),
                             if (is.null(map)) double(2) else as.double(map$block))))
}

# A drawn start under a gamma prior of shape > 1, which gives a rate 0 prior
# density 0: a cluster's starting rate 0 becomes its MAP rate,
# (shape - 1) / (n_k + rate), n_k the cluster's steps. Other starts are those
# of maximum likelihood.
emission_map_start <- function(par, map) {
  if (is.null(map) || map$shape == 1 || is.null(par$rates) || is.null(par$cluster_sizes)) return(par)
  for (j in seq_len(ncol(par$rates))) {
    zero <- which(par$rates[, j] == 0)
    par$rates[zero, j] <- (map$shape - 1) / (par$cluster_sizes[zero] + map$rate)
  }
  par
}

# A given start whose level probability or rate is 0 where the prior gives
# it density 0 (a concentration with the pseudo-count above 1, a gamma shape
# above 1) is refused: its log posterior is -Inf.
check_emission_map_start <- function(map, start, desc, alpha) {
  if (is.null(map) || !identical(start$kind, "params")) return(invisible())
  conc <- map$concentration
  for (j in desc$categorical) {
    a <- rep_len(if (is.list(conc)) (if (is.null(conc[[j]])) 1 else conc[[j]]) else conc, length(desc$levels[[j]])) + alpha
    P <- start$probabilities[[j]]
    if (any(P[, a > 1] == 0)) {
      qv_prior_error(sprintf("`map`: `init` gives a level of '%s' probability 0, which its Dirichlet prior (concentration above 1) gives density 0; start from positive probabilities",
                             j), "map")
    }
  }
  if (map$shape > 1 && !is.null(start$rates) && any(start$rates == 0)) {
    qv_prior_error("`map`: `init` has a rate 0, which a gamma prior of shape above 1 gives density 0; start from positive rates",
                   "map")
  }
  invisible()
}
