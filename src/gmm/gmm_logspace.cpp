// Log densities of points under one normal component, and mixture responsibilities answered in
// log space for the points whose linear-space total underflows: for the R package only.
#include "toolkit/internal.hpp"
#include "gmm/density.hpp"

#include <cfloat>
#include <cmath>

#include "da/log_posterior.h"
#include "rhost.h"

namespace {

constexpr int kPoints = quorvel::kDensityBlock;

// The quadratic forms (x - mean) S_inv (x - mean) of points idx[0..n) of the
// column-major N x p X, as the library's density kernels compute them: the
// residuals x[k] - mean[k], then quorvel::quadratic_forms over eight points at
// a time (each entry of the row times the inverse summed over k in ascending
// order from +0.0, then that row times the residual in ascending j). With idx
// null the points are rows 0..n-1. resid holds p x kDensityBlock doubles.
void quadratic_forms_at(int N, int p, const double* X, int n, const int* idx, const double* mean,
                        const double* S_inv, double* q, double* resid) {
  for (int l0 = 0; l0 < n; l0 += kPoints) {
    const int m = n - l0 < kPoints ? n - l0 : kPoints;
    // Lanes past the last point repeat it; their forms are dropped.
    for (int l = 0; l < kPoints; ++l) {
      const int i = l0 + (l < m ? l : m - 1);
      const long long row = idx != nullptr ? idx[i] : i;
      for (int k = 0; k < p; ++k) resid[kPoints * k + l] = X[row + static_cast<long long>(k) * N] - mean[k];
    }
    // Not a dispatched kernel: the lanes every CPU of the target has.
    typedef quorvel::PathBase L;
    double f[kPoints];
    for (int l = 0; l < kPoints; l += 2 * L::width) quorvel::quadratic_forms<L, 2>(p, resid + l, kPoints, S_inv, f + l);
    for (int l = 0; l < m; ++l) q[l0 + l] = f[l];
  }
}

}  // namespace

namespace quorvel {

int log_density_setup(int K, int p, double* sigma, double* S_inv, double* c, double* log_c) {
  quorvel::OwnedArray3 sigmam(K, p, p);
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  const long long pp = static_cast<long long>(p) * p;
  for (int k = 0; k < K; ++k) {
    if (density_setup(p, sigmam[k], S_inv + k * pp, &c[k]) != 0) return k + 1;
    // log(c) is exact to rounding while c is a normal number; a covariance so
    // wide that c underflows takes the logarithms of the factors instead.
    log_c[k] = c[k] >= DBL_MIN ? std::log(c[k])
               : -(static_cast<double>(p) * 0.5 * std::log(6.283185307179586) + 0.5 * covmat_logdet(p, sigmam[k]));
  }
  return 0;
}

void log_densities_at(int N, int p, const double* X, int n, const int* idx, const double* mean,
                      const double* S_inv, double log_c, double* out, double* resid) {
  quadratic_forms_at(N, p, X, n, idx, mean, S_inv, out, resid);
  for (int l = 0; l < n; ++l) out[l] = -out[l] * 0.5 + log_c;
}

}  // namespace quorvel

extern "C" {

void qv_gmm_resp_log(double* X, double* mu, double* sigma, double* pi, int* pN, int* pp, int* pK,
                     double* resp, double* logdens, int* status, int* flags) {
  const int N = *pN, p = *pp, K = *pK;
  // The library's answer for every point first; pi comes back normalised.
  GMMrespR(X, mu, sigma, pi, pN, pp, pK, resp, logdens, status, flags);
  if (*status == 1 || N <= 0) return;

  // A total below DBL_MIN has a logarithm below log(DBL_MIN) (log is monotone),
  // so only those points are looked at again; NaN totals are left as they are.
  const double log_min = std::log(DBL_MIN);
  quorvel::OwnedInts idx(N);
  int n = 0;
  for (int i = 0; i < N; ++i)
    if (flags[i] == 1 || logdens[i] <= log_min) idx[n++] = i;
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
  int m = 0;
  for (int l = 0; l < n; ++l) {
    // The library's total, with its operations in its order: each density
    // rounded, then weighted, summed in component order from +0.0.
    double total = 0.0;
    for (int k = 0; k < K; ++k) total += (std::exp(-q[k * n + l] * 0.5) * c[k]) * pi[k];
    // A normal total: the library's answer stands. Otherwise the candidate
    // moves down to slot m (m <= l, so no slot is overwritten before it is read).
    if (total >= DBL_MIN) continue;
    idx[m] = idx[l];
    for (int k = 0; k < K; ++k) q[k * n + m] = q[k * n + l];
    ++m;
  }
  if (m == 0) {
    *status = 0;
    return;
  }
  quorvel::OwnedVector L(K * m), post(K * m), lognorm(m);
  quorvel::OwnedInts cls(m), bad(m);
  for (int k = 0; k < K; ++k)
    for (int u = 0; u < m; ++u) L[k * m + u] = -q[k * n + u] * 0.5 + log_c[k];
  // The classifiers' log-space posteriors with the weights as priors: for each
  // point, a_k = log pi_k + L_k, the log density max + log of the sum of
  // exp(a_k - max) in component order from +0.0, each responsibility its term
  // divided by that sum.
  qv_log_posterior(L.get(), pi, &m, pK, post.get(), lognorm.get(), cls.get(), bad.get());
  int unanswered = 0;
  for (int u = 0; u < m; ++u) {
    const int i = idx[u];
    if (bad[u] != 0) {
      // Every log density overflowed too (or is NaN): the library's answer stands.
      if (flags[i] == 1) ++unanswered;
      continue;
    }
    for (int k = 0; k < K; ++k) resp[i + static_cast<long long>(k) * N] = post[k * m + u];
    logdens[i] = lognorm[u];
    flags[i] = 2;
  }
  *status = unanswered > 0 ? 2 : 0;
}

}  // extern "C"
