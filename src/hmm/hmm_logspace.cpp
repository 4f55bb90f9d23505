// Log emission densities, the forward-backward pass and the forward (filtering) pass in log space, for the
// sequences whose scaled linear-space pass underflows: for the R package only.
#include "toolkit/math.hpp"
#include "toolkit/internal.hpp"
#include "density/density.hpp"

#include <cmath>
#include <limits>

#include "package.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// log of the sum of exp(v[i * stride]) for i < n: the largest term m (NaN
// never wins), then m + log of the sum of exp(v - m) in ascending i from +0.0.
// All terms -Inf give -Inf.
inline double log_sum_exp(int n, const double* v, long long stride) {
  double m = kNegInf;
  for (int i = 0; i < n; ++i)
    if (v[i * stride] > m) m = v[i * stride];
  if (m == kNegInf) return kNegInf;
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += quorvel::math_exp(v[i * stride] - m);
  return m + quorvel::math_log(s);
}

// The forward pass in log space, in the host's layouts (logB and la T x K
// column-major, A with (i, j) at i + j*K): logA the logarithms of A, la the
// forward logarithms, u K scratch. la(0, j) = log pi_j + logB(0, j); la(t, j)
// = log of the sum over i of exp(la(t-1, i) + log A(i, j)), plus logB(t, j).
// The log-likelihood goes into *loglik; QV_HMM_ZERO_DENSITY with the first
// step (from 1) whose forward row is all -Inf in *step when it is -Inf,
// QV_HMM_LOG_NOT_A_NUMBER when it is otherwise not finite, else QV_HMM_OK.
int log_forward(const double* logB, const double* pi, const double* A, int T, int K, double* logA, double* la,
                double* u, double* loglik, int* step) {
  for (int i = 0; i < K * K; ++i) logA[i] = quorvel::math_log(A[i]);
  auto at = [T](int t, int k) { return t + static_cast<long long>(k) * T; };
  for (int j = 0; j < K; ++j) la[at(0, j)] = quorvel::math_log(pi[j]) + logB[at(0, j)];
  for (int t = 1; t < T; ++t) {
    for (int j = 0; j < K; ++j) {
      for (int i = 0; i < K; ++i) u[i] = la[at(t - 1, i)] + logA[i + j * K];
      la[at(t, j)] = log_sum_exp(K, u, 1) + logB[at(t, j)];
    }
  }
  const double ll = log_sum_exp(K, la + at(T - 1, 0), T);
  *loglik = ll;
  if (ll == kNegInf) {
    // No state path through the sequence has positive probability.
    for (int t = 0; t < T && *step == 0; ++t)
      if (log_sum_exp(K, la + at(t, 0), T) == kNegInf) *step = t + 1;
    return QV_HMM_ZERO_DENSITY;
  }
  if (!std::isfinite(ll)) return QV_HMM_LOG_NOT_A_NUMBER;
  return QV_HMM_OK;
}

}  // namespace

extern "C" {

void qv_hmm_logobs(double* X, double* mu, double* sigma, int* pT, int* pK, int* pp, double* logB,
                   int* status, int* bad_state) {
  const int T = *pT, K = *pK, p = *pp;
  // Every state's covariance is checked, in state order, before any density.
  quorvel::OwnedVector S_inv(K * p * p), c(K), log_c(K);
  const int bad = quorvel::log_density_setup(K, p, sigma, S_inv.get(), c.get(), log_c.get());
  if (bad != 0) {
    *bad_state = bad;
    *status = QV_HMM_REJECTED_COVARIANCE;
    return;
  }
  quorvel::OwnedMatrix mum(K, p);
  cp_vec_mat(K, p, mu, mum.get());
  quorvel::OwnedVector resid(p * quorvel::kDensityBlock);
  for (int k = 0; k < K; ++k)
    quorvel::log_densities_at(T, p, X, T, nullptr, mum[k], S_inv.get() + static_cast<long long>(k) * p * p,
                              log_c[k], logB + static_cast<long long>(k) * T, resid.get());
  *status = QV_HMM_OK;
}

void qv_hmm_fwbk_log(double* logB, double* pi, double* A, int* pT, int* pK, double* gamma, double* xi,
                     double* loglik, int* status, int* step) {
  const int T = *pT, K = *pK;
  *step = 0;
  if (T < 1 || K < 1) {
    *status = QV_HMM_NO_STEPS;
    return;
  }
  // Host layouts: logB and gamma T x K column-major, A K x K with (i, j) at
  // i + j*K, xi's (t, i, j) at t + i*(T-1) + j*(T-1)*K.
  const long long TK = static_cast<long long>(T) * K;
  quorvel::OwnedVector la(static_cast<int>(TK)), lb(static_cast<int>(TK)), logA(K * K), u(K * K + K);
  auto at = [T](int t, int k) { return t + static_cast<long long>(k) * T; };
  *status = log_forward(logB, pi, A, T, K, logA.get(), la.get(), u.get(), loglik, step);
  if (*status != QV_HMM_OK) return;

  // Backward: lb(T-1, i) = 0; lb(t, i) = log of the sum over j of
  // exp(log A(i, j) + (logB(t+1, j) + lb(t+1, j))).
  for (int i = 0; i < K; ++i) lb[at(T - 1, i)] = 0.0;
  for (int t = T - 2; t >= 0; --t) {
    for (int j = 0; j < K; ++j) u[j] = logB[at(t + 1, j)] + lb[at(t + 1, j)];
    for (int i = 0; i < K; ++i) {
      double* w = u.get() + K;
      for (int j = 0; j < K; ++j) w[j] = logA[i + j * K] + u[j];
      lb[at(t, i)] = log_sum_exp(K, w, 1);
    }
  }

  // Posteriors through the classifiers' log-space normalisation with every
  // prior 1 (log 1 = 0 adds nothing): each step's g_k = la(t, k) + lb(t, k)
  // become exp(g_k - max) divided by the sum of those terms (ascending k from
  // +0.0), so they sum to 1 to rounding however large the logarithms are.
  quorvel::OwnedVector ones(K * K), lognorm(T), g(static_cast<int>(TK));
  quorvel::OwnedInts cls(T), bad(T);
  for (int i = 0; i < K * K; ++i) ones[i] = 1.0;
  for (long long i = 0; i < TK; ++i) g[static_cast<int>(i)] = la[static_cast<int>(i)] + lb[static_cast<int>(i)];
  qv_log_posterior(g.get(), ones.get(), pT, pK, gamma, lognorm.get(), cls.get(), bad.get());
  // A finite log-likelihood does not make every step's sums finite: a log
  // density near the largest double overflows la + lb to +Inf or NaN.
  for (int t = 0; t < T; ++t)
    if (bad[t] != 0) {
      *status = 4;
      return;
    }
  // Each pair of steps: e(i, j) = (la(t, i) + log A(i, j)) + (logB(t+1, j) +
  // lb(t+1, j)) at (t, i + j*K) of a (T-1) x K^2 matrix, normalised the same
  // way over the pairs, i varying fastest.
  const int T1 = T - 1, KK = K * K;
  if (T1 > 0) {
    quorvel::OwnedVector e(T1 * KK);
    for (int t = 0; t < T1; ++t)
      for (int j = 0; j < K; ++j)
        for (int i = 0; i < K; ++i)
          e[t + (i + j * K) * T1] = (la[at(t, i)] + logA[i + j * K]) + (logB[at(t + 1, j)] + lb[at(t + 1, j)]);
    int T1v = T1, KKv = KK;
    qv_log_posterior(e.get(), ones.get(), &T1v, &KKv, xi, lognorm.get(), cls.get(), bad.get());
    for (int t = 0; t < T1; ++t)
      if (bad[t] != 0) {
        *status = 4;
        return;
      }
  }
  *status = QV_HMM_OK;
}

void qv_hmm_filtered_log(double* logB, double* pi, double* A, int* pT, int* pK, double* filtered, double* loglik,
                         int* status, int* step) {
  const int T = *pT, K = *pK;
  *step = 0;
  if (T < 1 || K < 1) {
    *status = QV_HMM_NO_STEPS;
    return;
  }
  const long long TK = static_cast<long long>(T) * K;
  quorvel::OwnedVector la(static_cast<int>(TK)), logA(K * K), u(K);
  *status = log_forward(logB, pi, A, T, K, logA.get(), la.get(), u.get(), loglik, step);
  if (*status != QV_HMM_OK) return;
  // Each step's forward logarithms normalised as qv_hmm_fwbk_log normalises
  // its posteriors, every prior 1: at the last step, where the backward
  // logarithms are 0, the two are the same values in the same order.
  quorvel::OwnedVector ones(K), lognorm(T);
  quorvel::OwnedInts cls(T), bad(T);
  for (int k = 0; k < K; ++k) ones[k] = 1.0;
  qv_log_posterior(la.get(), ones.get(), pT, pK, filtered, lognorm.get(), cls.get(), bad.get());
}

}  // extern "C"
