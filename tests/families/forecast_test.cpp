// The forecast of an HMM's next steps: the entry against its plain twin in
// reference/, bit for bit, over shapes of one and many states, dimensions and
// steps; symmetric covariances; sizes refused. Linked with the static library
// only: the entry is hidden in the shared one.
#include <vector>

#include "package.h"
#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::Cube;
using qvtest::Lcg;
using qvtest::Mat;
using qvtest::SameBits;

TEST(Forecast, MatchesTheReferenceOrderBitForBit) {
  struct Case {
    int K, p, h;
  };
  for (const Case c : {Case{1, 1, 1}, Case{2, 1, 5}, Case{3, 2, 4}, Case{5, 3, 12}, Case{9, 4, 30}}) {
    const int K = c.K, p = c.p, h = c.h;
    Lcg rng(40 + K * 7 + p);
    // Host layouts, and the row-pointer shapes of the same numbers.
    std::vector<double> last(K), A(K * K), mu(K * p), sigma(K * p * p);
    Mat Am(K, K), mum(K, p);
    Cube sigmam(K, p, p);
    double total = 0.0;
    for (double& w : last) total += w = rng.uniform() + 0.01;
    for (double& w : last) w /= total;
    for (int i = 0; i < K; ++i) {
      double t = 0.0;
      for (int j = 0; j < K; ++j) t += A[i + j * K] = rng.uniform() + (i == j ? 2.0 : 0.05);
      for (int j = 0; j < K; ++j) Am[i][j] = A[i + j * K] /= t;
    }
    for (int k = 0; k < K; ++k)
      for (int a = 0; a < p; ++a) mum[k][a] = mu[k + a * K] = 3.0 * rng.normal();
    for (int k = 0; k < K; ++k) {
      Mat S(p, p);
      qvtest::random_spd(rng, p, S);
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) sigmam[k][a][b] = sigma[k + a * K + b * K * p] = a >= b ? S[a][b] : S[b][a];
    }
    std::vector<double> states(h * K, -1.0), mean(h * p, -1.0), cov(h * p * p, -1.0);
    int Kv = K, pv = p, hv = h, status = -1;
    qv_hmm_forecast(last.data(), A.data(), mu.data(), sigma.data(), &Kv, &pv, &hv, states.data(), mean.data(),
                    cov.data(), &status);
    ASSERT_EQ(status, 0);
    Mat ws(h, K), ms(h, p);
    Cube cs(h, p, p);
    qvref::forecast(K, p, h, last.data(), Am, mum, sigmam, ws, ms, cs);
    for (int s = 0; s < h; ++s) {
      for (int k = 0; k < K; ++k)
        ASSERT_TRUE(SameBits(states[s + k * h], ws[s][k])) << "K = " << K << ", s = " << s << ", k = " << k;
      for (int a = 0; a < p; ++a) {
        ASSERT_TRUE(SameBits(mean[s + a * h], ms[s][a])) << "K = " << K << ", s = " << s;
        for (int b = 0; b < p; ++b) {
          ASSERT_TRUE(SameBits(cov[a + b * p + s * p * p], cs[s][a][b])) << "K = " << K << ", s = " << s;
          // A symmetric mixture of symmetric covariances, entry by entry.
          EXPECT_TRUE(SameBits(cov[a + b * p + s * p * p], cov[b + a * p + s * p * p]));
        }
      }
    }
  }
}

TEST(Forecast, OneStateForecastsItsOwnMoments) {
  // w stays 1: the mean is the state's and the covariance S + mu mu' - mu mu'.
  double last = 1.0, A = 1.0, mu[2] = {0.5, -2.0}, sigma[4] = {2.0, 0.25, 0.25, 1.0};
  int K = 1, p = 2, h = 3, status = -1;
  std::vector<double> states(3), mean(6), cov(12);
  qv_hmm_forecast(&last, &A, mu, sigma, &K, &p, &h, states.data(), mean.data(), cov.data(), &status);
  ASSERT_EQ(status, 0);
  for (int s = 0; s < h; ++s) {
    EXPECT_EQ(states[s], 1.0);
    EXPECT_EQ(mean[s], 0.5);
    EXPECT_EQ(mean[s + h], -2.0);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(cov[i + s * 4], (sigma[i] + mu[i % 2] * mu[i / 2]) - mu[i % 2] * mu[i / 2]);
  }
}

TEST(Forecast, RefusesSizesBelowOne) {
  double x[4] = {1.0, 1.0, 1.0, 1.0};
  double out[4] = {-1.0, -1.0, -1.0, -1.0};
  struct Case {
    int K, p, h;
  };
  for (const Case c : {Case{0, 1, 1}, Case{1, 0, 1}, Case{1, 1, 0}, Case{1, 1, -3}}) {
    int K = c.K, p = c.p, h = c.h, status = -1;
    qv_hmm_forecast(x, x, x, x, &K, &p, &h, out, out, out, &status);
    EXPECT_EQ(status, QV_FORECAST_BAD_SIZES);
    EXPECT_EQ(out[0], -1.0);
  }
}

}  // namespace
