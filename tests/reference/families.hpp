// The definition of the covariance families' arithmetic order: plain loops
// that the fast kernels of src/density/family*.cpp, and the mixture and HMM
// learners over them, must match bit for bit. They use nothing of the
// routines they check (the HMM's recursions are qvref::forward_backward's).
#ifndef QUORVEL_TEST_REFERENCE_FAMILIES_HPP
#define QUORVEL_TEST_REFERENCE_FAMILIES_HPP

#include <cmath>
#include <cstring>
#include <vector>

#include "reference/reference.hpp"

namespace qvref {

// Row-major matrices as vectors: x[i * p + j].
using Rows = std::vector<double>;

// Order of diag_forms: q = sum over j, ascending from +0.0, of (d * d) * inv[j], d = x[j] - mean[j].
inline double diag_form_reference(int p, const double* x, const double* mean, const double* inv) {
  double q = 0.0;
  for (int j = 0; j < p; ++j) {
    const double d = x[j] - mean[j];
    q = q + (d * d) * inv[j];
  }
  return q;
}

// Order of spherical_forms, then the reciprocal: (sum over j of d * d) * inv.
inline double spherical_form_reference(int p, const double* x, const double* mean, double inv) {
  double s = 0.0;
  for (int j = 0; j < p; ++j) {
    const double d = x[j] - mean[j];
    s = s + d * d;
  }
  return s * inv;
}

// The family's log constant: -0.5 * (p log(2 pi) + sum over j of log v_j).
inline double diag_log_constant_reference(int p, const double* var) {
  double L = 0.0;
  for (int j = 0; j < p; ++j) L = L + ref_log(var[j]);
  return -0.5 * (static_cast<double>(p) * ref_log(6.283185307179586) + L);
}
inline double spherical_log_constant_reference(int p, double var) {
  return -0.5 * (static_cast<double>(p) * ref_log(6.283185307179586) + static_cast<double>(p) * ref_log(var));
}

// Order of tied_prepare: S = R'R row by row (only S's upper triangle read),
// then U = R^-1 column by column from the diagonal up; false for a pivot that
// is not a positive finite number. S, U row-major p x p; *logc the constant.
inline bool tied_inverse_factor_reference(int p, const double* S, std::vector<double>& U, double* logc) {
  std::vector<double> R(p * p, 0.0);
  double L = 0.0;
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int l = 0; l < j; ++l) s = s + R[l * p + j] * R[l * p + j];
    const double pivot = S[j * p + j] - s;
    if (!(pivot > 0.0) || !std::isfinite(pivot) || !std::isfinite(1.0 / pivot)) return false;
    R[j * p + j] = std::sqrt(pivot);
    L = L + ref_log(R[j * p + j]);
    for (int c = j + 1; c < p; ++c) {
      double t = 0.0;
      for (int l = 0; l < j; ++l) t = t + R[l * p + j] * R[l * p + c];
      R[j * p + c] = (S[j * p + c] - t) / R[j * p + j];
    }
  }
  U.assign(p * p, 0.0);
  for (int c = 0; c < p; ++c) {
    U[c * p + c] = 1.0 / R[c * p + c];
    for (int r = c - 1; r >= 0; --r) {
      double t = 0.0;
      for (int l = r + 1; l <= c; ++l) t = t + R[r * p + l] * U[l * p + c];
      U[r * p + c] = -t / R[r * p + r];
    }
  }
  *logc = -0.5 * (static_cast<double>(p) * ref_log(6.283185307179586) + 2.0 * L);
  return true;
}

// Order of the whitening: z_j = sum over l <= j, ascending from +0.0, of x_l * U[l][j].
inline void tied_whiten_reference(int p, const double* x, const std::vector<double>& U, double* z) {
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int l = 0; l <= j; ++l) s = s + x[l] * U[l * p + j];
    z[j] = s;
  }
}

// The density of component k at x: family 1 diag (var K x p), 2 spherical
// (var K), 3 tied (var the p x p covariance, the same for every k).
inline double family_density_reference(int family, int p, const double* x, const double* mean, const double* var,
                                       int k) {
  double q = 0.0, logc = 0.0;
  if (family == 3) {
    std::vector<double> U, z(p), m(p);
    tied_inverse_factor_reference(p, var, U, &logc);
    tied_whiten_reference(p, x, U, z.data());
    tied_whiten_reference(p, mean, U, m.data());
    q = 0.0;
    for (int j = 0; j < p; ++j) q = q + (z[j] - m[j]) * (z[j] - m[j]);
  } else if (family == 1) {
    std::vector<double> inv(p);
    for (int j = 0; j < p; ++j) inv[j] = 1.0 / var[k * p + j];
    q = diag_form_reference(p, x, mean, inv.data());
    logc = diag_log_constant_reference(p, var + k * p);
  } else {
    q = spherical_form_reference(p, x, mean, 1.0 / var[k]);
    logc = spherical_log_constant_reference(p, var[k]);
  }
  return ref_exp(logc - q * 0.5);
}

// The mixture E-step of a diag or spherical family, GMM_resp's order: pi by
// the reciprocal of its sum; each point's weighted densities (density * pi),
// their total in component order from +0.0, a division per responsibility,
// the log of the total. Returns the status (2 for a zero total).
inline int family_resp_reference(int family, int N, int p, int K, const Rows& X, const Rows& mu,
                                 const double* var, std::vector<double>& pi, Rows& resp,
                                 std::vector<double>& logdens, std::vector<int>& flags) {
  double s = 0.0;
  for (int k = 0; k < K; ++k) s = s + pi[k];
  const double c = 1.0 / s;
  for (int k = 0; k < K; ++k) pi[k] = pi[k] * c;
  int status = 0;
  std::vector<double> wd(K);
  for (int i = 0; i < N; ++i) {
    double total = 0.0;
    for (int k = 0; k < K; ++k) {
      wd[k] = family_density_reference(family, p, &X[i * p], &mu[k * p], var, k) * pi[k];
      total = total + wd[k];
    }
    if (total == 0.0) {
      flags[i] = 1;
      for (int k = 0; k < K; ++k) resp[i * K + k] = 0.0;
      status = 2;
    } else {
      flags[i] = 0;
      for (int k = 0; k < K; ++k) resp[i * K + k] = wd[k] / total;
    }
    logdens[i] = ref_log(total);
  }
  return status;
}

// Order of the M-step sums every family starts from: tot[k] = sum over i of
// r[i][k]; msum[k][j] = sum over i of r[i][k] * x[i][j]; points ascending from +0.0.
inline void mean_sums_reference(int N, int p, int K, const Rows& X, const Rows& R, std::vector<double>& tot,
                                Rows& msum) {
  for (int k = 0; k < K; ++k) {
    double t = 0.0;
    for (int i = 0; i < N; ++i) t = t + R[i * K + k];
    tot[k] = t;
    for (int j = 0; j < p; ++j) {
      double m = 0.0;
      for (int i = 0; i < N; ++i) m = m + R[i * K + k] * X[i * p + j];
      msum[k * p + j] = m;
    }
  }
}

// Order of diag_scatter: D[k][j] = sum over i of (r[i][k] * c) * c, c = x[i][j] - mu[k][j].
inline void diag_scatter_reference(int N, int p, int K, const Rows& X, const Rows& R, const Rows& mu, Rows& D) {
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int i = 0; i < N; ++i) {
        const double c = X[i * p + j] - mu[k * p + j];
        s = s + (R[i * K + k] * c) * c;
      }
      D[k * p + j] = s;
    }
}

// Order of tied_scatter: T[a][b] = sum over i and, within a point, over k of
// (r[i][k] * c_a) * c_b, c = x[i] - mu[k], for a <= b; T[b][a] = T[a][b].
inline void tied_scatter_reference(int N, int p, int K, const Rows& X, const Rows& R, const Rows& mu, Rows& T) {
  for (int a = 0; a < p; ++a)
    for (int b = a; b < p; ++b) {
      double s = 0.0;
      for (int i = 0; i < N; ++i)
        for (int k = 0; k < K; ++k) {
          const double ca = X[i * p + a] - mu[k * p + a], cb = X[i * p + b] - mu[k * p + b];
          s = s + (R[i * K + k] * ca) * cb;
        }
      T[a * p + b] = s;
      T[b * p + a] = s;
    }
}

// The family M-step of every component (none empty): totals, means by
// division, then diag v = D / w, spherical v = (sum over j of D) / (p * w),
// tied T / N, each shrunk when lambda > 0: times (1 - lambda), then + lambda
// on the diagonal. family: 1 diag, 2 spherical, 3 tied; cov in its shape.
inline void family_m_step_reference(int family, int N, int p, int K, const Rows& X, const Rows& R,
                                    std::vector<double>& w, Rows& mu, std::vector<double>& cov, double lambda) {
  Rows msum(K * p);
  mean_sums_reference(N, p, K, X, R, w, msum);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < p; ++j) mu[k * p + j] = msum[k * p + j] / w[k];
  const double keep = 1.0 - lambda;
  if (family == 3) {
    Rows T(p * p);
    tied_scatter_reference(N, p, K, X, R, mu, T);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        double v = T[a * p + b] / static_cast<double>(N);
        if (lambda > 0.0) {
          v = v * keep;
          if (a == b) v = v + lambda;
        }
        cov[a * p + b] = v;
      }
    return;
  }
  Rows D(K * p);
  diag_scatter_reference(N, p, K, X, R, mu, D);
  for (int k = 0; k < K; ++k) {
    if (family == 1) {
      for (int j = 0; j < p; ++j) {
        double v = D[k * p + j] / w[k];
        if (lambda > 0.0) v = v * keep + lambda;
        cov[k * p + j] = v;
      }
    } else {
      double s = 0.0;
      for (int j = 0; j < p; ++j) s = s + D[k * p + j];
      double v = s / (static_cast<double>(p) * w[k]);
      if (lambda > 0.0) v = v * keep + lambda;
      cov[k] = v;
    }
  }
}

// The family's EM, GMM_learn's loop for `updates` updates with no stop rule
// before them: each iteration the E-step (which rescales pi in place by the
// reciprocal of its sum), the training log-likelihood (the log densities
// summed in point order from +0.0) into trace, the family M-step, and pi set
// to the totals times the reciprocal of their sum; then the last E-step of the
// returned parameters. trace gets updates + 1 values.
inline void family_em_reference(int family, int N, int p, int K, const Rows& X, std::vector<double>& pi, Rows& mu,
                                std::vector<double>& cov, double lambda, int updates, std::vector<double>& trace) {
  Rows resp(N * K);
  std::vector<double> logdens(N), w(K);
  std::vector<int> flags(N);
  trace.clear();
  for (int u = 0;; ++u) {
    family_resp_reference(family, N, p, K, X, mu, cov.data(), pi, resp, logdens, flags);
    double ll = 0.0;
    for (int i = 0; i < N; ++i) ll = ll + logdens[i];
    trace.push_back(ll);
    if (u == updates) return;
    family_m_step_reference(family, N, p, K, X, resp, w, mu, cov, lambda);
    double s = 0.0;
    for (int k = 0; k < K; ++k) s = s + w[k];
    const double c = 1.0 / s;
    for (int k = 0; k < K; ++k) pi[k] = w[k] * c;
  }
}

// One family Baum-Welch update, baum_welch_update's order with the family's
// densities: each sequence's densities (family_density_reference), the scaled
// forward-backward pass, the totals (pi from each first step, transition
// counts over every pair) sequence by sequence in increasing t; the family
// M-step over the stacked steps with their posteriors; the rows of A and pi
// times the reciprocal of their sums. seqs[s] holds len[s] rows of p; A is
// K x K row-major. *ll gets the log-likelihood of the parameters it started
// from: 0.0 minus log(scale[t]) of every step, sequence by sequence in
// increasing t, in one running sum.
inline void family_baum_welch_update_reference(int family, const std::vector<Rows>& seqs, const std::vector<int>& len,
                                               int K, int p, std::vector<double>& pi, Rows& A, Rows& mu,
                                               std::vector<double>& cov, double lambda, double* ll) {
  std::vector<double> pi_acc(K, 0.0), A_acc(static_cast<std::size_t>(K) * K, 0.0), w(K);
  Rows rows, weights;
  Matrix Am = make2D(K, K);
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) Am[i][j] = A[i * K + j];
  double total_ll = 0.0;
  for (std::size_t s = 0; s < seqs.size(); ++s) {
    const int T = len[s];
    Matrix B = make2D(T, K), alpha = make2D(T, K), beta = make2D(T, K), gamma = make2D(T, K);
    Array3 xi = make3D(T > 1 ? T - 1 : 0, K, K);
    std::vector<double> scale(T);
    for (int t = 0; t < T; ++t)
      for (int k = 0; k < K; ++k) B[t][k] = family_density_reference(family, p, &seqs[s][t * p], &mu[k * p], cov.data(), k);
    forward_backward(T, K, pi.data(), Am, B, alpha, beta, scale.data(), gamma, xi);
    for (int t = 0; t < T; ++t) total_ll = total_ll - ref_log(scale[t]);
    for (int i = 0; i < K; ++i) {
      pi_acc[i] += gamma[0][i];
      for (int j = 0; j < K; ++j)
        for (int t = 0; t + 1 < T; ++t) A_acc[static_cast<std::size_t>(i) * K + j] += xi[t][i][j];
    }
    for (int t = 0; t < T; ++t) {
      rows.insert(rows.end(), &seqs[s][t * p], &seqs[s][t * p] + p);
      weights.insert(weights.end(), gamma[t], gamma[t] + K);
    }
    free3D(xi, T > 1 ? T - 1 : 0, K);
    free2D(gamma, T);
    free2D(beta, T);
    free2D(alpha, T);
    free2D(B, T);
  }
  free2D(Am, K);
  *ll = total_ll;
  const int N = static_cast<int>(rows.size()) / p;
  family_m_step_reference(family, N, p, K, rows, weights, w, mu, cov, lambda);
  for (int i = 0; i < K; ++i) {
    double row = 0.0;
    for (int j = 0; j < K; ++j) row += A_acc[i * K + j];
    for (int j = 0; j < K; ++j) A[i * K + j] = A_acc[i * K + j] * (1.0 / row);
  }
  double pis = 0.0;
  for (int i = 0; i < K; ++i) pis += pi_acc[i];
  for (int i = 0; i < K; ++i) pi[i] = pi_acc[i] * (1.0 / pis);
}

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_FAMILIES_HPP
