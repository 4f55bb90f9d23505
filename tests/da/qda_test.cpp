// QDA classification: scores, the tie-break and the NaN rule.
#include <cmath>

#include "reference/reference.hpp"
#include "support.hpp"

namespace {

// One-dimensional two-class model: means 0 and 2, unit inverse variances.
struct OneDim {
  double mu[2] = {0.0, 2.0};
  double sinv[2] = {1.0, 1.0};
  double sc[2] = {0.0, 0.0};
  int p = 1, K = 2;
  std::vector<int> classify(std::vector<double> x) {
    std::vector<int> labels(x.size(), -7);
    int N = static_cast<int>(x.size());
    QDAtest(x.data(), mu, sinv, sc, &N, &p, &K, labels.data());
    return labels;
  }
};

TEST(QdaTest, NearestMeanWinsAndTiesKeepTheLowerClass) {
  OneDim m;
  EXPECT_EQ(m.classify({0.9, 1.1, 1.0}), (std::vector<int>{1, 2, 1}));
}

TEST(QdaTest, NaNScoresNeverWinAndAFirstNaNKeepsLabelOne) {
  OneDim m;
  m.sc[1] = NAN;
  EXPECT_EQ(m.classify({5.0, -5.0}), (std::vector<int>{1, 1}));
  OneDim first;
  first.sc[0] = NAN;
  EXPECT_EQ(first.classify({5.0, 2.0}), (std::vector<int>{1, 1}));
}

TEST(QdaTest, MinusInfinityConstantsLoseUnlessEveryClassHasOne) {
  OneDim m;
  m.sc[0] = -INFINITY;
  EXPECT_EQ(m.classify({0.0}), (std::vector<int>{2}));
  m.sc[1] = -INFINITY;
  EXPECT_EQ(m.classify({0.0, 2.0}), (std::vector<int>{1, 1}));
}

TEST(QdaTest, SizesOfZero) {
  OneDim m;
  int labels[1] = {-7};
  int N = 0;
  QDAtest(nullptr, m.mu, m.sinv, m.sc, &N, &m.p, &m.K, labels);
  EXPECT_EQ(labels[0], -7);  // no observation: nothing written
  double x[2] = {0.0, 2.0};
  int two = 2, K1 = 1, K0 = 0, labs[2] = {0, 0};
  QDAtest(x, m.mu, m.sinv, m.sc, &two, &m.p, &K1, labs);
  EXPECT_EQ(labs[0], 1); EXPECT_EQ(labs[1], 1);
  labs[0] = labs[1] = 0;
  QDAtest(x, m.mu, m.sinv, m.sc, &two, &m.p, &K0, labs);  // no class: label 1, no score read
  EXPECT_EQ(labs[0], 1); EXPECT_EQ(labs[1], 1);
  // p = 0: every score is its constant, so the largest constant wins.
  double sc[3] = {1.0, 3.0, 3.0};
  int p0 = 0, K3 = 3;
  QDAtest(x, m.mu, m.sinv, sc, &two, &p0, &K3, labs);
  EXPECT_EQ(labs[0], 2); EXPECT_EQ(labs[1], 2);
}

TEST(QdaTest, UsesTheFullInverseInTheHostLayout) {
  // K = 2, p = 2; class 2's inverse is not symmetric, so using one triangle
  // would change its score. sigma_inv has the class index varying fastest.
  const int K = 2, p = 2;
  double mu[K * p] = {0, 1, 0, 1};  // class 1 at (0, 0), class 2 at (1, 1)
  double S1[2][2] = {{1, 0}, {0, 1}}, S2[2][2] = {{2, 3}, {-1, 1}};
  double sinv[K * p * p];
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      sinv[0 + a * K + b * K * p] = S1[a][b];
      sinv[1 + a * K + b * K * p] = S2[a][b];
    }
  double sc[K] = {0.25, -0.5};
  double X[3 * p] = {0, 1, 2, 0, 1, 0};  // rows (0,0), (1,1), (2,0)
  int N = 3, Kk = K, pp = p, labels[3];
  QDAtest(X, mu, sinv, sc, &N, &pp, &Kk, labels);
  // Scores written out in the stated order.
  const double rows[3][2] = {{0, 0}, {1, 1}, {2, 0}};
  for (int t = 0; t < 3; ++t) {
    double best = -INFINITY;
    int want = 0;
    for (int k = 0; k < K; ++k) {
      double d[2] = {rows[t][0] - mu[k], rows[t][1] - mu[k + K]};
      double q = 0.0;
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) q = q + (sinv[k + a * K + b * K * p] * d[a]) * d[b];
      double s = q * (-0.5) + sc[k];
      if (want == 0 || s > best) { best = s; want = k + 1; }
    }
    EXPECT_EQ(labels[t], want) << t;
  }
  EXPECT_EQ(labels[1], 2);
}

TEST(QdaTest, AnObservationAtAClassMeanScoresItsConstant) {
  // At class 2's mean, class 2 scores exactly its constant -0.1; class 1 scores
  // -0.5 * 4 + 0 = -2, so class 2 wins; lowering the constant flips it.
  OneDim m;
  m.sc[1] = -0.1;
  EXPECT_EQ(m.classify({2.0}), (std::vector<int>{2}));
  m.sc[1] = -2.0;
  EXPECT_EQ(m.classify({2.0}), (std::vector<int>{1}));
}

}  // namespace

namespace {

class QdaTestOrder : public ::testing::TestWithParam<qvtest::Shape> {};

// Labels of the stated scores (qvref::qda_classify): (S[a][b] * d_a) * d_b
// over a then b from +0.0, then the first strict maximum. Near-tied classes (the same
// inverse up to the last bits, means a little apart) make labels hang on the
// last bit of a score, and the sizes leave partial blocks of observations.
TEST_P(QdaTestOrder, LabelsAreThoseOfTheStatedScores) {
  const qvtest::Shape c = GetParam();
  const int N = c.N, p = c.p, K = c.K;
  qvtest::Lcg rng(515 + N + 7 * p + 31 * K);
  std::vector<double> X(static_cast<std::size_t>(N) * p), mu(K * p), Sinv(K * p * p), sc(K);
  for (double& x : X) x = rng.normal();
  qvtest::Mat S(p, p);
  qvtest::random_spd(rng, p, S);
  for (int k = 0; k < K; ++k) {
    sc[k] = -0.25 * (k % 2);
    for (int j = 0; j < p; ++j) mu[k + j * K] = 0.01 * rng.normal();
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) Sinv[k + a * K + b * K * p] = S[a][b] * (1.0 + k * 0x1p-50);
  }
  std::vector<int> labels(N + 1, -5);
  int n = N, pp = p, kk = K;
  QDAtest(X.data(), mu.data(), Sinv.data(), sc.data(), &n, &pp, &kk, labels.data());
  EXPECT_EQ(labels[N], -5);  // nothing past the last observation
  std::vector<int> want(N);
  qvref::qda_classify(N, p, K, X.data(), mu.data(), Sinv.data(), sc.data(), want.data());
  for (int t = 0; t < N; ++t) ASSERT_EQ(labels[t], want[t]) << "observation " << t;
}
INSTANTIATE_TEST_SUITE_P(Da, QdaTestOrder, ::testing::Values(
    qvtest::Shape{"one_class_one_dim", 5, 1, 1},
    qvtest::Shape{"one_dim", 37, 1, 3},
    qvtest::Shape{"odd_rows", 1001, 3, 4},
    qvtest::Shape{"eight_dims", 16, 8, 3},
    qvtest::Shape{"odd_dims", 77, 9, 2},
    qvtest::Shape{"seventeen_dims_partial_group", 45, 17, 3}),
    [](const auto& info) { return info.param.name; });

}  // namespace
