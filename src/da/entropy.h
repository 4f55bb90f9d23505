/* entropy.h: the entropy of a classification from its posteriors, for the R package only
 * (registered in init.cpp, not exported by the library). */
#ifndef QUORVEL_DA_ENTROPY_H
#define QUORVEL_DA_ENTROPY_H
#ifdef __cplusplus
extern "C" {
#endif
/* The entropy of the hard (MAP) classification of N rows by their N x K posteriors z
 * (column-major), as ICL takes it:
 *   s = +0.0; for i = 0..N-1: m = the first largest z[i + k*N] over k = 0..K-1;
 *             if m > 0, s += log(m);
 *   entropy[0] = 0.0 - s (+0 for a sure classification).
 * A row whose largest posterior is 0 (a point no component explains) adds nothing. status 0;
 * 1 when some posterior is NaN, negative or above 1 (entropy NaN); 2 when N < 0 or K < 1. */
void qv_classification_entropy(double *z, int *N, int *K, double *entropy, int *status);
#ifdef __cplusplus
}
#endif
#endif
