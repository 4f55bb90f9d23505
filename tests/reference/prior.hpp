// The order of the MAP M-step of the mixture learner (learn/prior.cpp over
// the families' sums): plain loops over row-major arrays that the learner's
// MAP update must match bit for bit. Nothing of the library is used.
#ifndef QUORVEL_TEST_REFERENCE_PRIOR_HPP
#define QUORVEL_TEST_REFERENCE_PRIOR_HPP

#include <cmath>
#include <vector>

namespace qvref {

// The prior: kappa (0: no mean prior), nu, the mean (p), the scale (full and
// tied p x p row-major, diag p, spherical 1), alpha of the weights.
struct MapPriorReference {
  double kappa, nu;
  std::vector<double> mean, scale;
  double alpha;
};

// One MAP M-step of a mixture from the N x p points x and their N x K
// responsibilities r. family: 0 full, 1 diag, 2 spherical, 3 tied. Writes the
// weights (K), means (K x p) and the family's parameters (full K x p x p,
// diag K x p, spherical K, tied p x p), each as the learner states it:
//   n_k = sum_i r_ik; ybar_kj = (sum_i r_ik * x_ij) / n_k (sums from +0.0 in point order);
//   full W_kab = sum_i (r_ik * c_a) * c_b, c = x_i - ybar_k; diag D_kj = sum_i (r_ik * c_j) * c_j;
//   tied T_ab = sum_i sum_k (r_ik * c_a) * c_b, point by point and component by component, for
//     a <= b, and T_ba = T_ab;
//   c_k = (kappa * n_k) / (n_k + kappa), d = ybar_k - mean, m = kappa > 0;
//   full S = ((scale_ab + (c_k d_a) d_b) + W_ab) / ((((nu + n_k) + p) + 1) + m);
//   diag v = ((scale_j + (c_k d_j) d_j) + D_kj) / (((nu + n_k) + 2) + m);
//   spherical v = ((scale + c_k sum_j d_j d_j) + sum_j D_kj) / (((nu + n_k p) + 2) + m p);
//   tied S = ((scale_ab + sum_k (c_k d_ka) d_kb) + T_ab) / ((((nu + N) + p) + 1) + m K);
//   mean (n_k ybar_kj + kappa mean_j) / (n_k + kappa) when m;
//   weights (n_k + (alpha - 1)) times the reciprocal of their sum.
// The terms with a mean prior are left out when kappa is 0.
inline void map_m_step_reference(int family, int N, int K, int p, const std::vector<double>& x,
                                 const std::vector<double>& r, const MapPriorReference& m, std::vector<double>& w,
                                 std::vector<double>& mu, std::vector<double>& par) {
  const bool mp = m.kappa > 0.0;
  const double mflag = mp ? 1.0 : 0.0;
  std::vector<double> n(K, 0.0), yb(static_cast<size_t>(K) * p, 0.0);
  for (int k = 0; k < K; ++k) {
    double t = 0.0;
    for (int i = 0; i < N; ++i) t = t + r[static_cast<size_t>(i) * K + k];
    n[k] = t;
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int i = 0; i < N; ++i) s = s + r[static_cast<size_t>(i) * K + k] * x[static_cast<size_t>(i) * p + j];
      yb[static_cast<size_t>(k) * p + j] = s / n[k];
    }
  }
  auto cw = [&](int k) { return (m.kappa * n[k]) / (n[k] + m.kappa); };
  auto d = [&](int k, int j) { return yb[static_cast<size_t>(k) * p + j] - m.mean[j]; };
  const double P = static_cast<double>(p);
  if (family == 0) {
    par.assign(static_cast<size_t>(K) * p * p, 0.0);
    for (int k = 0; k < K; ++k)
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) {
          double W = 0.0;
          for (int i = 0; i < N; ++i) {
            const double ca = x[static_cast<size_t>(i) * p + a] - yb[static_cast<size_t>(k) * p + a];
            const double cb = x[static_cast<size_t>(i) * p + b] - yb[static_cast<size_t>(k) * p + b];
            W = W + (r[static_cast<size_t>(i) * K + k] * ca) * cb;
          }
          double v = m.scale[static_cast<size_t>(a) * p + b];
          if (mp) v = v + (cw(k) * d(k, a)) * d(k, b);
          par[(static_cast<size_t>(k) * p + a) * p + b] = (v + W) / ((((m.nu + n[k]) + P) + 1.0) + mflag);
        }
  } else if (family == 1 || family == 2) {
    std::vector<double> D(static_cast<size_t>(K) * p, 0.0);
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < p; ++j) {
        double s = 0.0;
        for (int i = 0; i < N; ++i) {
          const double c = x[static_cast<size_t>(i) * p + j] - yb[static_cast<size_t>(k) * p + j];
          s = s + (r[static_cast<size_t>(i) * K + k] * c) * c;
        }
        D[static_cast<size_t>(k) * p + j] = s;
      }
    par.assign(family == 1 ? static_cast<size_t>(K) * p : static_cast<size_t>(K), 0.0);
    for (int k = 0; k < K; ++k) {
      if (family == 1) {
        for (int j = 0; j < p; ++j) {
          double v = m.scale[j];
          if (mp) v = v + (cw(k) * d(k, j)) * d(k, j);
          par[static_cast<size_t>(k) * p + j] = (v + D[static_cast<size_t>(k) * p + j]) / (((m.nu + n[k]) + 2.0) + mflag);
        }
      } else {
        double dd = 0.0, s = 0.0;
        for (int j = 0; j < p; ++j) {
          dd = dd + d(k, j) * d(k, j);
          s = s + D[static_cast<size_t>(k) * p + j];
        }
        double v = m.scale[0];
        if (mp) v = v + cw(k) * dd;
        par[k] = (v + s) / (((m.nu + n[k] * P) + 2.0) + mflag * P);
      }
    }
  } else {
    par.assign(static_cast<size_t>(p) * p, 0.0);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        // Summed for a <= b; the entry below the diagonal is its mirror.
        const int lo = a < b ? a : b, hi = a < b ? b : a;
        double T = 0.0;
        for (int i = 0; i < N; ++i)
          for (int k = 0; k < K; ++k) {
            const double ca = x[static_cast<size_t>(i) * p + lo] - yb[static_cast<size_t>(k) * p + lo];
            const double cb = x[static_cast<size_t>(i) * p + hi] - yb[static_cast<size_t>(k) * p + hi];
            T = T + (r[static_cast<size_t>(i) * K + k] * ca) * cb;
          }
        double v = m.scale[static_cast<size_t>(a) * p + b];
        if (mp) {
          double s = 0.0;
          for (int k = 0; k < K; ++k) s = s + (cw(k) * d(k, a)) * d(k, b);
          v = v + s;
        }
        par[static_cast<size_t>(a) * p + b] = (v + T) / ((((m.nu + static_cast<double>(N)) + P) + 1.0) + mflag * K);
      }
  }
  mu = yb;
  if (mp)
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < p; ++j)
        mu[static_cast<size_t>(k) * p + j] = (n[k] * yb[static_cast<size_t>(k) * p + j] + m.kappa * m.mean[j]) / (n[k] + m.kappa);
  w.assign(K, 0.0);
  double s = 0.0;
  for (int k = 0; k < K; ++k) {
    w[k] = n[k] + (m.alpha - 1.0);
    s = s + w[k];
  }
  const double inv = 1.0 / s;
  for (int k = 0; k < K; ++k) w[k] = w[k] * inv;
}

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_PRIOR_HPP
