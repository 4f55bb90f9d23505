// The k-means starts: the seeding and the Lloyd iterations have the bits of the
// plain loops in tests/reference/kmeans.cpp on every kernel path, the host
// entry's layout and statuses, and well-separated clusters are found.
// Linked with the static library only: the entry is hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "package.h"
#include "learn/kmeans.hpp"
#include "reference/kmeans.hpp"
#include "support.hpp"

namespace {

using qvtest::SameBits;

// N points (column-major) around K centres spread by `spread`, with uniforms
// for the seeding.
struct Clusters {
  Clusters(int N, int p, int K, double spread, std::uint64_t seed) : N(N), p(p), K(K), X(std::size_t(N) * p), u(K) {
    qvtest::Lcg rng(seed);
    std::vector<double> mu(std::size_t(K) * p);
    for (double& m : mu) m = spread * rng.normal();
    truth.resize(N);
    for (int i = 0; i < N; ++i) {
      truth[i] = static_cast<int>(rng.uniform() * K);
      for (int j = 0; j < p; ++j) X[std::size_t(j) * N + i] = mu[std::size_t(truth[i]) * p + j] + rng.normal();
    }
    for (double& v : u) v = rng.uniform();
  }
  int N, p, K;
  std::vector<double> X, u;
  std::vector<int> truth;
};

struct Case {
  const char* name;
  int N, p, K;
  double spread, tol;
  int max_iter;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KmeansBits : public ::testing::TestWithParam<Case> {};

// Sizes off the block of 256 points and the four lanes, one column, one
// cluster, overlapping clusters that take many updates, the move tolerance,
// and an update cap that stops before the labels settle.
const Case kCases[] = {
    {"one_point_per_cluster", 5, 3, 5, 1.0, 0.0, 100},
    {"single_cluster", 300, 4, 1, 1.0, 0.0, 100},
    {"one_column", 777, 1, 4, 2.0, 0.0, 100},
    {"odd_sizes", 1031, 7, 6, 1.5, 0.0, 100},
    {"overlapping", 2500, 3, 9, 0.7, 0.0, 300},
    {"move_tolerance", 2500, 5, 8, 0.8, 1e-4, 300},
    {"capped", 1500, 6, 7, 0.6, 0.0, 2},
    {"seeding_only", 900, 13, 5, 2.0, 0.0, 0},
    {"two_clusters", 1001, 8, 2, 1.0, 0.0, 100},
    {"three_clusters", 517, 4, 3, 0.8, 1e-4, 100},
};

TEST_P(KmeansBits, MatchesThePlainLoops) {
  const Case c = GetParam();
  Clusters d(c.N, c.p, c.K, c.spread, 99 + c.N + 7 * c.p + 31 * c.K);
  std::vector<int> want_labels;
  std::vector<double> want_centers;
  int want_iter = -1;
  ASSERT_EQ(qvref::kmeans(d.X, c.N, c.p, c.K, d.u, c.tol, c.max_iter, want_labels, want_centers, &want_iter), 0);
  std::vector<int> labels(c.N, -1);
  std::vector<double> centers(std::size_t(c.K) * c.p);
  const quorvel::KmeansResult r =
      quorvel::kmeans(d.X.data(), c.N, c.p, c.K, d.u.data(), c.tol, c.max_iter, 1, labels.data(), centers.data());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.iterations, want_iter);
  EXPECT_EQ(labels, want_labels);
  for (std::size_t a = 0; a < centers.size(); ++a) ASSERT_TRUE(SameBits(centers[a], want_centers[a])) << "at " << a;
  if (c.max_iter == 0) {
    EXPECT_EQ(r.iterations, 0);
  }
  if (std::string(c.name) == "overlapping") {
    EXPECT_GT(r.iterations, 5);  // the table covers long runs
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KmeansBits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Integer data: the seeded centres are data points, so distances tie exactly
// and the first of equal centres must take the point, for every count of
// centres (whole tiles of four and the one to three left over) and points.
TEST(KmeansBits, TiesGoToTheFirstCentre) {
  const int N = 203, p = 3;
  qvtest::Lcg rng(41);
  std::vector<double> X(std::size_t(N) * p);
  for (double& v : X) v = static_cast<double>(static_cast<int>(rng.uniform() * 3.0));
  for (int K = 1; K <= 9; ++K) {
    for (int max_iter : {0, 4}) {
      std::vector<double> u(K);
      for (double& v : u) v = rng.uniform();
      std::vector<int> want_labels;
      std::vector<double> want_centers;
      int want_iter = -1;
      ASSERT_EQ(qvref::kmeans(X, N, p, K, u, 0.0, max_iter, want_labels, want_centers, &want_iter), 0);
      std::vector<int> labels(N, -1);
      std::vector<double> centers(std::size_t(K) * p);
      const quorvel::KmeansResult r =
          quorvel::kmeans(X.data(), N, p, K, u.data(), 0.0, max_iter, 1, labels.data(), centers.data());
      ASSERT_EQ(r.status, 0) << K;
      EXPECT_EQ(r.iterations, want_iter) << K;
      EXPECT_EQ(labels, want_labels) << "K = " << K << ", max_iter = " << max_iter;
      for (std::size_t a = 0; a < centers.size(); ++a) ASSERT_TRUE(SameBits(centers[a], want_centers[a])) << K;
    }
  }
}

// The host entry: R's layout (centres K x p column-major), labels from 1.
TEST(KmeansEntry, HostLayoutAndLabelsFromOne) {
  Clusters d(600, 3, 4, 3.0, 5);
  std::vector<int> labels(600);
  std::vector<double> centers(12);
  const quorvel::KmeansResult r =
      quorvel::kmeans(d.X.data(), 600, 3, 4, d.u.data(), 0.0, 100, 1, labels.data(), centers.data());
  ASSERT_EQ(r.status, 0);
  int N = 600, p = 3, K = 4, max_iter = 100, threads = 1, iterations = -1, status = -1;
  double tol = 0.0;
  std::vector<int> host_labels(600);
  std::vector<double> host_centers(12);
  qv_kmeans(d.X.data(), &N, &p, &K, d.u.data(), &tol, &max_iter, &threads, host_labels.data(), host_centers.data(),
            &iterations, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(iterations, r.iterations);
  for (int i = 0; i < N; ++i) ASSERT_EQ(host_labels[i], labels[i] + 1);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < p; ++j) EXPECT_TRUE(SameBits(host_centers[j * K + k], centers[k * p + j]));
}

// The one-call start's training reads X in place on one thread and goes through
// a row-major copy on more: both give the bits of the exported training on the
// same labels. Sizes off the tile of 256 rows and off every path's lanes, and
// a constant column, whose singular classes end the training early.
TEST(KmeansEntry, ClustersTrainAsTheExportedTraining) {
  struct Shape {
    int N, p, K, threads;
    double lambda;
    bool flat;
  };
  const Shape shapes[] = {{700, 3, 3, 1, 0.0, false},  {1031, 8, 5, 1, 0.0, false},
                          {1031, 9, 4, 1, 0.2, false}, {513, 17, 2, 1, 0.0, false},
                          {900, 9, 4, 3, 0.0, false},  {600, 4, 3, 1, 0.0, true}};
  for (const Shape& s : shapes) {
    Clusters d(s.N, s.p, s.K, 4.0, 11 + s.p);
    if (s.flat)
      for (int i = 0; i < s.N; ++i) d.X[std::size_t(s.p - 1) * s.N + i] = 2.0;
    // One thread where the run cannot start any (qemu-aarch64).
    int N = s.N, p = s.p, K = s.K, max_iter = 100, need = 1, iterations = -1, status = -1;
    int threads = qvtest::thread_counts({s.threads}).back();
    int trained = -2, fail = -1, quiet = 0, want_status = -2, want_fail = -1;
    double tol = 1e-4, lambda = s.lambda;
    const std::size_t kp = std::size_t(K) * p, kpp = kp * p;
    std::vector<int> labels(N);
    std::vector<double> centers(kp), prior(K), mu(kp), sigma(kpp), inv(kpp), sc(K);
    std::vector<double> prior2(K), mu2(kp), sigma2(kpp), inv2(kpp), sc2(K);
    qv_kmeans_clusters(d.X.data(), &N, &p, &K, d.u.data(), &tol, &max_iter, &threads, &need, &lambda,
                       labels.data(), centers.data(), &iterations, &status, prior.data(), mu.data(), sigma.data(),
                       inv.data(), sc.data(), &trained, &fail);
    ASSERT_EQ(status, 0);
    qv_qda_train_threads(d.X.data(), labels.data(), &N, &p, &K, &lambda, &quiet, prior2.data(), mu2.data(),
                         sigma2.data(), inv2.data(), sc2.data(), &want_status, &want_fail, &threads);
    EXPECT_EQ(trained, want_status);
    EXPECT_EQ(trained != 0, s.flat);
    EXPECT_EQ(fail, want_fail);
    for (int k = 0; k < K; ++k) {
      EXPECT_TRUE(SameBits(prior[k], prior2[k]));
      EXPECT_TRUE(SameBits(sc[k], sc2[k]));
    }
    for (std::size_t i = 0; i < kp; ++i) EXPECT_TRUE(SameBits(mu[i], mu2[i])) << "mean " << i;
    for (std::size_t i = 0; i < kpp; ++i) {
      EXPECT_TRUE(SameBits(sigma[i], sigma2[i])) << "covariance " << i;
      EXPECT_TRUE(SameBits(inv[i], inv2[i])) << "inverse " << i;
    }
  }
}

// Statuses: nothing left to draw from, a non-finite distance, bad sizes; the
// outputs stay as the caller passed them.
TEST(KmeansEntry, StatusesLeaveTheOutputs) {
  struct Bad {
    const char* name;
    std::vector<double> X;
    int N, p, K, max_iter, status;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Bad bad[] = {
      {"two_distinct_points_for_three", {1, 1, 2, 2, 1, 2, 5, 5, 7, 7, 5, 7}, 6, 2, 3, 10, 1},
      {"nan", {0, 1, nan, 3, 4, 5}, 6, 1, 2, 10, 2},
      {"overflow", {0, 1e200, -1e200, 3}, 4, 1, 2, 10, 2},
      {"k_above_n", {0, 1}, 2, 1, 3, 10, 3},
      {"no_cluster", {0, 1}, 2, 1, 0, 10, 3},
      {"negative_cap", {0, 1}, 2, 1, 1, -1, 3},
  };
  for (const Bad& b : bad) {
    std::vector<double> X = b.X, u = {0.1, 0.5, 0.9};
    int N = b.N, p = b.p, K = b.K, max_iter = b.max_iter, threads = 2, iterations = -1, status = -1;
    double tol = 0.0;
    std::vector<int> labels(N, -7);
    std::vector<double> centers(6, -7.0);
    qv_kmeans(X.data(), &N, &p, &K, u.data(), &tol, &max_iter, &threads, labels.data(), centers.data(), &iterations,
              &status);
    EXPECT_EQ(status, b.status) << b.name;
    EXPECT_EQ(iterations, 0) << b.name;
    for (int l : labels) EXPECT_EQ(l, -7) << b.name;
    for (double c : centers) EXPECT_EQ(c, -7.0) << b.name;
  }
}

// Well-separated clusters come back whole, whatever their numbering.
TEST(KmeansEntry, RecoversSeparatedClusters) {
  for (int K : {2, 5, 8}) {
    Clusters d(4000, 4, K, 25.0, 1234 + K);
    std::vector<int> labels(4000);
    std::vector<double> centers(std::size_t(K) * 4);
    // A few seeds: k-means++ may still draw two centres in one cluster; most
    // draws must not, and every draw that finds K clusters must find the true ones.
    int exact = 0;
    for (int s = 0; s < 5; ++s) {
      qvtest::Lcg rng(77 + s);
      for (double& v : d.u) v = rng.uniform();
      ASSERT_EQ(quorvel::kmeans(d.X.data(), 4000, 4, K, d.u.data(), 0.0, 100, 1, labels.data(), centers.data()).status, 0);
      std::vector<int> map(K, -1);
      bool same = true;
      for (int i = 0; i < 4000 && same; ++i) {
        int& m = map[d.truth[i]];
        if (m < 0) m = labels[i];
        same = m == labels[i];
      }
      exact += same;
    }
    EXPECT_GE(exact, 4) << "K = " << K;
  }
}

}  // namespace
