// Baum-Welch learning over stacked training sequences with validation stopping, and its host entry.
#include "toolkit/internal.hpp"
#include "toolkit/paths.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

bool all_at_least_one(int n, const int* len) {
  for (int s = 0; s < n; ++s)
    if (len[s] < 1) return false;
  return true;
}

// The last accepted model. It exists only when there are validation sequences
// to roll back to, and it holds nothing until the first one is taken.
class Snapshot {
 public:
  Snapshot(bool wanted, int K, int p)
      : K_(K),
        p_(p),
        pi_(wanted ? make1D(K) : nullptr),
        A_(wanted ? make2D(K, K) : nullptr),
        mu_(wanted ? make2D(K, p) : nullptr),
        sigma_(wanted ? make3D(K, p, p) : nullptr) {}
  ~Snapshot() {
    free3D(sigma_, K_, p_);
    free2D(mu_, K_);
    free2D(A_, K_);
    std::free(pi_);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  void take(Vector pi, Matrix A, Matrix mu, Array3 sigma) {
    cp_vec_vec(K_, pi, pi_);
    cp_mat_mat(K_, K_, A, A_);
    cp_mat_mat(K_, p_, mu, mu_);
    cp_3D_3D(K_, p_, p_, sigma, sigma_);
    taken_ = true;
  }
  // With nothing taken yet the caller's current model stays: there is nothing older to return.
  void restore(Vector pi, Matrix A, Matrix mu, Array3 sigma) const {
    if (!taken_) return;
    cp_vec_vec(K_, pi_, pi);
    cp_mat_mat(K_, K_, A_, A);
    cp_mat_mat(K_, p_, mu_, mu);
    cp_3D_3D(K_, p_, p_, sigma_, sigma);
  }

 private:
  int K_, p_;
  Vector pi_;
  Matrix A_, mu_;
  Array3 sigma_;
  bool taken_ = false;
};

// total[i] += M[t][i] for t < T in increasing t, every i: the states' sums
// advance side by side, sixteen of them held in registers while t runs.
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

using quorvel::Lanes;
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
    for (int c = 0; c < C; ++c) s[r][c] = QV_LANES(acc + ((a0 + r) * p + b0 + c) * 4);
  for (int l = 0; l < nb; ++l) {
    const double* Dl = D + l * p * 4;
    const Lanes g = QV_LANES(G + l * 4);
    Lanes db[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) db[c] = QV_LANES(Dl + (b0 + c) * 4);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const Lanes da = QV_LANES(Dl + (a0 + r) * 4);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) s[r][c] = s[r][c] + (da * db[c]) * g;
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) store_lanes(acc + ((a0 + r) * p + b0 + c) * 4, s[r][c]);
}

// Rows a..a_end-1 of the columns b0..b0+C-1, R rows at a time, then the rows left in halving tiles.
template <int R, int C>
inline __attribute__((always_inline)) void scatter_rows(int nb, int p, int a, int a_end, int b0,
                                                        const double* D, const double* G, double* acc) {
  for (; a + R <= a_end; a += R) scatter_tile<R, C>(nb, p, a, b0, D, G, acc);
  if constexpr (R > 1) scatter_rows<R / 2, C>(nb, p, a, a_end, b0, D, G, acc);
}

// Columns b0.. in tiles of C, then the columns left in halving tiles: at most
// eight accumulators per tile, so they fit the registers beside D and G.
template <int C>
inline __attribute__((always_inline)) void scatter_columns(int nb, int p, int b0, const double* D,
                                                           const double* G, double* acc) {
  for (; b0 + C <= p; b0 += C) scatter_rows<8 / C, C>(nb, p, 0, p, b0, D, G, acc);
  if constexpr (C > 1) scatter_columns<C / 2>(nb, p, b0, D, G, acc);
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
    for (int b = a; b < S; ++b) s[a][b] = QV_LANES(acc + ((b0 + a) * p + b0 + b) * 4);
  for (int l = 0; l < nb; ++l) {
    const double* Dl = D + (l * p + b0) * 4;
    const Lanes g = QV_LANES(G + l * 4);
    Lanes d[S];
#pragma GCC unroll 4
    for (int a = 0; a < S; ++a) d[a] = QV_LANES(Dl + a * 4);
#pragma GCC unroll 4
    for (int a = 0; a < S; ++a)
#pragma GCC unroll 4
      for (int b = a; b < S; ++b) s[a][b] = s[a][b] + (d[a] * d[b]) * g;
  }
#pragma GCC unroll 4
  for (int a = 0; a < S; ++a)
#pragma GCC unroll 4
    for (int b = a; b < S; ++b) store_lanes(acc + ((b0 + a) * p + b0 + b) * 4, s[a][b]);
}

// The entries a <= b only: columns in blocks of C (then halving), the rows
// above each block in full tiles and the block's own upper triangle.
template <int C>
inline __attribute__((always_inline)) void scatter_upper(int nb, int p, int b0, const double* D,
                                                         const double* G, double* acc) {
  for (; b0 + C <= p; b0 += C) {
    scatter_rows<8 / C, C>(nb, p, 0, b0, b0, D, G, acc);
    scatter_diagonal<C>(nb, p, b0, D, G, acc);
  }
  if constexpr (C > 1) scatter_upper<C / 2>(nb, p, b0, D, G, acc);
}

// Entry (b, a) set to entry (a, b) for every a < b of one group's sums.
void mirror_upper(int p, double* acc) {
  for (int a = 0; a < p; ++a)
    for (int b = a + 1; b < p; ++b) store_lanes(acc + (b * p + a) * 4, QV_LANES(acc + (a * p + b) * 4));
}

typedef long long LaneMask __attribute__((vector_size(32)));

// Four states' weights of observation l, zero past the last state.
inline __attribute__((always_inline)) void group_weights(int nb, const double* const* g, int K, int k0,
                                                         double* G) {
  const int nk = K - k0 < 4 ? K - k0 : 4;
  if (nk == 4) {
    for (int l = 0; l < nb; ++l) store_lanes(G + l * 4, QV_LANES(g[l] + k0));
    return;
  }
  for (int l = 0; l < nb; ++l)
    for (int i = 0; i < 4; ++i) G[l * 4 + i] = i < nk ? g[l][k0 + i] : 0.0;
}

// Adds g[l][k] * x[l][d] for nb stacked observations into the mean sums macc
// (lanes over states: group q, coordinate d at (q * p + d) * 4), in observation order.
template <int C>
inline __attribute__((always_inline)) void mean_columns(int nb, int p, int d0, const double* const* x,
                                                        const double* G, double* macc) {
  for (; d0 + C <= p; d0 += C) {
    Lanes s[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) s[c] = QV_LANES(macc + (d0 + c) * 4);
    for (int l = 0; l < nb; ++l) {
      const Lanes g = QV_LANES(G + l * 4);
      const double* xl = x[l] + d0;
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) s[c] = s[c] + g * xl[c];
    }
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) store_lanes(macc + (d0 + c) * 4, s[c]);
  }
  if constexpr (C > 1) mean_columns<C / 2>(nb, p, d0, x, G, macc);
}

QV_INLINE void add_means_body(int nb, const double* const* x, const double* const* g, int K, int p, double* macc,
               double* G) {
  for (int q = 0; 4 * q < K; ++q) {
    group_weights(nb, g, K, 4 * q, G);
    mean_columns<8>(nb, p, 0, x, G, macc + q * p * 4);
  }
}
QV_PATHS(void, add_means, (int nb, const double* const* x, const double* const* g, int K, int p,
         double* macc, double* G), (nb, x, g, K, p, macc, G))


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
QV_INLINE void add_scatter_body(int nb, const double* const* x, const double* const* g, int K, int p,
                 const double* muT, double* acc, double* D, double* G, int* split) {
  const int nq = (K + 3) / 4;
  for (int q = 0; q < nq; ++q) {
    LaneMask nan = {};
    for (int l = 0; l < nb; ++l)
      for (int a = 0; a < p; ++a) {
        const Lanes d = x[l][a] - QV_LANES(muT + (a * nq + q) * 4);
        store_lanes(D + (l * p + a) * 4, d);
        nan |= static_cast<LaneMask>(d != d);
      }
    group_weights(nb, g, K, 4 * q, G);
    double* accq = acc + static_cast<long long>(q) * p * p * 4;
    if (!split[q] && (nan[0] | nan[1] | nan[2] | nan[3]) != 0) {
      mirror_upper(p, accq);
      split[q] = 1;
    }
    if (split[q]) {
      scatter_columns<8>(nb, p, 0, D, G, accq);
    } else {
      scatter_upper<4>(nb, p, 0, D, G, accq);
    }
  }
}
QV_PATHS(void, add_scatter, (int nb, const double* const* x, const double* const* g, int K, int p,
         const double* muT, double* acc, double* D, double* G, int* split), (nb, x, g, K, p, muT,
         acc, D, G, split))


void finish_scatter(int K, int p, double* acc, const int* split) {
  for (int q = 0; 4 * q < K; ++q)
    if (!split[q]) mirror_upper(p, acc + static_cast<long long>(q) * p * p * 4);
}

// Scratch of the M-step, allocated once per fit.
struct MStepScratch {
  MStepScratch(int K, int p)
      : nq((K + 3) / 4), muT(nq * 4 * p), macc(nq * 4 * p), acc(nq * 4 * p * p), D(kObs * 4 * p),
        G(kObs * 4), split(nq) {}
  int nq;
  quorvel::OwnedVector muT, macc, acc, D, G;
  quorvel::OwnedInts split;
};

// The observations are visited in their stacked order (sequence by sequence,
// increasing t) straight from the sequences, with gamma's stacked rows beside
// them, kObs at a time.
void m_step(int nseq, const int* seq_len, int K, int p, Matrix* X_seq, Matrix gamma, Totals& tot,
            MStepScratch& scratch, Vector pi, Matrix A, Matrix mu, Array3 sigma) {
  const int nq = scratch.nq;
  const double* xs[kObs];
  const double* gs[kObs];
  // Means over every step, last steps included, divided entry by entry.
  double* macc = scratch.macc.get();
  cp_const_vec(nq * 4 * p, 0.0, macc);
  int nb = 0;
  for (int s = 0, r = 0; s < nseq; ++s)
    for (int t = 0; t < seq_len[s]; ++t, ++r) {
      xs[nb] = X_seq[s][t];
      gs[nb] = gamma[r];
      if (++nb == kObs) {
        add_means(nb, xs, gs, K, p, macc, scratch.G.get());
        nb = 0;
      }
    }
  if (nb > 0) add_means(nb, xs, gs, K, p, macc, scratch.G.get());
  for (int k = 0; k < K; ++k)
    for (int d = 0; d < p; ++d) mu[k][d] = macc[((k / 4) * p + d) * 4 + k % 4] / tot.state_total[k];

  // Rows of A and pi by the reciprocal of their own sums. A zero sum is not
  // caught: it gives NaN parameters that the next iteration runs with.
  cp_mat_mat(K, K, tot.A_acc.get(), A);
  for (int i = 0; i < K; ++i) mult_const_vec(K, 1.0 / vec_sum(K, A[i]), A[i]);
  cp_vec_vec(K, tot.pi_acc.get(), pi);
  mult_const_vec(K, 1.0 / vec_sum(K, pi), pi);

  // Covariances around the new means, every p x p entry, by the reciprocal of the state total.
  double* muT = scratch.muT.get();
  for (int d = 0; d < p; ++d)
    for (int k = 0; k < nq * 4; ++k) muT[(d * nq + k / 4) * 4 + k % 4] = k < K ? mu[k][d] : 0.0;
  double* acc = scratch.acc.get();
  cp_const_vec(nq * 4 * p * p, 0.0, acc);
  int* split = scratch.split.get();
  for (int q = 0; q < nq; ++q) split[q] = 0;
  nb = 0;
  for (int s = 0, r = 0; s < nseq; ++s)
    for (int t = 0; t < seq_len[s]; ++t, ++r) {
      xs[nb] = X_seq[s][t];
      gs[nb] = gamma[r];
      if (++nb == kObs) {
        add_scatter(nb, xs, gs, K, p, muT, acc, scratch.D.get(), scratch.G.get(), split);
        nb = 0;
      }
    }
  if (nb > 0) add_scatter(nb, xs, gs, K, p, muT, acc, scratch.D.get(), scratch.G.get(), split);
  finish_scatter(K, p, acc, split);
  for (int k = 0; k < K; ++k) {
    const double c = 1.0 / tot.state_total[k];
    const double* S = acc + static_cast<long long>(k / 4) * p * p * 4 + k % 4;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) sigma[k][a][b] = S[(a * p + b) * 4] * c;
  }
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

// Owns one Matrix per sequence cut from the host's stacked column-major array
// (column stride = the sum of the lengths), and the block of their handles.
class SequenceSet {
 public:
  SequenceSet(int nseq, const int* len, int p, const double* flat)
      : nseq_(nseq),
        len_(len),
        seqs_(static_cast<Matrix*>(
            std::malloc(sizeof(Matrix) * static_cast<std::size_t>(nseq > 0 ? nseq : 0)))) {
    // Lengths below 1 are refused by HMM_learn before it reads a sequence;
    // cutting with them could index outside the host's array, so nothing is cut.
    cut_ = nseq > 0 && all_at_least_one(nseq, len);
    for (int s = 0; s < nseq; ++s) seqs_[s] = nullptr;
    if (!cut_) return;
    long long N = 0;
    for (int s = 0; s < nseq; ++s) N += len[s];
    long long off = 0;
    for (int s = 0; s < nseq; ++s) {
      seqs_[s] = quorvel::make_rows(len[s], p);
      for (int t = 0; t < len[s]; ++t)
        for (int d = 0; d < p; ++d) seqs_[s][t][d] = flat[(off + t) + d * N];
      off += len[s];
    }
  }
  ~SequenceSet() {
    if (cut_)
      for (int s = 0; s < nseq_; ++s) quorvel::free_rows(seqs_[s]);
    std::free(seqs_);
  }
  SequenceSet(const SequenceSet&) = delete;
  SequenceSet& operator=(const SequenceSet&) = delete;
  Matrix* get() const { return seqs_; }

 private:
  int nseq_;
  const int* len_;
  Matrix* seqs_;
  bool cut_;
};

}  // namespace

extern "C" {

int HMM_learn(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, int* seq_len,
              int* seq_len_val, int K, int p, Vector pi, Matrix A, Matrix mu, Array3 sigma,
              double tol, double LLstop, int min_iter, int max_iter, int debug) {
  // Every pass needs at least one step, and the pairwise stacking one slice
  // per step after the first: refuse before printing or allocating anything.
  if (nseq < 1 || !all_at_least_one(nseq, seq_len)) return 3;
  if (Xval_seq != nullptr && !all_at_least_one(nseq_val, seq_len_val)) return 3;

  if (debug > 0) quorvel::out("Currently running C version of the HMM.learn code\n");
  // Only the state posteriors of every step are kept for the M-step; the
  // forward and backward rows of one sequence are scratch, and the pairwise
  // posteriors go straight into the transition counts.
  int N = 0, T_max = 0;
  for (int s = 0; s < nseq; ++s) {
    N += seq_len[s];
    if (seq_len[s] > T_max) T_max = seq_len[s];
  }
  // Consecutive training sequences are passed in groups that share the
  // scratch rows; a group stays within kGroupRows steps unless one sequence
  // alone is longer, so long sequences need no more scratch than before.
  const int group_cap = T_max > kGroupRows ? T_max : kGroupRows;
  int rows = 0;
  for (int s = 0; s < nseq;) {
    const int n = group_size(nseq - s, seq_len + s, group_cap);
    int len = 0;
    for (int g = 0; g < n; ++g) len += seq_len[s + g];
    if (len > rows) rows = len;
    s += n;
  }
  // The validation sequences share the one-sequence scratch.
  if (Xval_seq != nullptr)
    for (int v = 0; v < nseq_val; ++v)
      if (seq_len_val[v] > T_max) T_max = seq_len_val[v];
  if (T_max > rows) rows = T_max;
  Snapshot snap(Xval_seq != nullptr, K, p);
  quorvel::OwnedRows gamma(N, K);
  quorvel::OwnedRows alpha(rows, K), beta(rows, K);
  quorvel::OwnedVector scale(rows);
  quorvel::FwbkScratch fwbk(rows, K);
  // Each iteration's model handles its covariances once for all its sequences.
  quorvel::Emissions emissions(T_max, K, p);
  Totals tot(K);
  MStepScratch mstep(K, p);

  const double minus_inf = -std::numeric_limits<double>::infinity();
  double prev_LL = minus_inf, base_LL = minus_inf, prev_val_LL = minus_inf;
  double final_LL;
  int iter = 0;
  for (;;) {
    emissions.reset();
    if (Xval_seq != nullptr) {
      double val_LL = 0.0;
      for (int v = 0; v < nseq_val; ++v) {
        double ll;
        const int status = quorvel::sequence_loglik(Xval_seq[v], pi, A, mu, sigma, seq_len_val[v], K,
                                                    emissions, fwbk, alpha.get(), scale.get(), &ll);
        if (status != 0) return status;  // a rejected covariance: the model stays as it is
        val_LL += ll;
      }
      if (debug > 2) quorvel::out("Validation log-likelihood: %f\n", val_LL);
      // Written so that a NaN on either side stops too.
      if (iter > min_iter && !(prev_val_LL <= val_LL)) {
        if (debug > 0) {
          quorvel::out("Final log-likelihood of training data after %d iterations is %f\n", iter - 1,
                      prev_LL);
          quorvel::out("Validation log-likelihood: %f\n", prev_val_LL);
        }
        snap.restore(pi, A, mu, sigma);
        final_LL = prev_LL;
        break;
      }
      prev_val_LL = val_LL;
      snap.take(pi, A, mu, sigma);
    }

    tot.clear();
    // The log-likelihood takes the scale factors' logs in stacked order, as they come.
    double LL = 0.0;
    for (int s = 0, off = 0; s < nseq;) {
      const int n = group_size(nseq - s, seq_len + s, group_cap);
      quorvel::SequencePass group[quorvel::kSequenceGroup];
      // Each sequence has its own rows of the scratch, and the views put its
      // posteriors straight into its rows of the stacked array.
      for (int g = 0, row = 0, at = off; g < n; row += seq_len[s + g], at += seq_len[s + g], ++g)
        group[g] = quorvel::SequencePass{X_seq[s + g], seq_len[s + g], fwbk.B.get() + row, alpha.get() + row,
                                         beta.get() + row, scale.get() + row, gamma.get() + at};
      const int status = quorvel::forward_backward_group(n, group, pi, A, mu, sigma, K, emissions, fwbk,
                                                         tot.A_acc.get());
      if (status != 0) return status;  // nothing of this iteration is applied
      for (int g = 0; g < n; ++g) {
        tot.add_sequence(group[g].T, group[g].gamma);
        for (int t = 0; t < group[g].T; ++t) LL = LL - std::log(group[g].scale[t]);
      }
      for (int g = 0; g < n; ++g) off += seq_len[s + g];
      s += n;
    }
    if (debug > 2 || (debug == 2 && iter % 10 == 0))
      quorvel::out("Log likelihood at iteration %d is %f\n", iter, LL);
    // A forward sum of zero somewhere: no further iteration can mean anything.
    if (std::isnan(LL) || std::isinf(LL)) return 0;
    if (max_iter > 0 && iter >= max_iter) {
      final_LL = LL;
      break;
    }
    if (LL > LLstop) {
      final_LL = LL;
      break;
    }
    if (iter < min_iter) {
      base_LL = LL;
    } else {
      // Relative gain since the base iteration; a NaN comparison does not stop.
      const double d1 = prev_LL - base_LL;
      const double f = tol + 1.0;
      const double d2 = LL - base_LL;
      if (f * d1 > d2) {
        final_LL = LL;
        break;
      }
    }

    m_step(nseq, seq_len, K, p, X_seq, gamma.get(), tot, mstep, pi, A, mu, sigma);
    prev_LL = LL;
    ++iter;
  }

  if (debug > 0) quorvel::out("Final log-likelihood after %d iterations is %f\n", iter, final_LL);
  return 0;
}

void HMMlearnR(double* X, double* Xval, int* pnseq, int* pnseq_val, int* seq_len, int* seq_len_val,
               int* pK, int* pp, double* pi_init, double* A_init, double* mu_init,
               double* sigma_init, double* tol, double* LLstop, int* min_iter, int* max_iter,
               int* debug, double* pi_out, double* A_out, double* mu_out, double* sigma_out,
               int* status) {
  const int nseq = *pnseq, nseq_val = *pnseq_val, K = *pK, p = *pp;
  quorvel::OwnedMatrix Am(K, K);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 sigmam(K, p, p);
  SequenceSet train(nseq, seq_len, p, X);
  // R cannot pass a null pointer, so an empty validation set means none: an
  // empty pass would snapshot every iteration and print a validation that never ran.
  const bool with_val = Xval != nullptr && nseq_val > 0;
  SequenceSet val(with_val ? nseq_val : 0, seq_len_val, p, Xval);
  cp_vec_vec(K, pi_init, pi_out);
  cp_vec_mat(K, K, A_init, Am.get());
  cp_vec_mat(K, p, mu_init, mum.get());
  cp_vec_3D(K, p, p, sigma_init, sigmam.get());
  *status = HMM_learn(train.get(), with_val ? val.get() : nullptr, nseq, nseq_val, seq_len,
                      seq_len_val, K, p, pi_out, Am.get(), mum.get(), sigmam.get(), *tol, *LLstop,
                      *min_iter, *max_iter, *debug);
  cp_mat_vec(K, K, Am.get(), A_out);
  cp_mat_vec(K, p, mum.get(), mu_out);
  cp_3D_vec(K, p, p, sigmam.get(), sigma_out);
}

}  // extern "C"
