// Mixture responsibilities: the stated arithmetic, rejected components, zero totals and the host layout.
#include <cmath>

#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::Cube;
using qvtest::Mat;
using qvtest::SameBits;

const double kMinusInf = -INFINITY;

// A p = 2 mixture of K components with distinct, non-diagonal covariances.
struct Mixture {
  int N, p = 2, K;
  Mat X, mu;
  Cube sigma;
  std::vector<double> pi;
  Mixture(int N_, int K_) : N(N_), K(K_), X(N_ > 0 ? N_ : 1, 2), mu(K_, 2), sigma(K_, 2, 2), pi(K_) {
    qvtest::Lcg rng(11);
    for (int i = 0; i < X.nrow(); ++i)
      for (int j = 0; j < p; ++j) X[i][j] = 2.0 * rng.normal();
    for (int k = 0; k < K; ++k) {
      mu[k][0] = k - 0.5;
      mu[k][1] = 0.25 * k;
      sigma[k][0][0] = 1.0 + 0.5 * k;
      sigma[k][1][1] = 2.0 - 0.25 * k;
      sigma[k][0][1] = sigma[k][1][0] = 0.3;
      pi[k] = k + 2.0;
    }
  }
  int run(Matrix resp, double* logdens, int* flags) {
    return GMM_resp(X, mu, sigma, pi.data(), N, p, K, resp, logdens, flags);
  }
};

TEST(Responsibilities, FollowTheStatedOperationsBitForBit) {
  Mixture m(7, 2);
  m.pi = {5.0, 6.0};
  const double r = 1.0 / 11.0;
  // The fixture tells a reciprocal from a division: 5 / 11 is not 5 * (1 / 11).
  ASSERT_FALSE(SameBits(5.0 * r, 5.0 / 11.0));
  Mat resp(7, 2);
  double logdens[7];
  int flags[7];
  for (int& f : flags) f = -1;
  ASSERT_EQ(m.run(resp, logdens, flags), 0);
  EXPECT_TRUE(SameBits(m.pi[0], 5.0 * r));
  EXPECT_TRUE(SameBits(m.pi[1], 6.0 * r));

  double d0[7], d1[7];
  ASSERT_EQ(dmvnorm(7, 2, m.X, m.mu[0], m.sigma[0], d0), 0);
  ASSERT_EQ(dmvnorm(7, 2, m.X, m.mu[1], m.sigma[1], d1), 0);
  int division_matters = 0;
  for (int i = 0; i < 7; ++i) {
    const double w0 = d0[i] * m.pi[0], w1 = d1[i] * m.pi[1];
    const double total = (0.0 + w0) + w1;
    EXPECT_TRUE(SameBits(resp[i][0], w0 / total)) << i;
    EXPECT_TRUE(SameBits(resp[i][1], w1 / total)) << i;
    EXPECT_TRUE(SameBits(logdens[i], std::log(total))) << i;
    EXPECT_EQ(flags[i], 0);
    division_matters += !SameBits(w0 / total, w0 * (1.0 / total)) || !SameBits(w1 / total, w1 * (1.0 / total));
  }
  EXPECT_GT(division_matters, 0) << "the fixture cannot tell a per-entry division from a reciprocal";

  // The inputs are only read, and a row view of X gives the rows it covers.
  Mixture fresh(7, 2);
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_TRUE(SameBits(m.X[i][j], fresh.X[i][j]));
  for (int k = 0; k < 2; ++k)
    for (int a = 0; a < 2; ++a) {
      EXPECT_TRUE(SameBits(m.mu[k][a], fresh.mu[k][a]));
      for (int b = 0; b < 2; ++b) EXPECT_TRUE(SameBits(m.sigma[k][a][b], fresh.sigma[k][a][b]));
    }
  Mat tail(6, 2);
  double tail_logdens[6];
  ASSERT_EQ(GMM_resp(m.X.get() + 1, m.mu, m.sigma, m.pi.data(), 6, 2, 2, tail, tail_logdens, flags), 0);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(SameBits(tail[i][1], resp[i + 1][1]));
    EXPECT_TRUE(SameBits(tail_logdens[i], logdens[i + 1]));
  }
}

TEST(Responsibilities, OneComponentOfWeightOneTakesEveryPoint) {
  Mixture m(5, 1);
  m.pi = {1.0};
  Mat resp(5, 1);
  double logdens[5], dens[5];
  int flags[5];
  ASSERT_EQ(m.run(resp, logdens, flags), 0);
  ASSERT_EQ(dmvnorm(5, 2, m.X, m.mu[0], m.sigma[0], dens), 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(SameBits(resp[i][0], 1.0));
    EXPECT_TRUE(SameBits(logdens[i], std::log(dens[i])));
  }
}

class RespOrder : public ::testing::TestWithParam<qvtest::Shape> {};

// Every output against the stated order (qvref::responsibilities): each
// density from its residual, row times inverse, times residual, then rounded
// and weighted by pi[k] (scaled once by the reciprocal of their sum); the
// total in component order from +0.0; a division per entry; the log of the
// total. The points come through a row view, the sizes leave partial chunks
// and tiles of points and of columns, and in a second pass the last point lies
// so far out that its total is exactly zero.
TEST_P(RespOrder, EveryOutputHasTheBitsOfTheStatedLoops) {
  const qvtest::Shape c = GetParam();
  const int N = c.N, p = c.p, K = c.K;
  for (bool far_last : {false, true}) {
    qvtest::Lcg rng(3 + 17 * N + 5 * p + 211 * K);
    Mat Xall(N + 1, p), mu(K, p);
    for (int i = 0; i <= N; ++i)
      for (int j = 0; j < p; ++j) Xall[i][j] = 1.5 * rng.normal() + (i % 4);
    Matrix X = Xall.get() + 1;
    if (far_last)
      for (int j = 0; j < p; ++j) X[N - 1][j] = 1e3;
    qvtest::Cube sigma(K, p, p);
    std::vector<double> pi(K);
    for (int k = 0; k < K; ++k) {
      pi[k] = 0.5 + rng.uniform();
      for (int j = 0; j < p; ++j) mu[k][j] = rng.normal() + (k % 4);
      qvtest::random_spd(rng, p, sigma[k]);
    }
    std::vector<double> want_pi = pi;

    Mat resp(N, K, 7.0);
    std::vector<double> logdens(N, 7.0);
    std::vector<int> flags(N, -1);
    const int status = GMM_resp(X, mu, sigma, pi.data(), N, p, K, resp, logdens.data(), flags.data());
    EXPECT_EQ(status, far_last ? 2 : 0);

    Mat want_resp(N, K);
    std::vector<double> want_logdens(N);
    std::vector<int> want_flags(N);
    ASSERT_EQ(qvref::responsibilities(N, p, K, X, mu, sigma, want_pi.data(), want_resp, want_logdens.data(),
                                      want_flags.data()), status);
    for (int k = 0; k < K; ++k) ASSERT_TRUE(SameBits(pi[k], want_pi[k])) << k;
    for (int i = 0; i < N; ++i) {
      const bool zero = want_flags[i] == 1;
      ASSERT_EQ(zero, far_last && i == N - 1) << "point " << i;
      EXPECT_EQ(flags[i], want_flags[i]) << "point " << i;
      for (int k = 0; k < K; ++k)
        ASSERT_TRUE(SameBits(resp[i][k], want_resp[i][k])) << "point " << i << " component " << k;
      ASSERT_TRUE(SameBits(logdens[i], want_logdens[i])) << "point " << i;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Gmm, RespOrder, ::testing::Values(
    qvtest::Shape{"one_point_one_dim_one_component", 1, 1, 1},
    qvtest::Shape{"one_dim_partial_tile", 13, 1, 3},
    qvtest::Shape{"plane_one_chunk_exactly", 64, 2, 4},
    qvtest::Shape{"plane_chunk_and_one", 65, 2, 16},
    qvtest::Shape{"odd_dims_partial_chunks", 203, 5, 3},
    qvtest::Shape{"four_columns_and_more", 130, 9, 2},
    qvtest::Shape{"wide_few_points", 7, 17, 5},
    qvtest::Shape{"eight_dims", 150, 8, 7},
    // Both sides of the width where the columns go six to a tile, a tail
    // merged into two tiles, and tails of four and five.
    qvtest::Shape{"eleven_dims", 70, 11, 2},
    qvtest::Shape{"twelve_dims_one_component", 66, 12, 1},
    qvtest::Shape{"one_column_short_of_a_tile", 19, 31, 3},
    qvtest::Shape{"thirty_two_chunks_and_some", 139, 32, 5},
    qvtest::Shape{"past_thirty_two", 9, 33, 2},
    qvtest::Shape{"tiles_and_a_tail_of_five", 12, 47, 2},
    qvtest::Shape{"tiles_and_a_tail_of_four", 25, 40, 1},
    // The 512-bit forms: sixteen points, one tile as wide as the inverse up
    // to twelve columns, then the fewest tiles of nearly equal widths; totals
    // and divisions eight points at a time with tails of four and fewer.
    qvtest::Shape{"one_tile_of_twelve_points_past_sixteen", 83, 12, 2},
    qvtest::Shape{"two_tiles_of_seven_and_six", 29, 13, 3},
    qvtest::Shape{"two_tiles_of_eight_and_seven", 77, 15, 3},
    qvtest::Shape{"two_tiles_of_eight", 69, 16, 2},
    qvtest::Shape{"four_tiles_of_twelve", 45, 48, 2},
    qvtest::Shape{"tiles_of_unequal_widths", 51, 49, 1}),
    [](const auto& info) { return info.param.name; });

// The first rejected component in index order ends the call; nothing but pi
// and flags[0] is written.
struct RejectCase {
  std::string name;
  int N, K;
  std::vector<int> zero_components;  // covariances set to all zeros
  int want_status, want_flag0;
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
class RespRejection : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RespRejection, StopsAtTheFirstRejectedComponent) {
  const RejectCase c = GetParam();
  Mixture m(c.N, c.K);
  for (int k : c.zero_components)
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) m.sigma[k][a][b] = 0.0;
  Mat resp(3, c.K, 7.0);
  double logdens[3] = {7.0, 7.0, 7.0};
  int flags[3] = {-5, -5, -5};
  std::vector<double> pi0 = m.pi;
  EXPECT_EQ(m.run(resp, logdens, flags), c.want_status);
  EXPECT_EQ(flags[0], c.want_flag0);
  double s = 0.0;
  for (double w : pi0) s += w;
  for (int k = 0; k < c.K; ++k) EXPECT_TRUE(SameBits(m.pi[k], pi0[k] * (1.0 / s))) << "rescaled whatever the outcome";
  // Beyond flags[0] nothing is written, and with status 1 not even the rows of points.
  const int written = c.want_status == 0 ? c.N : 0;
  for (int i = written; i < 3; ++i) {
    EXPECT_EQ(logdens[i], 7.0) << i;
    for (int k = 0; k < c.K; ++k) EXPECT_EQ(resp[i][k], 7.0) << i;
    if (i > 0) {
      EXPECT_EQ(flags[i], -5) << i;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(
    Gmm, RespRejection,
    ::testing::Values(RejectCase{"second_of_three", 3, 3, {1}, 1, 2},
                      RejectCase{"second_and_third_report_the_second", 3, 3, {1, 2}, 1, 2},
                      RejectCase{"first_of_two", 3, 2, {0}, 1, 1},
                      RejectCase{"no_points_still_tests_every_covariance", 0, 3, {2}, 1, 3},
                      RejectCase{"no_points_all_accepted_writes_nothing", 0, 3, {}, 0, -5}),
    [](const auto& info) { return info.param.name; });

// A point whose weighted densities sum to exactly zero spoils only its own row.
struct ZeroCase {
  std::string name;
  double far_point;
  std::vector<double> pi;
};
void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.name; }
class RespZeroTotal : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(RespZeroTotal, FlagsThePointAndReturnsTwo) {
  const ZeroCase c = GetParam();
  // p = 1, components at 0 and 100 with unit variance; points 0, far, 0.5.
  Mat X({{0.0}, {c.far_point}, {0.5}}), mu({{0.0}, {100.0}});
  Cube sigma(2, 1, 1);
  sigma[0][0][0] = sigma[1][0][0] = 1.0;
  std::vector<double> pi = c.pi;
  Mat resp(3, 2, 7.0);
  double logdens[3];
  int flags[3] = {-1, -1, -1};
  EXPECT_EQ(GMM_resp(X, mu, sigma, pi.data(), 3, 1, 2, resp, logdens, flags), 2);
  EXPECT_EQ(flags[1], 1);
  EXPECT_TRUE(SameBits(resp[1][0], 0.0));
  EXPECT_TRUE(SameBits(resp[1][1], 0.0));
  EXPECT_EQ(logdens[1], kMinusInf);
  for (int i : {0, 2}) {
    EXPECT_EQ(flags[i], 0);
    EXPECT_TRUE(std::isfinite(logdens[i]));
    EXPECT_NEAR(resp[i][0] + resp[i][1], 1.0, 1e-15);
  }
}
INSTANTIATE_TEST_SUITE_P(Gmm, RespZeroTotal,
                         ::testing::Values(ZeroCase{"every_density_underflows", -1000.0, {1, 1}},
                                           ZeroCase{"only_the_weightless_component_sees_it", 100.0, {1, 0}}),
                         [](const auto& info) { return info.param.name; });

TEST(Responsibilities, NaNDensitiesPassUnnoticed) {
  Mixture m(3, 2);
  m.sigma[1][0][0] = m.sigma[1][1][1] = 0.0;
  m.sigma[1][0][1] = m.sigma[1][1][0] = 1.0;  // determinant -1
  Mat resp(3, 2);
  double logdens[3];
  int flags[3] = {-1, -1, -1};
  EXPECT_EQ(m.run(resp, logdens, flags), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(flags[i], 0);
    EXPECT_TRUE(std::isnan(resp[i][0]) && std::isnan(resp[i][1]) && std::isnan(logdens[i])) << i;
  }
}

// The host entry: resp column-major at i + k*N, the same bits as the core,
// and after a rejection the caller's own values back.
TEST(RespHost, WritesColumnMajorAndMatchesTheCore) {
  Mixture m(4, 3);
  const int N = 4, p = 2, K = 3;
  std::vector<double> Xf(N * p), muf(K * p), sigf(K * p * p), pi_host = m.pi;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < p; ++j) Xf[i + j * N] = m.X[i][j];
  for (int k = 0; k < K; ++k)
    for (int a = 0; a < p; ++a) {
      muf[k + a * K] = m.mu[k][a];
      for (int b = 0; b < p; ++b) sigf[k + a * K + b * K * p] = m.sigma[k][a][b];
    }
  Mat resp(N, K);
  double logdens[N], host_logdens[N];
  int flags[N], host_flags[N], status = -1, n = N, pp = p, kk = K;
  ASSERT_EQ(m.run(resp, logdens, flags), 0);
  std::vector<double> host_resp(N * K, -1.0);
  GMMrespR(Xf.data(), muf.data(), sigf.data(), pi_host.data(), &n, &pp, &kk, host_resp.data(), host_logdens,
           &status, host_flags);
  EXPECT_EQ(status, 0);
  for (int k = 0; k < K; ++k) EXPECT_TRUE(SameBits(pi_host[k], m.pi[k]));
  for (int i = 0; i < N; ++i) {
    EXPECT_TRUE(SameBits(host_logdens[i], logdens[i]));
    EXPECT_EQ(host_flags[i], 0);
    for (int k = 0; k < K; ++k) EXPECT_TRUE(SameBits(host_resp[i + k * N], resp[i][k])) << i << "," << k;
  }

  // Component 3 rejected: resp comes back exactly as passed (NaN payload and -0.0 included).
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) sigf[2 + a * K + b * K * p] = 0.0;
  std::vector<double> before(N * K);
  for (int e = 0; e < N * K; ++e) before[e] = e % 3 == 0 ? -0.0 : (e % 3 == 1 ? qvtest::from_bits(0x7ff8000000000123ULL) : e);
  host_resp = before;
  for (int i = 0; i < N; ++i) host_flags[i] = -9;
  GMMrespR(Xf.data(), muf.data(), sigf.data(), pi_host.data(), &n, &pp, &kk, host_resp.data(), host_logdens,
           &status, host_flags);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(host_flags[0], 3);
  EXPECT_EQ(host_flags[1], -9);
  for (int e = 0; e < N * K; ++e) EXPECT_TRUE(SameBits(host_resp[e], before[e])) << e;
}

}  // namespace
