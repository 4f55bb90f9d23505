# Thin wrappers over the library's host entries. Arguments arrive checked;
# these only convert types and layouts. Users see covariances as p x p x K,
# the library takes K x p x p: aperm moves the numbers without touching them.

to_library_cov <- function(cov_ppk) aperm(cov_ppk, c(3L, 1L, 2L))
from_library_cov <- function(flat, K, p) aperm(array(flat, c(K, p, p)), c(2L, 3L, 1L))

# The library's own left-to-right sum (R's sum() accumulates in long double).
qv_sum <- function(x) {
  .C("qv_vec_sum", as.double(x), length(x), out = double(1), NAOK = TRUE, PACKAGE = "quorvel")$out
}

# The library's inverse of one p x p matrix; NULL when it cannot be inverted.
qv_inverse <- function(S) {
  p <- nrow(S)
  r <- .C("qv_covmat_inverse", as.double(S), as.integer(p), inv = double(p * p), status = integer(1),
          NAOK = TRUE, PACKAGE = "quorvel")
  if (r$status != 0L) return(NULL)
  matrix(r$inv, p, p)
}

# Responsibilities and log densities of a mixture; covariances as p x p x K.
# Many points go in blocks of about 2^22 multiplications each, one library call
# per block, so that R answers an interrupt between them; every point's values
# are its own and each call normalises the same weights, so the bits are those
# of one call. With `logspace`, the points whose total underflows in the
# library's linear space are answered in log space (flag 2); every other point
# keeps the library's bits. A family fit's scores come from its own density:
# `family` (not "full") with its `variances` in the family's shape.
qv_gmm_resp <- function(x, weights, means, covariances, arg = "x", logspace = FALSE,
                        threads = 1L, family = "full", variances = NULL, block_of_call = FALSE,
                        marginal = anyNA(x)) {
  N <- nrow(x); p <- ncol(x); K <- length(weights)
  check_sizes(arg, c("N * K" = as.double(N) * K, "K * p * p" = as.double(K) * p * p))
  # Every block's responsibilities and then all of them together.
  if (!block_of_call) {
    qv_check_memory(2 * as.double(N) * K, sprintf("the responsibilities of %.0f points under %d components", N, K))
  }
  # With threads, blocks as many times longer, so that an interrupt is answered as soon.
  block <- max(4096, floor(2^22 / (K * (p * p + p + 16)))) * max(1L, threads)
  if (N > block) {
    parts <- list()
    for (i0 in seq(0, N - 1, by = block)) {
      rows <- (i0 + 1):min(N, i0 + block)
      r <- qv_gmm_resp(x[rows, , drop = FALSE], weights, means, covariances, arg, logspace, threads, family,
                       variances, block_of_call = TRUE, marginal = marginal)
      if (r$status == 1L) return(r)  # a rejected covariance: every block would say so
      parts[[length(parts) + 1L]] <- r
    }
    status <- if (any(vapply(parts, `[[`, 0L, "status") == 2L)) 2L else 0L
    return(list(weights = parts[[1]]$weights, resp = do.call(rbind, lapply(parts, `[[`, "resp")),
                logdens = unlist(lapply(parts, `[[`, "logdens")), status = status,
                flags = unlist(lapply(parts, `[[`, "flags"))))
  }
  # Data with missing values: every row through the marginal densities.
  if (marginal) return(run_gmm_marginal_resp(x, weights, means, covariances, family, variances, threads))
  if (!is_full_family(family, variances)) {
    r <- run_gmm_family_resp(x, weights, means, variances, family, threads, logspace)
    return(r)
  }
  mu <- as.double(means); sigma <- as.double(to_library_cov(covariances)); w <- as.double(weights)
  r <- if (logspace) {
    .C("qv_gmm_resp_log", x, mu, sigma, pi = w, as.integer(N), as.integer(p), as.integer(K),
       resp = double(N * K), logdens = double(N), status = integer(1), flags = integer(max(N, 1L)),
       NAOK = TRUE, PACKAGE = "quorvel")
  } else {
    .C("qv_gmm_resp_threads", x, mu, sigma, pi = w, as.integer(N), as.integer(p), as.integer(K),
       resp = double(N * K), logdens = double(N), status = integer(1), flags = integer(max(N, 1L)),
       as.integer(threads), NAOK = TRUE, PACKAGE = "quorvel")
  }
  list(weights = r$pi, resp = matrix(r$resp, N, K), logdens = r$logdens, status = r$status,
       flags = r$flags[seq_len(N)])
}

# Why a learner stopped, by the code its iteration report gives (package.h).
qv_stop_reasons <- c("converged", "max_iter", "validation", "loglik_ceiling", "non_finite", "failed", "interrupted")

# The iteration report of one run: the updates in the returned parameters, the
# stop reason and the log-likelihood of each iteration's parameters (entry i
# after i updates), training and validation (NULL without).
qv_learn_report <- function(r, validation) {
  reason <- if (r$stop_reason >= 1L && r$stop_reason <= length(qv_stop_reasons)) qv_stop_reasons[r$stop_reason]
            else NA_character_
  list(iterations = r$iterations, stop_reason = reason,
       trace = list(loglik = r$trace[seq_len(r$n_trace)],
                    validation = if (validation) r$val_trace[seq_len(r$n_val_trace)] else NULL))
}

# Room for every iteration's log-likelihood: one per update and the start's,
# and the fallen validation value after them. A cap beyond a million
# iterations keeps the first million and two (16 MB of traces).
qv_trace_cap <- function(control) as.integer(min(control$max_iter, 1e6) + 2)

# One EM run from the given start: the parameters as the library left them,
# the status and the iteration report. The package's entry runs the exported
# learner's loop, so the parameters have GMMlearnR's bits; it writes a progress
# line per iteration at `progress` 1 and answers R's interrupts (stop_reason
# "interrupted", the parameters of the last completed iteration).
qv_gmm_learn <- function(x, xval, weights, means, covariances, shrinkage, control, progress = 0L,
                         threads = 1L, map = NULL, cons = NULL) {
  N <- nrow(x); p <- ncol(x); K <- length(weights)
  Nval <- if (is.null(xval)) 0L else nrow(xval)
  # .C's copy of x, the library's, and its responsibilities.
  qv_check_memory(as.double(N) * (2 * p + K), sprintf("a mixture fit of %.0f points and %d components", N, K))
  cap <- qv_trace_cap(control)
  r <- qv_learner_call("qv_learn_gmm", x, if (is.null(xval)) double(0) else xval, as.integer(N), as.integer(Nval),
          as.integer(K), as.integer(p), family_code("full"), as.double(means), as.double(to_library_cov(covariances)),
          as.double(weights), as.double(shrinkage), as.double(control$tol), as.double(control$loglik_stop),
          as.integer(control$min_iter), as.integer(control$max_iter), qv_library_debug(control$verbose),
          pi_out = double(K), mu_out = double(K * p), sigma_out = double(K * p * p), status = integer(1),
          as.integer(threads), iterations = integer(1), stop_reason = integer(1), trace = double(cap),
          val_trace = double(cap), cap, n_trace = integer(1), n_val_trace = integer(1), as.integer(progress),
          qv_rule_code(control), NAOK = TRUE, PACKAGE = "quorvel", map = map, cons = cons)
  c(list(weights = r$pi_out, means = matrix(r$mu_out, K, p), covariances = from_library_cov(r$sigma_out, K, p),
         status = r$status), qv_learn_report(r, Nval > 0L))
}

# k-means of the N x p x into K clusters, the package's own (learn/kmeans.h):
# k-means++ seeding from K uniforms drawn here from R's stream (so a seed gives
# the same clusters on every machine and the caller's set.seed() governs them),
# then Lloyd iterations until no label changes, the centres move by at most
# `tol` times the mean column variance, or `max_iter` updates. Labels 1..K,
# centres K x p, the updates made and the status (1: fewer than K distinct
# points, 2: a distance not finite).
qv_kmeans <- function(x, K, tol = 1e-4, max_iter = 100L, threads = 1L) {
  N <- nrow(x); p <- ncol(x)
  u <- stats::runif(K)
  if (!is.double(x)) x <- as.double(x)  # a double matrix goes as it is: .C makes its one copy
  r <- .C("qv_kmeans", x, as.integer(N), as.integer(p), as.integer(K), u, as.double(tol),
          as.integer(max_iter), as.integer(threads), labels = integer(N), centers = double(K * p),
          iterations = integer(1), status = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  list(labels = r$labels, centers = matrix(r$centers, K, p), iterations = r$iterations, status = r$status)
}

# qv_kmeans and, when every cluster has at least `need` points, the QDA
# training of its clusters (qv_qda_train's list, NULL otherwise) in one call,
# so the data are copied for .C once.
qv_kmeans_clusters <- function(x, K, need, shrinkage, tol = 1e-4, max_iter = 100L, threads = 1L) {
  N <- nrow(x); p <- ncol(x)
  u <- stats::runif(K)
  if (!is.double(x)) x <- as.double(x)
  r <- .C("qv_kmeans_clusters", x, as.integer(N), as.integer(p), as.integer(K), u, as.double(tol),
          as.integer(max_iter), as.integer(threads), as.integer(need), as.double(shrinkage), labels = integer(N),
          centers = double(K * p), iterations = integer(1), status = integer(1), prior = double(K),
          mu = double(K * p), sigma = double(K * p * p), sigma_inv = double(K * p * p), score_const = double(K),
          trained = integer(1), fail_class = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  qda <- if (r$trained >= 0L) {
    list(prior = r$prior, means = matrix(r$mu, K, p), covariances = from_library_cov(r$sigma, K, p),
         inverse = from_library_cov(r$sigma_inv, K, p), score_const = r$score_const,
         status = r$trained, fail_class = r$fail_class + 1L)
  }
  list(labels = r$labels, iterations = r$iterations, status = r$status, qda = qda)
}

# QDA training: priors, means, covariances (p x p x K), inverses and score constants.
qv_qda_train <- function(x, labels, K, shrinkage, verbose = 0L, threads = 1L) {
  N <- nrow(x); p <- ncol(x)
  r <- .C("qv_qda_train_threads", x, as.integer(labels), as.integer(N), as.integer(p), as.integer(K),
          as.double(shrinkage), as.integer(verbose), prior = double(K), mu = double(K * p),
          sigma = double(K * p * p), sigma_inv = double(K * p * p), score_const = double(K),
          status = integer(1), fail_class = integer(1), as.integer(threads), NAOK = TRUE, PACKAGE = "quorvel")
  list(prior = r$prior, means = matrix(r$mu, K, p), covariances = from_library_cov(r$sigma, K, p),
       inverse = from_library_cov(r$sigma_inv, K, p), score_const = r$score_const,
       status = r$status, fail_class = r$fail_class + 1L)
}

# LDA training: priors, means, the pooled covariance and the coefficients.
qv_lda_train <- function(x, labels, K, shrinkage, verbose = 0L, threads = 1L) {
  N <- nrow(x); p <- ncol(x)
  r <- .C("qv_lda_train_threads", x, as.integer(labels), as.integer(N), as.integer(p), as.integer(K),
          as.double(shrinkage), as.integer(verbose), prior = double(K), mu = double(K * p),
          sigma = double(p * p), coef = double(K * (p + 1)), status = integer(1),
          as.integer(threads), NAOK = TRUE, PACKAGE = "quorvel")
  list(prior = r$prior, means = matrix(r$mu, K, p), covariance = matrix(r$sigma, p, p),
       coefficients = matrix(r$coef, K, p + 1L), status = r$status)
}

# QDA classification with means (K x p), inverses (p x p x K) and constants.
qv_qda_test <- function(x, means, inverse, score_const, threads = 1L) {
  N <- nrow(x); p <- ncol(x); K <- nrow(means)
  .C("qv_qda_test_threads", x, as.double(means), as.double(to_library_cov(inverse)), as.double(score_const),
     as.integer(N), as.integer(p), as.integer(K), labels = integer(N), as.integer(threads),
     NAOK = TRUE, PACKAGE = "quorvel")$labels
}

# Emission densities of the T x p x under every state: T x K, with the status
# and the 1-based state whose covariance was rejected.
qv_hmm_obs <- function(x, init_probs, transitions, means, covariances, family = "full", variances = NULL) {
  T <- nrow(x); p <- ncol(x); K <- length(init_probs)
  if (!is_full_family(family, variances)) return(run_hmm_family_obs(x, means, variances, family, log = FALSE))
  # The package's entry: HMMobsR's densities with the package's math, and for steps with
  # missing values their marginal densities.
  run_hmm_family_obs(x, means, to_library_cov(covariances), "full", log = FALSE)
}

# Scaled forward-backward over one sequence (T >= 1). xi is (T - 1) x K x K.
qv_hmm_fwbk <- function(x, init_probs, transitions, means, covariances, threads = 1L, family = "full",
                        variances = NULL) {
  T <- nrow(x); p <- ncol(x); K <- length(init_probs)
  # R's outputs, .C's copies of them and the library's own.
  qv_check_memory(3 * (3 * as.double(T) * K + (T - 1) * as.double(K) * K) + 2 * as.double(T) * p,
                  sprintf("the forward-backward pass of %.0f steps and %d states", T, K))
  if (anyNA(x) && is_full_family(family, variances)) {
    family <- "full"; variances <- to_library_cov(covariances)
  }
  if (!is_full_family(family, variances) || anyNA(x)) {
    r <- .C("qv_hmm_family_fwbk", x, as.double(init_probs), as.double(transitions), as.double(means),
            family_code(family), as.double(variances), as.integer(T), as.integer(K), as.integer(p),
            scale = double(T), gamma = double(T * K), xi = double((T - 1) * K * K), status = integer(1),
            as.integer(threads), NAOK = TRUE, PACKAGE = "quorvel")
    return(list(scale = r$scale, gamma = matrix(r$gamma, T, K), xi = array(r$xi, c(T - 1L, K, K)),
                status = r$status))
  }
  r <- .C("qv_hmm_fwbk_threads", x, as.double(init_probs), as.double(transitions), as.double(means),
          as.double(to_library_cov(covariances)), as.integer(T), as.integer(K), as.integer(p),
          alpha = double(T * K), beta = double(T * K), scale = double(T), gamma = double(T * K),
          xi = double((T - 1) * K * K), status = integer(1), as.integer(threads), NAOK = TRUE,
          PACKAGE = "quorvel")
  list(scale = r$scale, gamma = matrix(r$gamma, T, K), xi = array(r$xi, c(T - 1L, K, K)), status = r$status)
}

# The same pass without the pairwise posteriors (only their sums over the
# steps, K x K): what every caller but hmm_posterior(pairwise = TRUE) needs,
# without the (T - 1) x K x K array. Failed passes return only the status.
qv_hmm_posterior <- function(x, init_probs, transitions, means, covariances, family = "full", variances = NULL) {
  T <- nrow(x); p <- ncol(x); K <- length(init_probs)
  qv_check_memory(2 * as.double(T) * (K + 1) + 2 * as.double(T) * p,
                  sprintf("the posteriors of %.0f steps and %d states", T, K))
  if (anyNA(x) && is_full_family(family, variances)) {
    family <- "full"; variances <- to_library_cov(covariances)
  }
  r <- if (is_full_family(family, variances) && !anyNA(x)) {
    .C("qv_hmm_posterior", x, as.double(init_probs), as.double(transitions), as.double(means),
       as.double(to_library_cov(covariances)), as.integer(T), as.integer(K), as.integer(p), scale = double(T),
       gamma = double(T * K), xi_sum = double(K * K), status = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  } else {
    .C("qv_hmm_family_posterior", x, as.double(init_probs), as.double(transitions), as.double(means),
       family_code(family), as.double(variances), as.integer(T), as.integer(K), as.integer(p), scale = double(T),
       gamma = double(T * K), xi_sum = double(K * K), status = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  }
  list(scale = r$scale, gamma = matrix(r$gamma, T, K), xi_sum = matrix(r$xi_sum, K, K), status = r$status)
}

# The scaled forward pass of one sequence (T >= 1) alone: its scale factors and
# the normalised forward rows, the filtered state probabilities (T x K), for
# any family (the full one's covariances p x p x K). Failed passes return only
# the status.
qv_hmm_filtered <- function(x, init_probs, transitions, means, covariances, family = "full", variances = NULL,
                            threads = 1L) {
  T <- nrow(x); p <- ncol(x); K <- length(init_probs)
  full <- is_full_family(family, variances)
  cov <- if (full) to_library_cov(covariances) else variances
  r <- .C("qv_hmm_family_filtered", x, as.double(init_probs), as.double(transitions), as.double(means),
          family_code(if (full) "full" else family), as.double(cov), as.integer(T), as.integer(K), as.integer(p),
          scale = double(T), filtered = double(T * K), status = integer(1), as.integer(threads), NAOK = TRUE,
          PACKAGE = "quorvel")
  list(scale = r$scale, filtered = matrix(r$filtered, T, K), status = r$status)
}

# The forward pass of one sequence in log space from its T x K log densities:
# the filtered probabilities, the log-likelihood, and the status and step of
# qv_hmm_log_pass.
qv_hmm_log_filter <- function(logB, init_probs, transitions) {
  T <- nrow(logB); K <- ncol(logB)
  r <- .C("qv_hmm_filtered_log", as.double(logB), as.double(init_probs), as.double(transitions),
          as.integer(T), as.integer(K), filtered = double(T * K), loglik = double(1), status = integer(1),
          step = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  list(filtered = matrix(r$filtered, T, K), loglik = r$loglik, status = r$status, step = r$step)
}

# The h steps after a sequence's end from its last filtered probabilities:
# the state probabilities (h x K) and the predictive mixture's mean (h x p)
# and covariance (p x p x h), all from the library; covariances p x p x K.
qv_hmm_forecast <- function(last, transitions, means, covariances, h) {
  K <- length(last); p <- ncol(means)
  r <- .C("qv_hmm_forecast", as.double(last), as.double(transitions), as.double(means),
          as.double(to_library_cov(covariances)), as.integer(K), as.integer(p), as.integer(h),
          states = double(h * K), mean = double(h * p), covariance = double(p * p * h), status = integer(1),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(states = matrix(r$states, h, K), mean = matrix(r$mean, h, p), covariance = array(r$covariance, c(p, p, h)),
       status = r$status)
}

# One Baum-Welch run over the stacked sequences from the given start; xval is
# NULL or a matrix whose rows are the validation sequences of val_lengths.
# The parameters have HMMlearnR's bits (with no shrinkage); the iteration
# report comes with them, and `progress` and interrupts are as qv_gmm_learn's.
qv_hmm_learn <- function(x, lengths, xval, val_lengths, init_probs, transitions, means, covariances,
                         control, progress = 0L, threads = 1L, shrinkage = 0, map = NULL, cons = NULL) {
  p <- ncol(x); K <- length(init_probs)
  if (is.null(xval)) { xval <- double(0); val_lengths <- integer(0) }
  validation <- length(val_lengths) > 0L
  # .C's copy of x, the library's, and the state posteriors of every step.
  qv_check_memory(as.double(nrow(x)) * (2 * p + K), sprintf("an HMM fit of %.0f steps and %d states", nrow(x), K))
  cap <- qv_trace_cap(control)
  r <- qv_learner_call("qv_learn_hmm", x, as.double(xval), length(lengths), length(val_lengths), as.integer(lengths),
          as.integer(val_lengths), as.integer(K), as.integer(p), family_code("full"), as.double(init_probs),
          as.double(transitions), as.double(means), as.double(to_library_cov(covariances)),
          as.double(shrinkage), as.double(control$tol), as.double(control$loglik_stop), as.integer(control$min_iter),
          as.integer(control$max_iter), qv_library_debug(control$verbose), pi_out = double(K),
          A_out = double(K * K), mu_out = double(K * p), sigma_out = double(K * p * p), status = integer(1),
          as.integer(threads), iterations = integer(1), stop_reason = integer(1), trace = double(cap),
          val_trace = double(cap), cap, n_trace = integer(1), n_val_trace = integer(1), as.integer(progress),
          qv_rule_code(control), NAOK = TRUE, PACKAGE = "quorvel", map = map, cons = cons)
  c(list(init_probs = r$pi_out, transitions = matrix(r$A_out, K, K), means = matrix(r$mu_out, K, p),
         covariances = from_library_cov(r$sigma_out, K, p), status = r$status), qv_learn_report(r, validation))
}

# The package's own Viterbi pass over one sequence's T x K densities, or
# (with `log`) their logarithms.
qv_viterbi_path <- function(B, init_probs, transitions, log = FALSE) {
  T <- nrow(B); K <- ncol(B)
  B <- as.double(B); pi <- as.double(init_probs); A <- as.double(transitions)
  r <- if (log) {
    .C("qv_viterbi_log", B, pi, A, as.integer(T), as.integer(K), path = integer(T), log_prob = double(1),
       NAOK = TRUE, PACKAGE = "quorvel")
  } else {
    .C("qv_viterbi", B, pi, A, as.integer(T), as.integer(K), path = integer(T), log_prob = double(1),
       NAOK = TRUE, PACKAGE = "quorvel")
  }
  list(path = r$path, log_prob = r$log_prob)
}

# Log emission densities of the T x p x under every state: T x K, with the
# status and the 1-based state whose covariance was rejected.
qv_hmm_log_emissions <- function(x, means, covariances, family = "full", variances = NULL) {
  T <- nrow(x); p <- ncol(x); K <- nrow(means)
  if (anyNA(x) && is_full_family(family, variances)) {
    family <- "full"; variances <- to_library_cov(covariances)
  }
  if (!is_full_family(family, variances) || anyNA(x)) {
    r <- run_hmm_family_obs(x, means, variances, family, log = TRUE)
    return(list(logB = r$B, status = r$status, bad_state = r$bad_state))
  }
  r <- .C("qv_hmm_logobs", x, as.double(means), as.double(to_library_cov(covariances)), as.integer(T),
          as.integer(K), as.integer(p), logB = double(T * K), status = integer(1), bad_state = integer(1),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(logB = matrix(r$logB, T, K), status = r$status, bad_state = r$bad_state)
}

# The forward-backward pass of one sequence in log space from its T x K log
# densities: posteriors, pairwise posteriors ((T - 1) x K x K), the
# log-likelihood, a status (2: probability zero) and the first step whose
# forward row is all zero.
qv_hmm_log_pass <- function(logB, init_probs, transitions) {
  T <- nrow(logB); K <- ncol(logB)
  r <- .C("qv_hmm_fwbk_log", as.double(logB), as.double(init_probs), as.double(transitions),
          as.integer(T), as.integer(K), gamma = double(T * K), xi = double((T - 1) * K * K),
          loglik = double(1), status = integer(1), step = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  list(gamma = matrix(r$gamma, T, K), xi = array(r$xi, c(T - 1L, K, K)), loglik = r$loglik,
       status = r$status, step = r$step)
}

# LDA intercepts (the last column of the coefficients) for other priors.
qv_prior_intercepts <- function(means, coefficients, prior) {
  K <- nrow(means); p <- ncol(means)
  .C("qv_lda_intercepts", as.double(means), as.double(coefficients), as.double(prior), as.integer(K),
     as.integer(p), intercept = double(K), NAOK = TRUE, PACKAGE = "quorvel")$intercept
}

# QDA score constants for other priors; covariances as p x p x K.
qv_prior_constants <- function(covariances, prior) {
  K <- length(prior); p <- dim(covariances)[1]
  .C("qv_qda_constants", as.double(to_library_cov(covariances)), as.double(prior), as.integer(K),
     as.integer(p), score_const = double(K), NAOK = TRUE, PACKAGE = "quorvel")$score_const
}

# Class posteriors from N x K log scores and K positive priors, in log space
# (the package's own routine): posterior, the log of the normalising total,
# the 1-based arg-max class and a flag per row (0 answered, 1 every class
# impossible, 2 a NaN or +Inf score).
qv_class_posterior <- function(L, prior) {
  N <- nrow(L); K <- ncol(L)
  r <- .C("qv_log_posterior", as.double(L), as.double(prior), as.integer(N), as.integer(K),
          posterior = double(N * K), lognorm = double(N), cls = integer(N), flags = integer(N),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(posterior = matrix(r$posterior, N, K), lognorm = r$lognorm, class = r$cls, flags = r$flags)
}

# One EM run of a diag, spherical or tied mixture; the report as qv_gmm_learn's.
run_gmm_family <- function(x, xval, weights, means, cov, family, shrinkage, control, progress = 0L,
                           threads = 1L, map = NULL, cons = NULL) {
  N <- nrow(x); p <- ncol(x); K <- length(weights)
  Nval <- if (is.null(xval)) 0L else nrow(xval)
  cap <- qv_trace_cap(control)
  r <- qv_learner_call("qv_learn_gmm", x, if (is.null(xval)) double(0) else xval, as.integer(N), as.integer(Nval),
          as.integer(K), as.integer(p), family_code(family), as.double(means), as.double(cov),
          as.double(weights), as.double(shrinkage), as.double(control$tol), as.double(control$loglik_stop),
          as.integer(control$min_iter), as.integer(control$max_iter), qv_library_debug(control$verbose),
          pi_out = double(K), mu_out = double(K * p), cov_out = double(length(cov)), status = integer(1),
          as.integer(threads), iterations = integer(1), stop_reason = integer(1), trace = double(cap), val_trace = double(cap),
          as.integer(cap), n_trace = integer(1), n_val_trace = integer(1), as.integer(progress),
          qv_rule_code(control), NAOK = TRUE, PACKAGE = "quorvel", map = map, cons = cons)
  par <- shape_family_covariances(r$cov_out, K, p, family)
  c(list(weights = r$pi_out, means = matrix(r$mu_out, K, p), variances = par,
         covariances = expand_covariances(par, K, p, family), status = r$status), qv_learn_report(r, Nval > 0L))
}

# One Baum-Welch run of a diag, spherical or tied HMM over the stacked sequences.
run_hmm_family <- function(x, lengths, xval, val_lengths, init_probs, transitions, means, cov, family,
                                control, shrinkage = 0, progress = 0L, threads = 1L, map = NULL, cons = NULL) {
  p <- ncol(x); K <- length(init_probs)
  if (is.null(xval)) { xval <- double(0); val_lengths <- integer(0) }
  cap <- qv_trace_cap(control)
  r <- qv_learner_call("qv_learn_hmm", x, as.double(xval), length(lengths), length(val_lengths), as.integer(lengths),
          as.integer(val_lengths), as.integer(K), as.integer(p), family_code(family), as.double(init_probs),
          as.double(transitions), as.double(means), as.double(cov), as.double(shrinkage), as.double(control$tol),
          as.double(control$loglik_stop), as.integer(control$min_iter), as.integer(control$max_iter),
          qv_library_debug(control$verbose), pi_out = double(K), A_out = double(K * K), mu_out = double(K * p),
          cov_out = double(length(cov)), status = integer(1), as.integer(threads), iterations = integer(1),
          stop_reason = integer(1), trace = double(cap), val_trace = double(cap), as.integer(cap),
          n_trace = integer(1), n_val_trace = integer(1), as.integer(progress), qv_rule_code(control), NAOK = TRUE,
          PACKAGE = "quorvel", map = map, cons = cons)
  par <- shape_family_covariances(r$cov_out, K, p, family)
  c(list(init_probs = r$pi_out, transitions = matrix(r$A_out, K, K), means = matrix(r$mu_out, K, p),
         variances = par, covariances = expand_covariances(par, K, p, family), status = r$status),
    qv_learn_report(r, length(val_lengths) > 0L))
}

# The family E-step of a mixture (the library's own densities of the family,
# those the fit was trained with); with `logspace`, the points whose total
# underflows answered in log space (flag 2), as for the full family.
run_gmm_family_resp <- function(x, weights, means, cov, family, threads = 1L, logspace = FALSE) {
  N <- nrow(x); p <- ncol(x); K <- length(weights)
  r <- if (logspace) {
    .C("qv_gmm_family_resp_log", x, as.double(means), family_code(family), as.double(cov), pi = as.double(weights),
       as.integer(N), as.integer(p), as.integer(K), resp = double(N * K), logdens = double(N), status = integer(1),
       flags = integer(max(N, 1L)), NAOK = TRUE, PACKAGE = "quorvel")
  } else {
    .C("qv_gmm_family_resp", x, as.double(means), family_code(family), as.double(cov), pi = as.double(weights),
       as.integer(N), as.integer(p), as.integer(K), resp = double(N * K), logdens = double(N), status = integer(1),
       flags = integer(max(N, 1L)), as.integer(threads), NAOK = TRUE, PACKAGE = "quorvel")
  }
  list(weights = r$pi, resp = matrix(r$resp, N, K), logdens = r$logdens, status = r$status,
       flags = r$flags[seq_len(N)])
}

# The marginal E-step of a mixture over rows that may miss values (NA), for
# any family: each row's density is that of its observed coordinates.
run_gmm_marginal_resp <- function(x, weights, means, covariances, family = "full", variances = NULL,
                                  threads = 1L) {
  N <- nrow(x); p <- ncol(x); K <- length(weights)
  full <- is_full_family(family, variances)
  cov <- if (full) to_library_cov(covariances) else variances
  r <- .C("qv_gmm_marginal_resp", x, as.double(means), family_code(if (full) "full" else family), as.double(cov),
          pi = as.double(weights), as.integer(N), as.integer(p), as.integer(K), resp = double(N * K),
          logdens = double(N), status = integer(1), flags = integer(max(N, 1L)), as.integer(threads),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(weights = r$pi, resp = matrix(r$resp, N, K), logdens = r$logdens, status = r$status,
       flags = r$flags[seq_len(N)])
}

# The T x K emission densities (or with `log` their logarithms) of one family's
# states, from the densities its fits are trained with.
run_hmm_family_obs <- function(x, means, cov, family, log = FALSE) {
  T <- nrow(x); p <- ncol(x); K <- nrow(means)
  r <- .C("qv_hmm_family_obs", x, as.double(means), family_code(family), as.double(cov), as.integer(T),
          as.integer(K), as.integer(p), as.integer(log), B = double(T * K), status = integer(1),
          bad_state = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  list(B = matrix(r$B, T, K), status = r$status, bad_state = r$bad_state)
}

# The one fan-out of independent runs: lapply, parallel::mclapply over `cores`
# forked processes, or parallel::parLapply over a cluster's workers (see
# qv_cluster_lapply). Each library call is independent and keeps no state, and
# the results come back in the order of X, so they are the same every way.
qv_lapply <- function(X, FUN, cores = 1L, cluster = NULL) {
  if (length(X) <= 1L || (cores <= 1L && is.null(cluster))) return(lapply(X, FUN))
  # A worker marks itself, so that an interrupted run comes back here as an
  # error, and is signalled here as the interrupt it was.
  # The workers compute with this session's math (options(quorvel.math)), so
  # that a spread fit is the serial one.
  math <- getOption("quorvel.math")
  in_worker <- function(x) {
    .qv_state$worker <- TRUE
    was <- options(quorvel.math = math)
    on.exit(options(was))
    FUN(x)
  }
  withCallingHandlers({
    if (!is.null(cluster)) return(qv_cluster_lapply(cluster, X, in_worker))
    out <- parallel::mclapply(X, in_worker, mc.cores = min(cores, length(X)), mc.preschedule = FALSE)
    failed <- vapply(out, function(r) inherits(r, "try-error"), logical(1))
    if (any(failed)) stop(attr(out[[which(failed)[1]]], "condition"))
  }, quorvel_worker_interrupt = function(e) qv_interrupt(e$interrupted))
  out
}

# The numbers the package reports or starts fits from, computed natively in a
# fixed order (package.h, learn/criteria.cpp) rather than by R's arithmetic, whose sums
# accumulate in long double and whose log() is the platform's: so they have
# the same bits on every machine.

# BIC, AIC and (given the entropies) ICL of fits with log-likelihoods `loglik`
# and `df` free parameters, all on `n` observations: -2 loglik + df log(n),
# -2 loglik + 2 df and BIC + 2 entropy. An NA log-likelihood gives NAs.
qv_criteria <- function(loglik, df, n, entropy = NULL) {
  m <- length(loglik)
  r <- .C("qv_criteria", as.double(loglik), as.double(rep_len(df, m)), m, as.double(n),
          if (is.null(entropy)) double(0) else as.double(rep_len(entropy, m)), as.integer(!is.null(entropy)),
          bic = double(m), aic = double(m), icl = double(if (is.null(entropy)) 0 else m),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(BIC = r$bic, AIC = r$aic, ICL = if (is.null(entropy)) NULL else r$icl)
}

# The criteria of a fitted model's logLik(): its own BIC and AIC, as stats'
# generics define them, from the native entry.
qv_model_criteria <- function(ll) qv_criteria(as.numeric(ll), attr(ll, "df"), attr(ll, "nobs"))

# Each amount over their total (summed in order), names kept.
qv_proportions <- function(w) {
  out <- .C("qv_proportions", as.double(w), length(w), out = double(length(w)), NAOK = TRUE,
            PACKAGE = "quorvel")$out
  names(out) <- names(w)
  out
}

# The column means of a matrix with at least one row, each column summed in row order.
qv_column_means <- function(x) {
  .C("qv_column_means", as.double(x), nrow(x), ncol(x), out = double(ncol(x)), NAOK = TRUE,
     PACKAGE = "quorvel")$out
}

# The spherical variances (mean diagonal) or the tied covariance (weighted
# average, symmetrised) of p x p x K covariances.
qv_project_covariances <- function(cov, weights, family) {
  p <- dim(cov)[1]; K <- dim(cov)[3]
  r <- .C("qv_project_covariances", as.double(cov), as.double(weights), as.integer(K), as.integer(p),
          family_code(family), out = double(if (family == "tied") p * p else K), status = integer(1),
          NAOK = TRUE, PACKAGE = "quorvel")
  if (family == "tied") matrix(r$out, p, p) else r$out
}

# Per-sequence and total log-likelihoods from the scale factors of the
# sequences passed in linear space (`scales`, a list: NULL for the others),
# the log-space log-likelihoods `given` and the failed sequences.
qv_sequence_loglik <- function(scales, lengths, given, in_logspace, failed) {
  S <- length(lengths)
  kind <- ifelse(failed, 2L, ifelse(in_logspace, 1L, 0L))
  # Every sequence keeps its place in the stacked scales; the skipped ones' are unread.
  scale <- unlist(lapply(seq_len(S), function(s) if (kind[s] == 0L) scales[[s]] else double(lengths[s])))
  r <- .C("qv_sequence_loglik", as.double(scale), as.integer(lengths), as.integer(S),
          as.double(replace(given, is.na(given), 0)), kind, loglik = double(S), total = double(1),
          NAOK = TRUE, PACKAGE = "quorvel")
  list(loglik = r$loglik, total = r$total)
}

# The logarithm of each entry.
qv_log_each <- function(x) {
  out <- .C("qv_log_each", as.double(x), length(x), out = double(length(x)), NAOK = TRUE,
            PACKAGE = "quorvel")$out
  names(out) <- names(x)
  out
}

# mu + z R for each row of the n x p matrix z (R p x p), each entry summed over k in order.
qv_affine_rows <- function(z, R, mu) {
  n <- nrow(z); p <- ncol(z)
  matrix(.C("qv_affine_rows", as.double(z), as.integer(n), as.integer(p), as.double(R), as.double(mu),
            out = double(n * p), NAOK = TRUE, PACKAGE = "quorvel")$out, n, p)
}

# The entropy of the MAP classification of N x K posteriors, for ICL: minus
# the sum over the rows, in order, of the log of each row's largest posterior
# (rows whose largest is 0 add nothing). NaN when a posterior is not in [0, 1].
qv_classification_entropy <- function(z) {
  r <- .C("qv_classification_entropy", as.double(z), as.integer(NROW(z)), as.integer(max(1L, NCOL(z))),
          entropy = double(1), status = integer(1), NAOK = TRUE, PACKAGE = "quorvel")
  r$entropy
}

# The option quorvel.math, read by the native registration at each call: "own"
# (the default) or "platform". Any other value ends the call here, before the
# library runs.
qv_math_error <- function(value) {
  qv_input_error(sprintf("`options(quorvel.math)` must be \"own\" (the package's correctly rounded exp and log, the default) or \"platform\" (the C library's), not %s",
                         describe_type(value)), "quorvel.math")
}
