// Baum-Welch learning over stacked training sequences with validation stopping, and its host entry.
// Fast path: this file's M-step kernels, hmm/hmm_fwbk.cpp's grouped passes and the loop in learn/em.hpp;
// order: qvref::baum_welch_update, tests/reference/reference.hpp.
#include "toolkit/math.hpp"
#include "learn/learn.hpp"
#include "hmm/family_emissions.hpp"
#include "hmm/missing_emissions.hpp"
#include "density/emission_blocks.hpp"
#include "hmm/passes.hpp"
#include "learn/prior.hpp"
#include "toolkit/shrinkage.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/threads.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

bool all_at_least_one(int n, const int* len) {
  for (int s = 0; s < n; ++s)
    if (len[s] < 1) return false;
  return true;
}

// total[i] += M[t][i] for t < T in increasing t, every i: the states' sums
// advance side by side, sixteen of them held in registers while t runs.
// Reference twin: the state totals of qvref::baum_welch_update.
template <class L>
QV_INLINE void add_columns_body(int T, int K, Matrix M, double* total) {
  using quorvel::Lanes;
  int i = 0;
  for (; i + 16 <= K; i += 16) {
    Lanes s0 = QV_LANES(total + i), s1 = QV_LANES(total + i + 4), s2 = QV_LANES(total + i + 8),
          s3 = QV_LANES(total + i + 12);
    for (int t = 0; t < T; ++t) {
      const double* r = M[t] + i;
      s0 = s0 + QV_LANES(r);
      s1 = s1 + QV_LANES(r + 4);
      s2 = s2 + QV_LANES(r + 8);
      s3 = s3 + QV_LANES(r + 12);
    }
    quorvel::store_lanes(total + i, s0);
    quorvel::store_lanes(total + i + 4, s1);
    quorvel::store_lanes(total + i + 8, s2);
    quorvel::store_lanes(total + i + 12, s3);
  }
  for (; i + 4 <= K; i += 4) {
    Lanes s0 = QV_LANES(total + i);
    for (int t = 0; t < T; ++t) s0 = s0 + QV_LANES(M[t] + i);
    quorvel::store_lanes(total + i, s0);
  }
  for (; i < K; ++i) {
    double s0 = total[i];
    for (int t = 0; t < T; ++t) s0 = s0 + M[t][i];
    total[i] = s0;
  }
}
QV_PATHS(void, add_columns, (int T, int K, Matrix M, double* total), (T, K, M, total))


// Posterior totals of one E-step, each receiving its terms sequence by
// sequence and, within a sequence, in increasing t. The transition counts are
// added by the forward-backward pass itself, as each step's pairs are produced.
struct Totals {
  Totals(int K) : K(K), pi_acc(K), state_total(K), A_acc(K, K) {}
  void clear() {
    cp_const_vec(K, 0.0, pi_acc.get());
    cp_const_vec(K, 0.0, state_total.get());
    for (int i = 0; i < K; ++i) cp_const_vec(K, 0.0, A_acc[i]);
  }
  // gamma is the sequence's own T rows, wherever they are held.
  void add_sequence(int T, Matrix gamma) {
    for (int i = 0; i < K; ++i) pi_acc[i] += gamma[0][i];
    add_columns(T, K, gamma, state_total.get());
  }
  int K;
  quorvel::OwnedVector pi_acc, state_total;
  quorvel::OwnedMatrix A_acc;
};

// Stacked observations handled together: their residuals and weights sit in
// L1 scratch while each tile of accumulators stays in registers over all of them.
constexpr int kObs = 32;

using quorvel::kLanes;
using quorvel::LaneGroup;
using quorvel::Lanes;
using quorvel::lane_groups;
using quorvel::store_lanes;

// Every accumulator below holds four states side by side (lanes k0..k0+3 of a
// state group); each lane takes its own terms in observation order.

// s[r][c] += (D[a0+r] * D[b0+c]) * G for each of the nb observations in turn:
// entry (a, b) of the four states' scatter. D holds each observation's p
// residuals as Lanes, G its four weights.
template <int R, int C>
inline __attribute__((always_inline)) void scatter_tile(int nb, int p, int a0, int b0, const double* D,
                                                        const double* G, double* acc) {
  Lanes s[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) s[r][c] = QV_LANES(acc + ((a0 + r) * p + b0 + c) * kLanes);
  for (int l = 0; l < nb; ++l) {
    const double* Dl = D + l * p * kLanes;
    const Lanes g = QV_LANES(G + l * kLanes);
    Lanes db[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) db[c] = QV_LANES(Dl + (b0 + c) * kLanes);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const Lanes da = QV_LANES(Dl + (a0 + r) * kLanes);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) s[r][c] = s[r][c] + (da * db[c]) * g;
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) store_lanes(acc + ((a0 + r) * p + b0 + c) * kLanes, s[r][c]);
}

// Rows a..a_end-1 of the columns b0..b0+C-1, R rows at a time, then the rows left in halving tiles.
template <int R, int C>
inline __attribute__((always_inline)) void scatter_rows(int nb, int p, int a, int a_end, int b0,
                                                        const double* D, const double* G, double* acc) {
  for (; a + R <= a_end; a += R) scatter_tile<R, C>(nb, p, a, b0, D, G, acc);
  if constexpr (R > 1) scatter_rows<R / 2, C>(nb, p, a, a_end, b0, D, G, acc);
}

// Accumulators of four states a tile may hold on the path of L so that they
// fit its registers beside D and G: eight, or the largest power of two that
// fits (a group's four lanes take kLanes / L::width registers).
template <class L>
constexpr int group_tile() {
  constexpr int per = L::width < kLanes ? kLanes / L::width : 1, fit = quorvel::tile_sums<L>() / per;
  return fit >= 8 ? 8 : (fit >= 4 ? 4 : (fit >= 2 ? 2 : 1));
}

// Rows a0..a1-1 of the columns b0..b1-1, the columns in tiles of C, then the
// columns left in halving tiles: at most A accumulators per tile.
template <int A, int C>
inline __attribute__((always_inline)) void scatter_columns(int nb, int p, int a0, int a1, int b0, int b1,
                                                           const double* D, const double* G, double* acc) {
  for (; b0 + C <= b1; b0 += C) scatter_rows<A / C, C>(nb, p, a0, a1, b0, D, G, acc);
  if constexpr (C > 1) scatter_columns<A, C / 2>(nb, p, a0, a1, b0, b1, D, G, acc);
}

// The entries a <= b of the S x S block on the diagonal at b0, each taking
// scatter_tile's term (D[a] * D[b]) * G per observation in turn.
template <int S>
inline __attribute__((always_inline)) void scatter_diagonal(int nb, int p, int b0, const double* D,
                                                            const double* G, double* acc) {
  Lanes s[S][S];
#pragma GCC unroll 4
  for (int a = 0; a < S; ++a)
#pragma GCC unroll 4
    for (int b = a; b < S; ++b) s[a][b] = QV_LANES(acc + ((b0 + a) * p + b0 + b) * kLanes);
  for (int l = 0; l < nb; ++l) {
    const double* Dl = D + (l * p + b0) * kLanes;
    const Lanes g = QV_LANES(G + l * kLanes);
    Lanes d[S];
#pragma GCC unroll 4
    for (int a = 0; a < S; ++a) d[a] = QV_LANES(Dl + a * kLanes);
#pragma GCC unroll 4
    for (int a = 0; a < S; ++a)
#pragma GCC unroll 4
      for (int b = a; b < S; ++b) s[a][b] = s[a][b] + (d[a] * d[b]) * g;
  }
#pragma GCC unroll 4
  for (int a = 0; a < S; ++a)
#pragma GCC unroll 4
    for (int b = a; b < S; ++b) store_lanes(acc + ((b0 + a) * p + b0 + b) * kLanes, s[a][b]);
}

// The entries a <= b of the columns b0..e-1 only: columns in blocks of C
// (then halving), the rows above each block in full tiles and the block's own
// upper triangle.
template <int A, int C>
inline __attribute__((always_inline)) void scatter_upper(int nb, int p, int b0, int e, const double* D,
                                                         const double* G, double* acc) {
  for (; b0 + C <= e; b0 += C) {
    scatter_rows<A / C, C>(nb, p, 0, b0, b0, D, G, acc);
    scatter_diagonal<C>(nb, p, b0, D, G, acc);
  }
  if constexpr (C > 1) scatter_upper<A, C / 2>(nb, p, b0, e, D, G, acc);
}

// Entry (b, a) set to entry (a, b) for every a < b, b in b0..b1-1, of one
// group's sums.
void mirror_upper(int p, double* acc, int b0, int b1) {
  for (int b = b0; b < b1; ++b)
    for (int a = 0; a < b; ++a) store_lanes(acc + (b * p + a) * kLanes, QV_LANES(acc + (a * p + b) * kLanes));
}

// Four states' weights of observation l, zero past the last state.
inline __attribute__((always_inline)) void group_weights(int nb, const double* const* g, int K, int k0,
                                                         double* G) {
  const int nk = K - k0 < kLanes ? K - k0 : kLanes;
  if (nk == kLanes) {
    for (int l = 0; l < nb; ++l) store_lanes(G + l * kLanes, QV_LANES(g[l] + k0));
    return;
  }
  for (int l = 0; l < nb; ++l)
    for (int i = 0; i < kLanes; ++i) G[l * kLanes + i] = i < nk ? g[l][k0 + i] : 0.0;
}

// Adds g[l][k] * x[l][d] for nb stacked observations into the mean sums macc
// (lanes over states: group q, coordinate d at (q * p + d) * 4), in observation order.
template <int C>
inline __attribute__((always_inline)) void mean_columns(int nb, int e, int d0, const double* const* x,
                                                        const double* G, double* macc) {
  for (; d0 + C <= e; d0 += C) {
    Lanes s[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) s[c] = QV_LANES(macc + (d0 + c) * kLanes);
    for (int l = 0; l < nb; ++l) {
      const Lanes g = QV_LANES(G + l * kLanes);
      const double* xl = x[l] + d0;
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) s[c] = s[c] + g * xl[c];
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) store_lanes(macc + (d0 + c) * kLanes, s[c]);
  }
  if constexpr (C > 1) mean_columns<C / 2>(nb, e, d0, x, G, macc);
}

// The mean sums of tasks t0..t1-1: task t is state group t / pieces and its
// coordinates cut[t % pieces] .. cut[t % pieces + 1] - 1.
// Reference twin: the mean sums of qvref::baum_welch_update.
template <class L>
QV_INLINE void add_means_body(int nb, const double* const* x, const double* const* g, int K, int p, int t0,
                              int t1, int pieces, const int* cut, double* macc, double* G) {
  for (int t = t0; t < t1; ++t) {
    const int q = t / pieces, c = t % pieces;
    group_weights(nb, g, K, kLanes * q, G);
    mean_columns<group_tile<L>()>(nb, cut[c + 1], cut[c], x, G, macc + q * p * kLanes);
  }
}
QV_PATHS(void, add_means, (int nb, const double* const* x, const double* const* g, int K, int p, int t0,
         int t1, int pieces, const int* cut, double* macc, double* G), (nb, x, g, K, p, t0, t1, pieces, cut,
         macc, G))


// Adds (d_a * d_b) * g for nb stacked observations x[l] with weights g[l][k],
// where d is the observation minus state k's mean, into the scatter sums acc
// (group q, entry (a, b) at ((q * p + a) * p + b) * 4). muT holds the means
// by coordinate, four states to a group, zero past the last state. D and G are
// scratch for kObs observations.
//
// (d_b * d_a) * g has the bits of (d_a * d_b) * g unless d_a and d_b are NaNs
// with different payloads (the product keeps its first operand's), so while a
// group's residuals hold no NaN only its entries a <= b are summed: the entries
// below would receive the same terms in the same order from the same +0.0 and
// hold the same bits. The first block with a NaN residual copies them across
// and sets split[q]; from then on every entry of the group takes its own terms.
// Groups never split are copied across by finish_scatter.
// Only the tasks t0..t1-1 are summed: task t is state group t / pieces and the
// pairs {a, b} of its columns b from cut[t % pieces] to cut[t % pieces + 1] - 1,
// that is the entries (a, b) and (b, a) for every a <= b: the entries of rows
// 0..c1-1 in its columns and of its rows in the columns 0..c0-1. Each task
// computes every residual of a block and with them the same test, so the
// tasks of a group split at the same block, each setting split[t] and
// mirroring its own pairs.
// Reference twin: the covariance sums of qvref::baum_welch_update.
template <class L>
QV_INLINE void add_scatter_body(int nb, const double* const* x, const double* const* g, int K, int p, int t0,
                                int t1, int pieces, const int* cut, const double* muT, double* acc, double* D,
                                double* G, int* split) {
  const int nq = lane_groups(K);
  for (int t = t0; t < t1; ++t) {
    const int q = t / pieces, c0 = cut[t % pieces], c1 = cut[t % pieces + 1];
    // d - d is +0.0 for a finite residual and NaN for a NaN (or infinite)
    // one, so the sum of them is NaN where a lane met a NaN: a subtraction and
    // an addition a residual, where a comparison's mask costs a lane-by-lane
    // test on 128-bit lanes. An infinite residual splits the group too, which
    // is always sound: a split group sums every entry itself.
    Lanes odd = {};
    for (int l = 0; l < nb; ++l)
      for (int a = 0; a < p; ++a) {
        const Lanes d = x[l][a] - QV_LANES(muT + (a * nq + q) * kLanes);
        store_lanes(D + (l * p + a) * kLanes, d);
        odd = odd + (d - d);
      }
    group_weights(nb, g, K, kLanes * q, G);
    double* accq = acc + static_cast<long long>(q) * p * p * kLanes;
    double o[kLanes];
    store_lanes(o, odd);
    if (!split[t] && !(o[0] == 0.0 && o[1] == 0.0 && o[2] == 0.0 && o[3] == 0.0)) {
      mirror_upper(p, accq, c0, c1);
      split[t] = 1;
    }
    if (split[t]) {
      constexpr int A = group_tile<L>();
      scatter_columns<A, A>(nb, p, 0, c1, c0, c1, D, G, accq);
      scatter_columns<A, A>(nb, p, c0, c1, 0, c0, D, G, accq);
    } else {
      // The diagonal block's upper triangle, C (C + 1) / 2 accumulators, within the tile.
      constexpr int A = group_tile<L>(), C = A >= 8 ? 4 : (A >= 4 ? 2 : 1);
      scatter_upper<A, C>(nb, p, c0, c1, D, G, accq);
    }
  }
}
QV_PATHS(void, add_scatter, (int nb, const double* const* x, const double* const* g, int K, int p, int t0,
         int t1, int pieces, const int* cut, const double* muT, double* acc, double* D, double* G, int* split),
         (nb, x, g, K, p, t0, t1, pieces, cut, muT, acc, D, G, split))


// The groups whose tasks never split (all of a group's tasks split together,
// so its first one tells) take their upper triangles across.
void finish_scatter(int K, int p, int pieces, double* acc, const int* split) {
  for (int q = 0; kLanes * q < K; ++q)
    if (!split[q * pieces]) mirror_upper(p, acc + static_cast<long long>(q) * p * p * kLanes, 0, p);
}

// Scratch of the M-step, allocated once per fit. The sums on whole cache
// lines: with workers, the tasks' sums pass from worker to worker.
struct MStepScratch {
  MStepScratch(int K, int p)
      : nq(lane_groups(K)), muT(nq * kLanes * p), macc(1, nq * kLanes * p), acc(1, nq * kLanes * p * p),
        D(kObs * kLanes * p), G(kObs * kLanes) {}
  int nq;
  quorvel::OwnedVector muT;
  quorvel::WorkerArrays macc, acc;
  quorvel::OwnedVector D, G;
};

// A worker's blocks of residuals and weights (kObs steps), made at its first
// run of a pass; worker 0 takes the fit's own.
class WorkerObs {
 public:
  WorkerObs(MStepScratch& s, int p) : s_(s), p_(p) {}
  double* G(int w) {
    if (w == 0) return s_.G.get();
    make(w);
    return own_[w]->G.get();
  }
  double* D(int w) {
    if (w == 0) return s_.D.get();
    make(w);
    return own_[w]->D.get();
  }

 private:
  struct Blocks {
    explicit Blocks(int p) : D(kObs * kLanes * p), G(kObs * kLanes) {}
    quorvel::OwnedVector D, G;
  };
  void make(int w) {
    if (!own_[w]) own_[w].reset(new Blocks(p_));
  }
  MStepScratch& s_;
  int p_;
  std::unique_ptr<Blocks> own_[quorvel::kMaxWorkers];
};

// body(nb, xs, gs) for the stacked observations i0..i1-1 kObs at a time, in
// their stacked order (sequence by sequence, increasing t), with their
// posteriors.
template <typename Body>
void for_blocks(const quorvel::WeightedPoints& steps, long long i0, long long i1, Body&& body) {
  for (long long i = i0; i < i1; i += kObs)
    body(i1 - i < kObs ? static_cast<int>(i1 - i) : kObs, steps.x + i, steps.r + i);
}

// body(t, nb, xs, gs, w) for every task t < tasks over the stacked
// observations in blocks of kObs, each task's blocks in stacked order; with
// workers, through runs of observations passed from worker to worker
// (run_through_points: a worker reads only its runs' rows, and each task's
// sums move between the workers instead). The runs are whole blocks, so every
// task sees the one-thread blocks.
template <typename Body>
void steps_through_tasks(const quorvel::WeightedPoints& steps, int K, int p, int tasks, int threads, Body&& body) {
  const int workers = quorvel::worker_count(threads, tasks, 1);
  if (workers <= 1) {
    for (int t = 0; t < tasks; ++t)
      for_blocks(steps, 0, steps.N, [&](int nb, const double* const* xs, const double* const* gs) {
        body(t, nb, xs, gs, 0);
      });
    return;
  }
  const long long run = quorvel::points_per_run(p + K, kObs);
  quorvel::run_through_points(workers, tasks, steps.N, run, [&](long long i0, long long i1) {
    quorvel::fetch_rows(steps.x, p, steps.r, K, i0, i1);
  }, [&](int t, long long i0, long long i1, int w) {
    for_blocks(steps, i0, i1, [&](int nb, const double* const* xs, const double* const* gs) {
      body(t, nb, xs, gs, w);
    });
  });
}

// Column pieces of each state group's sums, so that the tasks (groups times
// pieces) give every one of `threads` workers one: cut[0..pieces] from 0 to
// p, multiples of 4 but for the last, each piece's share of the work alike,
// where a piece's work grows as the end column squared (`square`, the
// covariances' pairs) or as its columns (the means).
int column_pieces(int threads, int nq, int p, bool square, int* cut) {
  int pieces = threads > nq ? (threads + nq - 1) / nq : 1;
  const int most = p / 4 > 1 ? p / 4 : 1;
  if (pieces > most) pieces = most;
  cut[0] = 0;
  for (int c = 1; c < pieces; ++c) {
    const double f = static_cast<double>(c) / pieces;
    int at = static_cast<int>((square ? std::sqrt(f) : f) * p / 4.0 + 0.5) * 4;
    if (at <= cut[c - 1]) at = cut[c - 1] + 4;
    cut[c] = at < p ? at : p;
  }
  cut[pieces] = p;
  return pieces;
}

// The means and full covariances of the states from the stacked steps and
// their posteriors, in the HMM's order, (d_a * d_b) * g. Every sum is over the
// observations in their stacked order; with threads > 1 the tasks (state
// groups, or pieces of their columns where the groups are fewer than the
// workers) are split between the workers, each going over all the
// observations for its own tasks, on its own scratch.
// Held means (QV_HOLD_ bits in hold) keep their values and the covariances
// are taken about them; held covariances are not estimated.
void emission_m_step(const quorvel::WeightedPoints& steps, const double* state_total, int K, int p,
                     MStepScratch& scratch, Matrix mu, Array3 sigma, int threads, unsigned hold,
                     const quorvel::MapPrior* map = nullptr) {
  const int nq = scratch.nq;
  quorvel::OwnedInts mcut(p + 1), scut(p + 1);
  const int mpieces = threads > 1 ? column_pieces(threads, nq, p, false, mcut.get()) : 1;
  const int spieces = threads > 1 ? column_pieces(threads, nq, p, true, scut.get()) : 1;
  if (threads <= 1) {
    mcut[0] = scut[0] = 0;
    mcut[1] = scut[1] = p;
  }
  // Means over every step, last steps included, divided entry by entry.
  double* macc = scratch.macc.of(0);
  cp_const_vec(nq * kLanes * p, 0.0, macc);
  WorkerObs obs(scratch, p);
  if (threads <= 1) {
    for_blocks(steps, 0, steps.N, [&](int nb, const double* const* xs, const double* const* gs) {
      add_means(nb, xs, gs, K, p, 0, nq, 1, mcut.get(), macc, scratch.G.get());
    });
  } else {
    steps_through_tasks(steps, K, p, nq * mpieces, threads,
                        [&](int t, int nb, const double* const* xs, const double* const* gs, int w) {
      add_means(nb, xs, gs, K, p, t, t + 1, mpieces, mcut.get(), macc, obs.G(w));
    });
  }
  for (int k = 0; k < K && (hold & QV_HOLD_MEANS) == 0; ++k) {
    const LaneGroup q(k);
    for (int d = 0; d < p; ++d) mu[k][d] = macc[q.at(static_cast<long long>(q.group) * p + d)] / state_total[k];
  }
  if ((hold & QV_HOLD_COVARIANCES) != 0) return;

  // Covariances around the new means, every p x p entry, by the reciprocal of
  // the state total.
  double* muT = scratch.muT.get();
  for (int d = 0; d < p; ++d)
    for (int k = 0; k < nq * kLanes; ++k) {
      const LaneGroup q(k);
      muT[q.at(static_cast<long long>(d) * nq + q.group)] = k < K ? mu[k][d] : 0.0;
    }
  double* acc = scratch.acc.of(0);
  cp_const_vec(nq * kLanes * p * p, 0.0, acc);
  quorvel::OwnedInts split(nq * spieces);
  for (int t = 0; t < nq * spieces; ++t) split[t] = 0;
  if (threads <= 1) {
    for_blocks(steps, 0, steps.N, [&](int nb, const double* const* xs, const double* const* gs) {
      add_scatter(nb, xs, gs, K, p, 0, nq, 1, scut.get(), muT, acc, scratch.D.get(), scratch.G.get(), split.get());
    });
  } else {
    steps_through_tasks(steps, K, p, nq * spieces, threads,
                        [&](int t, int nb, const double* const* xs, const double* const* gs, int w) {
      add_scatter(nb, xs, gs, K, p, t, t + 1, spieces, scut.get(), muT, acc, obs.D(w), obs.G(w), split.get());
    });
  }
  finish_scatter(K, p, spieces, acc, split.get());
  for (int k = 0; k < K; ++k) {
    const double c = 1.0 / state_total[k];
    const LaneGroup q(k);
    const double* S = acc + q.at(static_cast<long long>(q.group) * p * p);
    if (map != nullptr) {
      quorvel::map_full_covariance(*map, state_total[k], mu[k], S, static_cast<long long>(p) * kLanes, kLanes,
                                   sigma[k]);
      continue;
    }
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) sigma[k][a][b] = S[(a * p + b) * kLanes] * c;
  }
  if (map != nullptr && (hold & QV_HOLD_MEANS) == 0) quorvel::map_means(*map, K, p, state_total, mu);
}

// Steps that a group of training sequences passed together may hold.
constexpr int kGroupRows = 4096;

// How many of the next sequences (n of them, lengths len) form one group: up
// to kSequenceGroup, while their steps fit within cap; always at least one.
int group_size(int n, const int* len, int cap) {
  int g = 1, total = len[0];
  while (g < quorvel::kSequenceGroup && g < n && total + len[g] <= cap) total += len[g++];
  return g;
}

// Row views of one stacked copy of the host's sequences (column-major, column
// stride the sum of the lengths): sequence s is the rows from the sum of the
// lengths before it. Lengths below 1 are refused by the learner before it reads
// a sequence; cutting with them could index outside the host's array, so with
// any such length nothing is cut or read.
class SequenceSet {
 public:
  SequenceSet(int nseq, const int* len, int p, const double* flat)
      : N_(cut(nseq, len)),
        rows_(N_, p),
        seqs_(static_cast<Matrix*>(quorvel::take_memory(nseq > 0 ? nseq : 1, sizeof(Matrix)))) {
    if (N_ < 0) return;
    cp_vec_mat(N_, p, const_cast<double*>(flat), rows_.get());
    for (int s = 0, off = 0; s < nseq; off += len[s], ++s) seqs_[s] = rows_.get() + off;
  }
  ~SequenceSet() { std::free(seqs_); }
  SequenceSet(const SequenceSet&) = delete;
  SequenceSet& operator=(const SequenceSet&) = delete;
  Matrix* get() const { return seqs_; }

 private:
  static int cut(int nseq, const int* len) {
    if (nseq < 1 || !all_at_least_one(nseq, len)) return -1;
    long long N = 0;
    for (int s = 0; s < nseq; ++s) N += len[s];
    return N <= (1LL << 31) - 1 ? static_cast<int>(N) : -1;
  }
  int N_;
  quorvel::OwnedRows rows_;
  Matrix* seqs_;
};

// How the training sequences are passed: consecutive ones in groups that
// share the scratch rows, a group staying within kGroupRows steps unless one
// sequence alone is longer (so long sequences need no more scratch than one
// pass of their own), and the rows that the largest group and the longest
// sequence (validation included) need.
struct RowPlan {
  RowPlan(int nseq, const int* seq_len, int nseq_val, const int* seq_len_val, bool with_val) {
    for (int s = 0; s < nseq; ++s) {
      N += seq_len[s];
      if (seq_len[s] > T_max) T_max = seq_len[s];
    }
    group_cap = T_max > kGroupRows ? T_max : kGroupRows;
    for (int s = 0; s < nseq;) {
      const int n = group_size(nseq - s, seq_len + s, group_cap);
      int len = 0;
      for (int g = 0; g < n; ++g) len += seq_len[s + g];
      if (len > rows) rows = len;
      s += n;
    }
    // The validation sequences share the one-sequence scratch.
    if (with_val)
      for (int v = 0; v < nseq_val; ++v)
        if (seq_len_val[v] > T_max) T_max = seq_len_val[v];
    if (T_max > rows) rows = T_max;
  }
  int N = 0;          // training steps in all
  int T_max = 0;      // the longest sequence
  int group_cap = 0;  // steps a group may hold
  int rows = 0;       // rows of the shared scratch
};

// The full family's emissions for the learner: the densities of Emissions,
// the M-step above, the shrinkage of every state's covariance.
class FullEmissions : public quorvel::EmissionModel {
 public:
  FullEmissions(int T_max, int K, int p, Matrix mu, Array3 sigma, bool keeps)
      : K_(K), p_(p), mu_(mu), sigma_(sigma), density_(T_max, K, p, mu, sigma), scratch_(K, p),
        kept_mu_(keeps ? K : -1, p), kept_sigma_(keeps ? K : -1, p, p) {}
  void reset() override { density_.reset(); }
  int prepare() override { return density_.prepare(); }
  int bad_state() const override { return density_.bad_state(); }
  bool fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const override {
    return density_.fill(T, X, B, test_zero, threads);
  }
  long long scratch_size() const override { return density_.scratch_size(); }
  bool fill_on(int T, Matrix X, Matrix B, double* scratch) const override {
    return density_.fill_on(T, X, B, scratch);
  }
  void fill_log(int T, Matrix X, Matrix logB) const override { density_.fill_log(T, X, logB); }
  void m_step(const quorvel::WeightedPoints& steps, const double* state_total, double lambda, int threads) override {
    emission_m_step(steps, state_total, K_, p_, scratch_, mu_, sigma_, threads, held_, map);
    if ((held_ & QV_HOLD_COVARIANCES) != 0) return;
    for (int k = 0; k < K_; ++k) quorvel::shrink_toward_identity(p_, lambda, sigma_[k]);
  }
  double log_prior() const override {
    return quorvel::map_log_prior_gaussian(*map, K_, p_, mu_, quorvel::Covariances{quorvel::Family::full, sigma_, nullptr});
  }
  void keep() override {
    cp_mat_mat(K_, p_, mu_, kept_mu_.get());
    cp_3D_3D(K_, p_, p_, sigma_, kept_sigma_.get());
  }
  void restore() override {
    cp_mat_mat(K_, p_, kept_mu_.get(), mu_);
    cp_3D_3D(K_, p_, p_, kept_sigma_.get(), sigma_);
  }
  long long parameters() const override {
    return static_cast<long long>(K_) * p_ + quorvel::covariance_parameters(quorvel::Family::full, K_, p_);
  }

 private:
  int K_, p_;
  Matrix mu_;
  Array3 sigma_;
  quorvel::Emissions density_;
  MStepScratch scratch_;
  quorvel::OwnedMatrix kept_mu_;
  quorvel::OwnedArray3 kept_sigma_;
};

// The chain's last accepted parameters (and, through the emissions' keep and
// restore, theirs), for the roll-back on a fallen validation log-likelihood:
// nothing is owned without validation, and nothing is held until the first take.
class ChainSnapshot {
 public:
  ChainSnapshot(bool wanted, int K) : K_(K), pi_(wanted ? K : -1), A_(wanted ? K : -1, K) {}
  void take(Vector pi, Matrix A, quorvel::EmissionModel& em) {
    cp_vec_vec(K_, pi, pi_.get());
    cp_mat_mat(K_, K_, A, A_.get());
    em.keep();
    taken_ = true;
  }
  // With nothing taken yet the caller's current model stays: there is nothing older to return.
  void restore(Vector pi, Matrix A, quorvel::EmissionModel& em) const {
    if (!taken_) return;
    cp_vec_vec(K_, pi_.get(), pi);
    cp_mat_mat(K_, K_, A_.get(), A);
    em.restore();
  }
  bool taken() const { return taken_; }

 private:
  int K_;
  quorvel::OwnedVector pi_;
  quorvel::OwnedMatrix A_;
  bool taken_ = false;
};

// The HMM as run_em sees it, for any emissions: only the state posteriors of
// every step are kept for the M-step; the forward and backward rows of one
// group are scratch, and the pairwise posteriors go straight into the
// transition counts.
//
// The per-iteration validation line prints the value just computed; a forward
// sum of zero somewhere gives a NaN or infinite log-likelihood, after which no
// iteration can mean anything, so the fit ends quietly with status 0 and the
// parameters that gave it, after the iteration's progress line; one state
// still runs the stop rules like any other number of states.
class HiddenMarkovModel : public quorvel::LearnerTraits<false, QV_HMM_OK, QV_HMM_OK, false> {
 public:

  HiddenMarkovModel(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len,
                    const int* seq_len_val, int K, int p, Vector pi, Matrix A, quorvel::EmissionModel& emissions,
                    double lambda, int threads, const quorvel::Poll& poll,
                    const quorvel::Constraints* constraints = nullptr)
      : X_seq_(X_seq),
        Xval_seq_(Xval_seq),
        nseq_(nseq),
        nseq_val_(nseq_val),
        seq_len_(seq_len),
        seq_len_val_(seq_len_val),
        pi_(pi),
        A_(A),
        emissions_(emissions),
        K_(K),
        p_(p),
        lambda_(lambda),
        threads_(threads),
        poll_(poll),
        plan_(nseq, seq_len, nseq_val, seq_len_val, Xval_seq != nullptr),
        gamma_(plan_.N, K),
        alpha_(plan_.rows, K),
        beta_(plan_.rows, K),
        scale_(plan_.rows),
        fwbk_(plan_.rows, K),
        tot_(K),
        xs_(static_cast<const double**>(quorvel::take_memory(plan_.N > 0 ? plan_.N : 1, sizeof(double*)))),
        case_weights_(constraints != nullptr ? constraints->case_weights : nullptr),
        hold_(constraints != nullptr ? constraints->fixed : 0u) {
    for (int s = 0, r = 0; s < nseq; ++s)
      for (int t = 0; t < seq_len[s]; ++t) xs_[r++] = X_seq[s][t];
    emissions_.hold(hold_);
    // The steps' total weight, each step weighing as its sequence, in stacked order.
    if (case_weights_ != nullptr)
      for (int s = 0; s < nseq; ++s)
        for (int t = 0; t < seq_len[s]; ++t) step_weight_ += case_weights_[s];
    set_up_waves();
  }
  ~HiddenMarkovModel() {
    for (int u = 0; u < nslots_; ++u) delete slots_[u];
    delete[] slots_;
    std::free(xs_);
  }
  HiddenMarkovModel(const HiddenMarkovModel&) = delete;
  HiddenMarkovModel& operator=(const HiddenMarkovModel&) = delete;

  bool validating() const { return Xval_seq_ != nullptr; }
  int threads() const { return threads_; }
  int K() const { return K_; }
  // Each iteration's model handles its covariances once for all its sequences.
  void begin_iteration() { emissions_.reset(); }
  void take(ChainSnapshot& s) const { s.take(pi_, A_, emissions_); }
  void restore(const ChainSnapshot& s) const { s.restore(pi_, A_, emissions_); }

  // The validation sequences' log-likelihoods summed in their order; a
  // rejected covariance (1) ends the fit with the model as it is. A poll
  // between sequences and within long ones may stop the pass (QV_LEARN_STOPPED).
  int validation_loglik(double* val_LL) {
    double total = 0.0;
    for (int v = 0; v < nseq_val_; ++v) {
      if (v > 0 && poll_.stop()) return QV_LEARN_STOPPED;
      double ll;
      const int status = quorvel::sequence_loglik(Xval_seq_[v], pi_, A_, seq_len_val_[v], K_, emissions_, fwbk_,
                                                  alpha_.get(), scale_.get(), &ll, &poll_);
      if (status != QV_HMM_OK) return status;
      total += ll;
    }
    *val_LL = total;
    return QV_HMM_OK;
  }

  // The grouped forward-backward passes into the posterior totals; the
  // log-likelihood takes the scale factors' logs in stacked order, as they
  // come. A poll between groups may stop the pass (QV_LEARN_STOPPED): only the
  // totals and posteriors, which the M-step alone reads, are then partial.
  int e_step(double* LL_out) {
    QV_PHASE(estep);
    if (nslots_ > 1 || case_weights_ != nullptr) return with_prior(e_step_in_waves(LL_out), LL_out);
    tot_.clear();
    double LL = 0.0;
    for (int s = 0, off = 0; s < nseq_;) {
      if (s > 0 && poll_.stop()) return QV_LEARN_STOPPED;
      const int n = group_size(nseq_ - s, seq_len_ + s, plan_.group_cap);
      quorvel::SequencePass group[quorvel::kSequenceGroup];
      // Each sequence has its own rows of the scratch, and the views put its
      // posteriors straight into its rows of the stacked array.
      for (int g = 0, row = 0, at = off; g < n; row += seq_len_[s + g], at += seq_len_[s + g], ++g)
        group[g] = quorvel::SequencePass{X_seq_[s + g], seq_len_[s + g], fwbk_.B.get() + row, alpha_.get() + row,
                                         beta_.get() + row, scale_.get() + row, gamma_.get() + at};
      const int status = quorvel::forward_backward_group(n, group, pi_, A_, K_, emissions_, fwbk_, tot_.A_acc.get(),
                                                         &poll_, threads_);
      if (status != QV_HMM_OK) return status;  // nothing of this iteration is applied
      for (int g = 0; g < n; ++g) {
        tot_.add_sequence(group[g].T, group[g].gamma);
        for (int t = 0; t < group[g].T; ++t) LL = LL - quorvel::math_log(group[g].scale[t]);
      }
      for (int g = 0; g < n; ++g) off += seq_len_[s + g];
      s += n;
    }
    *LL_out = LL;
    return with_prior(QV_HMM_OK, LL_out);
  }

  // With a prior the model is the MAP one: the loop follows the log posterior.
  void use_map(const quorvel::MapPrior* m) {
    map_ = m;
    emissions_.map = m;
  }

  // The emissions from the stacked steps and their posteriors; the rows of A
  // and pi by the reciprocal of their own sums. A zero sum is not caught: it
  // gives NaN parameters that the next iteration runs with.
  // Held groups (QV_HOLD_ bits) are left as they are. A zero probability
  // stays zero: its counts are sums of exact zeros.
  int m_step() {
    QV_PHASE(bw_mstep);
    emissions_.m_step(quorvel::WeightedPoints{plan_.N, xs_, gamma_.get(), step_weight_}, tot_.state_total.get(),
                      lambda_, threads_);
    if ((hold_ & QV_HOLD_TRANSITIONS) == 0) {
      cp_mat_mat(K_, K_, tot_.A_acc.get(), A_);
      for (int i = 0; i < K_; ++i)
        if (map_ != nullptr) quorvel::map_weights(K_, map_->alpha_transitions, A_[i]);
        else mult_const_vec(K_, 1.0 / vec_sum(K_, A_[i]), A_[i]);
    }
    if ((hold_ & QV_HOLD_INIT_PROBS) == 0) {
      cp_vec_vec(K_, tot_.pi_acc.get(), pi_);
      if (map_ != nullptr) quorvel::map_weights(K_, map_->alpha, pi_);
      else mult_const_vec(K_, 1.0 / vec_sum(K_, pi_), pi_);
    }
    return QV_HMM_OK;
  }

 private:
  int with_prior(int status, double* LL) const {
    if (status == QV_HMM_OK && map_ != nullptr)
      *LL = *LL + (emissions_.log_prior() + quorvel::map_log_prior_dirichlet(*map_, K_, pi_, A_));
    return status;
  }
  const quorvel::MapPrior* map_ = nullptr;
  // One group's place in a wave: its sequences' views and rows of scratch of
  // its own, and its status.
  struct WaveSlot {
    WaveSlot(int rows, int K, long long emission_scratch)
        : fwbk(rows, K), alpha(rows, K), beta(rows, K), scale(rows),
          emission(emission_scratch < (1LL << 31) ? static_cast<int>(emission_scratch) : -1) {}
    quorvel::FwbkScratch fwbk;
    quorvel::OwnedRows alpha, beta;
    quorvel::OwnedVector scale, emission;
    quorvel::SequencePass seq[quorvel::kSequenceGroup];
    int n = 0, status = QV_HMM_OK;
    int first = 0;  // the index of its first sequence
  };

  // With threads and many short sequences, the groups pass in waves of two
  // groups per worker; a sequence longer than a group's rows splits its own
  // pass between the threads instead, and needs no wave.
  // Case weights take the waves whatever the threads: the state posteriors
  // and the pairs are counted apart there, so the weights come between them.
  void set_up_waves() {
    const bool weighted = case_weights_ != nullptr;
    if (!weighted && (threads_ <= 1 || plan_.rows > kGroupRows)) return;
    int groups = 0;
    for (int s = 0; s < nseq_; ++groups) s += group_size(nseq_ - s, seq_len_ + s, plan_.group_cap);
    if (!weighted && groups < 2) return;
    // Two groups a worker in each wave: the workers claim them as they become
    // free, so one that the machine slows down holds the wave up less, and
    // the waves (two passes each) are half as many.
    int n = threads_ > 1 ? 2 * threads_ : threads_;
    if (n > groups) n = groups;
    if (n < 1 || (weighted && plan_.rows > kGroupRows)) n = 1;
    slots_ = new WaveSlot*[n]();
    // Called from the constructor, whose failure runs no destructor: a slot
    // that cannot be had releases the ones before it here.
    try {
      for (nslots_ = 0; nslots_ < n; ++nslots_)
        slots_[nslots_] = new WaveSlot(plan_.rows, K_, emissions_.scratch_size());
    } catch (...) {
      for (int u = 0; u < nslots_; ++u) delete slots_[u];
      delete[] slots_;
      slots_ = nullptr;
      nslots_ = 0;
      throw;
    }
  }

  // e_step with the groups in waves: the groups of a wave pass at once, each
  // on its own slot; then their pairs are counted into the transition sums by
  // rows, each row over the wave's sequences in stacked order and each
  // sequence's steps in increasing t; then the state totals and the
  // log-likelihood take the wave's sequences in order. Every sum keeps the
  // one-thread order, and the first failing group in order ends the pass
  // with its status, as it does there. A poll between waves may stop the pass.
  int e_step_in_waves(double* LL_out) {
    tot_.clear();
    double LL = 0.0;
    if (emissions_.prepare() != QV_HMM_OK) return QV_HMM_REJECTED_COVARIANCE;
    for (int s = 0, off = 0; s < nseq_;) {
      if (s > 0 && poll_.stop()) {
        *LL_out = LL;  // not read after a stop; written so that every path writes it
        return QV_LEARN_STOPPED;
      }
      int nw = 0;
      for (; nw < nslots_ && s < nseq_; ++nw) {
        WaveSlot& w = *slots_[nw];
        w.n = group_size(nseq_ - s, seq_len_ + s, plan_.group_cap);
        w.first = s;
        for (int g = 0, row = 0; g < w.n; row += seq_len_[s + g], off += seq_len_[s + g], ++g)
          w.seq[g] = quorvel::SequencePass{X_seq_[s + g], seq_len_[s + g], w.fwbk.B.get() + row, w.alpha.get() + row,
                                           w.beta.get() + row, w.scale.get() + row, gamma_.get() + off};
        s += w.n;
      }
      int ok = 0;  // the groups before the first that failed
      if (case_weights_ == nullptr) {
        ok = wave_through(nw, &LL);
      } else {
        // With weights between the posteriors and the pairs: a pass for the
        // posteriors, then one for the pairs by rows.
        {
        QV_PHASE(fwbk);
        quorvel::split_tasks(quorvel::worker_count(threads_, nw, 1), nw, [&](long long u0, long long u1, int) {
          for (long long u = u0; u < u1; ++u) {
            WaveSlot& w = *slots_[u];
            w.status = quorvel::group_posteriors(w.n, w.seq, pi_, A_, K_, emissions_, w.fwbk, w.emission.get());
          }
        });
        }
        while (ok < nw && slots_[ok]->status == QV_HMM_OK) ++ok;
        // A sequence's weight multiplies its forward rows (so every pair it
        // counts, (A v) (alpha w)) and its state posteriors.
        for (int u = 0; u < ok; ++u)
          for (int g = 0; g < slots_[u]->n; ++g) {
            const quorvel::SequencePass& q = slots_[u]->seq[g];
            const double w = case_weights_[slots_[u]->first + g];
            for (int t = 0; t < q.T; ++t) {
              mult_const_vec(K_, w, q.alpha[t]);
              mult_const_vec(K_, w, q.gamma[t]);
            }
          }
        {
        QV_PHASE(counts);
        quorvel::split_ranges(quorvel::worker_count(threads_, K_, 1), K_, [&](long long i0, long long i1, int) {
          quorvel::OwnedVector v(K_), vs(4 * K_);
          for (int u = 0; u < ok; ++u)
            quorvel::count_group_pairs(slots_[u]->n, slots_[u]->seq, A_, K_, static_cast<int>(i0),
                                       static_cast<int>(i1), tot_.A_acc.get(), v.get(), vs.get());
        });
        }
        for (int u = 0; u < ok; ++u)
          for (int g = 0; g < slots_[u]->n; ++g) {
            const quorvel::SequencePass& q = slots_[u]->seq[g];
            tot_.add_sequence(q.T, q.gamma);
            // A weighted sequence's log-likelihood is summed first, then weighted.
            double ll = 0.0;
            for (int t = 0; t < q.T; ++t) ll = ll - quorvel::math_log(q.scale[t]);
            LL = LL + case_weights_[slots_[u]->first + g] * ll;
          }
      }
      if (ok < nw) {
        *LL_out = LL;  // not read after a failure; written so that every path writes it
        return slots_[ok]->status;  // nothing of this iteration is applied
      }
    }
    *LL_out = LL;
    return QV_HMM_OK;
  }

  // The wave's groups without case weights, in one pass: the worker that
  // claims a group runs its forward-backward pass, then adds its pairs (rows
  // in pieces), its state totals and its log-likelihood terms to the sums,
  // each set of sums taking the groups in order (run_through_points), so the
  // group's rows are read from the cache of the worker that wrote them. Only
  // the groups before the first that failed add anything, as they do on one
  // thread. Returns their count.
  int wave_through(int nw, double* LL) {
    QV_PHASE(fwbk);
    const int workers = quorvel::worker_count(threads_, nw, 1);
    const int pieces = workers < K_ ? workers : K_;  // of the pairs' rows
    // The pairs' sums on lines of their own (rows of the sets apart), added
    // to the totals' rows at the end; a line of its own for the
    // log-likelihood, too.
    quorvel::WorkerArrays rows(K_ + 1, K_);
    quorvel::Buffer<double*> row_of(static_cast<std::size_t>(K_));
    for (int i = 0; i < K_; ++i) {
      row_of[i] = rows.of(i);
      cp_vec_vec(K_, tot_.A_acc[i], row_of[i]);
    }
    double* ll = rows.of(K_);
    *ll = *LL;
    quorvel::Buffer<int> through(static_cast<std::size_t>(nw), 0);  // 1: this group and all before passed
    // Each worker's scratch rows for the pair counts (v, then the four rows of vs).
    const quorvel::WorkerArrays pair_rows(workers, 5LL * K_);
    auto cut = [&](int c) { return static_cast<int>(static_cast<long long>(K_) * c / pieces); };
    quorvel::run_through_points(workers, pieces + 2, nw, 1, [&](long long u, long long) {
      WaveSlot& w = *slots_[u];
      w.status = quorvel::group_posteriors(w.n, w.seq, pi_, A_, K_, emissions_, w.fwbk, w.emission.get());
    }, [&](int set, long long u, long long, int worker) {
      const WaveSlot& w = *slots_[u];
      if (set == 0) through[u] = (u == 0 || through[u - 1] != 0) && w.status == QV_HMM_OK ? 1 : 0;
      if (through[u] == 0) return;
      if (set < pieces) {
        double* v = pair_rows.of(worker);
        quorvel::count_group_pairs(w.n, w.seq, A_, K_, cut(set), cut(set + 1), row_of.data(), v, v + K_);
      } else if (set == pieces) {
        for (int g = 0; g < w.n; ++g) tot_.add_sequence(w.seq[g].T, w.seq[g].gamma);
      } else {
        double sum = *ll;
        for (int g = 0; g < w.n; ++g)
          for (int t = 0; t < w.seq[g].T; ++t) sum = sum - quorvel::math_log(w.seq[g].scale[t]);
        *ll = sum;
      }
    });
    for (int i = 0; i < K_; ++i) cp_vec_vec(K_, row_of[i], tot_.A_acc[i]);
    *LL = *ll;
    int ok = 0;
    while (ok < nw && through[ok] != 0) ++ok;
    return ok;
  }

  Matrix* X_seq_;
  Matrix* Xval_seq_;
  int nseq_, nseq_val_;
  const int* seq_len_;
  const int* seq_len_val_;
  Vector pi_;
  Matrix A_;
  quorvel::EmissionModel& emissions_;
  int K_, p_;
  double lambda_;  // the emissions' shrinkage
  int threads_;    // workers of the emissions, posteriors and M-step sums
  quorvel::Poll poll_;
  RowPlan plan_;
  quorvel::OwnedRows gamma_;
  quorvel::OwnedRows alpha_, beta_;
  quorvel::OwnedVector scale_;
  quorvel::FwbkScratch fwbk_;
  Totals tot_;
  const double** xs_;  // every training step's row, in stacked order
  const double* case_weights_;  // one per training sequence, or null
  unsigned hold_;               // QV_HOLD_ bits
  double step_weight_ = 0.0;    // the steps' total weight (0 without weights)
  WaveSlot** slots_ = nullptr;
  int nslots_ = 0;
};

constexpr quorvel::StopTexts kHmmTexts = {
    "Final log-likelihood of training data after %d iterations is %f\n",
    "Validation log-likelihood: %f\n",
    "Final log-likelihood after %d iterations is %f\n",
};

}  // namespace

namespace quorvel {

int hmm_learn_with(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len,
                   const int* seq_len_val, int K, int p, Vector pi, Matrix A, EmissionModel& emissions, double lambda,
                   const StopRules& rules, const LearnOptions& options, LearnReport* report) {
  // Every pass needs at least one step, and the pairwise stacking one slice
  // per step after the first: refuse before printing or allocating anything.
  if (nseq < 1 || !all_at_least_one(nseq, seq_len) ||
      (Xval_seq != nullptr && !all_at_least_one(nseq_val, seq_len_val))) {
    if (report != nullptr) {
      report->stop = QV_STOP_FAILED;
      report->iterations = report->n_loglik = report->n_val_loglik = 0;
    }
    return QV_HMM_NO_STEPS;
  }
  // The banner is the same for every family: callers match it to tell that Baum-Welch ran.
  if (rules.debug > 0) banner("HMM.learn");
  HiddenMarkovModel model(X_seq, Xval_seq, nseq, nseq_val, seq_len, seq_len_val, K, p, pi, A, emissions, lambda,
                          options.threads, options.poll, options.constraints);
  model.use_map(options.map);
  ChainSnapshot snap(model.validating(), K);
  return run_em(model, snap, rules, kHmmTexts, options, report);
}

namespace {

// The longest sequence, training and (when there is one) validation, for the
// emissions' scratch; 1 when any length is below 1 (the learner refuses those).
int longest_sequence(Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len, const int* seq_len_val) {
  int T_max = 1;
  if (nseq < 1 || !all_at_least_one(nseq, seq_len)) return T_max;
  for (int s = 0; s < nseq; ++s) T_max = seq_len[s] > T_max ? seq_len[s] : T_max;
  if (Xval_seq != nullptr && all_at_least_one(nseq_val, seq_len_val))
    for (int v = 0; v < nseq_val; ++v) T_max = seq_len_val[v] > T_max ? seq_len_val[v] : T_max;
  return T_max;
}

// Baum-Welch of one family: its emissions over mu and cov, then hmm_learn_with.
int learn_family(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len, const int* seq_len_val,
                 int K, int p, Vector pi, Matrix A, Matrix mu, const Covariances& cov, double lambda,
                 const StopRules& rules, const LearnOptions& options, LearnReport* report) {
  const int T_max = longest_sequence(Xval_seq, nseq, nseq_val, seq_len, seq_len_val);
  if (options.marginal_missing) {  // steps with missing values: any family's marginal emissions
    MissingEmissions em(K, p, mu, cov, Xval_seq != nullptr);
    return hmm_learn_with(X_seq, Xval_seq, nseq, nseq_val, seq_len, seq_len_val, K, p, pi, A, em, lambda, rules,
                          options, report);
  }
  if (cov.family == Family::full) {
    FullEmissions em(T_max, K, p, mu, cov.full, Xval_seq != nullptr);
    return hmm_learn_with(X_seq, Xval_seq, nseq, nseq_val, seq_len, seq_len_val, K, p, pi, A, em, lambda, rules,
                          options, report);
  }
  FamilyEmissions em(T_max, K, p, mu, cov, Xval_seq != nullptr);
  return hmm_learn_with(X_seq, Xval_seq, nseq, nseq_val, seq_len, seq_len_val, K, p, pi, A, em, lambda, rules,
                        options, report);
}

// HMMlearnR's conversions for any family (an empty validation set means none:
// R cannot pass a null pointer, and an empty pass would snapshot every
// iteration and print a validation that never ran); the covariances in and
// out in the family's host shape.
void hmm_host(double* X, double* Xval, int nseq, int nseq_val, int* seq_len, int* seq_len_val, int K, int p,
              Family f, double* pi_init, double* A_init, double* mu_init, double* cov_init, double lambda,
              const StopRules& rules, double* pi_out, double* A_out, double* mu_out, double* cov_out, int* status,
              const LearnOptions& options, LearnReport* report) {
  OwnedMatrix Am(K, K);
  OwnedMatrix mum(K, p);
  OwnedCovariances cov(f, K, p);
  cp_vec_vec(K, pi_init, pi_out);
  cp_vec_mat(K, K, A_init, Am.get());
  cp_vec_mat(K, p, mu_init, mum.get());
  cov.from_host(cov_init);
  {
    SequenceSet train(nseq, seq_len, p, X);
    const bool with_val = Xval != nullptr && nseq_val > 0;
    SequenceSet val(with_val ? nseq_val : 0, seq_len_val, p, Xval);
    *status = learn_family(train.get(), with_val ? val.get() : nullptr, nseq, nseq_val, seq_len, seq_len_val, K, p,
                           pi_out, Am.get(), mum.get(), cov.get(), lambda, rules, options, report);
  }
  cp_mat_vec(K, K, Am.get(), A_out);
  cp_mat_vec(K, p, mum.get(), mu_out);
  cov.to_host(cov_out);
}

}  // namespace

std::unique_ptr<EmissionModel> gaussian_emission_model(int T_max, int K, int p, Matrix mu, const Covariances& cov,
                                                       bool keeps) {
  if (cov.family == Family::full) return std::make_unique<FullEmissions>(T_max, K, p, mu, cov.full, keeps);
  return std::make_unique<FamilyEmissions>(T_max, K, p, mu, cov, keeps);
}

void hmm_host_with(double* X, double* Xval, int nseq, int nseq_val, int* seq_len, int* seq_len_val, int K, int p,
                   double* pi_init, double* A_init, HostEmissions& make, double lambda, const StopRules& rules,
                   double* pi_out, double* A_out, int* status, const LearnOptions& options, LearnReport* report) {
  OwnedMatrix Am(K, K);
  cp_vec_vec(K, pi_init, pi_out);
  cp_vec_mat(K, K, A_init, Am.get());
  {
    SequenceSet train(nseq, seq_len, p, X);
    const bool with_val = Xval != nullptr && nseq_val > 0;
    SequenceSet val(with_val ? nseq_val : 0, seq_len_val, p, Xval);
    Matrix* vals = with_val ? val.get() : nullptr;
    struct Learner : HostLearner {
      Learner(Matrix* t, Matrix* v, int ns, int nv, int* sl, int* slv, int K_, int p_, double* pi_, Matrix A_,
              double lam, const StopRules& r, const LearnOptions& o, LearnReport* rep)
          : train(t), vals(v), nseq(ns), nseq_val(nv), seq_len(sl), seq_len_val(slv), K(K_), p(p_), pi(pi_), A(A_),
            lambda(lam), rules(r), options(o), report(rep) {}
      int run(EmissionModel& em) override {
        return hmm_learn_with(train, vals, nseq, nseq_val, seq_len, seq_len_val, K, p, pi, A, em, lambda, rules,
                              options, report);
      }
      Matrix *train, *vals;
      int nseq, nseq_val;
      int *seq_len, *seq_len_val;
      int K, p;
      double* pi;
      Matrix A;
      double lambda;
      const StopRules& rules;
      const LearnOptions& options;
      LearnReport* report;
    } learner(train.get(), vals, nseq, nseq_val, seq_len, seq_len_val, K, p, pi_out, Am.get(), lambda, rules, options,
              report);
    *status = make.with(longest_sequence(vals, nseq, nseq_val, seq_len, seq_len_val), with_val, learner);
  }
  cp_mat_vec(K, K, Am.get(), A_out);
}

int hmm_learn(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len,
              const int* seq_len_val, int K, int p, Vector pi, Matrix A, Matrix mu, Array3 sigma,
              double tol, double LLstop, int min_iter, int max_iter, int debug,
              const LearnOptions& options, LearnReport* report) {
  const Covariances cov{Family::full, sigma, nullptr};
  return learn_family(X_seq, Xval_seq, nseq, nseq_val, seq_len, seq_len_val, K, p, pi, A, mu, cov, 0.0,
                      StopRules{tol, LLstop, min_iter, max_iter, debug}, options, report);
}

void hmm_learn_host(double* X, double* Xval, int* pnseq, int* pnseq_val, int* seq_len, int* seq_len_val, int* pK,
                    int* pp, double* pi_init, double* A_init, double* mu_init, double* sigma_init, double* tol,
                    double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* A_out,
                    double* mu_out, double* sigma_out, int* status, const LearnOptions& options,
                    LearnReport* report) {
  hmm_host(X, Xval, *pnseq, *pnseq_val, seq_len, seq_len_val, *pK, *pp, Family::full, pi_init, A_init, mu_init,
           sigma_init, 0.0, StopRules{*tol, *LLstop, *min_iter, *max_iter, *debug}, pi_out, A_out, mu_out, sigma_out,
           status, options, report);
}

void learn_hmm_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                     int* seq_len_val, int* K, int* p, int* family, double* pi_init, double* A_init,
                     double* mu_init, double* cov_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                     int* max_iter, int* debug, double* pi_out, double* A_out, double* mu_out, double* cov_out,
                     int* status, int* threads, int* iterations, int* stop_reason, double* loglik_trace,
                     double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace, int* progress,
                     int* rule) {
  EntryStart start(host, threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace,
                   progress, rule);
  if (start.refused(*family, status)) return;
  start.rep.options.marginal_missing = sequences_miss_values(X, *nseq, seq_len, *p) ||
                                       (Xval != nullptr && sequences_miss_values(Xval, *nseq_val, seq_len_val, *p));
  hmm_host(X, Xval, *nseq, *nseq_val, seq_len, seq_len_val, *K, *p, static_cast<Family>(*family), pi_init, A_init,
           mu_init, cov_init, *lambda, StopRules{*tol, *LLstop, *min_iter, *max_iter, *debug}, pi_out, A_out, mu_out,
           cov_out, status, start.rep.options, &start.rep.report);
  start.rep.write();
}

}  // namespace quorvel

extern "C" {

int HMM_learn(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, int* seq_len,
              int* seq_len_val, int K, int p, Vector pi, Matrix A, Matrix mu, Array3 sigma,
              double tol, double LLstop, int min_iter, int max_iter, int debug) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  return quorvel::hmm_learn(X_seq, Xval_seq, nseq, nseq_val, seq_len, seq_len_val, K, p, pi, A, mu, sigma, tol,
                            LLstop, min_iter, max_iter, debug, quorvel::LearnOptions{}, nullptr);
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

void HMMlearnR(double* X, double* Xval, int* pnseq, int* pnseq_val, int* seq_len, int* seq_len_val,
               int* pK, int* pp, double* pi_init, double* A_init, double* mu_init,
               double* sigma_init, double* tol, double* LLstop, int* min_iter, int* max_iter,
               int* debug, double* pi_out, double* A_out, double* mu_out, double* sigma_out,
               int* status) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  quorvel::hmm_learn_host(X, Xval, pnseq, pnseq_val, seq_len, seq_len_val, pK, pp, pi_init, A_init, mu_init,
                          sigma_init, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out, mu_out, sigma_out,
                          status, quorvel::LearnOptions{}, nullptr);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  *status = QV_NO_MEMORY;
}

void qv_learn_hmm(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len, int* seq_len_val, int* K,
                  int* p, int* family, double* pi_init, double* A_init, double* mu_init, double* cov_init,
                  double* lambda, double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug,
                  double* pi_out, double* A_out, double* mu_out, double* cov_out, int* status, int* threads,
                  int* iterations, int* stop_reason, double* loglik_trace, double* val_trace, int* trace_cap,
                  int* n_trace, int* n_val_trace, int* progress, int* rule) {
  quorvel::learn_hmm_entry(nullptr, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, p, family, pi_init, A_init,
                           mu_init, cov_init, lambda, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out, mu_out,
                           cov_out, status, threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap,
                           n_trace, n_val_trace, progress, rule);
}

}  // extern "C"
