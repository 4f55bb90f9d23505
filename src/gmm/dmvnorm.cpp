// The multivariate normal density of many points under one mean and covariance.
#include "toolkit/internal.hpp"

#include <cmath>

namespace {

using quorvel::Lanes;

// Eight points side by side, as two groups of four lanes.
constexpr int kPoints = quorvel::kDensityBlock;

// For each point, the residual as a row vector times the inverse (every entry
// of the product summed over k in ascending order from +0.0), then that row
// times the residual in ascending j: never a Cholesky factor or a solve.
// Eight points advance together, so no point's sums are reordered. resid holds
// p x 8 doubles of scratch; S_inv is the inverse's rows back to back. x_of(i, k)
// reads coordinate k of point i wherever the points are held.
template <typename Point>
inline __attribute__((always_inline)) void density_body(int N, int p, Point x_of, const double* mean,
                                                        const double* S_inv, double c, double* dens,
                                                        double* resid) {
  for (int i0 = 0; i0 < N; i0 += kPoints) {
    const int n = N - i0 < kPoints ? N - i0 : kPoints;
    // Lanes past the last point repeat it; their results are dropped.
    for (int l = 0; l < kPoints; ++l) {
      const int i = i0 + (l < n ? l : n - 1);
      for (int k = 0; k < p; ++k) resid[k * kPoints + l] = x_of(i, k) - mean[k];
    }
    Lanes qa = {}, qb = {};
    int j = 0;
    for (; j + 4 <= p; j += 4) {
      Lanes t0a = {}, t0b = {}, t1a = {}, t1b = {}, t2a = {}, t2b = {}, t3a = {}, t3b = {};
      for (int k = 0; k < p; ++k) {
        const Lanes da = QV_LANES(resid + k * kPoints), db = QV_LANES(resid + k * kPoints + 4);
        const double* s = S_inv + static_cast<long long>(k) * p + j;
        t0a += da * s[0];
        t0b += db * s[0];
        t1a += da * s[1];
        t1b += db * s[1];
        t2a += da * s[2];
        t2b += db * s[2];
        t3a += da * s[3];
        t3b += db * s[3];
      }
      const double* r = resid + j * kPoints;
      qa += t0a * QV_LANES(r);
      qb += t0b * QV_LANES(r + 4);
      qa += t1a * QV_LANES(r + kPoints);
      qb += t1b * QV_LANES(r + kPoints + 4);
      qa += t2a * QV_LANES(r + 2 * kPoints);
      qb += t2b * QV_LANES(r + 2 * kPoints + 4);
      qa += t3a * QV_LANES(r + 3 * kPoints);
      qb += t3b * QV_LANES(r + 3 * kPoints + 4);
    }
    for (; j < p; ++j) {
      Lanes ta = {}, tb = {};
      for (int k = 0; k < p; ++k) {
        const double s = S_inv[static_cast<long long>(k) * p + j];
        ta += QV_LANES(resid + k * kPoints) * s;
        tb += QV_LANES(resid + k * kPoints + 4) * s;
      }
      qa += ta * QV_LANES(resid + j * kPoints);
      qb += tb * QV_LANES(resid + j * kPoints + 4);
    }
    for (int l = 0; l < n; ++l) dens[i0 + l] = std::exp(-(l < 4 ? qa[l] : qb[l - 4]) * 0.5) * c;
  }
}

// From this many dimensions on, the points advance four at a time with the
// columns of the product in the lanes instead: each load of four inverse
// entries serves four points, and the residuals come straight from the rows
// without a scalar transpose. Tiles of 4 points x 8 columns keep their eight
// sums, the two rows of inverse entries and a broadcast in registers; twelve
// sums would spill.
constexpr int kWideFrom = 12;
constexpr int kWidePoints = 4;

// Swaps rows and columns of the 4 x 4 block held in a, b, c, d; values are
// only moved.
inline __attribute__((always_inline)) void transpose4(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  typedef long long Index __attribute__((vector_size(32)));
  const Lanes t0 = __builtin_shuffle(a, b, Index{0, 4, 2, 6});
  const Lanes t1 = __builtin_shuffle(a, b, Index{1, 5, 3, 7});
  const Lanes t2 = __builtin_shuffle(c, d, Index{0, 4, 2, 6});
  const Lanes t3 = __builtin_shuffle(c, d, Index{1, 5, 3, 7});
  a = __builtin_shuffle(t0, t2, Index{0, 1, 4, 5});
  b = __builtin_shuffle(t1, t3, Index{0, 1, 4, 5});
  c = __builtin_shuffle(t0, t2, Index{2, 3, 6, 7});
  d = __builtin_shuffle(t1, t3, Index{2, 3, 6, 7});
}

// Entries j0..j0+4V-1 of the four points' rows t = d S_inv, each summed over
// k in ascending order from +0.0 in registers, then their terms t[j] * d[j]
// added to the four quadratic forms q (a point per lane) in ascending j.
// d holds the four residuals as rows of p.
template <int V>
inline __attribute__((always_inline)) void add_column_tile(int p, const double* d,
                                                           const double* S_inv, int j0, Lanes& q) {
  Lanes t[kWidePoints][V];
#pragma GCC unroll 4
  for (int l = 0; l < kWidePoints; ++l)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) t[l][v] = Lanes{};
  for (int k = 0; k < p; ++k) {
    const double* s = S_inv + static_cast<long long>(k) * p + j0;
    Lanes sv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) sv[v] = QV_LANES(s + 4 * v);
#pragma GCC unroll 4
    for (int l = 0; l < kWidePoints; ++l) {
      const double b = d[l * p + k];
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) t[l][v] += sv[v] * b;
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    const int j = j0 + 4 * v;
    Lanes e0 = t[0][v] * QV_LANES(d + j), e1 = t[1][v] * QV_LANES(d + p + j);
    Lanes e2 = t[2][v] * QV_LANES(d + 2 * p + j), e3 = t[3][v] * QV_LANES(d + 3 * p + j);
    transpose4(e0, e1, e2, e3);  // now the terms of columns j..j+3, a point per lane
    q += e0;
    q += e1;
    q += e2;
    q += e3;
  }
}

// The last p % 4 columns, with the points in the lanes: dT holds the
// residuals transposed (coordinate k of point l at dT[4 k + l]).
inline __attribute__((always_inline)) void add_last_columns(int p, int j0, const double* dT,
                                                            const double* S_inv, Lanes& q) {
  const int r = p - j0;
  Lanes t[3] = {};
  for (int k = 0; k < p; ++k) {
    const Lanes dk = QV_LANES(dT + 4 * k);
    const double* s = S_inv + static_cast<long long>(k) * p + j0;
    for (int u = 0; u < r; ++u) t[u] += dk * s[u];
  }
  for (int u = 0; u < r; ++u) q += t[u] * QV_LANES(dT + 4 * (j0 + u));
}

// density_body's results for p >= kWideFrom. residual(i, row) writes point i
// minus the mean into row[0..p); resid holds 8 x p doubles: the four rows,
// then their transpose.
template <typename Residual>
inline __attribute__((always_inline)) void density_wide_body(int N, int p, Residual residual,
                                                             const double* S_inv, double c,
                                                             double* dens, double* resid) {
  double* d = resid;
  double* dT = resid + kWidePoints * p;
  const int j_last = p - p % 4;
  for (int i0 = 0; i0 < N; i0 += kWidePoints) {
    const int n = N - i0 < kWidePoints ? N - i0 : kWidePoints;
    // Lanes past the last point repeat it; their results are dropped.
    for (int l = 0; l < kWidePoints; ++l) residual(i0 + (l < n ? l : n - 1), d + l * p);
    Lanes q = {};
    int j0 = 0;
    for (; j0 + 8 <= j_last; j0 += 8) add_column_tile<2>(p, d, S_inv, j0, q);
    if (j_last - j0 == 4) add_column_tile<1>(p, d, S_inv, j0, q);
    if (j_last < p) {
      for (int k = 0; k < p; ++k)
        for (int l = 0; l < kWidePoints; ++l) dT[4 * k + l] = d[l * p + k];
      add_last_columns(p, j_last, dT, S_inv, q);
    }
    for (int l = 0; l < n; ++l) dens[i0 + l] = std::exp(-q[l] * 0.5) * c;
  }
}

__attribute__((target_clones("avx2", "default")))
void density_of_rows(int N, int p, Matrix X, const double* mean, const double* S_inv, double c,
                     double* dens, double* resid) {
  if (p >= kWideFrom) {
    density_wide_body(N, p, [X, p, mean](int i, double* row) { quorvel::subtract(p, X[i], mean, row); },
                      S_inv, c, dens, resid);
    return;
  }
  density_body(N, p, [X](int i, int k) { return X[i][k]; }, mean, S_inv, c, dens, resid);
}

__attribute__((target_clones("avx2", "default")))
void density_of_columns(int N, int p, const double* X, const double* mean, const double* S_inv,
                        double c, double* dens, double* resid) {
  if (p >= kWideFrom) {
    density_wide_body(N, p,
                      [X, N, p, mean](int i, double* row) {
                        for (int k = 0; k < p; ++k) row[k] = X[i + static_cast<long long>(k) * N] - mean[k];
                      },
                      S_inv, c, dens, resid);
    return;
  }
  density_body(N, p, [X, N](int i, int k) { return X[i + static_cast<long long>(k) * N]; }, mean,
               S_inv, c, dens, resid);
}

}  // namespace

namespace quorvel {

int density_setup(int p, Matrix S, double* S_inv, double* c) {
  OwnedMatrix inv(p, p);
  cp_mat_mat(p, p, S, inv.get());
  // The determinant comes from the caller's S; the copy is only inverted.
  const double det = covmat_det(p, S);
  if (det == 0.0 || std::isinf(det)) return 1;  // zero or infinite determinant
  // A matrix can be exactly singular although its eigenvalue product is not
  // zero: that is a rejected covariance too.
  if (covmat_inverse_inplace(p, inv.get()) != 0) return 1;
  const double P = std::pow(6.283185307179586, static_cast<double>(p) * 0.5);
  const double R = std::sqrt(det);
  *c = 1.0 / (P * R);  // one reciprocal; each density multiplies by it
  for (int k = 0; k < p; ++k) cp_vec_vec(p, inv[k], S_inv + static_cast<long long>(k) * p);
  return 0;
}

void density_rows(int N, int p, Matrix X, const double* mean, const double* S_inv, double c,
                  double* dens, double* resid) {
  density_of_rows(N, p, X, mean, S_inv, c, dens, resid);
}

void density_columns(int N, int p, const double* X, const double* mean, const double* S_inv,
                     double c, double* dens, double* resid) {
  density_of_columns(N, p, X, mean, S_inv, c, dens, resid);
}

}  // namespace quorvel

extern "C" {

int dmvnorm(int N, int p, Matrix X, Vector mean, Matrix S, double* dens) {
  quorvel::OwnedVector S_inv(p * p);
  double c;
  // A rejected covariance leaves dens untouched.
  if (quorvel::density_setup(p, S, S_inv.get(), &c) != 0) return 1;
  quorvel::OwnedVector resid(p * quorvel::kDensityBlock);
  quorvel::density_rows(N, p, X, mean, S_inv.get(), c, dens, resid.get());
  return 0;
}

}  // extern "C"
