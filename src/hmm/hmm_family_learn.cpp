// Baum-Welch for HMMs of the diag, spherical and tied families, through the learners' one EM loop, and its entry.
#include <cmath>
#include <cstdlib>

#include "gmm/family.hpp"
#include "gmm/family_learner.h"
#include "hmm/passes.hpp"
#include "learn/learn.hpp"
#include "learn/watch.hpp"

namespace {

using quorvel::Covariances;
using quorvel::Family;

// The HMM of one family as run_em sees it. The emission densities are the
// family's; the passes on them (up to kSequenceGroup short sequences side by
// side), the initial and transition updates, the statuses and the lines are
// the full model's.
class FamilyHmm {
 public:
  static constexpr bool kLaggedValidationLine = false;
  static constexpr int kOk = QV_HMM_OK;
  static constexpr int kNonFiniteStatus = QV_HMM_OK;
  static constexpr bool kOneComponentStopsAfterOneUpdate = false;

  FamilyHmm(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len,
            const int* seq_len_val, int K, int p, Vector pi, Matrix A, Matrix mu, const Covariances& cov,
            double lambda)
      : X_seq_(X_seq),
        Xval_seq_(Xval_seq),
        nseq_(nseq),
        nseq_val_(nseq_val),
        seq_len_(seq_len),
        seq_len_val_(seq_len_val),
        K_(K),
        p_(p),
        lambda_(lambda),
        pi_(pi),
        A_(A),
        mu_(mu),
        cov_(cov),
        N_(total(nseq, seq_len)),
        T_max_(longest(nseq, seq_len, Xval_seq != nullptr ? nseq_val : 0, seq_len_val)),
        cap_(T_max_ > kGroupRows ? T_max_ : kGroupRows),
        rows_(group_rows()),
        gamma_(N_, K),
        alpha_(rows_, K),
        beta_(rows_, K),
        scale_(rows_),
        fwbk_(rows_, K),
        density_(cov.family, K, p),
        dens_scratch_((p + K) * quorvel::kFamilyChunk),
        pi_acc_(K),
        A_acc_(K, K),
        w_(K),
        tot_(K),
        msum_(K * p),
        xs_(static_cast<const double**>(quorvel::take_memory(N_ > 0 ? N_ : 1, sizeof(double*)))) {
    for (int s = 0, r = 0; s < nseq; ++s)
      for (int t = 0; t < seq_len[s]; ++t) xs_[r++] = X_seq[s][t];
  }
  ~FamilyHmm() { std::free(xs_); }
  FamilyHmm(const FamilyHmm&) = delete;
  FamilyHmm& operator=(const FamilyHmm&) = delete;

  bool validating() const { return Xval_seq_ != nullptr; }
  int K() const { return K_; }
  void begin_iteration() { prepared_ = false; }
  void take(quorvel::FamilySnapshot& s) const { s.take(pi_, A_, mu_, cov_); }
  void restore(const quorvel::FamilySnapshot& s) const { s.restore(pi_, A_, mu_, cov_); }

  int validation_loglik(double* val_LL) {
    double total = 0.0;
    for (int v = 0; v < nseq_val_; ++v) {
      const int T = seq_len_val_[v];
      bool zero;
      const int status = densities(Xval_seq_[v], T, fwbk_.B.get(), false, &zero);
      if (status != QV_HMM_OK) return status;  // a rejected covariance: the model stays as it is
      // A zero-density step is not tested: its infinite factor makes the result -Inf or NaN.
      quorvel::forward_pass(T, K_, pi_, A_, fwbk_.B.get(), alpha_.get(), scale_.get(), fwbk_.v.get());
      double ll = 0.0;
      for (int t = 0; t < T; ++t) ll = ll - std::log(scale_[t]);
      total += ll;
    }
    *val_LL = total;
    return QV_HMM_OK;
  }

  int e_step(double* LL_out) {
    cp_const_vec(K_, 0.0, pi_acc_.get());
    for (int i = 0; i < K_; ++i) cp_const_vec(K_, 0.0, A_acc_[i]);
    double LL = 0.0;
    for (int s = 0, off = 0; s < nseq_;) {
      const int n = group_size(nseq_ - s, seq_len_ + s);
      quorvel::SequencePass group[quorvel::kSequenceGroup];
      // Each sequence has its own rows of the scratch; its posteriors go
      // straight into its rows of the stacked array.
      for (int g = 0, row = 0, at = off; g < n; row += seq_len_[s + g], at += seq_len_[s + g], ++g) {
        const int T = seq_len_[s + g];
        bool zero;
        const int status = densities(X_seq_[s + g], T, fwbk_.B.get() + row, true, &zero);
        if (status != QV_HMM_OK) return status;  // nothing of this iteration is applied
        if (zero) return QV_HMM_ZERO_DENSITY;    // no state can emit some observation
        group[g] = quorvel::SequencePass{X_seq_[s + g], T, fwbk_.B.get() + row, alpha_.get() + row,
                                         beta_.get() + row, scale_.get() + row, gamma_.get() + at};
      }
      quorvel::group_passes_on_densities(n, group, pi_, A_, K_, fwbk_, A_acc_.get());
      for (int g = 0; g < n; ++g) {
        const int T = group[g].T;
        for (int i = 0; i < K_; ++i) pi_acc_[i] += group[g].gamma[0][i];
        for (int t = 0; t < T; ++t) LL = LL - std::log(group[g].scale[t]);
        // The M-step's first sums, sequence by sequence while its steps are in cache.
        const quorvel::WeightedPoints seq{T, xs_ + off, group[g].gamma};
        quorvel::add_totals_and_mean_sums(seq, K_, p_, tot_.get(), msum_.get(), s + g == 0);
        off += T;
      }
      s += n;
    }
    *LL_out = LL;
    return QV_HMM_OK;
  }

  // The full model's rows of A and pi by the reciprocal of their own sums; a
  // zero sum is not caught. The means and covariances are the family's, from
  // the state posteriors of every step in stacked order.
  int m_step() {
    const quorvel::WeightedPoints pts{N_, xs_, gamma_.get()};
    const quorvel::MeanSums sums{tot_.get(), msum_.get(), false};
    quorvel::family_m_step(pts, K_, p_, w_.get(), mu_, cov_, lambda_, false, &sums);
    cp_mat_mat(K_, K_, A_acc_.get(), A_);
    for (int i = 0; i < K_; ++i) mult_const_vec(K_, 1.0 / vec_sum(K_, A_[i]), A_[i]);
    cp_vec_vec(K_, pi_acc_.get(), pi_);
    mult_const_vec(K_, 1.0 / vec_sum(K_, pi_), pi_);
    return QV_HMM_OK;
  }

 private:
  static int total(int n, const int* len) {
    int N = 0;
    for (int s = 0; s < n; ++s) N += len[s];
    return N;
  }
  static int longest(int n, const int* len, int nv, const int* len_val) {
    int T = 1;
    for (int s = 0; s < n; ++s) T = len[s] > T ? len[s] : T;
    for (int v = 0; v < nv; ++v) T = len_val[v] > T ? len_val[v] : T;
    return T;
  }
  // Steps a group of training sequences passed together may hold, unless one
  // sequence alone is longer.
  static constexpr int kGroupRows = 4096;
  // How many of the next sequences (n of them, lengths len) form one group: up
  // to kSequenceGroup, while their steps fit within the cap; at least one.
  int group_size(int n, const int* len) const {
    int g = 1, total = len[0];
    while (g < quorvel::kSequenceGroup && g < n && total + len[g] <= cap_) total += len[g++];
    return g;
  }
  // The scratch rows the largest group, and the longest sequence, need.
  int group_rows() const {
    int rows = T_max_;
    for (int s = 0; s < nseq_;) {
      const int n = group_size(nseq_ - s, seq_len_ + s);
      int len = 0;
      for (int g = 0; g < n; ++g) len += seq_len_[s + g];
      rows = len > rows ? len : rows;
      s += n;
    }
    return rows;
  }
  // The T x K densities of one sequence into B, the covariances handled once
  // per iteration; 1 when a state's covariance is rejected. With test_zero,
  // *zero tells whether some step's densities sum to zero.
  int densities(Matrix X, int T, Matrix B, bool test_zero, bool* zero) {
    if (!prepared_) {
      int bad = 0;
      prepare_status_ = density_.prepare(cov_, mu_, &bad);
      prepared_ = true;
    }
    if (prepare_status_ != 0) return QV_HMM_REJECTED_COVARIANCE;
    *zero = quorvel::family_emissions(density_, T, K_, p_, X, B, test_zero, dens_scratch_.get());
    return QV_HMM_OK;
  }

  Matrix* X_seq_;
  Matrix* Xval_seq_;
  int nseq_, nseq_val_;
  const int* seq_len_;
  const int* seq_len_val_;
  int K_, p_;
  double lambda_;
  Vector pi_;
  Matrix A_, mu_;
  Covariances cov_;
  int N_, T_max_, cap_, rows_;
  quorvel::OwnedRows gamma_;
  quorvel::OwnedRows alpha_, beta_;
  quorvel::OwnedVector scale_;
  quorvel::FwbkScratch fwbk_;
  quorvel::FamilyDensity density_;
  quorvel::OwnedVector dens_scratch_;
  quorvel::OwnedVector pi_acc_;
  quorvel::OwnedMatrix A_acc_;
  quorvel::OwnedVector w_;
  quorvel::OwnedVector tot_, msum_;  // the M-step's first sums, gathered by the E-step
  const double** xs_;
  bool prepared_ = false;
  int prepare_status_ = 0;
};

constexpr quorvel::StopTexts kHmmTexts = {
    "Final log-likelihood of training data after %d iterations is %f\n",
    "Validation log-likelihood: %f\n",
    "Final log-likelihood after %d iterations is %f\n",
};

bool all_at_least_one(int n, const int* len) {
  for (int s = 0; s < n; ++s)
    if (len[s] < 1) return false;
  return true;
}

}  // namespace

namespace quorvel {

int hmm_family_learn(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len,
                     const int* seq_len_val, int K, int p, Vector pi, Matrix A, Matrix mu,
                     const Covariances& cov, double lambda, const StopRules& rules,
                     const LearnOptions& options, LearnReport* report) {
  // Every pass needs at least one step: refuse before printing or allocating anything.
  if (nseq < 1 || !all_at_least_one(nseq, seq_len) ||
      (Xval_seq != nullptr && !all_at_least_one(nseq_val, seq_len_val)))
    return QV_HMM_NO_STEPS;
  // The banner is the full model's: callers match it to tell that Baum-Welch ran.
  if (rules.debug > 0) banner("HMM.learn");
  FamilyHmm model(X_seq, Xval_seq, nseq, nseq_val, seq_len, seq_len_val, K, p, pi, A, mu, cov, lambda);
  FamilySnapshot snap(model.validating(), cov.family, K, p, true);
  return run_em(model, snap, rules, kHmmTexts, options, report);
}

}  // namespace quorvel

namespace {

// Row views of one stacked copy of the host's sequences: sequence s is the
// rows from the sum of the lengths before it.
class StackedSequences {
 public:
  StackedSequences(int nseq, const int* len, int p, const double* flat)
      : N_(cut(nseq, len)), rows_(N_, p), seqs_(static_cast<Matrix*>(quorvel::take_memory(nseq > 0 ? nseq : 1, sizeof(Matrix)))) {
    if (N_ < 0) return;  // a length below 1: nothing is read
    cp_vec_mat(N_, p, const_cast<double*>(flat), rows_.get());
    for (int s = 0, off = 0; s < nseq; off += len[s], ++s) seqs_[s] = rows_.get() + off;
  }
  ~StackedSequences() { std::free(seqs_); }
  StackedSequences(const StackedSequences&) = delete;
  StackedSequences& operator=(const StackedSequences&) = delete;
  Matrix* get() const { return seqs_; }

 private:
  static int cut(int nseq, const int* len) {
    if (nseq < 1 || !all_at_least_one(nseq, len)) return -1;
    int N = 0;
    for (int s = 0; s < nseq; ++s) N += len[s];
    return N;
  }
  int N_;
  quorvel::OwnedRows rows_;
  Matrix* seqs_;
};

}  // namespace

extern "C" {

void qv_hmm_family_learn(double* X, double* Xval, int* pnseq, int* pnseq_val, int* seq_len,
                         int* seq_len_val, int* pK, int* pp, int* family, double* pi_init,
                         double* A_init, double* mu_init, double* cov_init, double* lambda,
                         double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug,
                         double* pi_out, double* A_out, double* mu_out, double* cov_out, int* status,
                         int* threads, int* iterations, int* stop_reason, double* loglik_trace,
                         double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace, int* progress,
                         int* rule) {
  *iterations = 0;
  *n_trace = *n_val_trace = 0;
  *stop_reason = QV_STOP_FAILED;
  // The full family has its own learner (qv_hmm_learn); anything else unknown.
  if (!quorvel::known_family(*family) || *family == 0) {
    *status = 4;
    return;
  }
  const int nseq = *pnseq, nseq_val = *pnseq_val, K = *pK, p = *pp;
  const Family f = static_cast<Family>(*family);
  quorvel::OwnedMatrix Am(K, K);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedCovariances cov(f, K, p);
  StackedSequences train(nseq, seq_len, p, X);
  // An empty validation set means none, as for HMMlearnR.
  const bool with_val = nseq_val > 0;
  StackedSequences val(with_val ? nseq_val : 0, seq_len_val, p, Xval);
  cp_vec_vec(K, pi_init, pi_out);
  cp_vec_mat(K, K, A_init, Am.get());
  cp_vec_mat(K, p, mu_init, mum.get());
  cov.from_host(cov_init);
  quorvel::HostReport host(threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace,
                           n_val_trace);
  host.options.rule = *rule;
  quorvel::WatchedFit fit{*progress};
  quorvel::watch(host.options, fit);
  *status = quorvel::hmm_family_learn(train.get(), with_val ? val.get() : nullptr, nseq, nseq_val, seq_len,
                                      seq_len_val, K, p, pi_out, Am.get(), mum.get(), cov.get(), *lambda,
                                      quorvel::StopRules{*tol, *LLstop, *min_iter, *max_iter, *debug},
                                      host.options, &host.report);
  cp_mat_vec(K, K, Am.get(), A_out);
  cp_mat_vec(K, p, mum.get(), mu_out);
  cov.to_host(cov_out);
  host.write();
}

}  // extern "C"
