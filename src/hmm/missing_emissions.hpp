// The Gaussian emissions of any covariance family over steps with missing values, for the HMM's emission seam.
#ifndef QUORVEL_HMM_MISSING_EMISSIONS_HPP
#define QUORVEL_HMM_MISSING_EMISSIONS_HPP

#include "density/emission.hpp"
#include "density/marginal.hpp"

namespace quorvel {

// The emissions of one family's states when steps miss values (NaN): each
// step's density under a state is the marginal Gaussian of its observed
// coordinates (density/marginal.hpp; 1 for a step with nothing observed, so
// the chain advances and the step says nothing of the state), exp of the log
// density (the package's exp); the M-step is the exact incomplete-data one from the
// state posteriors (missing_m_step over every state, the steps in stacked
// order). mu and the covariances are the caller's, updated in place.
class MissingEmissions : public EmissionModel {
 public:
  MissingEmissions(int K, int p, Matrix mu, const Covariances& cov, bool keeps);
  MissingEmissions(const MissingEmissions&) = delete;
  MissingEmissions& operator=(const MissingEmissions&) = delete;
  void reset() override { prepared_ = false; }
  int prepare() override;
  int bad_state() const override { return bad_state_; }
  bool fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const override;
  long long scratch_size() const override { return 1; }
  bool fill_on(int T, Matrix X, Matrix B, double*) const override { return fill(T, X, B, true, 1); }
  void fill_log(int T, Matrix X, Matrix logB) const override;
  void m_step(const WeightedPoints& steps, const double* state_total, double lambda, int threads) override;
  void keep() override;
  void restore() override;
  long long parameters() const override;

 private:
  // logB for the T steps of X (rows t0..t1-1 of them when split); false when
  // a pattern's factor fails.
  bool logs(int T, Matrix X, Matrix logB, int threads) const;
  int K_, p_;
  Matrix mu_;
  Covariances cov_;
  OwnedMatrix kept_mu_;
  OwnedCovariances kept_cov_;
  OwnedVector totals_;
  bool prepared_ = false;
  int status_ = 0, bad_state_ = 0;
};

// Whether any of the stacked steps of the host's sequences (nseq of them,
// lengths len) misses a value; false for lengths the learner refuses.
bool sequences_miss_values(const double* X, int nseq, const int* len, int p);

}  // namespace quorvel

#endif  // QUORVEL_HMM_MISSING_EMISSIONS_HPP
