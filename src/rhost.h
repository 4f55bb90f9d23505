/* rhost.h: native helpers of the R package, registered in init.cpp and not exported. */
#ifndef QUORVEL_RHOST_H
#define QUORVEL_RHOST_H
#ifdef __cplusplus
extern "C" {
#endif
void qv_vec_sum(double *x, int *n, double *out);
void qv_covmat_inverse(double *S, int *p, double *S_inv, int *status);
#ifdef __cplusplus
}
#endif
#endif
