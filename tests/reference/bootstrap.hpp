// The bootstrap's alignment and summaries (package.h, learn/bootstrap.cpp) as plain loops written
// from their stated formulas: the assignment by a recursive search over every permutation, in
// lexicographic order, the first of the lowest totals kept.
#ifndef QUORVEL_TEST_REFERENCE_BOOTSTRAP_HPP
#define QUORVEL_TEST_REFERENCE_BOOTSTRAP_HPP

#include <algorithm>
#include <cmath>
#include <vector>

namespace qvref {

// cost[i + K j] = sum_d (mu0[i][d] - mu1[j][d])^2 (+ (w0[i] - w1[j])^2 when w0 is given).
inline std::vector<double> align_cost(const std::vector<double>& mu0, const std::vector<double>& mu1, int K, int p,
                                      const std::vector<double>* w0, const std::vector<double>* w1) {
  std::vector<double> cost(static_cast<size_t>(K) * K);
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < K; ++j) {
      double s = 0.0;
      for (int d = 0; d < p; ++d) {
        const double e = mu0[i + K * d] - mu1[j + K * d];
        s = s + e * e;
      }
      if (w0) {
        const double e = (*w0)[i] - (*w1)[j];
        s = s + e * e;
      }
      cost[i + K * j] = s;
    }
  }
  return cost;
}

namespace detail {
inline void search(const std::vector<double>& cost, int K, std::vector<int>& perm, std::vector<bool>& taken,
                   std::vector<int>& best, double& lowest, bool& any) {
  const int i = static_cast<int>(perm.size());
  if (i == K) {
    double s = 0.0;
    for (int r = 0; r < K; ++r) s = s + cost[r + K * perm[r]];
    if (!any || s < lowest) {
      lowest = s;
      best = perm;
      any = true;
    }
    return;
  }
  for (int j = 0; j < K; ++j) {
    if (taken[j]) continue;
    taken[j] = true;
    perm.push_back(j);
    search(cost, K, perm, taken, best, lowest, any);
    perm.pop_back();
    taken[j] = false;
  }
}
}  // namespace detail

// The 0-based column of each row in the permutation of lowest total.
inline std::vector<int> assign(const std::vector<double>& cost, int K, double* total) {
  std::vector<int> perm, best;
  std::vector<bool> taken(K, false);
  double lowest = 0.0;
  bool any = false;
  detail::search(cost, K, perm, taken, best, lowest, any);
  *total = lowest;
  return best;
}

// pi with pi A = pi and sum pi = 1, by Gauss-Jordan elimination with partial pivoting on the
// augmented system (a different order from the kernel's: equal to rounding only).
inline std::vector<double> stationary(const std::vector<double>& A, int K) {
  std::vector<std::vector<double>> M(K, std::vector<double>(K + 1, 0.0));
  for (int r = 0; r < K; ++r) {
    for (int c = 0; c < K; ++c) M[r][c] = r == K - 1 ? 1.0 : A[c + K * r] - (c == r ? 1.0 : 0.0);
    M[r][K] = r == K - 1 ? 1.0 : 0.0;
  }
  for (int c = 0; c < K; ++c) {
    int piv = c;
    for (int r = c + 1; r < K; ++r) if (std::fabs(M[r][c]) > std::fabs(M[piv][c])) piv = r;
    std::swap(M[c], M[piv]);
    for (int r = 0; r < K; ++r) {
      if (r == c) continue;
      const double f = M[r][c] / M[c][c];
      for (int k = c; k <= K; ++k) M[r][k] = M[r][k] - f * M[c][k];
    }
  }
  std::vector<double> pi(K);
  for (int r = 0; r < K; ++r) pi[r] = M[r][K] / M[r][r];
  return pi;
}

// Mean, standard error and covariances of the columns cols of the B x P X, as stated.
inline void replicate_moments(const std::vector<double>& X, int B, const std::vector<int>& cols,
                              std::vector<double>& mean, std::vector<double>& se, std::vector<double>& cov) {
  const int m = static_cast<int>(cols.size());
  mean.assign(m, 0.0);
  se.assign(m, 0.0);
  cov.assign(static_cast<size_t>(m) * m, 0.0);
  for (int a = 0; a < m; ++a) {
    double s = 0.0;
    for (int b = 0; b < B; ++b) s = s + X[b + static_cast<size_t>(B) * cols[a]];
    mean[a] = s / B;
  }
  for (int a1 = 0; a1 < m; ++a1) {
    for (int a2 = 0; a2 < m; ++a2) {
      double q = 0.0;
      for (int b = 0; b < B; ++b) {
        const double d1 = X[b + static_cast<size_t>(B) * cols[a1]] - mean[a1];
        const double d2 = X[b + static_cast<size_t>(B) * cols[a2]] - mean[a2];
        q = q + d1 * d2;
      }
      cov[a1 + static_cast<size_t>(m) * a2] = q / (B - 1);
    }
    se[a1] = std::sqrt(cov[a1 + static_cast<size_t>(m) * a1]);
  }
}

// R's quantile type 7 of x at prob.
inline double percentile_limits(std::vector<double> x, double prob) {
  std::sort(x.begin(), x.end());
  const double index = 1.0 + (x.size() - 1.0) * prob;
  const size_t lo = static_cast<size_t>(std::floor(index)), hi = static_cast<size_t>(std::ceil(index));
  double q = x[lo - 1];
  if (index > static_cast<double>(lo) && x[hi - 1] != q) {
    const double h = index - static_cast<double>(lo);
    q = (1.0 - h) * q + h * x[hi - 1];
  }
  return q;
}

}  // namespace qvref

#endif
