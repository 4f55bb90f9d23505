// The scaled forward-backward pass of one sequence, and its host entry.
#include "toolkit/math.hpp"
#include "learn/em.hpp"
// Fast path: this file; order: qvref::emissions and qvref::forward_backward, tests/reference/reference.hpp.
#include <cfloat>
#include <cmath>

#include "hmm/passes.hpp"
#include "toolkit/kernels.hpp"
#include "hmm/hmm.hpp"
#include "package.h"
#include "toolkit/paths.hpp"
#include "toolkit/threads.hpp"

namespace {

using quorvel::Lanes;
using quorvel::store_lanes;

// The toolkit's own kernels, inline: vec_sum, mult_const_vec and mult_vec_vec.
using quorvel::mult_const_vec_body;
using quorvel::mult_vec_vec_body;
using quorvel::vec_sum_body;

// sum[g] = vec_sum(n, x[g]) for G rows, their chains of additions side by side.
template <int G>
inline __attribute__((always_inline)) void sums_in_order(int n, double* const* x, double* sum) {
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) sum[g] = 0.0;
  for (int i = 0; i < n; ++i)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) sum[g] += x[g][i];
}

// Entries j0..j0+W L::width-1 of z[g][j] = the sum over k < n of
// term(w[g][k], M[k][j]), from +0.0 in ascending k, for G weight vectors: w
// times M when the weight comes first, M's rows weighted by w otherwise (the
// product's operands in that order). The tile's G W vectors of sums stay in
// registers while k runs, each row of M loaded once for all G.
template <class L, bool kWeightFirst, int G, int W>
inline __attribute__((always_inline)) void weighted_tile(int n, int j0, const double* const* w, Matrix M,
                                                         double* const* z) {
  typedef typename L::V V;
  V acc[G][W];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < W; ++c) acc[g][c] = V{};
  for (int k = 0; k < n; ++k) {
    const double* r = M[k] + j0;
    V row[W];
#pragma GCC unroll 8
    for (int c = 0; c < W; ++c) row[c] = QV_LOAD(V, r + L::width * c);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const double wk = w[g][k];
#pragma GCC unroll 8
      for (int c = 0; c < W; ++c) acc[g][c] = kWeightFirst ? acc[g][c] + wk * row[c] : acc[g][c] + row[c] * wk;
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (int c = 0; c < W; ++c) quorvel::store_vector(z[g] + j0 + L::width * c, acc[g][c]);
}

// Entries j0 on of weighted_tile's sums in tiles of W vectors while they last,
// then of W / 2, down to one vector, then one vector of ever narrower lanes
// down to single doubles.
template <class L, bool kWeightFirst, int G, int W>
inline __attribute__((always_inline)) void weighted_tiles(int n, int m, int j0, const double* const* w, Matrix M,
                                                          double* const* z) {
  for (; j0 + W * L::width <= m; j0 += W * L::width) weighted_tile<L, kWeightFirst, G, W>(n, j0, w, M, z);
  if constexpr (W > 1) weighted_tiles<L, kWeightFirst, G, W / 2>(n, m, j0, w, M, z);
  else if constexpr (L::width > 1)
    weighted_tiles<typename quorvel::HalfOf<L>::type, kWeightFirst, G, 1>(n, m, j0, w, M, z);
}

// weighted_tile's sums for G independent weight vectors w[g] against one M,
// entries j < m, each z[g] its own sums in ascending k: the rows of M are
// loaded once for all G, and G times as many sums advance side by side, so
// the chains of additions of different sequences overlap. A tile holds up to
// four vectors a sequence (two from three sequences on), fewer where the
// path's registers would not hold them with the row.
template <class L, bool kWeightFirst, int G>
inline __attribute__((always_inline)) void weighted_rows_of(int n, int m, const double* const* w, Matrix M,
                                                            double* const* z) {
  constexpr int want = G <= 2 ? 4 : 2, fit = quorvel::tile_sums<L>() / (G + 1);
  constexpr int W = want < fit ? want : (fit < 1 ? 1 : fit);
  weighted_tiles<L, kWeightFirst, G, W>(n, m, 0, w, M, z);
}

// weighted_rows_of for one weight vector.
template <class L, bool kWeightFirst>
inline __attribute__((always_inline)) void weighted_rows(int n, int m, const double* w, Matrix M,
                                                         double* z) {
  weighted_rows_of<L, kWeightFirst, 1>(n, m, &w, M, &z);
}

// Forward steps t0..t1-1 of G sequences at once (t1 no later than any of their
// ends), each step the single pass's: the previous row times A, times the
// densities, then normalised by the reciprocal of its sum. v holds G x K.
template <class L, int G>
inline __attribute__((always_inline)) void forward_steps(int t0, int t1, int K, Matrix A, const Matrix* B,
                                                         const Matrix* alpha, double* const* scale, double* v) {
  for (int t = t0; t < t1; ++t) {
    const double* prev[G];
    double* vg[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      prev[g] = alpha[g][t - 1];
      vg[g] = v + g * K;
    }
    weighted_rows_of<L, true, G>(K, K, prev, A, vg);
    double* a[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      a[g] = alpha[g][t];
      mult_vec_vec_body<L>(K, vg[g], B[g][t], a[g]);
    }
    double sum[G];
    sums_in_order<G>(K, a, sum);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      scale[g][t] = 1.0 / sum[g];
      mult_const_vec_body<L>(K, scale[g][t], a[g]);
    }
  }
}

// Backward steps r0..r1-1 from the ends of G sequences at once: sequence g's
// step r is its row T[g] - 2 - r, from the row after it, on the forward factors'
// scale. r1 is no later than any sequence's T - 1. v holds G x K.
template <class L, int G>
inline __attribute__((always_inline)) void backward_steps(int r0, int r1, int K, Matrix At, const int* T,
                                                          const Matrix* B, const Matrix* beta,
                                                          double* const* scale, double* v) {
  for (int r = r0; r < r1; ++r) {
    const double* vg[G];
    double* bg[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const int t = T[g] - 2 - r;
      mult_vec_vec_body<L>(K, beta[g][t + 1], B[g][t + 1], v + g * K);
      vg[g] = v + g * K;
      bg[g] = beta[g][t];
    }
    weighted_rows_of<L, false, G>(K, K, vg, At, bg);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) mult_const_vec_body<L>(K, scale[g][T[g] - 2 - r], bg[g]);
  }
}

// The forward and backward rows of n <= kSequenceGroup sequences, their steps
// advancing together as far as the shortest allows and alone after that.
template <class L, int G>
inline __attribute__((always_inline)) void passes_of(int K, const double* pi, Matrix A, Matrix At,
                                                     const int* T, const Matrix* B, const Matrix* alpha,
                                                     const Matrix* beta, double* const* scale, double* v) {
  int T_min = T[0];
  for (int g = 1; g < G; ++g)
    if (T[g] < T_min) T_min = T[g];
  for (int g = 0; g < G; ++g) {
    mult_vec_vec_body<L>(K, pi, B[g][0], alpha[g][0]);
    scale[g][0] = 1.0 / vec_sum_body<L>(K, alpha[g][0]);
    mult_const_vec_body<L>(K, scale[g][0], alpha[g][0]);
  }
  forward_steps<L, G>(1, T_min, K, A, B, alpha, scale, v);
  if constexpr (G > 1)
    for (int g = 0; g < G; ++g) forward_steps<L, 1>(T_min, T[g], K, A, B + g, alpha + g, scale + g, v);
  for (int g = 0; g < G; ++g)
    for (int k = 0; k < K; ++k) beta[g][T[g] - 1][k] = scale[g][T[g] - 1];
  backward_steps<L, G>(0, T_min - 1, K, At, T, B, beta, scale, v);
  if constexpr (G > 1)
    for (int g = 0; g < G; ++g)
      backward_steps<L, 1>(T_min - 1, T[g] - 1, K, At, T + g, B + g, beta + g, scale + g, v);
}

// Reference twin: the alpha, scale and beta rows of qvref::forward_backward.
template <class L>
QV_INLINE void group_passes_body(int n, int K, const double* pi, Matrix A, Matrix At, const int* T,
                                 const Matrix* B, const Matrix* alpha, const Matrix* beta, double* const* scale,
                                 double* v) {
  switch (n) {
    case 1: passes_of<L, 1>(K, pi, A, At, T, B, alpha, beta, scale, v); break;
    case 2: passes_of<L, 2>(K, pi, A, At, T, B, alpha, beta, scale, v); break;
    case 3: passes_of<L, 3>(K, pi, A, At, T, B, alpha, beta, scale, v); break;
    default: passes_of<L, 4>(K, pi, A, At, T, B, alpha, beta, scale, v); break;
  }
}
QV_PATHS(void, group_passes, (int n, int K, const double* pi, Matrix A, Matrix At, const int* T,
         const Matrix* B, const Matrix* alpha, const Matrix* beta, double* const* scale, double* v),
         (n, K, pi, A, At, T, B, alpha, beta, scale, v))


// passes_of<1>'s forward steps t0..t1-1 (step 0 its first row from pi) and
// backward steps r0..r1-1 of one sequence, for a long sequence passed in
// segments with polls between them: each step is the same operations on the
// same rows, so the bits are the same.
// Reference twin: the alpha and scale rows of qvref::forward_backward.
template <class L>
QV_INLINE void forward_segment_body(int t0, int t1, int K, const double* pi, Matrix A, Matrix B, Matrix alpha,
                                    double* scale, double* v) {
  if (t0 == 0) {
    mult_vec_vec_body<L>(K, pi, B[0], alpha[0]);
    scale[0] = 1.0 / vec_sum_body<L>(K, alpha[0]);
    mult_const_vec_body<L>(K, scale[0], alpha[0]);
    t0 = 1;
  }
  forward_steps<L, 1>(t0, t1, K, A, &B, &alpha, &scale, v);
}
QV_PATHS(void, forward_segment, (int t0, int t1, int K, const double* pi, Matrix A, Matrix B, Matrix alpha,
         double* scale, double* v), (t0, t1, K, pi, A, B, alpha, scale, v))

// Reference twin: the beta rows of qvref::forward_backward.
template <class L>
QV_INLINE void backward_segment_body(int r0, int r1, int K, Matrix At, int T, Matrix B, Matrix beta,
                                     double* scale, double* v) {
  backward_steps<L, 1>(r0, r1, K, At, &T, &B, &beta, &scale, v);
}
QV_PATHS(void, backward_segment, (int r0, int r1, int K, Matrix At, int T, Matrix B, Matrix beta,
         double* scale, double* v), (r0, r1, K, At, T, B, beta, scale, v))


// Each forward row is normalised by the reciprocal of its sum, which is its scale factor.
// Reference twin: the alpha and scale rows of qvref::forward_backward.
template <class L>
QV_INLINE void forward_rows_body(int T, int K, const double* pi, Matrix A, Matrix B, Matrix alpha, double* scale,
                  double* v) {
  mult_vec_vec_body<L>(K, pi, B[0], alpha[0]);
  scale[0] = 1.0 / vec_sum_body<L>(K, alpha[0]);
  mult_const_vec_body<L>(K, scale[0], alpha[0]);
  for (int t = 1; t < T; ++t) {
    weighted_rows<L, true>(K, K, alpha[t - 1], A, v);  // the previous row times A
    mult_vec_vec_body<L>(K, v, B[t], alpha[t]);
    scale[t] = 1.0 / vec_sum_body<L>(K, alpha[t]);
    mult_const_vec_body<L>(K, scale[t], alpha[t]);
  }
}
QV_PATHS(void, forward_rows, (int T, int K, const double* pi, Matrix A, Matrix B, Matrix alpha,
         double* scale, double* v), (T, K, pi, A, B, alpha, scale, v))


// Backward rows, on the forward factors' scale. beta[t][i] is the sum over j
// of A[i][j] * v[j] in ascending j; with A transposed, the K sums of one row
// advance together.
// Reference twin: the beta rows of qvref::forward_backward.
template <class L>
QV_INLINE void backward_rows_body(int T, int K, Matrix At, Matrix B, Matrix beta, const double* scale, double* v) {
  for (int k = 0; k < K; ++k) beta[T - 1][k] = scale[T - 1];
  for (int t = T - 2; t >= 0; --t) {
    mult_vec_vec_body<L>(K, beta[t + 1], B[t + 1], v);
    double* __restrict b = beta[t];
    weighted_rows<L, false>(K, K, v, At, b);
    mult_const_vec_body<L>(K, scale[t], b);
  }
}
QV_PATHS(void, backward_rows, (int T, int K, Matrix At, Matrix B, Matrix beta, const double* scale,
         double* v), (T, K, At, B, beta, scale, v))


// body(t0, t1) for runs of whole groups of four of the T steps, on `workers` workers.
template <typename Body>
void split_quads(int workers, long long quads, int T, Body&& body) {
  quorvel::split_tasks(workers, quads, [&](long long q0, long long q1, int) {
    const int t1 = 4 * q1 < T ? static_cast<int>(4 * q1) : T;
    body(static_cast<int>(4 * q0), t1);
  });
}

// The posteriors of every step, from the forward and backward rows.
// Reference twin: the gamma of qvref::forward_backward.
template <class L>
QV_INLINE void state_posteriors_body(int T, int K, Matrix alpha, Matrix beta, Matrix gamma) {
  // Four steps' sums side by side: each is a chain of K additions.
  int t = 0;
  for (; t + 4 <= T; t += 4) {
    double* g[4] = {gamma[t], gamma[t + 1], gamma[t + 2], gamma[t + 3]};
    for (int q = 0; q < 4; ++q) mult_vec_vec_body<L>(K, alpha[t + q], beta[t + q], g[q]);
    double sum[4];
    sums_in_order<4>(K, g, sum);
    for (int q = 0; q < 4; ++q) mult_const_vec_body<L>(K, 1.0 / sum[q], g[q]);
  }
  for (; t < T; ++t) {
    mult_vec_vec_body<L>(K, alpha[t], beta[t], gamma[t]);
    mult_const_vec_body<L>(K, 1.0 / vec_sum_body<L>(K, gamma[t]), gamma[t]);
  }
}
QV_PATHS(void, state_posteriors, (int T, int K, Matrix alpha, Matrix beta, Matrix gamma),
         (T, K, alpha, beta, gamma))

// The pairwise posteriors of the pairs of steps (t, t + 1) for t < T - 1: into
// xi[t], or, with xi null, added into rows i0..i1-1 of xi_sum, each count
// taking its pairs in increasing t.
// Reference twin: the xi of qvref::forward_backward.
template <class L>
QV_INLINE void pair_posteriors_body(int T, int K, int i0, int i1, Matrix A, Matrix B, Matrix alpha,
                                    Matrix beta, Array3 xi, Matrix xi_sum, double* v, double* vs) {
  // The scaling already makes each step's pairs sum to 1, so they are not normalised again.
  int t = 0;
  if (xi == nullptr) {
    // Counting: four steps at a time, each count taking their pairs in increasing t while it
    // sits in a register. vs holds the four steps' rows B[t+1] * beta[t+1].
    for (; t + 4 < T; t += 4) {
      for (int q = 0; q < 4; ++q) mult_vec_vec_body<L>(K, B[t + q + 1], beta[t + q + 1], vs + q * K);
      const double *v0 = vs, *v1 = vs + K, *v2 = vs + 2 * K, *v3 = vs + 3 * K;
      for (int i = i0; i < i1; ++i) {
        const double l0 = alpha[t][i], l1 = alpha[t + 1][i], l2 = alpha[t + 2][i], l3 = alpha[t + 3][i];
        const double* __restrict a = A[i];
        double* __restrict out = xi_sum[i];
        int j = 0;
        for (; j + 4 <= K; j += 4) {
          const Lanes aj = QV_LANES(a + j);
          Lanes c = QV_LANES(out + j);
          c = c + (aj * QV_LANES(v0 + j)) * l0;
          c = c + (aj * QV_LANES(v1 + j)) * l1;
          c = c + (aj * QV_LANES(v2 + j)) * l2;
          c = c + (aj * QV_LANES(v3 + j)) * l3;
          store_lanes(out + j, c);
        }
        for (; j < K; ++j) {
          double c = out[j];
          c = c + (a[j] * v0[j]) * l0;
          c = c + (a[j] * v1[j]) * l1;
          c = c + (a[j] * v2[j]) * l2;
          c = c + (a[j] * v3[j]) * l3;
          out[j] = c;
        }
      }
    }
  }
  for (; t + 1 < T; ++t) {
    mult_vec_vec_body<L>(K, B[t + 1], beta[t + 1], v);
    for (int i = i0; i < i1; ++i) {
      const double ai = alpha[t][i];
      const double* __restrict a = A[i];
      double* __restrict out = xi != nullptr ? xi[t][i] : xi_sum[i];
      int j = 0;
      if (xi != nullptr) {
        for (; j + 4 <= K; j += 4) store_lanes(out + j, (QV_LANES(a + j) * QV_LANES(v + j)) * ai);
        for (; j < K; ++j) out[j] = (a[j] * v[j]) * ai;
      } else {
        for (; j + 4 <= K; j += 4)
          store_lanes(out + j, QV_LANES(out + j) + (QV_LANES(a + j) * QV_LANES(v + j)) * ai);
        for (; j < K; ++j) out[j] = out[j] + (a[j] * v[j]) * ai;
      }
    }
  }
}
QV_PATHS(void, pair_posteriors, (int T, int K, int i0, int i1, Matrix A, Matrix B, Matrix alpha,
         Matrix beta, Array3 xi, Matrix xi_sum, double* v, double* vs), (T, K, i0, i1, A, B, alpha,
         beta, xi, xi_sum, v, vs))

// The posteriors of every step and the pairwise posteriors of every pair of
// steps, from the forward and backward rows, on up to `threads` workers: the
// steps split for the state posteriors and the stored pairs, the rows of
// xi_sum for the counts (each over all the steps in order).
void posterior_rows(int T, int K, Matrix A, Matrix B, Matrix alpha, Matrix beta, Matrix gamma,
                    Array3 xi, Matrix xi_sum, double* v, double* vs, int threads) {
  if (threads <= 1) {
    state_posteriors(T, K, alpha, beta, gamma);
    pair_posteriors(T, K, 0, K, A, B, alpha, beta, xi, xi_sum, v, vs);
    return;
  }
  // Runs of whole groups of four steps, so each worker's grouping is the one-thread one.
  const long long quads = (T + 3) / 4;
  const long long per = 256;  // groups of four steps a worker must have, to pay for its thread
  split_quads(quorvel::worker_count(threads, quads, per), quads, T, [&](int t0, int t1) {
    state_posteriors(t1 - t0, K, alpha + t0, beta + t0, gamma + t0);
  });
  if (xi != nullptr) {
    split_quads(quorvel::worker_count(threads, quads, per), quads, T, [&](int t0, int t1) {
      quorvel::OwnedVector vw(K);
      const int m = (t1 < T ? t1 + 1 : T) - t0;  // the pairs from t0 to t1 - 1
      pair_posteriors(m, K, 0, K, A, B + t0, alpha + t0, beta + t0, xi + t0, nullptr, vw.get(), nullptr);
    });
    return;
  }
  // Each worker goes over all the steps for its rows: below about 2^18 terms
  // that is less work than starting a thread.
  const int row_workers = static_cast<long long>(T) * K * K < (1LL << 18) ? 1 : quorvel::worker_count(threads, K, 1);
  quorvel::split_ranges(row_workers, K, [&](long long i0, long long i1, int) {
    quorvel::OwnedVector vw(K), vsw(4 * K);
    pair_posteriors(T, K, static_cast<int>(i0), static_cast<int>(i1), A, B, alpha, beta, nullptr, xi_sum,
                    vw.get(), vsw.get());
  });
}

// B[l][k] = dens[k * R + l] for l < n and k < K: four steps by four states at
// a time through lane shuffles, which move values without touching their bits.
// With test_zero, true when some step's densities sum to zero, each sum taken
// in state order from +0.0 (four steps side by side); false otherwise.
// Reference twin: the layout of qvref::emissions (values are only moved).
template <class L>
QV_INLINE bool lay_rows_body(int n, int K, int R, const double* dens, Matrix B, bool test_zero) {
  bool zero = false;
  int l = 0;
  for (; l + 4 <= n; l += 4) {
    int k = 0;
    for (; k + 4 <= K; k += 4) {
      const Lanes r0 = QV_LANES(dens + k * R + l), r1 = QV_LANES(dens + (k + 1) * R + l),
                  r2 = QV_LANES(dens + (k + 2) * R + l), r3 = QV_LANES(dens + (k + 3) * R + l);
      const Lanes e01 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
      const Lanes o01 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
      const Lanes e23 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
      const Lanes o23 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
      store_lanes(B[l] + k, __builtin_shufflevector(e01, e23, 0, 1, 4, 5));
      store_lanes(B[l + 1] + k, __builtin_shufflevector(o01, o23, 0, 1, 4, 5));
      store_lanes(B[l + 2] + k, __builtin_shufflevector(e01, e23, 2, 3, 6, 7));
      store_lanes(B[l + 3] + k, __builtin_shufflevector(o01, o23, 2, 3, 6, 7));
    }
    for (; k < K; ++k)
      for (int m = 0; m < 4; ++m) B[l + m][k] = dens[k * R + l + m];
    if (test_zero) {
      Lanes sum = {};
      for (int j = 0; j < K; ++j) sum = sum + QV_LANES(dens + j * R + l);
      zero |= sum[0] == 0.0 || sum[1] == 0.0 || sum[2] == 0.0 || sum[3] == 0.0;
    }
  }
  for (; l < n; ++l) {
    double sum = 0.0;
    for (int k = 0; k < K; ++k) {
      B[l][k] = dens[k * R + l];
      sum = sum + dens[k * R + l];
    }
    zero |= test_zero && sum == 0.0;
  }
  return zero;
}
QV_PATHS(bool, lay_rows, (int n, int K, int R, const double* dens, Matrix B, bool test_zero), (n, K,
         R, dens, B, test_zero))


using quorvel::kPollSteps;

// forward_backward_group's pass over one sequence of more than kPollSteps
// steps, segment by segment with the poll between segments (QV_LEARN_STOPPED
// when it stops the pass): the same steps in the same order as one pass, so
// the same bits and status. The emissions are prepared; nothing but the
// sequence's own rows and xi_sum is written before the last segment.
int long_sequence(quorvel::SequencePass& s, Vector pi, Matrix A, int K, quorvel::EmissionDensities& emissions,
                  quorvel::FwbkScratch& scratch, Matrix xi_sum, const quorvel::Poll& poll) {
  const int T = s.T;
  for (int t0 = 0; t0 < T; t0 += kPollSteps) {
    const int m = T - t0 < kPollSteps ? T - t0 : kPollSteps;
    if (emissions.fill(m, s.X + t0, s.B + t0, true, 1)) return QV_HMM_ZERO_DENSITY;
    if (poll.stop()) return QV_LEARN_STOPPED;
  }
  Matrix At = scratch.At.get();
  double* v = scratch.v.get();
  mat_transpose(K, K, A, At);
  for (int t0 = 0; t0 < T; t0 += kPollSteps) {
    forward_segment(t0, T - t0 < kPollSteps ? T : t0 + kPollSteps, K, pi, A, s.B, s.alpha, s.scale, v);
    if (poll.stop()) return QV_LEARN_STOPPED;
  }
  for (int k = 0; k < K; ++k) s.beta[T - 1][k] = s.scale[T - 1];
  for (int r0 = 0; r0 < T - 1; r0 += kPollSteps) {
    backward_segment(r0, T - 1 - r0 < kPollSteps ? T - 1 : r0 + kPollSteps, K, At, T, s.B, s.beta, s.scale, v);
    if (poll.stop()) return QV_LEARN_STOPPED;
  }
  // Each segment but the last takes the next one's first row too, for the pair
  // that crosses into it; that row's posterior is written again, with the same
  // grouping as one pass, by the next segment. The pairs go into xi_sum in
  // increasing t either way.
  for (int t0 = 0; t0 < T; t0 += kPollSteps) {
    const bool last = T - t0 <= kPollSteps;
    if (!last && poll.stop()) return QV_LEARN_STOPPED;
    posterior_rows(last ? T - t0 : kPollSteps + 1, K, A, s.B + t0, s.alpha + t0, s.beta + t0, s.gamma + t0,
                   nullptr, xi_sum, v, scratch.vs.get(), 1);
  }
  return QV_HMM_OK;
}

}  // namespace

namespace quorvel {

bool Emissions::fill_chunks(int t0, int t1, Matrix X, Matrix B, bool test_zero, double* dens,
                            double* resid) const {
  Matrix mu = mu_;
  const long long pp = static_cast<long long>(p_) * p_;
  bool zero = false;
  for (; t0 < t1; t0 += rows_) {
    const int n = t1 - t0 < rows_ ? t1 - t0 : rows_;
    for (int k = 0; k < K_; ++k)
      density_rows(n, p_, X + t0, mu[k], S_inv_.get() + k * pp, c_[k], dens + k * rows_, resid);
    zero |= lay_rows(n, K_, rows_, dens, B + t0, test_zero);
  }
  return zero;
}

bool Emissions::fill_rows(int T, Matrix X, Matrix B, bool test_zero, int threads) const {
  // Every step's densities are its own: the workers take runs of whole chunks,
  // at least eight each, each on its own scratch.
  const long long chunks = (T + rows_ - 1) / rows_;
  const int workers = worker_count(threads, chunks, 8);
  if (workers <= 1) return fill_chunks(0, T, X, B, test_zero, dens_.get(), resid_.get());
  bool zero[kMaxWorkers] = {};
  split_tasks(workers, chunks, [&](long long c0, long long c1, int w) {
    const int t1 = c1 * rows_ < T ? static_cast<int>(c1 * rows_) : T;
    OwnedVector dens(K_ * rows_), resid(kDensityBlock * p_);
    zero[w] |= fill_chunks(static_cast<int>(c0 * rows_), t1, X, B, test_zero, dens.get(), resid.get());
  });
  bool any = false;
  for (int w = 0; w < workers; ++w) any |= zero[w];
  return any;
}

void Emissions::fill_log(int T, Matrix X, Matrix logB) const {
  const long long pp = static_cast<long long>(p_) * p_;
  OwnedVector resid(kDensityBlock * p_);
  OwnedMatrix S(p_, p_);
  for (int k = 0; k < K_; ++k) {
    // log(c) is exact to rounding while c is a normal number; a covariance so
    // wide that c underflows takes the logarithms of the factors instead.
    double log_c = quorvel::math_log(c_[k]);
    if (!(c_[k] >= DBL_MIN)) {
      cp_mat_mat(p_, p_, sigma_[k], S.get());
      log_c = -(static_cast<double>(p_) * 0.5 * quorvel::math_log(6.283185307179586) + 0.5 * quorvel::log_determinant(p_, S.get()));
    }
    const double* S_inv = S_inv_.get() + k * pp;
    for (int l0 = 0; l0 < T; l0 += kDensityBlock) {
      const int m = T - l0 < kDensityBlock ? T - l0 : kDensityBlock;
      // Lanes past the last step repeat it; their forms are dropped.
      for (int l = 0; l < kDensityBlock; ++l) {
        const double* x = X[l0 + (l < m ? l : m - 1)];
        for (int j = 0; j < p_; ++j) resid[kDensityBlock * j + l] = x[j] - mu_[k][j];
      }
      // Not a dispatched kernel: the lanes every CPU of the target has, as the log-space entries take them.
      typedef PathBase L;
      double f[kDensityBlock];
      for (int l = 0; l < kDensityBlock; l += 2 * L::width)
        quadratic_forms<L, 2>(p_, resid.get() + l, kDensityBlock, S_inv, f + l);
      for (int l = 0; l < m; ++l) logB[l0 + l][k] = -f[l] * 0.5 + log_c;
    }
  }
}

void forward_pass(int T, int K, const double* pi, Matrix A, Matrix B, Matrix alpha, double* scale,
                  double* v) {
  forward_rows(T, K, pi, A, B, alpha, scale, v);
}

int forward_pass_polled(int T, int K, const double* pi, Matrix A, Matrix B, Matrix alpha, double* scale,
                        double* v, const Poll& poll) {
  for (int t0 = 0; t0 < T; t0 += kPollSteps) {
    if (t0 > 0 && poll.stop()) return QV_LEARN_STOPPED;
    forward_segment(t0, T - t0 < kPollSteps ? T : t0 + kPollSteps, K, pi, A, B, alpha, scale, v);
  }
  return 0;
}

int forward_backward(Matrix X, Vector pi, Matrix A, int T, int K, EmissionDensities& emissions,
                     FwbkScratch& scratch, Matrix alpha, Matrix beta, double* scale, Matrix gamma, Array3 xi,
                     Matrix xi_sum, int threads) {
  // The passes need a row 0 and a row T-1; a shorter sequence has neither.
  if (T < 1) return QV_HMM_NO_STEPS;
  Matrix B = scratch.B.get();
  if (emissions.prepare() != QV_HMM_OK) return QV_HMM_REJECTED_COVARIANCE;
  emissions.fill(T, X, B, false, threads);
  // Every step is tested before any output is touched, so a failure writes nothing.
  for (int t = 0; t < T; ++t)
    if (vec_sum(K, B[t]) == 0.0) return QV_HMM_ZERO_DENSITY;  // no state can emit observation t
  passes_on_densities(T, K, pi, A, B, scratch, alpha, beta, scale, gamma, xi, xi_sum, threads);
  return QV_HMM_OK;
}

int forward_filter(Matrix X, Vector pi, Matrix A, int T, int K, EmissionDensities& emissions,
                   FwbkScratch& scratch, Matrix alpha, double* scale, int threads) {
  if (T < 1) return QV_HMM_NO_STEPS;
  Matrix B = scratch.B.get();
  if (emissions.prepare() != QV_HMM_OK) return QV_HMM_REJECTED_COVARIANCE;
  emissions.fill(T, X, B, false, threads);
  // Tested as forward_backward tests them, before any row is written.
  for (int t = 0; t < T; ++t)
    if (vec_sum(K, B[t]) == 0.0) return QV_HMM_ZERO_DENSITY;
  forward_rows(T, K, pi, A, B, alpha, scale, scratch.v.get());
  return QV_HMM_OK;
}

void passes_on_densities(int T, int K, Vector pi, Matrix A, Matrix B, FwbkScratch& scratch, Matrix alpha,
                         Matrix beta, double* scale, Matrix gamma, Array3 xi, Matrix xi_sum, int threads) {
  mat_transpose(K, K, A, scratch.At.get());
  forward_rows(T, K, pi, A, B, alpha, scale, scratch.v.get());
  backward_rows(T, K, scratch.At.get(), B, beta, scale, scratch.v.get());
  posterior_rows(T, K, A, B, alpha, beta, gamma, xi, xi_sum, scratch.v.get(), scratch.vs.get(), threads);
}

int forward_backward_group(int n, SequencePass* seq, Vector pi, Matrix A, int K, EmissionDensities& emissions,
                           FwbkScratch& scratch, Matrix xi_sum, const Poll* poll, int threads) {
  for (int g = 0; g < n; ++g)
    if (seq[g].T < 1) return QV_HMM_NO_STEPS;
  if (emissions.prepare() != QV_HMM_OK) return QV_HMM_REJECTED_COVARIANCE;
  if (n == 1 && poll != nullptr && poll->wanted() && seq[0].T > kPollSteps)
    return long_sequence(seq[0], pi, A, K, emissions, scratch, xi_sum, *poll);
  // The sequences' steps are tested in order, as one call per sequence would.
  for (int g = 0; g < n; ++g) {
    SequencePass& s = seq[g];
    if (emissions.fill(s.T, s.X, s.B, true, threads)) return QV_HMM_ZERO_DENSITY;  // no state can emit some observation
  }
  group_passes_on_densities(n, seq, pi, A, K, scratch, xi_sum, threads);
  return QV_HMM_OK;
}

void group_passes_on_densities(int n, SequencePass* seq, Vector pi, Matrix A, int K, FwbkScratch& scratch,
                               Matrix xi_sum, int threads) {
  // Zeroed so that GCC on a single-path target (aarch64) sees them written
  // whatever n is; only the first n entries are read.
  int T[kSequenceGroup] = {};
  Matrix B[kSequenceGroup] = {}, alpha[kSequenceGroup] = {}, beta[kSequenceGroup] = {};
  double* scale[kSequenceGroup] = {};
  for (int g = 0; g < n; ++g) {
    T[g] = seq[g].T;
    B[g] = seq[g].B;
    alpha[g] = seq[g].alpha;
    beta[g] = seq[g].beta;
    scale[g] = seq[g].scale;
  }
  mat_transpose(K, K, A, scratch.At.get());
  group_passes(n, K, pi, A, scratch.At.get(), T, B, alpha, beta, scale, scratch.v.get());
  // The pairs are counted sequence by sequence, in the stacked order.
  for (int g = 0; g < n; ++g)
    posterior_rows(T[g], K, A, B[g], alpha[g], beta[g], seq[g].gamma, nullptr, xi_sum,
                   scratch.v.get(), scratch.vs.get(), threads);
}

int group_posteriors(int n, SequencePass* seq, Vector pi, Matrix A, int K, const EmissionDensities& emissions,
                     FwbkScratch& scratch, double* emission_scratch) {
  int T[kSequenceGroup] = {};
  Matrix B[kSequenceGroup] = {}, alpha[kSequenceGroup] = {}, beta[kSequenceGroup] = {};
  double* scale[kSequenceGroup] = {};
  for (int g = 0; g < n; ++g) {
    SequencePass& s = seq[g];
    if (emissions.fill_on(s.T, s.X, s.B, emission_scratch)) return QV_HMM_ZERO_DENSITY;
    T[g] = s.T;
    B[g] = s.B;
    alpha[g] = s.alpha;
    beta[g] = s.beta;
    scale[g] = s.scale;
  }
  mat_transpose(K, K, A, scratch.At.get());
  group_passes(n, K, pi, A, scratch.At.get(), T, B, alpha, beta, scale, scratch.v.get());
  for (int g = 0; g < n; ++g) state_posteriors(T[g], K, alpha[g], beta[g], seq[g].gamma);
  return QV_HMM_OK;
}

void count_group_pairs(int n, const SequencePass* seq, Matrix A, int K, int i0, int i1, Matrix xi_sum, double* v,
                       double* vs) {
  for (int g = 0; g < n; ++g)
    pair_posteriors(seq[g].T, K, i0, i1, A, seq[g].B, seq[g].alpha, seq[g].beta, nullptr, xi_sum, v, vs);
}

int hmm_fwbk(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p, Matrix alpha,
             Matrix beta, double* scale, Matrix gamma, Array3 xi, int threads) {
  if (T < 1) return QV_HMM_NO_STEPS;
  Emissions emissions(T, K, p, mu, sigma);
  FwbkScratch scratch(T, K);
  return forward_backward(X, pi, A, T, K, emissions, scratch, alpha, beta, scale, gamma, xi, nullptr, threads);
}

}  // namespace quorvel

extern "C" {

int HMM_fwbk(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p,
             Matrix alpha, Matrix beta, double* scale, Matrix gamma, Array3 xi) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  return quorvel::hmm_fwbk(X, pi, A, mu, sigma, T, K, p, alpha, beta, scale, gamma, xi, 1);
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

}  // extern "C"

namespace {

void fwbk_host(double* X, double* pi, double* A, double* mu, double* sigma, int T, int K, int p,
               double* alpha, double* beta, double* scale, double* gamma, double* xi, int* status,
               int threads) {
  quorvel::OwnedRows Xm(T, p);
  quorvel::OwnedMatrix Am(K, K);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 sigmam(K, p, p);
  quorvel::OwnedRows alpham(T, K);
  quorvel::OwnedRows betam(T, K);
  quorvel::OwnedRows gammam(T, K);
  quorvel::OwnedArray3 xim(T - 1, K, K);
  cp_vec_mat(T, p, X, Xm.get());
  cp_vec_mat(K, K, A, Am.get());
  cp_vec_mat(K, p, mu, mum.get());
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  // A failed call writes nothing: the outputs then go back exactly as the caller passed them.
  cp_vec_mat(T, K, alpha, alpham.get());
  cp_vec_mat(T, K, beta, betam.get());
  cp_vec_mat(T, K, gamma, gammam.get());
  cp_vec_3D(T - 1, K, K, xi, xim.get());
  *status = quorvel::hmm_fwbk(Xm.get(), pi, Am.get(), mum.get(), sigmam.get(), T, K, p, alpham.get(),
                              betam.get(), scale, gammam.get(), xim.get(), threads);
  cp_mat_vec(T, K, alpham.get(), alpha);
  cp_mat_vec(T, K, betam.get(), beta);
  cp_mat_vec(T, K, gammam.get(), gamma);
  cp_3D_vec(T - 1, K, K, xim.get(), xi);
}

}  // namespace

extern "C" {

void HMMfwbkR(double* X, double* pi, double* A, double* mu, double* sigma, int* pT, int* pK,
              int* pp, double* alpha, double* beta, double* scale, double* gamma, double* xi,
              int* status) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  fwbk_host(X, pi, A, mu, sigma, *pT, *pK, *pp, alpha, beta, scale, gamma, xi, status, 1);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  *status = QV_NO_MEMORY;
}

void qv_hmm_fwbk_threads(double* X, double* pi, double* A, double* mu, double* sigma, int* T, int* K, int* p,
                 double* alpha, double* beta, double* scale, double* gamma, double* xi, int* status,
                 int* threads) {
  fwbk_host(X, pi, A, mu, sigma, *T, *K, *p, alpha, beta, scale, gamma, xi, status, *threads);
}

}  // extern "C"
