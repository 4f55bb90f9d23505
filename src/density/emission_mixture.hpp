// A Gaussian mixture per state on the emission seam: the state densities from the Gaussian emissions of every
// state's components, the weights' M-step, the components' M-step from the within-state responsibilities.
// Order: qvref::mixture_emissions, qvref::mixture_emission_update and (with a prior) qvref::mixture_map_weights,
// tests/reference/mixture_emissions.hpp.
#ifndef QUORVEL_DENSITY_EMISSION_MIXTURE_HPP
#define QUORVEL_DENSITY_EMISSION_MIXTURE_HPP

#include "density/emission.hpp"

#include <memory>

namespace quorvel {

// K states whose emissions are mixtures of m Gaussian components each. The
// K m components are one Gaussian emission model of their own (any
// covariance family, its densities and M-step unchanged), state k's
// components at k m .. k m + m - 1; tied then means one covariance shared by
// every component of every state, so that m = 1 is the tied Gaussian HMM.
// The weights (K x m, the caller's, updated in place) are c[k][j].
//
//   b_k(x)     = sum over j of c[k][j] * N_kj(x), ascending j from +0.0
//   log b_k(x) = M + log(sum over j of exp(a_j - M)), a_j = log c[k][j] + log N_kj(x),
//                M the largest a_j (-inf when every a_j is), ascending j from +0.0
//   r_t(k j)   = gamma_t(k) * ((c[k][j] * N_kj(x_t)) / b_k(x_t)), 0 where b_k(x_t) is 0
//   n_kj       = sum over t of r_t(k j) in stacked order from +0.0
//   c[k][j]    = n_kj / (sum over j of n_kj, ascending j from +0.0)
// and the components' means and covariances are their model's M-step from
// the steps weighted by r (with n as its totals). With m = 1 every weight is
// 1, r is gamma and n the state totals, bit for bit: the Gaussian HMM.
//
// With a prior (map, learn/prior.hpp) the components take their model's MAP
// M-step (map passed on to it) and each state's weights are the mode of
// their Dirichlet with parameter a = map->alpha_components:
//   c[k][j]    = (n_kj + (a - 1)) / (sum over j of (n_kj + (a - 1)), ascending j from +0.0)
// which for a = 1 is the update above, bit for bit. log_prior() is the
// components' log prior, then plus the sum over states (ascending k from
// +0.0) of the Dirichlet log density of their weights (weights_log_prior).
// Held groups (hold): QV_HOLD_WEIGHTS keeps the weights, QV_HOLD_MEANS and
// QV_HOLD_COVARIANCES are passed on to the components' model.
//
// A component whose total n_kj is exactly zero is empty: the next prepare
// reports QV_HMM_REJECTED_COVARIANCE for its state, and mixture_status()
// QV_GMM_EMPTY_COMPONENT with the state and component (from 1); a component
// covariance its model rejects gives QV_GMM_REJECTED_COVARIANCE the same way
// (component 0 for a covariance shared by all).
class MixtureEmissions : public EmissionModel {
 public:
  // components: the Gaussian emissions of the K m components, for sequences
  // of up to T_max steps. keeps: whether keep and restore are wanted.
  MixtureEmissions(int K, int m, Matrix weights, EmissionModel& components, bool shared_covariance, bool keeps);
  MixtureEmissions(const MixtureEmissions&) = delete;
  MixtureEmissions& operator=(const MixtureEmissions&) = delete;
  void reset() override;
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
  // The sum over the K states (ascending, from +0.0) of the Dirichlet log
  // density, parameter map.alpha_components, of their m weights w[k].
  static double weights_log_prior(const MapPrior& map, int K, int m, Matrix w);
  // After prepare: QV_GMM_OK, QV_GMM_EMPTY_COMPONENT or QV_GMM_REJECTED_COVARIANCE.
  int mixture_status() const { return mixture_status_; }
  int bad_component() const { return bad_component_; }

 private:
  // Steps of one chunk: their components' densities sit in scratch.
  static constexpr int kRows = 128;
  // The prior and the held means and covariances, as the components' model takes them.
  void pass_on() const;
  // Chunks c0..c1-1 of the T steps: each step's state densities into B (when
  // not null), and with gamma its within-state responsibilities into R.
  bool fill_chunks(long long c0, long long c1, int T, Matrix X, Matrix B, bool test_zero, const double* const* gamma,
                   Matrix R, double* scratch) const;
  int K_, m_, KM_;
  Matrix w_;
  EmissionModel& comp_;
  bool shared_;
  OwnedVector logw_, kept_w_, total_;
  std::unique_ptr<OwnedRows> resp_;  // the steps' within-state responsibilities, made at the first M-step
  int resp_rows_ = 0;
  bool prepared_ = false;
  int status_ = 0, bad_state_ = 0, mixture_status_ = 0, bad_component_ = 0;
  int empty_state_ = 0, empty_component_ = 0;
};

}  // namespace quorvel

#endif  // QUORVEL_DENSITY_EMISSION_MIXTURE_HPP
