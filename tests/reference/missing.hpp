// The arithmetic order of the mixtures' EM over rows with missing values (density/marginal.hpp,
// gmm/gmm_missing.cpp), as plain loops over one row and one component at a time.
#ifndef QUORVEL_TEST_REFERENCE_MISSING_HPP
#define QUORVEL_TEST_REFERENCE_MISSING_HPP

#include <cmath>
#include <map>
#include <vector>

#include "reference/families.hpp"

namespace qvref {

// A component's full covariance, row-major, from a family's parameters in the
// families' shapes (full: K p x p row-major blocks; diag: K x p; spherical:
// K; tied: p x p).
inline std::vector<double> missing_full_cov(int family, int p, int k, const std::vector<double>& cov) {
  std::vector<double> S(p * p, 0.0);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      if (family == 0) S[a * p + b] = cov[(k * p + a) * p + b];
      else if (family == 3) S[a * p + b] = cov[a * p + b];
      else if (a == b) S[a * p + b] = family == 1 ? cov[k * p + a] : cov[k];
    }
  return S;
}

// One pattern under one component: observed and missing coordinates
// ascending, the inverse factor U of S_oo (tied_prepare's), its constant, W =
// S_mo U and C = S_mm - W W'.
struct MissingBlock {
  std::vector<int> o, m;
  std::vector<double> U, W, C;
  double logc = 0.0;
  bool ok = true;
};

inline MissingBlock missing_block(int p, const std::vector<bool>& seen, const std::vector<double>& S) {
  MissingBlock b;
  for (int j = 0; j < p; ++j) (seen[j] ? b.o : b.m).push_back(j);
  const int o = static_cast<int>(b.o.size()), m = static_cast<int>(b.m.size());
  if (o > 0) {
    std::vector<double> Soo(o * o);
    for (int a = 0; a < o; ++a)
      for (int c = 0; c < o; ++c) Soo[a * o + c] = S[b.o[a] * p + b.o[c]];
    b.ok = tied_inverse_factor_reference(o, Soo.data(), b.U, &b.logc);
  }
  b.W.assign(m * o, 0.0);
  b.C.assign(m * m, 0.0);
  for (int a = 0; a < m; ++a)
    for (int c = 0; c < o; ++c) {
      double v = 0.0;
      for (int l = 0; l < o; ++l) v = v + S[b.m[a] * p + b.o[l]] * b.U[l * o + c];
      b.W[a * o + c] = v;
    }
  for (int a = 0; a < m; ++a)
    for (int c = 0; c < m; ++c) {
      double v = 0.0;
      for (int l = 0; l < o; ++l) v = v + b.W[a * o + l] * b.W[c * o + l];
      b.C[a * m + c] = S[b.m[a] * p + b.m[c]] - v;
    }
  return b;
}

// The log density of row x's observed block: z_j = sum over l <= j of d_l U[l][j] (d = x_o - mu_o), q the sum of
// z_j^2, logc - q * 0.5; z kept for the conditional mean.
inline double missing_log_density(const MissingBlock& b, const double* x, const double* mu, std::vector<double>& z) {
  const int o = static_cast<int>(b.o.size());
  z.assign(o, 0.0);
  if (o == 0) return 0.0;
  double q = 0.0;
  for (int j = 0; j < o; ++j) {
    double s = 0.0;
    for (int l = 0; l <= j; ++l) s = s + (x[b.o[l]] - mu[b.o[l]]) * b.U[l * o + j];
    z[j] = s;
    q = q + s * s;
  }
  return b.logc - q * 0.5;
}

// The rows' patterns in the order of their first row.
inline std::vector<int> missing_patterns(int N, int p, const Rows& X, std::vector<std::vector<bool>>& masks) {
  std::map<std::vector<bool>, int> seen;
  std::vector<int> of(N);
  masks.clear();
  for (int i = 0; i < N; ++i) {
    std::vector<bool> mk(p);
    for (int j = 0; j < p; ++j) mk[j] = !std::isnan(X[i * p + j]);
    auto f = seen.find(mk);
    if (f == seen.end()) {
      f = seen.emplace(mk, static_cast<int>(masks.size())).first;
      masks.push_back(mk);
    }
    of[i] = f->second;
  }
  return of;
}

// The E-step: pi times the reciprocal of its sum, then per row l_k = log(pi_k) + log density, M their first
// largest, s = the sum of exp(l_k - M), resp exp(l_k - M) / s, logdens M + log(s); a row with nothing observed
// has resp pi and logdens 0. The exponential and the logarithms are those of the math under test (ref_exp,
// ref_log), for every family.
inline void missing_resp_reference(int family, int N, int p, int K, const Rows& X, const Rows& mu,
                                   const std::vector<double>& cov, std::vector<double>& pi, Rows& resp,
                                   std::vector<double>& logdens) {
  double sp = 0.0;
  for (int k = 0; k < K; ++k) sp = sp + pi[k];
  const double c = 1.0 / sp;
  for (int k = 0; k < K; ++k) pi[k] = pi[k] * c;
  std::vector<std::vector<bool>> masks;
  const std::vector<int> of = missing_patterns(N, p, X, masks);
  resp.assign(N * K, 0.0);
  logdens.assign(N, 0.0);
  std::vector<double> z, l(K);
  for (int i = 0; i < N; ++i) {
    const std::vector<bool>& mk = masks[of[i]];
    bool any = false;
    for (int j = 0; j < p; ++j) any = any || mk[j];
    if (!any) {
      for (int k = 0; k < K; ++k) resp[i * K + k] = pi[k];
      continue;
    }
    double M = -INFINITY;
    for (int k = 0; k < K; ++k) {
      const MissingBlock b = missing_block(p, mk, missing_full_cov(family, p, k, cov));
      l[k] = ref_log(pi[k]) + missing_log_density(b, &X[i * p], &mu[k * p], z);
      if (l[k] > M) M = l[k];
    }
    double s = 0.0;
    for (int k = 0; k < K; ++k) {
      l[k] = ref_exp(l[k] - M);
      s = s + l[k];
    }
    for (int k = 0; k < K; ++k) resp[i * K + k] = l[k] / s;
    logdens[i] = M + ref_log(s);
  }
}

// The M-step of each component from the parameters of the E-step (mu, cov), then the family's covariances; w gets
// the totals. Rows in order: the totals, the pattern totals and the mean sums of the rows with their missing
// block at its conditional mean mu_m + W z; the means; the scatter (r c_a) c_b of the upper triangle (the
// diagonal only for diag and spherical); pattern by pattern, + v_t C; the lower triangle mirrored.
inline void missing_m_step_reference(int family, int N, int p, int K, const Rows& X, const Rows& R, Rows& mu,
                                     std::vector<double>& cov, std::vector<double>& w, double lambda) {
  std::vector<std::vector<bool>> masks;
  const std::vector<int> of = missing_patterns(N, p, X, masks);
  const int P = static_cast<int>(masks.size());
  const bool full = family == 0 || family == 3;
  Rows A(K * p * p, 0.0), mean(K * p, 0.0);
  w.assign(K, 0.0);
  std::vector<double> z;
  for (int k = 0; k < K; ++k) {
    std::vector<MissingBlock> blocks;
    for (int t = 0; t < P; ++t) blocks.push_back(missing_block(p, masks[t], missing_full_cov(family, p, k, cov)));
    std::vector<double> v(P, 0.0);
    Rows xhat(N * p);
    for (int i = 0; i < N; ++i) {
      const double r = R[i * K + k];
      const MissingBlock& b = blocks[of[i]];
      w[k] = w[k] + r;
      v[of[i]] = v[of[i]] + r;
      for (int j = 0; j < p; ++j) xhat[i * p + j] = X[i * p + j];
      if (!b.m.empty()) {
        missing_log_density(b, &X[i * p], &mu[k * p], z);
        for (size_t a = 0; a < b.m.size(); ++a) {
          double s = 0.0;
          for (size_t l = 0; l < b.o.size(); ++l) s = s + b.W[a * b.o.size() + l] * z[l];
          xhat[i * p + b.m[a]] = family == 1 || family == 2 ? mu[k * p + b.m[a]] : mu[k * p + b.m[a]] + s;
        }
      }
      for (int j = 0; j < p; ++j) mean[k * p + j] = mean[k * p + j] + r * xhat[i * p + j];
    }
    for (int j = 0; j < p; ++j) mean[k * p + j] = mean[k * p + j] / w[k];
    double* Ak = &A[k * p * p];
    for (int i = 0; i < N; ++i) {
      const double r = R[i * K + k];
      for (int a = 0; a < p; ++a) {
        const double ca = xhat[i * p + a] - mean[k * p + a];
        for (int c = a; c < p; ++c) {
          if (!full && c != a) continue;
          const double cc = xhat[i * p + c] - mean[k * p + c];
          Ak[a * p + c] = Ak[a * p + c] + (r * ca) * cc;
        }
      }
    }
    for (int t = 0; t < P; ++t) {
      const MissingBlock& b = blocks[t];
      const int m = static_cast<int>(b.m.size());
      for (int a = 0; a < m; ++a)
        for (int c = a; c < m; ++c) {
          if (!full && c != a) continue;
          Ak[b.m[a] * p + b.m[c]] = Ak[b.m[a] * p + b.m[c]] + v[t] * b.C[a * m + c];
        }
    }
    for (int a = 0; a < p; ++a)
      for (int c = 0; c < a; ++c) Ak[a * p + c] = Ak[c * p + a];
  }
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < p; ++j) mu[k * p + j] = mean[k * p + j];
  const double keep = 1.0 - lambda;
  if (family == 0) {
    for (int k = 0; k < K; ++k)
      for (int a = 0; a < p; ++a)
        for (int c = 0; c < p; ++c) {
          double s = A[(k * p + a) * p + c] / w[k];
          if (lambda > 0.0) s = s * keep;
          if (lambda > 0.0 && a == c) s = s + lambda;
          cov[(k * p + a) * p + c] = s;
        }
  } else if (family == 1) {
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < p; ++j) {
        double s = A[(k * p + j) * p + j] / w[k];
        if (lambda > 0.0) s = s * keep + lambda;
        cov[k * p + j] = s;
      }
  } else if (family == 2) {
    for (int k = 0; k < K; ++k) {
      double s = 0.0;
      for (int j = 0; j < p; ++j) s = s + A[(k * p + j) * p + j];
      double u = s / (static_cast<double>(p) * w[k]);
      if (lambda > 0.0) u = u * keep + lambda;
      cov[k] = u;
    }
  } else {
    for (int e = 0; e < p * p; ++e) {
      double s = 0.0;
      for (int k = 0; k < K; ++k) s = s + A[k * p * p + e];
      double u = s / static_cast<double>(N);
      if (lambda > 0.0) u = u * keep;
      if (lambda > 0.0 && e / p == e % p) u = u + lambda;
      cov[e] = u;
    }
  }
}

// The EM loop of the mixture learner over these steps, as family_em_reference's.
inline void missing_em_reference(int family, int N, int p, int K, const Rows& X, std::vector<double>& pi, Rows& mu,
                                 std::vector<double>& cov, double lambda, int updates, std::vector<double>& trace) {
  Rows resp;
  std::vector<double> logdens, w;
  trace.clear();
  for (int u = 0;; ++u) {
    missing_resp_reference(family, N, p, K, X, mu, cov, pi, resp, logdens);
    double ll = 0.0;
    for (int i = 0; i < N; ++i) ll = ll + logdens[i];
    trace.push_back(ll);
    if (u == updates) return;
    missing_m_step_reference(family, N, p, K, X, resp, mu, cov, w, lambda);
    double s = 0.0;
    for (int k = 0; k < K; ++k) s = s + w[k];
    const double c = 1.0 / s;
    for (int k = 0; k < K; ++k) pi[k] = w[k] * c;
  }
}

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_MISSING_HPP
