// Emission densities of one observation sequence under every state, and their host entry.
// Fast path: dmvnorm (density/dmvnorm.cpp); order: qvref::emissions, tests/reference/reference.hpp.
#include "toolkit/math.hpp"
#include "density/density.hpp"

extern "C" {

int HMM_obs(Matrix X, Vector /*pi*/, Matrix /*A*/, Matrix mu, Array3 sigma, int T, int K, int p,
            Matrix B, int* bad_state) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  // One state at a time: dmvnorm handles the covariance once and fills the
  // whole column, and the first rejected state ends the pass.
  quorvel::OwnedVector dens(T);
  for (int k = 0; k < K; ++k) {
    if (dmvnorm(T, p, X, mu[k], sigma[k], dens.get()) != QV_GMM_OK) {
      *bad_state = k + 1;                 // callers number states from 1
      return QV_HMM_REJECTED_COVARIANCE;  // columns k and after stay as they were
    }
    for (int t = 0; t < T; ++t) B[t][k] = dens[t];
  }
  return QV_HMM_OK;
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

void HMMobsR(double* X, double* pi, double* /*A*/, double* mu, double* sigma, int* pT, int* pK, int* pp,
             double* B, int* status, int* bad_state) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  const int T = *pT, K = *pK, p = *pp;
  const quorvel::HostGaussians model(T, K, p, X, mu, sigma);
  quorvel::OwnedRows Bm(T, K);
  // The columns a failure leaves unwritten go back to the caller as given.
  cp_vec_mat(T, K, B, Bm.get());
  *status = HMM_obs(model.X.get(), pi, nullptr, model.mu.get(), model.sigma.get(), T, K, p, Bm.get(), bad_state);
  cp_mat_vec(T, K, Bm.get(), B);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  *status = QV_NO_MEMORY;
}

}  // extern "C"
