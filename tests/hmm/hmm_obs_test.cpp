// Emission densities: the column layout, the first rejected state, and the host entry's layout.
#include <cmath>
#include <string>
#include <vector>

#include "hmm/fixtures.hpp"
#include "support.hpp"

namespace {

using qvtest::Mat;
using qvtest::Model;
using qvtest::SameBits;

// A density cannot be negative, so this value marks cells that were not written.
constexpr double kSentinel = -777.0;
// Bound on the relative error, since the test compares a ratio with 1.
constexpr double kDensityTol = 1e-13;

// The bivariate normal density written out, independent of the library's inverse.
double bivariate_density(const double* x, const double* m, Matrix S) {
  const double det = S[0][0] * S[1][1] - S[0][1] * S[1][0];
  const double a = x[0] - m[0], b = x[1] - m[1];
  // This is the quadratic form with the 2x2 inverse expanded by hand. For an identity S and an
  // offset of (1, 0), det is 1 and q is 1, giving exp(-0.5) / (2 pi), about 0.0965.
  const double q = (S[1][1] * a * a - (S[0][1] + S[1][0]) * a * b + S[0][0] * b * b) / det;
  return std::exp(-0.5 * q) / (2.0 * M_PI * std::sqrt(det));
}

// Each covariance is positive definite, so a case fails only where it zeroes one itself. For k = 4
// the determinant is 2.0 * 0.7 - 0.4 * 0.4 = 1.24.
void five_states(Model& m) {
  for (int k = 0; k < 5; ++k) {
    m.pi[k] = 0.2;
    for (int j = 0; j < 5; ++j) m.A[k][j] = 0.2;
    m.mu[k][0] = k - 2.0;
    m.mu[k][1] = 0.5 * k;
    m.sigma[k][0][0] = 1.0 + 0.25 * k;
    m.sigma[k][0][1] = m.sigma[k][1][0] = 0.1 * k;
    m.sigma[k][1][1] = 0.7;
  }
}

TEST(Emissions, ColumnKHoldsEveryObservationUnderStateK) {
  Model m(3, 2);
  qvtest::three_state(m);
  // The sentinel fill makes a skipped cell give a negative ratio, which cannot pass as 1.
  Mat X(7, 2), B(7, 3, kSentinel);
  qvtest::simulate(m, 7, 11, X);
  int bad = -1;
  ASSERT_EQ(HMM_obs(X, m.pi, m.A, m.mu, m.sigma, 7, 3, 2, B, &bad), 0);
  EXPECT_EQ(bad, -1);  // written only on failure
  for (int t = 0; t < 7; ++t)
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(qvtest::Near(B[t][k] / bivariate_density(X[t], m.mu[k], m.sigma[k]), 1.0, kDensityTol))
          << "t=" << t << " k=" << k;
}

TEST(Emissions, InitialAndTransitionProbabilitiesAreNeverRead) {
  Model m(3, 2);
  qvtest::three_state(m);
  Mat X(4, 2), B1(4, 3), B2(4, 3);
  qvtest::simulate(m, 4, 3, X);
  int bad = 0;
  ASSERT_EQ(HMM_obs(X, m.pi, m.A, m.mu, m.sigma, 4, 3, 2, B1, &bad), 0);
  Mat nanA(3, 3, NAN);
  // A read of pi would dereference null, and a NaN taken from A would spread into the densities,
  // so equal bits show that neither took part.
  ASSERT_EQ(HMM_obs(X, nullptr, nanA, m.mu, m.sigma, 4, 3, 2, B2, &bad), 0);
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(SameBits(B2[t][k], B1[t][k]));
}

// Statuses and how far B is written, on five states of which some have a zero covariance.
struct ObsCase {
  std::string name;
  int T, K;
  std::vector<int> singular;  // 0-based states given a zero covariance
  int status, bad_state;      // bad_state -1: left as the caller set it
  int filled;                 // columns written
};
void PrintTo(const ObsCase& c, std::ostream* os) { *os << c.name; }
class EmissionStatus : public ::testing::TestWithParam<ObsCase> {};

// The arrays keep their full 4 by 5 size while the call gets the case's T and K, so writes past a
// smaller T or K show up as lost sentinels.
TEST_P(EmissionStatus, NamesTheFirstRejectedStateAndWritesOnlyTheColumnsBeforeIt) {
  const ObsCase c = GetParam();
  Model m(5, 2), ok(5, 2);
  five_states(m);
  five_states(ok);
  for (int k : c.singular)
    for (int a = 0; a < 2; ++a) m.sigma[k][a][0] = m.sigma[k][a][1] = 0.0;
  Mat X(4, 2), B(4, 5, kSentinel), Bok(4, 5);
  qvtest::Lcg rng(8);
  for (int t = 0; t < 4; ++t) X[t][0] = rng.normal(), X[t][1] = rng.normal();
  int bad = -1, bad_ok = -1;
  // The valid model gives the reference columns. A column finished before the rejection must match
  // it bit for bit, whatever the later states hold.
  ASSERT_EQ(HMM_obs(X, ok.pi, ok.A, ok.mu, ok.sigma, 4, 5, 2, Bok, &bad_ok), 0);
  std::string out = qvtest::capture_stdout([&] {
    EXPECT_EQ(HMM_obs(X, m.pi, m.A, m.mu, m.sigma, c.T, c.K, 2, B, &bad), c.status);
  });
  EXPECT_EQ(out, "");  // a zero determinant is refused without a line
  EXPECT_EQ(bad, c.bad_state);
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < 5; ++k) {
      // With states 2 and 4 singular, bad is 3 (1-based) and filled is 2: columns 0 and 1 match
      // the reference, while columns 2 to 4 keep the sentinel, including column 3, whose own
      // covariance is valid.
      const bool written = t < c.T && k < c.filled;
      EXPECT_TRUE(SameBits(B[t][k], written ? Bok[t][k] : kSentinel)) << "t=" << t << " k=" << k;
    }
}
// With no states, the zeroed covariance of state 0 lies outside K and is not tested. With no
// observations the covariances are still tested, so state index 3 gives bad 4 although no cell is
// written.
INSTANTIATE_TEST_SUITE_P(
    Hmm, EmissionStatus,
    ::testing::Values(ObsCase{"all_valid", 4, 5, {}, 0, -1, 5},
                      ObsCase{"third_and_fifth_singular", 4, 5, {2, 4}, 1, 3, 2},
                      ObsCase{"first_singular", 4, 5, {0}, 1, 1, 0},
                      ObsCase{"no_states", 4, 0, {0}, 0, -1, 0},
                      ObsCase{"no_observations_still_tests_each_state", 0, 5, {3}, 1, 4, 0},
                      ObsCase{"no_observations_valid", 0, 5, {}, 0, -1, 0}),
    [](const auto& info) { return info.param.name; });

// The host's B is column-major; after a failure the unwritten columns come back as passed.
TEST(EmissionsHost, WritesColumnMajorAndHandsBackWhatItDidNotCompute) {
  Model m(5, 2);
  five_states(m);
  const int T = 3, K = 5, p = 2;
  Mat X({{0.1, -0.4}, {1.2, 0.3}, {-0.7, 2.0}});
  int bad = -1;
  Mat Bn(T, K);
  // The native call supplies the expected values in row form; the host call below gets the same
  // model and points in flat arrays.
  ASSERT_EQ(HMM_obs(X, m.pi, m.A, m.mu, m.sigma, T, K, p, Bn, &bad), 0);

  // The host entry takes column-major arrays, so each input is converted before the call.
  std::vector<double> Xf(T * p), Af(K * K), muf(K * p), sf(K * p * p), B(T * K);
  cp_mat_vec(T, p, X, Xf.data());
  cp_mat_vec(K, K, m.A, Af.data());
  cp_mat_vec(K, p, m.mu, muf.data());
  cp_3D_vec(K, p, p, m.sigma, sf.data());
  int nT = T, nK = K, np = p, status = -1;
  HMMobsR(Xf.data(), m.pi, Af.data(), muf.data(), sf.data(), &nT, &nK, &np, B.data(), &status, &bad);
  ASSERT_EQ(status, 0);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k) EXPECT_TRUE(SameBits(B[t + k * T], Bn[t][k])) << t << "," << k;

  // State 3 (1-based) singular: (k, a, b) sits at k + a*K + b*K*p.
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) sf[2 + a * K + b * K * p] = 0.0;
  std::vector<double> given(T * K);
  // Negative zeros alternate with NaNs of differing payloads, so a cell that was reset, recomputed
  // or passed through arithmetic would probably not come back with the same bits.
  for (int i = 0; i < T * K; ++i) given[i] = (i % 2) ? -0.0 : qvtest::from_bits(0x7ff8000000000123ULL + i);
  B = given;
  HMMobsR(Xf.data(), m.pi, Af.data(), muf.data(), sf.data(), &nT, &nK, &np, B.data(), &status, &bad);
  EXPECT_EQ(status, 1);
  // The first call succeeded and left bad alone, so the 3 comes from this one. It is 1-based:
  // index 2 failed, and columns 0 and 1 were already computed.
  EXPECT_EQ(bad, 3);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k)
      EXPECT_TRUE(SameBits(B[t + k * T], k < 2 ? Bn[t][k] : given[t + k * T])) << t << "," << k;
}

}  // namespace
