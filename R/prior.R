# Conjugate priors for MAP estimation: quorvel_prior(), their defaults from
# the data (computed by the library), the learners' MAP entries and the log
# posterior of a fit.

#' A conjugate prior for MAP estimation
#'
#' A prior for `gmm_fit(map = )` and `hmm_fit(map = )` (and the classifiers,
#' which pass it to the fits of their classes): with it, EM maximises the log
#' posterior (the log-likelihood plus the log prior density) in place of the
#' log-likelihood. The prior on the Gaussian components (or states) is
#' mclust's conjugate prior (`mclust::priorControl()`, Fraley and Raftery
#' 2007), with the same defaults: given its covariance `Sigma`, a mean is
#' normal around `mean` with covariance `Sigma / shrinkage`; a full or tied
#' covariance is inverse Wishart with `dof` degrees of freedom and scale matrix
#' `scale`; each variance of the diag family, and the one variance of a
#' spherical component, is inverse gamma with shape `dof / 2` and scale
#' `scale / 2`. The family's MAP M-step is mclust's for its model: `"full"`
#' VVV, `"diag"` VVI, `"spherical"` VII, `"tied"` EEE. The default prior pulls
#' degenerate covariances (a component on a few points, a constant column
#' within a cluster) away from singularity, the commonest failure of EM.
#'
#' The mixture weights (or an HMM's initial probabilities) are Dirichlet with
#' every parameter `alpha`, each row of an HMM's transitions Dirichlet with
#' `alpha_transitions`; 1, the default, leaves those estimates as they are
#' without a prior. Only `alpha` >= 1 is taken: below 1 the posterior has no
#' mode inside the simplex (its density grows without bound toward a zero
#' weight), so the MAP estimate does not exist.
#'
#' The defaults, taken from the training data of each fit (all the stacked
#' sequences of an HMM) and its number of components `k`, are those of
#' mclust's `defaultPrior()`: `mean` the column means, `dof` `p + 2`, and
#' `scale` for the full and tied families the sample covariance (divisor
#' `n - 1`) times `(1 / k)^(2 / p)` (its diagonal only when `n <= p`), for the
#' diag and spherical families one number, the sum of the column variances
#' times `(1 / k)^(2 / p)`, divided by `p`. Every such number is computed by
#' the library in a fixed order.
#'
#' The fit then reports `log_posterior` beside `loglik`: the log-likelihood
#' plus the log density of the prior at the fitted parameters (every
#' normalising constant included); its `trace` column `loglik` holds each
#' iteration's log posterior, which EM increases. `loglik`, `logLik()`, BIC and
#' the choice among `k` and families stay the log-likelihood's; among the
#' starts of one `k` and family the highest log posterior is kept. `map`
#' combines with `shrinkage`, which is applied after the MAP M-step (the
#' iterations then need not increase the log posterior). The starts are
#' those of maximum likelihood (each starting cluster needs the observations
#' its family needs, or `shrinkage` > 0); the prior acts from the first
#' M-step on. An HMM's validation log-likelihood, for early stopping, is the
#' likelihood's.
#'
#' @param shrinkage The mean prior's `kappa`, a number >= 0; 0 puts no prior
#'   on the means.
#' @param dof Degrees of freedom, greater than `p - 1`; `NULL` for `p + 2`.
#' @param scale The scale: for `"full"` and `"tied"` a p x p symmetric
#'   positive definite matrix (a number when p = 1); for `"diag"` one positive
#'   number or p of them; for `"spherical"` one positive number. `NULL` for
#'   the default of each family.
#' @param mean The prior mean, p finite numbers; `NULL` for the data's.
#' @param alpha The Dirichlet parameter of the weights and of an HMM's
#'   initial probabilities, a number >= 1.
#' @param alpha_transitions That of each transition row of an HMM, >= 1.
#' @param alpha_components That of each state's component weights of an HMM
#'   with mixture emissions (`emission = "mixture"`), >= 1.
#' @param concentration For an HMM with categorical columns ([hmm_emission]):
#'   the Dirichlet concentrations `a_l` of each state's level probabilities,
#'   one number >= 1 for every level of every column, or a list named by
#'   column of one number or one per level (columns left out get 1). 1, the
#'   default, adds nothing.
#' @param shape,rate For an HMM with count columns: the gamma prior of every
#'   state's Poisson rate, shape >= 1 and rate >= 0 (density proportional to
#'   `r^(shape - 1) exp(-rate r)`). The defaults, 1 and 0, are the flat
#'   (improper) prior: no effect.
#' @section Categorical and count emissions:
#' For an HMM over categorical and count columns the prior is a Dirichlet on
#' each state's level probabilities of each categorical column and a gamma on
#' each state's rate of each count column (with `alpha` and
#' `alpha_transitions` on the chain as above); the MAP M-steps are, with
#' `c_kl` state k's posterior sum over the steps of level l, `n_k` their sum
#' over the L levels, `A` the sum of the concentrations and `alpha0` the
#' fit's own pseudo-count (`hmm_fit(alpha =)`):
#' \deqn{P_{kl} = \frac{(c_{kl} + \alpha_0) + (a_l - 1)}{(n_k + L\alpha_0) + (A - L)}}{P[k, l] = ((c[k, l] + alpha0) + (a[l] - 1)) / ((n[k] + L alpha0) + (A - L))}
#' \deqn{r_{kj} = \frac{\sum_t \gamma_{tk} x_{tj} + (\mathrm{shape} - 1)}{n_k + \mathrm{rate}}}{r[k, j] = (sum_t gamma[t, k] x[t, j] + (shape - 1)) / (n[k] + rate)}
#' The pseudo-count and the prior compose: together they are a Dirichlet with
#' concentrations `a_l + alpha0` (the pseudo-count alone is the MAP estimate
#' under concentrations `alpha0 + 1`), and the log prior of `log_posterior`
#' and the trace is that Dirichlet's, every constant included. The gamma's
#' log density includes its constant `shape log(rate) - lgamma(shape)` when
#' `rate` > 0; with `rate` = 0 it is improper and only `(shape - 1) log r`
#' counts. The Gaussian columns of a mixed model take the normal-inverse-Wishart
#' part, resolved on those columns alone, with the Gaussian HMM's MAP M-step;
#' its log density comes first in the log posterior.
#' @section Mixture emissions:
#' For an HMM whose states emit Gaussian mixtures (`hmm_fit(emission =
#' "mixture")`) every component of every state has the normal-inverse-Wishart
#' (or inverse-gamma) prior above, and takes the Gaussian HMM's MAP M-step of
#' its family with its within-state responsibilities (for `"tied"`, the one
#' covariance shared by every component); the defaults are resolved with `k`
#' the number of all components, states times `components`. Each state's
#' component weights are Dirichlet with every parameter `alpha_components`,
#' whose MAP weights are \deqn{c_{kj} = \frac{n_{kj} + (a - 1)}{\sum_l (n_{kl}
#' + (a - 1))}}{c[k, j] = (n[k, j] + (a - 1)) / sum_l (n[k, l] + (a - 1))}
#' with `n_kj` the component's summed responsibility (`a = 1`, the default
#' when `alpha` is 1, gives the maximum-likelihood weights); `alpha` and
#' `alpha_transitions` act on the chain as for a Gaussian HMM. The log
#' posterior adds the components' log prior, the weights' Dirichlet log
#' densities state by state, then the chain's. One component per state is the
#' Gaussian HMM's MAP fit.
#' @return An object of class `quorvel_prior`.
#' @seealso [gmm_fit()], [hmm_fit()]
#' @examples
#' fit <- gmm_fit(faithful, k = 3, map = quorvel_prior(), seed = 1)
#' c(fit$loglik, fit$log_posterior)
#' # A stronger pull of the weights toward equal ones.
#' gmm_fit(faithful, k = 3, map = quorvel_prior(alpha = 50), seed = 1)$weights
#' # A gamma prior on the rates of a count HMM.
#' set.seed(1)
#' counts <- data.frame(n = rpois(200, rep(c(1, 6), each = 50)))
#' hmm_fit(counts, k = 2, emission = "poisson", map = quorvel_prior(shape = 2, rate = 0.5),
#'         seed = 1)$rates
#' # MAP estimates of an HMM whose states emit mixtures of two components.
#' mix <- hmm_fit(faithful, k = 2, emission = "mixture", components = 2, covariance = "diag",
#'                map = quorvel_prior(alpha_components = 2), seed = 1)
#' c(mix$loglik, mix$log_posterior)
#' @export
quorvel_prior <- function(shrinkage = 0.01, dof = NULL, scale = NULL, mean = NULL, alpha = 1,
                          alpha_transitions = alpha, concentration = 1, shape = 1, rate = 0,
                          alpha_components = alpha) {
  number <- function(v, arg, lower, strict, what) {
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || (if (strict) v <= lower else v < lower)) {
      qv_abort(sprintf("`%s` must be one finite number %s %s%s", arg, if (strict) ">" else ">=", format(lower), what),
               class = c("quorvel_prior_error", "quorvel_input_error"), argument = arg)
    }
    as.double(v)
  }
  shrinkage <- number(shrinkage, "shrinkage", 0, FALSE, " (0 for no prior on the means)")
  if (!is.null(dof)) dof <- number(dof, "dof", 0, TRUE, " (and above p - 1)")
  alpha <- number(alpha, "alpha", 1, FALSE, ": below 1 the posterior of the weights has no mode")
  alpha_transitions <- number(alpha_transitions, "alpha_transitions", 1, FALSE,
                              ": below 1 the posterior of a transition row has no mode")
  alpha_components <- number(alpha_components, "alpha_components", 1, FALSE,
                             ": below 1 the posterior of a state's component weights has no mode")
  shape <- number(shape, "shape", 1, FALSE, ": below 1 the posterior of a rate has no mode at a count of 0")
  rate <- number(rate, "rate", 0, FALSE, "")
  concentration <- check_concentration(concentration)
  if (!is.null(scale) && (!is.numeric(scale) || length(scale) < 1L || !all(is.finite(scale)) || any(diag(as.matrix(scale)) <= 0) ||
                          (is.null(dim(scale)) && any(scale <= 0)))) {
    qv_prior_error("`scale` must be positive: a positive number (or p of them), or a symmetric positive definite matrix", "scale")
  }
  if (!is.null(mean) && (!is.numeric(mean) || length(mean) < 1L || !all(is.finite(mean)))) {
    qv_prior_error("`mean` must be finite numbers, one per column of the data", "mean")
  }
  structure(list(shrinkage = shrinkage, dof = dof, scale = if (!is.null(scale)) unname(scale),
                 mean = if (!is.null(mean)) as.double(mean), alpha = alpha, alpha_transitions = alpha_transitions,
                 concentration = concentration, shape = shape, rate = rate, alpha_components = alpha_components),
            class = "quorvel_prior")
}

#' @export
print.quorvel_prior <- function(x, ...) {
  cat("Conjugate prior for MAP estimation\n")
  cat(sprintf("  mean shrinkage %s, degrees of freedom %s, scale %s, mean %s\n", format(x$shrinkage),
              if (is.null(x$dof)) "p + 2" else format(x$dof), if (is.null(x$scale)) "from the data" else "given",
              if (is.null(x$mean)) "the data's" else "given"))
  cat(sprintf("  Dirichlet alpha %s (weights, initial probabilities), %s (transition rows)", format(x$alpha),
              format(x$alpha_transitions)))
  # Priors made before mixture emissions had one have no alpha_components.
  if (!is.null(x$alpha_components)) cat(sprintf(", %s (a state's component weights)", format(x$alpha_components)))
  cat("\n")
  if (!is.null(x$shape)) {
    cat(sprintf("  categorical levels: Dirichlet concentration %s; counts: gamma shape %s, rate %s\n",
                if (is.list(x$concentration)) "given by column" else format(x$concentration), format(x$shape),
                format(x$rate)))
  }
  invisible(x)
}

# Dirichlet concentrations of categorical levels: one number >= 1, or a list
# named by column of numbers >= 1.
check_concentration <- function(concentration) {
  ok <- function(v) is.numeric(v) && length(v) >= 1L && all(is.finite(v)) && all(v >= 1)
  if (is.list(concentration)) {
    if (!length(concentration) || is.null(names(concentration)) || any(!nzchar(names(concentration))) ||
        anyDuplicated(names(concentration)) || !all(vapply(concentration, ok, logical(1)))) {
      qv_prior_error("`concentration` must be one number >= 1, or a list named by column of numbers >= 1 (one, or one per level)",
                     "concentration")
    }
    return(lapply(concentration, as.double))
  }
  if (!ok(concentration) || length(concentration) != 1L) {
    qv_prior_error("`concentration` must be one number >= 1 (below 1 the posterior of a level probability has no mode), or a list named by column",
                   "concentration")
  }
  as.double(concentration)
}

qv_prior_error <- function(message, argument) {
  qv_abort(message, class = c("quorvel_prior_error", "quorvel_input_error"), argument = argument)
}

# The `map` argument of a fit: NULL, or a quorvel_prior whose given mean,
# degrees of freedom and scale fit the data's p columns and every family asked
# for; with the data x, its default scale for each family too (the scale's
# shape and definiteness do not depend on k), before any run starts.
check_map <- function(map, p, families, x = NULL) {
  if (is.null(map)) return(NULL)
  if (!inherits(map, "quorvel_prior")) {
    qv_prior_error(sprintf("`map` must be NULL or a prior from quorvel_prior(), not %s", describe_type(map)), "map")
  }
  if (!is.null(map$dof) && !(map$dof > p - 1)) {
    qv_prior_error(sprintf("`map`: the degrees of freedom (%s) must be greater than p - 1 = %d", format(map$dof), p - 1L),
                   "map")
  }
  if (!is.null(map$mean) && length(map$mean) != p) {
    qv_prior_error(sprintf("`map`: the prior mean has %d values; the data have %d columns", length(map$mean), p), "map")
  }
  if (!is.null(map$scale)) for (f in families) map_scale_for(map$scale, p, f)
  if (!is.null(x)) for (f in families) qv_map_resolve(map, x, 1L, f)
  map
}

# A given scale in the shape the library takes for family f, checked.
map_scale_for <- function(scale, p, family) {
  bad <- function(what) qv_prior_error(sprintf("`map`: the scale for the %s family must be %s", family, what), "map")
  if (family %in% c("full", "tied")) {
    if (p == 1L && is.null(dim(scale)) && length(scale) == 1L) scale <- matrix(scale, 1L, 1L)
    if (!is.matrix(scale) || !identical(dim(scale), c(p, p))) bad(sprintf("a %d x %d matrix", p, p))
    ok <- .C("qv_map_positive_definite", as.integer(p), as.double(scale), ok = integer(1), NAOK = TRUE,
             PACKAGE = "quorvel")$ok
    if (ok != 1L) bad("symmetric positive definite")
    return(as.double(scale))
  }
  if (!is.null(dim(scale))) bad(if (family == "diag") "one number or p numbers" else "one number")
  if (family == "spherical") {
    if (length(scale) != 1L) bad("one number")
    return(as.double(scale))
  }
  if (length(scale) == 1L) return(rep(as.double(scale), p))
  if (length(scale) != p) bad(sprintf("one number or %d numbers", p))
  as.double(scale)
}

# The prior of one fit of K components of `family` on the rows of x: the
# numbers the library's MAP entries take (kappa, nu, alpha, alpha_transitions),
# the mean and the scale, the defaults from the data computed by the library.
qv_map_resolve <- function(map, x, K, family) {
  if (is.null(map)) return(NULL)
  N <- nrow(x); p <- ncol(x)
  full <- family %in% c("full", "tied")
  # A double matrix goes as it is (.C makes its one copy): as.double() would
  # copy its dimnames too, expanding the caller's compact row names.
  if (!is.double(x)) x <- as.double(x)
  r <- .C("qv_map_defaults", x, as.integer(N), as.integer(p), as.integer(K), family_code(family),
          as.integer(is.null(map$mean)), as.integer(is.null(map$scale)), mean = double(p),
          scale = double(if (full) p * p else 1L), NAOK = TRUE, PACKAGE = "quorvel")
  if (is.null(map$scale)) {
    usable <- if (full) {
      N >= 2L && .C("qv_map_positive_definite", as.integer(p), r$scale, ok = integer(1), NAOK = TRUE,
                    PACKAGE = "quorvel")$ok == 1L
    } else {
      N >= 2L && is.finite(r$scale) && r$scale > 0
    }
    if (!usable) {
      qv_prior_error(sprintf("`map`: the default scale for the %s family (from the data's %s) is %s; give `scale` in quorvel_prior()",
                             family, if (full) "covariance" else "variances",
                             if (N < 2L) "undefined with one observation"
                             else if (full) "not positive definite (a constant or collinear column?)" else "zero (every column constant?)"),
                     "map")
    }
  }
  scale <- if (!is.null(map$scale)) map_scale_for(map$scale, p, family)
           else if (family == "diag") rep(r$scale, p) else r$scale
  list(par = c(map$shrinkage, if (is.null(map$dof)) p + 2 else map$dof, map$alpha, map$alpha_transitions),
       mean = if (is.null(map$mean)) r$mean else map$mean, scale = scale, family = family)
}

# .C of a learner entry (qv_learn_gmm, qv_learn_hmm), or with a resolved
# prior its MAP twin, which takes the prior's numbers after the same arguments.
qv_learner_call <- function(.NAME, ..., map = NULL, cons = NULL) {
  if (!is.null(cons)) return(qv_constrained_call(.NAME, ..., map = map, cons = cons))  # R/constraints.R
  if (is.null(map)) return(qv_dot_c(.NAME, list(...)))
  qv_dot_c(paste0(.NAME, "_map"), c(list(...), list(as.double(map$par), as.double(map$mean), as.double(map$scale))))
}

# .C of the registered entry `name` with the arguments in `args`, for the
# learners whose twins take the same arguments and then some: the
# registration checks every argument's type and the count, as for the calls
# written out.
qv_dot_c <- function(name, args) do.call(.C, c(list(name), args))

# The log posterior of a finished run (res$loglik its log-likelihood) under
# its resolved prior res$map; `chain` for an HMM's parameters.
qv_map_log_posterior <- function(res, family, chain = FALSE) {
  if (is.null(res$map)) return(res)
  K <- if (chain) length(res$init_probs) else length(res$weights)
  p <- ncol(res$means)
  cov <- if (identical(family, "full")) to_library_cov(res$covariances) else res$variances
  w <- if (chain) res$init_probs else res$weights
  res$log_posterior <- .C("qv_map_log_posterior", as.integer(K), as.integer(p), family_code(family), as.double(w),
                          as.double(if (chain) res$transitions else 0), as.integer(chain), as.double(res$means),
                          as.double(cov), as.double(res$map$par), as.double(res$map$mean), as.double(res$map$scale),
                          as.double(res$loglik), out = double(1), NAOK = TRUE, PACKAGE = "quorvel")$out
  res
}

# The line print() and summary() give a MAP fit.
qv_map_line <- function(x) {
  if (!is.null(x$log_posterior)) cat(sprintf("MAP estimate under a conjugate prior: log posterior %.4f\n", x$log_posterior))
}
