// The prior-dependent constants of the discriminant rules for priors the caller gives: for the
// R package only.
#include "toolkit/math.hpp"
#include "toolkit/internal.hpp"

#include <cmath>

#include "package.h"

extern "C" {

// LDAtrain's intercepts with other priors: q = mu_k . w_k (dot_vec_vec, in
// ascending order from +0.0, w_k the first p coefficients of class k), then
// q * (-0.5) + log prior_k, as LDAtrain forms them.
void qv_lda_intercepts(double* mu, double* coef, double* prior, int* pK, int* pp, double* intercept) {
  const int K = *pK, p = *pp;
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedMatrix coefm(K, p + 1);
  cp_vec_mat(K, p, mu, mum.get());
  cp_vec_mat(K, p + 1, coef, coefm.get());
  for (int k = 0; k < K; ++k) {
    const double q = dot_vec_vec(p, mum[k], coefm[k]);
    intercept[k] = q * (-0.5) + quorvel::math_log(prior[k]);
  }
}

// QDAtrain's score constants with other priors: log prior_k - 0.5 * the
// log-determinant of covariance k (covmat_logdet), as QDAtrain forms them.
void qv_qda_constants(double* sigma, double* prior, int* pK, int* pp, double* score_const) {
  const int K = *pK, p = *pp;
  quorvel::OwnedArray3 sigmam(K, p, p);
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  for (int k = 0; k < K; ++k) {
    const double log_prior = quorvel::math_log(prior[k]);
    const double logdet = quorvel::log_determinant(p, sigmam[k]);
    score_const[k] = log_prior - 0.5 * logdet;
  }
}

}  // extern "C"
