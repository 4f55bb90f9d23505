// The tied family: one full covariance shared by every component or state; its M-step's pooled scatter.
#include "toolkit/math.hpp"
#include "density/family.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/shrinkage.hpp"
#include "toolkit/threads.hpp"

#include <cmath>

namespace {

using quorvel::Lanes;
using quorvel::rank_block;
using quorvel::round_up;
using quorvel::store_lanes;

// Every entry (a, b), a <= b, takes (r * c_a) * c_b pair after pair, the pairs in the
// order point by point and, within a point, component by component; blocks of
// pairs go by in that order and every tile takes a block's pairs in order.
// acc (P4 x P8), c (B x P8) and rc (B x P4) are scratch whose padding is
// zero. Only the rows a of the tiles r0..r1-1 (four rows a tile) are summed,
// and only their entries (a, b) and (b, a) of T written, so workers with
// tiles of their own write entries of their own.
// Reference twin: qvref::tied_scatter_reference.
template <class L>
QV_INLINE void tied_scatter_kernel_body(int N, const double* const* X, const double* const* R, int K, int p,
                                 Matrix mu, double* T, double* acc, double* c, double* rc, int r0, int r1) {
  const int P4 = round_up(p, 4), P8 = round_up(p, 8), B = rank_block(p);
  for (long long e = 0; e < static_cast<long long>(P4) * P8; ++e) acc[e] = 0.0;
  // Only the tiles holding an entry a <= b: the ones below are mirrored.
  auto flush = [&](int nb) __attribute__((always_inline)) {
    for (int a0 = 4 * r0; a0 < 4 * r1; a0 += 4)
      for (int b0 = a0 / 8 * 8; b0 < P8; b0 += 8)
        quorvel::add_rank_tile<L, 4, 8 / L::width>(nb, c + b0, P8, rc + a0, P4, acc + static_cast<long long>(a0) * P8 + b0);
  };
  int nb = 0;
  for (int i = 0; i < N; ++i) {
    const double* x = X[i];
    for (int k = 0; k < K; ++k) {
      const double r = R[i][k];
      const double* m = mu[k];
      double* cl = c + static_cast<long long>(nb) * P8;
      double* rcl = rc + static_cast<long long>(nb) * P4;
      int a = 0;
      for (; a + 4 <= p; a += 4) {
        const Lanes ca = QV_LANES(x + a) - QV_LANES(m + a);
        store_lanes(cl + a, ca);
        store_lanes(rcl + a, r * ca);
      }
      for (; a < p; ++a) {
        cl[a] = x[a] - m[a];
        rcl[a] = r * cl[a];
      }
      if (++nb == B) {
        flush(nb);
        nb = 0;
      }
    }
  }
  if (nb > 0) flush(nb);
  for (int a = 4 * r0; a < p && a < 4 * r1; ++a)
    for (int b = a; b < p; ++b) {
      const double v = acc[static_cast<long long>(a) * P8 + b];
      T[static_cast<long long>(a) * p + b] = v;
      T[static_cast<long long>(b) * p + a] = v;
    }
}
QV_PATHS(void, tied_scatter_kernel, (int N, const double* const* X, const double* const* R, int K,
         int p, Matrix mu, double* T, double* acc, double* c, double* rc, int r0, int r1), (N, X, R, K, p, mu,
         T, acc, c, rc, r0, r1))

// ZT[j][l] = sum over i <= j of XT[i][l] * U[i][j] for the points of a chunk;
// each lane one point's sum in
// ascending i from +0.0, family_vectors<L>() vectors of points side by side.
// Reference twin: qvref::tied_whiten_reference, point by point.
template <class L>
QV_INLINE void tied_whiten_chunk_body(int n, int p, const double* XT, const double* U, double* ZT) {
  constexpr int ld = quorvel::kFamilyChunk;
  typedef typename L::V V;
  constexpr int G = quorvel::family_vectors<L>(), W = L::width;
  for (int l0 = 0; l0 < n; l0 += G * W)
    for (int j = 0; j < p; ++j) {
      V s[G];
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) s[g] = V{};
      for (int i = 0; i <= j; ++i) {
        const double u = U[static_cast<long long>(i) * p + j];
        const double* x = XT + static_cast<long long>(i) * ld + l0;
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) s[g] = s[g] + QV_LOAD(V, x + W * g) * u;
      }
      double* z = ZT + static_cast<long long>(j) * ld + l0;
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) quorvel::store_vector(z + W * g, s[g]);
    }
}

}  // namespace

namespace quorvel {

void tied_scatter(const WeightedPoints& pts, int K, int p, Matrix mu, double* T, int threads) {
  const int P4 = round_up(p, 4), P8 = round_up(p, 8), B = rank_block(p);
  // Every entry's sum is its own: the workers take runs of tiles of four rows,
  // each going over every pair on scratch of its own (the rows nearer the top
  // hold more entries, so the runs are claimed as workers become free).
  const int tiles = P4 / 4;
  split_tasks(
      worker_count(threads, tiles, 1), tiles,
      [&](long long r0, long long r1, int) {
        OwnedVector acc(P4 * P8), c(B * P8), rc(B * P4);
        // The padding columns of the residual rows are never written.
        cp_const_vec(B * P8, 0.0, c.get());
        cp_const_vec(B * P4, 0.0, rc.get());
        tied_scatter_kernel(pts.N, pts.x, pts.r, K, p, mu, T, acc.get(), c.get(), rc.get(), static_cast<int>(r0),
                            static_cast<int>(r1));
      },
      2);
}

// The pooled scatter over the number of points, entry by entry (no entry is
// mirrored from the other triangle), then the full model's shrinkage.
void tied_covariance(double n, int p, const double* T, double lambda, Matrix S) {
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) S[a][b] = T[static_cast<long long>(a) * p + b] / n;
  shrink_toward_identity(p, lambda, S);
}

// S = R'R, R upper triangular, row by row: R[j][j] = sqrt(S[j][j] - the
// sum over l < j of R[l][j]^2), R[j][c] = (S[j][c] - the sum over l < j of
// R[l][j] * R[l][c]) / R[j][j] for c > j, every sum ascending from +0.0; only
// the upper triangle of S is read. Then U = R^-1 column by column, from the
// diagonal up: U[c][c] = 1 / R[c][c], U[r][c] = -(the sum over r < l <= c of
// R[r][l] * U[l][c], ascending l from +0.0) / R[r][r]. Written out so the bits
// do not depend on the machine's LAPACK. A pivot that is not a positive
// finite number (S not positive definite, or NaN) rejects S.
int tied_prepare(int p, Matrix S, double* U, double* logc) {
  OwnedVector R(p * p);
  const long long P = p;
  for (long long e = 0; e < P * P; ++e) R[static_cast<int>(e)] = 0.0;
  double L = 0.0;
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int l = 0; l < j; ++l) s += R[l * p + j] * R[l * p + j];
    const double pivot = S[j][j] - s;
    if (!usable_variance(pivot)) return 1;
    const double r = std::sqrt(pivot);
    R[j * p + j] = r;
    L += quorvel::math_log(r);
    for (int c = j + 1; c < p; ++c) {
      double t = 0.0;
      for (int l = 0; l < j; ++l) t += R[l * p + j] * R[l * p + c];
      R[j * p + c] = (S[j][c] - t) / r;
    }
  }
  for (long long e = 0; e < P * P; ++e) U[e] = 0.0;
  for (int c = 0; c < p; ++c) {
    U[c * P + c] = 1.0 / R[c * p + c];
    for (int r = c - 1; r >= 0; --r) {
      double t = 0.0;
      for (int l = r + 1; l <= c; ++l) t += R[r * p + l] * U[l * P + c];
      U[r * P + c] = -t / R[r * p + r];
    }
  }
  *logc = -0.5 * (static_cast<double>(p) * quorvel::math_log(6.283185307179586) + 2.0 * L);
  return 0;
}

void tied_whiten(int p, const double* x, const double* U, double* z) {
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int l = 0; l <= j; ++l) s += x[l] * U[static_cast<long long>(l) * p + j];
    z[j] = s;
  }
}

QV_PATHS(void, tied_whiten_chunk, (int n, int p, const double* XT, const double* U, double* ZT),
         (n, p, XT, U, ZT))

namespace {

// One full covariance shared by every component: p x p parameters, U = R^-1
// as constants (S = R'R), points and means whitened by U, q the spherical sum
// of the whitened residuals; one log constant for every component.
class TiedFamily : public CovarianceFamily {
 public:
  int rows(int, int p) const override { return p; }
  int columns(int, int p) const override { return p; }
  long long free_parameters(long long, long long p) const override { return p * (p + 1) / 2; }
  long long constants(int, int p) const override { return static_cast<long long>(p) * p; }
  int prepare(int K, int p, Matrix par, double* c, double* logc) const override {
    double lc = 0.0;
    if (tied_prepare(p, par, c, &lc) != 0) return 1;
    for (int k = 0; k < K; ++k) logc[k] = lc;
    return 0;
  }
  bool whitens() const override { return true; }
  void whiten_chunk(int n, int p, const double* XT, const double* c, double* ZT) const override {
    tied_whiten_chunk(n, p, XT, c, ZT);
  }
  void whiten(int p, const double* x, const double* c, double* z) const override { tied_whiten(p, x, c, z); }
  void forms(int, int n, int p, const double* ZT, const double* mean, const double*, double* q) const override {
    spherical_forms(n, p, ZT, kFamilyChunk, mean, q);
  }
  // One covariance of every component: with a component lost there is none to pool.
  void m_step(const WeightedPoints& pts, int K, int fitted, int p, Matrix mu, const double*, double lambda,
              Matrix par, int threads) const override {
    if (fitted < K) return;
    OwnedVector T(p * p);
    tied_scatter(pts, K, p, mu, T.get(), threads);
    tied_covariance(pts.count > 0.0 ? pts.count : static_cast<double>(pts.N), p, T.get(), lambda, par);
  }
  // total = weights[0] + ... from +0.0, w_k = weights[k] / total,
  // T[a][b] = w_0 * S_0[a][b] + w_1 * S_1[a][b] + ... from +0.0, and
  // out[a][b] = (T[a][b] + T[b][a]) / 2 (p x p, column-major).
  // Reference twin: qvref::tied (tests/reference/criteria.hpp).
  bool project_full(int K, int p, const double* S, const double* weights, double* out) const override {
    const long long pp2 = static_cast<long long>(p) * p;
    double total = 0.0;
    for (int k = 0; k < K; ++k) total += weights[k];
    OwnedVector T(static_cast<int>(pp2));
    for (long long e = 0; e < pp2; ++e) T[static_cast<int>(e)] = 0.0;
    for (int k = 0; k < K; ++k) {
      const double w = weights[k] / total;
      const double* Sk = S + pp2 * k;
      for (long long e = 0; e < pp2; ++e) T[static_cast<int>(e)] += w * Sk[e];
    }
    for (int b = 0; b < p; ++b)
      for (int a = 0; a < p; ++a)
        out[a + static_cast<long long>(b) * p] = (T[a + b * p] + T[b + a * p]) / 2.0;
    return true;
  }
};

}  // namespace

QV_FAMILY(TiedFamily, "tied", 3);

}  // namespace quorvel
