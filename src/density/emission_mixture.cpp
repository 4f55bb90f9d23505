// A Gaussian mixture per state on the emission seam: densities by chunks of steps, their log-sum-exp, the M-step.
#include "toolkit/math.hpp"
#include "density/emission_mixture.hpp"
#include "learn/prior.hpp"
#include "toolkit/threads.hpp"

#include <cmath>
#include <limits>

namespace quorvel {

MixtureEmissions::MixtureEmissions(int K, int m, Matrix weights, EmissionModel& components, bool shared_covariance,
                                   bool keeps)
    : K_(K),
      m_(m),
      KM_(K * m),
      w_(weights),
      comp_(components),
      shared_(shared_covariance),
      logw_(K * m),
      kept_w_(keeps ? K * m : -1),
      total_(K * m) {}

void MixtureEmissions::reset() {
  prepared_ = false;
  comp_.reset();
}

void MixtureEmissions::pass_on() const {
  comp_.map = map;
  comp_.hold(held_ & (QV_HOLD_MEANS | QV_HOLD_COVARIANCES));
}

int MixtureEmissions::prepare() {
  if (prepared_) return status_;
  pass_on();
  prepared_ = true;
  status_ = QV_HMM_OK;
  mixture_status_ = QV_GMM_OK;
  bad_state_ = bad_component_ = 0;
  // An empty component of the last M-step has no mean: nothing of it can be prepared.
  if (empty_state_ != 0) {
    mixture_status_ = QV_GMM_EMPTY_COMPONENT;
    bad_state_ = empty_state_;
    bad_component_ = empty_component_;
    return status_ = QV_HMM_REJECTED_COVARIANCE;
  }
  if (comp_.prepare() != QV_HMM_OK) {
    const int c = comp_.bad_state() - 1;
    mixture_status_ = QV_GMM_REJECTED_COVARIANCE;
    bad_state_ = shared_ ? 1 : c / m_ + 1;
    bad_component_ = shared_ ? 0 : c % m_ + 1;
    return status_ = QV_HMM_REJECTED_COVARIANCE;
  }
  for (int k = 0; k < K_; ++k)
    for (int j = 0; j < m_; ++j) logw_[k * m_ + j] = quorvel::math_log(w_[k][j]);
  return QV_HMM_OK;
}

// The chunk's component densities (kRows x K m), then the components' own scratch.
long long MixtureEmissions::scratch_size() const {
  return static_cast<long long>(kRows) * KM_ + comp_.scratch_size();
}

bool MixtureEmissions::fill_chunks(long long c0, long long c1, int T, Matrix X, Matrix B, bool test_zero,
                                   const double* const* gamma, Matrix R, double* scratch) const {
  double* dens = scratch;
  double* own = scratch + static_cast<long long>(kRows) * KM_;
  double* rows[kRows];
  for (int l = 0; l < kRows; ++l) rows[l] = dens + static_cast<long long>(l) * KM_;
  bool zero = false;
  for (long long c = c0; c < c1; ++c) {
    const int t0 = static_cast<int>(c * kRows);
    const int n = T - t0 < kRows ? T - t0 : kRows;
    comp_.fill_on(n, X + t0, rows, own);
    for (int l = 0; l < n; ++l) {
      const double* d = rows[l];
      double* b = B != nullptr ? B[t0 + l] : nullptr;
      double s = 0.0;
      for (int k = 0; k < K_; ++k) {
        const double* w = w_[k];
        const double* dk = d + static_cast<long long>(k) * m_;
        double v = 0.0;
        for (int j = 0; j < m_; ++j) v += w[j] * dk[j];
        if (b != nullptr) b[k] = v;
        s += v;
        if (R == nullptr) continue;
        // Each component's share of its state's density, times the state's posterior.
        double* r = R[t0 + l] + static_cast<long long>(k) * m_;
        const double g = gamma[t0 + l][k];
        for (int j = 0; j < m_; ++j) r[j] = v > 0.0 ? g * ((w[j] * dk[j]) / v) : 0.0;
      }
      zero |= test_zero && s == 0.0;
    }
  }
  return zero;
}

bool MixtureEmissions::fill(int T, Matrix X, Matrix B, bool test_zero, int threads) const {
  const long long chunks = (static_cast<long long>(T) + kRows - 1) / kRows;
  // Every step's densities are their own: the workers take runs of chunks,
  // at least two each, each on scratch of its own.
  const int workers = worker_count(threads, chunks, 2);
  if (workers <= 1) {
    OwnedVector scratch(static_cast<int>(scratch_size()));
    return fill_chunks(0, chunks, T, X, B, test_zero, nullptr, nullptr, scratch.get());
  }
  bool zero[kMaxWorkers] = {};
  split_tasks(workers, chunks, [&](long long c0, long long c1, int w) {
    OwnedVector scratch(static_cast<int>(scratch_size()));
    zero[w] |= fill_chunks(c0, c1, T, X, B, test_zero, nullptr, nullptr, scratch.get());
  });
  bool any = false;
  for (int w = 0; w < workers; ++w) any |= zero[w];
  return any;
}

bool MixtureEmissions::fill_on(int T, Matrix X, Matrix B, double* scratch) const {
  return fill_chunks(0, (static_cast<long long>(T) + kRows - 1) / kRows, T, X, B, true, nullptr, nullptr, scratch);
}

void MixtureEmissions::fill_log(int T, Matrix X, Matrix logB) const {
  const double minus_inf = -std::numeric_limits<double>::infinity();
  OwnedRows L(T < kRows ? (T > 0 ? T : 1) : kRows, KM_);
  OwnedVector a(m_);
  for (int t0 = 0; t0 < T; t0 += kRows) {
    const int n = T - t0 < kRows ? T - t0 : kRows;
    comp_.fill_log(n, X + t0, L.get());
    for (int l = 0; l < n; ++l)
      for (int k = 0; k < K_; ++k) {
        const double* lk = L[l] + static_cast<long long>(k) * m_;
        const double* lw = logw_.get() + static_cast<long long>(k) * m_;
        // The largest term first (NaN never wins), then the sum of the
        // exponentials below it in component order.
        double M = minus_inf;
        for (int j = 0; j < m_; ++j) {
          a[j] = lw[j] + lk[j];
          if (a[j] > M) M = a[j];
        }
        if (M == minus_inf) {
          logB[t0 + l][k] = minus_inf;
          continue;
        }
        double s = 0.0;
        for (int j = 0; j < m_; ++j) s += quorvel::math_exp(a[j] - M);
        logB[t0 + l][k] = M + quorvel::math_log(s);
      }
  }
}

void MixtureEmissions::m_step(const WeightedPoints& steps, const double*, double lambda, int threads) {
  const int N = steps.N;
  if (resp_ == nullptr || resp_rows_ < N) {
    resp_.reset(new OwnedRows(N > 0 ? N : 1, KM_));
    resp_rows_ = N > 0 ? N : 1;
  }
  Matrix R = resp_->get();
  Matrix X = const_cast<Matrix>(steps.x);
  // The steps' component densities again, under the parameters the E-step
  // used, and their responsibilities: each step's own, so the chunks may go
  // to several workers with the same bits.
  const long long chunks = (static_cast<long long>(N) + kRows - 1) / kRows;
  const int workers = worker_count(threads, chunks, 2);
  split_tasks(workers, chunks, [&](long long c0, long long c1, int) {
    OwnedVector scratch(static_cast<int>(scratch_size()));
    fill_chunks(c0, c1, N, X, nullptr, false, steps.r, R, scratch.get());
  });
  // The components' totals over the steps in stacked order.
  double* n = total_.get();
  for (int c = 0; c < KM_; ++c) n[c] = 0.0;
  for (int i = 0; i < N; ++i) {
    const double* r = R[i];
    for (int c = 0; c < KM_; ++c) n[c] += r[c];
  }
  empty_state_ = empty_component_ = 0;
  for (int c = 0; c < KM_ && empty_state_ == 0; ++c)
    if (n[c] == 0.0) {
      empty_state_ = c / m_ + 1;
      empty_component_ = c % m_ + 1;
    }
  // The steps' total weight goes on with them: a covariance pooled over the
  // components divides by it, not by the number of steps.
  pass_on();
  comp_.m_step(WeightedPoints{N, steps.x, R, steps.count}, n, lambda, threads);
  if ((held_ & QV_HOLD_WEIGHTS) != 0) return;
  if (map != nullptr) {
    // The Dirichlet's mode: each total plus a - 1, over their sum.
    const double a = map->alpha_components - 1.0;
    for (int k = 0; k < K_; ++k) {
      double s = 0.0;
      for (int j = 0; j < m_; ++j) s += n[k * m_ + j] + a;
      for (int j = 0; j < m_; ++j) w_[k][j] = (n[k * m_ + j] + a) / s;
    }
    return;
  }
  for (int k = 0; k < K_; ++k) {
    double s = 0.0;
    for (int j = 0; j < m_; ++j) s += n[k * m_ + j];
    for (int j = 0; j < m_; ++j) w_[k][j] = n[k * m_ + j] / s;
  }
}

double MixtureEmissions::weights_log_prior(const MapPrior& map, int K, int m, Matrix w) {
  MapPrior d = map;
  d.alpha = map.alpha_components;
  double out = 0.0;
  for (int k = 0; k < K; ++k) out += map_log_prior_dirichlet(d, m, w[k], nullptr);
  return out;
}

double MixtureEmissions::log_prior() const {
  pass_on();
  return comp_.log_prior() + weights_log_prior(*map, K_, m_, w_);
}

void MixtureEmissions::keep() {
  comp_.keep();
  for (int k = 0; k < K_; ++k)
    for (int j = 0; j < m_; ++j) kept_w_[k * m_ + j] = w_[k][j];
}

void MixtureEmissions::restore() {
  comp_.restore();
  for (int k = 0; k < K_; ++k)
    for (int j = 0; j < m_; ++j) w_[k][j] = kept_w_[k * m_ + j];
  empty_state_ = empty_component_ = 0;
}

long long MixtureEmissions::parameters() const {
  return static_cast<long long>(K_) * (m_ - 1) + comp_.parameters();
}

}  // namespace quorvel
