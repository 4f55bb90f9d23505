// The multivariate normal density of many points under one mean and covariance.
// Fast path: this file and density/density.hpp (the tiles); order: qvref::dmvnorm, tests/reference/reference.hpp.
#include "density/density.hpp"
#include "toolkit/factor.hpp"
#include "toolkit/math.hpp"
#include "toolkit/paths.hpp"

#include <cmath>

namespace {

using quorvel::Lanes;

// Eight points side by side, as two groups of four lanes.
constexpr int kPoints = quorvel::kDensityBlock;

// Swaps rows and columns of the 4 x 4 block held in a, b, c, d; values are
// only moved.
inline __attribute__((always_inline)) void transpose4(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  const Lanes t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
  const Lanes t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
  const Lanes t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
  const Lanes t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  c = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// resid[8 k + l] = X[i0 + l][k] - mean[k] for the eight points from i0, the
// ones past the last (n of them are real) repeating it: four rows' residuals
// are subtracted four coordinates at a time and turned into lanes of points.
// On 128-bit lanes the blocks are of two rows by two coordinates, on the
// plain path single values.
template <class L>
inline __attribute__((always_inline)) void residuals_of_rows(int N, int p, Matrix X, int i0, int n,
                                                             const double* mean, double* resid) {
  // With many coordinates the next eight rows are asked for now: they arrive
  // while these eight are worked on, instead of stalling the next residuals.
  if (p >= quorvel::kWideDensityFrom)
    for (int l = i0 + kPoints; l < i0 + 2 * kPoints && l < N; ++l)
      for (int k = 0; k < p; k += 8) __builtin_prefetch(X[l] + k);
  if constexpr (L::width == 2) {
    typedef typename L::V V;
    for (int g = 0; g < kPoints; g += 2) {
      const double* x0 = X[i0 + (g < n ? g : n - 1)];
      const double* x1 = X[i0 + (g + 1 < n ? g + 1 : n - 1)];
      int k = 0;
      for (; k + 2 <= p; k += 2) {
        const V m = QV_LOAD(V, mean + k);
        const V a = QV_LOAD(V, x0 + k) - m, b = QV_LOAD(V, x1 + k) - m;
        quorvel::store_vector(resid + 8 * k + g, V(__builtin_shufflevector(a, b, 0, 2)));
        quorvel::store_vector(resid + 8 * (k + 1) + g, V(__builtin_shufflevector(a, b, 1, 3)));
      }
      for (; k < p; ++k) {
        resid[8 * k + g] = x0[k] - mean[k];
        resid[8 * k + g + 1] = x1[k] - mean[k];
      }
    }
    return;
  }
  if (L::width == 1 || p < 4) {
    // Too few coordinates for a block of four, or no vectors: one point at a time.
    for (int l = 0; l < kPoints; ++l) {
      const double* x = X[i0 + (l < n ? l : n - 1)];
      for (int k = 0; k < p; ++k) resid[8 * k + l] = x[k] - mean[k];
    }
    return;
  }
  for (int g = 0; g < kPoints; g += 4) {
    const double* x[4];
    for (int u = 0; u < 4; ++u) x[u] = X[i0 + (g + u < n ? g + u : n - 1)];
    int k = 0;
    for (; k + 4 <= p; k += 4) {
      const Lanes m = QV_LANES(mean + k);
      Lanes a = QV_LANES(x[0] + k) - m, b = QV_LANES(x[1] + k) - m;
      Lanes c = QV_LANES(x[2] + k) - m, d = QV_LANES(x[3] + k) - m;
      transpose4(a, b, c, d);
      quorvel::store_lanes(resid + 8 * k + g, a);
      quorvel::store_lanes(resid + 8 * (k + 1) + g, b);
      quorvel::store_lanes(resid + 8 * (k + 2) + g, c);
      quorvel::store_lanes(resid + 8 * (k + 3) + g, d);
    }
    for (; k < p; ++k)
      for (int u = 0; u < 4; ++u) resid[8 * k + g + u] = x[u][k] - mean[k];
  }
}

// For each point, the residual as a row vector times the inverse (every entry
// of the product summed over k in ascending order from +0.0), then that row
// times the residual in ascending j: never a Cholesky factor or a solve.
// Eight points advance together, so no point's sums are reordered. resid holds
// p x 8 doubles of scratch; S_inv is the inverse's rows back to back.
// The eight points go as vectors of the path's lanes, up to four vectors to
// a tile (one of eight lanes where the path has them); the rows' residuals are laid
// out by transposes of kLanes doubles, and below sixteen dimensions a read of
// two fresh stores as one wider vector waits for them to reach the cache
// (measured) longer than the wider tiles save, so a wider path reads kLanes.
// Reference twin: qvref::density.
template <class L, class M>
QV_INLINE void density_rows_body(int N, int p, Matrix X, const double* mean, const double* S_inv,
                                    double c, double* dens, double* resid) {
  for (int i0 = 0; i0 < N; i0 += kPoints) {
    const int n = N - i0 < kPoints ? N - i0 : kPoints;
    residuals_of_rows<L>(N, p, X, i0, n, mean, resid);
    double q[kPoints];
    if constexpr (L::width > quorvel::kLanes) {
      if (p >= 16) quorvel::quadratic_forms<L, kPoints / L::width>(p, resid, kPoints, S_inv, q);
      else quorvel::quadratic_forms<quorvel::Path256, 2>(p, resid, kPoints, S_inv, q);
    } else {
      // Up to four vectors of points a tile: on 128-bit lanes each broadcast of
      // an entry of S_inv then serves four products.
      constexpr int R = kPoints / L::width < 4 ? kPoints / L::width : 4;
      for (int l = 0; l < kPoints; l += R * L::width)
        quorvel::quadratic_forms<L, R>(p, resid + l, kPoints, S_inv, q + l);
    }
    // The exponentials by the math's own steps (a lane form computes the
    // padding points' too, then drops them).
    for (int l = 0; l < kPoints; ++l) q[l] = -q[l] * 0.5;
    M::template exp_each<L>(n, q);
    for (int l = 0; l < n; ++l) dens[i0 + l] = q[l] * c;
  }
}

}  // namespace

namespace quorvel {

int density_setup(int p, Matrix S, double* S_inv, double* c) {
  // dmvnorm's determinant test and inverse, or the package's own factorisation
  // under its own math (toolkit/factor.hpp); the caller's S is only read.
  double det;
  if (cov_inverse_det(p, S, S_inv, &det) != QV_COV_OK) return QV_GMM_REJECTED_COVARIANCE;
  const double P = math_two_pi_power(p);
  const double R = std::sqrt(det);
  *c = 1.0 / (P * R);  // one reciprocal; each density multiplies by it
  return QV_GMM_OK;
}

QV_MATH_PATHS(void, density_rows, (int N, int p, Matrix X, const double* mean, const double* S_inv, double c, double* dens, double* resid),
         (N, p, X, mean, S_inv, c, dens, resid))

}  // namespace quorvel

extern "C" {

int dmvnorm(int N, int p, Matrix X, Vector mean, Matrix S, double* dens) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  quorvel::OwnedVector S_inv(p * p);
  double c;
  // A rejected covariance leaves dens untouched.
  if (quorvel::density_setup(p, S, S_inv.get(), &c) != 0) return QV_GMM_REJECTED_COVARIANCE;
  quorvel::OwnedVector resid(p * quorvel::kDensityBlock);
  quorvel::density_rows(N, p, X, mean, S_inv.get(), c, dens, resid.get());
  return QV_GMM_OK;
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

}  // extern "C"
