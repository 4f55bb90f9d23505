// The HMM passes shared by the forward-backward, the log-likelihood and Baum-Welch: emissions, scratch, the grouped passes.
// Fast paths in hmm/hmm_fwbk.cpp; order: qvref::emissions and qvref::forward_backward, tests/reference/reference.hpp.
#ifndef QUORVEL_PASSES_HPP
#define QUORVEL_PASSES_HPP

#include "density/density.hpp"
#include "density/emission.hpp"

namespace quorvel {

// Steps whose densities are computed together: every state's densities of a
// chunk sit in L1 scratch and are then laid into the chunk's rows of B, so the
// rows are written while they are cached instead of once per state.
constexpr int kEmissionRows = 128;

// The emission densities of every state under one Gaussian model with full
// covariances, for any number of sequences of up to T_max steps: each state's
// covariance is handled once, on first use after reset, in state order, and
// the first rejected state ends it with status 1, as HMM_obs would. The
// densities have HMM_obs's bits. mu and sigma are the caller's, read at
// prepare and fill.
class Emissions : public EmissionDensities {
 public:
  Emissions(int T_max, int K, int p, Matrix mu, Array3 sigma)
      : K_(K),
        p_(p),
        rows_(T_max < kEmissionRows ? (T_max > 0 ? T_max : 1) : kEmissionRows),
        mu_(mu),
        sigma_(sigma),
        S_inv_(K * p * p),
        c_(K),
        resid_(kDensityBlock * p),
        dens_(K * rows_) {}
  Emissions(const Emissions&) = delete;
  Emissions& operator=(const Emissions&) = delete;
  void reset() override { prepared_ = false; }
  int prepare() override {
    if (prepared_) return status_;
    prepared_ = true;
    status_ = QV_HMM_OK;
    const long long pp = static_cast<long long>(p_) * p_;
    for (int k = 0; k < K_; ++k)
      if (density_setup(p_, sigma_[k], S_inv_.get() + k * pp, &c_[k]) != 0) {
        bad_state_ = k + 1;
        return status_ = QV_HMM_REJECTED_COVARIANCE;
      }
    return QV_HMM_OK;
  }
  int bad_state() const override { return bad_state_; }
  // With threads > 1 the chunks of steps are split between up to that many workers.
  bool fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const override {
    return fill_rows(T, X, B, test_zero, threads);
  }
  // dens (K x scratch_rows()) then resid (kDensityBlock x p).
  long long scratch_size() const override {
    return static_cast<long long>(K_) * rows_ + static_cast<long long>(kDensityBlock) * p_;
  }
  bool fill_on(int T, Matrix X, Matrix B, double* scratch) const override {
    return fill_chunks(0, T, X, B, true, scratch, scratch + static_cast<long long>(K_) * rows_);
  }
  // -q * 0.5 + log c, as the package's log-space entries take it (log c from
  // the determinant's factors where c underflows).
  void fill_log(int T, Matrix X, Matrix logB) const override;
  int scratch_rows() const { return rows_; }

 private:
  bool fill_rows(int T, Matrix X, Matrix B, bool test_zero, int threads) const;
  // The steps t0..t1-1 (t0 a multiple of rows_) on the given scratch.
  bool fill_chunks(int t0, int t1, Matrix X, Matrix B, bool test_zero, double* dens, double* resid) const;
  int K_, p_, rows_;
  Matrix mu_;
  Array3 sigma_;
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

// The filtered state probabilities of one sequence: the forward rows of
// forward_backward (alpha, T x K, each row P(state at t | steps up to t)) and
// their scale factors, with its statuses for a rejected covariance, a step no
// state can emit and no steps; nothing is written on a failure. With threads
// > 1 the emissions are split between up to that many workers; the recursion
// stays on the calling thread, so the bits are forward_backward's for any count.
int forward_filter(Matrix X, Vector pi, Matrix A, int T, int K, EmissionDensities& emissions,
                   FwbkScratch& scratch, Matrix alpha, double* scale, int threads = 1);

struct Poll;

// Steps of one long sequence between the polls of a learner's passes: a
// multiple of four (the posterior rows' groups) and of kEmissionRows, so every
// segment starts where a group and a block of emission rows start.
constexpr int kPollSteps = 1 << 16;
static_assert(kPollSteps % 4 == 0 && kPollSteps % kEmissionRows == 0, "segments start on groups");

// forward_pass in segments of kPollSteps steps with the poll between them, with
// its bits: 0, or QV_LEARN_STOPPED when the poll stops it.
int forward_pass_polled(int T, int K, const double* pi, Matrix A, Matrix B, Matrix alpha, double* scale,
                        double* v, const Poll& poll);

// The scaled forward-backward pass of HMM_fwbk on caller-owned scratch, with
// the same statuses. With xi null, each step's pairwise posteriors are added
// into xi_sum (K x K) as they are produced, in increasing t, and never stored.
// With threads > 1 the emissions and the posteriors (by steps, or the counts by
// rows of xi_sum, each still in increasing t) are split between up to that many
// workers; the recursions stay on the calling thread. The same bits either way.
int forward_backward(Matrix X, Vector pi, Matrix A, int T, int K, EmissionDensities& emissions,
                     FwbkScratch& scratch, Matrix alpha, Matrix beta, double* scale, Matrix gamma, Array3 xi,
                     Matrix xi_sum, int threads = 1);

// forward_backward for n <= kSequenceGroup sequences, each counting its pairs
// into xi_sum (none stored), one after another in their order, with the bits
// and the status of one call per sequence in turn. With a poll (learn/em.hpp),
// one long sequence goes in segments with the poll between them, and a stop
// ends the pass with QV_LEARN_STOPPED, the parameters untouched. Threads as
// for forward_backward.
int forward_backward_group(int n, SequencePass* seq, Vector pi, Matrix A, int K, EmissionDensities& emissions,
                           FwbkScratch& scratch, Matrix xi_sum, const Poll* poll = nullptr, int threads = 1);

// forward_backward's passes on densities B (T x K) already computed and tested.
void passes_on_densities(int T, int K, Vector pi, Matrix A, Matrix B, FwbkScratch& scratch, Matrix alpha,
                         Matrix beta, double* scale, Matrix gamma, Array3 xi, Matrix xi_sum, int threads = 1);

// forward_backward_group's passes on the sequences' densities (their B rows)
// already computed and tested.
void group_passes_on_densities(int n, SequencePass* seq, Vector pi, Matrix A, int K, FwbkScratch& scratch,
                               Matrix xi_sum, int threads = 1);

// forward_backward_group in two halves, so that the groups of a wave pass at
// once, each on its own scratch, after prepare returned 0: group_posteriors
// fills the densities, recursions and state posteriors of the n sequences
// (0, or the status of forward_backward_group; emission_scratch as for
// EmissionDensities::fill_on), and count_group_pairs then adds their pairs into rows
// i0..i1-1 of xi_sum, sequence by sequence and in increasing t, as
// forward_backward_group counts them.
int group_posteriors(int n, SequencePass* seq, Vector pi, Matrix A, int K, const EmissionDensities& emissions,
                     FwbkScratch& scratch, double* emission_scratch);
void count_group_pairs(int n, const SequencePass* seq, Matrix A, int K, int i0, int i1, Matrix xi_sum, double* v,
                       double* vs);

// HMM_LL's result for a sequence of T >= 1 steps, on caller-owned scratch:
// alpha (T x K), scale[T] and the forward scratch. 0, or HMM_LL's status. With
// a poll, a long sequence goes in segments with the poll between them, and a
// stop gives QV_LEARN_STOPPED.
int sequence_loglik(Matrix X, Vector pi, Matrix A, int T, int K, EmissionDensities& emissions,
                    FwbkScratch& scratch, Matrix alpha, double* scale, double* loglik,
                    const Poll* poll = nullptr);

}  // namespace quorvel

#endif  // QUORVEL_PASSES_HPP
