// Sequence log-likelihood: bit agreement with the forward-backward scales, special models and failures.
#include <cmath>
#include <string>
#include <vector>

#include "hmm/fixtures.hpp"
#include "support.hpp"

namespace {

using qvtest::Cube;
using qvtest::Mat;
using qvtest::Model;
using qvtest::Near;
using qvtest::SameBits;

// Absolute tolerance for values reached by a different formula than the library's, where rounding
// may differ in the last bits.
constexpr double kLogTol = 1e-12;

struct LengthCase {
  std::string name;
  int T;
  std::uint64_t seed;
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }
class LogLikelihoodVsScales : public ::testing::TestWithParam<LengthCase> {};

// The forward-backward scales are reciprocals of each step's likelihood factor, so the
// log-likelihood is minus the sum of their logs. HMM_fwbk must succeed first, since it fills the
// scales.
TEST_P(LogLikelihoodVsScales, IsZeroMinusTheLogsOfTheForwardBackwardScalesBitForBit) {
  const LengthCase c = GetParam();
  Model m(3, 2);
  qvtest::three_state(m);
  Mat X(c.T, 2), alpha(c.T, 3), beta(c.T, 3), gamma(c.T, 3);
  Cube xi(c.T, 3, 3);
  std::vector<double> scale(c.T);
  qvtest::simulate(m, c.T, c.seed, X);
  ASSERT_EQ(HMM_fwbk(X, m.pi, m.A, m.mu, m.sigma, c.T, 3, 2, alpha, beta, scale.data(), gamma, xi), 0);
  double want = 0.0;
  // Subtracting one log at a time from 0.0, in time order, matters: negating a finished sum or
  // going backwards could round differently and fail the bit comparison.
  for (int t = 0; t < c.T; ++t) want = want - std::log(scale[t]);
  // The nonzero start shows that HMM_LL overwrites the result instead of adding to it.
  double ll = 1.0;
  ASSERT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, c.T, 3, 2, &ll), 0);
  EXPECT_TRUE(SameBits(ll, want));
}
INSTANTIATE_TEST_SUITE_P(Hmm, LogLikelihoodVsScales,
                         ::testing::Values(LengthCase{"one_step", 1, 1}, LengthCase{"two_steps", 2, 2},
                                           LengthCase{"fifty_steps", 50, 3},
                                           LengthCase{"long_sequence", 1000, 4}),
                         [](const auto& info) { return info.param.name; });

TEST(LogLikelihood, OneStepIsTheLogOfTheMixedDensity) {
  Model m(3, 2);
  qvtest::three_state(m);
  Mat X({{1.0, 0.2}}), B(1, 3);
  int bad;
  ASSERT_EQ(HMM_obs(X, m.pi, m.A, m.mu, m.sigma, 1, 3, 2, B, &bad), 0);
  double ll;
  ASSERT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, 1, 3, 2, &ll), 0);
  // With one step no transition is taken, so the likelihood is the densities weighted by pi alone.
  EXPECT_TRUE(Near(ll, std::log(m.pi[0] * B[0][0] + m.pi[1] * B[0][1] + m.pi[2] * B[0][2]), kLogTol));
}

// With a single state, pi and A are both 1, so the likelihood is a plain product of densities and
// its log is their sum.
TEST(LogLikelihood, OneStateIsTheSumOfTheLogDensities) {
  Model m(1, 2);
  m.pi[0] = 1.0;
  m.A[0][0] = 1.0;
  m.mu[0][0] = 0.5, m.mu[0][1] = -1.0;
  m.sigma[0][0][0] = 2.0, m.sigma[0][0][1] = m.sigma[0][1][0] = 0.4, m.sigma[0][1][1] = 1.0;
  const int T = 30;
  Mat X(T, 2);
  qvtest::Lcg rng(17);
  for (int t = 0; t < T; ++t) X[t][0] = rng.normal(), X[t][1] = rng.normal();
  std::vector<double> dens(T);
  ASSERT_EQ(dmvnorm(T, 2, X, m.mu[0], m.sigma[0], dens.data()), 0);
  double want = 0.0;
  for (double d : dens) want += std::log(d);
  double ll;
  ASSERT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, T, 1, 2, &ll), 0);
  EXPECT_TRUE(Near(ll, want, kLogTol));
}

// An observation no state can emit is not reported: its factor is infinite.
TEST(LogLikelihood, ZeroDensityStepGivesMinusInfinityAtTheEndAndNaNBefore) {
  Model m(3, 2);
  qvtest::three_state(m);
  Mat X(5, 2);
  qvtest::simulate(m, 5, 6, X);
  double ll = 0.0;
  // A point this far out makes each state's density underflow to zero. At the last step the
  // infinite scale enters only the log, which gives minus infinity.
  X[4][0] = X[4][1] = 1e3;
  EXPECT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, 5, 3, 2, &ll), 0);
  EXPECT_TRUE(SameBits(ll, -INFINITY));
  X[4][0] = X[4][1] = 0.0;
  // In the middle, the infinite scale multiplies zero forward values, and the resulting NaN
  // carries into the later steps and the sum.
  X[2][0] = X[2][1] = 1e3;
  EXPECT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, 5, 3, 2, &ll), 0);
  EXPECT_TRUE(std::isnan(ll));
}

TEST(LogLikelihood, RejectedCovarianceLeavesTheResultUnwritten) {
  Model m(3, 2);
  qvtest::three_state(m);
  Mat X(4, 2);
  qvtest::simulate(m, 4, 7, X);
  double ll = 42.0;
  EXPECT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, 0, 3, 2, &ll), 0);
  EXPECT_TRUE(SameBits(ll, 0.0));  // no step: +0.0
  // An all-zero covariance has determinant zero, so state index 1 is refused.
  for (int a = 0; a < 2; ++a) m.sigma[1][a][0] = m.sigma[1][a][1] = 0.0;
  ll = 42.0;
  EXPECT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, 4, 3, 2, &ll), 1);
  EXPECT_EQ(ll, 42.0);
  EXPECT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, 0, 3, 2, &ll), 1);  // tested even with no step
  EXPECT_EQ(ll, 42.0);
}

}  // namespace
