// QDA training: the order of every sum, what each path writes, and the label guard.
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
const double kUnwritten = from_bits(0x7ff4deadbeef0002ULL);
const int kUnwrittenInt = -777;

// One call's inputs and outputs in the host layout, every array at its exact size
// (one element when a size is 0 or less), so ASan sees any write past an end.
struct Qda {
  int N, p, K;
  double lambda = 0.0;
  int debug = 0;
  std::vector<double> X;
  std::vector<int> labels;
  std::vector<double> prior, mu, sigma, sigma_inv, score_const;
  int status = kUnwrittenInt, fail_class = kUnwrittenInt;

  Qda(int N_, int p_, int K_)
      : N(N_), p(p_), K(K_), X(size(N_ * p_), 0.0), labels(size(N_), 1) {
    resize_classes(K_);
  }
  static std::size_t size(int n) { return static_cast<std::size_t>(n > 0 ? n : 1); }
  void resize_classes(int K_) {
    K = K_;
    prior.assign(size(K), kUnwritten);
    mu.assign(size(K * p), kUnwritten);
    sigma.assign(size(K * p * p), kUnwritten);
    sigma_inv.assign(size(K * p * p), kUnwritten);
    score_const.assign(size(K), kUnwritten);
  }

  double& x(int t, int j) { return X[t + j * N]; }
  double m(int k, int j) const { return mu[k + j * K]; }
  double s(int k, int a, int b) const { return sigma[k + a * K + b * K * p]; }
  double si(int k, int a, int b) const { return sigma_inv[k + a * K + b * K * p]; }
  void run() {
    QDAtrain(X.data(), labels.data(), &N, &p, &K, &lambda, &debug, prior.data(), mu.data(),
             sigma.data(), sigma_inv.data(), score_const.data(), &status, &fail_class);
  }
};

// Classes interleaved at random with their own scales and correlations, so
// that the order of each sum and reciprocal-versus-division show in the last bits.
Qda random_fixture(int N, int p, int K, std::uint64_t seed) {
  Qda f(N, p, K);
  qvtest::Lcg rng(seed);
  for (int t = 0; t < N; ++t) f.labels[t] = 1 + t % K;
  for (int t = N - 1; t > 0; --t) std::swap(f.labels[t], f.labels[static_cast<int>(rng.uniform() * (t + 1))]);
  for (int t = 0; t < N; ++t) {
    const double z = rng.normal();
    for (int j = 0; j < p; ++j)
      f.x(t, j) = 2.5 * f.labels[t] + (rng.normal() + 0.5 * f.labels[t] * z) * (1.0 + j) / 3.0;
  }
  return f;
}

// The stated order (qvref::qda_train), means in the test's row-major layout.
struct QdaWant {
  std::vector<double> prior, mean, score_const;  // mean K x p row-major
  std::vector<Mat*> S, Sinv;
  int status = 0, fail_class = -1;
  ~QdaWant() {
    for (Mat* m : S) delete m;
    for (Mat* m : Sinv) delete m;
  }
};
void qda_by_hand(Qda f, QdaWant& w) {
  const qvtest::ExportedMath exported;
  const int N = f.N, p = f.p, K = f.K;
  w.prior.assign(K, 0.0);
  w.mean.assign(K * p, 0.0);
  w.score_const.assign(K, 0.0);
  Mat X(N, p), mean(K, p);
  qvtest::Cube S(K, p, p), Sinv(K, p, p);
  for (int k = 0; k < K; ++k)
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) Sinv[k][a][b] = 0.0;
  for (int t = 0; t < N; ++t)
    for (int j = 0; j < p; ++j) X[t][j] = f.x(t, j);
  w.status = qvref::qda_train(N, p, K, X, f.labels.data(), f.lambda, w.prior.data(), mean, S, Sinv,
                              w.score_const.data(), &w.fail_class);
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < p; ++j) w.mean[k * p + j] = mean[k][j];
    w.S.push_back(new Mat(p, p));
    w.Sinv.push_back(new Mat(p, p));
    cp_mat_mat(p, p, S[k], *w.S.back());
    cp_mat_mat(p, p, Sinv[k], *w.Sinv.back());
  }
}

void expect_unwritten(const std::vector<double>& v, const char* what) {
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(bits(v[i]), bits(kUnwritten)) << what << "[" << i << "] was written";
}

void expect_constants_match(const Qda& f, const QdaWant& w) {
  for (int k = 0; k < f.K; ++k) {
    EXPECT_TRUE(SameBits(f.prior[k], w.prior[k])) << "prior " << k;
    EXPECT_TRUE(SameBits(f.score_const[k], w.score_const[k])) << "score_const " << k;
  }
}

void expect_model_matches(const Qda& f, const QdaWant& w) {
  expect_constants_match(f, w);
  for (int k = 0; k < f.K; ++k) {
    for (int j = 0; j < f.p; ++j) EXPECT_TRUE(SameBits(f.m(k, j), w.mean[k * f.p + j])) << "mu " << k << "," << j;
    for (int a = 0; a < f.p; ++a)
      for (int b = 0; b < f.p; ++b) {
        EXPECT_TRUE(SameBits(f.s(k, a, b), (*w.S[k])[a][b])) << "sigma " << k << "," << a << "," << b;
        EXPECT_TRUE(SameBits(f.si(k, a, b), (*w.Sinv[k])[a][b])) << "sigma_inv " << k << "," << a << "," << b;
      }
  }
}

struct OrderCase {
  std::string name;
  int N, p, K;
  double lambda;
  std::uint64_t seed;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
class QdaTrainOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(QdaTrainOrder, EveryOutputHasTheBitsOfTheStatedLoops) {
  const OrderCase c = GetParam();
  Qda f = random_fixture(c.N, c.p, c.K, c.seed);
  f.lambda = c.lambda;
  QdaWant w;
  qda_by_hand(f, w);
  ASSERT_EQ(w.status, 0);
  f.run();
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.fail_class, kUnwrittenInt);  // written only on a failure
  expect_model_matches(f, w);
}
INSTANTIATE_TEST_SUITE_P(Da, QdaTrainOrder, ::testing::Values(
    OrderCase{"three_classes_four_dims", 75, 4, 3, 0.0, 21},
    OrderCase{"shrunk", 75, 4, 3, 0.25, 21},
    OrderCase{"one_class", 19, 3, 1, 0.0, 7},
    OrderCase{"one_dimension", 40, 1, 4, 0.0, 3},
    OrderCase{"odd_dims_many_rows", 1001, 9, 3, 0.0, 33},
    OrderCase{"eight_dims_shrunk", 515, 8, 4, 0.2, 34},
    // Rows of eight, eight and a single entry.
    OrderCase{"seventeen_dims", 405, 17, 2, 0.0, 44}),
    [](const auto& info) { return info.param.name; });

TEST(QdaTrainOrder, TheFixtureTellsReciprocalsFromDivisions) {
  // Without this the bit comparisons above could pass a mean divided by its
  // count, or a scatter multiplied by the reciprocal of count - 1.
  Qda f = random_fixture(75, 4, 3, 21);
  QdaWant w;
  qda_by_hand(f, w);
  int mean_differs = 0, scatter_differs = 0;
  for (int k = 0; k < f.K; ++k) {
    std::vector<double> sum(f.p, 0.0);
    int n = 0;
    for (int t = 0; t < f.N; ++t)
      if (f.labels[t] == k + 1) {
        ++n;
        for (int j = 0; j < f.p; ++j) sum[j] += f.x(t, j);
      }
    for (int j = 0; j < f.p; ++j) mean_differs += bits(sum[j] / n) != bits(w.mean[k * f.p + j]);
    for (int a = 0; a < f.p; ++a)
      for (int b = 0; b < f.p; ++b) {
        double scatter = 0.0;
        for (int t = 0; t < f.N; ++t)
          if (f.labels[t] == k + 1)
            scatter += (f.x(t, a) - w.mean[k * f.p + a]) * (f.x(t, b) - w.mean[k * f.p + b]);
        scatter_differs += bits(scatter * (1.0 / (n - 1))) != bits((*w.S[k])[a][b]);
      }
  }
  EXPECT_GT(mean_differs, 0);
  EXPECT_GT(scatter_differs, 0);
}

TEST(QdaTrain, HandWorkedTwoClasses) {
  // Class 1: 0, 2, 4 (variance 4); class 2: 10, 14 (variance 8).
  Qda f(5, 1, 2);
  const double x[] = {0, 10, 2, 14, 4};
  const int lab[] = {1, 2, 1, 2, 1};
  for (int t = 0; t < 5; ++t) f.x(t, 0) = x[t], f.labels[t] = lab[t];
  f.run();
  ASSERT_EQ(f.status, 0);
  EXPECT_TRUE(SameBits(f.prior[0], 0.6));
  EXPECT_TRUE(SameBits(f.prior[1], 0.4));
  EXPECT_TRUE(SameBits(f.m(1, 0), 12.0));
  EXPECT_NEAR(f.s(0, 0, 0), 4.0, 1e-14);
  EXPECT_TRUE(SameBits(f.s(1, 0, 0), 8.0));
  EXPECT_NEAR(f.si(0, 0, 0), 0.25, 1e-15);
  EXPECT_NEAR(f.si(1, 0, 0), 0.125, 1e-15);
  EXPECT_NEAR(f.score_const[0], std::log(0.6) - 0.5 * std::log(4.0), 1e-14);
  EXPECT_NEAR(f.score_const[1], std::log(0.4) - 0.5 * std::log(8.0), 1e-14);
}

TEST(QdaTrain, LambdaOneGivesIdentitiesAndTheLogPriorsAsConstants) {
  Qda f = random_fixture(30, 3, 3, 4);
  f.lambda = 1.0;
  f.run();
  ASSERT_EQ(f.status, 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(SameBits(f.score_const[k], std::log(f.prior[k])));
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) {  // off the diagonal the sign of the zero follows the entry
        EXPECT_EQ(f.s(k, a, b), a == b ? 1.0 : 0.0);
        EXPECT_EQ(f.si(k, a, b), a == b ? 1.0 : 0.0);
      }
  }
}

TEST(QdaTrain, ZeroNegativeAndNaNLambdaLeaveTheCovariancesUnshrunk) {
  Qda plain = random_fixture(25, 2, 2, 9);
  plain.run();
  for (double lambda : {-0.5, -0.0, static_cast<double>(NAN)}) {
    Qda f = random_fixture(25, 2, 2, 9);
    f.lambda = lambda;
    f.run();
    for (std::size_t i = 0; i < f.sigma.size(); ++i) EXPECT_TRUE(SameBits(f.sigma[i], plain.sigma[i])) << lambda;
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(SameBits(f.score_const[k], plain.score_const[k])) << lambda;
  }
}

// Labels 1 and 3 only, so class 2 (index 1) has no observations.
Qda with_empty_middle_class(double lambda) {
  Qda f = random_fixture(20, 2, 2, 6);
  for (int t = 0; t < f.N; ++t) f.labels[t] = f.labels[t] == 2 ? 3 : 1;
  f.resize_classes(3);
  f.lambda = lambda;
  return f;
}

TEST(QdaTrain, AnEmptyClassStopsTrainingAtItsIndexWithoutShrinkage) {
  Qda f = with_empty_middle_class(0.0);
  QdaWant w;
  qda_by_hand(f, w);
  f.run();
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.fail_class, 1);
  expect_constants_match(f, w);  // all three, the classes after the failure included
  EXPECT_TRUE(SameBits(f.prior[1], 0.0));
  expect_unwritten(f.mu, "mu");
  expect_unwritten(f.sigma, "sigma");
  expect_unwritten(f.sigma_inv, "sigma_inv");
}

TEST(QdaTrain, AnEmptyClassWithShrinkageIsLambdaTimesTheIdentityAndScoresMinusInfinity) {
  Qda f = with_empty_middle_class(0.5);
  QdaWant w;
  qda_by_hand(f, w);
  f.run();
  ASSERT_EQ(f.status, 0);
  expect_model_matches(f, w);
  EXPECT_TRUE(SameBits(f.score_const[1], -INFINITY));
  for (int j = 0; j < 2; ++j) EXPECT_TRUE(std::isnan(f.m(1, j)));
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) {
      EXPECT_EQ(f.s(1, a, b), a == b ? 0.5 : 0.0);  // the zero scatter over -1 is -0.0
      EXPECT_EQ(f.si(1, a, b), a == b ? 2.0 : 0.0);
    }
}

TEST(QdaTrain, AOneObservationClassIsNaNAndItsConstantIsTheLogPrior) {
  // Class 2 holds observation 3 alone: its centred row is zero and 0/0 fills its
  // covariance. The log-determinant cannot be computed, which is said whatever
  // debug is, and leaves the constant at log prior; what the inversion of a NaN
  // matrix yields is the linked LAPACK's business, so the status is not checked.
  for (double lambda : {0.0, 0.5}) {
    Qda f = random_fixture(9, 2, 2, 5);
    for (int t = 0; t < f.N; ++t) f.labels[t] = t == 3 ? 2 : 1;
    f.lambda = lambda;
    const std::string out = capture_stdout([&] { f.run(); });
    EXPECT_EQ(out, "Failed to compute log determinant\n") << lambda;
    EXPECT_TRUE(SameBits(f.score_const[1], std::log(1.0 / 9.0))) << lambda;
    EXPECT_TRUE(std::isfinite(f.score_const[0])) << lambda;
    if (f.status == 0) {
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) EXPECT_TRUE(std::isnan(f.s(1, a, b))) << lambda;
    }
  }
}

TEST(QdaTrain, AFailingSecondClassLeavesTheModelUntouched) {
  // Class 1 is well conditioned; class 2 has coordinate 1 at 0.0 in every observation.
  Qda f = random_fixture(24, 3, 2, 13);
  for (int t = 0; t < f.N; ++t)
    if (f.labels[t] == 2) f.x(t, 1) = 0.0;
  QdaWant w;
  qda_by_hand(f, w);
  const std::string out = capture_stdout([&] { f.run(); });
  EXPECT_EQ(out, "");  // a failed inversion prints nothing
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.fail_class, 1);
  expect_constants_match(f, w);
  EXPECT_TRUE(std::isfinite(f.score_const[0]));
  expect_unwritten(f.mu, "mu");
  expect_unwritten(f.sigma, "sigma");
  expect_unwritten(f.sigma_inv, "sigma_inv");
}

struct BadLabels {
  std::string name;
  std::vector<int> labels;
};
void PrintTo(const BadLabels& c, std::ostream* os) { *os << c.name; }
class QdaTrainBadLabels : public ::testing::TestWithParam<BadLabels> {};

TEST_P(QdaTrainBadLabels, WriteStatusTwoAndNothingElse) {
  Qda f = random_fixture(6, 2, 3, 1);
  f.labels = GetParam().labels;
  std::string out = capture_stdout([&] { f.run(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.fail_class, kUnwrittenInt);
  expect_unwritten(f.prior, "prior");
  expect_unwritten(f.mu, "mu");
  expect_unwritten(f.sigma, "sigma");
  expect_unwritten(f.sigma_inv, "sigma_inv");
  expect_unwritten(f.score_const, "score_const");
}
INSTANTIATE_TEST_SUITE_P(Da, QdaTrainBadLabels, ::testing::Values(
    BadLabels{"zero_first", {0, 1, 2, 3, 1, 2}},
    BadLabels{"above_K_last", {1, 2, 3, 1, 2, 4}},
    BadLabels{"negative", {1, 2, -1, 3, 1, 2}},
    BadLabels{"int_min", {1, 2, 3, INT_MIN, 1, 2}},
    BadLabels{"int_max", {1, 2, 3, 1, INT_MAX, 2}}),
    [](const auto& info) { return info.param.name; });

TEST(QdaTrain, NoClassWritesNothing) {
  for (int K : {0, -1}) {
    Qda f = random_fixture(6, 2, 2, 1);
    f.resize_classes(K);
    f.labels[0] = 5;  // not even read
    f.run();
    EXPECT_EQ(f.status, kUnwrittenInt) << K;
    EXPECT_EQ(f.fail_class, kUnwrittenInt) << K;
    expect_unwritten(f.prior, "prior");
    expect_unwritten(f.mu, "mu");
    expect_unwritten(f.sigma, "sigma");
    expect_unwritten(f.sigma_inv, "sigma_inv");
    expect_unwritten(f.score_const, "score_const");
  }
}

TEST(QdaTrain, PrintsOnlyTheBannerAndOnlyAboveZero) {
  const std::string banner = "Currently running C version of the QDA.train code\n";
  const struct { int debug; std::string want; } cases[] = {
      {-3, ""}, {0, ""}, {1, banner}, {2, banner}, {9, banner}};
  for (const auto& c : cases) {
    Qda f = random_fixture(12, 2, 2, 3);
    f.debug = c.debug;
    EXPECT_EQ(capture_stdout([&] { f.run(); }), c.want) << c.debug;
    EXPECT_EQ(f.status, 0);
  }
}

TEST(QdaTrain, TheModelFeedsQdaTestInItsOwnLayout) {
  // Each class mean, classified with the trained model, is closest to its own
  // class here; a layout mix-up between the two entries would scramble that.
  Qda f = random_fixture(60, 3, 3, 17);
  f.run();
  ASSERT_EQ(f.status, 0);
  std::vector<double> at_means(f.mu);  // K x p flat: row k is class k's mean
  int K = f.K, p = f.p;
  std::vector<int> labels(K, 0);
  QDAtest(at_means.data(), f.mu.data(), f.sigma_inv.data(), f.score_const.data(), &K, &p, &K,
          labels.data());
  EXPECT_EQ(labels, (std::vector<int>{1, 2, 3}));
}

}  // namespace
