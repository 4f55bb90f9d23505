// Missing values (NaN) in the product emissions: a missing level or count is the factor 1
// (log 0) of its step, a step missing everything has density 1 under every state, the
// categorical and count M-steps skip the steps that miss their column (reference/emissions.hpp,
// bit for bit), a Gaussian lead block with missing values takes the family's marginal
// densities, and Baum-Welch with missing values has the same bits on any threads.
#include <cmath>
#include <vector>

#include "package.h"
#include "reference/emissions.hpp"
#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvref::Block;
using qvtest::Lcg;
using qvtest::Mat;
using qvtest::SameBits;

constexpr int kP = 4;  // a Gaussian column, a categorical column of 3 levels, two count columns

// Steps with values missing at random (about 1 in 6 of each column past the lead, of
// the lead too when lead_missing), and every column missing at steps 7 and 8.
struct Data {
  Data(int T, int K, unsigned seed, bool lead_missing) : T(T), K(K), host(static_cast<size_t>(T) * kP), rows(host.size()) {
    Lcg rng(seed);
    for (int t = 0; t < T; ++t) {
      const int s = (t / 30) % 2;
      double v[kP] = {rng.normal() + 2.0 * s, std::floor(rng.uniform() * 3.0),
                      std::floor(rng.uniform() * (4 + 8 * s)), std::floor(rng.uniform() * 6.0)};
      for (int j = lead_missing ? 0 : 1; j < kP; ++j)
        if (rng.uniform() < 1.0 / 6.0) v[j] = NAN;
      if (t == 7 || t == 8)
        for (int j = 0; j < kP; ++j) v[j] = NAN;
      for (int j = 0; j < kP; ++j) host[t + j * T] = rows[t * kP + j] = v[j];
    }
    for (int k = 0; k < K; ++k) {
      mu.push_back(0.5 * k);
      var.push_back(1.0 + 0.25 * k);
    }
    for (int l = 0; l < 3; ++l)
      for (int k = 0; k < K; ++k) probs.push_back((1.0 + l + k) / (6.0 + 3.0 * k));
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < K; ++k) rates.push_back(1.0 + 3.0 * k + j);
  }
  int T, K;
  std::vector<double> host, rows, mu, var, probs, rates;
};

std::vector<int> lead_blocks() { return {0, 0, 1, 1, 1, 1, 1, 3, 2, 2, 2, 0}; }

std::vector<double> lead_par(const Data& d) {
  std::vector<double> par(d.mu);
  par.insert(par.end(), d.var.begin(), d.var.end());
  par.insert(par.end(), d.probs.begin(), d.probs.end());
  par.insert(par.end(), d.rates.begin(), d.rates.end());
  return par;
}

// The diag Gaussian lead's densities as the family's own entry gives them (its marginal
// densities when the column misses values: 1 at a missing step), row-major t * K + k.
std::vector<double> lead_densities(const Data& d, int log) {
  int T = d.T, K = d.K, p1 = 1, fam = 1, bad = 0, st = -1;
  std::vector<double> g(static_cast<size_t>(T) * K), X1(d.host.begin(), d.host.begin() + T), mu(d.mu), var(d.var);
  qv_hmm_family_obs(X1.data(), mu.data(), &fam, var.data(), &T, &K, &p1, &log, g.data(), &st, &bad);
  EXPECT_EQ(st, 0);
  std::vector<double> lead(static_cast<size_t>(T) * K);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k) lead[t * K + k] = g[t + k * T];
  return lead;
}

std::vector<double> obs(const Data& d, std::vector<int> blocks, std::vector<double> par, std::vector<double> X, int p,
                        int log, int* status) {
  int T = d.T, K = d.K, nb = static_cast<int>(blocks.size()) / 4, bad = 0;
  std::vector<double> B(static_cast<size_t>(T) * K, -7.0);
  qv_hmm_blocks_obs(X.data(), &T, &K, &p, blocks.data(), &nb, par.data(), &log, B.data(), status, &bad);
  return B;
}

TEST(EmissionMissing, MissingValuesDropOutOfTheDensitiesBitForBit) {
  for (bool lead_missing : {false, true})
    for (int K : {1, 3}) {
      const Data d(200, K, 5 + K, lead_missing);
      // The factors alone (columns 1..3 as 0..2).
      std::vector<double> X3(static_cast<size_t>(d.T) * 3), R3(X3.size());
      for (int t = 0; t < d.T; ++t)
        for (int j = 0; j < 3; ++j) X3[t + j * d.T] = R3[t * 3 + j] = d.rows[t * kP + 1 + j];
      std::vector<double> par(d.probs);
      par.insert(par.end(), d.rates.begin(), d.rates.end());
      for (int log : {0, 1}) {
        int status = -1;
        const std::vector<double> B = obs(d, {1, 0, 1, 3, 2, 1, 2, 0}, par, X3, 3, log, &status);
        ASSERT_EQ(status, 0);
        const std::vector<double> want =
            qvref::product_density(d.T, 3, K, R3, {{1, 0, 1, 3}, {2, 1, 2, 0}}, {d.probs, d.rates}, {}, log != 0);
        for (int t = 0; t < d.T; ++t)
          for (int k = 0; k < K; ++k) ASSERT_TRUE(SameBits(B[t + k * d.T], want[t * K + k])) << t << " " << k;
        // A step missing every column says nothing: density 1, log density 0.
        for (int k = 0; k < K; ++k) EXPECT_EQ(B[7 + k * d.T], log ? 0.0 : 1.0);
      }
      // With the Gaussian lead: its family's (marginal) densities times the factors.
      for (int log : {0, 1}) {
        const std::vector<double> want = qvref::product_density(
            d.T, kP, K, d.rows, {{0, 0, 1, 1}, {1, 1, 1, 3}, {2, 2, 2, 0}}, {{}, d.probs, d.rates}, lead_densities(d, log),
            log != 0);
        int status = -1;
        const std::vector<double> B = obs(d, lead_blocks(), lead_par(d), d.host, kP, log, &status);
        ASSERT_EQ(status, 0);
        for (int t = 0; t < d.T; ++t)
          for (int k = 0; k < K; ++k) ASSERT_TRUE(SameBits(B[t + k * d.T], want[t * K + k])) << t << " " << k;
        for (int k = 0; k < K; ++k) EXPECT_EQ(B[8 + k * d.T], log ? 0.0 : 1.0);
      }
    }
}

struct Learned {
  std::vector<double> pi, A, par, trace;
  int status = -1, iterations = -1;
};

Learned learn(const Data& d, int threads, int max_iter, double alpha) {
  std::vector<int> blocks = lead_blocks(), len = {d.T - 100, 100};
  std::vector<double> X(d.host), pi0(d.K, 1.0 / d.K), A0(static_cast<size_t>(d.K) * d.K), par0 = lead_par(d);
  for (int i = 0; i < d.K; ++i)
    for (int j = 0; j < d.K; ++j) A0[i + j * d.K] = i == j ? 0.5 + 0.5 / d.K : 0.5 / d.K;
  Learned f;
  f.pi.assign(d.K, 0.0);
  f.A.assign(A0.size(), 0.0);
  f.par.assign(par0.size(), 0.0);
  f.trace.assign(64, 0.0);
  std::vector<double> vt(64);
  int nseq = 2, nval = 0, K = d.K, p = kP, nb = 3, min_iter = 0, debug = 0, cap = 64, n_tr = 0, n_vt = 0,
      progress = 0, rule = QV_RULE_RELATIVE, stop = -1;
  double lambda = 0.0, tol = 0.0, LLstop = HUGE_VAL;
  qv_learn_hmm_blocks(X.data(), nullptr, &nseq, &nval, len.data(), nullptr, &K, &p, blocks.data(), &nb, pi0.data(),
                      A0.data(), par0.data(), &lambda, &alpha, &tol, &LLstop, &min_iter, &max_iter, &debug,
                      f.pi.data(), f.A.data(), f.par.data(), &f.status, &threads, &f.iterations, &stop,
                      f.trace.data(), vt.data(), &cap, &n_tr, &n_vt, &progress, &rule);
  f.trace.resize(static_cast<size_t>(n_tr));
  return f;
}

// One iteration's categorical and count M-steps, from the reference pass's posteriors,
// skip the steps that miss their column (the lead block complete, so its densities are
// the family's own).
TEST(EmissionMissing, OneMStepSkipsTheMissingStepsInTheReferenceOrder) {
  const int K = 3;
  const Data d(400, K, 17, false);
  for (double alpha : {0.0, 0.5}) {
    const Learned f = learn(d, 1, 1, alpha);
    ASSERT_EQ(f.status, 0);
    ASSERT_EQ(f.iterations, 1);
    const std::vector<double> B = qvref::product_density(
        d.T, kP, K, d.rows, {{0, 0, 1, 1}, {1, 1, 1, 3}, {2, 2, 2, 0}}, {{}, d.probs, d.rates}, lead_densities(d, 0), false);
    std::vector<double> pi(K, 1.0 / K), gamma(static_cast<size_t>(d.T) * K);
    Mat A(K, K);
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) A[i][j] = i == j ? 0.5 + 0.5 / K : 0.5 / K;
    const int lens[2] = {d.T - 100, 100};
    for (int s = 0, off = 0; s < 2; off += lens[s], ++s) {
      const int n = lens[s];
      Mat Bs(n, K), al(n, K), be(n, K), ga(n, K);
      std::vector<double> scale(n);
      for (int t = 0; t < n; ++t)
        for (int k = 0; k < K; ++k) Bs[t][k] = B[(off + t) * K + k];
      qvref::forward_backward(n, K, pi.data(), A, Bs, al, be, scale.data(), ga, nullptr);
      for (int t = 0; t < n; ++t)
        for (int k = 0; k < K; ++k) gamma[(off + t) * K + k] = ga[t][k];
    }
    const std::vector<double> P = qvref::categorical_m_step(d.T, kP, K, d.rows, gamma, 1, 3, alpha);
    const std::vector<double> R = qvref::poisson_m_step(d.T, kP, K, d.rows, gamma, 2, 2, d.rates);
    for (int i = 0; i < 3 * K; ++i) ASSERT_TRUE(SameBits(f.par[2 * K + i], P[i])) << "probability " << i;
    for (int i = 0; i < 2 * K; ++i) ASSERT_TRUE(SameBits(f.par[5 * K + i], R[i])) << "rate " << i;
  }
}

TEST(EmissionMissing, BaumWelchWithMissingValuesHasTheSameBitsOnAnyThreads) {
  for (bool lead_missing : {false, true}) {
    const Data d(5000, 4, 23, lead_missing);
    const Learned one = learn(d, 1, 6, 0.0), three = learn(d, 3, 6, 0.0);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(one.iterations, 6);
    for (size_t i = 0; i < one.par.size(); ++i) {
      ASSERT_TRUE(std::isfinite(one.par[i])) << i;
      ASSERT_TRUE(SameBits(three.par[i], one.par[i])) << i;
    }
    for (size_t i = 0; i < one.A.size(); ++i) ASSERT_TRUE(SameBits(three.A[i], one.A[i])) << i;
    ASSERT_EQ(three.trace.size(), one.trace.size());
    for (size_t i = 0; i < one.trace.size(); ++i) ASSERT_TRUE(SameBits(three.trace[i], one.trace[i])) << i;
    // Baum-Welch never lowers the likelihood of the data it sees.
    for (size_t i = 1; i < one.trace.size(); ++i) EXPECT_GE(one.trace[i], one.trace[i - 1] - 1e-9 * std::fabs(one.trace[i - 1]));
  }
}

}  // namespace
