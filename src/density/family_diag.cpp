// The diagonal family: its density (O(p) a point and component) and its M-step, for mixtures and HMMs.
#include "density/family.hpp"
#include "toolkit/paths.hpp"

#include <cmath>

namespace {

using quorvel::Wide;

// Four wide groups of points advance together, so four chains of additions
// overlap; each lane is one point's sum over j in ascending order from +0.0.
// Twin: diag_forms_reference.
QV_INLINE void diag_forms_kernel_body(int n, int p, const double* XT, int ld, const double* mean,
                               const double* inv, double* q) {
  for (int l0 = 0; l0 < n; l0 += quorvel::kFamilyTile) {
    Wide s[4] = {};
    for (int j = 0; j < p; ++j) {
      const double* x = XT + static_cast<long long>(j) * ld + l0;
      const double m = mean[j], w = inv[j];
#pragma GCC unroll 4
      for (int g = 0; g < 4; ++g) {
        const Wide d = QV_LOAD(Wide, x + 8 * g) - m;
        s[g] = s[g] + (d * d) * w;
      }
    }
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) quorvel::store_vector(q + l0 + 8 * g, s[g]);
  }
}
QV_PATHS(void, diag_forms_kernel, (int n, int p, const double* XT, int ld, const double* mean,
         const double* inv, double* q), (n, p, XT, ld, mean, inv, q))

// weighted_column_sums of (r * c) * c, each sum in point order.
// Twin: diag_scatter_reference.
QV_INLINE void diag_scatter_kernel_body(int N, const double* const* X, const double* const* R, int K, int p,
                                 Matrix mu, double* D) {
  quorvel::weighted_column_sums<true>(N, X, R, K, p, mu, D);
}
QV_PATHS(void, diag_scatter_kernel, (int N, const double* const* X, const double* const* R, int K,
         int p, Matrix mu, double* D), (N, X, R, K, p, mu, D))

}  // namespace

namespace quorvel {

int diag_prepare(int K, int p, Matrix var, double* inv, double* logc) {
  const double log_2pi = std::log(6.283185307179586);
  for (int k = 0; k < K; ++k) {
    double L = 0.0;
    for (int j = 0; j < p; ++j) {
      const double v = var[k][j];
      if (!usable_variance(v)) return k + 1;
      inv[static_cast<long long>(k) * p + j] = 1.0 / v;
      L += std::log(v);
    }
    logc[k] = -0.5 * (static_cast<double>(p) * log_2pi + L);
  }
  return 0;
}

void diag_forms(int n, int p, const double* XT, int ld, const double* mean, const double* inv,
                double* q) {
  diag_forms_kernel(n, p, XT, ld, mean, inv, q);
}

void diag_scatter(const WeightedPoints& pts, int K, int p, Matrix mu, double* D) {
  diag_scatter_kernel(pts.N, pts.x, pts.r, K, p, mu, D);
}

// v = D / w entry by entry, then shrunk as the full model shrinks its
// diagonal: v * (1 - lambda), then + lambda. NaN does not shrink.
void diag_covariances(int fitted, int p, const double* D, const double* tot, double lambda, Matrix var) {
  const double keep = 1.0 - lambda;
  for (int k = 0; k < fitted; ++k)
    for (int j = 0; j < p; ++j) {
      double v = D[static_cast<long long>(k) * p + j] / tot[k];
      if (lambda > 0.0) v = v * keep + lambda;
      var[k][j] = v;
    }
}

namespace {

// One variance per dimension and component: K x p parameters, the reciprocal
// variances as constants, q = sum over j of (d_j * d_j) * (1 / v_j).
class DiagFamily : public DiagonalScatterFamily {
 public:
  int rows(int K, int) const override { return K; }
  int columns(int, int p) const override { return p; }
  long long free_parameters(long long K, long long p) const override { return K * p; }
  long long constants(int K, int p) const override { return static_cast<long long>(K) * p; }
  int prepare(int K, int p, Matrix par, double* c, double* logc) const override {
    return diag_prepare(K, p, par, c, logc);
  }
  void forms(int k, int n, int p, const double* ZT, const double* mean, const double* c,
             double* q) const override {
    diag_forms(n, p, ZT, kFamilyChunk, mean, c + static_cast<long long>(k) * p, q);
  }
  void from_scatter(int fitted, int p, const double* D, const double* tot, double lambda, Matrix par) const override {
    diag_covariances(fitted, p, D, tot, lambda, par);
  }
};

}  // namespace

const CovarianceFamily& diag_family() { return strategy_of<DiagFamily>(); }

}  // namespace quorvel
