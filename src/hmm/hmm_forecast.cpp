// What an HMM says of the steps after a sequence's end: the state probabilities h steps on
// and the moments of the predictive mixture of each future observation. For the R package only.
// Order: qvref::forecast, tests/reference/reference.hpp (these are its plain loops, on the host's
// column-major layouts).
#include "toolkit/internal.hpp"
#include "package.h"

extern "C" {

void qv_hmm_forecast(double* last, double* A, double* mu, double* sigma, int* pK, int* p_dim, int* ph,
                     double* states, double* mean, double* covariance, int* status) {
  const int K = *pK, p = *p_dim, h = *ph;
  if (K < 1 || p < 1 || h < 1) {
    *status = QV_FORECAST_BAD_SIZES;
    return;
  }
  const long long H = h, KK = K, Kp = KK * p, P = p, PP = P * p;
  for (int s = 0; s < h; ++s) {
    // The row vector of the step before times the transitions: each entry
    // its own sum over the previous states in ascending order from +0.0.
    // Step s's probability of state k sits at states[s + k * H].
    const double* prev = s == 0 ? last : states + (s - 1);
    const long long stride = s == 0 ? 1 : H;
    for (int j = 0; j < K; ++j) {
      double v = 0.0;
      for (int i = 0; i < K; ++i) v = v + prev[i * stride] * A[i + j * KK];
      states[s + j * H] = v;
    }
    // The moments of the mixture over the states of step s, in state order.
    const double* w = states + s;
    for (int a = 0; a < p; ++a) {
      double m = 0.0;
      for (int k = 0; k < K; ++k) m = m + w[k * H] * mu[k + a * KK];
      mean[s + a * H] = m;
    }
    for (int b = 0; b < p; ++b)
      for (int a = 0; a < p; ++a) {
        double c = 0.0;
        for (int k = 0; k < K; ++k) c = c + w[k * H] * (sigma[k + a * KK + b * Kp] + mu[k + a * KK] * mu[k + b * KK]);
        covariance[a + b * P + s * PP] = c - mean[s + a * H] * mean[s + b * H];
      }
  }
  *status = 0;
}

}  // extern "C"
