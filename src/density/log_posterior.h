/* log_posterior.h: the classifiers' posteriors from log scores, for the R package only
 * (registered in init.cpp, not exported by the library). */
#ifndef QUORVEL_DA_LOG_POSTERIOR_H
#define QUORVEL_DA_LOG_POSTERIOR_H
#ifdef __cplusplus
extern "C" {
#endif
/* Class posteriors of N rows from their N x K log densities or log-likelihoods L
 * (column-major) and K positive priors, in log space. For row i, in class order:
 *   a_k = log(prior[k]) + L[i + k*N];  m = the first largest a_k;
 *   s = +0.0, then s += exp(a_k - m) for k = 0..K-1;
 *   posterior[i + k*N] = exp(a_k - m) / s;  lognorm[i] = m + log(s);  cls[i] = 1 + its index.
 * flags[i] is 0 for such a row, 1 when every a_k is -Inf (no class can have produced the row)
 * and 2 when some a_k is NaN or +Inf; a flagged row gets NaN posteriors and lognorm, cls 0. */
void qv_log_posterior(double *L, double *prior, int *N, int *K, double *posterior, double *lognorm,
                      int *cls, int *flags);
#ifdef __cplusplus
}
#endif
#endif
