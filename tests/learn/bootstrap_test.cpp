// The bootstrap's alignment and summaries (package.h) against their plain
// reference loops: the assignment against a search over every permutation
// (both sides of the switch to the Hungarian method), the stationary law, the
// moments bit for bit and the percentile limits as R's type 7.
#include <cmath>
#include <vector>

#include "package.h"
#include "reference/bootstrap.hpp"
#include "support.hpp"

namespace {

using qvtest::SameBits;

// Takes the next n draws of the caller's generator in index order, so adding, dropping or moving a
// call changes all data drawn after it in that test.
std::vector<double> uniforms(qvtest::Lcg& rng, size_t n, double scale = 1.0) {
  std::vector<double> v(n);
  for (auto& x : v) x = scale * rng.uniform();
  return v;
}

TEST(Bootstrap, AssignmentIsTheLowestPermutationOnBothSidesOfTheHungarianSwitch) {
  qvtest::Lcg rng(11);
  for (int K = 1; K <= 9; ++K) {
    // Thirty problems for each size up to 7 but four for 8 and 9, because the reference goes
    // through every permutation: 7! is 5040, 9! already 362880. The number of columns p cycles
    // with period 3 and the use of weights with period 2, so six repetitions meet each pairing of
    // the two.
    for (int rep = 0; rep < (K <= 7 ? 30 : 4); ++rep) {
      const int p = 1 + rep % 3;
      std::vector<double> mu0 = uniforms(rng, K * p, 5.0), mu1 = uniforms(rng, K * p, 5.0);
      std::vector<double> w0 = uniforms(rng, K), w1 = uniforms(rng, K);
      const bool with_w = rep % 2 == 1;
      int pK = K, pp = p, hw = with_w;
      std::vector<double> cost(K * K);
      // The entry gets both weight vectors in either case and learns from hw whether to use them;
      // the reference is told by a null first vector instead.
      qv_align_cost(mu0.data(), mu1.data(), &pK, &pp, w0.data(), w1.data(), &hw, cost.data());
      const std::vector<double> want_cost = qvref::align_cost(mu0, mu1, K, p, with_w ? &w0 : nullptr, &w1);
      for (int i = 0; i < K * K; ++i) ASSERT_TRUE(SameBits(cost[i], want_cost[i])) << "K " << K << " entry " << i;
      std::vector<int> perm(K);
      double total = 0.0;
      int status = -1;
      qv_assign(cost.data(), &pK, perm.data(), &total, &status);
      ASSERT_EQ(status, 0);
      double want_total = 0.0;
      const std::vector<int> want = qvref::assign(want_cost, K, &want_total);
      // The entry numbers its assignment from 1 and the reference from 0, hence the + 1.
      for (int i = 0; i < K; ++i) ASSERT_EQ(perm[i], want[i] + 1) << "K " << K << " rep " << rep;
      ASSERT_TRUE(SameBits(total, want_total));
    }
  }
}

TEST(Bootstrap, AssignmentOfEqualCostsTakesTheFirstPermutationAndRefusesNonFiniteCosts) {
  // With nine costs of 1 all six permutations total 3, so the expected 1, 2, 3 pins down the tie
  // rule and not just the minimum.
  std::vector<double> cost(9, 1.0);
  int K = 3, status = -1;
  std::vector<int> perm(3);
  double total = 0.0;
  qv_assign(cost.data(), &K, perm.data(), &total, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(perm, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(total, 3.0);
  cost[4] = std::nan("");
  // The sevens are no valid assignment for K = 3; finding them afterwards shows that a refused
  // call leaves perm as it was, while total does become NaN.
  perm = {7, 7, 7};
  qv_assign(cost.data(), &K, perm.data(), &total, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(perm, (std::vector<int>{7, 7, 7}));
  EXPECT_TRUE(std::isnan(total));
}

TEST(Bootstrap, StationaryLawSolvesTheChainAndFallsBackForReducibleOnes) {
  qvtest::Lcg rng(5);
  for (int K = 1; K <= 6; ++K) {
    std::vector<double> A(K * K);
    for (int r = 0; r < K; ++r) {
      double s = 0.0;
      // Column-major storage: row r has its entries K apart. The 0.05 added to each draw keeps the
      // entries away from zero, and dividing by the row sum makes each row a distribution.
      for (int c = 0; c < K; ++c) s += (A[r + K * c] = 0.05 + rng.uniform());
      for (int c = 0; c < K; ++c) A[r + K * c] /= s;
    }
    std::vector<double> pi(K);
    int pK = K, status = -1;
    qv_stationary(A.data(), &pK, pi.data(), &status);
    EXPECT_EQ(status, 0);
    const std::vector<double> want = qvref::stationary(A, K);
    for (int k = 0; k < K; ++k) EXPECT_NEAR(pi[k], want[k], 1e-13);
    // Besides agreeing with the reference, the result must satisfy pi A = pi, checked one column
    // at a time.
    for (int c = 0; c < K; ++c) {
      double s = 0.0;
      for (int r = 0; r < K; ++r) s += pi[r] * A[r + K * c];
      EXPECT_NEAR(s, pi[c], 1e-13);
    }
  }
  // Two closed classes: no single law; the mean from the uniform start is (1/2, 1/2).
  std::vector<double> I = {1, 0, 0, 1}, pi(2);
  int K = 2, status = -1;
  qv_stationary(I.data(), &K, pi.data(), &status);
  EXPECT_EQ(status, 1);
  EXPECT_DOUBLE_EQ(pi[0], 0.5);
  EXPECT_DOUBLE_EQ(pi[1], 0.5);
}

TEST(Bootstrap, MomentsAndPercentileLimitsAsTheirReferences) {
  qvtest::Lcg rng(8);
  for (int B : {2, 3, 7, 40, 201}) {
    const int P = 5;
    std::vector<double> X = uniforms(rng, static_cast<size_t>(B) * P, 3.0);
    for (int b = 0; b < B; b += 3) X[b + B * 4] = X[B * 4];  // ties in one column
    // The columns are zero-based and out of order, so an output that followed the matrix and not
    // this list would fail. The tied column 4 comes first.
    std::vector<int> cols = {4, 0, 2};
    int pB = B, pP = P, m = 3, want_cov = 1;
    std::vector<double> mean(3), se(3), cov(9);
    qv_replicate_moments(X.data(), &pB, &pP, cols.data(), &m, &want_cov, mean.data(), se.data(), cov.data());
    std::vector<double> rm, rse, rcov;
    qvref::replicate_moments(X, B, cols, rm, rse, rcov);
    for (int a = 0; a < 3; ++a) {
      EXPECT_TRUE(SameBits(mean[a], rm[a]));
      EXPECT_TRUE(SameBits(se[a], rse[a]));
    }
    for (int a = 0; a < 9; ++a) EXPECT_TRUE(SameBits(cov[a], rcov[a]));
    // Level 0.95 asks for the quantiles at 0.025 and 0.975; level 0 puts both limits at 0.5, the
    // median.
    for (double level : {0.95, 0.9, 0.5, 0.0}) {
      std::vector<double> lower(3), upper(3);
      qv_percentile_limits(X.data(), &pB, cols.data(), &m, &level, lower.data(), upper.data());
      for (int a = 0; a < 3; ++a) {
        std::vector<double> col(X.begin() + static_cast<long>(B) * cols[a], X.begin() + static_cast<long>(B) * (cols[a] + 1));
        EXPECT_TRUE(SameBits(lower[a], qvref::percentile_limits(col, (1 - level) / 2)));
        // The probability is written as 1 - (1 - level) / 2 because bits are compared: an
        // algebraically equal form such as (1 + level) / 2 may round differently.
        EXPECT_TRUE(SameBits(upper[a], qvref::percentile_limits(col, 1 - (1 - level) / 2)));
      }
    }
  }
}

}  // namespace
