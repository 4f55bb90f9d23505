// The log-likelihood of one sequence by the scaled forward pass.
#include "toolkit/internal.hpp"

#include <cmath>

extern "C" {

int HMM_LL(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p,
           double* loglik) {
  quorvel::OwnedVector scale(T);
  quorvel::OwnedVector scratch(K);
  quorvel::OwnedMatrix B(T, K);
  quorvel::OwnedMatrix alpha(T, K);
  int unreported_state;
  const int status = HMM_obs(X, pi, A, mu, sigma, T, K, p, B.get(), &unreported_state);
  if (status != 0) return status;

  // The same operations in the same order as HMM_fwbk's forward pass, so the
  // two agree bit for bit. A zero-density step is not tested here: its
  // infinite factor makes the result -Inf or NaN.
  Vector v = scratch.get();
  if (T >= 1) {
    mult_vec_vec(K, pi, B[0], alpha[0]);
    scale[0] = 1.0 / vec_sum(K, alpha[0]);
    mult_const_vec(K, scale[0], alpha[0]);
  }
  for (int t = 1; t < T; ++t) {
    mult_mat_mat(1, K, K, alpha.get() + (t - 1), A, &v);
    mult_vec_vec(K, v, B[t], alpha[t]);
    scale[t] = 1.0 / vec_sum(K, alpha[t]);
    mult_const_vec(K, scale[t], alpha[t]);
  }

  double ll = 0.0;
  for (int t = 0; t < T; ++t) ll = ll - std::log(scale[t]);
  *loglik = ll;
  return 0;
}

}  // extern "C"
