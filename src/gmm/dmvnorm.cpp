// The multivariate normal density of many points under one mean and covariance.
#include "toolkit/internal.hpp"

#include <cmath>

namespace {

using quorvel::Lanes;

// Eight points side by side, as two groups of four lanes.
constexpr int kPoints = quorvel::kDensityBlock;

// For each point, the residual as a row vector times the inverse (every entry
// of the product summed over k in ascending order from +0.0), then that row
// times the residual in ascending j: never a Cholesky factor or a solve.
// Eight points advance together, so no point's sums are reordered. resid holds
// p x 8 doubles of scratch; S_inv is the inverse's rows back to back. x_of(i, k)
// reads coordinate k of point i wherever the points are held.
template <typename Point>
inline __attribute__((always_inline)) void density_body(int N, int p, Point x_of, const double* mean,
                                                        const double* S_inv, double c, double* dens,
                                                        double* resid) {
  for (int i0 = 0; i0 < N; i0 += kPoints) {
    const int n = N - i0 < kPoints ? N - i0 : kPoints;
    // Lanes past the last point repeat it; their results are dropped.
    for (int l = 0; l < kPoints; ++l) {
      const int i = i0 + (l < n ? l : n - 1);
      for (int k = 0; k < p; ++k) resid[k * kPoints + l] = x_of(i, k) - mean[k];
    }
    Lanes qa = {}, qb = {};
    int j = 0;
    for (; j + 4 <= p; j += 4) {
      Lanes t0a = {}, t0b = {}, t1a = {}, t1b = {}, t2a = {}, t2b = {}, t3a = {}, t3b = {};
      for (int k = 0; k < p; ++k) {
        const Lanes da = QV_LANES(resid + k * kPoints), db = QV_LANES(resid + k * kPoints + 4);
        const double* s = S_inv + static_cast<long long>(k) * p + j;
        t0a += da * s[0];
        t0b += db * s[0];
        t1a += da * s[1];
        t1b += db * s[1];
        t2a += da * s[2];
        t2b += db * s[2];
        t3a += da * s[3];
        t3b += db * s[3];
      }
      const double* r = resid + j * kPoints;
      qa += t0a * QV_LANES(r);
      qb += t0b * QV_LANES(r + 4);
      qa += t1a * QV_LANES(r + kPoints);
      qb += t1b * QV_LANES(r + kPoints + 4);
      qa += t2a * QV_LANES(r + 2 * kPoints);
      qb += t2b * QV_LANES(r + 2 * kPoints + 4);
      qa += t3a * QV_LANES(r + 3 * kPoints);
      qb += t3b * QV_LANES(r + 3 * kPoints + 4);
    }
    for (; j < p; ++j) {
      Lanes ta = {}, tb = {};
      for (int k = 0; k < p; ++k) {
        const double s = S_inv[static_cast<long long>(k) * p + j];
        ta += QV_LANES(resid + k * kPoints) * s;
        tb += QV_LANES(resid + k * kPoints + 4) * s;
      }
      qa += ta * QV_LANES(resid + j * kPoints);
      qb += tb * QV_LANES(resid + j * kPoints + 4);
    }
    for (int l = 0; l < n; ++l) dens[i0 + l] = std::exp(-(l < 4 ? qa[l] : qb[l - 4]) * 0.5) * c;
  }
}

__attribute__((target_clones("avx2", "default")))
void density_of_rows(int N, int p, Matrix X, const double* mean, const double* S_inv, double c,
                     double* dens, double* resid) {
  density_body(N, p, [X](int i, int k) { return X[i][k]; }, mean, S_inv, c, dens, resid);
}

__attribute__((target_clones("avx2", "default")))
void density_of_columns(int N, int p, const double* X, const double* mean, const double* S_inv,
                        double c, double* dens, double* resid) {
  density_body(N, p, [X, N](int i, int k) { return X[i + static_cast<long long>(k) * N]; }, mean,
               S_inv, c, dens, resid);
}

}  // namespace

namespace quorvel {

int density_setup(int p, Matrix S, double* S_inv, double* c) {
  OwnedMatrix inv(p, p);
  cp_mat_mat(p, p, S, inv.get());
  // The determinant comes from the caller's S; the copy is only inverted.
  const double det = covmat_det(p, S);
  if (det == 0.0 || std::isinf(det)) return 1;  // zero or infinite determinant
  // A matrix can be exactly singular although its eigenvalue product is not
  // zero: that is a rejected covariance too.
  if (covmat_inverse_inplace(p, inv.get()) != 0) return 1;
  const double P = std::pow(6.283185307179586, static_cast<double>(p) * 0.5);
  const double R = std::sqrt(det);
  *c = 1.0 / (P * R);  // one reciprocal; each density multiplies by it
  for (int k = 0; k < p; ++k) cp_vec_vec(p, inv[k], S_inv + static_cast<long long>(k) * p);
  return 0;
}

void density_rows(int N, int p, Matrix X, const double* mean, const double* S_inv, double c,
                  double* dens, double* resid) {
  density_of_rows(N, p, X, mean, S_inv, c, dens, resid);
}

void density_columns(int N, int p, const double* X, const double* mean, const double* S_inv,
                     double c, double* dens, double* resid) {
  density_of_columns(N, p, X, mean, S_inv, c, dens, resid);
}

}  // namespace quorvel

extern "C" {

int dmvnorm(int N, int p, Matrix X, Vector mean, Matrix S, double* dens) {
  quorvel::OwnedVector S_inv(p * p);
  double c;
  // A rejected covariance leaves dens untouched.
  if (quorvel::density_setup(p, S, S_inv.get(), &c) != 0) return 1;
  quorvel::OwnedVector resid(p * quorvel::kDensityBlock);
  quorvel::density_rows(N, p, X, mean, S_inv.get(), c, dens, resid.get());
  return 0;
}

}  // extern "C"
