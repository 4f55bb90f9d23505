// The product emissions of several blocks of columns, independent given the state.
// Order: qvref::product_density and qvref::product_log_density, tests/reference/emissions.hpp.
#include "density/emission_blocks.hpp"
#include "hmm/missing_emissions.hpp"
#include "learn/prior.hpp"
#include "toolkit/threads.hpp"
#include "package.h"

#include <cmath>

namespace quorvel {

// Each block is kBlockFields ints: kind, first column, column count, setting. The blocks must tile
// columns 0 to p - 1 in order, without gap or overlap. With p = 5, blocks of 3 and 2 columns move
// next from 0 to 3 to 5, which equals p, so the result is 0.
int ProductEmissions::check(int p, int nblocks, const int* blocks) {
  if (p < 1 || nblocks < 1) return QV_EMISSION_BAD_BLOCKS;
  int next = 0;
  for (int b = 0; b < nblocks; ++b) {
    const int* d = blocks + kBlockFields * b;
    const int kind = d[0], first = d[1], cols = d[2], setting = d[3];
    // Comparing cols with p - first, not first + cols with p, keeps a huge cols from overflowing
    // the int. It also keeps next at or below p, so p - first is never negative.
    if (first != next || cols < 1 || cols > p - first) return QV_EMISSION_BAD_BLOCKS;
    next = first + cols;
    switch (kind) {
      // A lead block reads the first columns of each step's row, so it comes
      // first. A Gaussian mixture per state is one more lead kind here and in
      // the constructor.
      case static_cast<int>(BlockKind::gaussian):
        // For a Gaussian block the setting is its covariance family.
        if (b != 0 || !known_family(setting)) return QV_EMISSION_BAD_BLOCKS;
        break;
      case static_cast<int>(BlockKind::categorical):
        // For a categorical block the setting is the number of levels, coded 0 to setting - 1 in
        // its single column.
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

namespace {

// Owns the means and covariances together with the model that is built on their storage. Loading
// new values here does not reset the model; ProductEmissions::from_host does that once every block
// is loaded.
class GaussianLead : public LeadBlock {
 public:
  GaussianLead(int T_max, int K, int p, int family, bool keeps, bool missing)
      : K_(K), p_(p), family_(static_cast<Family>(family)), mu_(K, p), cov_(family_, K, p),
        model_(missing ? std::make_unique<MissingEmissions>(K, p, mu_.get(), cov_.get(), keeps)
                       : gaussian_emission_model(T_max, K, p, mu_.get(), cov_.get(), keeps)) {}
  EmissionModel& emissions() override { return *model_; }
  const EmissionModel& emissions() const override { return *model_; }
  long long host_size() const override {
    // The flat layout is the K x p means, then the covariances: K p x p matrices for the full
    // family, otherwise the family's own rows times columns.
    const long long cov = family_ == Family::full
                              ? static_cast<long long>(K_) * p_ * p_
                              : static_cast<long long>(covariance_family(family_).rows(K_, p_)) *
                                    covariance_family(family_).columns(K_, p_);
    return static_cast<long long>(K_) * p_ + cov;
  }
  void from_host(const double* flat) override {
    cp_vec_mat(K_, p_, const_cast<double*>(flat), mu_.get());
    cov_.from_host(flat + static_cast<long long>(K_) * p_);
  }
  void to_host(double* flat) const override {
    cp_mat_vec(K_, p_, mu_.get(), flat);
    cov_.to_host(flat + static_cast<long long>(K_) * p_);
  }

 private:
  int K_, p_;
  Family family_;
  // mu_ and cov_ must stay declared before model_: its initializer takes their pointers, and
  // members are built in declaration order and destroyed in reverse.
  OwnedMatrix mu_;
  OwnedCovariances cov_;
  std::unique_ptr<EmissionModel> model_;
};

}  // namespace

std::unique_ptr<LeadBlock> gaussian_lead(int T_max, int K, int p, int family, bool keeps, bool missing) {
  return std::make_unique<GaussianLead>(T_max, K, p, family, keeps, missing);
}

// Looks for a NaN in the Gaussian lead's columns only, since the factors handle a missing value
// themselves. The lead starts at column 0, so j indexes the row directly.
bool lead_misses_values(int nblocks, const int* blocks, int nseq, Matrix* seqs, const int* len) {
  if (nblocks < 1 || blocks[0] != static_cast<int>(BlockKind::gaussian)) return false;
  const int pg = blocks[2];
  for (int s = 0; s < nseq; ++s)
    if (len[s] < 1) return false;  // refused by the learner, nothing cut
  for (int s = 0; s < nseq; ++s)
    for (int t = 0; t < len[s]; ++t)
      for (int j = 0; j < pg; ++j)
        if (std::isnan(seqs[s][t][j])) return true;
  return false;
}

// Expects blocks that check has accepted: blocks[0] is read without a test of nblocks, and every
// block after the lead that is not categorical becomes a Poisson factor.
ProductEmissions::ProductEmissions(int T_max, int K, int, int nblocks, const int* blocks, double alpha, bool keeps,
                                   const FactorPrior* prior, bool lead_missing)
    : K_(K) {
  int b = 0;
  switch (blocks[0]) {
    case static_cast<int>(BlockKind::gaussian):
      lead_ = gaussian_lead(T_max, K, blocks[2], blocks[3], keeps, lead_missing);
      b = 1;
      break;
    default:
      break;
  }
  nfactors_ = nblocks - b;
  // A lone Gaussian block leaves no factors; the array still gets one slot, and the loops over
  // nfactors_ skip it.
  factors_ = std::make_unique<std::unique_ptr<EmissionFactor>[]>(nfactors_ > 0 ? nfactors_ : 1);
  const double* conc = prior != nullptr ? prior->concentrations : nullptr;
  for (int f = 0; b < nblocks; ++b, ++f) {
    const int* d = blocks + kBlockFields * b;
    if (d[0] == static_cast<int>(BlockKind::categorical)) {
      factors_[f] = categorical_factor(K, d[1], d[3], alpha, keeps, conc);
      // The concentrations of all categorical blocks lie end to end. With 3 and then 4 levels, the
      // second block reads from index 3; a Poisson block between them does not move the pointer.
      if (conc != nullptr) conc += d[3];
    } else {
      factors_[f] = poisson_factor(K, d[1], d[2], keeps, prior);
    }
  }
}

long long ProductEmissions::host_size() const {
  long long n = lead_ ? lead_->host_size() : 0;
  for (int f = 0; f < nfactors_; ++f) n += factors_[f]->host_size();
  return n;
}

// Reads the same order that to_host writes: the lead's values, then each factor's in block order.
// The closing reset makes the next prepare rebuild the factors' log tables from the new values.
void ProductEmissions::from_host(const double* flat) {
  if (lead_) {
    lead_->from_host(flat);
    flat += lead_->host_size();
  }
  for (int f = 0; f < nfactors_; ++f) {
    factors_[f]->from_host(flat);
    flat += factors_[f]->host_size();
  }
  reset();
}

void ProductEmissions::to_host(double* flat) const {
  if (lead_) {
    lead_->to_host(flat);
    flat += lead_->host_size();
  }
  for (int f = 0; f < nfactors_; ++f) {
    factors_[f]->to_host(flat);
    flat += factors_[f]->host_size();
  }
}

void ProductEmissions::reset() {
  prepared_ = false;
  if (lead_) lead()->reset();
}

// Runs once until the next reset; repeated calls return the stored status. That status is the
// lead's alone, and the factors are prepared even when the lead fails.
int ProductEmissions::prepare() {
  if (prepared_) return status_;
  prepared_ = true;
  status_ = lead_ ? lead()->prepare() : QV_HMM_OK;
  for (int f = 0; f < nfactors_; ++f) factors_[f]->prepare();
  return status_;
}

// The factors of the steps t0..t1-1 multiplied into B (their lead block's
// densities, or set by the first factor), then each step's sum over the
// states from +0.0 when asked.
bool ProductEmissions::factors_on(int t0, int t1, Matrix X, Matrix B, bool test_zero) const {
  // Without a lead, the first factor overwrites B, so B needs no initial values.
  for (int f = 0; f < nfactors_; ++f) factors_[f]->multiply(t0, t1, X, B, !lead_ && f == 0);
  bool zero = false;
  if (test_zero)
    for (int t = t0; t < t1; ++t) {
      // Tested only on the finished product, because factors can cancel each other: lead densities
      // (0, 0.2) times a factor's (0.5, 0) give (0, 0), though neither was zero in every state.
      double s = 0.0;
      for (int k = 0; k < K_; ++k) s += B[t][k];
      zero |= s == 0.0;
    }
  return zero;
}

// Steps a worker takes at least, for the factors' pass.
constexpr long long kFactorSteps = 1024;

bool ProductEmissions::fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const {
  // The lead is told not to test for zeros, since its densities are not yet the product. It must
  // fill B before the workers multiply into it.
  if (lead_) lead()->fill(T, X, B, false, threads);
  const int workers = worker_count(threads, T, kFactorSteps);
  if (workers <= 1) return factors_on(0, T, X, B, test_zero);
  bool zero[kMaxWorkers] = {};
  split_ranges(workers, T, [&](long long t0, long long t1, int w) {
    // Each worker writes only its own rows of B and its own flag, so nothing needs a lock.
    zero[w] |= factors_on(static_cast<int>(t0), static_cast<int>(t1), X, B, test_zero);
  });
  bool any = false;
  for (int w = 0; w < workers; ++w) any |= zero[w];
  return any;
}

bool ProductEmissions::fill_on(int T, Matrix X, Matrix B, double* scratch) const {
  if (lead_) lead()->fill_on(T, X, B, scratch);
  return factors_on(0, T, X, B, true);
}

void ProductEmissions::fill_log(int T, Matrix X, Matrix logB) const {
  if (lead_) lead()->fill_log(T, X, logB);
  // The log form of factors_on: terms are added, and without a lead the first factor sets logB.
  for (int f = 0; f < nfactors_; ++f) factors_[f]->add_log(T, X, logB, !lead_ && f == 0);
}

// Held groups are skipped here (the factors') or handed to the lead block
// (its means and covariances). A prior with a scale is the Gaussian lead's
// normal-inverse-Wishart one (learn/prior.hpp): the lead's own MAP M-step
// takes it, the one a Gaussian HMM runs.
const MapPrior* ProductEmissions::lead_map() const {
  return lead_ && map != nullptr && map->scale != nullptr ? map : nullptr;
}

void ProductEmissions::m_step(const WeightedPoints& steps, const double* state_total, double lambda, int threads) {
  if (lead_) {
    lead()->hold(held_ & (QV_HOLD_MEANS | QV_HOLD_COVARIANCES));
    // Assigned at each M-step, null included, so the lead does not go on using a prior that no
    // longer applies.
    lead()->map = lead_map();
    lead()->m_step(steps, state_total, lambda, threads);
  }
  for (int f = 0; f < nfactors_; ++f)
    if ((held_ & factors_[f]->group()) == 0) factors_[f]->m_step(steps, state_total, threads);
  reset();
}

double ProductEmissions::log_prior() const {
  double s = 0.0;
  if (lead_map() != nullptr) {
    // The lead may not have had an M-step yet, so its prior is set here too before it is asked for
    // its term.
    lead()->map = lead_map();
    s = lead()->log_prior();
  }
  for (int f = 0; f < nfactors_; ++f) s += factors_[f]->log_prior();
  return s;
}

// Needs construction with keeps set; otherwise the factors' kept_ matrices are made with -1 rows,
// as no storage for a copy.
void ProductEmissions::keep() {
  if (lead_) lead()->keep();
  for (int f = 0; f < nfactors_; ++f) factors_[f]->keep();
}

void ProductEmissions::restore() {
  if (lead_) lead()->restore();
  for (int f = 0; f < nfactors_; ++f) factors_[f]->restore();
  // The log tables may still come from the parameters just replaced, so they must be rebuilt
  // before the next densities.
  reset();
}

// Factors count their free values whether held or not: with K = 2, a 3-level categorical block
// adds 2 * (3 - 1) = 4 and a 2-column Poisson block 2 * 2 = 4.
long long ProductEmissions::parameters() const {
  long long n = lead_ ? lead()->parameters() : 0;
  for (int f = 0; f < nfactors_; ++f) n += factors_[f]->parameters();
  return n;
}

}  // namespace quorvel
