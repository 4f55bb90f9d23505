// Mixture responsibilities and log densities of many points, and their host entry.
#include "toolkit/internal.hpp"

#include <cmath>

extern "C" {

int GMM_resp(Matrix X, Matrix mu, Array3 sigma, Vector pi, int N, int p, int K, Matrix resp,
             double* logdens, int* flags) {
  // Row k holds component k for every point, so one dmvnorm call fills it.
  quorvel::OwnedMatrix wdens(K, N);
  quorvel::OwnedVector total(N);
  // Keep the reciprocal: normalising by division would move the last bit.
  mult_const_vec(K, 1.0 / vec_sum(K, pi), pi);
  for (int k = 0; k < K; ++k) {
    if (dmvnorm(N, p, X, mu[k], sigma[k], wdens[k]) > 0) {
      flags[0] = k + 1;  // callers number components from 1
      return 1;          // a rejected covariance: resp and logdens stay untouched
    }
    mult_const_vec(N, pi[k], wdens[k]);
  }
  if (N <= 0) return 0;
  // Each total is summed in component order.
  for (int i = 0; i < N; ++i) total[i] = 0.0;
  for (int k = 0; k < K; ++k)
    quorvel::add_to(N, wdens[k], total.get());
  int status = 0;
  for (int i = 0; i < N; ++i) {
    // NaN is not zero: only an exact zero total marks the point.
    if (total[i] == 0.0) {
      flags[i] = 1;
      for (int k = 0; k < K; ++k) resp[i][k] = 0.0;
      status = 2;
    } else {
      flags[i] = 0;
      for (int k = 0; k < K; ++k) resp[i][k] = wdens[k][i] / total[i];  // a division per entry, on purpose
    }
  }
  for (int i = 0; i < N; ++i) logdens[i] = std::log(total[i]);  // a zero total gives -inf
  return status;
}

void GMMrespR(double* X, double* mu, double* sigma, double* pi, int* pN, int* pp, int* pK,
              double* resp, double* logdens, int* status, int* flags) {
  const int N = *pN, p = *pp, K = *pK;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 sigmam(K, p, p);
  quorvel::OwnedRows respm(N, K);
  cp_vec_mat(N, p, X, Xm.get());
  cp_vec_mat(K, p, mu, mum.get());
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  // A rejected covariance leaves the core's resp unwritten: seeding it with the
  // caller's values hands those back, never uninitialised memory.
  cp_vec_mat(N, K, resp, respm.get());
  *status = GMM_resp(Xm.get(), mum.get(), sigmam.get(), pi, N, p, K, respm.get(), logdens, flags);
  cp_mat_vec(N, K, respm.get(), resp);  // whatever the status
}

}  // extern "C"
