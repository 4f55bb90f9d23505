// The classifiers' class posteriors from log scores, for the R package only.
#include "toolkit/math.hpp"
#include "toolkit/internal.hpp"

#include <cmath>
#include <limits>

#include "package.h"

extern "C" {

// Shifting every score by the row's largest keeps the largest term of the sum
// at exp(0) = 1, so a row far from every class (log densities of -1e5, say)
// still gets posteriors: the linear-space densities would all be 0.
void qv_log_posterior(double* L, double* prior, int* pN, int* pK, double* posterior, double* lognorm,
                      int* cls, int* flags) {
  const int N = *pN, K = *pK;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const quorvel::CallMath math = quorvel::call_math();
  for (int i = 0; i < N; ++i) {
    double m = -inf;
    int arg = -1;
    bool bad = false;
    // posterior holds the scores a_k until the row's largest is known.
    for (int k = 0; k < K; ++k) {
      const long long at = i + static_cast<long long>(k) * N;
      const double a = math.log(prior[k]) + L[at];
      posterior[at] = a;
      if (std::isnan(a) || a == inf) bad = true;
      // Strictly greater wins, so a tie keeps the lower class.
      if (a > m) {
        m = a;
        arg = k;
      }
    }
    if (bad || arg < 0) {
      flags[i] = bad ? 2 : 1;
      cls[i] = 0;
      lognorm[i] = nan;
      for (int k = 0; k < K; ++k) posterior[i + static_cast<long long>(k) * N] = nan;
      continue;
    }
    double s = 0.0;
    for (int k = 0; k < K; ++k) {
      const long long at = i + static_cast<long long>(k) * N;
      posterior[at] = math.exp(posterior[at] - m);
      s += posterior[at];
    }
    // A division per entry, as the mixtures' responsibilities are normalised.
    for (int k = 0; k < K; ++k) posterior[i + static_cast<long long>(k) * N] /= s;
    lognorm[i] = m + math.log(s);
    cls[i] = arg + 1;
    flags[i] = 0;
  }
}

}  // extern "C"
