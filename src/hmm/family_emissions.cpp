// The Gaussian emissions of the diag, spherical and tied families: densities by chunks of steps, the M-step.
#include "hmm/family_emissions.hpp"
#include "learn/prior.hpp"
#include "toolkit/threads.hpp"

namespace quorvel {

FamilyEmissions::FamilyEmissions(int, int K, int p, Matrix mu, const Covariances& cov, bool keeps)
    : K_(K),
      p_(p),
      mu_(mu),
      cov_(cov),
      density_(cov.family, K, p),
      scratch_(static_cast<int>(scratch_size())),
      w_(K),
      kept_mu_(keeps ? K : -1, p),
      kept_cov_(cov.family, keeps ? K : -1, keeps ? p : -1) {}

int FamilyEmissions::prepare() {
  if (prepared_) return status_;
  prepared_ = true;
  int bad = 0;
  status_ = density_.prepare(cov_, mu_, &bad) != 0 ? QV_HMM_REJECTED_COVARIANCE : QV_HMM_OK;
  bad_state_ = status_ == QV_HMM_OK ? 0 : bad;
  return status_;
}

// The step chunk's coordinates (p x kFamilyChunk), every state's densities
// (K x kFamilyChunk, or by rows with room up to the next eight), then the
// density's own scratch.
long long FamilyEmissions::scratch_size() const {
  return static_cast<long long>(p_ + K_) * kFamilyChunk + 8 + density_.on_scratch_size();
}

bool FamilyEmissions::fill_chunks(long long c0, long long c1, int T, Matrix X, Matrix B, bool test_zero,
                                  double* scratch) const {
  double* XT = scratch;
  double* d = scratch + static_cast<long long>(p_) * kFamilyChunk;
  double* own = d + static_cast<long long>(K_) * kFamilyChunk + 8;
  bool zero = false;
  for (long long c = c0; c < c1; ++c) {
    const int t0 = static_cast<int>(c * kFamilyChunk);
    const int n = T - t0 < kFamilyChunk ? T - t0 : kFamilyChunk;
    // By rows the densities come in B's layout (a weight of 1 leaves them as they are).
    const bool rows = density_.by_rows();
    if (rows) {
      density_.weighted_rows(n, X + t0, nullptr, d);
    } else {
      transpose_chunk(X, t0, n, p_, XT);
      const double* ZT = density_.coordinates_on(XT, n, own);
      for (int k = 0; k < K_; ++k) density_.weighted_on(k, n, ZT, 1.0, d + k * kFamilyChunk, own);
    }
    const int lstep = rows ? K_ : 1, kstep = rows ? 1 : kFamilyChunk;
    // Each step's sum in state order from +0.0, as vec_sum takes it.
    for (int l = 0; l < n; ++l) {
      double s = 0.0;
      double* b = B[t0 + l];
      for (int k = 0; k < K_; ++k) {
        b[k] = d[l * lstep + k * kstep];
        s += b[k];
      }
      zero |= test_zero && s == 0.0;
    }
  }
  return zero;
}

bool FamilyEmissions::fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const {
  const long long chunks = (static_cast<long long>(T) + kFamilyChunk - 1) / kFamilyChunk;
  // Every step's densities are their own: the workers take runs of chunks, at
  // least eight each, each on scratch of its own.
  const int workers = worker_count(threads, chunks, 8);
  if (workers <= 1) return fill_chunks(0, chunks, T, X, B, test_zero, scratch_.get());
  bool zero[kMaxWorkers] = {};
  split_tasks(workers, chunks, [&](long long c0, long long c1, int w) {
    OwnedVector scratch(static_cast<int>(scratch_size()));
    zero[w] |= fill_chunks(c0, c1, T, X, B, test_zero, scratch.get());
  });
  bool any = false;
  for (int w = 0; w < workers; ++w) any |= zero[w];
  return any;
}

bool FamilyEmissions::fill_on(int T, Matrix X, Matrix B, double* scratch) const {
  return fill_chunks(0, (static_cast<long long>(T) + kFamilyChunk - 1) / kFamilyChunk, T, X, B, true, scratch);
}

void FamilyEmissions::fill_log(int T, Matrix X, Matrix logB) const {
  OwnedVector scratch(static_cast<int>(scratch_size()));
  double* XT = scratch.get();
  double* d = XT + static_cast<long long>(p_) * kFamilyChunk;
  double* own = d + static_cast<long long>(K_) * kFamilyChunk + 8;
  for (int t0 = 0; t0 < T; t0 += kFamilyChunk) {
    const int n = T - t0 < kFamilyChunk ? T - t0 : kFamilyChunk;
    if (density_.by_rows()) {
      density_.log_rows(n, X + t0, d);
      for (int l = 0; l < n; ++l)
        for (int k = 0; k < K_; ++k) logB[t0 + l][k] = d[l * K_ + k];
      continue;
    }
    transpose_chunk(X, t0, n, p_, XT);
    const double* ZT = density_.coordinates_on(XT, n, own);
    for (int k = 0; k < K_; ++k) {
      density_.log_on(k, n, ZT, d, own);
      for (int l = 0; l < n; ++l) logB[t0 + l][k] = d[l];
    }
  }
}

// No state is dropped for an empty total (an HMM's M-step never stops), so
// the status is always 0.
void FamilyEmissions::m_step(const WeightedPoints& steps, const double*, double lambda, int threads) {
  family_m_step(steps, K_, p_, w_.get(), mu_, cov_, lambda, false, nullptr, threads, map, held_);
}

double FamilyEmissions::log_prior() const { return map_log_prior_gaussian(*map, K_, p_, mu_, cov_); }

void FamilyEmissions::keep() {
  cp_mat_mat(K_, p_, mu_, kept_mu_.get());
  copy_covariances(K_, p_, cov_, kept_cov_.get());
}

void FamilyEmissions::restore() {
  cp_mat_mat(K_, p_, kept_mu_.get(), mu_);
  copy_covariances(K_, p_, kept_cov_.get(), cov_);
}

long long FamilyEmissions::parameters() const {
  return static_cast<long long>(K_) * p_ + covariance_parameters(cov_.family, K_, p_);
}

}  // namespace quorvel
