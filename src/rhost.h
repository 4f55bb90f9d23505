/* rhost.h: native helpers of the R package, registered in init.cpp and not exported. */
#ifndef QUORVEL_RHOST_H
#define QUORVEL_RHOST_H
#ifdef __cplusplus
extern "C" {
#endif
void qv_vec_sum(double *x, int *n, double *out);
void qv_covmat_inverse(double *S, int *p, double *S_inv, int *status);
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
#ifdef __cplusplus
}
#endif
#endif
