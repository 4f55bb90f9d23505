// The spherical family: one variance per component; its density and its M-step, for mixtures and HMMs.
#include "toolkit/math.hpp"
#include "density/family.hpp"
#include "toolkit/paths.hpp"

#include <cmath>

namespace {

// squared_forms unweighted: each lane one point's sum of d_j * d_j.
// Reference twin: qvref::spherical_form_reference, point by point.
template <class L>
QV_INLINE void spherical_forms_body(int n, int p, const double* XT, int ld, const double* mean,
                                    double* q) {
  quorvel::squared_forms<L, false>(n, p, XT, ld, mean, nullptr, q);
}

// row_squared_forms unweighted, each sum then times its component's
// reciprocal variance.
// Reference twin: qvref::spherical_form_reference, point by point.
template <class L>
QV_INLINE void spherical_row_forms_body(int n, int K, int p, const double* const* x, const double* muT,
                                        const double* inv, double* Q) {
  quorvel::row_squared_forms<L, false, true>(n, K, p, x, muT, inv, Q);
}

}  // namespace

namespace quorvel {

int spherical_prepare(int K, int p, Matrix var, double* inv, double* logc) {
  const double log_2pi = quorvel::math_log(6.283185307179586);
  for (int k = 0; k < K; ++k) {
    const double v = var[k][0];
    if (!usable_variance(v)) return k + 1;
    inv[k] = 1.0 / v;
    logc[k] = -0.5 * (static_cast<double>(p) * log_2pi + static_cast<double>(p) * quorvel::math_log(v));
  }
  return 0;
}

QV_PATHS(void, spherical_forms, (int n, int p, const double* XT, int ld, const double* mean, double* q),
         (n, p, XT, ld, mean, q))

QV_PATHS(void, spherical_row_forms, (int n, int K, int p, const double* const* x, const double* muT,
         const double* inv, double* Q), (n, K, p, x, muT, inv, Q))

// The diagonal family's sums D, pooled over the dimensions in ascending j
// from +0.0, then divided by p times the total: the mean of the diagonal
// variances. Shrunk as a diagonal entry of the full model.
void spherical_covariances(int fitted, int p, const double* D, const double* tot, double lambda, Matrix var) {
  const double keep = 1.0 - lambda;
  for (int k = 0; k < fitted; ++k) {
    double s = 0.0;
    for (int j = 0; j < p; ++j) s += D[static_cast<long long>(k) * p + j];
    double v = s / (static_cast<double>(p) * tot[k]);
    if (lambda > 0.0) v = v * keep + lambda;
    var[k][0] = v;
  }
}

namespace {

// One variance per component: K x 1 parameters, the reciprocal variances as
// constants, q = (sum over j of d_j * d_j) * (1 / v).
class SphericalFamily : public DiagonalScatterFamily {
 public:
  int rows(int K, int) const override { return K; }
  int columns(int, int) const override { return 1; }
  long long free_parameters(long long K, long long) const override { return K; }
  long long constants(int K, int) const override { return K; }
  int prepare(int K, int p, Matrix par, double* c, double* logc) const override {
    return spherical_prepare(K, p, par, c, logc);
  }
  void forms(int k, int n, int p, const double* ZT, const double* mean, const double* c,
             double* q) const override {
    spherical_forms(n, p, ZT, kFamilyChunk, mean, q);
    const double inv = c[k];
    for (int l = 0; l < n; ++l) q[l] = q[l] * inv;
  }
  int row_constants(int K, int) const override { return K; }
  void prepare_rows(int K, int, const double* c, double* cT) const override {
    for (int k = 0; k < K; ++k) cT[k] = c[k];
  }
  void row_forms(int n, int K, int p, const double* const* x, const double* muT, const double* cT,
                 double* Q) const override {
    spherical_row_forms(n, K, p, x, muT, cT, Q);
  }
  void from_scatter(int fitted, int p, const double* D, const double* tot, double lambda, Matrix par) const override {
    spherical_covariances(fitted, p, D, tot, lambda, par);
  }
  // out[k] = (S_k[0][0] + S_k[1][1] + ... from +0.0) / p: the mean of each
  // covariance's variances.
  // Reference twin: qvref::spherical (tests/reference/criteria.hpp).
  bool project_full(int K, int p, const double* S, const double*, double* out) const override {
    const long long pp2 = static_cast<long long>(p) * p;
    for (int k = 0; k < K; ++k) {
      const double* Sk = S + pp2 * k;
      double s = 0.0;
      for (int j = 0; j < p; ++j) s += Sk[j + static_cast<long long>(j) * p];
      out[k] = s / static_cast<double>(p);
    }
    return true;
  }
};

}  // namespace

QV_FAMILY(SphericalFamily, "spherical", 2);

}  // namespace quorvel
