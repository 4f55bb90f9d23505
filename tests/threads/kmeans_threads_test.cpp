// The k-means starts with worker threads: labels, centres and the updates made
// are those of one thread at every count (points split into uneven runs of
// blocks, columns into uneven ranges). The sizes give every count its workers:
// each takes at least about 2^20 coordinates of a pass.
#include <vector>

#include "learn/kmeans.hpp"
#include "support.hpp"

namespace {

TEST(KmeansThreads, EveryCountHasTheBitsOfOne) {
  struct Shape { int N, p, K; double tol; };
  for (const Shape s : {Shape{200003, 6, 7, 0.0}, Shape{700001, 13, 3, 1e-4}, Shape{150001, 4, 16, 0.0}}) {
    qvtest::Lcg rng(17 + s.N + s.p);
    std::vector<double> mu(std::size_t(s.K) * s.p), X(std::size_t(s.N) * s.p), u(s.K);
    for (double& m : mu) m = 1.2 * rng.normal();
    for (int i = 0; i < s.N; ++i) {
      const int k = static_cast<int>(rng.uniform() * s.K);
      for (int j = 0; j < s.p; ++j) X[std::size_t(j) * s.N + i] = mu[std::size_t(k) * s.p + j] + rng.normal();
    }
    for (double& v : u) v = rng.uniform();
    std::vector<int> want(s.N);
    std::vector<double> want_c(std::size_t(s.K) * s.p);
    const auto one = quorvel::kmeans(X.data(), s.N, s.p, s.K, u.data(), s.tol, 12, 1, want.data(), want_c.data());
    ASSERT_EQ(one.status, 0);
    for (int threads : {2, 3, 7}) {
      std::vector<int> got(s.N);
      std::vector<double> got_c(want_c.size());
      const auto r = quorvel::kmeans(X.data(), s.N, s.p, s.K, u.data(), s.tol, 12, threads, got.data(), got_c.data());
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.iterations, one.iterations) << threads;
      EXPECT_EQ(got, want) << threads;
      for (std::size_t a = 0; a < got_c.size(); ++a) ASSERT_TRUE(qvtest::SameBits(got_c[a], want_c[a])) << threads;
    }
  }
}

}  // namespace
