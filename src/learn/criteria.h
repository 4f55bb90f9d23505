/* criteria.h: the numbers the R package reports or starts fits from, computed here rather than
 * in R (whose sum(), mean() and colMeans() accumulate in long double, whose log() is the
 * platform's, and whose %*% is the BLAS's), each in the order stated beside it. Every sum
 * starts from +0.0 and runs in index order; no multiply-add is fused; logarithms are qv_log,
 * correctly rounded. Registered in init.cpp; never exported. */
#ifndef QUORVEL_LEARN_CRITERIA_H
#define QUORVEL_LEARN_CRITERIA_H
#ifdef __cplusplus
extern "C" {
#endif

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
 * *status 0, or 1 for any other family code (out untouched). */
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

#ifdef __cplusplus
}
#endif
#endif
