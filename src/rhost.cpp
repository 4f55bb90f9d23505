// Native helpers of the R package only: registered with R, never exported.
#include "toolkit/internal.hpp"

#include "package.h"

extern "C" {

// The library's own sum of x, so R-side totals (log-likelihoods) carry the
// same bits as the library's: R's sum() accumulates in long double.
void qv_vec_sum(double* x, int* pn, double* out) { *out = vec_sum(*pn, x); }

// The library's inverse of one p x p matrix (column-major), with its status:
// the same LU and inversion the trainers use internally.
void qv_covmat_inverse(double* S, int* pp, double* S_inv, int* status) {
  const int p = *pp;
  quorvel::OwnedMatrix Sm(p, p);
  cp_vec_mat(p, p, S, Sm.get());
  *status = covmat_inverse_inplace(p, Sm.get());
  if (*status == 0) cp_mat_vec(p, p, Sm.get(), S_inv);
}

}  // extern "C"
