// The stated order of the mixture emissions (density/emission_mixture.hpp), as plain loops: the state densities
// and their logarithms from the components' densities, and the weights' update from the state posteriors.
#ifndef QUORVEL_TEST_REFERENCE_MIXTURE_EMISSIONS_HPP
#define QUORVEL_TEST_REFERENCE_MIXTURE_EMISSIONS_HPP

#include "reference/reference.hpp"
#include <cmath>
#include <limits>
#include <vector>

namespace qvref {

// Row-major: d[t * K m + k m + j] the density of step t under component j of
// state k, w[k * m + j] its weight, B[t * K + k].
inline void mixture_emissions(int T, int K, int m, const std::vector<double>& d, const std::vector<double>& w,
                              std::vector<double>& B) {
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k) {
      double v = 0.0;
      for (int j = 0; j < m; ++j) v = v + w[k * m + j] * d[(t * K + k) * m + j];
      B[t * K + k] = v;
    }
}

// log B from the components' log densities: the largest of a_j = log w + log d
// (-inf when all are), then M + log of the sum of exp(a_j - M) in ascending j.
inline void mixture_log_emissions(int T, int K, int m, const std::vector<double>& logd, const std::vector<double>& w,
                                  std::vector<double>& logB) {
  const double minus_inf = -std::numeric_limits<double>::infinity();
  std::vector<double> a(m);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k) {
      double M = minus_inf;
      for (int j = 0; j < m; ++j) {
        a[j] = ref_log(w[k * m + j]) + logd[(t * K + k) * m + j];
        if (a[j] > M) M = a[j];
      }
      if (M == minus_inf) {
        logB[t * K + k] = minus_inf;
        continue;
      }
      double s = 0.0;
      for (int j = 0; j < m; ++j) s = s + ref_exp(a[j] - M);
      logB[t * K + k] = M + ref_log(s);
    }
}

// The within-state responsibilities r (T x K m) of the steps from their state
// posteriors gamma (T x K), the components' totals n over the steps in order,
// and the new weights n_kj / (sum over j of n_kj).
inline void mixture_emission_update(int T, int K, int m, const std::vector<double>& d, const std::vector<double>& w,
                                    const std::vector<double>& gamma, std::vector<double>& r, std::vector<double>& n,
                                    std::vector<double>& w_new) {
  std::vector<double> B(static_cast<std::size_t>(T) * K);
  mixture_emissions(T, K, m, d, w, B);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < m; ++j) {
        const double b = B[t * K + k];
        r[(t * K + k) * m + j] = b > 0.0 ? gamma[t * K + k] * ((w[k * m + j] * d[(t * K + k) * m + j]) / b) : 0.0;
      }
  for (int c = 0; c < K * m; ++c) {
    double s = 0.0;
    for (int t = 0; t < T; ++t) s = s + r[t * K * m + c];
    n[c] = s;
  }
  for (int k = 0; k < K; ++k) {
    double s = 0.0;
    for (int j = 0; j < m; ++j) s = s + n[k * m + j];
    for (int j = 0; j < m; ++j) w_new[k * m + j] = n[k * m + j] / s;
  }
}

// The MAP weights of each state from the components' totals n (K m, state
// k's at k m + j): (n_kj + (a - 1)) over the sum over j of those, ascending
// from +0.0; a the Dirichlet parameter of the component weights.
inline void mixture_map_weights(int K, int m, double a, const std::vector<double>& n, std::vector<double>& w_new) {
  for (int k = 0; k < K; ++k) {
    double s = 0.0;
    for (int j = 0; j < m; ++j) s = s + (n[k * m + j] + (a - 1.0));
    for (int j = 0; j < m; ++j) w_new[k * m + j] = (n[k * m + j] + (a - 1.0)) / s;
  }
}

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_MIXTURE_EMISSIONS_HPP
