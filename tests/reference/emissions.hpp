// The arithmetic order of the categorical and Poisson emissions and their products
// (src/density/emission_*.cpp): plain loops, one value at a time, that the library
// must match bit for bit. Steps are row-major: x[t * p + j].
#ifndef QUORVEL_TEST_REFERENCE_EMISSIONS_HPP
#define QUORVEL_TEST_REFERENCE_EMISSIONS_HPP

#include <cmath>
#include <vector>

#include "reference/reference.hpp"

namespace qvref {

// log x!: log 2 + ... + log x from +0.0 below 1024; above, Stirling's series at z = x + 1.
inline double log_factorial(double x) {
  if (x < 1024.0) {
    double s = 0.0;
    for (int i = 2; i <= static_cast<int>(x); ++i) s += ref_log(static_cast<double>(i));
    return s;
  }
  const double z = x + 1.0, z2 = z * z;
  const double series = 1.0 / (12.0 * z) - 1.0 / (360.0 * (z * z2)) + 1.0 / (1260.0 * (z * z2 * z2));
  return (((z - 0.5) * ref_log(z) - z) + 0.9189385332046727418) + series;
}

// A count's log density: (x log r - r) - log x!; rate 0: 0 at x = 0, -inf above.
inline double poisson_log_density(double x, double r) {
  if (r == 0.0) return x == 0.0 ? 0.0 : -HUGE_VAL;
  return (x * ref_log(r) - r) - log_factorial(x);
}

// A block as the library's hosts describe it.
struct Block {
  int kind, first, columns, setting;
};

// B[t][k] of the factors (categorical 1, Poisson 2) of a product, multiplied in block
// order into lead[t * K + k] (the lead block's densities), or from the first factor's
// density when lead is empty; the counts of a block in column order. A missing value
// (NaN) is skipped (the factor 1: 1 or log 0 when it would come first). Probabilities
// P[k + l*K] and rates R[k + j*K] per block, in the host layout.
inline std::vector<double> product_density(int T, int p, int K, const std::vector<double>& x,
                                           const std::vector<Block>& blocks, const std::vector<std::vector<double>>& par,
                                           std::vector<double> lead, bool log) {
  const bool first_sets = lead.empty();
  if (first_sets) lead.assign(static_cast<size_t>(T) * K, 0.0);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k) {
      double b = lead[t * K + k];
      bool first = first_sets;
      for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& bl = blocks[i];
        if (bl.kind == 0) continue;
        for (int j = 0; j < (bl.kind == 1 ? 1 : bl.columns); ++j) {
          const double v = x[t * p + bl.first + j];
          if (std::isnan(v)) {  // missing: the factor 1, log 0
            if (first) b = log ? 0.0 : 1.0;
            first = false;
            continue;
          }
          double d;
          if (bl.kind == 1) {
            const bool level = v >= 0.0 && v < bl.setting && v == std::floor(v);
            d = level ? (log ? ref_log(par[i][k + static_cast<int>(v) * K]) : par[i][k + static_cast<int>(v) * K])
                      : (log ? -HUGE_VAL : 0.0);
          } else {
            const bool count = v >= 0.0 && v == std::floor(v);
            const double l = count ? poisson_log_density(v, par[i][k + j * K]) : -HUGE_VAL;
            d = log ? l : (count ? ref_exp(l) : 0.0);
          }
          b = first ? d : (log ? b + d : b * d);
          first = false;
        }
      }
      lead[t * K + k] = b;
    }
  return lead;
}

// The categorical M-step of column col with L levels from the steps' posteriors
// g[t * K + k] (stacked order; a missing level, NaN, adds to none): c from +0.0 in
// step order, n = c[0] + ... + c[L-1],
// P = (c + alpha) / (n + L * alpha); host layout.
inline std::vector<double> categorical_m_step(int N, int p, int K, const std::vector<double>& x,
                                              const std::vector<double>& g, int col, int L, double alpha) {
  std::vector<double> P(static_cast<size_t>(K) * L);
  for (int k = 0; k < K; ++k) {
    std::vector<double> c(L, 0.0);
    for (int t = 0; t < N; ++t) {
      const double v = x[t * p + col];
      if (v >= 0.0 && v < L && v == std::floor(v)) c[static_cast<int>(v)] += g[t * K + k];
    }
    double n = 0.0;
    for (int l = 0; l < L; ++l) n += c[l];
    for (int l = 0; l < L; ++l) P[k + l * K] = (c[l] + alpha) / (n + static_cast<double>(L) * alpha);
  }
  return P;
}

// The Poisson M-step of columns first..first+m-1: (sum of g * x in step order) /
// (sum of g in step order), both from +0.0 over the steps where the column is
// observed (not NaN); a rate with no such weight keeps old's (host layout, as R).
inline std::vector<double> poisson_m_step(int N, int p, int K, const std::vector<double>& x,
                                          const std::vector<double>& g, int first, int m,
                                          const std::vector<double>& old = {}) {
  std::vector<double> R(static_cast<size_t>(K) * m);
  for (int k = 0; k < K; ++k) {
    for (int j = 0; j < m; ++j) {
      double s = 0.0, tot = 0.0;
      for (int t = 0; t < N; ++t) {
        const double v = x[t * p + first + j];
        if (std::isnan(v)) continue;
        s += g[t * K + k] * v;
        tot += g[t * K + k];
      }
      R[k + j * K] = tot > 0.0 || old.empty() ? s / tot : old[k + j * K];
    }
  }
  return R;
}

// The categorical M-step under a Dirichlet prior of concentrations a beside
// the pseudo-count alpha: ((c + alpha) + (a_l - 1)) / ((n + L alpha) + (A - L)),
// A the concentrations' sum from +0.0; host layout.
inline std::vector<double> categorical_map_m_step(int N, int p, int K, const std::vector<double>& x,
                                                  const std::vector<double>& g, int col, int L, double alpha,
                                                  const std::vector<double>& a) {
  std::vector<double> P(static_cast<size_t>(K) * L);
  double A = 0.0;
  for (int l = 0; l < L; ++l) A += a[l];
  for (int k = 0; k < K; ++k) {
    std::vector<double> c(L, 0.0);
    for (int t = 0; t < N; ++t) {
      const double v = x[t * p + col];
      if (v >= 0.0 && v < L && v == std::floor(v)) c[static_cast<int>(v)] += g[t * K + k];
    }
    double n = 0.0;
    for (int l = 0; l < L; ++l) n += c[l];
    const double denom = (n + static_cast<double>(L) * alpha) + (A - static_cast<double>(L));
    for (int l = 0; l < L; ++l) P[k + l * K] = ((c[l] + alpha) + (a[l] - 1.0)) / denom;
  }
  return P;
}

// The Poisson M-step under a gamma prior: (sum of g * x + (shape - 1)) / (sum of g + rate).
inline std::vector<double> poisson_map_m_step(int N, int p, int K, const std::vector<double>& x,
                                              const std::vector<double>& g, int first, int m, double shape,
                                              double rate) {
  std::vector<double> R(static_cast<size_t>(K) * m);
  for (int k = 0; k < K; ++k) {
    double tot = 0.0;
    for (int t = 0; t < N; ++t) tot += g[t * K + k];
    for (int j = 0; j < m; ++j) {
      double s = 0.0;
      for (int t = 0; t < N; ++t) s += g[t * K + k] * x[t * p + first + j];
      R[k + j * K] = (s + (shape - 1.0)) / (tot + rate);
    }
  }
  return R;
}

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_EMISSIONS_HPP
