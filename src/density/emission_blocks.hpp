// Emissions of several blocks of columns, independent given the state: a lead block over the first
// columns (a Gaussian of any covariance family) and factors over the columns after it (a categorical
// column, Poisson counts). The density of a step under a state is the product of the blocks' densities,
// in block order; its logarithm the sum of theirs, in the same order.
#ifndef QUORVEL_DENSITY_EMISSION_BLOCKS_HPP
#define QUORVEL_DENSITY_EMISSION_BLOCKS_HPP

#include <memory>

#include "density/emission.hpp"

namespace quorvel {

// The kinds of block a host describes, by code. Code 3 is kept for a
// Gaussian mixture per state, a lead block like the Gaussian one.
enum class BlockKind { gaussian = 0, categorical = 1, poisson = 2 };

// A block as the host gives it: four ints, kind, first column, columns and
// one setting (the covariance family of a Gaussian block, the number of
// levels of a categorical column; unread for Poisson counts).
constexpr int kBlockFields = 4;

// One factor of the product over columns past the lead block. Its densities
// need no constants beyond prepare's, and every step's are its own.
class EmissionFactor {
 public:
  virtual ~EmissionFactor() = default;
  // The constants of the parameters (their logarithms), after every change.
  virtual void prepare() = 0;
  // B[t][k] = B[t][k] * d_k(x_t) for t0 <= t < t1 (d_k(x_t) alone when first).
  virtual void multiply(int t0, int t1, Matrix X, Matrix B, bool first) const = 0;
  // logB[t][k] = logB[t][k] + log d_k(x_t) for t < T (log d_k(x_t) alone when first).
  virtual void add_log(int T, Matrix X, Matrix logB, bool first) const = 0;
  // The M-step from the stacked steps and their state posteriors;
  // state_total[k] is the sum of state k's posteriors in stacked order.
  virtual void m_step(const WeightedPoints& steps, const double* state_total, int threads) = 0;
  virtual void keep() = 0;
  virtual void restore() = 0;
  virtual long long parameters() const = 0;
  // The block's parameters in the host's flat layout, and their count.
  virtual long long host_size() const = 0;
  virtual void from_host(const double* flat) = 0;
  virtual void to_host(double* flat) const = 0;
  // The factor's conjugate prior (set_prior's numbers; none by default): the
  // M-step is then the MAP one, and log_prior() its log density at the
  // parameters (0 without one).
  virtual double log_prior() const { return 0.0; }
  // The QV_HOLD_ bit that holds the factor's parameters.
  virtual unsigned group() const = 0;
};

// A prior over the factors of a product, as the host gives it: for each
// categorical column in block order its L Dirichlet concentrations a_l (each
// >= 1), then the gamma shape and rate of every Poisson rate (shape >= 1,
// rate >= 0). The Gaussian lead block takes none.
//   categorical, with the column's pseudo-count alpha (together a Dirichlet of
//   concentrations b_l = a_l + alpha): P[k][l] = ((c[k][l] + alpha) + (a_l - 1)) /
//   ((n_k + L * alpha) + (A - L)), A = a_1 + ... + a_L from +0.0; its log
//   density per state (lgamma(B) - (lgamma(b_1) + ... + lgamma(b_L))) +
//   ((b_1 - 1) log P[k][1] + ... + (b_L - 1) log P[k][L]), B = b_1 + ... + b_L,
//   each sum in level order from +0.0 (a term with b_l = 1 left out), states in order;
//   Poisson: r[k][j] = (s[k][j] + (shape - 1)) / (state_total[k] + rate); its log
//   density (shape log rate - lgamma(shape)) + ((shape - 1) log r - rate r), the
//   constant only for rate > 0 (with rate 0 the prior is improper and only its
//   kernel counts; shape 1 and rate 0 add nothing), states then columns in order.
// The factors' log densities are summed in block order from +0.0.
struct FactorPrior {
  const double* concentrations = nullptr;  // the categorical columns' concatenated a_l
  double shape = 1.0, rate = 0.0;
};

// A categorical column: step t's level is the code x_t[column] in 0..L-1;
// state k emits level l with probability P[k][l]. A missing level (NaN) is
// the factor 1 under every state (log 0): the column drops out of that step.
// A code that is no level (out of range, not whole) has density 0 under every
// state. The M-step: c[k][l] the sum from +0.0 of the posteriors of state k
// over the steps with level l, in stacked order (a step whose level is
// missing adds to none); n_k = c[k][0] + ... + c[k][L-1] from +0.0, the
// state's posterior sum over the steps where the column is observed;
// P[k][l] = (c[k][l] + alpha) / (n_k + L * alpha). Host layout K x L,
// (k, l) at k + l*K.
// With `concentration` (L numbers) the MAP M-step of FactorPrior.
std::unique_ptr<EmissionFactor> categorical_factor(int K, int column, int levels, double alpha, bool keeps,
                                                   const double* concentration = nullptr);

// m Poisson count columns from column first, independent: state k emits
// count x in column j with probability exp(x log r[k][j] - r[k][j] - log x!),
// 1 at x = 0 and 0 above it for a rate 0. log x! is the sum from +0.0 of
// log 2, ..., log x for x < 1024, Stirling's series above. A missing count
// (NaN) is the factor 1 (log 0): its column drops out of that step. A count
// that is negative or not whole has density 0. The product over the columns
// in column order, the missing ones skipped. The M-step: s[k][j] the sum from
// +0.0 of gamma_t[k] * x_t[j] in stacked order over the steps where column j
// is observed; n[k][j] = state_total[k] for a column observed at every
// stacked step, else the sum from +0.0 of gamma_t[k] over the steps where
// column j is observed, in stacked order; r[k][j] = s[k][j] / n[k][j] (the
// rate kept when a column with missing counts has n[k][j] = 0). Host layout
// K x m. With `prior` (not null) the gamma prior's MAP M-step of FactorPrior,
// n[k][j] in place of the state total (kept when n[k][j] + rate is 0).
std::unique_ptr<EmissionFactor> poisson_factor(int K, int first, int columns, bool keeps,
                                               const FactorPrior* prior = nullptr);

// The log x! of poisson_factor.
double log_factorial(double x);

// The Gaussian lead block of a product over columns 0..p-1: the full family's
// emissions or a FamilyEmissions (hmm/hmm_learn.cpp, hmm/family_emissions.cpp),
// over mu and cov, updated in place.
std::unique_ptr<EmissionModel> gaussian_emission_model(int T_max, int K, int p, Matrix mu, const Covariances& cov,
                                                       bool keeps);

// A lead block: emissions over the first columns of each step (they read a
// step's row from its start), with their parameters in the host's layout.
class LeadBlock {
 public:
  virtual ~LeadBlock() = default;
  virtual EmissionModel& emissions() = 0;
  virtual const EmissionModel& emissions() const = 0;
  virtual long long host_size() const = 0;
  virtual void from_host(const double* flat) = 0;
  virtual void to_host(double* flat) const = 0;
};

// A Gaussian block of p columns with the covariance family of the given code:
// its K x p means, then its covariances in the family's host shape. With
// missing, its emissions are the marginal ones of steps with missing values
// (hmm/missing_emissions.hpp: the density of the observed coordinates, 1
// with none observed; the exact incomplete-data M-step).
std::unique_ptr<LeadBlock> gaussian_lead(int T_max, int K, int p, int family, bool keeps, bool missing = false);

// Whether a step of the nseq sequences (row views, lengths len) misses a
// value (NaN) in the columns of a Gaussian lead block of the description.
bool lead_misses_values(int nblocks, const int* blocks, int nseq, Matrix* seqs, const int* len);

// The product of a host's blocks: the lead block's densities (1 without
// one), then each factor's in block order, B[t][k] = ((d_0 * d_1) * d_2)...,
// and logB[t][k] = ((l_0 + l_1) + l_2)...; test_zero sums the products of
// each step over the states from +0.0. Parameters in the host's flat layout:
// each block's in block order (a Gaussian block its K x p means, then its
// covariances in the family's host shape).
class ProductEmissions : public EmissionModel {
 public:
  // Status 0 and the emissions, or QV_EMISSION_BAD_BLOCKS for a description
  // that does not cover columns 0..p-1 in order with known blocks.
  static int check(int p, int nblocks, const int* blocks);
  // With `prior` (not null) the factors' MAP M-steps and log_prior() their log
  // prior; with `map` (set by the learner) holding a scale, the Gaussian lead's
  // MAP M-step under it, its log density first in log_prior(). The held bits QV_HOLD_PROBABILITIES and QV_HOLD_RATES keep the
  // factors' parameters, QV_HOLD_MEANS and QV_HOLD_COVARIANCES the lead's.
  // With lead_missing, a Gaussian lead block takes the marginal emissions of
  // steps with missing values (gaussian_lead); data with none in its columns
  // keep the complete-data emissions and their bits.
  ProductEmissions(int T_max, int K, int p, int nblocks, const int* blocks, double alpha, bool keeps,
                   const FactorPrior* prior = nullptr, bool lead_missing = false);
  ProductEmissions(const ProductEmissions&) = delete;
  ProductEmissions& operator=(const ProductEmissions&) = delete;
  // Parameters in the host's flat layout.
  long long host_size() const;
  void from_host(const double* flat);
  void to_host(double* flat) const;

  void reset() override;
  int prepare() override;
  int bad_state() const override { return lead_ ? lead()->bad_state() : 0; }
  bool fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const override;
  long long scratch_size() const override { return lead_ ? lead()->scratch_size() : 1; }
  bool fill_on(int T, Matrix X, Matrix B, double* scratch) const override;
  void fill_log(int T, Matrix X, Matrix logB) const override;
  void m_step(const WeightedPoints& steps, const double* state_total, double lambda, int threads) override;
  void keep() override;
  void restore() override;
  long long parameters() const override;
  double log_prior() const override;

 private:
  bool factors_on(int t0, int t1, Matrix X, Matrix B, bool test_zero) const;
  const MapPrior* lead_map() const;
  EmissionModel* lead() const { return lead_ ? &lead_->emissions() : nullptr; }
  int K_, nfactors_ = 0;
  std::unique_ptr<LeadBlock> lead_;
  std::unique_ptr<std::unique_ptr<EmissionFactor>[]> factors_;
  bool prepared_ = false;
  int status_ = 0;
};

}  // namespace quorvel

#endif  // QUORVEL_DENSITY_EMISSION_BLOCKS_HPP
