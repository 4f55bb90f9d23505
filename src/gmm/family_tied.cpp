// The tied family: one full covariance shared by every component or state; its M-step's pooled scatter.
#include "gmm/family.hpp"
#include "toolkit/paths.hpp"

namespace {

using quorvel::Lanes;
using quorvel::store_lanes;

inline int round_up(int n, int m) { return (n + m - 1) / m * m; }

// Pairs (point, component) of one block: their residual rows (P8 doubles)
// and scaled residual rows (P4) stay in L1 while every tile takes them.
inline int pair_block(int p) {
  const int B = 3072 / (round_up(p, 4) + round_up(p, 8));
  return B < 16 ? 16 : (B > 256 ? 256 : B);
}

// Adds the block's terms rc[a] * c[b] to a 4 x 8 tile of the pooled sums,
// held in registers while the nb pairs go by in order. c points at column b0
// of the first pair's residual row (P8 apart), rc at its row a0 (P4 apart),
// acc at entry (a0, b0) of the sums (rows P8 apart).
inline __attribute__((always_inline)) void add_pair_tile(int nb, const double* c, int P8,
                                                         const double* rc, int P4, double* acc) {
  Lanes s[4][2];
#pragma GCC unroll 4
  for (int u = 0; u < 4; ++u) {
    s[u][0] = QV_LANES(acc + static_cast<long long>(u) * P8);
    s[u][1] = QV_LANES(acc + static_cast<long long>(u) * P8 + 4);
  }
  for (int l = 0; l < nb; ++l) {
    const Lanes c0 = QV_LANES(c + static_cast<long long>(l) * P8);
    const Lanes c1 = QV_LANES(c + static_cast<long long>(l) * P8 + 4);
    const double* r = rc + static_cast<long long>(l) * P4;
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) {
      s[u][0] = s[u][0] + r[u] * c0;
      s[u][1] = s[u][1] + r[u] * c1;
    }
  }
#pragma GCC unroll 4
  for (int u = 0; u < 4; ++u) {
    store_lanes(acc + static_cast<long long>(u) * P8, s[u][0]);
    store_lanes(acc + static_cast<long long>(u) * P8 + 4, s[u][1]);
  }
}

// Every entry (a, b) takes (r * c_a) * c_b pair after pair, the pairs in the
// order point by point and, within a point, component by component; blocks of
// pairs go by in that order and every tile takes a block's pairs in order.
// acc (P4 x P8), c (B x P8) and rc (B x P4) are scratch whose padding is
// zero. Twin: tied_scatter_reference.
QV_INLINE void tied_scatter_kernel_body(int N, const double* const* X, const double* const* R, int K, int p,
                                 Matrix mu, double* T, double* acc, double* c, double* rc) {
  const int P4 = round_up(p, 4), P8 = round_up(p, 8), B = pair_block(p);
  for (long long e = 0; e < static_cast<long long>(P4) * P8; ++e) acc[e] = 0.0;
  auto flush = [&](int nb) __attribute__((always_inline)) {
    for (int a0 = 0; a0 < P4; a0 += 4)
      for (int b0 = 0; b0 < P8; b0 += 8)
        add_pair_tile(nb, c + b0, P8, rc + a0, P4, acc + static_cast<long long>(a0) * P8 + b0);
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
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) T[static_cast<long long>(a) * p + b] = acc[static_cast<long long>(a) * P8 + b];
}
QV_PATHS(void, tied_scatter_kernel, (int N, const double* const* X, const double* const* R, int K,
         int p, Matrix mu, double* T, double* acc, double* c, double* rc), (N, X, R, K, p, mu, T, acc,
         c, rc))

}  // namespace

namespace quorvel {

void tied_scatter(const WeightedPoints& pts, int K, int p, Matrix mu, double* T) {
  const int P4 = round_up(p, 4), P8 = round_up(p, 8), B = pair_block(p);
  OwnedVector acc(P4 * P8), c(B * P8), rc(B * P4);
  // The padding columns of the residual rows are never written.
  cp_const_vec(B * P8, 0.0, c.get());
  cp_const_vec(B * P4, 0.0, rc.get());
  tied_scatter_kernel(pts.N, pts.x, pts.r, K, p, mu, T, acc.get(), c.get(), rc.get());
}

// The pooled scatter over the number of points, entry by entry (no entry is
// mirrored from the other triangle), then the full model's shrinkage.
void tied_covariance(int N, int p, const double* T, double lambda, Matrix S) {
  const double n = static_cast<double>(N);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) S[a][b] = T[static_cast<long long>(a) * p + b] / n;
  if (lambda > 0.0) {
    const double keep = 1.0 - lambda;
    for (int a = 0; a < p; ++a) {
      mult_const_vec(p, keep, S[a]);
      S[a][a] = S[a][a] + lambda;
    }
  }
}

SharedSlices::SharedSlices(int K, Matrix S)
    : slices_(static_cast<Array3>(std::malloc(sizeof(Matrix) * static_cast<std::size_t>(K > 0 ? K : 1)))) {
  for (int k = 0; k < K; ++k) slices_[k] = S;
}

}  // namespace quorvel
