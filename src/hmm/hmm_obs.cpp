// Emission densities of one observation sequence under every state, and their host entry.
#include "toolkit/internal.hpp"

extern "C" {

int HMM_obs(Matrix X, Vector /*pi*/, Matrix /*A*/, Matrix mu, Array3 sigma, int T, int K, int p,
            Matrix B, int* bad_state) {
  // One state at a time: dmvnorm handles the covariance once and fills the
  // whole column, and the first rejected state ends the pass.
  quorvel::OwnedVector dens(T);
  for (int k = 0; k < K; ++k) {
    const int status = dmvnorm(T, p, X, mu[k], sigma[k], dens.get());
    if (status > 0) {
      *bad_state = k + 1;  // callers number states from 1
      return status;       // columns k and after stay as they were
    }
    for (int t = 0; t < T; ++t) B[t][k] = dens[t];
  }
  return 0;
}

void HMMobsR(double* X, double* /*pi*/, double* /*A*/, double* mu, double* sigma, int* pT, int* pK,
             int* pp, double* B, int* status, int* bad_state) {
  const int T = *pT, K = *pK, p = *pp;
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 sigmam(K, p, p);
  cp_vec_mat(K, p, mu, mum.get());
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  // HMM_obs's densities, read from and written to the host's columns without
  // working copies: column k of B is state k's T densities in a row. The
  // columns a failure leaves unwritten go back to the caller as given.
  quorvel::OwnedVector S_inv(p * p);
  quorvel::OwnedVector resid(p * quorvel::kDensityBlock);
  for (int k = 0; k < K; ++k) {
    double c;
    if (quorvel::density_setup(p, sigmam[k], S_inv.get(), &c) != 0) {
      *bad_state = k + 1;  // callers number states from 1
      *status = 1;
      return;
    }
    quorvel::density_columns(T, p, X, mum[k], S_inv.get(), c, B + static_cast<long long>(k) * T,
                             resid.get());
  }
  *status = 0;
}

}  // extern "C"
