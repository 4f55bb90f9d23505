// The math policies: which exp and log the exported routines and the package's
// entries compute with, the density constant's own power against MPFR, and
// the setting this suite runs the package's entries under.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package.h"
#include "quorvel.h"
#include "reference/reference.hpp"
#include "support.hpp"
#include "toolkit/math.hpp"

namespace {

// The suite runs the package's entries with the math QUORVEL_TEST_MATH names:
// "platform" (the default) so that they and the exported routines meet the
// same reference loops, or "own", which runs the package's entries (and the
// reference loops) on qv_exp and qv_log. Set before any test runs; a test that
// needs the other one opens a PackageMathScope.
const int kSuiteMath = [] {
  const char* m = std::getenv("QUORVEL_TEST_MATH");
  const bool own = m != nullptr && std::strcmp(m, "own") == 0;
  quorvel::package_math = static_cast<int>(own ? quorvel::MathKind::own : quorvel::MathKind::platform);
  return quorvel::package_math;
}();

using quorvel::MathKind;
using quorvel::PackageMathScope;

TEST(MathPolicy, ExportedRoutinesTakeThePlatformsWhateverThePackageSetting) {
  // exp(-q/2) for q = 2 x: a density whose values are exp(x) times the constant.
  const int N = 4000;
  Matrix X = make2D(N, 1);
  for (int i = 0; i < N; ++i) X[i][0] = 0.001 + 0.01 * i;  // x^2 / 2 up to 800
  Matrix S = make2D(1, 1);
  S[0][0] = 1.0;
  double mean[1] = {0.0};
  std::vector<double> own(N), platform(N);
  {
    const PackageMathScope scope(MathKind::own);
    ASSERT_EQ(dmvnorm(N, 1, X, mean, S, own.data()), 0);
    EXPECT_EQ(quorvel::math_kind(), MathKind::own);
    {
      const quorvel::PlatformScope inside;
      EXPECT_EQ(quorvel::math_kind(), MathKind::platform);
    }
    EXPECT_EQ(quorvel::math_kind(), MathKind::own);
  }
  {
    const PackageMathScope scope(MathKind::platform);
    ASSERT_EQ(dmvnorm(N, 1, X, mean, S, platform.data()), 0);
  }
  const double c = 1.0 / std::pow(6.283185307179586, 0.5);
  for (int i = 0; i < N; ++i) {
    const double want = std::exp(-(X[i][0] * X[i][0]) * 0.5) * c;
    EXPECT_TRUE(qvtest::bits(own[i]) == qvtest::bits(want)) << i;
    EXPECT_TRUE(qvtest::bits(platform[i]) == qvtest::bits(want)) << i;
  }
  free2D(X, N);
  free2D(S, 1);
}

// The package's E-step takes qv_exp and qv_log under its own math, the C
// library's under the platform's, and nothing else differs: the same plain
// loop with either pair of functions gives its bits. Points far out in the
// tails, where the densities' exponentials are many.
TEST(MathPolicy, PackageEntryFollowsTheSettingAndMatchesItsReferenceLoop) {
  const int N = 3000, p = 2, K = 3;
  std::vector<double> X(N * p), mu = {0, 0, 3, -1, -2, 4}, sigma(K * p * p, 0.0), pi = {0.2, 0.5, 0.3};
  qvtest::Lcg rng(11);
  for (double& v : X) v = 12.0 * rng.uniform() - 6.0;
  // column-major K x p x p: (k, a, b) at k + a K + b K p
  const double cov[3][3] = {{1.0, 0.3, 2.0}, {0.5, -0.2, 1.5}, {0.7, 0.1, 0.4}};
  for (int k = 0; k < K; ++k) {
    sigma[k + 0 * K + 0 * K * p] = cov[k][0];
    sigma[k + 0 * K + 1 * K * p] = cov[k][1];
    sigma[k + 1 * K + 0 * K * p] = cov[k][1];
    sigma[k + 1 * K + 1 * K * p] = cov[k][2];
  }
  int n = N, pp = p, KK = K, one = 1;
  int differ = 0;
  std::vector<double> got[2];
  for (MathKind kind : {MathKind::own, MathKind::platform}) {
    const PackageMathScope scope(kind);
    std::vector<double> w = pi, resp(N * K), logdens(N);
    std::vector<int> flags(N);
    int status = -1;
    qv_gmm_resp_threads(X.data(), mu.data(), sigma.data(), w.data(), &n, &pp, &KK, resp.data(), logdens.data(),
                        &status, flags.data(), &one);
    ASSERT_EQ(status, 0);
    // The reference loop, with the same functions.
    Matrix Xm = make2D(N, p), mum = make2D(K, p);
    Array3 sm = make3D(K, p, p);
    cp_vec_mat(N, p, X.data(), Xm);
    cp_vec_mat(K, p, mu.data(), mum);
    cp_vec_3D(K, p, p, sigma.data(), sm);
    std::vector<double> w2 = pi, rl(N), rr(N * K);
    Matrix respm = make2D(N, K);
    std::vector<int> fl(N);
    ASSERT_EQ(qvref::responsibilities(N, p, K, Xm, mum, sm, w2.data(), respm, rl.data(), fl.data()), 0);
    for (int i = 0; i < N; ++i) {
      ASSERT_EQ(qvtest::bits(logdens[i]), qvtest::bits(rl[i])) << i;
      for (int k = 0; k < K; ++k) ASSERT_EQ(qvtest::bits(resp[i + k * N]), qvtest::bits(respm[i][k])) << i;
    }
    free2D(Xm, N);
    free2D(mum, K);
    free3D(sm, K, p);
    free2D(respm, N);
    got[kind == MathKind::own ? 0 : 1] = logdens;
  }
  for (int i = 0; i < N; ++i) differ += got[0][i] != got[1][i];
  // The two agree but where the C library's exp or log is not correctly
  // rounded: rarely, and never by much.
  EXPECT_LT(differ, N / 10);
  for (int i = 0; i < N; ++i) EXPECT_NEAR(got[0][i], got[1][i], 1e-12 * std::abs(got[1][i]) + 1e-300);
}

// (2 pi)^(p/2) of the package's own math: the double nearest the true value
// (MPFR's, from 2 pi to 200 bits) for every p the density meets before it
// overflows, and +Inf beyond.
TEST(MathPolicy, OwnTwoPiPowerIsCorrectlyRounded) {
  mpfr_t t, v;
  mpfr_inits2(200, t, v, static_cast<mpfr_ptr>(nullptr));
  mpfr_const_pi(t, MPFR_RNDN);
  mpfr_mul_2ui(t, t, 1, MPFR_RNDN);
  for (int p = 0; p <= 800; ++p) {
    mpfr_set_ui(v, static_cast<unsigned long>(p), MPFR_RNDN);
    mpfr_div_2ui(v, v, 1, MPFR_RNDN);
    mpfr_pow(v, t, v, MPFR_RNDN);
    const double want = mpfr_get_d(v, MPFR_RNDN);
    EXPECT_EQ(qvtest::bits(quorvel::own_two_pi_power(p)), qvtest::bits(want)) << "p = " << p;
  }
  mpfr_clears(t, v, static_cast<mpfr_ptr>(nullptr));
}

// log Gamma of the package's own steps (the priors' densities) against MPFR:
// within a few units of 2^-53 of |log Gamma(x)| + 20 (below 12, log Gamma(x + n)
// and the log of the product, both near 20, cancel) from 10^-3 to 10^6, the
// arguments of the priors' shapes (halves and whole numbers) among them.
TEST(MathPolicy, OwnLogGammaIsAccurate) {
  mpfr_t t, v;
  mpfr_inits2(200, t, v, static_cast<mpfr_ptr>(nullptr));
  std::vector<double> xs;
  for (int i = 1; i <= 400; ++i) xs.push_back(0.5 * i);
  for (double x = 1e-3; x < 1e6; x *= 1.037) xs.push_back(x);
  for (double x : {1.0, 2.0, 0.999999, 1.000001, 2.5, 11.999999, 12.0}) xs.push_back(x);
  double worst = 0.0;
  for (double x : xs) {
    mpfr_set_d(t, x, MPFR_RNDN);
    mpfr_lngamma(v, t, MPFR_RNDN);
    const double want = mpfr_get_d(v, MPFR_RNDN);
    const double err = std::abs(quorvel::own_lgamma(x) - want) / ((std::abs(want) + 20.0) * 0x1p-53);
    if (err > worst) worst = err;
    EXPECT_LE(err, 8.0) << "x = " << x;
  }
  mpfr_clears(t, v, static_cast<mpfr_ptr>(nullptr));
  RecordProperty("worst_units", std::to_string(worst));
}

}  // namespace
