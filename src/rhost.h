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
void qv_gmm_resp(double *X, double *mu, double *sigma, double *pi, int *N, int *p, int *K,
                 double *resp, double *logdens, int *status, int *flags, int *threads);
#ifdef __cplusplus
}
#endif
#endif
