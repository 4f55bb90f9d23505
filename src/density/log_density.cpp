// Log densities of points under one normal component, for the log-space entries of mixtures and HMMs.
#include "toolkit/math.hpp"
#include "toolkit/internal.hpp"
#include "density/density.hpp"

#include <cfloat>
#include <cmath>

namespace {

constexpr int kPoints = quorvel::kDensityBlock;

}  // namespace

namespace quorvel {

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

int log_density_setup(int K, int p, double* sigma, double* S_inv, double* c, double* log_c) {
  quorvel::OwnedArray3 sigmam(K, p, p);
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  const long long pp = static_cast<long long>(p) * p;
  for (int k = 0; k < K; ++k) {
    if (density_setup(p, sigmam[k], S_inv + k * pp, &c[k]) != 0) return k + 1;
    // log(c) is exact to rounding while c is a normal number; a covariance so
    // wide that c underflows takes the logarithms of the factors instead.
    log_c[k] = c[k] >= DBL_MIN ? math_log(c[k])
               : -(static_cast<double>(p) * 0.5 * math_log(6.283185307179586) + 0.5 * quorvel::log_determinant(p, sigmam[k]));
  }
  return 0;
}

void log_densities_at(int N, int p, const double* X, int n, const int* idx, const double* mean,
                      const double* S_inv, double log_c, double* out, double* resid) {
  quadratic_forms_at(N, p, X, n, idx, mean, S_inv, out, resid);
  for (int l = 0; l < n; ++l) out[l] = -out[l] * 0.5 + log_c;
}

}  // namespace quorvel

