# Hidden Markov models with Gaussian emissions: fitting by Baum-Welch, models
# from given parameters, posteriors, decoding, simulation and methods.

#' Fit a hidden Markov model with Gaussian emissions
#'
#' Fits a `k`-state hidden Markov model whose states emit multivariate normal
#' observations, with full covariances or those of a more constrained family,
#' by Baum-Welch (expectation-maximisation) in the library, over one or
#' several observation sequences. With several families each is fitted and
#' the fit with the lowest BIC (or ICL, with `criterion = "ICL"`) is returned,
#' with the table of both kept in the object (`plot(fit, what = "BIC")` and
#' `plot(fit, what = "ICL")` draw it).
#'
#' BIC is `-2 log L + df log n`, lower is better. ICL adds twice the entropy
#' of the classification of the training observations into states, with the
#' same sign (lower is better): `ICL = BIC + 2 E`, `E = -sum_t log g_t`,
#' where `g_t` is the largest smoothed posterior state probability of
#' observation `t` (from the forward-backward pass, as [hmm_posterior()] gives
#' them; the state with it is the step's MAP state, which need not lie on the
#' Viterbi path). This is the entropy mclust's `icl()` takes of a mixture's
#' responsibilities, with the states' posteriors in their place; it counts
#' each step's uncertainty on its own, not that of the whole state path. The
#' entropy is summed in the library in the order of the stacked observations.
#'
#' The fitted states come in no particular order (label switching): state 1 of
#' the fit may be state 2 of the process that made the data, and fits from
#' other starts may number them differently. Match states by their means (as
#' in the example) before comparing them with known ones.
#'
#' @param x A numeric matrix or data frame, one observation per row in time
#'   order (a vector is one column). Several sequences are stacked row after
#'   row and cut by `lengths`. Missing values (`NA`) are marginalised: a step
#'   has the density of its observed coordinates, 1 with none observed
#'   ([quorvel_missing]); `NaN` and `Inf` are refused.
#' @param k The number of hidden states, or several (for example `2:4`): each is
#'   fitted with each family in `covariance`, and the lowest BIC is kept, with
#'   the whole table of k and family on the fit (`$bic`, shown by `summary()`).
#' @param lengths The length of each sequence stacked in `x`, summing to
#'   `nrow(x)`. Every training sequence needs at least 2 observations: the
#'   transitions are learnt from consecutive steps.
#' @param covariance The covariance family of the states, or several to choose
#'   from by BIC, as scikit-learn and hmmlearn mean them: `"full"`, `"diag"`
#'   (one variance per dimension and state), `"spherical"` (one variance per
#'   state) or `"tied"` (one full covariance shared by every state). Each
#'   family is fitted with its own maximum-likelihood M-step, and starts from
#'   as few observations as its parameters need (as [gmm_fit()] without
#'   shrinkage: `p + 1` in each starting cluster for full, 2 for a variance,
#'   2 in each and `p + k` in all for tied).
#' @param init How to start: `NULL` (state means and covariances of the
#'   package's k-means clusters (as [gmm_fit()]'s `init = "kmeans"`),
#'   computed by the library's QDA training, with
#'   uniform initial and transition probabilities), starting labels `1..K` (one
#'   per row, used the same way), or a `quorvel_hmm` or list of `init_probs`,
#'   `transitions` (K x K), `means` (K x p) and `covariances` (p x p x K).
#' @param n_init Number of k-means starts when `init` is `NULL`; the fit with
#'   the highest log-likelihood is kept.
#' @param validation Optional validation sequences with the columns of `x`
#'   (taken by name when both are named, else by position): a
#'   matrix (one sequence) or `list(x =, lengths =)`. Training stops and rolls
#'   back to the previous iteration's parameters once their log-likelihood
#'   falls.
#' @param shrinkage A number in `[0, 1]` for the diag, spherical and tied
#'   families: after each M-step every variance becomes `(1 - shrinkage) * v +
#'   shrinkage` (tied: the covariance `(1 - shrinkage) * S + shrinkage * I`).
#'   The full family has no shrinkage, so it needs 0.
#' @param control Settings from [quorvel_control()].
#' @param seed Optional seed for the k-means starts.
#' @param cores Number of processes for the `n_init` runs, through
#'   [parallel::mclapply()]. Each run is independent and every start is drawn
#'   beforehand, so the result is the same for any `cores`. With `cores` > 1
#'   the progress lines come from the forked processes (a terminal shows them,
#'   RStudio does not), no bar is drawn, and an interrupt keeps no parameters
#'   (see [quorvel_last_interrupt()]).
#' @param verbose Progress while the fit runs: `NULL` takes `control$verbose`;
#'   otherwise as [quorvel_control()]'s `verbose` (`1` for a line per
#'   iteration). Ctrl-C or Esc ends the fit within about a second (the
#'   check runs between iterations, between groups of sequences and every
#'   65 536 steps of a long one) with a `quorvel_interrupted` condition that
#'   holds the parameters of the last completed iteration
#'   ([quorvel_last_interrupt()]).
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
#'   conjugate prior on every state's mean and covariance and Dirichlet priors
#'   on the initial probabilities and transition rows; the fit reports `log_posterior`
#'   (beside `loglik`, which stays the log-likelihood, as do `logLik()` and
#'   BIC), its `trace` holds log posteriors, and `map` holds the prior as the
#'   chosen fit used it (`par`: the mean shrinkage, degrees of freedom,
#'   `alpha` and `alpha_transitions`; `mean`; `scale`). With categorical or
#'   count columns, the Dirichlet and gamma priors of [quorvel_prior()]'s
#'   `concentration`, `shape` and `rate` (see [hmm_emission]). With
#'   `emission = "mixture"`, the conjugate prior on every component's mean and
#'   covariance (its defaults resolved with `k` the number of all
#'   components) and a Dirichlet with `alpha_components` on each state's
#'   component weights (`par` then ends with `alpha_components`); see the
#'   section on mixture emissions of [quorvel_prior()].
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
#' @param emission `"gaussian"` (the default: numeric columns one Gaussian
#'   block; factor, character and logical columns of a data frame
#'   categorical), `"categorical"`, `"poisson"`, or emissions named by column,
#'   as `c(count = "poisson", mode = "categorical")`. Integer columns are
#'   Gaussian unless named Poisson. See [hmm_emission] for the models, their
#'   starts and degrees of freedom. Or `"mixture"`, for numeric data (a
#'   matrix or an all-numeric data frame): each state emits a Gaussian
#'   mixture of `components` components (as hmmlearn's `GMMHMM`), whose
#'   covariances are of the family `covariance`. The state density is
#'   `b_k(x) = sum_j c_kj N(x; mu_kj, S_kj)`, summed over the components in
#'   order, and its logarithm a log-sum-exp for sequences whose densities
#'   underflow. The M-step weights each step by its state posterior times its
#'   within-state responsibility `c_kj N_kj(x_t) / b_k(x_t)`; each family's
#'   own M-step then gives the components' covariances, so `"tied"` means one
#'   covariance shared by every component of every state (not one per state,
#'   as hmmlearn's tied `GMMHMM` has it), and `components = 1` is the Gaussian
#'   HMM of the same family, bit for bit. Starts: the states' labels from the
#'   package's k-means of the data (or `init` as starting labels), then a
#'   k-means of each state's points into its components; each component's
#'   mean and covariance from its cluster (as for the Gaussian HMM's states),
#'   each state's weights the proportions of its points in its components.
#'   `init` may also be a mixture HMM with `components` components. A
#'   component that loses all its responsibility ends the fit with a
#'   `quorvel_empty_component`, one whose covariance becomes singular with a
#'   `quorvel_singular_covariance`, both naming the state and the component.
#'   Every method of a Gaussian HMM works for it; its `means` and
#'   `covariances` are the moments of each state's mixture, and `mixture`
#'   holds the emissions (`weights`, K x components; `means`, one row per
#'   component, state 1's first; `covariances`, p x p per component;
#'   `variances`, the family's own parameters; `family`). `map` gives MAP
#'   estimates of the components and their weights, and `fixed` holds the
#'   components' weights, means or covariances (see those arguments).
#' @param alpha A pseudo-count >= 0 that every level of a categorical column
#'   gets in each state's M-step (0, the default: a level never seen in a
#'   state keeps probability 0).
#' @param components The number of components of each state's mixture, a
#'   whole number from 1, with `emission = "mixture"` (1, the default, is the
#'   Gaussian HMM).
#' @param weights Optional case weights, one per sequence (`lengths`):
#'   non-negative, finite, not all zero. Each sequence's state and pairwise
#'   posteriors are multiplied by its weight in every Baum-Welch sum, so
#'   integer weights give the fit of the sequences repeated that many times.
#'   As for [stats::lm()], `logLik()` is then the weighted log-likelihood
#'   (the sum of each sequence's weight times its log-likelihood), `nobs()`
#'   and the `n` of BIC the weighted count of observations (each observation
#'   weighing as its sequence), and ICL's entropy is weighted the same way.
#'   The k-means start is weighted as in [gmm_fit()] (each observation
#'   weighing as its sequence), and so are the starting clusters' moments.
#'   Validation sequences are not weighted. Weights that are all 1 are the
#'   unweighted fit, bit for bit. With `emission = "mixture"` the components'
#'   sums are weighted too, and so are the k-means of the states and of each
#'   state's components in the start.
#' @param fixed Parameter groups held at their starting values through every
#'   iteration: any of `"init_probs"`, `"transitions"`, `"means"` and
#'   `"covariances"` (with categorical or count columns also
#'   `"probabilities"` and `"rates"`, see [hmm_emission]). A held group needs a given start: `init` a fitted
#'   `quorvel_hmm` or a list of the parameters, or for `"init_probs"` and
#'   `"transitions"` a list of those two alone (such as [hmm_left_right()]
#'   makes); otherwise an input error. Held means are used as they are in the
#'   covariances' M-step. Held parameters are not free: `logLik()`'s `df`,
#'   BIC and the `bic` table leave them out. With `emission = "mixture"` the
#'   groups are `"init_probs"`, `"transitions"`, `"weights"` (every state's
#'   component weights), `"means"` and `"covariances"` (the components'); a
#'   held group keeps its starting bits, held means are used as they are in
#'   the components' covariances, and held covariances leave the family's
#'   parameters of every component out of the count.
#'   With `map`, held initial probabilities, transitions and (mixture)
#'   weights are allowed (their Dirichlet then only enters `log_posterior`);
#'   held means or covariances, and case `weights`, are input errors, because
#'   the prior's M-step estimates the means and covariances together.
#' @section Structural zeros and left-to-right models:
#' A zero in a given `init_probs` or `transitions` (of `init`) is a
#' structural zero: Baum-Welch keeps it exactly zero in every iteration (its
#' expected counts are sums of exact zeros), and it is not counted among the
#' free parameters. A row of `transitions` with no allowed transition, or a
#' state no path can reach, is an input error. A left-to-right model
#' (speech, stages of degradation or of a disease) is a fit from
#' [hmm_left_right()]'s chain, whose states' emissions start from k-means
#' clusters numbered by their mean place in time:
#' ```
#' m <- hmm_model(c(1, 0, 0), rbind(c(0.97, 0.03, 0), c(0, 0.97, 0.03), c(0, 0, 1)), means = c(0, 3, 6), covariances = c(1, 1, 1))
#' x <- simulate(m, 300, seed = 1)$x
#' fit <- hmm_fit(x, k = 3, init = hmm_left_right(3))
#' ```
#' and `fit$transitions` keeps the zeros below the diagonal and beyond the
#' first step ahead.
#' @return An object of class `quorvel_hmm` with fields `init_probs`,
#'   `transitions` (K x K, rows `from`, columns `to`), `means` (K x p),
#'   `covariances` (p x p x K), `loglik` (the library's log-likelihood of the
#'   training sequences under the fitted model), `missing` (`c(values =, rows
#'   =)`, and `missing_start` when some are missing, as [gmm_fit()] gives
#'   them), `status`, `n` (observations),
#'   `lengths`, `p`, `k`, `iterations` (the Baum-Welch updates in the fitted
#'   parameters), `converged` (`FALSE` when `max_iter` ended the fit, which
#'   also warns), `stop_reason` (`"converged"`, `"max_iter"`, `"validation"` or
#'   `"loglik_ceiling"`), `trace` (a data frame of the training log-likelihood,
#'   and with `validation` the validation one, of each iteration's parameters;
#'   see `plot(fit, what = "trace")`), `starts` (every start's `loglik`,
#'   `iterations`, `converged` and `stop_reason`, and with several families its
#'   `covariance`), `start_traces` (each start's trace, in the order of
#'   `starts`), `covariance_type`, `variances` (the family's own parameters, as
#'   for [gmm_fit()]), `bic` (one row per fitted k and family: `k`,
#'   `covariance`, `loglik`, `df`, `BIC`, `ICL`), `criterion` (the one that
#'   chose), `shrinkage`, `case_weights` (the `weights` given, `NULL` without), `fixed` (the held
#'   groups), `chain_zeros` (the given starting chain, whose zeros are structural, or `NULL`), `x` (the
#'   training data as a matrix, which `predict()` and `plot()` answer for
#'   without `newdata`), `timing` (wall-clock seconds of the `starts` and the
#'   `iterations`, as for [gmm_fit()]), `call` and `control`. A run the library stops with a non-zero status, or
#'   whose log-likelihood is not finite, signals a `quorvel_status_error`
#'   carrying the status and the parameters the library left.
#' @seealso [hmm_posterior()], [hmm_decode()], [plot.quorvel_hmm()], [hmm_model()],
#'   [summary.quorvel_hmm()], [logLik.quorvel_hmm()], [quorvel_control()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.1, 0.9)),
#'                means = c(0, 4), covariances = c(1, 1))
#' sim <- simulate(m, 300, seed = 1)
#' fit <- hmm_fit(sim$x, k = 2, seed = 1)
#' fit
#' # The true means are 0 and 4, in that order: number the fitted states by
#' # the rank of their means so that they match the true ones.
#' relabel <- rank(fit$means[, 1])
#' table(decoded = relabel[hmm_decode(fit, sim$x)], true = sim$states)
#' # Several numbers of states, chosen by ICL; the table holds BIC and ICL.
#' icl <- hmm_fit(sim$x, k = 1:3, seed = 1, criterion = "ICL")
#' icl$bic
#' # Each state a mixture of two spherical Gaussians (emission = "mixture").
#' mix <- hmm_fit(sim$x, k = 2, emission = "mixture", components = 2,
#'                covariance = "spherical", seed = 1)
#' mix$mixture$weights
#' # A left-to-right model in three lines: the zeros stay zero.
#' lr <- hmm_model(c(1, 0, 0), rbind(c(0.97, 0.03, 0), c(0, 0.97, 0.03), c(0, 0, 1)),
#'                 c(0, 3, 6), c(1, 1, 1))
#' y <- simulate(lr, 300, seed = 1)$x
#' fit_lr <- hmm_fit(y, k = 3, init = hmm_left_right(3))
#' fit_lr$transitions
#' @export
hmm_fit <- function(x, k, lengths = nrow(x), covariance = "full", init = NULL, n_init = 1, validation = NULL,
                    shrinkage = 0, control = quorvel_control(), seed = NULL, cores = 1L, cluster = NULL,
                    verbose = NULL, threads = NULL, criterion = c("BIC", "ICL"), map = NULL, emission = "gaussian",
                    alpha = 0, weights = NULL, fixed = NULL, components = 1) {
  call <- match.call()
  mix <- mixture_components(emission, components)
  if (!is.null(mix)) check_mixture_data(x)
  if (is.null(mix) && qv_emission_requested(x, emission)) return(emission_hmm_fit(call, x, if (!missing(k)) k, lengths, covariance, emission, init, n_init, validation, shrinkage, alpha, control, seed, cores, cluster, verbose, threads, criterion, map, weights, fixed))
  given <- qv_fit_inputs(x, covariance, criterion, shrinkage, missing = is.null(mix))
  x <- given$x; families <- given$families; criterion <- given$criterion; shrinkage <- given$shrinkage
  N <- nrow(x); p <- ncol(x)
  miss <- missing_checked(x, families, map, weights, fixed)
  map <- check_map(map, p, families, x)
  if (shrinkage > 0 && "full" %in% families) {
    qv_input_error("`shrinkage` applies to the diag, spherical and tied families; the full HMM has none, so drop \"full\" from `covariance` or use `shrinkage` = 0", "shrinkage")
  }
  lengths <- check_lengths(lengths, N)
  short <- which(lengths < 2L)
  if (length(short)) {
    qv_input_error(sprintf("sequence %d of `lengths` has 1 observation; each training sequence needs at least 2 (transitions are learnt from consecutive steps)",
                           short[1]), "lengths")
  }
  set <- qv_fit_settings(control, verbose, n_init, cores, cluster, threads, seed)
  start <- hmm_chain_start(hmm_init_kind(init, x), lengths)
  fix <- check_fixed(fixed, if (is.null(mix)) "hmm" else "hmm_mixture", start); cw <- check_case_weights(weights, length(lengths), "sequence")
  check_map_constraints(map, cw, fix$groups, hmm_start_chain(start))
  if (missing(k)) {
    if (is.null(start$K)) qv_input_error("`k` is missing: give the number of states", "k")
    k <- start$K
  }
  ks <- check_k(k, N, unit = "states")
  if (!is.null(start$K) && (length(ks) != 1L || ks != start$K)) {
    qv_input_error(sprintf("`k` = %s does not match the %d states that `init` gives",
                           paste(ks, collapse = ", "), start$K), "k")
  }
  hmm_check_sizes("x", N, length(lengths), max(ks), p)
  missing_check_memory(x, max(ks))
  # With missing values the starts (and the checks of what they can start
  # from) use the complete steps or the mean-imputed data (?quorvel_missing).
  xs <- x
  start_from <- NULL
  if (miss[["values"]] > 0L) {
    sd <- if (start$kind == "kmeans") missing_start_data(x, family_rows(families, max(ks), p, 0)$total, max(ks))
          else list(x = mean_impute(x), how = "mean-imputed")
    xs <- sd$x; start_from <- sd$how
  }
  # Without shrinkage such a column makes every state's covariance singular.
  ranges <- column_ranges(xs)
  if (shrinkage == 0) {
    why <- family_degenerate_column(xs, families, ranges)
    if (!is.null(why)) qv_input_error(sprintf("`x`: %s, so every state's covariance is singular; drop it", why), "x")
  }
  check_scale(xs, shrinkage, ranges = ranges)
  if (start$kind %in% c("kmeans", "chain")) check_rows_for_k(N, max(ks), p, family_rows(families, max(ks), p, 0), unit = "states")
  val <- hmm_validation(validation, x)
  missing_message(miss)
  if (!is.null(set$seed)) set.seed(set$seed)
  vars <- data_names(x)
  model <- list(
    name = "hmm_fit", method = "Baum-Welch", n = if (is.null(cw)) N else qv_weighted_sum(lengths, cw), p = p,
    rows = N + NROW(val$x),
    start = function(K) hmm_start(start, xs, K, set$threads, families, if (!is.null(cw)) rep(cw, lengths)),
    learn = function(job, lines, threads) {
      par <- job$par
      if (!is.null(par$failed[[job$family]])) return(list(status = -1L, start_error = par$failed[[job$family]]))
      prior <- qv_map_resolve(map, x, job$K, job$family)
      res <- if (job$family == "full") {
        qv_hmm_learn(x, lengths, val$x, val$lengths, par$init_probs, par$transitions, par$means,
                     par$covariances, set$control, lines, threads, map = prior, cons = qv_constraint_args(cw, fix$bits))
      } else {
        run_hmm_family(x, lengths, val$x, val$lengths, par$init_probs, par$transitions, par$means,
                       project_covariances(par$covariances, rep(1, job$K), job$family), job$family, set$control,
                       shrinkage, lines, threads, map = prior, cons = qv_constraint_args(cw, fix$bits))
      }
      res$map <- prior
      res
    },
    finish = function(res, job, threads) {
      pass <- hmm_pass(c(res, list(family = job$family)), x, lengths, logspace = FALSE)
      res$loglik <- if (is.null(cw) || !is.null(pass$failed)) pass$total else qv_weighted_sum(pass$loglik, cw)
      if (!is.null(pass$failed) || !is.finite(res$loglik)) {
        return(hmm_status_error(res, job$K, reason = "nonfinite", family = job$family))
      }
      res <- qv_map_log_posterior(res, job$family, chain = TRUE)
      res$entropy <- if (is.null(cw)) qv_classification_entropy(pass$gamma)
                     else qv_weighted_entropy(pass$gamma, rep(cw, lengths))
      res
    },
    build = function(res, family) {
      new_hmm(res$init_probs, res$transitions, res$means, res$covariances, vars, family, res$variances)
    },
    status_error = function(res, K, family) {
      if (is.null(res$start_error)) hmm_status_error(res, K, family = family) else res$start_error
    },
    seconds = qv_hmm_iteration_seconds,
    df = function(K, family) hmm_free_parameters(K, p, family, fix$groups, hmm_start_chain(start)))
  if (!is.null(mix)) {
    model <- hmm_mixture_model(model, mix, max(ks), x, lengths, val, start, init, set, families, shrinkage, vars,
                               cw, fix, map)
  }
  grid <- qv_fit_grid(model, ks, families, if (start$kind %in% c("kmeans", "chain")) set$n_init else 1L, set, criterion)
  obj <- grid$object
  obj$lengths <- lengths
  obj$shrinkage <- shrinkage
  obj$missing <- miss
  if (!is.null(start_from)) obj$missing_start <- start_from
  obj$case_weights <- cw; obj$fixed <- fix$groups; obj$chain_zeros <- hmm_start_chain(start)
  # Kept, as lm keeps its model frame, so that predict() and plot() answer
  # for the training data without looking for it again.
  obj$x <- x
  obj$call <- call
  obj
}

#' A hidden Markov model from given parameters
#'
#' @param init_probs K initial-state probabilities summing to 1.
#' @param transitions A K x K matrix of transition probabilities: row i is the
#'   distribution of the next state after state i, and sums to 1.
#' @param means A K x p matrix of state means (a vector when p = 1).
#' @param covariances The covariances in the shape of `covariance`: for
#'   `"full"` a p x p x K array of symmetric positive definite covariances (a
#'   matrix when K = 1, a vector of variances when p = 1); for `"diag"` a K x p
#'   matrix of positive variances; for `"spherical"` a vector of K positive
#'   variances; for `"tied"` one p x p symmetric positive definite matrix.
#' @param covariance The covariance family of the parameters.
#' @param emission `"gaussian"`, `"mixture"` (see `components`), or the emissions of the columns that
#'   `probabilities` and `rates` give (see [hmm_emission]); with either of
#'   those the model has categorical or count columns and `means` (with
#'   `covariances`) may be left out.
#' @param probabilities A list of K x L matrices named by categorical column,
#'   each row a state's level probabilities, the column names the levels
#'   (one matrix alone is the column `x1`).
#' @param rates A K x m matrix of Poisson rates >= 0, its column names the
#'   count columns (a vector is one column `x1`).
#' @param components With `emission = "mixture"`, the number of Gaussian
#'   components per state (see [hmm_fit()]): then `means` is a list
#'   of K matrices, each state's components by row (components x p), or all
#'   of them stacked in one (K components) x p matrix, state 1's first, and
#'   `covariances` a list of K, each state's components' covariances in the
#'   shape of `covariance` for `components` components (full: p x p x
#'   components; diag: components x p; spherical: components variances), or
#'   all of them stacked in that shape for K components components; for
#'   `"tied"` one p x p matrix shared by every component.
#' @param weights The component weights of a mixture model: a K x
#'   components matrix, row k state k's weights, each row summing to 1.
#' @return A `quorvel_hmm` with no training data (`loglik` and `n` are `NA`).
#' @seealso [hmm_fit()], [simulate.quorvel_hmm()], [hmm_decode()]
#' @examples
#' m <- hmm_model(c(1, 0), rbind(c(0.9, 0.1), c(0.2, 0.8)),
#'                means = rbind(c(0, 0), c(3, 3)), covariances = array(diag(2), c(2, 2, 2)))
#' hmm_decode(m, rbind(c(0, 0), c(3, 2.5), c(3, 3), c(0.2, -0.1)))
#' d <- hmm_model(c(1, 0), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(0, 0), c(3, 3)),
#'                covariances = rbind(c(1, 2), c(0.5, 1)), covariance = "diag")
#' hmm_decode(d, rbind(c(0, 0), c(3, 2.5), c(3, 3), c(0.2, -0.1)))
#' @export
hmm_model <- function(init_probs, transitions, means = NULL, covariances = NULL, covariance = "full",
                      emission = "gaussian", probabilities = NULL, rates = NULL, components = 1, weights = NULL) {
  mix <- mixture_components(emission, components)
  if (is.null(mix) && (!identical(emission, "gaussian") || !is.null(probabilities) || !is.null(rates))) return(emission_hmm_model(match.call(), init_probs, transitions, means, covariances, covariance, emission, probabilities, rates))
  family <- check_covariance_types(covariance)
  if (length(family) != 1L) qv_input_error("`covariance` must be one family for a given model", "covariance")
  if (!is.null(mix)) {
    obj <- hmm_mixture_from_params(init_probs, transitions, weights, means, covariances, family, mix)
    obj[c("loglik", "status", "n", "lengths")] <- list(NA_real_, NA_integer_, NA_integer_, NULL)
    obj <- qv_set_convergence(obj)
    obj$call <- match.call()
    return(obj)
  }
  if (!is.numeric(init_probs) || length(init_probs) < 1L) {
    qv_input_error("`init_probs` must be a numeric vector with one entry per state", "init_probs")
  }
  K <- length(init_probs)
  if (is.null(dim(means)) && K == 1L && is.numeric(means)) means <- matrix(means, nrow = 1L)
  p <- if (is.null(dim(means))) 1L else ncol(means)
  variances <- check_family_covariances(covariances, K, p, family, "covariances")
  par <- hmm_check_params(init_probs, transitions, means, expand_covariances(variances, K, p, family), K, p, "")
  obj <- new_hmm(par$init_probs, par$transitions, par$means, par$covariances,
                 data_names(means, p), family,
                 if (family == "full") NULL else variances)
  obj$loglik <- NA_real_
  obj$status <- NA_integer_
  obj$n <- NA_integer_
  obj$lengths <- NULL
  obj <- qv_set_convergence(obj)
  obj$call <- match.call()
  obj
}

# `vars` from data_names(): made-up names mark a model whose new data is
# matched by position.
new_hmm <- function(init_probs, transitions, means, covariances, vars, family = "full", variances = NULL) {
  K <- length(init_probs); p <- length(vars)
  named <- is.null(attr(vars, "generated"))
  vars <- as.character(vars)
  states <- paste0("state", seq_len(K))
  structure(list(init_probs = stats::setNames(as.double(init_probs), states),
                 transitions = matrix(transitions, K, K, dimnames = list(from = states, to = states)),
                 means = matrix(means, K, p, dimnames = list(states, vars)),
                 covariances = array(covariances, c(p, p, K), dimnames = list(vars, vars, states)),
                 covariance_type = family, variances = name_family_covariances(variances, family, states, vars),
                 p = p, k = K, columns_named = named),
            class = "quorvel_hmm")
}

# Initial and transition probabilities, means and the family's covariances.
hmm_df <- function(K, p, family = "full") (K - 1) + K * (K - 1) + K * p + family_cov_df(K, p, family)

# The four parameters of a K-state model in p dimensions, checked; `prefix`
# names them as the user wrote them ("init$" for a starting model).
hmm_check_params <- function(init_probs, transitions, means, covariances, K, p, prefix) {
  list(init_probs = check_probabilities(unname(init_probs), K, paste0(prefix, "init_probs")),
       transitions = unname(check_transitions(transitions, K, paste0(prefix, "transitions"))),
       means = unname(check_means(means, K, p, paste0(prefix, "means"))),
       covariances = unname(check_covariances(unname(covariances), K, p, paste0(prefix, "covariances"))))
}

# The library's sizes are int32: the data, the densities and the pairwise
# posteriors of every step after the first of each sequence must fit.
# The counts come as R integers, whose products overflow to NA: they are
# multiplied as doubles.
hmm_check_sizes <- function(arg, N, S, K, p) {
  N <- as.double(N); S <- as.double(S); K <- as.double(K); p <- as.double(p)
  check_sizes(arg, c("N * p" = N * p, "N * K" = N * K, "K * p * p" = K * p * p,
                     "(N - sequences) * K * K" = (N - S) * K * K))
}

# What `init` asks for: a kind, and the number of states when it fixes one.
hmm_init_kind <- function(init, x) {
  if (is.null(init)) return(list(kind = "kmeans", K = NULL))
  if (inherits(init, "quorvel_hmm") || (is.list(init) && !is.data.frame(init))) {
    chain <- hmm_chain_init(init)
    if (!is.null(chain)) return(chain)
    need <- c("init_probs", "transitions", "means", "covariances")
    if (!all(need %in% names(init))) {
      qv_input_error("`init` as a list needs `init_probs`, `transitions`, `means` and `covariances`", "init")
    }
    K <- length(init$init_probs)
    check_chain_zeros(init$init_probs, init$transitions)
    par <- hmm_check_params(init$init_probs, init$transitions, init$means, init$covariances, K, ncol(x), "init$")
    return(c(list(kind = "params", K = K), par))
  }
  if (is.numeric(init) || is.factor(init)) {
    g <- check_grouping(init, nrow(x), "init")
    return(list(kind = "labels", K = length(g$levels), labels = g$labels))
  }
  qv_input_error(sprintf("`init` must be NULL, starting labels or starting parameters, not %s",
                         describe_type(init)), "init")
}

# Starting parameters for K states: means and covariances of labelled
# clusters from the library's QDA training, uniform probabilities. Starting
# labels the user gave that cannot give K regular covariances are an input
# error about `init`; a k-means start that cannot signals a
# quorvel_start_error, so the caller can try another.
hmm_start <- function(start, x, K, threads = 1L, families = "full", w = NULL) {
  if (start$kind == "params") return(start)
  p <- ncol(x)
  trained <- NULL
  labels <- if (start$kind == "labels") start$labels
            else if (!is.null(w)) weighted_kmeans_labels(x, K, w, "states", threads)
            else if (!is.null(start$positions)) kmeans_labels(x, K, "states", threads)
            else {
              km <- kmeans_clusters(x, K, 0, "states", threads)
              trained <- km$qda
              km$labels
            }
  if (!is.null(start$positions)) labels <- labels_in_time_order(labels, start$positions, K)
  counts <- tabulate(labels, K)
  par <- if (is.null(w)) cluster_start(x, labels, K, 0, families, threads, trained) else weighted_cluster_start(x, labels, K, w, 0, families)
  message_of <- function(f) {
    why <- par$failed[[f]]
    if (why$kind == "count") {
      k <- why$cluster
      each <- .qv_family_table[[f]]$rows(K, p, 0)$each
      need <- if (each == p + 1L) sprintf("p + 1 = %d", each) else each
      if (start$kind == "labels") {
        return(sprintf("`init`: starting cluster %d has %d observation%s; each state needs at least %s to start from",
                       k, counts[k], if (counts[k] == 1L) "" else "s", need))
      }
      return(sprintf("a starting cluster has %d observation%s; each state needs at least %s to start from: try fewer states (`k`), more starts (`n_init`) or starting labels (`init`)",
                     counts[k], if (counts[k] == 1L) "" else "s", need))
    }
    which <- if (is.na(why$cluster)) "the starting clusters' shared covariance is singular (a variable constant within every cluster?)"
             else sprintf("starting cluster %d has a singular covariance (a variable constant within it?)", why$cluster)
    if (start$kind == "labels") return(sprintf("`init`: %s; give other starting labels", which))
    sprintf("k-means %s; try more starts (`n_init`), fewer states (`k`) or starting labels (`init`)",
            which)
  }
  conds <- lapply(stats::setNames(names(par$failed), names(par$failed)), function(f) {
    qv_condition(message_of(f), class = "quorvel_start_error", argument = if (start$kind == "labels") "init" else "k")
  })
  if (length(conds) == length(families)) {
    f <- families[which.min(vapply(families, function(f) .qv_family_table[[f]]$rows(K, p, 0)$total, 0L))]
    if (start$kind == "labels") qv_input_error(conds[[f]]$message, "init")
    qv_abort(conds[[f]]$message, class = "quorvel_start_error", argument = "k")
  }
  uniform <- qv_proportions(rep(1, K))
  chain <- if (is.null(start$chain)) list(init_probs = uniform, transitions = matrix(uniform, K, K, byrow = TRUE))
           else start$chain
  list(init_probs = chain$init_probs, transitions = chain$transitions, means = par$means,
       covariances = par$covariances, failed = conds)
}

# Validation sequences as a matrix with the columns of the training data `x`
# (matched by name when both are named), and its lengths, or NULLs.
hmm_validation <- function(validation, x) {
  if (is.null(validation)) return(list(x = NULL, lengths = NULL))
  if (is.list(validation) && !is.data.frame(validation)) {
    if (is.null(validation$x)) {
      qv_input_error("`validation` as a list needs `x` (and `lengths` for several sequences)", "validation")
    }
    xv <- training_columns(validation$x, x, "validation$x", missing = TRUE)
    lv <- if (is.null(validation$lengths)) nrow(xv)
          else check_lengths(validation$lengths, nrow(xv), "validation$lengths", "validation$x")
  } else {
    xv <- training_columns(validation, x, "validation", missing = TRUE)
    lv <- nrow(xv)
  }
  list(x = xv, lengths = as.integer(lv))
}

hmm_status_error <- function(res, K, reason = as.character(res$status), family = "full") {
  qv_stop_condition(res, K, family, "Baum-Welch", reason, list(
    "1" = c("quorvel_singular_covariance", "Baum-Welch stopped: a variance of a state collapsed to zero (or became non-finite); try `shrinkage` > 0, fewer states or other starting values", "Baum-Welch stopped: the covariance of a state became singular (zero or infinite determinant); try fewer states or other starting values"),
    "2" = c("quorvel_zero_density", "Baum-Welch stopped: a training observation has zero density under every state; try other starting values or fewer states"),
    "nonfinite" = c("quorvel_nonfinite_loglik", "Baum-Welch stopped: the log-likelihood is not finite (a state lost all its weight, or a sequence became impossible under the model); try fewer states or other starting values")),
    init_probs = res$init_probs, transitions = res$transitions, means = res$means)
}

# The scaled forward-backward pass of the library over each sequence, one
# call per sequence. The log-likelihoods are 0 minus the logs of the scale
# factors in step order, summed by the library, so the total over all
# sequences has the bits of the training log-likelihood.
#
# With `logspace`, a sequence whose scaled pass underflows (some step's
# forward total, the reciprocal of its scale factor, is zero or subnormal: a
# factor above 2^1022, or none at all) is passed again in log space, from the
# log emission densities; its log-likelihood enters the total as one term in
# its place. Every other sequence keeps the library's bits. `failed`
# describes the first sequence that could not be passed (its `kind`:
# "singular", "zero", "impossible" or "nonfinite"), or is NULL. Without
# `logspace` (training), any sequence the scaled pass cannot handle fails.
#
# With `filtered`, the forward pass alone (no pairwise posteriors): `gamma`
# holds the filtered state probabilities, the normalised forward rows, with
# the same log-likelihoods and the same sequences passed in log space.
hmm_pass <- function(par, x, lengths, pairwise = FALSE, logspace = TRUE, filtered = FALSE) {
  K <- length(par$init_probs); S <- length(lengths)
  ends <- cumsum(lengths); starts <- ends - lengths + 1L
  gamma <- matrix(NA_real_, nrow(x), K)
  xi <- if (pairwise) array(NA_real_, c(nrow(x) - S, K, K)) else NULL
  scales <- vector("list", S)
  given <- rep(NA_real_, S)
  in_logspace <- logical(S)
  failed_at <- logical(S)
  failed <- NULL
  fail <- function(...) {
    failed_at[s] <<- TRUE
    if (is.null(failed)) failed <<- list(...)
  }
  for (s in seq_len(S)) {
    rows <- starts[s]:ends[s]
    xs <- x[rows, , drop = FALSE]
    r <- if (!is.null(par$mixture)) mixture_pass(xs, par, if (filtered) 2L else if (pairwise) 1L else 0L)
         else if (!is.null(par$emission)) qv_emission_pass(xs, par, pairwise, filtered)
         else if (filtered) qv_hmm_filtered(xs, par$init_probs, par$transitions, par$means, par$covariances,
                                       par$family, par$variances)
         else if (pairwise) qv_hmm_fwbk(xs, par$init_probs, par$transitions, par$means, par$covariances,
                                        family = par$family, variances = par$variances)
         else qv_hmm_posterior(xs, par$init_probs, par$transitions, par$means, par$covariances, par$family,
                               par$variances)
    if (filtered) r$gamma <- r$filtered
    if (r$status == 1L) { fail(sequence = s, rows = rows, kind = "singular"); next }
    bad <- r$status != 0L || any(!is.finite(r$scale) | r$scale == 0 | !is.finite(rowSums(r$gamma)))
    if (logspace) bad <- bad || any(r$scale > 2^1022)
    if (!bad) {
      scales[[s]] <- r$scale
      gamma[rows, ] <- r$gamma
      if (pairwise && lengths[s] > 1L) xi[(starts[s] - s + 1L):(ends[s] - s), , ] <- r$xi
      next
    }
    if (!logspace) { fail(sequence = s, rows = rows, kind = "linear"); next }
    lo <- if (!is.null(par$mixture)) mixture_obs(xs, par$mixture, log = TRUE)
          else if (!is.null(par$emission)) qv_emission_obs(xs, par, log = TRUE)
          else qv_hmm_log_emissions(xs, par$means, par$covariances, par$family, par$variances)
    if (anyNA(lo$logB)) { fail(sequence = s, rows = rows, kind = "nonfinite"); next }
    lp <- if (filtered) qv_hmm_log_filter(lo$logB, par$init_probs, par$transitions)
          else qv_hmm_log_pass(lo$logB, par$init_probs, par$transitions)
    if (filtered) lp$gamma <- lp$filtered
    if (lp$status == 2L) {
      # Probability zero even in log space: a step whose every log density
      # overflows, or one no state path reaches.
      zero <- which(rowSums(lo$logB > -Inf) == 0)
      if (length(zero)) fail(sequence = s, rows = rows, kind = "zero", step = zero[1])
      else fail(sequence = s, rows = rows, kind = "impossible", step = lp$step)
      next
    }
    if (lp$status != 0L) { fail(sequence = s, rows = rows, kind = "nonfinite"); next }
    given[s] <- lp$loglik
    in_logspace[s] <- TRUE
    gamma[rows, ] <- lp$gamma
    if (pairwise && lengths[s] > 1L) xi[(starts[s] - s + 1L):(ends[s] - s), , ] <- lp$xi
  }
  ll <- qv_sequence_loglik(scales, lengths, given, in_logspace, failed_at)
  list(gamma = gamma, xi = xi, loglik = ll$loglik, total = ll$total, failed = failed, logspace = in_logspace)
}

# The condition for a sequence that the forward-backward pass cannot handle.
hmm_pass_error <- function(object, x, failed) {
  s <- failed$sequence
  if (failed$kind == "singular") {
    if (is_mixture_hmm(object)) {
      mixture_singular_error(mixture_obs(x[failed$rows, , drop = FALSE], unname_mixture(object$mixture)), sequence = s)
    }
    fam <- family_of(object)
    em <- if (!is.null(object$emission)) qv_emission_obs(x[failed$rows, , drop = FALSE], hmm_params(object))
          else qv_hmm_obs(x[failed$rows, , drop = FALSE], object$init_probs, object$transitions,
                     unname(object$means), unname(object$covariances), fam$family, fam$variances)
    stop(qv_status_condition(sprintf("the covariance of state %d cannot be used (zero or infinite determinant)", em$bad_state),
                             "quorvel_singular_covariance", 1L, argument = "object", state = em$bad_state,
                             sequence = s))
  }
  t <- failed$step
  if (failed$kind == "zero") {
    stop(qv_status_condition(sprintf("observation %d (sequence %d, step %d) is so far from every state that even its log densities overflow; the model cannot account for it (data on another scale?)",
                                     failed$rows[t], s, t),
                             "quorvel_zero_density", 2L, sequence = s, step = t))
  }
  if (failed$kind == "impossible") {
    stop(qv_status_condition(sprintf("sequence %d is impossible under the model from step %d on: no state that can emit observation %d is reachable through the initial and transition probabilities",
                                     s, t, failed$rows[t]),
                             "quorvel_impossible_sequence", 0L, sequence = s, step = t))
  }
  stop(qv_status_condition(sprintf("the forward-backward pass of sequence %d is not finite (a density overflowed: a nearly singular covariance?)", s),
                           "quorvel_nonfinite", 0L, sequence = s))
}

# The family of an HMM; objects from before the families are full.
hmm_family <- function(object) if (is.null(object$covariance_type)) "full" else object$covariance_type

check_hmm_object <- function(object) {
  if (!inherits(object, "quorvel_hmm")) {
    qv_input_error(sprintf("`object` must be a quorvel_hmm from hmm_fit() or hmm_model(), not %s",
                           describe_type(object)), "object")
  }
  invisible(object)
}

# Observations for an existing model: its columns (by name when both the
# model's and the data's are named, else by position), finite, within the
# sizes: the T x K densities too, on the sizes alone before any copy is made.
hmm_newdata <- function(object, x, arg = "x") {
  if (!is.null(object$emission)) {
    # Data coded before (a fit's kept steps, or passed on inside a call)
    # have had their message.
    fresh <- !isTRUE(attr(x, "quorvel_coded"))
    x <- emission_code(object$emission, x, arg)
    if (fresh) missing_message(missing_counts(x), arg)
    return(x)
  }
  x <- model_columns(x, colnames(object$means), columns_named(object), arg, what = "the model has %d dimensions",
                     products = function(N, p) c("N * K" = N * object$k), missing = if (is_mixture_hmm(object)) FALSE else "newdata")
  missing_check_memory(x, object$k)
  missing_message(missing_counts(x), arg)
  x
}

hmm_params <- function(object) {
  if (!is.null(object$emission)) return(emission_params(object))
  c(list(init_probs = unname(object$init_probs), transitions = unname(object$transitions),
         means = unname(object$means), covariances = unname(object$covariances)), family_of(object),
    if (is_mixture_hmm(object)) list(mixture = unname_mixture(object$mixture)))
}

#' State posteriors and log-likelihoods of sequences
#'
#' Runs the library's scaled forward-backward pass over each sequence. A
#' sequence whose scaled pass underflows (some step's forward total is zero or
#' subnormal, as for an observation far from every state) is passed again in
#' log space, from the log emission densities, so it still gets posteriors
#' summing to 1 and a finite log-likelihood; every other sequence keeps the
#' library's bits.
#'
#' `type = "smoothed"` gives the probability of each state at step t given
#' the whole sequence, the future steps included. `type = "filtered"` gives
#' P(state at t | steps 1..t), which uses no step after t (causal: what an
#' online monitor or a trading rule can know at t): the rows of the scaled
#' forward pass alone (its normalised forward rows), through the same
#' emission densities and the same kernels, so the log-likelihoods have the
#' same bits and the same sequences go to log space. At the last step of each
#' sequence both see the same data, and the two rows agree to the rounding of
#' the smoothed row's extra normalisation (bit for bit for a sequence passed
#' in log space).
#'
#' @param object A `quorvel_hmm`.
#' @param x Observations with the model's columns, sequences stacked in rows.
#'   When the model and `x` both have column names, the columns are taken by
#'   name (others are ignored; a missing one is an error); otherwise by
#'   position. Missing for the training sequences a fit keeps (with their
#'   lengths).
#' @param lengths The length of each sequence, summing to `nrow(x)`.
#' @param type `"smoothed"` (the default) or `"filtered"`.
#' @param pairwise Also return the pairwise posteriors of consecutive steps
#'   (smoothed only).
#' @return A list with `posterior` (N x K: the probability of each state at
#'   each step given its whole sequence, or with `type = "filtered"` given the
#'   steps up to it; rows sum to 1), `loglik` (one log-likelihood per
#'   sequence) and, with `pairwise = TRUE`, `pairwise`: an
#'   (N - S) x K x K array for S sequences whose row for steps t, t+1 holds the
#'   posterior of state i at t and j at t+1. Sequence s contributes
#'   `lengths[s] - 1` rows, in order. An observation so far from every state
#'   that even its log densities overflow, or a sequence of probability zero,
#'   is an error.
#' @seealso [hmm_decode()], [hmm_emissions()], [hmm_forecast()], [plot.quorvel_hmm()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(0, 2), covariances = c(1, 1))
#' post <- hmm_posterior(m, c(0.1, 1.9, 2.2, -0.3, 0.4), lengths = c(3, 2))
#' round(post$posterior, 3)
#' post$loglik
#' # What was known at each step: no step after it is used.
#' filtered <- hmm_posterior(m, c(0.1, 1.9, 2.2, -0.3, 0.4), lengths = c(3, 2), type = "filtered")
#' round(filtered$posterior, 3)
#' @export
hmm_posterior <- function(object, x, lengths = nrow(x), type = c("smoothed", "filtered"), pairwise = FALSE) {
  check_hmm_object(object)
  type <- check_choice(type, c("smoothed", "filtered"), "type")
  if (missing(x)) {
    x <- hmm_training_data(object, arg = "x")
    if (missing(lengths)) lengths <- object$lengths
  }
  x <- hmm_newdata(object, x)
  lengths <- check_lengths(lengths, nrow(x))
  if (!is.logical(pairwise) || length(pairwise) != 1L || is.na(pairwise)) {
    qv_input_error("`pairwise` must be TRUE or FALSE", "pairwise")
  }
  if (pairwise && type == "filtered") {
    qv_input_error("`pairwise` posteriors are smoothed ones: use `type` = \"smoothed\" with them", "pairwise")
  }
  hmm_check_sizes("x", nrow(x), length(lengths), object$k, object$p)
  pass <- hmm_pass(hmm_params(object), x, lengths, pairwise, filtered = type == "filtered")
  if (!is.null(pass$failed)) hmm_pass_error(object, x, pass$failed)
  states <- names(object$init_probs)
  dimnames(pass$gamma) <- list(rownames(x), states)
  out <- list(posterior = pass$gamma, loglik = pass$loglik)
  if (pairwise) {
    dimnames(pass$xi) <- list(NULL, from = states, to = states)
    out$pairwise <- pass$xi
  }
  out
}

#' Forecast the steps after the end of each sequence
#'
#' For each sequence, the distribution of the hidden state at each of the `h`
#' steps after its last observation, and the predictive distribution of the
#' observation at each of them. The state probabilities start from the
#' sequence's last filtered probabilities (see [hmm_posterior()] with `type =
#' "filtered"`, log space included) and are carried on by the transitions:
#' step s has `f %*% A^s`, `f` the last filtered row and `A` the transitions.
#' The observation s steps on is a mixture of the states' normal
#' distributions with those probabilities as weights `w`: its mean is
#' `sum_k w_k mu_k` and its covariance `sum_k w_k (Sigma_k + mu_k mu_k') -
#' m m'` (`m` the mean), the law of total variance. For a diag, spherical or
#' tied model `Sigma_k` are its covariances as full matrices. For mixture
#' emissions `mu_k` and `Sigma_k` are the moments of state k's mixture (the
#' model's `means` and `covariances`: `sum_j c_kj mu_kj` and `sum_j c_kj
#' (S_kj + d d')`, `d = mu_kj - mu_k`, from the library), so the forecast is
#' the mean and covariance of the predictive mixture over every component. The numbers come
#' from the library, each sum taken in state order.
#'
#' @param object A `quorvel_hmm`.
#' @param x Observations with the model's columns, sequences stacked in rows
#'   (by name when the model and `x` both have column names, else by
#'   position); missing for the training sequences a fit keeps.
#' @param lengths The length of each sequence in `x` (by default one
#'   sequence, or with `x` missing the training lengths).
#' @param h The number of steps to forecast, a whole number from 1.
#' @return For one sequence, a list with `states` (h x K: row s the state
#'   probabilities s steps after the end, summing to 1), `mean` (h x p) and
#'   `covariance` (p x p x h): the mean and covariance of each future
#'   observation. For several sequences, a list of such lists, one per
#'   sequence in order. Errors as for [hmm_posterior()]. A model with
#'   categorical or count columns ([hmm_emission]) gives `mean` and
#'   `covariance` for its Gaussian block only (none without one),
#'   `probabilities` (per categorical column, h x levels: each level's
#'   probability s steps on) and `rate` (h x count columns: the expected
#'   count s steps on), the states' values weighted by their probabilities.
#' @seealso [hmm_posterior()], [simulate.quorvel_hmm()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 4), covariances = c(1, 1))
#' x <- c(0.2, -0.1, 3.8, 4.1)
#' fc <- hmm_forecast(m, x, h = 3)
#' fc$states
#' fc$mean
#' fc$covariance[, , 1]
#' # Two sequences: one forecast each.
#' length(hmm_forecast(m, x, lengths = c(2, 2), h = 2))
#' @export
hmm_forecast <- function(object, x, lengths, h = 1) {
  check_hmm_object(object)
  h <- check_whole(h, "h", lower = 1)
  if (missing(x)) {
    x <- hmm_training_data(object, arg = "x")
    if (missing(lengths)) lengths <- object$lengths
  }
  x <- hmm_newdata(object, x)
  if (missing(lengths)) lengths <- nrow(x)
  lengths <- check_lengths(lengths, nrow(x))
  K <- object$k; p <- object$p
  check_sizes("h", c("h * K" = as.double(h) * K, "h * p * p" = as.double(h) * p * p))
  filtered <- unname(hmm_posterior(object, x, lengths, type = "filtered")$posterior)
  if (!is.null(object$emission)) return(emission_forecast(object, filtered, lengths, h))
  A <- unname(object$transitions); mu <- unname(object$means); S <- unname(object$covariances)
  states <- names(object$init_probs); vars <- colnames(object$means)
  ahead <- as.character(seq_len(h))
  out <- lapply(cumsum(lengths), function(end) {
    r <- qv_hmm_forecast(filtered[end, ], A, mu, S, h)
    list(states = matrix(r$states, h, K, dimnames = list(ahead = ahead, state = states)),
         mean = matrix(r$mean, h, p, dimnames = list(ahead = ahead, vars)),
         covariance = array(r$covariance, c(p, p, h), dimnames = list(vars, vars, ahead = ahead)))
  })
  if (length(out) == 1L) out[[1L]] else out
}

#' Emission densities
#'
#' @param object A `quorvel_hmm`.
#' @param x Observations with the model's columns (by name when the model and
#'   `x` both have column names, else by position).
#' @param log `FALSE` for the densities, `TRUE` for their logarithms, which
#'   stay finite where the densities underflow to zero.
#' @return An N x K matrix: the normal density of each observation under each
#'   state, from the library, or its logarithm (`-q / 2` plus the log of the
#'   library's normalising constant, `q` the library's quadratic form). For a
#'   model with categorical or count columns ([hmm_emission]), the product of
#'   the columns' densities (the Gaussian block's, each level's probability,
#'   each count's Poisson probability), or the sum of their logarithms. For
#'   mixture emissions, each state's mixture density (its components'
#'   densities weighted and summed in component order), or its logarithm by
#'   log-sum-exp of the weighted log densities.
#' @seealso [hmm_posterior()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), diag(2), means = c(0, 2), covariances = c(1, 1))
#' hmm_emissions(m, c(0, 1, 2))
#' @export
hmm_emissions <- function(object, x, log = FALSE) {
  check_hmm_object(object)
  if (!is.logical(log) || length(log) != 1L || is.na(log)) qv_input_error("`log` must be TRUE or FALSE", "log")
  x <- hmm_newdata(object, x)
  if (!is.null(object$emission)) return(emission_densities(object, x, log))
  par <- hmm_params(object)
  r <- if (!is.null(par$mixture)) mixture_obs(x, par$mixture, log)
       else if (log) qv_hmm_log_emissions(x, par$means, par$covariances, par$family, par$variances)
       else qv_hmm_obs(x, par$init_probs, par$transitions, par$means, par$covariances, par$family, par$variances)
  if (r$status != 0L && !is.null(par$mixture)) mixture_singular_error(r)
  if (r$status != 0L) {
    stop(qv_status_condition(sprintf("the covariance of state %d cannot be used (zero or infinite determinant)", r$bad_state),
                             "quorvel_singular_covariance", r$status, argument = "object", state = r$bad_state))
  }
  B <- if (log) r$logB else r$B
  dimnames(B) <- list(rownames(x), names(object$init_probs))
  B
}

#' The most probable hidden states
#'
#' `"viterbi"` finds, for each sequence, the single most probable state path,
#' in log space (so sequences of any length are safe from underflow), from the
#' library's emission densities; of equally probable paths it keeps the lower
#' states, latest step first. A sequence with a step whose densities sum to
#' zero or a subnormal number (an observation far from every state), or whose
#' path from the densities has probability zero, is decoded from the log
#' emission densities instead (see [hmm_emissions()]). `"posterior"` takes
#' the most probable state at each step on its own (ties to the lower state),
#' from [hmm_posterior()].
#'
#' @param object A `quorvel_hmm`.
#' @param x Observations with the model's columns, sequences stacked in rows
#'   (by name when the model and `x` both have column names, else by position);
#'   missing for the training sequences a fit keeps (with their lengths).
#' @param lengths The length of each sequence, summing to `nrow(x)`.
#' @param method `"viterbi"` or `"posterior"`.
#' @return An integer vector of states `1..K`, one per row of `x`. An
#'   observation so far from every state that even its log densities
#'   overflow, or a sequence of probability zero, is an error.
#' @seealso [hmm_posterior()], [predict.quorvel_hmm()], [plot.quorvel_hmm()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(0, 2), covariances = c(1, 1))
#' x <- c(0.1, 1.2, 0.3, 2.1, 1.8)
#' hmm_decode(m, x)
#' hmm_decode(m, x, method = "posterior")
#' @export
hmm_decode <- function(object, x, lengths = nrow(x), method = c("viterbi", "posterior")) {
  check_hmm_object(object)
  method <- check_choice(method, c("viterbi", "posterior"), "method")
  if (missing(x)) {
    x <- hmm_training_data(object, arg = "x")
    if (missing(lengths)) lengths <- object$lengths
  }
  x <- hmm_newdata(object, x)
  lengths <- check_lengths(lengths, nrow(x))
  if (method == "posterior") {
    post <- hmm_posterior(object, x, lengths)$posterior
    return(max.col(post, ties.method = "first"))
  }
  B <- unname(hmm_emissions(object, x))
  bad <- which(!is.finite(B), arr.ind = TRUE)
  if (nrow(bad)) {
    stop(qv_status_condition(sprintf("the density of observation %d under state %d is not finite (a nearly singular covariance?)",
                                     bad[1, 1], bad[1, 2]), "quorvel_nonfinite", 0L))
  }
  logB <- NULL  # the log densities, computed once a sequence needs them
  ends <- cumsum(lengths); starts <- ends - lengths + 1L
  states <- integer(nrow(x))
  for (s in seq_along(lengths)) {
    rows <- starts[s]:ends[s]
    Bs <- B[rows, , drop = FALSE]
    v <- if (all(rowSums(Bs) >= .Machine$double.xmin)) qv_viterbi_path(Bs, object$init_probs, object$transitions)
    if (is.null(v) || v$log_prob == -Inf) {
      if (is.null(logB)) logB <- unname(hmm_emissions(object, x, log = TRUE))
      Ls <- logB[rows, , drop = FALSE]
      zero <- which(rowSums(Ls > -Inf) == 0)
      if (length(zero)) {
        stop(qv_status_condition(sprintf("observation %d (sequence %d, step %d) is so far from every state that even its log densities overflow; the model cannot account for it (data on another scale?)",
                                         rows[zero[1]], s, zero[1]),
                                 "quorvel_zero_density", 2L, sequence = s, step = zero[1]))
      }
      v <- qv_viterbi_path(Ls, object$init_probs, object$transitions, log = TRUE)
    }
    if (v$log_prob == -Inf) {
      stop(qv_status_condition(sprintf("sequence %d is impossible under the model: no state path through it has positive probability", s),
                               "quorvel_impossible_sequence", 0L, sequence = s))
    }
    states[rows] <- v$path
  }
  states
}

#' Predict hidden states of a hidden Markov model
#'
#' @param object A `quorvel_hmm`.
#' @param newdata Observations with the model's columns (by default the
#'   training data the fit keeps); by name when the model and
#'   `newdata` both have column names, else by position.
#' @param lengths The length of each sequence in `newdata` (by default one
#'   sequence, or the training lengths).
#' @param type `"state"` (the Viterbi path, as [hmm_decode()]),
#'   `"posterior"` (the N x K smoothed state posteriors, as [hmm_posterior()])
#'   or `"filtered"` (the N x K filtered state probabilities, each step's
#'   given the steps up to it, as [hmm_posterior()] with `type = "filtered"`).
#' @param ... Unused; anything given is named in a warning.
#' @return See `type`.
#' @seealso [hmm_decode()], [hmm_posterior()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(0, 2), covariances = c(1, 1))
#' predict(m, c(0.1, 1.2, 0.3, 2.1, 1.8), type = "posterior")
#' predict(m, c(0.1, 1.2, 0.3, 2.1, 1.8), type = "filtered")
#' @export
predict.quorvel_hmm <- function(object, newdata, lengths, type = c("state", "posterior", "filtered"), ...) {
  warn_unused_dots("predict", ...)
  type <- check_choice(type, c("state", "posterior", "filtered"), "type")
  if (missing(newdata)) {
    newdata <- hmm_training_data(object, parent.frame())
    if (missing(lengths)) lengths <- object$lengths
  }
  newdata <- hmm_newdata(object, newdata, "newdata")
  if (missing(lengths)) lengths <- nrow(newdata)
  switch(type,
         state = hmm_decode(object, newdata, lengths),
         posterior = hmm_posterior(object, newdata, lengths)$posterior,
         filtered = hmm_posterior(object, newdata, lengths, type = "filtered")$posterior)
}

# The training observations a fit keeps. They are never looked for again
# through the call: the variable it names may hold other data by now.
hmm_training_data <- function(object, env = NULL, arg = "newdata") {
  if (is.na(object$n)) qv_input_error("this model was not fitted to data: give the observations", arg)
  qv_kept_training_data(object$x, arg)
}

#' Log-likelihood of a hidden Markov model
#'
#' @param object A `quorvel_hmm`.
#' @param newdata `NULL` for the training log-likelihood, or observations with
#'   the model's columns (by name when the model and `newdata` both have
#'   column names, else by position).
#' @param lengths The length of each sequence in `newdata` (by default one).
#' @param ... Unused; anything given is named in a warning.
#' @return A `logLik` with `df` = (K-1) + K(K-1) + K p + the covariance
#'   parameters of the model's family (K p (p+1)/2 full, K p diag, K
#'   spherical, p (p+1)/2 tied, as for [logLik.quorvel_gmm()]); for mixture
#'   emissions of m components (`emission = "mixture"`), (K-1) + K(K-1) +
#'   K(m-1) + K m p + the covariance parameters of the K m components
#'   (K m p (p+1)/2 full, K m p diag, K m spherical, p (p+1)/2 tied); and
#'   `nobs` the number of observations, so [AIC()] and [BIC()] work. The
#'   library's scaled pass gives each sequence's log-likelihood; a sequence
#'   whose pass underflows is evaluated in log space (see [hmm_posterior()]).
#'   A sequence of probability zero under the model, or with an observation
#'   whose log densities overflow, gives `-Inf`, with a warning.
#'   BIC is `-2 log L + df log n`, as [stats::BIC()] computes it: lower is
#'   better (mclust's BIC has the opposite sign).
#' @seealso [hmm_fit()], [summary.quorvel_hmm()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(0, 2), covariances = c(1, 1))
#' logLik(m, c(0.1, 1.2, 0.3, 2.1, 1.8))
#' fit <- hmm_fit(simulate(m, 200, seed = 2)$x, k = 2, seed = 1)
#' BIC(fit)
#' nobs(fit)
#' @export
logLik.quorvel_hmm <- function(object, newdata = NULL, lengths = NULL, ...) {
  warn_unused_dots("logLik", ...)
  df <- hmm_object_df(object)
  if (is.null(newdata)) return(structure(object$loglik, df = df, nobs = object$n, class = "logLik"))
  x <- hmm_newdata(object, newdata, "newdata")
  lengths <- check_lengths(if (is.null(lengths)) nrow(x) else lengths, nrow(x))
  pass <- hmm_pass(hmm_params(object), x, lengths)
  if (!is.null(pass$failed)) {
    # Only a sequence of probability zero has a defined log-likelihood here.
    err <- tryCatch(hmm_pass_error(object, x, pass$failed), quorvel_error = function(e) e)
    if (!inherits(err, c("quorvel_zero_density", "quorvel_impossible_sequence"))) stop(err)
    qv_warn(sprintf("%s; its log-likelihood is -Inf", conditionMessage(err)), class = "quorvel_zero_probability",
            sequence = err$sequence)
  }
  structure(pass$total, df = df, nobs = nrow(x), class = "logLik")
}

#' @rdname logLik.quorvel_hmm
#' @export
nobs.quorvel_hmm <- function(object, ...) {
  warn_unused_dots("nobs", ...)
  object$n
}

#' Simulate a hidden Markov model
#'
#' Draws one sequence of `nsim` steps: the first state from the initial
#' probabilities, each next state from its row of the transitions, and each
#' observation from its state's normal distribution. Given `x`, the draws
#' continue that sequence instead: the state at its last observation is drawn
#' from the filtered probabilities there (see [hmm_posterior()] with `type =
#' "filtered"`), and the `nsim` steps after it follow from the transitions,
#' so the state of step s has the distribution of row s of [hmm_forecast()]'s
#' `states` (the state at the end of `x` itself is not returned). For mixture
#' emissions each step's component is drawn after the normal draws, state by
#' state with the state's weights, and the observation from that component's
#' normal distribution.
#'
#' @param object A `quorvel_hmm`.
#' @param nsim The number of steps.
#' @param seed Optional seed for R's random number generator. As for
#'   [stats::simulate()], the caller's random stream is put back afterwards, so
#'   a seed given here leaves the draws that follow the call unchanged.
#' @param x Optional observations of one sequence with the model's columns (by
#'   name when the model and `x` both have column names, else by position),
#'   to continue.
#' @param ... Unused; anything given is named in a warning.
#' @return A list with `x` (an nsim x p matrix) and `states` (integers 1..K)
#'   (for mixture emissions also `components`, each step's component 1..m),
#'   with attribute `"seed"`: the generator's state before the draws, or the
#'   `seed` given with the generator's kind, as [stats::simulate()] records it.
#' @seealso [hmm_model()], [hmm_fit()]
#' @examples
#' m <- hmm_model(c(1, 0), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(0, 5), covariances = c(1, 1))
#' sim <- simulate(m, 20, seed = 1)
#' sim$states
#' @export
simulate.quorvel_hmm <- function(object, nsim, seed = NULL, x = NULL, ...) {
  warn_unused_dots("simulate", ...)
  if (missing(nsim)) qv_input_error("`nsim` is missing: give the number of steps to draw", "nsim")
  nsim <- check_whole(nsim, "nsim", lower = 1, upper = .qv_int_max)
  # The filtered probabilities at the end of the sequence to continue.
  last <- if (!is.null(x)) {
    f <- unname(hmm_posterior(object, hmm_newdata(object, x), type = "filtered")$posterior)
    f[nrow(f), ]
  }
  rng <- qv_simulation_seed(seed)
  if (!is.null(seed)) on.exit(restore_rng(rng$caller))
  K <- object$k; p <- object$p
  A <- unname(object$transitions)
  states <- integer(nsim)
  states[1] <- if (is.null(last)) sample.int(K, 1L, prob = unname(object$init_probs))
               else sample.int(K, 1L, prob = A[sample.int(K, 1L, prob = last), ])
  for (t in seq_len(nsim)[-1L]) states[t] <- sample.int(K, 1L, prob = A[states[t - 1L], ])
  z <- matrix(stats::rnorm(nsim * p), nsim, p)
  if (is_mixture_hmm(object)) {
    d <- mixture_draws(object, states, z)
    return(structure(list(x = d$x, states = states, components = d$components), seed = rng$seed))
  }
  x <- matrix(0, nsim, p, dimnames = list(NULL, colnames(object$means)))
  for (k in seq_len(K)) {
    rows <- which(states == k)
    if (!length(rows)) next
    R <- chol(matrix(object$covariances[, , k], p, p))
    x[rows, ] <- qv_affine_rows(z[rows, , drop = FALSE], R, object$means[k, ])
  }
  structure(list(x = x, states = states), seed = rng$seed)
}

#' Print and summarise a hidden Markov model
#' @param object A `quorvel_hmm`.
#' @param x A `quorvel_hmm` or its summary, to print.
#' @param ... Unused; anything given is named in a warning.
#' @return `summary()` gives a `summary.quorvel_hmm`: the parameters, the
#'   number of observations and sequences, the log-likelihood, AIC and BIC
#'   (`-2 log L + df log n`: lower is better, the opposite sign of mclust's);
#'   for mixture emissions also each state's component weights, the
#'   components' means and their covariances (print() shows the weights and
#'   the means). The print methods return their argument invisibly.
#' @seealso [hmm_fit()], [logLik.quorvel_hmm()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(0, 2), covariances = c(1, 1))
#' fit <- hmm_fit(simulate(m, 200, seed = 2)$x, k = 2, seed = 1)
#' print(fit)
#' summary(fit)
#' @export
summary.quorvel_hmm <- function(object, ...) {
  warn_unused_dots("summary", ...)
  structure(c(qv_summary_fields(object, hmm_family(object)),
              list(lengths = object$lengths, init_probs = object$init_probs, transitions = object$transitions,
                   df = hmm_object_df(object), status = object$status,
                   control = object$control, missing = object$missing, components = object$components,
                   mixture = object$mixture)),
            class = "summary.quorvel_hmm")
}

#' @rdname summary.quorvel_hmm
#' @export
print.quorvel_hmm <- function(x, ...) {
  warn_unused_dots("print", ...)
  S <- length(x$lengths)
  qv_print_head(x, "Hidden Markov model", "state", hmm_family(x),
                sprintf(", fitted to %d observations in %d %s (log-likelihood %.4f)", x$n, S,
                        if (S == 1L) "sequence" else "sequences", x$loglik))
  print_missing(x$missing)
  qv_map_line(x)
  cat("\nInitial probabilities:\n")
  print(round(x$init_probs, 4))
  cat("\nTransitions (row: from, column: to):\n")
  print(round(x$transitions, 4))
  if (is_mixture_hmm(x)) print_mixture_emissions(x)
  qv_print_means(x)
}

#' @rdname summary.quorvel_hmm
#' @export
print.summary.quorvel_hmm <- function(x, ...) {
  warn_unused_dots("print", ...)
  S <- length(x$lengths)
  qv_summary_head(x, "Hidden Markov model", "state",
                  sprintf(", %d observations in %d %s", x$n, S, if (S == 1L) "sequence" else "sequences"),
                  sprintf("log-likelihood %.4f, %d parameters, AIC %.4f, BIC %.4f\n", x$loglik, as.integer(x$df),
                          x$aic, x$bic))
  print_missing(x$missing)
  cat("\nInitial probabilities:\n"); print(round(x$init_probs, 4))
  cat("\nTransitions (row: from, column: to):\n"); print(round(x$transitions, 4))
  cat("\nMeans:\n"); print(x$means)
  if (is.null(x$mixture)) print_family_covariances(x, "state") else print_mixture_emissions(x, covariances = TRUE)
  if (!is.null(x$bic_table) && nrow(x$bic_table) > 1L) {
    cat(sprintf("\nBIC by %s, and ICL (lower is better; chosen by %s):\n",
                if (length(unique(x$bic_table$k)) > 1L) "number of states and covariance family" else "covariance family",
                qv_chosen_by(x$criterion)))
    print(x$bic_table, row.names = FALSE)
  }
  qv_print_starts(x$starts)
  invisible(x)
}
