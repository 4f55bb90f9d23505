/* package.h: the R package's native entries, beyond the exported routines of
 * quorvel.h. Registered with R in init.cpp (from the list in entries.h),
 * hidden in the library, never exported; the library's tests call them too.
 * Every status an entry writes is one of quorvel.h's or one named here. */
#ifndef QUORVEL_PACKAGE_H
#define QUORVEL_PACKAGE_H
#ifdef __cplusplus
extern "C" {
#endif

/* Why a learner stopped, as *stop_reason reports it. The first four are the stop
 * rules (status 0); QV_STOP_NON_FINITE is a training log-likelihood that is NaN or
 * infinite (status 1 for a mixture, a quiet 0 for an HMM); QV_STOP_FAILED any other
 * non-zero status; QV_STOP_HOOK a stop asked for by the per-iteration hook, whose
 * status is QV_LEARN_STOPPED. */
enum {
  QV_STOP_NONE = 0,
  QV_STOP_CONVERGED = 1,
  QV_STOP_MAX_ITER = 2,
  QV_STOP_VALIDATION = 3,
  QV_STOP_LOGLIK_CEILING = 4,
  QV_STOP_NON_FINITE = 5,
  QV_STOP_FAILED = 6,
  QV_STOP_HOOK = 7
};

/* The status of a fit the per-iteration hook stopped: the parameters are those of
 * the last completed iteration. No exported routine returns it (they run no hook). */
enum { QV_LEARN_STOPPED = -1 };

/* The convergence rule the learner entries take in *rule. QV_RULE_LIBRARY is the
 * exported learners' own: training goes on while the gain in log-likelihood since
 * iteration min_iter - 1 grows by the factor 1 + tol or more. QV_RULE_RELATIVE
 * stops at the first iteration t >= max(min_iter, 1) with
 * |LL_t - LL_{t-1}| < tol * (1 + |LL_t|). Every other rule is the same under both. */
enum { QV_RULE_LIBRARY = 0, QV_RULE_RELATIVE = 1 };

/* The status of an entry given a covariance family it does not know: nothing is
 * read or written but the status (and a learner's report). */
enum { QV_UNKNOWN_FAMILY = 4 };

/* The statuses of qv_hmm_fwbk_log beyond QV_HMM_OK, QV_HMM_ZERO_DENSITY (no path
 * reaches some step) and QV_HMM_NO_STEPS: a log-likelihood that is not a number. */
enum { QV_HMM_LOG_NOT_A_NUMBER = 4 };

/* The learners. family: 0 full, 1 diag, 2 spherical, 3 tied. The covariances go
 * in and come out in the family's own column-major shape: K x p x p (full), K x p
 * (diag, row k the variances of component k), K (spherical), p x p (tied); lambda
 * shrinks them toward the identity after each M-step (every entry times 1 - lambda,
 * lambda added on the diagonal), for every family. Otherwise GMMlearnR's and
 * HMMlearnR's arguments and statuses (the full family gives their bits), then:
 * threads (the workers of the E- and M-steps; the same bits for any count), the
 * iteration report (*iterations: E/M updates in the returned parameters;
 * *stop_reason: a QV_STOP_ code), and the per-iteration training and validation
 * log-likelihoods into loglik_trace and val_trace (capacity *trace_cap each), with
 * the counts written in *n_trace and *n_val_trace. Entry i is the log-likelihood of
 * the parameters after i updates; the returned ones are at entry *iterations.
 * Registered with R, the R package's watch runs over them: *progress asks for its
 * progress lines (0 none, 1 one per iteration), and R's interrupt check runs
 * between iterations and between blocks of each pass; an interrupt ends the fit
 * with status QV_LEARN_STOPPED and *stop_reason QV_STOP_HOOK. Called directly, no
 * host watches and *progress is not read. Last, *rule: a QV_RULE_ code. An
 * unknown family gives QV_UNKNOWN_FAMILY. Validation data are read only when the pointer is not null
 * and the count positive, as the exported learners read them. */
void qv_learn_gmm(double *X, double *Xval, int *N, int *Nval, int *K, int *p, int *family,
                  double *mu_init, double *cov_init, double *pi_init, double *lambda, double *tol,
                  double *LLstop, int *min_iter, int *max_iter, int *debug, double *pi_out,
                  double *mu_out, double *cov_out, int *status, int *threads, int *iterations,
                  int *stop_reason, double *loglik_trace, double *val_trace, int *trace_cap,
                  int *n_trace, int *n_val_trace, int *progress, int *rule);
void qv_learn_hmm(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len, int *seq_len_val,
                  int *K, int *p, int *family, double *pi_init, double *A_init, double *mu_init,
                  double *cov_init, double *lambda, double *tol, double *LLstop, int *min_iter,
                  int *max_iter, int *debug, double *pi_out, double *A_out, double *mu_out,
                  double *cov_out, int *status, int *threads, int *iterations, int *stop_reason,
                  double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                  int *n_val_trace, int *progress, int *rule);

/* HMMs whose states emit Gaussian mixtures of *m components each (density/emission_mixture.hpp
 * states every sum's order). The weights are K x m (column-major, (k, j) at k + j*K); component j
 * of state k is component k*m + j of the K*m components, whose means ((K*m) x p) and covariances
 * (the family's shape for K*m components, as for the learners; tied: one covariance shared by
 * every component of every state) are laid out as a mixture's. QV_HMM_MIXTURE_BAD_SIZES: K, m
 * or p below 1 (or an unknown *what), nothing read or written but the status.
 * qv_learn_hmm_mixture: qv_learn_hmm's arguments and report with *m, the weights in and out
 * beside the means and covariances, and for a status of 1 the mixture learner's own in
 * *mix_status (QV_GMM_EMPTY_COMPONENT: a component whose total responsibility fell to zero;
 * QV_GMM_REJECTED_COVARIANCE: a component covariance the densities reject) with its state and
 * component (from 1; component 0 for the shared tied covariance) in *bad_state and
 * *bad_component; else 0s there.
 * qv_hmm_mixture_obs: the T x K state densities, or with *log their logarithms by
 * log-sum-exp; a rejected covariance gives status 1 with its state and component, nothing
 * written. qv_hmm_mixture_pass: one sequence's scaled pass: *what 0 the scale factors, the
 * state posteriors and the pairs' sums over the steps into xi (K x K); 1 the same with the
 * pairwise posteriors into xi ((t, i, j) at t + i*(T-1) + j*(T-1)*K); 2 the forward pass alone,
 * the filtered probabilities into gamma (xi untouched); statuses as qv_hmm_family_fwbk's, with
 * *threads workers for the densities (the same bits for any count). qv_hmm_mixture_moments:
 * each state's mixture mean (K x p) and covariance (K x p x p, the library's shape, as is
 * sigma's for the K*m components), with mean_k = sum over j of w_kj * mu_kj and covariance_k =
 * sum over j of w_kj * (S_kj + d d'), d = mu_kj - mean_k, each sum over ascending j from +0.0. */
enum { QV_HMM_MIXTURE_BAD_SIZES = 5 };
void qv_learn_hmm_mixture(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len, int *seq_len_val,
                          int *K, int *m, int *p, int *family, double *pi_init, double *A_init, double *w_init,
                          double *mu_init, double *cov_init, double *lambda, double *tol, double *LLstop,
                          int *min_iter, int *max_iter, int *debug, double *pi_out, double *A_out,
                          double *w_out, double *mu_out, double *cov_out, int *status, int *mix_status,
                          int *bad_state, int *bad_component, int *threads, int *iterations, int *stop_reason,
                          double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                          int *n_val_trace, int *progress, int *rule);
/* qv_learn_hmm_mixture_constrained: qv_learn_hmm_mixture's arguments, then the sequences'
 * weights (read when *has_weights) and the QV_HOLD_ bits held, as qv_learn_hmm_constrained
 * takes them: each sequence's posteriors and pairs weighted in every M-step sum (the
 * components' included). QV_HOLD_INIT_PROBS and QV_HOLD_TRANSITIONS hold the chain,
 * QV_HOLD_WEIGHTS every state's component weights, QV_HOLD_MEANS and QV_HOLD_COVARIANCES
 * the components' means and covariances (covariances taken about held means); any other
 * bit gives QV_HMM_MIXTURE_BAD_SIZES with nothing read or written but the report. */
void qv_learn_hmm_mixture_constrained(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len,
                                      int *seq_len_val, int *K, int *m, int *p, int *family, double *pi_init,
                                      double *A_init, double *w_init, double *mu_init, double *cov_init,
                                      double *lambda, double *tol, double *LLstop, int *min_iter, int *max_iter,
                                      int *debug, double *pi_out, double *A_out, double *w_out, double *mu_out,
                                      double *cov_out, int *status, int *mix_status, int *bad_state,
                                      int *bad_component, int *threads, int *iterations, int *stop_reason,
                                      double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                                      int *n_val_trace, int *progress, int *rule, double *case_weights,
                                      int *has_weights, int *fixed);
/* qv_learn_hmm_mixture_map: qv_learn_hmm_mixture_constrained's arguments, then the prior
 * of a MAP fit: map_par (kappa, nu, alpha, alpha_transitions, alpha_components), map_mean
 * and map_scale as qv_learn_hmm_map takes them. Every component of every state takes the
 * family's MAP M-step of qv_learn_hmm_map (the K*m components as its states), each state's
 * component weights the mode of a Dirichlet with parameter alpha_components
 * ((n_kj + (a - 1)) over their sum in ascending j; a = 1 gives the maximum-likelihood
 * weights' bits), the chain the Dirichlet modes of qv_learn_hmm_map; the trace is the
 * log-likelihood plus the log prior as qv_hmm_mixture_log_posterior sums it. Held weights
 * and chains are kept; held means or covariances, or case weights (*has_weights), give
 * QV_HMM_MIXTURE_BAD_SIZES with nothing read or written but the report.
 * qv_hmm_mixture_log_posterior: *loglik + ((G + W) + D), G the normal-inverse-Wishart (or
 * inverse-gamma) log density of the K*m components in qv_map_log_posterior's order, W the
 * sum over states (ascending from +0.0) of the Dirichlet log density of their weights, D
 * that of pi and the rows of A; NaN for an unknown family or sizes below 1. */
void qv_learn_hmm_mixture_map(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len,
                              int *seq_len_val, int *K, int *m, int *p, int *family, double *pi_init,
                              double *A_init, double *w_init, double *mu_init, double *cov_init,
                              double *lambda, double *tol, double *LLstop, int *min_iter, int *max_iter,
                              int *debug, double *pi_out, double *A_out, double *w_out, double *mu_out,
                              double *cov_out, int *status, int *mix_status, int *bad_state,
                              int *bad_component, int *threads, int *iterations, int *stop_reason,
                              double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                              int *n_val_trace, int *progress, int *rule, double *case_weights,
                              int *has_weights, int *fixed, double *map_par, double *map_mean,
                              double *map_scale);
void qv_hmm_mixture_log_posterior(int *K, int *m, int *p, int *family, double *pi, double *A, double *w,
                                  double *mu, double *cov, double *map_par, double *map_mean,
                                  double *map_scale, double *loglik, double *out);
void qv_hmm_mixture_obs(double *X, double *w, double *mu, int *family, double *cov, int *T, int *K, int *m,
                        int *p, int *log, double *B, int *status, int *bad_state, int *bad_component);
void qv_hmm_mixture_pass(double *X, double *pi, double *A, double *w, double *mu, int *family, double *cov,
                         int *T, int *K, int *m, int *p, int *what, double *scale, double *gamma, double *xi,
                         int *status, int *threads);
void qv_hmm_mixture_moments(double *w, double *mu, double *sigma, int *K, int *m, int *p, double *mean,
                            double *covariance, int *status);

/* The learners with case weights and parameter groups held at their starting values
 * (learn/constraints.hpp): qv_learn_gmm's and qv_learn_hmm's arguments, then case_weights
 * (one per training point for a mixture, one per training sequence for an HMM;
 * non-negative and finite, read only when *has_weights is non-zero) and *fixed, the
 * QV_HOLD_ bits of the groups the M-step leaves as they start. With weights, a point's
 * responsibilities (a sequence's state and pairwise posteriors) are multiplied by its
 * weight before every M-step sum, the log-likelihood is the sum from +0.0 of weight times
 * the point's log density (the sequence's log-likelihood, its own terms summed first),
 * in order, and the tied covariance divides by the total weight (s = +0.0, s += w over
 * the points, or over every step of each sequence, in order). A held mean keeps its value
 * and the covariances are taken about it; a held group is not shrunk. With no weights and
 * no bits, the bits of qv_learn_gmm and qv_learn_hmm. Validation data are not weighted.
 * Last, *has_map and the prior's map_par, map_mean and map_scale as qv_learn_gmm_map and
 * qv_learn_hmm_map take them (read only when *has_map is non-zero): the MAP fit with the
 * constraints, except that a prior with case weights or with held means or covariances
 * has no MAP M-step: such a call gives QV_UNSUPPORTED_CONSTRAINTS with nothing read or
 * written but the report. */
enum { QV_UNSUPPORTED_CONSTRAINTS = 6 };
enum {
  QV_HOLD_WEIGHTS = 1,      /* a mixture's weights */
  QV_HOLD_INIT_PROBS = 2,   /* an HMM's initial probabilities */
  QV_HOLD_TRANSITIONS = 4,  /* an HMM's transitions */
  QV_HOLD_MEANS = 8,        /* the Gaussian means of the components or states */
  QV_HOLD_COVARIANCES = 16, /* their covariances, in the family's shape */
  QV_HOLD_PROBABILITIES = 32, /* a product emission's categorical level probabilities */
  QV_HOLD_RATES = 64          /* a product emission's Poisson rates */
  /* Further emissions' own groups take the bits from 128 on. */
};
void qv_learn_gmm_constrained(double *X, double *Xval, int *N, int *Nval, int *K, int *p, int *family,
                              double *mu_init, double *cov_init, double *pi_init, double *lambda, double *tol,
                              double *LLstop, int *min_iter, int *max_iter, int *debug, double *pi_out,
                              double *mu_out, double *cov_out, int *status, int *threads, int *iterations,
                              int *stop_reason, double *loglik_trace, double *val_trace, int *trace_cap,
                              int *n_trace, int *n_val_trace, int *progress, int *rule, double *case_weights,
                              int *has_weights, int *fixed, int *has_map, double *map_par, double *map_mean,
                              double *map_scale);
void qv_learn_hmm_constrained(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len, int *seq_len_val,
                              int *K, int *p, int *family, double *pi_init, double *A_init, double *mu_init,
                              double *cov_init, double *lambda, double *tol, double *LLstop, int *min_iter,
                              int *max_iter, int *debug, double *pi_out, double *A_out, double *mu_out,
                              double *cov_out, int *status, int *threads, int *iterations, int *stop_reason,
                              double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                              int *n_val_trace, int *progress, int *rule, double *case_weights,
                              int *has_weights, int *fixed, int *has_map, double *map_par, double *map_mean,
                              double *map_scale);

/* qv_kmeans with case weights w (N, non-negative, finite, some positive): the first centre
 * is the first point whose running weight (s = +0.0, s += w[i] in order) exceeds u[0] times
 * the total weight (the last point of positive weight when none does); the next ones are
 * drawn as qv_kmeans draws them from w[i] * D[i] (each product formed once, in place of
 * D[i], in the total and in the running sum); a Lloyd update's centre coordinate is the sum
 * of w[i] * X[i, j] over its points, i ascending from +0.0, divided by the sum of their w[i]
 * (a cluster of zero weight keeps its centre). The labels, the move and the stop (the mean
 * column variance unweighted) as qv_kmeans. Integer weights draw what repeated points draw. */
void qv_kmeans_weighted(double *X, int *N, int *p, int *K, double *u, double *w, double *tol, int *max_iter,
                        int *threads, int *labels, double *centers, int *iterations, int *status);

/* The weighted moments of K labelled clusters of the N x p column-major X (labels 1..K,
 * weights w): W_k = the sum from +0.0 of w[i] over its points in order, total = the sum
 * of W_k in k order, prior[k] = W_k / total; mean[k][j] = (the sum of w[i] * X[i, j] over
 * its points) / W_k; cov (p x p x K, column-major) entry (a, b) of k = (the sum of
 * (w[i] * d_a) * d_b, d = x_i - mean_k) / W_k, every sum in point order from +0.0.
 * status 0; k (from 1) for the first cluster of zero weight (its entries and those of
 * later clusters unwritten); -1 for sizes below 1 or a label outside 1..K (nothing written). */
void qv_weighted_clusters(double *X, int *N, int *p, int *labels, int *K, double *w, double *prior,
                          double *mean, double *cov, int *status);

/* s = +0.0, then s += w[i] * x[i] for i < *n, into *out: a weighted log-likelihood. */
void qv_weighted_sum(double *x, double *w, int *n, double *out);

/* The HMM entries for any covariance family (family and covariances as for the
 * learners), through the emission densities the family's fits are trained with:
 * qv_hmm_family_obs the T x K densities (HMMobsR's) or, with *log non-zero, their
 * logarithms (qv_hmm_logobs's) into B, nothing written for a rejected covariance
 * (status 1, its state in *bad_state); qv_hmm_family_posterior qv_hmm_posterior's
 * results; qv_hmm_family_fwbk the scale factors, state posteriors and pairwise
 * posteriors ((t, i, j) at t + i*(T-1) + j*(T-1)*K) of HMMfwbkR, with threads. A
 * failed pass writes only the status; QV_UNKNOWN_FAMILY for an unknown family. */
void qv_hmm_family_obs(double *X, double *mu, int *family, double *cov, int *T, int *K, int *p, int *log,
                       double *B, int *status, int *bad_state);
void qv_hmm_family_posterior(double *X, double *pi, double *A, double *mu, int *family, double *cov, int *T,
                             int *K, int *p, double *scale, double *gamma, double *xi_sum, int *status);
void qv_hmm_family_fwbk(double *X, double *pi, double *A, double *mu, int *family, double *cov, int *T, int *K,
                        int *p, double *scale, double *gamma, double *xi, int *status, int *threads);

/* The filtered state probabilities of one sequence, P(state at t | steps 0..t): the rows
 * of the scaled forward pass (HMM_fwbk's alpha, with its bits and those of its scale
 * factors), for any covariance family (family and covariances as for the learners), into
 * filtered (T x K) and scale (T). Statuses as qv_hmm_family_fwbk's, and as there a failed
 * pass writes only the status. Up to *threads workers for the emissions; the same bits for
 * any count. */
void qv_hmm_family_filtered(double *X, double *pi, double *A, double *mu, int *family, double *cov, int *T,
                            int *K, int *p, double *scale, double *filtered, int *status, int *threads);

/* The steps after the end of a sequence, from its last filtered state probabilities last[K],
 * the K x K transitions A ((i, j) at i + j*K), the K x p means and the full covariances in the
 * library's K x p x p shape ((k, a, b) at k + a*K + b*K*p), for steps s = 1..h (column-major
 * outputs, s from 0 below):
 *   states (h x K): w_s[j] = +0.0, then += w_{s-1}[i] * A(i, j) for i = 0..K-1, w_0 = last;
 *   mean (h x p): m_s[a] = +0.0, then += w_s[k] * mu(k, a) for k = 0..K-1;
 *   covariance (p x p x h): c = +0.0, then c += w_s[k] * (S_k(a, b) + mu(k, a) * mu(k, b)) for
 *     k = 0..K-1, and the entry is c - m_s[a] * m_s[b]: the moments of the mixture over the
 *     states of the observation s steps on.
 * status 0, or QV_FORECAST_BAD_SIZES for K, p or h below 1 (nothing written). */
enum { QV_FORECAST_BAD_SIZES = 3 };
void qv_hmm_forecast(double *last, double *A, double *mu, double *sigma, int *K, int *p, int *h,
                     double *states, double *mean, double *covariance, int *status);

/* The mixture E-step of one family answered in log space for the points whose
 * total underflows, as qv_gmm_resp_log answers the full family's: qv_gmm_family_resp's
 * arguments (one thread), every other point with its bits. */
void qv_gmm_family_resp_log(double *X, double *mu, int *family, double *cov, double *pi, int *N, int *p,
                            int *K, double *resp, double *logdens, int *status, int *flags);

/* The k-means that starts mixtures and HMMs.
 * qv_kmeans clusters the N x p X (column-major, as R stores it) into K clusters:
 * k-means++ seeding from the K uniforms u[0..K-1] in [0, 1), drawn by the caller
 * (R's own generator, so a seed gives the same start everywhere), then Lloyd
 * iterations until no label changes, the squared move of the centres falls to
 * *tol times the mean column variance, or *max_iter iterations (0: the seeding's
 * labels). Out: labels 1..K, centers (K x p, column-major), *iterations (Lloyd
 * updates made) and *status: 0; 1 when fewer than K distinct points leave nothing
 * to draw a centre from (labels and centers unwritten); 2 when a distance is not
 * finite; 3 for sizes outside 1 <= K <= N, p >= 1 or a negative *max_iter. Up to
 * *threads worker threads; the same bits for any count. */

void qv_kmeans(double *X, int *N, int *p, int *K, double *u, double *tol, int *max_iter, int *threads,
               int *labels, double *centers, int *iterations, int *status);

/* qv_kmeans, then, when it succeeds and every cluster has at least *need points,
 * qv_qda_train_threads on the same X and labels with *lambda, no printing and the same
 * threads: its prior, mu, sigma, sigma_inv, score_const, fail_class, and its status in
 * *trained (-1 when not trained: these stay as the caller passed them). One call, so the
 * data cross from R once for both. */
void qv_kmeans_clusters(double *X, int *N, int *p, int *K, double *u, double *tol, int *max_iter, int *threads,
                        int *need, double *lambda, int *labels, double *centers, int *iterations, int *status,
                        double *prior, double *mu, double *sigma, double *sigma_inv, double *score_const,
                        int *trained, int *fail_class);

/* The mixture E-step of one family: GMMrespR's arguments with the family and its
 * covariances in their own shape, and the thread count; the same bits for any count.
 * QV_UNKNOWN_FAMILY for an unknown family. */
void qv_gmm_family_resp(double *X, double *mu, int *family, double *cov, double *pi, int *N, int *p,
                        int *K, double *resp, double *logdens, int *status, int *flags, int *threads);

/* The mixture E-step of one family (qv_gmm_family_resp's arguments) over rows
 * that may miss values (NaN): each row's density is the marginal Gaussian of
 * its observed coordinates (density 1 with none observed), every row in log
 * space, as density/marginal.hpp states. Statuses: 0; 1 with flags[0] the
 * rejected component; 2 when some row has zero density (its flag 1);
 * QV_UNKNOWN_FAMILY. The same bits for any thread count. */
void qv_gmm_marginal_resp(double *X, double *mu, int *family, double *cov, double *pi, int *N, int *p,
                          int *K, double *resp, double *logdens, int *status, int *flags, int *threads);

void qv_vec_sum(double *x, int *n, double *out);
void qv_covmat_inverse(double *S, int *p, double *S_inv, int *status);
/* The CPUs the process may run on (sched_getaffinity), or 0 where that is not known. */
void qv_usable_cpus(int *n);
/* The most probable state path (1-based) of one sequence from its T x K densities B,
 * in log space; ties keep the lower state. log_prob is the path's log-probability. */
void qv_viterbi(double *B, double *pi, double *A, int *T, int *K, int *path, double *log_prob);
/* GMMrespR with up to *threads worker threads; the same bits for any count. */
void qv_gmm_resp_threads(double *X, double *mu, double *sigma, double *pi, int *N, int *p, int *K,
                 double *resp, double *logdens, int *status, int *flags, int *threads);
/* LDAtrain, QDAtrain and QDAtest with up to *threads worker threads; the same bits for any count. */
void qv_lda_train_threads(double *X, int *labels, int *N, int *p, int *K, double *lambda, int *debug,
                  double *prior, double *mu, double *sigma, double *coef, int *status, int *threads);
void qv_qda_train_threads(double *X, int *labels, int *N, int *p, int *K, double *lambda, int *debug,
                  double *prior, double *mu, double *sigma, double *sigma_inv, double *score_const,
                  int *status, int *fail_class, int *threads);
void qv_qda_test_threads(double *X, double *mu, double *sigma_inv, double *score_const, int *N, int *p,
                 int *K, int *labels, int *threads);
/* HMMfwbkR with up to *threads worker threads; the same bits for any count. */
void qv_hmm_fwbk_threads(double *X, double *pi, double *A, double *mu, double *sigma, int *T, int *K, int *p,
                 double *alpha, double *beta, double *scale, double *gamma, double *xi, int *status,
                 int *threads);
/* qv_viterbi from the T x K log densities, for steps whose densities underflow. */
void qv_viterbi_log(double *logB, double *pi, double *A, int *T, int *K, int *path, double *log_prob);

/* GMMrespR's results, with every point whose total is zero or subnormal answered in log space:
 * its log density the log-sum-exp of the weighted log densities, its responsibilities those
 * terms normalised, and flags[i] = 2. Every other point keeps GMMrespR's bits and flag. Status
 * 1 as GMMrespR; 2 when some point stays unanswered (flag 1: every log density overflowed). */
void qv_gmm_resp_log(double *X, double *mu, double *sigma, double *pi, int *N, int *p, int *K,
                     double *resp, double *logdens, int *status, int *flags);
/* The T x K log emission densities (log c - q / 2, q the library's quadratic form): status 0,
 * or 1 with the first rejected state (from 1) in bad_state. */
void qv_hmm_logobs(double *X, double *mu, double *sigma, int *T, int *K, int *p, double *logB,
                   int *status, int *bad_state);
/* The forward-backward pass of one sequence in log space from its T x K log densities:
 * posteriors gamma (T x K), pairwise posteriors xi ((t, i, j) at t + i*(T-1) + j*(T-1)*K) and
 * the log-likelihood. Status 0; 2 when the sequence has probability zero, with the first
 * step (from 1) that no path reaches in *step; 3 when T < 1; QV_HMM_LOG_NOT_A_NUMBER (4) when the log-likelihood
 * is not a number, or a posterior is not (an intermediate log sum overflowed; gamma and xi
 * are then not to be read). Sums of exponentials are taken from +0.0 in ascending state order. */
void qv_hmm_fwbk_log(double *logB, double *pi, double *A, int *T, int *K, double *gamma, double *xi,
                     double *loglik, int *status, int *step);
/* qv_hmm_fwbk_log's forward pass alone: the filtered state probabilities (T x K) of one
 * sequence from its log densities, each step's forward logarithms normalised as the
 * posteriors are (so the last row is qv_hmm_fwbk_log's last gamma row, bit for bit), the
 * log-likelihood, and qv_hmm_fwbk_log's statuses and *step. */
void qv_hmm_filtered_log(double *logB, double *pi, double *A, int *T, int *K, double *filtered,
                         double *loglik, int *status, int *step);
/* HMM_fwbk's scale factors and state posteriors (T x K) of one sequence, with its bits and
 * statuses, and the pairwise posteriors only summed over the steps into xi_sum (K x K):
 * no (T - 1) x K x K array. A failed pass writes only the status. */
void qv_hmm_posterior(double *X, double *pi, double *A, double *mu, double *sigma, int *T, int *K,
                      int *p, double *scale, double *gamma, double *xi_sum, int *status);
/* LDAtrain's intercepts and QDAtrain's score constants for the priors given. */
void qv_lda_intercepts(double *mu, double *coef, double *prior, int *K, int *p, double *intercept);
void qv_qda_constants(double *sigma, double *prior, int *K, int *p, double *score_const);

/* The entropy of the hard (MAP) classification of N rows by their N x K posteriors z
 * (column-major), as ICL takes it:
 *   s = +0.0; for i = 0..N-1: m = the first largest z[i + k*N] over k = 0..K-1;
 *             if m > 0, s += log(m);
 *   entropy[0] = 0.0 - s (+0 for a sure classification).
 * A row whose largest posterior is 0 (a point no component explains) adds nothing. status 0;
 * 1 when some posterior is NaN, negative or above 1 (entropy NaN); 2 when N < 0 or K < 1. */
void qv_classification_entropy(double *z, int *N, int *K, double *entropy, int *status);

/* Class posteriors of N rows from their N x K log densities or log-likelihoods L
 * (column-major) and K positive priors, in log space. For row i, in class order:
 *   a_k = log(prior[k]) + L[i + k*N];  m = the first largest a_k;
 *   s = +0.0, then s += exp(a_k - m) for k = 0..K-1;
 *   posterior[i + k*N] = exp(a_k - m) / s;  lognorm[i] = m + log(s);  cls[i] = 1 + its index.
 * flags[i] is 0 for such a row, 1 when every a_k is -Inf (no class can have produced the row)
 * and 2 when some a_k is NaN or +Inf; a flagged row gets NaN posteriors and lognorm, cls 0. */
void qv_log_posterior(double *L, double *prior, int *N, int *K, double *posterior, double *lognorm,
                      int *cls, int *flags);

/* The numbers the R package reports or starts fits from (learn/criteria.cpp), computed here
 * rather than in R (whose sum(), mean() and colMeans() accumulate in long double, whose log()
 * is the platform's and whose %*% is the BLAS's), each in the order stated beside it. Every sum
 * starts from +0.0 and runs in index order; no multiply-add is fused; logarithms are qv_log,
 * correctly rounded. */

/* Information criteria of *m fits with log-likelihoods loglik, free parameters df (whole
 * numbers) and *n observations (one count for all), each fit in turn:
 *   bic[i] = (-2 * loglik[i]) + (df[i] * log(*n))
 *   aic[i] = (-2 * loglik[i]) + (2 * df[i])
 *   icl[i] = bic[i] + (2 * entropy[i])          (only when *has_entropy; else icl untouched)
 * log(*n) is taken once. A NaN log-likelihood (R's NA) is written through with its bits to
 * every criterion, and a NaN entropy to icl, so an NA stays an NA. */
void qv_criteria(double *loglik, double *df, int *m, double *n, double *entropy, int *has_entropy,
                 double *bic, double *aic, double *icl);

/* Proportions of *n non-negative amounts (counts, weights): total = w[0] + w[1] + ... from
 * +0.0, then out[i] = w[i] / total. */
void qv_proportions(double *w, int *n, double *out);

/* Column means of the *N x *p column-major X (*N >= 1): out[j] = (X[0][j] + X[1][j] + ...
 * from +0.0, rows in order) / *N. */
void qv_column_means(double *X, int *N, int *p, double *out);

/* A family's covariance parameters from *K full p x p covariances S (p x p x K, column-major,
 * the R layout), for the family code *family:
 *   2 (spherical): out[k] = (S_k[0][0] + S_k[1][1] + ... from +0.0) / p
 *   3 (tied):      total = weights[0] + ... from +0.0, w_k = weights[k] / total,
 *                  T[a][b] = w_0 * S_0[a][b] + w_1 * S_1[a][b] + ... from +0.0,
 *                  out[a][b] = (T[a][b] + T[b][a]) / 2   (p x p, column-major)
 * (each family's file forms its own), *status 0, or 1 for any other family code (out untouched). */
void qv_project_covariances(double *S, double *weights, int *K, int *p, int *family, double *out,
                            int *status);

/* Log-likelihoods of *S stacked sequences from their scaled passes: scale holds every step's
 * scale factor, lengths[s] steps per sequence, in order. kind[s] = 0: the sequence's terms are
 * -log(scale[t]) over its steps in order; 1: its one term is given[s] (a log-space pass; its
 * scale entries are skipped); 2: it failed (loglik -Inf, and the total is -Inf). loglik[s] is
 * the sum from +0.0 of its terms; *total the sum from +0.0 of every sequence's terms, all in
 * order (one flat sum, as the learners total a training log-likelihood). */
void qv_sequence_loglik(double *scale, int *lengths, int *S, double *given, int *kind, double *loglik,
                        double *total);

/* out[i] = log(x[i]) for i < *n. */
void qv_log_each(double *x, int *n, double *out);

/* Gaussian draws from standard normal ones: for each of the *N rows of the column-major N x p Z,
 * out[i][j] = (Z[i][0] * R[0][j] + Z[i][1] * R[1][j] + ... from +0.0) + mu[j], R a p x p
 * column-major factor (Z R has covariance R'R). */
void qv_affine_rows(double *Z, int *N, int *p, double *R, double *mu, double *out);


/* HMMs over product emissions: blocks of columns independent given the state
 * (density/emission_blocks.hpp). blocks holds *nblocks descriptions of four ints each:
 * kind (0 Gaussian, 1 categorical, 2 Poisson counts; 3 is kept for a Gaussian mixture),
 * first column, columns, and a setting (a Gaussian block's covariance family, a categorical
 * column's number of levels L; unread for counts). The blocks cover columns 0..p-1 in
 * order; a Gaussian block comes first. A categorical column holds level codes 0..L-1, a
 * count column whole numbers >= 0; any other value has density 0, except NaN: a missing
 * level or count is the factor 1 (log 0) of its step under every state, so a step with
 * every column missing advances the chain and tells nothing. NaN in a Gaussian block's
 * columns (of any step given, training or validation) gives it the marginal emissions of
 * qv_hmm_family_obs with missing values (the density of the observed coordinates, the
 * exact incomplete-data M-step); data with none keep the complete-data kernels. par holds each block's
 * parameters in block order: a Gaussian block its K x p means and its covariances in the
 * family's shape (as for the learners), a categorical column its K x L level probabilities
 * ((k, l) at k + l*K), a count block its K x m rates. The density of a step is the product
 * of the blocks' in block order (the counts in column order), its log density the sum.
 * QV_EMISSION_BAD_BLOCKS for a description that breaks these rules or K < 1: nothing is
 * read or written but the status (and a learner's report).
 * qv_hmm_blocks_obs: the T x K densities or, with *log, their logarithms into B; status 1
 *   and *bad_state for a rejected Gaussian covariance, nothing written.
 * qv_hmm_blocks_pass: the scaled pass of one sequence, *mode 0 smoothed with the pairs'
 *   sums into xi (K x K, (i, j) at i + j*K), 1 smoothed with the pairs ((t, i, j) at
 *   t + i*(T-1) + j*(T-1)*K), 2 filtered (gamma the normalised forward rows, xi unread);
 *   scale factors into scale; qv_hmm_family_fwbk's statuses, a failed pass writing only it.
 * qv_learn_hmm_blocks: qv_learn_hmm's arguments with the blocks and par in place of the
 *   family and the Gaussian parameters, and *alpha, the pseudo-count every categorical
 *   column's M-step adds to each level's posterior sum: P[k][l] = (c[k][l] + alpha) /
 *   (n_k + L alpha), c[k][l] state k's posterior sum over the steps of level l in stacked
 *   order and n_k their sum in level order, each from +0.0 (a step missing the level adds
 *   to none, so n_k is the state's posterior sum over the steps where the column is
 *   observed). A count block's rates are (sum of gamma_t[k] x_t[j] in stacked order over
 *   the steps where column j is observed) / (state k's posterior total) for a column
 *   observed at every step, else / (the sum from +0.0 of gamma_t[k] over the steps where
 *   column j is observed, in stacked order): a per-column posterior sum; a rate with no
 *   posterior weight where its column is observed is kept. */
enum { QV_EMISSION_BAD_BLOCKS = 5 };
void qv_hmm_blocks_obs(double *X, int *T, int *K, int *p, int *blocks, int *nblocks, double *par, int *log,
                       double *B, int *status, int *bad_state);
void qv_hmm_blocks_pass(double *X, double *pi, double *A, int *T, int *K, int *p, int *blocks, int *nblocks,
                        double *par, int *mode, double *scale, double *gamma, double *xi, int *status,
                        int *threads);
void qv_learn_hmm_blocks(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len, int *seq_len_val,
                         int *K, int *p, int *blocks, int *nblocks, double *pi_init, double *A_init,
                         double *par_init, double *lambda, double *alpha, double *tol, double *LLstop,
                         int *min_iter, int *max_iter, int *debug, double *pi_out, double *A_out,
                         double *par_out, int *status, int *threads, int *iterations, int *stop_reason,
                         double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                         int *n_val_trace, int *progress, int *rule);
/* qv_learn_hmm_blocks_constrained: qv_learn_hmm_blocks' arguments, then the case weights
 * (one per training sequence, read when *has_weights), the QV_HOLD_ bits held (init_probs,
 * transitions, a Gaussian block's means and covariances, QV_HOLD_PROBABILITIES for every
 * categorical column, QV_HOLD_RATES for the counts), and with *has_map a MAP fit: map_par
 * the Dirichlet parameters of the initial probabilities and of each transition row (alpha,
 * alpha_transitions, both >= 1), block_prior every categorical column's L concentrations in
 * block order (each >= 1), then the gamma shape (>= 1) and rate (>= 0) of every Poisson
 * rate (density/emission_blocks.hpp, FactorPrior, gives the MAP M-steps and the log
 * densities); the trace then holds log posteriors. With *has_map 2 a Gaussian lead block
 * takes the normal-inverse-Wishart prior of qv_learn_hmm_map too, its numbers after the
 * factors' in block_prior: kappa, nu, the block's p means, then its scale in the family's
 * shape (learn/prior.hpp).
 * qv_hmm_blocks_log_posterior: *loglik plus the log prior of those numbers at the K states'
 * parameters par, pi and A (K x K column-major): (the lead's log density (the Gaussian
 * block's when map_par[2] is not 0, block_prior then laid out as for *has_map 2), then the
 * factors' in block order, from +0.0, + the chain's Dirichlet ones), as the learner's trace
 * sums them; NaN for a bad description. map_par holds 3 numbers; *alpha is the learner's
 * pseudo-count. */
void qv_learn_hmm_blocks_constrained(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len,
                                     int *seq_len_val, int *K, int *p, int *blocks, int *nblocks,
                                     double *pi_init, double *A_init, double *par_init, double *lambda,
                                     double *alpha, double *tol, double *LLstop, int *min_iter, int *max_iter,
                                     int *debug, double *pi_out, double *A_out, double *par_out, int *status,
                                     int *threads, int *iterations, int *stop_reason, double *loglik_trace,
                                     double *val_trace, int *trace_cap, int *n_trace, int *n_val_trace,
                                     int *progress, int *rule, double *case_weights, int *has_weights, int *fixed,
                                     int *has_map, double *map_par, double *block_prior);
void qv_hmm_blocks_log_posterior(int *K, int *p, int *blocks, int *nblocks, double *par, double *pi, double *A,
                                 double *alpha, double *map_par, double *block_prior, double *loglik,
                                 double *out);

/* The bootstrap's numbers (learn/bootstrap.cpp), each in the order stated beside it; every sum
 * starts from +0.0 and runs in index order, no multiply-add is fused. */

/* The cost of matching original component i (row i of the *K x *p column-major mu0) with a
 * replicate's component j (row j of mu1): cost[i + K*j] = (e_0^2 + e_1^2 + ... + e_{p-1}^2),
 * e_d = mu0[i][d] - mu1[j][d], then, when *has_w, plus (w0[i] - w1[j])^2. */
void qv_align_cost(double *mu0, double *mu1, int *K, int *p, double *w0, double *w1, int *has_w,
                   double *cost);

/* The assignment of minimum total cost of the *K x *K column-major cost: perm[i] (1-based) is the
 * column matched with row i, *total = cost[0][perm[0]] + cost[1][perm[1]] + ... in row order.
 * For K <= 8 every permutation is tried in lexicographic order and the first of the lowest totals
 * kept; above, the Hungarian method (rows added in order, columns scanned in order). *status 0,
 * or 1 when a cost is not finite (perm untouched, *total NaN). */
void qv_assign(double *cost, int *K, int *perm, double *total, int *status);

/* The stationary law pi of the *K x *K column-major transitions A (pi A = pi, sum pi = 1), by
 * Gaussian elimination with partial pivoting (the first of equal pivots) of the system whose
 * first K - 1 equations are columns 0..K-2 of A' - I and whose last is sum pi = 1; *status 0.
 * When a pivot is below 1e-12 in size or an entry comes out below -1e-12 (no single stationary
 * law), out is the mean of the laws after 1..1000 steps from the uniform one, *status 1. */
void qv_stationary(double *A, int *K, double *out, int *status);

/* Moments of the *m columns cols[] (0-based) of the *B x *P column-major X (a row per replicate):
 * mean[a] = (x_0 + ... + x_{B-1}) / B; d_b = x_b - mean[a];
 * se[a] = sqrt((d_0 * d_0 + ... + d_{B-1} * d_{B-1}) / (B - 1)); and when *want_cov,
 * cov[a1 + m*a2] = (d_0(a1) * d_0(a2) + ...) / (B - 1) (m x m). */
void qv_replicate_moments(double *X, int *B, int *P, int *cols, int *m, int *want_cov, double *mean,
                          double *se, double *cov);

/* Percentile limits of the *m columns cols[] of the *B x P column-major X: a = (1 - *level) / 2,
 * probabilities a and 1 - a, each by R's quantile type 7 on the column sorted ascending (-0.0 before
 * +0.0) x_(1..B):
 * index = 1 + (B - 1) * prob, lo = floor(index), hi = ceil(index), q = x_(lo), and when
 * index > lo and x_(hi) != q, q = (1 - h) * q + h * x_(hi) with h = index - lo. A column holding
 * a NaN gives NaN limits. */
void qv_percentile_limits(double *X, int *B, int *cols, int *m, double *level, double *lower,
                          double *upper);

/* MAP estimation (learn/prior.cpp). qv_learn_gmm_map and qv_learn_hmm_map are
 * qv_learn_gmm and qv_learn_hmm with a conjugate prior: map_par holds kappa
 * (the mean prior's shrinkage, 0 for none), nu (degrees of freedom), alpha
 * (the Dirichlet of the weights or initial probabilities) and
 * alpha_transitions (of each transition row); map_mean the p prior means;
 * map_scale the family's scale (full and tied p x p symmetric, diag p, spherical
 * 1). The traces then hold log posteriors. qv_map_log_posterior: *loglik plus
 * the prior's log density at the parameters in the learners' host layouts (A
 * read only when *chain is not 0). qv_map_defaults: mclust's default prior mean
 * (the column means) and scale for *K components of *family from the N x p X.
 * qv_map_positive_definite: *ok 1 when the p x p S is symmetric positive definite. */
void qv_learn_gmm_map(double *X, double *Xval, int *N, int *Nval, int *K, int *p, int *family,
                      double *mu_init, double *cov_init, double *pi_init, double *lambda, double *tol,
                      double *LLstop, int *min_iter, int *max_iter, int *debug, double *pi_out,
                      double *mu_out, double *cov_out, int *status, int *threads, int *iterations,
                      int *stop_reason, double *loglik_trace, double *val_trace, int *trace_cap,
                      int *n_trace, int *n_val_trace, int *progress, int *rule, double *map_par,
                      double *map_mean, double *map_scale);
void qv_learn_hmm_map(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len, int *seq_len_val,
                      int *K, int *p, int *family, double *pi_init, double *A_init, double *mu_init,
                      double *cov_init, double *lambda, double *tol, double *LLstop, int *min_iter,
                      int *max_iter, int *debug, double *pi_out, double *A_out, double *mu_out,
                      double *cov_out, int *status, int *threads, int *iterations, int *stop_reason,
                      double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                      int *n_val_trace, int *progress, int *rule, double *map_par, double *map_mean,
                      double *map_scale);
void qv_map_log_posterior(int *K, int *p, int *family, double *w, double *A, int *chain, double *mu,
                          double *cov, double *map_par, double *map_mean, double *map_scale,
                          double *loglik, double *out);
void qv_map_defaults(double *X, int *N, int *p, int *K, int *family, int *want_mean, int *want_scale,
                     double *mean, double *scale);
void qv_map_positive_definite(int *p, double *S, int *ok);

#ifdef __cplusplus
}

/* The learners under R's watch (learn/r_watch.cpp, built with the package
 * only): registered under the names qv_learn_gmm and qv_learn_hmm. */
extern decltype(&qv_learn_gmm) const qv_learn_gmm_r;
extern decltype(&qv_learn_hmm) const qv_learn_hmm_r;
extern decltype(&qv_learn_hmm_mixture) const qv_learn_hmm_mixture_r;
extern decltype(&qv_learn_hmm_mixture_constrained) const qv_learn_hmm_mixture_constrained_r;
extern decltype(&qv_learn_hmm_mixture_map) const qv_learn_hmm_mixture_map_r;
extern decltype(&qv_learn_hmm_blocks) const qv_learn_hmm_blocks_r;
extern decltype(&qv_learn_hmm_blocks_constrained) const qv_learn_hmm_blocks_constrained_r;
extern decltype(&qv_learn_gmm_map) const qv_learn_gmm_map_r;
extern decltype(&qv_learn_hmm_map) const qv_learn_hmm_map_r;
extern decltype(&qv_learn_gmm_constrained) const qv_learn_gmm_constrained_r;
extern decltype(&qv_learn_hmm_constrained) const qv_learn_hmm_constrained_r;
#endif
#endif
