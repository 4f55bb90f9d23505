// The entropy of a hard classification, for the ICL of the fits' model choice.
#include "toolkit/math.hpp"
#include "toolkit/internal.hpp"

#include <cmath>
#include <limits>

#include "package.h"

extern "C" {

// ICL penalises a fit by how unsure its classification is. The term is the
// log-posterior of the class each point is given (the first of equal largest
// ones), summed over the points in their order from +0.0: the completed
// log-likelihood's entropy at the MAP labels, which mclust's icl() also uses.
void qv_classification_entropy(double* z, int* pN, int* pK, double* entropy, int* status) {
  const int N = *pN, K = *pK;
  if (N < 0 || K < 1) {
    *entropy = std::numeric_limits<double>::quiet_NaN();
    *status = 2;
    return;
  }
  const quorvel::CallMath math = quorvel::call_math();
  double s = 0.0;
  for (int i = 0; i < N; ++i) {
    double m = z[i];
    for (int k = 0; k < K; ++k) {
      const double v = z[i + static_cast<long long>(k) * N];
      // NaN fails both comparisons, so it needs its own test.
      if (!(v >= 0.0 && v <= 1.0)) {
        *entropy = std::numeric_limits<double>::quiet_NaN();
        *status = 1;
        return;
      }
      // Strictly greater wins, so a tie keeps the lower class.
      if (v > m) m = v;
    }
    if (m > 0.0) s += math.log(m);
  }
  // 0.0 - s rather than -s: a classification without doubt has entropy +0, not -0.
  *entropy = 0.0 - s;
  *status = 0;
}

}  // extern "C"
