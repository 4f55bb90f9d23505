// LDA training: the order of every sum, what each path writes, and the label guard.
#include <climits>
#include <cmath>

#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::bits;
using qvtest::capture_stdout;
using qvtest::from_bits;
using qvtest::Mat;
using qvtest::SameBits;

// Written into every output beforehand, so an untouched output is told from a written one.
const double kUnwritten = from_bits(0x7ff4deadbeef0001ULL);
// Starting value of status. The statuses these tests expect from a finished run are 0, 1 and 2, so
// finding -777 afterwards means the call returned without storing one.
const int kUnwrittenInt = -777;

// One call's inputs and outputs in the host layout, every array at its exact size
// (one element when a size is 0 or less), so ASan sees any write past an end.
struct Lda {
  // These are plain members, not constants, because run() passes their addresses. The accessors
  // below use N, p and K as strides, so a test that changes K after construction must resize
  // prior, mu and coef before reading them.
  int N, p, K;
  double lambda = 0.0;
  int debug = 0;
  std::vector<double> X;
  std::vector<int> labels;
  std::vector<double> prior, mu, sigma, coef;
  int status = kUnwrittenInt;

  Lda(int N_, int p_, int K_)
      : N(N_), p(p_), K(K_), X(size(N_ * p_), 0.0), labels(size(N_), 1),
        prior(size(K_), kUnwritten), mu(size(K_ * p_), kUnwritten),
        sigma(size(p_ * p_), kUnwritten), coef(size(K_ * (p_ + 1)), kUnwritten) {}
  static std::size_t size(int n) { return static_cast<std::size_t>(n > 0 ? n : 1); }

  // Column-major, as are the three accessors below: with N = 5, x(2, 1) is X[2 + 1 * 5] = X[7].
  double& x(int t, int j) { return X[t + j * N]; }
  double m(int k, int j) const { return mu[k + j * K]; }
  double s(int a, int b) const { return sigma[a + b * p]; }
  // Columns 0 to p - 1 hold class k's weights and column p its constant term, hence the p + 1
  // columns of coef.
  double w(int k, int j) const { return coef[k + j * K]; }
  void run() {
    LDAtrain(X.data(), labels.data(), &N, &p, &K, &lambda, &debug, prior.data(), mu.data(),
             sigma.data(), coef.data(), &status);
  }
};

// Classes interleaved at random and values of mixed scales, so that the order
// of each sum and reciprocal-versus-division show in the last bits.
Lda random_fixture(int N, int p, int K, std::uint64_t seed) {
  Lda f(N, p, K);
  qvtest::Lcg rng(seed);
  for (int t = 0; t < N; ++t) f.labels[t] = 1 + t % K;
  // Shuffles from the last row down, swapping row t with one of rows 0 to t. The labels dealt out
  // above keep their counts, so class sizes differ by at most one: 61 rows in 3 classes give 21,
  // 20 and 20.
  for (int t = N - 1; t > 0; --t) std::swap(f.labels[t], f.labels[static_cast<int>(rng.uniform() * (t + 1))]);
  // Draws run row by row from the seeded generator, so two calls with the same arguments build the
  // same data. The lambda test relies on this to compare separate fixtures.
  for (int t = 0; t < N; ++t)
    for (int j = 0; j < p; ++j) f.x(t, j) = 3.0 * f.labels[t] + rng.normal() * (1.0 + j) / 3.0;
  return f;
}

// The stated order (qvref::lda_train), in the test's row-major layout.
struct LdaWant {
  std::vector<double> prior, mean, sigma, coef;  // mean K x p, sigma p x p, coef K x (p+1), row-major
  int status;
};
// Takes the fixture by value, so the caller's output arrays keep their unwritten marks. Set
// lambda, K and labels before calling, since later changes don't reach the copy.
LdaWant lda_by_hand(Lda f) {
  const qvtest::ExportedMath exported;
  const int N = f.N, p = f.p, K = f.K;
  LdaWant w{std::vector<double>(K), std::vector<double>(K * p, 0.0), std::vector<double>(p * p),
            std::vector<double>(K * (p + 1)), 0};
  Mat X(N, p), mean(K, p), S(p, p), coef(K, p + 1, 0.0);
  for (int t = 0; t < N; ++t)
    for (int j = 0; j < p; ++j) X[t][j] = f.x(t, j);
  w.status = qvref::lda_train(N, p, K, X, f.labels.data(), f.lambda, w.prior.data(), mean, S, coef);
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < p; ++j) w.mean[k * p + j] = mean[k][j];
    for (int j = 0; j <= p; ++j) w.coef[k * (p + 1) + j] = coef[k][j];
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) w.sigma[a * p + b] = S[a][b];
  return w;
}

// Compares bit patterns because the mark is a NaN, which is unequal even to itself under ==.
void expect_unwritten(const std::vector<double>& v, const char* what) {
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(bits(v[i]), bits(kUnwritten)) << what << "[" << i << "] was written";
}

// Reads the fixture column-major and the expected values row-major. It checks mu and coef too, so
// it suits runs that fill them; the zero-column test, where they stay unwritten, compares prior
// and sigma on its own.
void expect_matches_hand(const Lda& f, const LdaWant& w) {
  const int p = f.p, K = f.K;
  EXPECT_EQ(f.status, w.status);
  for (int k = 0; k < K; ++k) EXPECT_TRUE(SameBits(f.prior[k], w.prior[k])) << "prior " << k;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) EXPECT_TRUE(SameBits(f.s(a, b), w.sigma[a * p + b])) << a << "," << b;
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < p; ++j) EXPECT_TRUE(SameBits(f.m(k, j), w.mean[k * p + j])) << "mu " << k << "," << j;
    for (int j = 0; j <= p; ++j)
      EXPECT_TRUE(SameBits(f.w(k, j), w.coef[k * (p + 1) + j])) << "coef " << k << "," << j;
  }
}

struct OrderCase {
  std::string name;
  int N, p, K;
  double lambda;
  std::uint64_t seed;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of its bytes.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
class LdaOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LdaOrder, EveryOutputHasTheBitsOfTheStatedLoops) {
  const OrderCase c = GetParam();
  Lda f = random_fixture(c.N, c.p, c.K, c.seed);
  // Must come before lda_by_hand, which copies lambda along with the data.
  f.lambda = c.lambda;
  const LdaWant w = lda_by_hand(f);
  ASSERT_EQ(w.status, 0);
  f.run();
  expect_matches_hand(f, w);
}
// The names become test-name suffixes, so each must be unique and use letters, digits and
// underscores alone.
INSTANTIATE_TEST_SUITE_P(Da, LdaOrder, ::testing::Values(
    OrderCase{"three_classes_four_dims", 61, 4, 3, 0.0, 11},
    OrderCase{"shrunk", 61, 4, 3, 0.3, 11},
    OrderCase{"one_class", 17, 3, 1, 0.0, 5},
    OrderCase{"one_dimension", 40, 1, 4, 0.0, 8},
    OrderCase{"odd_dims_many_rows", 1001, 7, 3, 0.1, 31},
    OrderCase{"eight_dims", 513, 8, 5, 0.0, 32},
    // Rows of eight, four and single entries.
    OrderCase{"thirteen_dims", 301, 13, 3, 0.0, 12}),
    [](const auto& info) { return info.param.name; });

TEST(LdaOrder, TheFixtureTellsReciprocalsFromDivisions) {
  // Without this the bit comparisons above could pass a mean divided by its count.
  Lda f = random_fixture(61, 4, 3, 11);
  // The class counts here are 21, 20 and 20. A power of two would have an exact reciprocal, and
  // the two ways of forming the mean would then agree.
  const LdaWant w = lda_by_hand(f);
  int differ = 0;
  for (int k = 0; k < f.K; ++k) {
    std::vector<double> sum(f.p, 0.0);
    int n = 0;
    for (int t = 0; t < f.N; ++t)
      if (f.labels[t] == k + 1) {
        ++n;
        for (int j = 0; j < f.p; ++j) sum[j] += f.x(t, j);
      }
    for (int j = 0; j < f.p; ++j) differ += bits(sum[j] / n) != bits(w.mean[k * f.p + j]);
  }
  EXPECT_GT(differ, 0);
}

TEST(LdaTrain, HandWorkedTwoClasses) {
  // Class 1: 0, 2, 4 (mean 2); class 2: 10, 14 (mean 12). Scatter 8 + 8 over
  // N - K = 3 gives the pooled variance 16/3.
  Lda f(5, 1, 2);
  const double x[] = {0, 10, 2, 14, 4};
  const int lab[] = {1, 2, 1, 2, 1};
  for (int t = 0; t < 5; ++t) f.x(t, 0) = x[t], f.labels[t] = lab[t];
  f.run();
  ASSERT_EQ(f.status, 0);
  EXPECT_TRUE(SameBits(f.prior[0], 0.6));
  EXPECT_TRUE(SameBits(f.prior[1], 0.4));
  // The sum 6 times the rounded reciprocal of 3, checked to the bit. Class 2 has 24 times 1/2,
  // which is exact.
  EXPECT_TRUE(SameBits(f.m(0, 0), 6.0 * (1.0 / 3.0)));
  EXPECT_TRUE(SameBits(f.m(1, 0), 12.0));
  EXPECT_TRUE(SameBits(f.s(0, 0), 16.0 / 3.0));
  // Weights are mean over variance, 2 / (16/3) = 0.375 and 12 / (16/3) = 2.25, compared within a
  // tolerance, not to the bit.
  EXPECT_NEAR(f.w(0, 0), 2.0 * 3.0 / 16.0, 1e-15);
  EXPECT_NEAR(f.w(1, 0), 12.0 * 3.0 / 16.0, 1e-15);
  // The constant is -0.5 * mean^2 / variance + log(prior): -0.375 + log 0.6 for class 1 and -13.5
  // + log 0.4 for class 2, whose larger size gets the wider tolerance.
  EXPECT_NEAR(f.w(0, 1), -0.5 * 4.0 * 3.0 / 16.0 + std::log(0.6), 1e-14);
  EXPECT_NEAR(f.w(1, 1), -0.5 * 144.0 * 3.0 / 16.0 + std::log(0.4), 1e-13);
}

TEST(LdaTrain, LambdaOneGivesTheIdentityAndTheMeansAsWeights) {
  Lda f = random_fixture(30, 3, 3, 4);
  f.lambda = 1.0;
  f.run();
  ASSERT_EQ(f.status, 0);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)  // 0 times a negative entry leaves -0.0 off the diagonal
      EXPECT_EQ(f.s(a, b), a == b ? 1.0 : 0.0);
  // With the identity as covariance, solving leaves the means unchanged, so even the weights' bits
  // must match. The constant's bits depend on summing the squares in ascending j and scaling by
  // -0.5 before adding the log.
  for (int k = 0; k < 3; ++k) {
    double q = 0.0;
    for (int j = 0; j < 3; ++j) {
      EXPECT_TRUE(SameBits(f.w(k, j), f.m(k, j)));
      q += f.m(k, j) * f.m(k, j);
    }
    EXPECT_TRUE(SameBits(f.w(k, 3), q * (-0.5) + std::log(f.prior[k])));
  }
}

TEST(LdaTrain, ZeroNegativeAndNaNLambdaLeaveTheCovarianceUnshrunk) {
  Lda plain = random_fixture(25, 2, 2, 9);
  plain.run();
  // NaN fails every ordered comparison, so a test for lambda > 0 skips it while one that returns
  // early on lambda <= 0 would let it through to the sums.
  for (double lambda : {-0.5, -0.0, static_cast<double>(NAN)}) {
    Lda f = random_fixture(25, 2, 2, 9);
    f.lambda = lambda;
    f.run();
    for (std::size_t i = 0; i < f.sigma.size(); ++i) EXPECT_TRUE(SameBits(f.sigma[i], plain.sigma[i])) << lambda;
    for (std::size_t i = 0; i < f.coef.size(); ++i) EXPECT_TRUE(SameBits(f.coef[i], plain.coef[i])) << lambda;
  }
}

TEST(LdaTrain, AClassWithNoObservationsIsNaNButStillCountsInTheDivisor) {
  // Labels 1 and 3 only; class 2 is empty.
  Lda f = random_fixture(20, 2, 2, 6);
  for (int t = 0; t < f.N; ++t) f.labels[t] = f.labels[t] == 2 ? 3 : 1;
  // The fixture was built for two classes. Raising K changes the stride of mu and coef, so the
  // three arrays that depend on it are resized and marked again.
  f.K = 3;
  f.prior.assign(3, kUnwritten);
  f.mu.assign(3 * 2, kUnwritten);
  f.coef.assign(3 * 3, kUnwritten);
  const LdaWant w = lda_by_hand(f);  // divides by N - 3
  f.run();
  ASSERT_EQ(f.status, 0);
  expect_matches_hand(f, w);
  EXPECT_TRUE(SameBits(f.prior[1], 0.0));
  // The empty class has a zero sum and a zero count, which gives NaN whether divided directly or
  // multiplied by the infinite reciprocal. Its prior is 0 / 20, a plain zero.
  for (int j = 0; j < 2; ++j) EXPECT_TRUE(std::isnan(f.m(1, j)));
  for (int j = 0; j <= 2; ++j) EXPECT_TRUE(std::isnan(f.w(1, j)));
  // The NaN must stay in the empty class's own row: the pooled covariance and the other classes'
  // coefficients remain finite.
  for (int j = 0; j <= 2; ++j) EXPECT_TRUE(std::isfinite(f.w(0, j)) && std::isfinite(f.w(2, j)));
}

TEST(LdaTrain, AZeroColumnFailsWithPriorAndSigmaWrittenAndMuAndCoefUntouched) {
  Lda f = random_fixture(20, 3, 2, 2);
  // A constant zero column makes its row and column of the covariance zero, hence singular. Lambda
  // is left at 0, so no shrinkage lifts the diagonal.
  for (int t = 0; t < f.N; ++t) f.x(t, 1) = 0.0;
  const LdaWant w = lda_by_hand(f);
  std::string out = capture_stdout([&] { f.run(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.status, 1);
  for (int k = 0; k < 2; ++k) EXPECT_TRUE(SameBits(f.prior[k], w.prior[k]));
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) EXPECT_TRUE(SameBits(f.s(a, b), w.sigma[a * 3 + b]));
  EXPECT_TRUE(SameBits(f.s(1, 1), 0.0));
  expect_unwritten(f.mu, "mu");
  expect_unwritten(f.coef, "coef");
}

TEST(LdaTrain, OneObservationPerClassDividesByZero) {
  // N = K: every centred observation is zero and the divisor N - K is 0.
  Lda f(3, 2, 3);
  for (int t = 0; t < 3; ++t) f.labels[t] = t + 1, f.x(t, 0) = t, f.x(t, 1) = 2.0 * t;
  f.run();
  // Zero over zero is NaN, off the diagonal as well as on it. The status is not checked here, so
  // this test settles nothing about it.
  for (double s : f.sigma) EXPECT_TRUE(std::isnan(s));
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(SameBits(f.prior[k], 1.0 / 3.0));
}

struct BadLabels {
  std::string name;
  std::vector<int> labels;
};
void PrintTo(const BadLabels& c, std::ostream* os) { *os << c.name; }
class LdaBadLabels : public ::testing::TestWithParam<BadLabels> {};

TEST_P(LdaBadLabels, WriteStatusTwoAndNothingElse) {
  Lda f = random_fixture(6, 2, 3, 1);
  // Each case has six labels to match N = 6, with K = 3. Bad values sit at the start, middle and
  // end, so the whole list has to be checked before the first output is written.
  f.labels = GetParam().labels;
  std::string out = capture_stdout([&] { f.run(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.status, 2);
  expect_unwritten(f.prior, "prior");
  expect_unwritten(f.mu, "mu");
  expect_unwritten(f.sigma, "sigma");
  expect_unwritten(f.coef, "coef");
}
// The extreme values catch a check done on label - 1, which overflows for INT_MIN.
INSTANTIATE_TEST_SUITE_P(Da, LdaBadLabels, ::testing::Values(
    BadLabels{"zero_first", {0, 1, 2, 3, 1, 2}},
    BadLabels{"above_K_last", {1, 2, 3, 1, 2, 4}},
    BadLabels{"negative", {1, 2, -1, 3, 1, 2}},
    BadLabels{"int_min", {1, 2, 3, INT_MIN, 1, 2}},
    BadLabels{"int_max", {1, 2, 3, 1, INT_MAX, 2}}),
    [](const auto& info) { return info.param.name; });

TEST(LdaTrain, NoClassWritesNothing) {
  for (int K : {0, -1}) {
    Lda f = random_fixture(6, 2, 2, 1);
    // Set after construction, so the arrays keep their two-class size and a stray write would show
    // up in the marks.
    f.K = K;
    // With labels checked first, this 5 would give status 2; the untouched status shows that K is
    // tested before them.
    f.labels[0] = 5;  // not even read
    f.run();
    EXPECT_EQ(f.status, kUnwrittenInt) << K;
    expect_unwritten(f.prior, "prior");
    expect_unwritten(f.mu, "mu");
    expect_unwritten(f.sigma, "sigma");
    expect_unwritten(f.coef, "coef");
  }
}

TEST(LdaTrain, PrintsOnlyTheBannerAndOnlyAboveZero) {
  const std::string banner = "Currently running C version of the LDA.train code\n";
  const struct { int debug; std::string want; } cases[] = {
      {-3, ""}, {0, ""}, {1, banner}, {2, banner}, {9, banner}};
  // A fresh fixture for each level, with the status checked as well, so printing is shown not to
  // disturb the training.
  for (const auto& c : cases) {
    Lda f = random_fixture(12, 2, 2, 3);
    f.debug = c.debug;
    EXPECT_EQ(capture_stdout([&] { f.run(); }), c.want) << c.debug;
    EXPECT_EQ(f.status, 0);
  }
}

}  // namespace
