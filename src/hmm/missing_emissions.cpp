// The Gaussian emissions of any family over steps with missing values: marginal densities, the exact M-step.
#include "toolkit/math.hpp"
#include "hmm/missing_emissions.hpp"

#include "toolkit/threads.hpp"

#include <cmath>
#include <vector>

namespace quorvel {

// Evaluates Gaussian states on steps with gaps and re-estimates their parameters. prepare only
// checks the covariances and caches its verdict; the density calls and m_step each group the steps
// by missing pattern and factor the marginals afresh from the current parameters. m_step
// overwrites the means and covariances in place without clearing that verdict, so reset must come
// before the next prepare for it to test the new values.
MissingEmissions::MissingEmissions(int K, int p, Matrix mu, const Covariances& cov, bool keeps)
    : K_(K),
      p_(p),
      mu_(mu),
      cov_(cov),
      kept_mu_(keeps ? K : -1, p),
      kept_cov_(cov.family, keeps ? K : -1, keeps ? p : -1),
      totals_(K) {}

// Every state's whole covariance must be positive definite (tied_prepare's
// factor): then so is each pattern's observed block.
int MissingEmissions::prepare() {
  // Repeat calls return the stored status, even a rejection, until reset.
  if (prepared_) return status_;
  prepared_ = true;
  status_ = QV_HMM_OK;
  bad_state_ = 0;
  Buffer<double> S(static_cast<size_t>(p_) * p_), U(static_cast<size_t>(p_) * p_);
  OwnedMatrix Sm(p_, p_);
  for (int k = 0; k < K_; ++k) {
    full_covariance(cov_, k, p_, S.data());
    for (int a = 0; a < p_; ++a)
      for (int b = 0; b < p_; ++b) Sm[a][b] = S[static_cast<size_t>(a) * p_ + b];
    double logc = 0.0;
    if (tied_prepare(p_, Sm.get(), U.data(), &logc) != 0) {
      status_ = QV_HMM_REJECTED_COVARIANCE;
      // States count from 1, so a failure at k = 0 reports 1, and 0 means none was rejected.
      bad_state_ = k + 1;
      break;
    }
  }
  return status_;
}

bool MissingEmissions::logs(int T, Matrix X, Matrix logB, int threads) const {
  const MissingPatterns pat(X, T, p_);
  MarginalGaussians g(pat, K_);
  if (g.prepare(cov_, p_, false) != 0) return false;
  const int workers = worker_count(threads, T, 1024);
  split_tasks(workers, T, [&](long long t0, long long t1, int) {
    // Each task has its own z, and tasks write disjoint rows of logB, so they need no locking.
    Buffer<double> z(static_cast<size_t>(2 * p_));
    for (long long t = t0; t < t1; ++t)
      for (int k = 0; k < K_; ++k) logB[t][k] = g.log_density(pat.of_row(static_cast<int>(t)), k, X[t], mu_[k], z.data());
  });
  return true;
}

bool MissingEmissions::fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const {
  if (!logs(T, X, B, threads)) {
    for (int t = 0; t < T; ++t)
      for (int k = 0; k < K_; ++k) B[t][k] = 0.0;
    // With every density zeroed, any step at all counts as one no state can emit.
    return test_zero && T > 0;
  }
  bool zero = false;
  for (int t = 0; t < T; ++t) {
    double s = 0.0;
    for (int k = 0; k < K_; ++k) {
      // B holds logs until here. If a step's logs are all near -800, each exp underflows to 0, so
      // s == 0 flags the step.
      B[t][k] = quorvel::math_exp(B[t][k]);
      s += B[t][k];
    }
    zero |= test_zero && s == 0.0;
  }
  return zero;
}

void MissingEmissions::fill_log(int T, Matrix X, Matrix logB) const {
  if (!logs(T, X, logB, 1))
    for (int t = 0; t < T; ++t)
      for (int k = 0; k < K_; ++k) logB[t][k] = -INFINITY;
}

// No state is dropped for an empty total (an HMM's M-step never stops).
void MissingEmissions::m_step(const WeightedPoints& steps, const double*, double lambda, int threads) {
  Matrix X = const_cast<Matrix>(steps.x);
  Matrix R = const_cast<Matrix>(steps.r);
  const MissingPatterns pat(X, steps.N, p_);
  MarginalGaussians g(pat, K_);
  if (g.prepare(cov_, p_, true) != 0) return;  // prepare() accepted them: not reached
  missing_m_step(pat, g, X, steps.N, p_, R, K_, totals_.get(), mu_, cov_, lambda, false, threads);
}

// Needs keeps = true at construction, since otherwise the kept arrays have no room for the copy.
void MissingEmissions::keep() {
  cp_mat_mat(K_, p_, mu_, kept_mu_.get());
  copy_covariances(K_, p_, cov_, kept_cov_.get());
}

void MissingEmissions::restore() {
  cp_mat_mat(K_, p_, kept_mu_.get(), mu_);
  copy_covariances(K_, p_, kept_cov_.get(), cov_);
}

long long MissingEmissions::parameters() const {
  return static_cast<long long>(K_) * p_ + covariance_parameters(cov_.family, K_, p_);
}

bool sequences_miss_values(const double* X, int nseq, const int* len, int p) {
  long long N = 0;
  for (int s = 0; s < nseq; ++s) {
    if (len[s] < 1) return false;
    N += len[s];
  }
  // N is summed in 64 bits, so the total is tested against 2147483647 before it could wrap an int.
  if (nseq < 1 || N > (1LL << 31) - 1) return false;
  return any_missing(N * p, X);
}

}  // namespace quorvel
