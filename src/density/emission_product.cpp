// The product emissions of several blocks of columns, independent given the state.
// Order: qvref::product_density and qvref::product_log_density, tests/reference/emissions.hpp.
#include "density/emission_blocks.hpp"
#include "toolkit/threads.hpp"
#include "package.h"

namespace quorvel {

int ProductEmissions::check(int p, int nblocks, const int* blocks) {
  if (p < 1 || nblocks < 1) return QV_EMISSION_BAD_BLOCKS;
  int next = 0;
  for (int b = 0; b < nblocks; ++b) {
    const int* d = blocks + kBlockFields * b;
    const int kind = d[0], first = d[1], cols = d[2], setting = d[3];
    if (first != next || cols < 1 || cols > p - first) return QV_EMISSION_BAD_BLOCKS;
    next = first + cols;
    switch (kind) {
      case static_cast<int>(BlockKind::gaussian):
        // The lead block reads the first columns of each step's row.
        if (b != 0 || !known_family(setting)) return QV_EMISSION_BAD_BLOCKS;
        break;
      case static_cast<int>(BlockKind::categorical):
        if (cols != 1 || setting < 1) return QV_EMISSION_BAD_BLOCKS;
        break;
      case static_cast<int>(BlockKind::poisson):
        break;
      default:
        return QV_EMISSION_BAD_BLOCKS;
    }
  }
  return next == p ? 0 : QV_EMISSION_BAD_BLOCKS;
}

ProductEmissions::ProductEmissions(int T_max, int K, int, int nblocks, const int* blocks, double alpha, bool keeps)
    : K_(K) {
  int b = 0;
  if (blocks[0] == static_cast<int>(BlockKind::gaussian)) {
    lead_p_ = blocks[2];
    lead_family_ = blocks[3];
    mu_ = std::make_unique<OwnedMatrix>(K, lead_p_);
    cov_ = std::make_unique<OwnedCovariances>(static_cast<Family>(lead_family_), K, lead_p_);
    lead_ = gaussian_emission_model(T_max, K, lead_p_, mu_->get(), cov_->get(), keeps);
    b = 1;
  }
  nfactors_ = nblocks - b;
  factors_ = std::make_unique<std::unique_ptr<EmissionFactor>[]>(nfactors_ > 0 ? nfactors_ : 1);
  for (int f = 0; b < nblocks; ++b, ++f) {
    const int* d = blocks + kBlockFields * b;
    if (d[0] == static_cast<int>(BlockKind::categorical)) factors_[f] = categorical_factor(K, d[1], d[3], alpha, keeps);
    else factors_[f] = poisson_factor(K, d[1], d[2], keeps);
  }
}

// The lead block's K x p means and its covariances in the family's host shape.
long long ProductEmissions::lead_host_size() const {
  if (!lead_) return 0;
  const long long cov = lead_family_ == static_cast<int>(Family::full)
                            ? static_cast<long long>(K_) * lead_p_ * lead_p_
                            : static_cast<long long>(covariance_family(static_cast<Family>(lead_family_)).rows(K_, lead_p_)) *
                                  covariance_family(static_cast<Family>(lead_family_)).columns(K_, lead_p_);
  return static_cast<long long>(K_) * lead_p_ + cov;
}

long long ProductEmissions::host_size() const {
  long long n = lead_host_size();
  for (int f = 0; f < nfactors_; ++f) n += factors_[f]->host_size();
  return n;
}

void ProductEmissions::from_host(const double* flat) {
  if (lead_) {
    cp_vec_mat(K_, lead_p_, const_cast<double*>(flat), mu_->get());
    cov_->from_host(flat + static_cast<long long>(K_) * lead_p_);
    flat += lead_host_size();
  }
  for (int f = 0; f < nfactors_; ++f) {
    factors_[f]->from_host(flat);
    flat += factors_[f]->host_size();
  }
  reset();
}

void ProductEmissions::to_host(double* flat) const {
  if (lead_) {
    cp_mat_vec(K_, lead_p_, mu_->get(), flat);
    cov_->to_host(flat + static_cast<long long>(K_) * lead_p_);
    flat += lead_host_size();
  }
  for (int f = 0; f < nfactors_; ++f) {
    factors_[f]->to_host(flat);
    flat += factors_[f]->host_size();
  }
}

void ProductEmissions::reset() {
  prepared_ = false;
  if (lead_) lead_->reset();
}

int ProductEmissions::prepare() {
  if (prepared_) return status_;
  prepared_ = true;
  status_ = lead_ ? lead_->prepare() : QV_HMM_OK;
  for (int f = 0; f < nfactors_; ++f) factors_[f]->prepare();
  return status_;
}

// The factors of the steps t0..t1-1 multiplied into B (their lead block's
// densities, or set by the first factor), then each step's sum over the
// states from +0.0 when asked.
bool ProductEmissions::factors_on(int t0, int t1, Matrix X, Matrix B, bool test_zero) const {
  for (int f = 0; f < nfactors_; ++f) factors_[f]->multiply(t0, t1, X, B, !lead_ && f == 0);
  bool zero = false;
  if (test_zero)
    for (int t = t0; t < t1; ++t) {
      double s = 0.0;
      for (int k = 0; k < K_; ++k) s += B[t][k];
      zero |= s == 0.0;
    }
  return zero;
}

// Steps a worker takes at least, for the factors' pass.
constexpr long long kFactorSteps = 1024;

bool ProductEmissions::fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const {
  if (lead_) lead_->fill(T, X, B, false, threads);
  const int workers = worker_count(threads, T, kFactorSteps);
  if (workers <= 1) return factors_on(0, T, X, B, test_zero);
  bool zero[kMaxWorkers] = {};
  split_ranges(workers, T, [&](long long t0, long long t1, int w) {
    zero[w] |= factors_on(static_cast<int>(t0), static_cast<int>(t1), X, B, test_zero);
  });
  bool any = false;
  for (int w = 0; w < workers; ++w) any |= zero[w];
  return any;
}

bool ProductEmissions::fill_on(int T, Matrix X, Matrix B, double* scratch) const {
  if (lead_) lead_->fill_on(T, X, B, scratch);
  return factors_on(0, T, X, B, true);
}

void ProductEmissions::fill_log(int T, Matrix X, Matrix logB) const {
  if (lead_) lead_->fill_log(T, X, logB);
  for (int f = 0; f < nfactors_; ++f) factors_[f]->add_log(T, X, logB, !lead_ && f == 0);
}

void ProductEmissions::m_step(const WeightedPoints& steps, const double* state_total, double lambda, int threads) {
  if (lead_) lead_->m_step(steps, state_total, lambda, threads);
  for (int f = 0; f < nfactors_; ++f) factors_[f]->m_step(steps, state_total, threads);
  reset();
}

void ProductEmissions::keep() {
  if (lead_) lead_->keep();
  for (int f = 0; f < nfactors_; ++f) factors_[f]->keep();
}

void ProductEmissions::restore() {
  if (lead_) lead_->restore();
  for (int f = 0; f < nfactors_; ++f) factors_[f]->restore();
  reset();
}

long long ProductEmissions::parameters() const {
  long long n = lead_ ? lead_->parameters() : 0;
  for (int f = 0; f < nfactors_; ++f) n += factors_[f]->parameters();
  return n;
}

}  // namespace quorvel
