// The diagonal family: its density (O(p) a point and component) and its M-step, for mixtures and HMMs.
#include "toolkit/math.hpp"
#include "density/family.hpp"
#include "toolkit/paths.hpp"

#include <cmath>

namespace {

// squared_forms with the reciprocal variances as weights.
// Reference twin: qvref::diag_form_reference, point by point.
template <class L>
QV_INLINE void diag_forms_body(int n, int p, const double* XT, int ld, const double* mean,
                               const double* inv, double* q) {
  quorvel::squared_forms<L, true>(n, p, XT, ld, mean, inv, q);
}

// row_squared_forms with the reciprocal variances by coordinate as weights.
// Reference twin: qvref::diag_form_reference, point by point.
template <class L>
QV_INLINE void diag_row_forms_body(int n, int K, int p, const double* const* x, const double* muT,
                                   const double* invT, double* Q) {
  quorvel::row_squared_forms<L, true, false>(n, K, p, x, muT, invT, Q);
}

// weighted_column_sums of (r * c) * c, each sum in point order.
// Reference twin: qvref::diag_scatter_reference.
template <class L>
QV_INLINE void diag_scatter_body(const quorvel::WeightedPoints& pts, int K, int p, Matrix mu, double* D) {
  quorvel::weighted_column_sums<L, true>(pts.N, pts.x, pts.r, K, p, mu, D);
}

}  // namespace

namespace quorvel {

int diag_prepare(int K, int p, Matrix var, double* inv, double* logc) {
  const double log_2pi = quorvel::math_log(6.283185307179586);
  for (int k = 0; k < K; ++k) {
    double L = 0.0;
    for (int j = 0; j < p; ++j) {
      const double v = var[k][j];
      if (!usable_variance(v)) return k + 1;
      inv[static_cast<long long>(k) * p + j] = 1.0 / v;
      L += quorvel::math_log(v);
    }
    logc[k] = -0.5 * (static_cast<double>(p) * log_2pi + L);
  }
  return 0;
}

QV_PATHS(void, diag_forms, (int n, int p, const double* XT, int ld, const double* mean, const double* inv, double* q),
         (n, p, XT, ld, mean, inv, q))

QV_PATHS(void, diag_row_forms, (int n, int K, int p, const double* const* x, const double* muT, const double* invT,
         double* Q), (n, K, p, x, muT, invT, Q))

QV_PATHS(void, diag_scatter, (const WeightedPoints& pts, int K, int p, Matrix mu, double* D), (pts, K, p, mu, D))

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
  int row_constants(int K, int p) const override { return K * p; }
  // invT[j K + k] = inv[k p + j].
  void prepare_rows(int K, int p, const double* c, double* cT) const override {
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < p; ++j) cT[static_cast<long long>(j) * K + k] = c[static_cast<long long>(k) * p + j];
  }
  void row_forms(int n, int K, int p, const double* const* x, const double* muT, const double* cT,
                 double* Q) const override {
    diag_row_forms(n, K, p, x, muT, cT, Q);
  }
  void from_scatter(int fitted, int p, const double* D, const double* tot, double lambda, Matrix par) const override {
    diag_covariances(fitted, p, D, tot, lambda, par);
  }
};

}  // namespace

QV_FAMILY(DiagFamily, "diag", 1);

}  // namespace quorvel
