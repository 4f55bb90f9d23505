// EM learning of Gaussian mixtures with validation-based early stopping, and its host entry.
// Fast path: this file's M-step kernels, the loop in learn/em.hpp; order: qvref::m_step, normalise and shrink,
// tests/reference/reference.hpp.
#include "toolkit/math.hpp"
#include "learn/learn.hpp"
#include "gmm/gmm.hpp"
#include "gmm/mixture.hpp"
#include "learn/prior.hpp"
#include "toolkit/lanes.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/shrinkage.hpp"
#include "toolkit/threads.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

using quorvel::LaneGroup;
using quorvel::Lanes;
using quorvel::lane_groups;

// Components advance a lane group at a time, one per lane: every sum of the
// M-step is over the points, so the group's sums of one entry are independent
// and each lane keeps the scalar order. A last partial group pads its lanes
// with zero responsibilities and zero means; their results are never read.
constexpr int kGroup = quorvel::kLanes;

// The responsibilities of components 4g..4g+3 of one point, zeros past K.
// Written through a reference: a returned vector draws g++'s calling-convention
// note wherever AVX is not enabled.
inline __attribute__((always_inline)) void group_of(const double* r, int K, int g, Lanes& v) {
  const int k0 = g * kGroup;
  if (k0 + kGroup <= K) {
    v = QV_LANES(r + k0);
    return;
  }
  v = Lanes{};
  for (int q = 0; k0 + q < K; ++q) v[q] = r[k0 + q];
}

// Points of one block of the covariance pass: their residuals and scaled
// residuals for one group of components (2 x B x p lanes) stay in L1 while
// every tile of accumulators takes them.
inline int scatter_block(int p) {
  const int B = 256 / (p > 0 ? p : 1);
  return B < 8 ? 8 : (B > 64 ? 64 : B);
}

// Adds the block's terms to an RA x RB tile of entries (a0.., b0..) of one
// group's accumulators, held in registers while the nb points go by in order:
// each entry still takes (r * c_a) * c_b point after point.
template <int RA, int RB>
inline __attribute__((always_inline)) void add_tile(int nb, int p, const double* c, const double* rc,
                                                    double* acc, int a0, int b0) {
  Lanes s[RA][RB];
#pragma GCC unroll 4
  for (int u = 0; u < RA; ++u)
#pragma GCC unroll 4
    for (int v = 0; v < RB; ++v)
      s[u][v] = QV_LANES(acc + (static_cast<long long>(a0 + u) * p + b0 + v) * kGroup);
  for (int l = 0; l < nb; ++l) {
    const double* cl = c + static_cast<long long>(l) * p * kGroup;
    const double* rcl = rc + static_cast<long long>(l) * p * kGroup;
    Lanes ra[RA];
#pragma GCC unroll 4
    for (int u = 0; u < RA; ++u) ra[u] = QV_LANES(rcl + (a0 + u) * kGroup);
#pragma GCC unroll 4
    for (int v = 0; v < RB; ++v) {
      const Lanes cb = QV_LANES(cl + (b0 + v) * kGroup);
#pragma GCC unroll 4
      for (int u = 0; u < RA; ++u) s[u][v] += ra[u] * cb;
    }
  }
#pragma GCC unroll 4
  for (int u = 0; u < RA; ++u)
#pragma GCC unroll 4
    for (int v = 0; v < RB; ++v)
      quorvel::store_lanes(acc + (static_cast<long long>(a0 + u) * p + b0 + v) * kGroup, s[u][v]);
}

// Columns of a group tile: four, or as many as the path's registers hold
// beside the rows' lanes, a group's lanes taking kLanes / L::width registers.
template <class L, int RA>
constexpr int group_tile_columns() {
  constexpr int per = L::width < kGroup ? kGroup / L::width : 1;
  constexpr int most = quorvel::tile_sums<L>() / (per * RA);
  return most < 4 ? (most < 1 ? 1 : most) : 4;
}

// Rows a0..a0+RA-1 of one group's accumulators, in tiles of the widest
// columns and a narrower last one.
template <class L, int RA>
inline __attribute__((always_inline)) void add_rows(int nb, int p, const double* c, const double* rc,
                                                    double* acc, int a0) {
  constexpr int RB = group_tile_columns<L, RA>();
  int b0 = 0;
  for (; b0 + RB <= p; b0 += RB) add_tile<RA, RB>(nb, p, c, rc, acc, a0, b0);
  if (b0 < p)
    quorvel::with_width<RB>(p - b0, [&](auto W) __attribute__((always_inline)) {
      add_tile<RA, decltype(W)::value>(nb, p, c, rc, acc, a0, b0);
    });
}

// Points of one block of the total and mean sums: their rows stay in L1
// while every tile of sums takes them.
constexpr int kMeanBlock = 128;

// Sums of one tile, held in registers while the nb points go by in order:
// the totals tw (when tw is not null) and the mean sums tm[u] of coordinates
// j0..j0+JT-1 (rows rowstep apart), of the components whose responsibilities
// the point's group vector gives (get(l, v): V of point l). Each sum takes
// x[j] * r point after point.
template <class V, int JT, class Get>
inline __attribute__((always_inline)) void add_mean_tile(int nb, Matrix X, int j0, double* tw, double* tm,
                                                         long long rowstep, Get&& get) {
  V s[JT], t{};
#pragma GCC unroll 16
  for (int u = 0; u < JT; ++u) s[u] = QV_LOAD(V, tm + u * rowstep);
  if (tw != nullptr) t = QV_LOAD(V, tw);
  for (int l = 0; l < nb; ++l) {
    V r;
    get(l, r);
    if (tw != nullptr) t = t + r;
    const double* x = X[l] + j0;
#pragma GCC unroll 16
    for (int u = 0; u < JT; ++u) s[u] = s[u] + x[u] * r;
  }
#pragma GCC unroll 16
  for (int u = 0; u < JT; ++u) quorvel::store_vector(tm + u * rowstep, s[u]);
  if (tw != nullptr) quorvel::store_vector(tw, t);
}

// The coordinates j0..j1-1 of one tile row of groups, in tiles of JT and a
// narrower last one; the totals go with the first tile when j0 is 0 (and
// alone when there are no coordinates).
template <class V, int JT, class Get>
inline __attribute__((always_inline)) void add_mean_tiles(int nb, Matrix X, int j0, int j1, double* w, double* m,
                                                          long long rowstep, Get&& get) {
  double* tw = j0 == 0 ? w : nullptr;
  if (j0 >= j1) {
    if (tw == nullptr) return;
    V t = QV_LOAD(V, tw);
    for (int l = 0; l < nb; ++l) {
      V r;
      get(l, r);
      t = t + r;
    }
    quorvel::store_vector(tw, t);
    return;
  }
  int j = j0;
  for (; j + JT <= j1; j += JT) {
    add_mean_tile<V, JT>(nb, X, j, tw, m + j * rowstep, rowstep, get);
    tw = nullptr;
  }
  if (j < j1)
    quorvel::with_width<JT>(j1 - j, [&](auto W) __attribute__((always_inline)) {
      add_mean_tile<V, decltype(W)::value>(nb, X, j, tw, m + j * rowstep, rowstep, get);
    });
}

// Mean sums a tile holds: as many as the path's registers hold beside the
// responsibilities, the totals and the products, at most sixteen.
template <class L, int Doubles>
constexpr int mean_tile_rows() {
  constexpr int per = L::width < Doubles ? Doubles / L::width : 1;
  constexpr int most = quorvel::tile_sums<L>() / per - 2;
  return most < 1 ? 1 : (most > 16 ? 16 : most);
}

// The total and mean sums of the components of groups g0..g1-1: w[g] lanes
// and m[j][g] lanes (a component's lane at LaneGroup::at of its vector) for
// the coordinates j0..j1-1, the totals only with j0 = 0, each summed over the
// points in order. The caller starts every sum at +0.0 (zero_totals_and_means)
// and may hand the points over in runs, in order. Totals are summed for all K
// components, as the caller needs them to find the first empty one. Blocks of
// points go by in order, and in each block every tile of sums takes the
// block's points in order; on 512-bit lanes two groups side by side make one
// vector.
// Reference twin: the totals and means of qvref::m_step.
template <class L>
QV_INLINE void add_totals_and_means_body(int N, int K, int g0, int g1, int j0, int j1, Matrix X, Matrix resp,
                                         double* w, double* m) {
  const int G = lane_groups(K);
  if constexpr (L::width != 2 * kGroup) {
    // The sums in memory, point by point: on the narrower paths the tiles
    // measured no faster.
    for (int i = 0; i < N; ++i) {
      const double* x = X[i];
      const double* r = resp[i];
      for (int g = g0; g < g1; ++g) {
        Lanes rg;
        group_of(r, K, g, rg);
        if (j0 == 0) quorvel::store_lanes(w + g * kGroup, QV_LANES(w + g * kGroup) + rg);
        for (int j = j0; j < j1; ++j) {
          double* mj = m + (static_cast<long long>(j) * G + g) * kGroup;
          quorvel::store_lanes(mj, QV_LANES(mj) + x[j] * rg);
        }
      }
    }
    return;
  }
  const long long rowstep = static_cast<long long>(G) * kGroup;
  for (int i0 = 0; i0 < N; i0 += kMeanBlock) {
    const int nb = N - i0 < kMeanBlock ? N - i0 : kMeanBlock;
    const Matrix Xb = X + i0, Rb = resp + i0;
    int g = g0;
    if constexpr (L::width == 2 * kGroup) {
      typedef typename L::V V;
      for (; g + 2 <= g1; g += 2) {
        const int k0 = g * kGroup;
        const bool whole = k0 + 2 * kGroup <= K;
        add_mean_tiles<V, mean_tile_rows<L, 2 * kGroup>()>(
            nb, Xb, j0, j1, w + k0, m + k0, rowstep, [&](int l, V& r) __attribute__((always_inline)) {
              // Zeros past K, as group_of gives them.
              if (whole) {
                r = QV_LOAD(V, Rb[l] + k0);
                return;
              }
              r = V{};
              for (int q = 0; k0 + q < K; ++q) r[q] = Rb[l][k0 + q];
            });
      }
    }
    for (; g < g1; ++g)
      add_mean_tiles<Lanes, mean_tile_rows<L, kGroup>()>(
          nb, Xb, j0, j1, w + g * kGroup, m + g * kGroup, rowstep,
          [&](int l, Lanes& r) __attribute__((always_inline)) { group_of(Rb[l], K, g, r); });
  }
}
QV_PATHS(void, add_totals_and_means, (int N, int K, int g0, int g1, int j0, int j1, Matrix X, Matrix resp,
         double* w, double* m), (N, K, g0, g1, j0, j1, X, resp, w, m))

// Starts the sums that add_totals_and_means adds to at +0.0.
void zero_totals_and_means(int K, int g0, int g1, int j0, int j1, double* w, double* m) {
  const int G = lane_groups(K);
  for (int g = g0; g < g1; ++g) {
    if (j0 == 0) cp_const_vec(kGroup, 0.0, w + g * kGroup);
    for (int j = j0; j < j1; ++j) cp_const_vec(kGroup, 0.0, m + (static_cast<long long>(j) * G + g) * kGroup);
  }
}


// Adds every point's terms (r * c_a) * c_b to the p x p accumulators of the
// groups g0..g1-1 of components (group g's entry (a, b) at acc[((g p + a) p +
// b) 4 + lane]), c being the point minus the component's mean (mu_t[j][g]
// lanes). Blocks of points go by in order, and within a block each tile of
// entries takes the points in order, so every entry sums in point order.
// c and rc hold B x p lanes of scratch.
// Reference twin: the covariance sums of qvref::m_step.
template <class L>
QV_INLINE void add_scatter_body(int N, int p, int K, int g0, int g1, Matrix X, Matrix resp,
                                const double* mu_t, double* acc, double* c, double* rc) {
  const int Gall = lane_groups(K);
  const int B = scatter_block(p);
  const long long pp = static_cast<long long>(p) * p;
  for (int i0 = 0; i0 < N; i0 += B) {
    const int nb = N - i0 < B ? N - i0 : B;
    for (int g = g0; g < g1; ++g) {
      for (int l = 0; l < nb; ++l) {
        const double* x = X[i0 + l];
        Lanes r;
        group_of(resp[i0 + l], K, g, r);
        double* cl = c + static_cast<long long>(l) * p * kGroup;
        double* rcl = rc + static_cast<long long>(l) * p * kGroup;
        for (int a = 0; a < p; ++a) {
          const Lanes ca = x[a] - QV_LANES(mu_t + (static_cast<long long>(a) * Gall + g) * kGroup);
          quorvel::store_lanes(cl + a * kGroup, ca);
          quorvel::store_lanes(rcl + a * kGroup, r * ca);
        }
      }
      double* S = acc + g * pp * kGroup;
      int a0 = 0;
      // Two rows a tile where the path's registers hold them.
      constexpr int RA = group_tile_columns<L, 2>() >= 3 ? 2 : 1;
      for (; a0 + RA <= p; a0 += RA) add_rows<L, RA>(nb, p, c, rc, S, a0);
      if (a0 < p) add_rows<L, 1>(nb, p, c, rc, S, a0);
    }
  }
}
QV_PATHS(void, add_scatter, (int N, int p, int K, int g0, int g1, Matrix X, Matrix resp,
         const double* mu_t, double* acc, double* c, double* rc), (N, p, K, g0, g1, X, resp, mu_t, acc,
         c, rc))


// From this many dimensions on, the covariance sums go one component at a
// time, as a product of the block's scaled residuals and residuals with the
// points as the inner dimension: a tile of rows x 8 columns of one
// component's accumulators stays in registers while the block's points go by,
// each load of four residuals serving every row of the tile. Below it the
// four-component lane groups win, as a p x p square is too small to tile.
constexpr int kWideMStepFrom = 12;
// On the AVX-512 path a row of eight columns is one register and a tile of
// eight rows by eight columns is eight of them, so one component at a time
// pays from eight dimensions on (measured). Both layouts sum every entry in
// the same order, so the choice moves no bit.
constexpr int kWideMStepFrom512 = 8;
inline int wide_from() {
  return quorvel::cpu_path() == quorvel::CpuPath::avx512 ? kWideMStepFrom512 : kWideMStepFrom;
}

using quorvel::rank_block;
using quorvel::round_up;

// One point's residuals c = x - m and scaled residuals r c, a vector of the
// path's lanes at a time.
template <class L>
inline __attribute__((always_inline)) void residual_row(int p, const double* x, const double* m, double r, double* cl,
                                                        double* rcl) {
  typedef typename L::V V;
  int a = 0;
  for (; a + L::width <= p; a += L::width) {
    const V ca = QV_LOAD(V, x + a) - QV_LOAD(V, m + a);
    quorvel::store_vector(cl + a, ca);
    quorvel::store_vector(rcl + a, r * ca);
  }
  for (; a < p; ++a) {
    cl[a] = x[a] - m[a];
    rcl[a] = r * cl[a];
  }
}

// The residuals c = x - m (rows of P8) and scaled residuals r c (rows of P4,
// r the point's responsibility of component k) of the nb points of X, a
// vector of the path's lanes at a time: a pass of their own, on the paths
// where add_first_rank_tile measured slower.
template <class L>
inline __attribute__((always_inline)) void wide_residuals(int nb, int p, Matrix X, Matrix resp, int k,
                                                          const double* m, double* c, int P8, double* rc,
                                                          int P4) {
  for (int l = 0; l < nb; ++l) {
    const double* x = X[l];
    const double r = resp[l][k];
    double* cl = c + static_cast<long long>(l) * P8;
    double* rcl = rc + static_cast<long long>(l) * P4;
    residual_row<L>(p, x, m, r, cl, rcl);
  }
}

// The first tile of one component's pass over a block (rows 0..H-1, columns
// 0..W L::width-1) with the block's residuals: each point's residuals
// c = x - m (rows of P8) and scaled residuals r c (rows of P4, r the point's
// responsibility of component k) are made a vector of the path's lanes at a
// time, stored for the other tiles, and taken by this tile while they are at
// hand, so that no pass of their own goes over the block. Each sum still
// takes rc[a] * c[b] point after point.
template <class L, int H, int W>
inline __attribute__((always_inline)) void add_first_rank_tile(int nb, int p, Matrix X, Matrix resp, int k,
                                                               const double* m, double* c, int P8, double* rc,
                                                               int P4, double* acc) {
  typedef typename L::V V;
  V s[H][W];
#pragma GCC unroll 24
  for (int u = 0; u < H; ++u)
#pragma GCC unroll 8
    for (int v = 0; v < W; ++v) s[u][v] = QV_LOAD(V, acc + static_cast<long long>(u) * P8 + v * L::width);
  for (int l = 0; l < nb; ++l) {
    const double* x = X[l];
    const double r = resp[l][k];
    double* cl = c + static_cast<long long>(l) * P8;
    double* rcl = rc + static_cast<long long>(l) * P4;
    residual_row<L>(p, x, m, r, cl, rcl);
    V cv[W];
#pragma GCC unroll 8
    for (int v = 0; v < W; ++v) cv[v] = QV_LOAD(V, cl + v * L::width);
#pragma GCC unroll 24
    for (int u = 0; u < H; ++u)
#pragma GCC unroll 8
      for (int v = 0; v < W; ++v) s[u][v] = s[u][v] + rcl[u] * cv[v];
  }
#pragma GCC unroll 24
  for (int u = 0; u < H; ++u)
#pragma GCC unroll 8
    for (int v = 0; v < W; ++v) quorvel::store_vector(acc + static_cast<long long>(u) * P8 + v * L::width, s[u][v]);
}

// What the first tile of a component's pass needs to make the block's
// residuals (add_first_rank_tile): the block's rows, the component and its mean.
struct BlockRows {
  int p;
  Matrix X, resp;
  int k;
  const double* m;
};

// Columns b0 on of one component's accumulators in tiles of W vectors while
// they last (then of W / 2, down to one vector), the P4 rows of each in the
// fewest tiles whose sums fit the path's registers, of nearly equal even
// heights. With Fresh, the tile at row and column 0 makes the block's
// residuals; without it, they are in c and rc already.
template <class L, int W, bool Fresh>
inline __attribute__((always_inline)) void add_wide_columns(int nb, int P4, int P8, int b0, const BlockRows& rows,
                                                            double* c, double* rc, double* S) {
  constexpr int cols = W * L::width;
  constexpr int most = quorvel::tile_sums<L>() / W / 2 * 2;
  const int pairs = P4 / 2, tiles = (P4 + most - 1) / most, base = pairs / tiles, taller = pairs % tiles;
  for (; b0 + cols <= P8; b0 += cols) {
    int a0 = 0;
    for (int t = 0; t < tiles; ++t) {
      const int h = 2 * (base + (t < taller ? 1 : 0));
      quorvel::with_width<most / 2>(h / 2, [&](auto H) __attribute__((always_inline)) {
        double* acc = S + static_cast<long long>(a0) * P8 + b0;
        if (Fresh && a0 == 0 && b0 == 0)
          add_first_rank_tile<L, 2 * decltype(H)::value, W>(nb, rows.p, rows.X, rows.resp, rows.k, rows.m, c, P8,
                                                            rc, P4, acc);
        else
          quorvel::add_rank_tile<L, 2 * decltype(H)::value, W>(nb, c + b0, P8, rc + a0, P4, acc);
      });
      a0 += h;
    }
  }
  if constexpr (W > 1) add_wide_columns<L, W / 2, Fresh>(nb, P4, P8, b0, rows, c, rc, S);
}

// Column tiles of the widest pass: two vectors of columns, or four where a
// vector is eight doubles and the rows have 32 columns or more (each
// broadcast then serves four products; measured faster at p = 32).
template <class L>
constexpr int widest_columns() {
  return L::width == 8 ? 4 : 2;
}

// add_scatter's sums for p >= wide_from(), one component at a time (components
// k0..k1-1): component
// k's entry (a, b) at acc[(k P4 + a) P8 + b], P4 and P8 being p rounded up to
// multiples of 4 and 8; the padding rows and columns take zero residuals and
// are never read. c (B x P8) and rc (B x P4) are scratch whose padding is zero.
// Rows go in tiles of several vectors of columns (each broadcast serving as
// many products), the tiles taking the block's points in order.
// Reference twin: the covariance sums of qvref::m_step.
template <class L>
QV_INLINE void add_scatter_wide_body(int N, int p, int k0, int k1, Matrix X, Matrix resp, Matrix mu,
                                     double* acc, double* c, double* rc) {
  static_assert(8 % L::width == 0, "whole vectors in a row of P8");
  const int P4 = round_up(p, 4), P8 = round_up(p, 8);
  const int B = rank_block(p);
  for (int i0 = 0; i0 < N; i0 += B) {
    const int nb = N - i0 < B ? N - i0 : B;
    for (int k = k0; k < k1; ++k) {
      const BlockRows rows{p, X + i0, resp + i0, k, mu[k]};
      double* S = acc + static_cast<long long>(k) * P4 * P8;
      if constexpr (L::width == 8) {
        add_wide_columns<L, widest_columns<L>(), true>(nb, P4, P8, 0, rows, c, rc, S);
      } else {
        wide_residuals<L>(nb, p, X + i0, resp + i0, k, mu[k], c, P8, rc, P4);
        add_wide_columns<L, widest_columns<L>(), false>(nb, P4, P8, 0, rows, c, rc, S);
      }
    }
  }
}
QV_PATHS(void, add_scatter_wide, (int N, int p, int k0, int k1, Matrix X, Matrix resp, Matrix mu,
         double* acc, double* c, double* rc), (N, p, k0, k1, X, resp, mu, acc, c, rc))


// Scratch of the M-step, allocated once per fit. With workers, every pass
// goes through the points in runs (run_through_points): the worker of a run
// takes each set of sums (groups of components, or pieces of their
// coordinates, for the totals and means; components, or groups of four below
// wide_from() dimensions, for the covariances) through it, with residual
// blocks of c_size and rc_size doubles that it takes and zeroes itself
// (WorkerBlocks).
struct MStepScratch {
  MStepScratch(int K, int p, int threads)
      : G(lane_groups(K)),
        wide(p >= wide_from()),
        workers(threads > 1 ? (threads < quorvel::kMaxWorkers ? threads : quorvel::kMaxWorkers) : 1),
        c_size(wide ? rank_block(p) * round_up(p, 8) : scatter_block(p) * p * kGroup),
        rc_size(wide ? rank_block(p) * round_up(p, 4) : scatter_block(p) * p * kGroup),
        w(G * kGroup),
        m(p * G * kGroup),
        mu_t(p * G * kGroup),
        acc(1, wide ? K * round_up(p, 4) * round_up(p, 8) : G * kGroup * p * p) {}
  int G;
  bool wide;
  int workers, c_size, rc_size;
  quorvel::OwnedVector w, m, mu_t;
  // On whole cache lines: the sums, whose components (of P4 x P8 entries,
  // whole lines) pass from worker to worker.
  quorvel::WorkerArrays acc;
};

// A worker's residual blocks (c_size doubles, then rc_size), taken and zeroed
// by the worker itself in each pass (the wide pass never writes the padding
// of its rows). Blocks that one thread zeroed once for every worker measured
// twice as slow in each worker as the one-thread pass, at p = 32 on two cores;
// blocks of the worker's own run at the one-thread speed.
struct WorkerBlocks {
  explicit WorkerBlocks(const MStepScratch& s) : store(1, s.c_size + s.rc_size), c(store.of(0)),
                                                 rc(store.of(0) + s.c_size) {
    cp_const_vec(s.c_size + s.rc_size, 0.0, c);
  }
  quorvel::WorkerArrays store;
  double *c, *rc;
};

// Each worker's blocks, made by the worker at its first run of a pass.
class PassBlocks {
 public:
  explicit PassBlocks(const MStepScratch& s) : s_(s) {}
  const WorkerBlocks& of(int worker) {
    if (!blocks_[worker]) blocks_[worker].reset(new WorkerBlocks(s_));
    return *blocks_[worker];
  }

 private:
  const MStepScratch& s_;
  std::unique_ptr<WorkerBlocks> blocks_[quorvel::kMaxWorkers];
};

// The totals and mean sums w and m (add_totals_and_means' layout) of every
// component, on `workers`: sets of one group's coordinates j0..j1-1 (the
// totals with the piece from 0), each summing into lines of its own and
// copied across at the end. A piece keeps at least 4 coordinates, whose sums
// share each point's loads.
void totals_and_means(int N, int K, int p, Matrix X, Matrix resp, int G, int workers, double* w, double* m) {
  int pieces = workers > G ? (workers + G - 1) / G : 1;
  if (pieces > p / 4) pieces = p / 4 > 1 ? p / 4 : 1;
  const int sets = G * pieces;
  workers = quorvel::worker_count(workers, sets, 1);
  const long long run = quorvel::points_per_run(p + K, kMeanBlock);
  auto warm = [&](long long i0, long long i1) { quorvel::fetch_rows(X, p, resp, K, i0, i1); };
  if (workers <= 1) {
    // The same runs, fetched first: the kernel's blocks go by each group's
    // tiles in turn, which the core's own fetching does not follow.
    zero_totals_and_means(K, 0, G, 0, p, w, m);
    quorvel::run_through_points(1, 1, N, run, warm, [&](int, long long i0, long long i1, int) {
      add_totals_and_means(static_cast<int>(i1 - i0), K, 0, G, 0, p, X + i0, resp + i0, w, m);
    });
    return;
  }
  const long long per = static_cast<long long>(p + 1) * G * kGroup;  // a set's copy of w and m
  quorvel::WorkerArrays own(sets, per);
  auto cut = [&](int c) { return static_cast<int>(static_cast<long long>(p) * c / pieces); };
  for (int s = 0; s < sets; ++s)
    zero_totals_and_means(K, s / pieces, s / pieces + 1, cut(s % pieces), cut(s % pieces + 1), own.of(s),
                          own.of(s) + G * kGroup);
  quorvel::run_through_points(workers, sets, N, run, warm, [&](int s, long long i0, long long i1, int) {
    add_totals_and_means(static_cast<int>(i1 - i0), K, s / pieces, s / pieces + 1, cut(s % pieces),
                         cut(s % pieces + 1), X + i0, resp + i0, own.of(s), own.of(s) + G * kGroup);
  });
  for (int s = 0; s < sets; ++s) {
    const int g = s / pieces, j0 = cut(s % pieces), j1 = cut(s % pieces + 1);
    double* ws = own.of(s);
    if (j0 == 0) cp_vec_vec(kGroup, ws + g * kGroup, w + g * kGroup);
    for (int j = j0; j < j1; ++j) {
      const long long e = (static_cast<long long>(j) * G + g) * kGroup;
      cp_vec_vec(kGroup, ws + G * kGroup + e, m + e);
    }
  }
}

// Re-estimates every component from the training responsibilities. Means and
// covariances divide by the unnormalised total responsibility; the weights are
// left as those totals and normalised by the caller. Returns 3 when there are
// no points or a component's total is exactly zero, with the components before
// it re-estimated and it and the ones after it untouched (but for its weight).
// hold (QV_HOLD_ bits): held means keep their values and the covariances are
// taken about them; held covariances are neither estimated nor shrunk.
int m_step(Matrix X, int N, int K, int p, Matrix resp, Vector pi, Matrix mu, Array3 sigma,
           double lambda, MStepScratch& scratch, unsigned hold, const quorvel::MapPrior* map = nullptr) {
  if (K <= 0) return 0;
  pi[0] = 0.0;
  if (N <= 0) return QV_GMM_EMPTY_COMPONENT;  // no training points
  const int G = scratch.G;
  double* w = scratch.w.get();
  double* m = scratch.m.get();
  {
  QV_PHASE(means);
  totals_and_means(N, K, p, X, resp, G, scratch.workers, w, m);
  }
  // Components from the first one that explains no point on are not re-estimated.
  int fitted = K;
  for (int k = 0; k < K; ++k) {
    pi[k] = w[k];
    if (w[k] == 0.0) {
      fitted = k;
      break;
    }
  }
  double* mu_t = scratch.mu_t.get();
  cp_const_vec(p * G * kGroup, 0.0, mu_t);
  for (int k = 0; k < fitted; ++k) {
    const LaneGroup q(k);
    for (int j = 0; j < p; ++j) {
      const long long e = q.at(static_cast<long long>(j) * G + q.group);  // coordinate j of k's group
      if ((hold & QV_HOLD_MEANS) == 0) mu[k][j] = m[e] / w[k];
      mu_t[e] = mu[k][j];
    }
  }
  if ((hold & QV_HOLD_COVARIANCES) != 0) return fitted < K ? QV_GMM_EMPTY_COMPONENT : QV_GMM_OK;
  // The full covariances from here on, in the mixture's order (the other
  // families' M-step is family_m_step, through their strategy in mixture.hpp).
  // Every entry of the square is summed on its own, so (a, b) and (b, a) may
  // differ in the last bit.
  const long long pp = static_cast<long long>(p) * p;
  const int Gfit = lane_groups(fitted);
  double* acc = scratch.acc.of(0);
  const int P4 = round_up(p, 4), P8 = round_up(p, 8);
  // Each component's sums (each group's below wide_from() dimensions) are a
  // set of run_through_points, on lines of their own.
  {
  QV_PHASE(scatter);
  const int sets = scratch.wide ? fitted : Gfit;
  const int workers = quorvel::worker_count(scratch.workers, sets, 1);
  if (scratch.wide) {
    cp_const_vec(fitted * P4 * P8, 0.0, acc);
  } else {
    cp_const_vec(static_cast<int>(Gfit * pp * kGroup), 0.0, acc);
  }
  if (workers <= 1) {
    const WorkerBlocks blocks(scratch);
    if (scratch.wide)
      add_scatter_wide(N, p, 0, fitted, X, resp, mu, acc, blocks.c, blocks.rc);
    else
      add_scatter(N, p, K, 0, Gfit, X, resp, mu_t, acc, blocks.c, blocks.rc);
  } else {
    PassBlocks blocks(scratch);
    const long long run = quorvel::points_per_run(p + K, scratch.wide ? rank_block(p) : scatter_block(p));
    auto warm = [&](long long i0, long long i1) { quorvel::fetch_rows(X, p, resp, K, i0, i1); };
    quorvel::run_through_points(workers, sets, N, run, warm, [&](int s, long long i0, long long i1, int worker) {
      const WorkerBlocks& b = blocks.of(worker);
      const int nb = static_cast<int>(i1 - i0);
      if (scratch.wide)
        add_scatter_wide(nb, p, s, s + 1, X + i0, resp + i0, mu, acc, b.c, b.rc);
      else
        add_scatter(nb, p, K, s, s + 1, X + i0, resp + i0, mu_t, acc, b.c, b.rc);
    });
  }
  }
  for (int k = 0; k < fitted; ++k) {
    Matrix S = sigma[k];
    // Entry (a, b) of component k's sums, in either layout.
    const LaneGroup q(k);
    const double* Sg = scratch.wide ? acc + static_cast<long long>(k) * P4 * P8 : acc + q.at(q.group * pp);
    const long long row = scratch.wide ? P8 : static_cast<long long>(p) * kGroup;
    const long long col = scratch.wide ? 1 : kGroup;
    if (map != nullptr) {
      quorvel::map_full_covariance(*map, w[k], mu[k], Sg, row, col, S);
    } else {
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) S[a][b] = Sg[a * row + b * col] / w[k];
    }
    quorvel::shrink_toward_identity(p, lambda, S);
  }
  if (map != nullptr && (hold & QV_HOLD_MEANS) == 0) quorvel::map_means(*map, fitted, p, w, mu);
  return fitted < K ? QV_GMM_EMPTY_COMPONENT : QV_GMM_OK;
}

// The full family's strategy for MixtureModel: the E-step through gmm_resp
// (GMM_resp with a thread count), the M-step above with its sums in the
// mixture's order, (r * c_a) * c_b.
class FullMixtureCovariances {
 public:
  FullMixtureCovariances(Array3 sigma, int K, int p, int threads)
      : cov_{quorvel::Family::full, sigma, nullptr}, K_(K), p_(p), scratch_(K, p, threads) {}
  const quorvel::Covariances& cov() const { return cov_; }
  // The quadratic forms of every component: p x p products and the residuals.
  static long long work_per_point(int K, int p) {
    return static_cast<long long>(K > 0 ? K : 1) * (static_cast<long long>(p) * p + p + 16);
  }
  int resp(Matrix X, int n, Matrix mu, Vector pi, Matrix resp, double* logdens, int* flags, bool, bool,
           int threads) {
    return quorvel::gmm_resp(X, mu, cov_.full, pi, n, p_, K_, resp, logdens, flags, threads);
  }
  int m_step(Matrix X, int N, Matrix resp, Vector pi, Matrix mu, double lambda, int) {
    return ::m_step(X, N, K_, p_, resp, pi, mu, cov_.full, lambda, scratch_, hold_, map);
  }
  const quorvel::MapPrior* map = nullptr;
  // The held groups (QV_HOLD_ bits); every full covariance divides by its own total.
  void hold(unsigned groups) { hold_ = groups; }
  void count_as(double) {}

 private:
  quorvel::Covariances cov_;
  int K_, p_;
  MStepScratch scratch_;
  unsigned hold_ = 0;
};

}  // namespace

namespace quorvel {

void gmm_learn_host(double* X, double* Xval, int* pN, int* pNval, int* pK, int* pp, double* mu_init,
                    double* sigma_init, double* pi_init, double* lambda, double* tol, double* LLstop,
                    int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
                    double* sigma_out, int* status, const LearnOptions& options, LearnReport* report) {
  const int N = *pN, K = *pK, p = *pp;
  OwnedMatrix mu(K, p);
  OwnedArray3 sigma(K, p, p);
  OwnedRows Xm(N, p);
  cp_vec_mat(K, p, mu_init, mu.get());
  cp_vec_3D(K, p, p, sigma_init, sigma.get());
  cp_vec_vec(K, pi_init, pi_out);  // the core updates the weights in the caller's output
  cp_vec_mat(N, p, X, Xm.get());
  // Without validation points the count is not even read; a negative count
  // allocates nothing, so the core is handed a null Matrix.
  const int Nval = Xval != nullptr ? *pNval : 0;
  OwnedRows Xvalm(Xval != nullptr ? Nval : -1, p);
  if (Xval != nullptr) cp_vec_mat(Nval, p, Xval, Xvalm.get());
  *status = gmm_learn(Xm.get(), Xvalm.get(), N, Nval, K, p, pi_out, mu.get(), sigma.get(), *lambda, *tol, *LLstop,
                      *min_iter, *max_iter, *debug, options, report);
  cp_mat_vec(K, p, mu.get(), mu_out);  // whatever the status
  cp_3D_vec(K, p, p, sigma.get(), sigma_out);
}


int gmm_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu, Array3 sigma,
              double lambda, double tol, double LLstop, int min_iter, int max_iter, int debug,
              const LearnOptions& options, LearnReport* report) {
  if (debug > 0) banner("GMM.learn");
  FullMixtureCovariances cov(sigma, K, p, options.threads);
  MixtureModel<FullMixtureCovariances> model(X, Xval, N, Nval, K, p, pi, mu, cov, lambda, options.threads,
                                             options.poll, options.constraints);
  model.use_map(options.map);
  Snapshot snap(model.validating(), Family::full, K, p, false);
  return run_em(model, snap, StopRules{tol, LLstop, min_iter, max_iter, debug}, kMixtureTexts, options, report);
}

}  // namespace quorvel

extern "C" {

int GMM_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu,
              Array3 sigma, double lambda, double tol, double LLstop, int min_iter, int max_iter,
              int debug) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  return quorvel::gmm_learn(X, Xval, N, Nval, K, p, pi, mu, sigma, lambda, tol, LLstop, min_iter, max_iter,
                            debug, quorvel::LearnOptions{}, nullptr);
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

void GMMlearnR(double* X, double* Xval, int* pN, int* pNval, int* pK, int* pp, double* mu_init,
               double* sigma_init, double* pi_init, double* lambda, double* tol, double* LLstop,
               int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
               double* sigma_out, int* status) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  quorvel::gmm_learn_host(X, Xval, pN, pNval, pK, pp, mu_init, sigma_init, pi_init, lambda, tol, LLstop, min_iter,
                  max_iter, debug, pi_out, mu_out, sigma_out, status, quorvel::LearnOptions{}, nullptr);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  *status = QV_NO_MEMORY;
}

}  // extern "C"
