// The log-likelihood of one sequence by the scaled forward pass.
#include "toolkit/internal.hpp"

#include <cmath>

extern "C" {

int HMM_LL(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p,
           double* loglik) {
  quorvel::OwnedVector scale(T);
  quorvel::OwnedVector scratch(K);
  quorvel::OwnedRows B(T, K);
  quorvel::OwnedRows alpha(T, K);
  int unreported_state;
  const int status = HMM_obs(X, pi, A, mu, sigma, T, K, p, B.get(), &unreported_state);
  if (status != 0) return status;

  // HMM_fwbk's own forward pass, so the two agree bit for bit. A zero-density
  // step is not tested here: its infinite factor makes the result -Inf or NaN.
  if (T >= 1) quorvel::forward_pass(T, K, pi, A, B.get(), alpha.get(), scale.get(), scratch.get());

  double ll = 0.0;
  for (int t = 0; t < T; ++t) ll = ll - std::log(scale[t]);
  *loglik = ll;
  return 0;
}

}  // extern "C"
