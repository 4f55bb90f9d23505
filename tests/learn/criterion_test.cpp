// The entropy that ICL adds to BIC: the reference order bit for bit on
// posteriors of every kind a fit produces, the MAP class taken as mclust takes
// it (the first of equal largest), rows no component explains adding nothing,
// and bad posteriors refused. Linked with the static library only: the entry
// is hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "package.h"
#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::SameBits;

struct Result {
  double entropy = -1.0;
  int status = -1;
};

Result entropy_of(std::vector<double> z, int N, int K) {
  Result r;
  qv_classification_entropy(z.data(), &N, &K, &r.entropy, &r.status);
  return r;
}

// N x K posteriors: each row a random point of the simplex, sharp or flat.
std::vector<double> random_posteriors(int N, int K, std::uint64_t seed, double sharpness) {
  qvtest::Lcg rng(seed);
  std::vector<double> z(static_cast<size_t>(N) * K);
  for (int i = 0; i < N; ++i) {
    double total = 0.0;
    for (int k = 0; k < K; ++k) {
      const double v = std::exp(sharpness * rng.normal());
      z[i + k * N] = v;
      total += v;
    }
    for (int k = 0; k < K; ++k) z[i + k * N] /= total;
  }
  return z;
}

TEST(ClassificationEntropy, MatchesTheReferenceOrderBitForBit) {
  struct Case {
    int N, K;
    double sharpness;
  };
  for (const Case c : {Case{1, 1, 1.0}, Case{7, 1, 1.0}, Case{50, 2, 0.3}, Case{333, 3, 4.0},
                       Case{1000, 7, 1.0}, Case{4097, 16, 2.0}}) {
    const std::vector<double> z = random_posteriors(c.N, c.K, 17 + c.N, c.sharpness);
    const Result r = entropy_of(z, c.N, c.K);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(SameBits(r.entropy, qvref::classification_entropy(c.N, c.K, z.data())))
        << "N = " << c.N << ", K = " << c.K;
    EXPECT_GE(r.entropy, 0.0);
  }
}

TEST(ClassificationEntropy, TakesTheLargestAndSkipsZeroRows) {
  // Row 0 ties its two largest (the value is log 0.4 either way); row 1 is certain (log 1
  // = 0); row 2 is a point with zero density everywhere (resp all 0): nothing;
  // row 3 has an exact zero beside its MAP entry.
  const int N = 4, K = 3;
  const std::vector<double> z = {0.4, 1.0, 0.0, 0.75,  // k = 0
                                 0.4, 0.0, 0.0, 0.0,   // k = 1
                                 0.2, 0.0, 0.0, 0.25};  // k = 2
  const Result r = entropy_of(z, N, K);
  EXPECT_EQ(r.status, 0);
  const double want = -(((0.0 + std::log(0.4)) + std::log(1.0)) + std::log(0.75));
  EXPECT_TRUE(SameBits(r.entropy, want));
  EXPECT_TRUE(SameBits(r.entropy, qvref::classification_entropy(N, K, z.data())));
  // No rows: an empty sum.
  EXPECT_TRUE(SameBits(entropy_of({}, 0, 3).entropy, 0.0));
}

TEST(ClassificationEntropy, RefusesPosteriorsThatAreNotProbabilities) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double bad : {nan, -0.5, 1.5, std::numeric_limits<double>::infinity()}) {
    // The bad entry sits after the row's MAP entry, where a scan for the
    // largest alone would pass it by.
    const Result r = entropy_of({0.9, 0.7, 0.1, bad}, 2, 2);
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_TRUE(std::isnan(r.entropy));
  }
  EXPECT_EQ(entropy_of({0.5}, 1, 0).status, 2);
  EXPECT_EQ(entropy_of({0.5}, -1, 1).status, 2);
}

}  // namespace
