// The filtered state probabilities of an HMM: the forward rows of the reference
// pass bit for bit for every family and thread count, the last row the last
// smoothed row, the log-space twin on sequences the linear pass cannot take,
// and the failures that write nothing. Linked with the static library only:
// the entries are hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "package.h"
#include "families/registered.hpp"
#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::Lcg;
using qvtest::Mat;
using qvtest::SameBits;

// One sequence and a model of one family, in the host's column-major layouts.
struct Fixture {
  int family, T, K, p;
  std::vector<double> X, pi, A, mu, cov;
  Fixture(int family_, int T_, int K_, int p_, std::uint64_t seed) : family(family_), T(T_), K(K_), p(p_) {
    Lcg rng(seed);
    mu.resize(K * p);
    for (double& m : mu) m = 2.0 * rng.normal();
    pi.resize(K);
    double s = 0.0;
    for (double& w : pi) s += w = 0.2 + rng.uniform();
    for (double& w : pi) w /= s;
    A.resize(K * K);
    for (int i = 0; i < K; ++i) {
      double t = 0.0;
      for (int j = 0; j < K; ++j) t += A[i + j * K] = (i == j ? 3.0 : 0.1) + rng.uniform();
      for (int j = 0; j < K; ++j) A[i + j * K] /= t;
    }
    const qvtest::ParShape shape =
        family == 0 ? qvtest::ParShape::shared : qvtest::par_shape(static_cast<quorvel::Family>(family));
    if (shape == qvtest::ParShape::shared) {
      const int n = family == 0 ? K : 1;
      cov.resize(n * p * p);
      for (int k = 0; k < n; ++k) {
        Mat S(p, p);
        qvtest::random_spd(rng, p, S);
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) {
            const double v = a >= b ? S[a][b] : S[b][a];
            if (family == 0) cov[k + a * K + b * K * p] = v;
            else cov[a + b * p] = v;
          }
      }
    } else {
      cov.resize(shape == qvtest::ParShape::per_dimension ? K * p : K);
      for (double& v : cov) v = 0.5 + rng.uniform();
    }
    // Steps near the means, state by state in runs.
    X.resize(T * p);
    int k = 0;
    for (int t = 0; t < T; ++t) {
      if (rng.uniform() < 0.1) k = static_cast<int>(rng.uniform() * K);
      for (int j = 0; j < p; ++j) X[t + j * T] = mu[k + j * K] + rng.normal();
    }
  }
  std::vector<double> densities(bool log) {
    std::vector<double> B(T * K);
    int lg = log ? 1 : 0, status = -1, bad = 0;
    qv_hmm_family_obs(X.data(), mu.data(), &family, cov.data(), &T, &K, &p, &lg, B.data(), &status, &bad);
    EXPECT_EQ(status, 0);
    return B;
  }
};

struct Filtered {
  std::vector<double> scale, f;
  int status = -1;
};

Filtered filtered(Fixture& d, int threads) {
  Filtered r;
  r.scale.assign(d.T > 0 ? d.T : 1, -7.0);
  r.f.assign(d.T > 0 ? d.T * d.K : 1, -7.0);
  qv_hmm_family_filtered(d.X.data(), d.pi.data(), d.A.data(), d.mu.data(), &d.family, d.cov.data(), &d.T, &d.K,
                         &d.p, r.scale.data(), r.f.data(), &r.status, &threads);
  return r;
}

TEST(FilteredProbabilities, AreTheReferenceForwardRowsForEveryFamilyAndThreadCount) {
  struct Case {
    int T, K, p;
  };
  std::vector<int> families = {0};  // full, then every registered family
  for (quorvel::Family f : qvtest::registered_families()) families.push_back(static_cast<int>(f));
  for (int family : families)
    for (const Case c : {Case{1, 1, 1}, Case{2, 2, 1}, Case{37, 3, 2}, Case{513, 5, 3}, Case{2100, 8, 4}}) {
      Fixture d(family, c.T, c.K, c.p, 100 + family * 10 + c.K);
      const int T = d.T, K = d.K;
      // The reference pass on the entry's own densities (the families' densities have twins of their own).
      const std::vector<double> B = d.densities(false);
      Mat Bm(T, K), Am(K, K), alpha(T, K), beta(T, K), gamma(T, K);
      for (int t = 0; t < T; ++t)
        for (int k = 0; k < K; ++k) Bm[t][k] = B[t + k * T];
      for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j) Am[i][j] = d.A[i + j * K];
      std::vector<double> scale(T);
      qvref::forward_backward(T, K, d.pi.data(), Am, Bm, alpha, beta, scale.data(), gamma, nullptr);
      // The smoothed pass of the same entries.
      std::vector<double> s_scale(T), s_gamma(T * K), xi(T > 1 ? (T - 1) * K * K : 1);
      int s_status = -1, one = 1;
      qv_hmm_family_fwbk(d.X.data(), d.pi.data(), d.A.data(), d.mu.data(), &d.family, d.cov.data(), &d.T, &d.K,
                         &d.p, s_scale.data(), s_gamma.data(), xi.data(), &s_status, &one);
      ASSERT_EQ(s_status, 0);
      for (int threads : qvtest::thread_counts({1, 3})) {
        const Filtered r = filtered(d, threads);
        ASSERT_EQ(r.status, 0) << "family " << family << ", T = " << T;
        for (int t = 0; t < T; ++t) {
          ASSERT_TRUE(SameBits(r.scale[t], scale[t])) << "family " << family << ", T = " << T << ", t = " << t;
          ASSERT_TRUE(SameBits(r.scale[t], s_scale[t]));
          for (int k = 0; k < K; ++k)
            ASSERT_TRUE(SameBits(r.f[t + k * T], alpha[t][k]))
                << "family " << family << ", T = " << T << ", t = " << t << ", k = " << k
                << ", threads " << threads;
        }
        // The last step sees the whole sequence: filtered and smoothed agree
        // to the rounding of the smoothed row's extra normalisation.
        for (int k = 0; k < K; ++k)
          EXPECT_LE(std::abs(r.f[T - 1 + k * T] - s_gamma[T - 1 + k * T]), 1e-15) << "family " << family;
      }
    }
}

// Filtered probabilities in log space by plain loops: the forward logarithms
// and each row normalised by its log-sum-exp.
std::vector<double> log_filtered_plain(const std::vector<double>& logB, const Fixture& d) {
  const int T = d.T, K = d.K;
  std::vector<double> la(T * K), f(T * K);
  auto lse = [K](const double* v) {
    double m = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < K; ++i) m = v[i] > m ? v[i] : m;
    double s = 0.0;
    for (int i = 0; i < K; ++i) s += std::exp(v[i] - m);
    return m + std::log(s);
  };
  std::vector<double> u(K), row(K);
  for (int t = 0; t < T; ++t) {
    for (int j = 0; j < K; ++j) {
      if (t == 0) la[j * T] = std::log(d.pi[j]) + logB[j * T];
      else {
        for (int i = 0; i < K; ++i) u[i] = la[t - 1 + i * T] + std::log(d.A[i + j * K]);
        la[t + j * T] = lse(u.data()) + logB[t + j * T];
      }
    }
    for (int k = 0; k < K; ++k) row[k] = la[t + k * T];
    const double n = lse(row.data());
    for (int k = 0; k < K; ++k) f[t + k * T] = std::exp(row[k] - n);
  }
  return f;
}

TEST(FilteredProbabilities, InLogSpaceWhereTheLinearPassUnderflows) {
  Fixture d(1, 60, 3, 2, 7);
  // A step so far from every state that its densities underflow to zero.
  d.X[30] = 80.0;
  d.X[30 + d.T] = -75.0;
  const Filtered lin = filtered(d, 1);
  EXPECT_EQ(lin.status, QV_HMM_ZERO_DENSITY);
  EXPECT_EQ(lin.f[0], -7.0);  // nothing written
  const std::vector<double> logB = d.densities(true);
  std::vector<double> f(d.T * d.K, -7.0), gamma(d.T * d.K), xi((d.T - 1) * d.K * d.K);
  double ll = 0.0, s_ll = 0.0;
  int status = -1, step = -1, s_status = -1, s_step = -1;
  qv_hmm_filtered_log(const_cast<double*>(logB.data()), d.pi.data(), d.A.data(), &d.T, &d.K, f.data(), &ll, &status,
                      &step);
  ASSERT_EQ(status, 0);
  qv_hmm_fwbk_log(const_cast<double*>(logB.data()), d.pi.data(), d.A.data(), &d.T, &d.K, gamma.data(), xi.data(),
                  &s_ll, &s_status, &s_step);
  ASSERT_EQ(s_status, 0);
  EXPECT_TRUE(SameBits(ll, s_ll));
  const std::vector<double> plain = log_filtered_plain(logB, d);
  for (int t = 0; t < d.T; ++t) {
    double total = 0.0;
    for (int k = 0; k < d.K; ++k) {
      EXPECT_NEAR(f[t + k * d.T], plain[t + k * d.T], 1e-12) << "t = " << t;
      total += f[t + k * d.T];
    }
    EXPECT_NEAR(total, 1.0, 1e-14);
  }
  // The last row is the smoothed pass's, bit for bit: the same logarithms normalised the same way.
  for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(f[d.T - 1 + k * d.T], gamma[d.T - 1 + k * d.T]));
}

TEST(FilteredProbabilities, InLogSpaceAgreeWithTheLinearPassWhereBothWork) {
  Fixture d(0, 200, 4, 3, 11);
  const Filtered lin = filtered(d, 1);
  ASSERT_EQ(lin.status, 0);
  const std::vector<double> logB = d.densities(true);
  std::vector<double> f(d.T * d.K);
  double ll = 0.0;
  int status = -1, step = -1;
  qv_hmm_filtered_log(const_cast<double*>(logB.data()), d.pi.data(), d.A.data(), &d.T, &d.K, f.data(), &ll, &status,
                      &step);
  ASSERT_EQ(status, 0);
  double lin_ll = 0.0;
  for (int t = 0; t < d.T; ++t) lin_ll = lin_ll - std::log(lin.scale[t]);
  EXPECT_NEAR(ll, lin_ll, 1e-9 * std::abs(lin_ll));
  for (int i = 0; i < d.T * d.K; ++i) EXPECT_NEAR(f[i], lin.f[i], 1e-12);
}

TEST(FilteredProbabilities, FailuresWriteOnlyTheStatus) {
  {
    Fixture d(2, 10, 2, 2, 3);
    d.family = 9;
    const Filtered r = filtered(d, 1);
    EXPECT_EQ(r.status, QV_UNKNOWN_FAMILY);
    EXPECT_EQ(r.scale[0], -7.0);
  }
  {
    Fixture d(1, 10, 2, 2, 3);
    d.cov[1] = 0.0;  // a zero variance of state 2
    const Filtered r = filtered(d, 1);
    EXPECT_EQ(r.status, QV_HMM_REJECTED_COVARIANCE);
    EXPECT_EQ(r.f[0], -7.0);
  }
  {
    Fixture d(0, 10, 2, 2, 3);
    d.T = 0;
    EXPECT_EQ(filtered(d, 1).status, QV_HMM_NO_STEPS);
  }
  {
    // State 1 cannot be left and state 2 alone explains the last steps: no path.
    Fixture d(2, 8, 2, 1, 5);
    d.pi = {1.0, 0.0};
    d.A = {1.0, 0.0, 0.0, 1.0};
    std::vector<double> logB(d.T * d.K);
    for (int t = 0; t < d.T; ++t) {
      logB[t] = t < 5 ? -1.0 : -std::numeric_limits<double>::infinity();
      logB[t + d.T] = -1.0;
    }
    std::vector<double> f(d.T * d.K, -7.0);
    double ll = 0.0;
    int status = -1, step = -1;
    qv_hmm_filtered_log(logB.data(), d.pi.data(), d.A.data(), &d.T, &d.K, f.data(), &ll, &status, &step);
    EXPECT_EQ(status, QV_HMM_ZERO_DENSITY);
    EXPECT_EQ(step, 6);
    EXPECT_EQ(f[0], -7.0);
  }
}

}  // namespace
