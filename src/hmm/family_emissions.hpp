// The Gaussian emissions of the diag, spherical and tied families, for the HMM's emission seam.
#ifndef QUORVEL_HMM_FAMILY_EMISSIONS_HPP
#define QUORVEL_HMM_FAMILY_EMISSIONS_HPP

#include "density/emission.hpp"
#include "hmm/passes.hpp"

namespace quorvel {

// The emissions of a diag, spherical or tied family: densities by the
// family's kernels (its constants handled once per prepare), the M-step by
// family_m_step from the stacked steps (its sums in point order, so the
// state totals given are not needed), shrinkage toward the identity.
// mu and the covariances are the caller's, updated in place.
class FamilyEmissions : public EmissionModel {
 public:
  // keeps: whether keep and restore are wanted (validation).
  FamilyEmissions(int T_max, int K, int p, Matrix mu, const Covariances& cov, bool keeps);
  FamilyEmissions(const FamilyEmissions&) = delete;
  FamilyEmissions& operator=(const FamilyEmissions&) = delete;
  void reset() override { prepared_ = false; }
  int prepare() override;
  int bad_state() const override { return bad_state_; }
  bool fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const override;
  long long scratch_size() const override;
  bool fill_on(int T, Matrix X, Matrix B, double* scratch) const override;
  void fill_log(int T, Matrix X, Matrix logB) const override;
  void m_step(const WeightedPoints& steps, const double* state_total, double lambda, int threads) override;
  void keep() override;
  void restore() override;
  long long parameters() const override;
  double log_prior() const override;

 private:
  bool fill_chunks(long long c0, long long c1, int T, Matrix X, Matrix B, bool test_zero, double* scratch) const;
  int K_, p_;
  Matrix mu_;
  Covariances cov_;
  FamilyDensity density_;
  OwnedVector scratch_, w_;
  OwnedMatrix kept_mu_;
  OwnedCovariances kept_cov_;
  bool prepared_ = false;
  int status_ = 0, bad_state_ = 0;
};

// body(emissions) with the densities of one family's states for sequences of
// up to T_max steps: the full family's Emissions or a FamilyEmissions.
template <class Body>
void with_emissions(const Covariances& cov, int T_max, int K, int p, Matrix mu, Body&& body) {
  if (cov.family == Family::full) {
    Emissions e(T_max, K, p, mu, cov.full);
    body(static_cast<EmissionDensities&>(e));
  } else {
    FamilyEmissions e(T_max, K, p, mu, cov, false);
    body(static_cast<EmissionDensities&>(e));
  }
}

}  // namespace quorvel

#endif  // QUORVEL_HMM_FAMILY_EMISSIONS_HPP
