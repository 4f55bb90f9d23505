// The multivariate normal density of many points under one mean and covariance.
#include "toolkit/internal.hpp"

#include <cmath>

namespace {

// Eight points side by side: each lane is one point's own quadratic form.
typedef double Points __attribute__((vector_size(64), aligned(8)));
constexpr int kPoints = 8;

inline __attribute__((always_inline)) Points load_points(const double* x) {
  return *reinterpret_cast<const Points*>(x);
}

// For each point, the residual as a row vector times the inverse (every entry
// of the product summed over k in ascending order from +0.0), then that row
// times the residual in ascending j: never a Cholesky factor or a solve.
// Eight points advance together, so no point's sums are reordered. resid holds
// p x 8 doubles of scratch; S_inv is the inverse's rows back to back.
__attribute__((target_clones("avx2", "default")))
void densities(int N, int p, Matrix X, const double* mean, const double* S_inv, double c,
               double* dens, double* resid) {
  for (int i0 = 0; i0 < N; i0 += kPoints) {
    const int n = N - i0 < kPoints ? N - i0 : kPoints;
    // Lanes past the last point repeat it; their results are dropped.
    for (int l = 0; l < kPoints; ++l) {
      const double* x = X[i0 + (l < n ? l : n - 1)];
      for (int k = 0; k < p; ++k) resid[k * kPoints + l] = x[k] - mean[k];
    }
    Points q = {};
    int j = 0;
    for (; j + 4 <= p; j += 4) {
      Points t0 = {}, t1 = {}, t2 = {}, t3 = {};
      for (int k = 0; k < p; ++k) {
        const Points d = load_points(resid + k * kPoints);
        const double* s = S_inv + static_cast<long long>(k) * p + j;
        t0 += d * s[0];
        t1 += d * s[1];
        t2 += d * s[2];
        t3 += d * s[3];
      }
      q += t0 * load_points(resid + j * kPoints);
      q += t1 * load_points(resid + (j + 1) * kPoints);
      q += t2 * load_points(resid + (j + 2) * kPoints);
      q += t3 * load_points(resid + (j + 3) * kPoints);
    }
    for (; j < p; ++j) {
      Points t = {};
      for (int k = 0; k < p; ++k)
        t += load_points(resid + k * kPoints) * S_inv[static_cast<long long>(k) * p + j];
      q += t * load_points(resid + j * kPoints);
    }
    for (int l = 0; l < n; ++l) dens[i0 + l] = std::exp(-q[l] * 0.5) * c;
  }
}

}  // namespace

extern "C" {

int dmvnorm(int N, int p, Matrix X, Vector mean, Matrix S, double* dens) {
  quorvel::OwnedVector resid(p * kPoints);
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
  quorvel::OwnedVector flat(p * p);
  for (int k = 0; k < p; ++k) cp_vec_vec(p, S_inv[k], flat.get() + static_cast<long long>(k) * p);
  densities(N, p, X, mean, flat.get(), c, dens, resid.get());
  return 0;
}

}  // extern "C"
