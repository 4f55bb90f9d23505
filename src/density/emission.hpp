// The emission seam: what the HMM's forward-backward, Viterbi, posteriors and learner see of the states'
// emissions, whatever their distribution. Nothing in it is particular to an HMM (points by components, weighted
// points), so a mixture of another data type can stand on it too.
#ifndef QUORVEL_DENSITY_EMISSION_HPP
#define QUORVEL_DENSITY_EMISSION_HPP

#include "density/family.hpp"
#include "package.h"

namespace quorvel {

// The emission densities of every state, for the passes: a new emission type
// (another covariance family, categorical or Poisson counts, a mixture per
// state) is one more implementation, and the passes do not change.
class EmissionDensities {
 public:
  virtual ~EmissionDensities() = default;
  // After the parameters changed: the next prepare handles them anew.
  virtual void reset() = 0;
  // The parameters' constants, once after reset: QV_HMM_OK, or
  // QV_HMM_REJECTED_COVARIANCE with the first rejected state (from 1) in bad_state().
  virtual int prepare() = 0;
  virtual int bad_state() const = 0;
  // B[t][k], the density of step t of X under state k, for T steps, after
  // prepare returned QV_HMM_OK; with test_zero, true when some step's
  // densities sum to zero (state order, from +0.0), else false. With threads
  // > 1 the steps may be split between up to that many workers: each step's
  // densities are its own, so the same bits.
  virtual bool fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const = 0;
  // fill with test_zero on caller-owned scratch of scratch_size() doubles, so
  // that several threads fill at once.
  virtual long long scratch_size() const = 0;
  virtual bool fill_on(int T, Matrix X, Matrix B, double* scratch) const = 0;
  // logB[t][k], the log density of step t under state k, for the log-space
  // passes of steps whose densities underflow; after prepare returned QV_HMM_OK.
  virtual void fill_log(int T, Matrix X, Matrix logB) const = 0;
};

// The emissions as the learner sees them: densities, and the parameters'
// updates from the stacked steps and their state posteriors.
class EmissionModel : public EmissionDensities {
 public:
  // The M-step of the emission parameters from every training step in
  // stacked order (sequence by sequence, increasing t) with its K state
  // posteriors; state_total[k] is the sum of state k's posteriors in that
  // order from +0.0. lambda shrinks the covariances toward the identity.
  virtual void m_step(const WeightedPoints& steps, const double* state_total, double lambda, int threads) = 0;
  // The parameters' copy for the roll-back on a fallen validation
  // log-likelihood: keep() takes it, restore() puts it back.
  virtual void keep() = 0;
  virtual void restore() = 0;
  // Free parameters of the emissions of K states in p dimensions, for the BIC.
  virtual long long parameters() const = 0;
  // With a prior (learn/prior.hpp, set by the learner) the M-step is the MAP
  // one, and log_prior() the emission parameters' log prior density; emissions
  // without a prior of their own add nothing.
  const MapPrior* map = nullptr;
  virtual double log_prior() const { return 0.0; }
  // The parameter groups (package.h's QV_HOLD_ bits, an emission's own from
  // 32 on) that every later m_step leaves at their values.
  void hold(unsigned groups) { held_ = groups; }

 protected:
  unsigned held_ = 0;
};

// Free parameters of one covariance family's K covariances in p dimensions.
inline long long covariance_parameters(Family f, long long K, long long p) {
  return f == Family::full ? K * p * (p + 1) / 2 : covariance_family(f).free_parameters(K, p);
}

}  // namespace quorvel

#endif  // QUORVEL_DENSITY_EMISSION_HPP
