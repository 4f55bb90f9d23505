// The arithmetic order of the R package's reported numbers and start
// statistics (package.h, learn/criteria.cpp), as plain loops one value at a time, each
// written from its stated formula. Header-only and given the logarithm to use,
// so that the suite over the shared library, which hides the package's own
// log, can include it too.
#ifndef QUORVEL_TEST_REFERENCE_CRITERIA_HPP
#define QUORVEL_TEST_REFERENCE_CRITERIA_HPP

#include <cmath>
#include <limits>
#include <vector>

namespace qvref {

// bic = -2 loglik + df log(n); aic = -2 loglik + 2 df; icl = bic + 2 entropy.
// A NaN log-likelihood is every criterion, a NaN entropy the ICL.
template <class Log>
void criteria(const std::vector<double>& loglik, const std::vector<double>& df, double n,
              const std::vector<double>* entropy, Log log, std::vector<double>& bic, std::vector<double>& aic,
              std::vector<double>& icl) {
  const size_t m = loglik.size();
  bic.assign(m, 0.0);
  aic.assign(m, 0.0);
  icl.assign(entropy ? m : 0, 0.0);
  for (size_t i = 0; i < m; ++i) {
    if (std::isnan(loglik[i])) {
      bic[i] = aic[i] = loglik[i];
      if (entropy) icl[i] = loglik[i];
      continue;
    }
    const double minus_twice = loglik[i] * -2.0;
    const double penalty = log(n) * df[i];
    bic[i] = minus_twice + penalty;
    aic[i] = minus_twice + df[i] * 2.0;
    if (entropy) icl[i] = std::isnan((*entropy)[i]) ? (*entropy)[i] : bic[i] + (*entropy)[i] * 2.0;
  }
}

// w[i] over the sum of w, summed from +0.0 in order.
inline std::vector<double> proportions(const std::vector<double>& w) {
  double total = 0.0;
  for (double v : w) total = total + v;
  std::vector<double> out;
  for (double v : w) out.push_back(v / total);
  return out;
}

// The mean of each column of the column-major N x p X, rows summed in order.
inline std::vector<double> column_means(int N, int p, const std::vector<double>& X) {
  std::vector<double> out(p);
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int i = 0; i < N; ++i) s = s + X[i + static_cast<size_t>(N) * j];
    out[j] = s / N;
  }
  return out;
}

// Spherical: each covariance's diagonal summed in order, over p. S is p x p x K column-major.
inline std::vector<double> spherical(int K, int p, const std::vector<double>& S) {
  std::vector<double> out(K);
  for (int k = 0; k < K; ++k) {
    double s = 0.0;
    for (int j = 0; j < p; ++j) s = s + S[j + j * p + static_cast<size_t>(p) * p * k];
    out[k] = s / p;
  }
  return out;
}

// Tied: the covariances averaged with the weights over their sum, in component
// order from +0.0, then each entry and its mirror averaged.
inline std::vector<double> tied(int K, int p, const std::vector<double>& S, const std::vector<double>& weights) {
  double total = 0.0;
  for (int k = 0; k < K; ++k) total = total + weights[k];
  std::vector<double> out(static_cast<size_t>(p) * p);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double ab = 0.0, ba = 0.0;
      for (int k = 0; k < K; ++k) {
        const double w = weights[k] / total;
        ab = ab + w * S[a + b * p + static_cast<size_t>(p) * p * k];
        ba = ba + w * S[b + a * p + static_cast<size_t>(p) * p * k];
      }
      out[a + static_cast<size_t>(b) * p] = (ab + ba) / 2.0;
    }
  return out;
}

// Sequence log-likelihoods: kind 0 sums -log(scale) over the steps, kind 1 is
// the given value, kind 2 is -Inf; the total is one flat sum of every term, or
// -Inf when some sequence failed.
template <class Log>
double sequence_loglik(const std::vector<double>& scale, const std::vector<int>& lengths,
                       const std::vector<double>& given, const std::vector<int>& kind, Log log,
                       std::vector<double>& loglik) {
  std::vector<double> terms;
  loglik.assign(lengths.size(), 0.0);
  bool failed = false;
  size_t t0 = 0;
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (kind[s] == 2) {
      failed = true;
      loglik[s] = -std::numeric_limits<double>::infinity();
    } else if (kind[s] == 1) {
      loglik[s] = given[s];
      terms.push_back(given[s]);
    } else {
      double ll = 0.0;
      for (int t = 0; t < lengths[s]; ++t) {
        ll = ll - log(scale[t0 + t]);
        terms.push_back(-log(scale[t0 + t]));
      }
      loglik[s] = ll;
    }
    t0 += lengths[s];
  }
  double total = 0.0;
  for (double v : terms) total = total + v;
  return failed ? -std::numeric_limits<double>::infinity() : total;
}

// mu[j] plus the sum over k in order of Z[i][k] * R[k][j], column-major N x p Z and p x p R.
inline std::vector<double> affine_rows(int N, int p, const std::vector<double>& Z, const std::vector<double>& R,
                                       const std::vector<double>& mu) {
  std::vector<double> out(static_cast<size_t>(N) * p);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int k = 0; k < p; ++k) s = s + Z[i + static_cast<size_t>(N) * k] * R[k + static_cast<size_t>(p) * j];
      out[i + static_cast<size_t>(N) * j] = s + mu[j];
    }
  return out;
}

// The sum from +0.0 of w[i] * x[i], in order.
inline double weighted_sum(const std::vector<double>& x, const std::vector<double>& w) {
  double s = 0.0;
  for (size_t i = 0; i < x.size(); ++i) s = s + w[i] * x[i];
  return s;
}

// The weighted moments of labelled clusters (labels 1..K) of the column-major
// N x p X: each cluster's weight, its share of the total, its weighted mean
// and its covariance sum of (w d_a) d_b over its weight, every sum over its
// points in order from +0.0. Returns the first cluster of zero weight (from
// 1), or 0.
inline int weighted_clusters(const std::vector<double>& X, int N, int p, const std::vector<int>& labels, int K,
                             const std::vector<double>& w, std::vector<double>& prior, std::vector<double>& mean,
                             std::vector<double>& cov) {
  prior.assign(K, 0.0);
  mean.assign(static_cast<size_t>(K) * p, 0.0);
  cov.assign(static_cast<size_t>(K) * p * p, 0.0);
  std::vector<double> W(K, 0.0);
  for (int k = 0; k < K; ++k)
    for (int i = 0; i < N; ++i)
      if (labels[i] == k + 1) W[k] = W[k] + w[i];
  double total = 0.0;
  for (int k = 0; k < K; ++k) total = total + W[k];
  for (int k = 0; k < K; ++k) {
    if (!(W[k] > 0.0)) return k + 1;
    prior[k] = W[k] / total;
    std::vector<double> m(p);
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int i = 0; i < N; ++i)
        if (labels[i] == k + 1) s = s + w[i] * X[i + static_cast<size_t>(N) * j];
      m[j] = s / W[k];
      mean[k + static_cast<size_t>(K) * j] = m[j];
    }
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        double s = 0.0;
        for (int i = 0; i < N; ++i)
          if (labels[i] == k + 1)
            s = s + (w[i] * (X[i + static_cast<size_t>(N) * a] - m[a])) * (X[i + static_cast<size_t>(N) * b] - m[b]);
        cov[a + static_cast<size_t>(p) * b + static_cast<size_t>(p) * p * k] = s / W[k];
      }
  }
  return 0;
}

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_CRITERIA_HPP
