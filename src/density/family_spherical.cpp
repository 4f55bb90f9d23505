// The spherical family: one variance per component; its density and its M-step, for mixtures and HMMs.
#include "density/family.hpp"
#include "toolkit/paths.hpp"

#include <cmath>

namespace {

// Each lane is one point's sum of d_j * d_j over j in ascending order from
// +0.0, family_vectors<L>() vectors of points side by side.
// Reference twin: qvref::spherical_form_reference, point by point.
template <class L>
QV_INLINE void spherical_forms_body(int n, int p, const double* XT, int ld, const double* mean,
                                    double* q) {
  typedef typename L::V V;
  constexpr int G = quorvel::family_vectors<L>(), W = L::width;
  for (int l0 = 0; l0 < n; l0 += G * W) {
    V s[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) s[g] = V{};
    for (int j = 0; j < p; ++j) {
      const double* x = XT + static_cast<long long>(j) * ld + l0;
      const double m = mean[j];
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        const V d = QV_LOAD(V, x + W * g) - m;
        s[g] = s[g] + d * d;
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) quorvel::store_vector(q + l0 + W * g, s[g]);
  }
}

}  // namespace

namespace quorvel {

int spherical_prepare(int K, int p, Matrix var, double* inv, double* logc) {
  const double log_2pi = std::log(6.283185307179586);
  for (int k = 0; k < K; ++k) {
    const double v = var[k][0];
    if (!usable_variance(v)) return k + 1;
    inv[k] = 1.0 / v;
    logc[k] = -0.5 * (static_cast<double>(p) * log_2pi + static_cast<double>(p) * std::log(v));
  }
  return 0;
}

QV_PATHS(void, spherical_forms, (int n, int p, const double* XT, int ld, const double* mean, double* q),
         (n, p, XT, ld, mean, q))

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
  void from_scatter(int fitted, int p, const double* D, const double* tot, double lambda, Matrix par) const override {
    spherical_covariances(fitted, p, D, tot, lambda, par);
  }
};

}  // namespace

const CovarianceFamily& spherical_family() { return strategy_of<SphericalFamily>(); }

}  // namespace quorvel
