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
};

// A categorical column: step t's level is the code x_t[column] in 0..L-1;
// state k emits level l with probability P[k][l]. A code that is no level
// (out of range, not whole, NaN) has density 0 under every state. The M-step:
// c[k][l] the sum from +0.0 of the posteriors of state k over the steps with
// level l, in stacked order; n_k = c[k][0] + ... + c[k][L-1] from +0.0;
// P[k][l] = (c[k][l] + alpha) / (n_k + L * alpha). Host layout K x L,
// (k, l) at k + l*K.
std::unique_ptr<EmissionFactor> categorical_factor(int K, int column, int levels, double alpha, bool keeps);

// m Poisson count columns from column first, independent: state k emits
// count x in column j with probability exp(x log r[k][j] - r[k][j] - log x!),
// 1 at x = 0 and 0 above it for a rate 0. log x! is the sum from +0.0 of
// log 2, ..., log x for x < 1024, Stirling's series above. A count that is
// negative, not whole or NaN has density 0. The product over the columns in
// column order. The M-step: s[k][j] the sum from +0.0 of gamma_t[k] * x_t[j]
// in stacked order, r[k][j] = s[k][j] / state_total[k]. Host layout K x m.
std::unique_ptr<EmissionFactor> poisson_factor(int K, int first, int columns, bool keeps);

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
// its K x p means, then its covariances in the family's host shape.
std::unique_ptr<LeadBlock> gaussian_lead(int T_max, int K, int p, int family, bool keeps);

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
  ProductEmissions(int T_max, int K, int p, int nblocks, const int* blocks, double alpha, bool keeps);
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

 private:
  bool factors_on(int t0, int t1, Matrix X, Matrix B, bool test_zero) const;
  EmissionModel* lead() const { return lead_ ? &lead_->emissions() : nullptr; }
  int K_, nfactors_ = 0;
  std::unique_ptr<LeadBlock> lead_;
  std::unique_ptr<std::unique_ptr<EmissionFactor>[]> factors_;
  bool prepared_ = false;
  int status_ = 0;
};

}  // namespace quorvel

#endif  // QUORVEL_DENSITY_EMISSION_BLOCKS_HPP
