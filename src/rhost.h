/* rhost.h: native helpers of the R package, registered in init.cpp and not exported. */
#ifndef QUORVEL_RHOST_H
#define QUORVEL_RHOST_H
#ifdef __cplusplus
extern "C" {
#endif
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
 * step (from 1) that no path reaches in *step; 3 when T < 1; 4 when the log-likelihood is
 * not a number, or a posterior is not (an intermediate log sum overflowed; gamma and xi
 * are then not to be read). Sums of exponentials are taken from +0.0 in ascending state order. */
void qv_hmm_fwbk_log(double *logB, double *pi, double *A, int *T, int *K, double *gamma, double *xi,
                     double *loglik, int *status, int *step);
/* HMM_fwbk's scale factors and state posteriors (T x K) of one sequence, with its bits and
 * statuses, and the pairwise posteriors only summed over the steps into xi_sum (K x K):
 * no (T - 1) x K x K array. A failed pass writes only the status. */
void qv_hmm_posterior(double *X, double *pi, double *A, double *mu, double *sigma, int *T, int *K,
                      int *p, double *scale, double *gamma, double *xi_sum, int *status);
/* LDAtrain's intercepts and QDAtrain's score constants for the priors given. */
void qv_lda_intercepts(double *mu, double *coef, double *prior, int *K, int *p, double *intercept);
void qv_qda_constants(double *sigma, double *prior, int *K, int *p, double *score_const);
#ifdef __cplusplus
}

#include "quorvel.h"

namespace quorvel {
/* density_setup for each of the K covariances in the host's K x p x p layout, in component
 * order: inverses back to back into S_inv (K x p x p), constants into c and their logarithms
 * into log_c. 0, or the first rejected component (from 1), nothing written for it or after. */
int log_density_setup(int K, int p, double *sigma, double *S_inv, double *c, double *log_c);
/* Log densities -q / 2 + log_c of points idx[0..n) (rows 0..n-1 when idx is null) of the
 * column-major N x p X under one component prepared by density_setup; q as the library's
 * density kernels compute it. resid holds p x kDensityBlock doubles. */
void log_densities_at(int N, int p, const double *X, int n, const int *idx, const double *mean,
                      const double *S_inv, double log_c, double *out, double *resid);
}  // namespace quorvel
#endif
#endif
