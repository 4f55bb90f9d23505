// The multivariate normal density of many points under one mean and covariance.
#include "toolkit/internal.hpp"

#include <cmath>

extern "C" {

int dmvnorm(int N, int p, Matrix X, Vector mean, Matrix S, double* dens) {
  quorvel::OwnedVector resid(p);
  quorvel::OwnedVector row_prod(p);
  quorvel::OwnedMatrix S_inv(p, p);
  cp_mat_mat(p, p, S, S_inv.get());
  // The determinant comes from the caller's S; the copy is only inverted.
  const double det = covmat_det(p, S);
  if (det == 0.0 || std::isinf(det)) return 1;  // zero or infinite determinant
  // A matrix can be exactly singular although its eigenvalue product is not
  // zero: that is a rejected covariance too, and dens stays untouched.
  if (covmat_inverse_inplace(p, S_inv.get()) != 0) return 1;
  const double P = std::pow(6.283185307179586, static_cast<double>(p) * 0.5);
  const double R = std::sqrt(det);
  const double c = 1.0 / (P * R);  // one reciprocal; each density multiplies by it
  Vector d = resid.get();
  Vector t = row_prod.get();
  for (int i = 0; i < N; ++i) {
    add_vec_vec(p, 1.0, -1.0, X[i], mean, d);
    // The residual as a row vector times the inverse, then that row times the
    // residual: never a Cholesky factor or a solve.
    mult_mat_mat(1, p, p, &d, S_inv.get(), &t);
    double q;
    mult_mat_vec(1, p, &t, d, &q);
    dens[i] = std::exp(-q * 0.5) * c;
  }
  return 0;
}

}  // extern "C"
