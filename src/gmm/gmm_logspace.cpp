// Mixture responsibilities answered in log space for the points whose linear-space total
// underflows: for the R package only.
#include "toolkit/math.hpp"
#include "toolkit/internal.hpp"
#include "density/density.hpp"

#include <cfloat>
#include <cmath>

#include "gmm/gmm.hpp"
#include "package.h"

constexpr int kPoints = quorvel::kDensityBlock;
using quorvel::quadratic_forms_at;

namespace quorvel {

int log_space_candidates(int N, const double* logdens, const int* flags, int* idx) {
  // A total below DBL_MIN has a logarithm below log(DBL_MIN) (log is monotone),
  // so only those points are looked at again; NaN totals are left as they are.
  const double log_min = math_log(DBL_MIN);
  int n = 0;
  for (int i = 0; i < N; ++i)
    if (flags[i] == 1 || logdens[i] <= log_min) idx[n++] = i;
  return n;
}

int answer_in_log_space(int N, int K, int m, const int* idx, double* L, double* pi, double* resp, double* logdens,
                        int* flags) {
  OwnedVector post(K * m), lognorm(m);
  OwnedInts cls(m), bad(m);
  // The classifiers' log-space posteriors with the weights as priors: for each
  // point, a_k = log pi_k + L_k, the log density max + log of the sum of
  // exp(a_k - max) in component order from +0.0, each responsibility its term
  // divided by that sum.
  qv_log_posterior(L, pi, &m, &K, post.get(), lognorm.get(), cls.get(), bad.get());
  int unanswered = 0;
  for (int u = 0; u < m; ++u) {
    const int i = idx[u];
    if (bad[u] != 0) {
      // Every log density overflowed too (or is NaN): the linear answer stands.
      if (flags[i] == 1) ++unanswered;
      continue;
    }
    for (int k = 0; k < K; ++k) resp[i + static_cast<long long>(k) * N] = post[k * m + u];
    logdens[i] = lognorm[u];
    flags[i] = 2;
  }
  return unanswered > 0 ? QV_GMM_ZERO_DENSITY : QV_GMM_OK;
}

}  // namespace quorvel

extern "C" {

void qv_gmm_resp_log(double* X, double* mu, double* sigma, double* pi, int* pN, int* pp, int* pK,
                     double* resp, double* logdens, int* status, int* flags) {
  const int N = *pN, p = *pp, K = *pK;
  // The library's answer for every point first; pi comes back normalised.
  int one = 1;
  qv_gmm_resp_threads(X, mu, sigma, pi, pN, pp, pK, resp, logdens, status, flags, &one);
  if (*status == QV_GMM_REJECTED_COVARIANCE || N <= 0) return;

  quorvel::OwnedInts idx(N);
  const int n = quorvel::log_space_candidates(N, logdens, flags, idx.get());
  if (n == 0) return;

  quorvel::OwnedMatrix mum(K, p);
  cp_vec_mat(K, p, mu, mum.get());
  const long long pp2 = static_cast<long long>(p) * p;
  quorvel::OwnedVector S_inv(static_cast<int>(K * pp2)), c(K), log_c(K);
  // GMMrespR accepted every covariance, so every setup succeeds.
  quorvel::log_density_setup(K, p, sigma, S_inv.get(), c.get(), log_c.get());
  // q[k * n + l]: the quadratic form of candidate l under component k.
  quorvel::OwnedVector q(K * n), resid(p * kPoints);
  for (int k = 0; k < K; ++k)
    quadratic_forms_at(N, p, X, n, idx.get(), mum[k], S_inv.get() + k * pp2, q.get() + static_cast<long long>(k) * n,
                       resid.get());

  // The points whose total underflows, with their log densities under each
  // component: L[u + k * m] = -q * 0.5 + log c_k for the u-th of them.
  const quorvel::CallMath math = quorvel::call_math();
  int m = 0;
  for (int l = 0; l < n; ++l) {
    // The library's total, with its operations in its order: each density
    // rounded, then weighted, summed in component order from +0.0.
    double total = 0.0;
    for (int k = 0; k < K; ++k) total += (math.exp(-q[k * n + l] * 0.5) * c[k]) * pi[k];
    // A normal total: the library's answer stands. Otherwise the candidate
    // moves down to slot m (m <= l, so no slot is overwritten before it is read).
    if (total >= DBL_MIN) continue;
    idx[m] = idx[l];
    for (int k = 0; k < K; ++k) q[k * n + m] = q[k * n + l];
    ++m;
  }
  if (m == 0) {
    *status = QV_GMM_OK;
    return;
  }
  quorvel::OwnedVector L(K * m);
  for (int k = 0; k < K; ++k)
    for (int u = 0; u < m; ++u) L[k * m + u] = -q[k * n + u] * 0.5 + log_c[k];
  *status = quorvel::answer_in_log_space(N, K, m, idx.get(), L.get(), pi, resp, logdens, flags);
}

}  // extern "C"
