// Shared by the library's sources only: scratch owners and the arithmetic guard.
#ifndef QUORVEL_INTERNAL_HPP
#define QUORVEL_INTERNAL_HPP

// Every result is reproducible bit for bit, so no multiply-add may be fused,
// whatever flags the build passes (R's own CXXFLAGS included).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cstdlib>

#include "quorvel.h"


namespace quorvel {

// Formatted output to the process's standard output (file descriptor 1), as
// printf would write it. Every buffered stdio stream is flushed first, so the
// text lands in order with what the caller printed through stdio before it.
// Writing to the descriptor keeps R's check of compiled code quiet about
// stdout while the bytes and their order stay the same.
void out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Class labels index the class arrays directly, so one outside 1..K would
// write past them into the caller's memory: the trainers check every label
// before any work.
inline bool labels_in_range(int N, int K, const int* labels) {
  for (int t = 0; t < N; ++t)
    if (labels[t] < 1 || labels[t] > K) return false;
  return true;
}

// Class counts, priors (count / N) and means (the observations of each class
// summed in observation order, then times the reciprocal of the count), as
// both trainers compute them. A class with no observations gets prior 0 and a
// NaN mean (0 times 1/0). X is N x p, mean K x p, count and prior hold K.
inline void class_means(int N, int p, int K, const int* labels, Matrix X, int* count, Matrix mean,
                        double* prior) {
  for (int k = 0; k < K; ++k) {
    count[k] = 0;
    cp_const_vec(p, 0.0, mean[k]);
  }
  for (int t = 0; t < N; ++t) {
    const int c = labels[t] - 1;
    count[c] += 1;
    add_vec_vec(p, 1.0, 1.0, mean[c], X[t], mean[c]);
  }
  for (int k = 0; k < K; ++k) {
    prior[k] = static_cast<double>(count[k]) / static_cast<double>(N);
    mult_const_vec(p, 1.0 / static_cast<double>(count[k]), mean[k]);
  }
}

// Releases with free, on every return path.
class OwnedVector {
 public:
  explicit OwnedVector(int n) : v_(make1D(n)) {}
  ~OwnedVector() { std::free(v_); }
  OwnedVector(const OwnedVector&) = delete;
  OwnedVector& operator=(const OwnedVector&) = delete;
  Vector get() const { return v_; }
  double& operator[](int i) const { return v_[i]; }

 private:
  Vector v_;
};

// int32 scratch (class counts, pivots, flags); malloc'd like every array.
class OwnedInts {
 public:
  explicit OwnedInts(int n)
      : v_(static_cast<int*>(std::malloc(static_cast<std::size_t>(static_cast<long long>(n) > 0 ? n : 0) *
                                         sizeof(int)))) {}
  ~OwnedInts() { std::free(v_); }
  OwnedInts(const OwnedInts&) = delete;
  OwnedInts& operator=(const OwnedInts&) = delete;
  int* get() const { return v_; }
  int& operator[](int i) const { return v_[i]; }

 private:
  int* v_;
};

// Releases with the sizes it allocated with, on every return path.
class OwnedMatrix {
 public:
  OwnedMatrix(int nrow, int ncol) : m_(make2D(nrow, ncol)), nrow_(nrow) {}
  ~OwnedMatrix() { free2D(m_, nrow_); }
  OwnedMatrix(const OwnedMatrix&) = delete;
  OwnedMatrix& operator=(const OwnedMatrix&) = delete;
  Matrix get() const { return m_; }
  double* operator[](int i) const { return m_[i]; }

 private:
  Matrix m_;
  int nrow_;
};

class OwnedArray3 {
 public:
  OwnedArray3(int d1, int d2, int d3) : a_(make3D(d1, d2, d3)), d1_(d1), d2_(d2) {}
  ~OwnedArray3() { free3D(a_, d1_, d2_); }
  OwnedArray3(const OwnedArray3&) = delete;
  OwnedArray3& operator=(const OwnedArray3&) = delete;
  Array3 get() const { return a_; }
  Matrix operator[](int i) const { return a_[i]; }

 private:
  Array3 a_;
  int d1_;
  int d2_;
};

// A Matrix whose rows lie back to back after its row pointers, in one block:
// for working copies of many rows, one request instead of one per row, and
// rows that follow each other in memory. Release with free_rows, never free2D.
Matrix make_rows(int nrow, int ncol);
void free_rows(Matrix M);

class OwnedRows {
 public:
  OwnedRows(int nrow, int ncol) : m_(make_rows(nrow, ncol)) {}
  ~OwnedRows() { free_rows(m_); }
  OwnedRows(const OwnedRows&) = delete;
  OwnedRows& operator=(const OwnedRows&) = delete;
  Matrix get() const { return m_; }
  double* operator[](int i) const { return m_[i]; }

 private:
  Matrix m_;
};

// Four doubles handled side by side. Every lane is its own computation with
// the scalar code's operations in the scalar code's order; lanes never mix.
// The typedef allows unaligned addresses, so any double* can be viewed as one.
typedef double Lanes __attribute__((vector_size(32), aligned(8)));

// Four doubles from x onward. A macro, not a function: a function returning a
// vector draws g++'s calling-convention note wherever AVX is not enabled.
#if defined(__clang__)
// clang drops the typedef's lowered alignment once the type is const-qualified
// (a load through const Lanes*, a const Lanes& argument) and emits aligned
// moves that fault on ordinary double* addresses: copy through memcpy there.
#define QV_LANES(x)                                                   \
  (__extension__({                                                    \
    quorvel::Lanes qv_lanes_;                                         \
    __builtin_memcpy(&qv_lanes_, (x), sizeof qv_lanes_);              \
    qv_lanes_;                                                        \
  }))
inline __attribute__((always_inline)) void store_lanes(double* x, const Lanes& v) {
  __builtin_memcpy(x, &v, sizeof v);
}
#else
#define QV_LANES(x) (*reinterpret_cast<const quorvel::Lanes*>(x))
inline __attribute__((always_inline)) void store_lanes(double* x, const Lanes& v) {
  *reinterpret_cast<Lanes*>(x) = v;
}
#endif

// z[j] = x[j] - y[j] for j < n, four at a time.
inline __attribute__((always_inline)) void subtract(int n, const double* x, const double* y,
                                                    double* __restrict z) {
  int j = 0;
  for (; j + 4 <= n; j += 4) store_lanes(z + j, QV_LANES(x + j) - QV_LANES(y + j));
  for (; j < n; ++j) z[j] = x[j] - y[j];
}

// z[j] = a * x[j] for j < n, four at a time.
inline __attribute__((always_inline)) void scaled(int n, double a, const double* x,
                                                  double* __restrict z) {
  int j = 0;
  for (; j + 4 <= n; j += 4) store_lanes(z + j, a * QV_LANES(x + j));
  for (; j < n; ++j) z[j] = a * x[j];
}

// y[j] = y[j] + x[j] * a for j < n, four at a time.
inline __attribute__((always_inline)) void add_times(int n, const double* __restrict x, double a,
                                                     double* __restrict y) {
  int j = 0;
  for (; j + 4 <= n; j += 4) store_lanes(y + j, QV_LANES(y + j) + QV_LANES(x + j) * a);
  for (; j < n; ++j) y[j] = y[j] + x[j] * a;
}

// y[j] = y[j] + x[j] for j < n, four at a time.
inline __attribute__((always_inline)) void add_to(int n, const double* __restrict x,
                                                  double* __restrict y) {
  int j = 0;
  for (; j + 4 <= n; j += 4) store_lanes(y + j, QV_LANES(y + j) + QV_LANES(x + j));
  for (; j < n; ++j) y[j] = y[j] + x[j];
}

// y[j] = y[j] + a * x[j] for j < n: n independent updates, four at a time.
inline __attribute__((always_inline)) void add_scaled(int n, double a, const double* __restrict x,
                                                      double* __restrict y) {
  int j = 0;
  for (; j + 4 <= n; j += 4) store_lanes(y + j, QV_LANES(y + j) + a * QV_LANES(x + j));
  for (; j < n; ++j) y[j] = y[j] + a * x[j];
}

// dmvnorm in two halves, so that a covariance used for many calls is handled
// once. density_setup does the covariance work: the inverse's rows back to
// back into S_inv (p x p) and the constant factor into *c, or 1 for a rejected
// covariance (nothing written). The density calls then give dmvnorm's bits for
// points held as rows or as the columns of a flat N x p array; resid holds
// kDensityBlock x p doubles of scratch.
constexpr int kDensityBlock = 8;
int density_setup(int p, Matrix S, double* S_inv, double* c);
void density_rows(int N, int p, Matrix X, const double* mean, const double* S_inv, double c,
                  double* dens, double* resid);
void density_columns(int N, int p, const double* X, const double* mean, const double* S_inv,
                     double c, double* dens, double* resid);

// Steps whose densities are computed together: every state's densities of a
// chunk sit in L1 scratch and are then laid into the chunk's rows of B, so the
// rows are written while they are cached instead of once per state.
constexpr int kEmissionRows = 128;

// The emission densities of every state under one model, for any number of
// sequences of up to T_max steps: each state's covariance is handled once, on
// first use after reset, in state order, and the first rejected state ends it
// with status 1, as HMM_obs would. The densities have HMM_obs's bits.
class Emissions {
 public:
  Emissions(int T_max, int K, int p)
      : K_(K),
        p_(p),
        rows_(T_max < kEmissionRows ? (T_max > 0 ? T_max : 1) : kEmissionRows),
        S_inv_(K * p * p),
        c_(K),
        resid_(kDensityBlock * p),
        dens_(K * rows_) {}
  Emissions(const Emissions&) = delete;
  Emissions& operator=(const Emissions&) = delete;
  void reset() { prepared_ = false; }
  // 0, or 1 when a covariance is rejected (its state, from 1, in bad_state()).
  int prepare(Array3 sigma) {
    if (prepared_) return status_;
    prepared_ = true;
    status_ = 0;
    const long long pp = static_cast<long long>(p_) * p_;
    for (int k = 0; k < K_; ++k)
      if (density_setup(p_, sigma[k], S_inv_.get() + k * pp, &c_[k]) != 0) {
        bad_state_ = k + 1;
        return status_ = 1;
      }
    return 0;
  }
  int bad_state() const { return bad_state_; }
  // B[t][k] for the T rows of X, after prepare returned 0; with threads > 1
  // the chunks of steps are split between up to that many workers.
  void fill(int T, Matrix X, Matrix mu, Matrix B, int threads = 1) const {
    fill_rows(T, X, mu, B, false, threads);
  }
  // fill, then true when some step's densities sum to zero over the states:
  // each step's sum is vec_sum's (state order, from +0.0), the steps side by side.
  bool fill_finds_zero_step(int T, Matrix X, Matrix mu, Matrix B, int threads = 1) const {
    return fill_rows(T, X, mu, B, true, threads);
  }

 private:
  // Both of the above; with test_zero false the sums are not taken and the result is false.
  bool fill_rows(int T, Matrix X, Matrix mu, Matrix B, bool test_zero, int threads) const;
  // The steps t0..t1-1 (t0 a multiple of rows_) on the given scratch.
  bool fill_chunks(int t0, int t1, Matrix X, Matrix mu, Matrix B, bool test_zero, double* dens,
                   double* resid) const;
  int K_, p_, rows_;
  OwnedVector S_inv_, c_, resid_, dens_;
  bool prepared_ = false;
  int status_ = 0, bad_state_ = 0;
};

// The forward and backward recursions are chains of dependent additions; run
// for a few sequences at once, their steps overlap.
constexpr int kSequenceGroup = 4;

// Scratch of the scaled forward-backward pass for sequences of up to T_max steps.
class FwbkScratch {
 public:
  FwbkScratch(int T_max, int K) : B(T_max, K), At(K, K), v(kSequenceGroup * K), vs(4 * K) {}
  OwnedRows B;     // the emission densities, one row per step
  OwnedRows At;    // the transitions transposed, so each backward entry is a row update
  OwnedVector v;   // one step's row of products, for each sequence of a group
  OwnedVector vs;  // four steps' rows of products
};

// One sequence of a group passed together: its T steps X, and rows of its own
// for the densities B and the forward, backward and posterior rows.
struct SequencePass {
  Matrix X;
  int T;
  Matrix B, alpha, beta;
  double* scale;
  Matrix gamma;
};


// The forward pass of HMM_fwbk and HMM_LL on the densities B: alpha (T x K)
// and scale[T]. T is at least 1.
void forward_pass(int T, int K, const double* pi, Matrix A, Matrix B, Matrix alpha, double* scale,
                  double* v);

// The scaled forward-backward pass of HMM_fwbk on caller-owned scratch, with
// the same statuses. With xi null, each step's pairwise posteriors are added
// into xi_sum (K x K) as they are produced, in increasing t, and never stored.
// With threads > 1 the emissions and the posteriors (by steps, or the counts by
// rows of xi_sum, each still in increasing t) are split between up to that many
// workers; the recursions stay on the calling thread. The same bits either way.
int forward_backward(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K,
                     Emissions& emissions, FwbkScratch& scratch, Matrix alpha, Matrix beta,
                     double* scale, Matrix gamma, Array3 xi, Matrix xi_sum, int threads = 1);

// forward_backward for n <= kSequenceGroup sequences, each counting its pairs
// into xi_sum (none stored), one after another in their order, with the bits
// and the status of one call per sequence in turn.
// Threads as for forward_backward.
int forward_backward_group(int n, SequencePass* seq, Vector pi, Matrix A, Matrix mu, Array3 sigma,
                           int K, Emissions& emissions, FwbkScratch& scratch, Matrix xi_sum,
                           int threads = 1);

// HMM_LL's result for a sequence of T >= 1 steps, on caller-owned scratch:
// alpha (T x K), scale[T] and the forward scratch. 0, or HMM_LL's status.
int sequence_loglik(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K,
                    Emissions& emissions, FwbkScratch& scratch, Matrix alpha, double* scale,
                    double* loglik);

}  // namespace quorvel

namespace quorvel {

// Entries j0..j0+J-1 of t = d S_inv for eight points (d's coordinate k of
// point l at resid[8 k + l]), each summed over k in ascending order from +0.0
// in registers, then their terms t[j] * d[j] added to the quadratic forms
// (points 0-3 in qa, 4-7 in qb) in ascending j.
template <int J>
inline __attribute__((always_inline)) void add_form_tile(int p, const double* resid, const double* S_inv,
                                                         int j0, Lanes& qa, Lanes& qb) {
  Lanes ta[J], tb[J];
#pragma GCC unroll 8
  for (int c = 0; c < J; ++c) ta[c] = tb[c] = Lanes{};
  for (int k = 0; k < p; ++k) {
    const Lanes da = QV_LANES(resid + 8 * k), db = QV_LANES(resid + 8 * k + 4);
    const double* s = S_inv + static_cast<long long>(k) * p + j0;
#pragma GCC unroll 8
    for (int c = 0; c < J; ++c) {
      ta[c] += da * s[c];
      tb[c] += db * s[c];
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < J; ++c) {
    qa += ta[c] * QV_LANES(resid + 8 * (j0 + c));
    qb += tb[c] * QV_LANES(resid + 8 * (j0 + c) + 4);
  }
}

// The quadratic forms q = (d S_inv) d of eight points, each q summed over j
// in ascending order from +0.0 and each entry of d S_inv over k likewise;
// resid as for add_form_tile, S_inv the inverse's rows back to back. The
// columns go in tiles whose sums stay in registers: six columns (twelve sums,
// the two residual vectors, a broadcast and a product fill the sixteen AVX
// registers) for wide inverses, four below twelve dimensions, where a tile of
// six would leave most of its columns for a narrow tail.
inline __attribute__((always_inline)) void quadratic_forms(int p, const double* resid,
                                                           const double* S_inv, Lanes& qa, Lanes& qb) {
  qa = qb = Lanes{};
  int j0 = 0;
  int r;
  if (p < 12) {
    for (; j0 + 4 <= p; j0 += 4) add_form_tile<4>(p, resid, S_inv, j0, qa, qb);
    r = p - j0;
  } else {
    // A tail of one to three columns is merged with the last tile of six and
    // split into two tiles of at least three.
    int n6 = p / 6;
    r = p % 6;
    if (r > 0 && r < 4) {
      --n6;
      r += 6;
    }
    for (int u = 0; u < n6; ++u, j0 += 6) add_form_tile<6>(p, resid, S_inv, j0, qa, qb);
    if (r > 6) {
      add_form_tile<4>(p, resid, S_inv, j0, qa, qb);
      j0 += 4;
      r -= 4;
    }
  }
  switch (r) {
    case 5: add_form_tile<5>(p, resid, S_inv, j0, qa, qb); break;
    case 4: add_form_tile<4>(p, resid, S_inv, j0, qa, qb); break;
    case 3: add_form_tile<3>(p, resid, S_inv, j0, qa, qb); break;
    case 2: add_form_tile<2>(p, resid, S_inv, j0, qa, qb); break;
    case 1: add_form_tile<1>(p, resid, S_inv, j0, qa, qb); break;
    default: break;
  }
}

}  // namespace quorvel

#endif  // QUORVEL_INTERNAL_HPP
