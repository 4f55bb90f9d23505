// One mixture model over a covariance family: what run_em sees of a mixture, the family being a strategy.
#ifndef QUORVEL_GMM_MIXTURE_HPP
#define QUORVEL_GMM_MIXTURE_HPP

#include "density/family.hpp"
#include "learn/em.hpp"
#include "learn/prior.hpp"
#include "toolkit/phase_clock.hpp"

namespace quorvel {

// The mixture's E-step for the diag, spherical and tied families: GMM_resp's
// statuses, outputs and order (pi rescaled by the reciprocal of its sum, each
// total in component order, a division per responsibility), with the family's
// densities; the full family is GMM_resp itself. With sums (not for full),
// the M-step's totals and mean sums of the responsibilities it writes are
// gathered into them as well (zeroed first unless add_to_sums). With threads
// > 1 the chunks of points are split between up to that many workers and
// sums must be null: each point's values are its own, so the same bits.
int family_resp(Matrix X, Matrix mu, const Covariances& cov, Vector pi, int N, int p, int K, Matrix resp,
                double* logdens, int* flags, const MeanSums* sums = nullptr, int threads = 1,
                bool add_to_sums = false);

// A mixture of one covariance family as run_em sees it. Cov is the family's
// strategy: it owns the covariances' arithmetic and its scratch and gives
//   int resp(X, n, mu, pi, resp, logdens, flags, gather, first, threads):
//       the E-step of n points (GMM_resp's statuses; pi normalised in place);
//       with gather, the M-step's first sums of a training pass are kept,
//       first telling the pass's first block;
//   int m_step(X, N, resp, pi, mu, lambda, threads): the means and
//       covariances, pi left as the totals (0, or QV_GMM_EMPTY_COMPONENT);
//   const Covariances& cov() const;
//   static long long work_per_point(K, p): multiplications of a point's
//       densities, for the length of the polled blocks.
// Everything the learner decides (statuses, lines, the lagged validation
// line, the stop of one component, the polls between blocks) is decided here
// once for every family.
//
// The per-iteration validation line prints the previous iteration's value,
// which callers have always read; a NaN or infinite training log-likelihood is
// a broken model (status 1, before the iteration's progress line); one
// component is fitted exactly by its first update, so the fit stops at
// iteration 1 whatever the other rules say.
template <class Cov>
class MixtureModel : public LearnerTraits<true, QV_GMM_OK, QV_GMM_REJECTED_COVARIANCE, true> {
 public:

  MixtureModel(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu, Cov& cov,
               double lambda, int threads, const Poll& poll, const Constraints* constraints = nullptr)
      : X_(X),
        Xval_(Xval),
        N_(N),
        nv_(Nval > 0 ? Nval : 0),
        K_(K),
        p_(p),
        lambda_(lambda),
        threads_(threads),
        poll_(poll),
        pi_(pi),
        mu_(mu),
        cov_(cov),
        pass_pi_(K),
        resp_(N, K),
        logdens_(N),
        // Both responsibility passes write their flags here; nobody reads them.
        flags_(flag_count(N, nv_)),
        // The validation arrays exist only with validation data; a negative
        // count allocates nothing.
        val_resp_(nv_ > 0 ? nv_ : -1, K),
        val_logdens_(nv_ > 0 ? nv_ : -1),
        case_weights_(constraints != nullptr ? constraints->case_weights : nullptr),
        hold_(constraints != nullptr ? constraints->fixed : 0u),
        held_pi_((hold_ & QV_HOLD_WEIGHTS) != 0 ? K : -1) {
    // A validation pass that fails leaves its logdens as it was: start from
    // zeros so that its sum never reads uninitialised memory.
    cp_const_vec(nv_, 0.0, val_logdens_.get());
    // Held weights are the start's, normalised as every E-step normalises them.
    if ((hold_ & QV_HOLD_WEIGHTS) != 0) {
      cp_vec_vec(K, pi, held_pi_.get());
      mult_const_vec(K, 1.0 / vec_sum(K, held_pi_.get()), held_pi_.get());
    }
    cov_.hold(hold_);
    if (case_weights_ != nullptr) {
      double total = 0.0;
      for (int i = 0; i < N; ++i) total += case_weights_[i];
      cov_.count_as(total);
    }
  }

  bool validating() const { return nv_ > 0; }
  int threads() const { return threads_; }
  int K() const { return K_; }
  void begin_iteration() {}
  // With a prior the M-step is the MAP one and the value the loop follows the log posterior.
  void use_map(const MapPrior* m) {
    map_ = m;
    cov_.map = m;
  }
  void take(Snapshot& s) const { s.take(pi_, nullptr, mu_, cov_.cov()); }
  void restore(const Snapshot& s) const { s.restore(pi_, nullptr, mu_, cov_.cov()); }

  // The status of the validation pass is not read: a rejected covariance (1)
  // leaves the previous values in val_logdens, a zero density (2) gives -inf,
  // and either ends the fit through the validation rule, as it always has.
  int validation_loglik(double* val_LL) {
    const int status = responsibilities(Xval_, nv_, val_resp_.get(), val_logdens_.get(), false);
    if (status == QV_LEARN_STOPPED) return status;
    *val_LL = vec_sum(nv_, val_logdens_.get());
    return QV_GMM_OK;
  }

  // 1 for a rejected covariance, 2 for a point of zero density.
  // With case weights the log-likelihood is their weighted sum, and each
  // point's responsibilities are multiplied by its weight for the M-step (so
  // the E-step gathers no sums of its own for it).
  int e_step(double* LL) {
    QV_PHASE(estep);
    const int status = responsibilities(X_, N_, resp_.get(), logdens_.get(), case_weights_ == nullptr);
    if (status != QV_GMM_OK) return status;
    if (case_weights_ == nullptr) {
      *LL = vec_sum(N_, logdens_.get());
    } else {
      *LL = weighted_sum(N_, case_weights_, logdens_.get());
      for (int i = 0; i < N_; ++i) mult_const_vec(K_, case_weights_[i], resp_[i]);
    }
    if (map_ != nullptr) *LL = *LL + map_log_prior(*map_, K_, p_, pi_, nullptr, mu_, cov_.cov());
    return QV_GMM_OK;
  }

  // 3 for a component with zero total responsibility or no training points.
  int m_step() {
    QV_PHASE(mstep);
    if (cov_.m_step(X_, N_, resp_.get(), pi_, mu_, lambda_, threads_) != QV_GMM_OK) return QV_GMM_EMPTY_COMPONENT;
    if ((hold_ & QV_HOLD_WEIGHTS) != 0) {
      cp_vec_vec(K_, held_pi_.get(), pi_);  // held: the totals only told an empty component
      return QV_GMM_OK;
    }
    if (map_ != nullptr) {
      map_weights(K_, map_->alpha, pi_);
      return QV_GMM_OK;
    }
    mult_const_vec(K_, 1.0 / vec_sum(K_, pi_), pi_);  // a reciprocal, as every weight normalisation
    return QV_GMM_OK;
  }

 private:
  // The E-step over the n points of X: one call, or with a poll, blocks of
  // points with the poll between them (QV_LEARN_STOPPED when it stops the
  // pass). Each point's values are its own, so blocks give the same bits;
  // the E-step normalises the weights in place, so every block starts from
  // the weights the pass started with, and they end normalised once, as after
  // one call. The status is the one call's: 1 from the first block (before
  // any point), else 2 when any point has zero density.
  int responsibilities(Matrix X, int n, Matrix resp, double* logdens, bool training) {
    if (!poll_.wanted())
      return cov_.resp(X, n, mu_, pi_, resp, logdens, flags_.get(), training, true, threads_);
    cp_vec_vec(K_, pi_, pass_pi_.get());
    // With threads, blocks as many times longer, so a poll still comes about as often.
    long long blk = poll_block(Cov::work_per_point(K_, p_));
    if (threads_ > 1) {
      blk *= threads_;
      if (blk < 1024LL * threads_) blk = 1024LL * threads_;  // a run of chunks for each worker
    }
    const int block = blk < (1 << 30) ? static_cast<int>(blk) : (1 << 30);
    int status = QV_GMM_OK;
    for (int i0 = 0;;) {
      const int m = n - i0 < block ? n - i0 : block;
      cp_vec_vec(K_, pass_pi_.get(), pi_);
      const int s = cov_.resp(X + i0, m, mu_, pi_, resp + i0, logdens + i0, flags_.get() + i0, training, i0 == 0,
                              threads_);
      if (s == QV_GMM_REJECTED_COVARIANCE) return s;
      if (s != QV_GMM_OK) status = s;
      i0 += m;
      if (i0 >= n) return status;
      if (poll_.stop()) return QV_LEARN_STOPPED;
    }
  }
  // Points per polled block: about 2^22 multiplications of the densities.
  static int poll_block(long long work) {
    const long long rows = (1LL << 22) / (work > 0 ? work : 1);
    return rows < 256 ? 256 : (rows > (1 << 20) ? (1 << 20) : static_cast<int>(rows));
  }
  static int flag_count(int N, int nv) {
    const int n = N > nv ? N : nv;
    return n < 1 ? 1 : n;
  }

  Matrix X_, Xval_;
  int N_, nv_, K_, p_;
  double lambda_;
  const MapPrior* map_ = nullptr;
  int threads_;  // workers of the E- and M-steps
  Poll poll_;
  Vector pi_;
  Matrix mu_;
  Cov& cov_;
  OwnedVector pass_pi_;  // the weights a polled pass started with
  OwnedRows resp_;
  OwnedVector logdens_;
  OwnedInts flags_;
  OwnedRows val_resp_;
  OwnedVector val_logdens_;
  const double* case_weights_;  // one per training point, or null
  unsigned hold_;               // QV_HOLD_ bits
  OwnedVector held_pi_;         // the starting weights, when held
};

// The lines the mixture learner prints at its stops.
constexpr StopTexts kMixtureTexts = {
    "Final log likelihood of training data after %d iterations is %f\n",
    "Validation log likelihood: %f\n",
    "Final log likelihood after %d iterations is %f\n",
};

// The diag, spherical and tied families' strategy for MixtureModel: the
// E-step through family_resp, gathering the M-step's first sums on one
// thread (with more, the M-step sums them itself, with the same bits), and
// family_m_step.
class FamilyMixtureCovariances {
 public:
  FamilyMixtureCovariances(const Covariances& cov, int K, int p) : cov_(cov), K_(K), p_(p), tot_(K), msumT_(K * p) {}
  const Covariances& cov() const { return cov_; }
  // A point's density work: the residuals and forms of every component (and
  // for tied, the point's whitening).
  static long long work_per_point(int K, int p) {
    return static_cast<long long>(K > 0 ? K : 1) * (2LL * p + 16) + static_cast<long long>(p) * p / 2;
  }
  int resp(Matrix X, int n, Matrix mu, Vector pi, Matrix resp, double* logdens, int* flags, bool gather, bool first,
           int threads) {
    if (gather) gathered_ = threads <= 1;
    const MeanSums sums{tot_.get(), msumT_.get(), true};
    return family_resp(X, mu, cov_, pi, n, p_, K_, resp, logdens, flags, gather && threads <= 1 ? &sums : nullptr,
                       threads, !first);
  }
  // The held groups (QV_HOLD_ bits) the M-step leaves as they are.
  void hold(unsigned groups) { hold_ = groups; }
  int m_step(Matrix X, int N, Matrix resp, Vector pi, Matrix mu, double lambda, int threads) {
    const WeightedPoints pts{N, X, resp, count_};
    const MeanSums sums{tot_.get(), msumT_.get(), true};
    return family_m_step(pts, K_, p_, pi, mu, cov_, lambda, true, gathered_ ? &sums : nullptr, threads, map, hold_);
  }
  const MapPrior* map = nullptr;
  // The points' total case weight, for the tied covariance (0: each counts once).
  void count_as(double total) { count_ = total; }

 private:
  Covariances cov_;
  int K_, p_;
  unsigned hold_ = 0;
  double count_ = 0.0;
  OwnedVector tot_, msumT_;  // the M-step's totals and mean sums, gathered by the training E-step
  bool gathered_ = false;
};

// EM of a mixture of the diag, spherical or tied family: gmm_learn's
// arguments, statuses, lines and stop rules with the family's E- and M-steps.
int gmm_family_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu,
                     const Covariances& cov, double lambda, const StopRules& rules, const LearnOptions& options,
                     LearnReport* report);

}  // namespace quorvel

#endif  // QUORVEL_GMM_MIXTURE_HPP
