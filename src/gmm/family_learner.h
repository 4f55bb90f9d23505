/* family_learner.h: the package-only entries that fit mixtures and HMMs of one
 * covariance family. Registered in init.cpp, hidden, never exported.
 *
 * family: 0 full, 1 diag, 2 spherical, 3 tied. The covariances go in and come
 * out in the family's own column-major shape: K x p x p (full), K x p (diag,
 * row k the variances of component k), K (spherical), p x p (tied). Every
 * other argument is as for qv_learn_gmm and qv_learn_hmm (the report, the
 * progress level and the rule included); an unknown family gives status 4 and touches nothing. The HMM
 * entry also takes lambda, the shrinkage toward the identity after each
 * M-step (the full family has none). */
#ifndef QUORVEL_FAMILY_LEARNER_H
#define QUORVEL_FAMILY_LEARNER_H
#ifdef __cplusplus
extern "C" {
#endif

void qv_gmm_family_learn(double *X, double *Xval, int *N, int *Nval, int *K, int *p, int *family,
                         double *mu_init, double *cov_init, double *pi_init, double *lambda,
                         double *tol, double *LLstop, int *min_iter, int *max_iter, int *debug,
                         double *pi_out, double *mu_out, double *cov_out, int *status, int *threads,
                         int *iterations, int *stop_reason, double *loglik_trace, double *val_trace,
                         int *trace_cap, int *n_trace, int *n_val_trace, int *progress, int *rule);

void qv_hmm_family_learn(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len,
                         int *seq_len_val, int *K, int *p, int *family, double *pi_init,
                         double *A_init, double *mu_init, double *cov_init, double *lambda,
                         double *tol, double *LLstop, int *min_iter, int *max_iter, int *debug,
                         double *pi_out, double *A_out, double *mu_out, double *cov_out, int *status,
                         int *threads, int *iterations, int *stop_reason, double *loglik_trace,
                         double *val_trace, int *trace_cap, int *n_trace, int *n_val_trace, int *progress,
                         int *rule);

/* The mixture E-step of one family: GMMrespR's arguments with the family and
 * its covariances in their own shape. */
void qv_gmm_family_resp(double *X, double *mu, int *family, double *cov, double *pi, int *N, int *p,
                        int *K, double *resp, double *logdens, int *status, int *flags);

#ifdef __cplusplus
}
#endif
#endif
