// The multivariate normal density: reference values, rejections and an independent check.
#include <cmath>

#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::capture_stdout;
using qvtest::Mat;
using qvtest::SameBits;

struct RefCase {
  std::string name;
  double S, x, want;
};
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }
class DensityReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(DensityReference, OneDimensional) {
  RefCase c = GetParam();
  Mat X({{c.x}}), S({{c.S}});
  double mean[1] = {0.0}, dens[1] = {-1};
  ASSERT_EQ(dmvnorm(1, 1, X, mean, S, dens), 0);
  EXPECT_NEAR(dens[0], c.want, 1e-16);
}
INSTANTIATE_TEST_SUITE_P(Gmm, DensityReference,
                         ::testing::Values(RefCase{"standard_at_zero", 1.0, 0.0, 0.3989422804014327},
                                           RefCase{"variance_four_at_one", 4.0, 1.0, 0.17603266338214976}),
                         [](const auto& info) { return info.param.name; });

TEST(Density, TwoDimensionalIdentityAtTheMean) {
  Mat X({{3, -1}}), S({{1, 0}, {0, 1}});
  double mean[2] = {3, -1}, dens[1];
  ASSERT_EQ(dmvnorm(1, 2, X, mean, S, dens), 0);
  EXPECT_NEAR(dens[0], 0.15915494309189535, 1e-16);
}

// Far from the mean the exponent crosses the point where exp's result
// becomes subnormal and then +0.0: every density there, the exact zeros
// included, has the bits of the standard exp times the constant, for a unit
// variance and for a tiny one (a huge constant).
TEST(Density, ExponentsAroundUnderflowHaveTheStandardExpBits) {
  const int N = 4001;
  for (double var : {1.0, 1e-300}) {
    Mat X(N, 1), S({{var}});
    double mean[1] = {0.0};
    for (int i = 0; i < N; ++i)  // -q/2 from -730 to -770 in steps of 0.01
      X[i][0] = std::sqrt(var) * std::sqrt(2.0 * (730.0 + 0.01 * i));
    std::vector<double> dens(N);
    ASSERT_EQ(dmvnorm(N, 1, X, mean, S, dens.data()), 0);
    Mat Si(1, 1);
    ASSERT_EQ(covmat_inverse(1, S, Si), 0);
    const double inv = Si[0][0];
    const double c0 = 1.0 / (std::pow(6.283185307179586, 0.5) * std::sqrt(covmat_det(1, S)));
    int zeros = 0;
    for (int i = 0; i < N; ++i) {
      const double d = X[i][0] * 1.0 + mean[0] * (-1.0);
      const double t = 0.0 + d * inv;
      const double q = 0.0 + t * d;
      const double want = std::exp(-q * 0.5) * c0;
      zeros += want == 0.0;
      ASSERT_TRUE(SameBits(dens[i], want)) << "var " << var << " point " << i;
    }
    EXPECT_GT(zeros, 2000);  // the fixture reaches the zeros
  }
}

class DensityOrder : public ::testing::TestWithParam<qvtest::Shape> {};

// The stated order (qvref::dmvnorm), one point at a time: residual, row times
// inverse, times residual. The points come through a row view, and the sizes
// leave partial blocks of points and of columns on both sides of the width
// where the points start to go four at a time. The same points as the columns
// of a flat array (HMMobsR's layout, one state) give the same bits.
TEST_P(DensityOrder, EveryDensityHasTheBitsOfTheStatedLoops) {
  const qvtest::Shape c = GetParam();
  const int N = c.N, p = c.p;
  qvtest::Lcg rng(5 + N * 31 + p);
  Mat Xall(N + 1, p), S(p, p);
  for (int i = 0; i <= N; ++i)
    for (int j = 0; j < p; ++j) Xall[i][j] = 1.5 * rng.normal();
  qvtest::random_spd(rng, p, S);
  std::vector<double> mean(p), dens(N + 1, -1.0);
  for (double& m : mean) m = rng.normal();
  Matrix X = Xall.get() + 1;
  ASSERT_EQ(dmvnorm(N, p, X, mean.data(), S, dens.data()), 0);
  EXPECT_EQ(dens[N], -1.0);  // nothing past the last point
  std::vector<double> want(N);
  ASSERT_EQ(qvref::dmvnorm(N, p, X, mean.data(), S, want.data()), 0);
  for (int i = 0; i < N; ++i) ASSERT_TRUE(SameBits(dens[i], want[i])) << "point " << i;

  std::vector<double> flat(static_cast<std::size_t>(N) * p), B(N + 1, -1.0), sigma(p * p);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < p; ++j) flat[i + static_cast<std::size_t>(j) * N] = X[i][j];
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) sigma[a + b * p] = S[a][b];
  int T = N, K = 1, pp = p, status = -1, bad = -1;
  double pi0 = 1.0, A0 = 1.0;
  HMMobsR(flat.data(), &pi0, &A0, mean.data(), sigma.data(), &T, &K, &pp, B.data(), &status, &bad);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(B[N], -1.0);
  for (int i = 0; i < N; ++i) ASSERT_TRUE(SameBits(B[i], dens[i])) << "column layout, point " << i;
}
INSTANTIATE_TEST_SUITE_P(Gmm, DensityOrder, ::testing::Values(
    qvtest::Shape{"one_point_one_dim", 1, 1, 1},
    qvtest::Shape{"odd_points_one_dim", 19, 1, 1},
    qvtest::Shape{"plane", 9, 2, 1},
    qvtest::Shape{"three_dims", 17, 3, 1},
    qvtest::Shape{"odd_dims", 23, 7, 1},
    qvtest::Shape{"block_of_eight", 8, 8, 1},
    qvtest::Shape{"wide", 13, 33, 1},
    qvtest::Shape{"just_below_four_at_a_time", 21, 11, 1},
    qvtest::Shape{"four_at_a_time_from", 9, 12, 1},
    qvtest::Shape{"two_column_tiles_one_point", 1, 16, 1},
    qvtest::Shape{"column_tiles_and_a_half", 6, 20, 1},
    qvtest::Shape{"one_column_short", 7, 31, 1},
    qvtest::Shape{"thirty_two", 10, 32, 1},
    qvtest::Shape{"tiles_and_three_columns", 5, 47, 1},
    qvtest::Shape{"forty_dims", 11, 40, 1},
    qvtest::Shape{"tail_of_five", 8, 17, 1},
    qvtest::Shape{"tail_of_two_merged", 17, 26, 1},
    qvtest::Shape{"three_coordinates_per_block", 3, 3, 1},
    // The 512-bit forms' tiles of at most sixteen columns: three full ones,
    // and four of thirteen or twelve.
    qvtest::Shape{"three_tiles_of_sixteen", 11, 48, 1},
    qvtest::Shape{"four_tiles_of_unequal_widths", 13, 49, 1}),
    [](const auto& info) { return info.param.name; });

TEST(Density, ZeroCovarianceIsRejectedSilentlyAndDensStaysUntouched) {
  Mat X({{0, 0}}), S(2, 2, 0.0);
  double mean[2] = {0, 0}, dens[1] = {123.0};
  int status = -1;
  EXPECT_EQ(capture_stdout([&] { status = dmvnorm(1, 2, X, mean, S, dens); }), "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(dens[0], 123.0);
  EXPECT_EQ(dmvnorm(0, 2, X, mean, S, dens), 1);  // tested even without points
}

TEST(Density, InfiniteDeterminantIsRejected) {
  Mat X({{0, 0}}), S({{1e300, 0}, {0, 1e300}});
  double mean[2] = {0, 0}, dens[1] = {5.0};
  EXPECT_EQ(dmvnorm(1, 2, X, mean, S, dens), 1);
  EXPECT_EQ(dens[0], 5.0);
}

TEST(Density, NonFiniteCovarianceIsRejectedWithTheDeterminantLine) {
  Mat X({{0, 0}}), S({{1, NAN}, {0, 1}});
  double mean[2] = {0, 0}, dens[1] = {5.0};
  int status = -1;
  EXPECT_EQ(capture_stdout([&] { status = dmvnorm(1, 2, X, mean, S, dens); }),
            "Failed to compute determinant\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(dens[0], 5.0);
}

TEST(Density, NegativeDeterminantGivesNaNDensitiesWithStatusZero) {
  Mat X({{0, 0}, {1, 1}}), S({{0, 1}, {1, 0}});
  double mean[2] = {0, 0}, dens[2] = {1, 1};
  EXPECT_EQ(dmvnorm(2, 2, X, mean, S, dens), 0);
  EXPECT_TRUE(std::isnan(dens[0]));
  EXPECT_TRUE(std::isnan(dens[1]));
}

TEST(Density, NoPointsWritesNothing) {
  Mat X(1, 2, 0.0), S({{1, 0}, {0, 1}});
  double mean[2] = {0, 0}, dens[1] = {9.0};
  EXPECT_EQ(dmvnorm(0, 2, X, mean, S, dens), 0);
  EXPECT_EQ(dens[0], 9.0);
}

TEST(Density, InputsAreBitForBitUnchanged) {
  Mat X({{1, -0.0}, {2, 3}}), S({{2, 0.5}, {0.5, 1}});
  double mean[2] = {-0.0, 1}, dens[2];
  ASSERT_EQ(dmvnorm(2, 2, X, mean, S, dens), 0);
  EXPECT_TRUE(SameBits(X[0][1], -0.0));
  EXPECT_TRUE(SameBits(mean[0], -0.0));
  EXPECT_EQ(S[0][1], 0.5); EXPECT_EQ(S[1][0], 0.5); EXPECT_EQ(S[0][0], 2.0);
}

// An independent density through a Cholesky factor, against the library's
// inverse-based one, on random well-conditioned covariances of dimension 1 to 16.
TEST(Density, AgreesWithACholeskyReferenceUpToDimensionSixteen) {
  qvtest::Lcg rng(2024);
  for (int p = 1; p <= 16; ++p) {
    Mat A(p, p), S(p, p);
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) A[i][j] = rng.normal();
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        double s = (i == j) ? p : 0.0;
        for (int k = 0; k < p; ++k) s += A[i][k] * A[j][k] / p;
        S[i][j] = s;
      }
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < i; ++j) S[j][i] = S[i][j];
    std::vector<double> L(p * p, 0.0);
    for (int j = 0; j < p; ++j) {
      double s = S[j][j];
      for (int k = 0; k < j; ++k) s -= L[j * p + k] * L[j * p + k];
      L[j * p + j] = std::sqrt(s);
      for (int i = j + 1; i < p; ++i) {
        double t = S[i][j];
        for (int k = 0; k < j; ++k) t -= L[i * p + k] * L[j * p + k];
        L[i * p + j] = t / L[j * p + j];
      }
    }
    double logdet = 0.0;
    for (int j = 0; j < p; ++j) logdet += 2.0 * std::log(L[j * p + j]);
    const int N = 20;
    Mat X(N, p);
    std::vector<double> mean(p), dens(N);
    for (int j = 0; j < p; ++j) mean[j] = rng.normal();
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < p; ++j) X[i][j] = mean[j] + 1.5 * rng.normal();
    ASSERT_EQ(dmvnorm(N, p, X, mean.data(), S, dens.data()), 0) << p;
    for (int i = 0; i < N; ++i) {
      std::vector<double> z(p);
      for (int r = 0; r < p; ++r) {
        double t = X[i][r] - mean[r];
        for (int k = 0; k < r; ++k) t -= L[r * p + k] * z[k];
        z[r] = t / L[r * p + r];
      }
      double q = 0.0;
      for (double v : z) q += v * v;
      const double want = std::exp(-0.5 * q - 0.5 * logdet - 0.5 * p * std::log(2 * M_PI));
      EXPECT_TRUE(qvtest::Near(dens[i] / want, 1.0, 1e-12)) << "p=" << p << " i=" << i;
    }
  }
}

}  // namespace
