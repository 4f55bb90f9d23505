// The bootstrap's numbers: the alignment of a replicate's components or states
// to the original fit, the stationary weights its cost takes, and the standard
// errors, covariances and percentile limits of the replicates, in the orders
// package.h states. Plain loops over a handful of components or a few hundred
// replicates, once per bootstrap.
#include "package.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The largest K whose permutations are all tried; above it, Hungarian.
constexpr int kExhaustiveMax = 8;

// The total cost of perm, summed over i in order from +0.0.
double perm_cost(const double* cost, int K, const int* perm) {
  double s = 0.0;
  for (int i = 0; i < K; ++i) s += cost[i + static_cast<long long>(K) * perm[i]];
  return s;
}

// Every permutation in lexicographic order; the first of the lowest totals.
void assign_exhaustive(const double* cost, int K, int* best) {
  std::vector<int> perm(K);
  std::iota(perm.begin(), perm.end(), 0);
  double lowest = std::numeric_limits<double>::infinity();
  bool any = false;
  do {
    const double c = perm_cost(cost, K, perm.data());
    if (!any || c < lowest) {
      lowest = c;
      any = true;
      std::copy(perm.begin(), perm.end(), best);
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
}

// The Hungarian method with row and column potentials (shortest augmenting
// paths, rows added in order, columns scanned in order, the first of equal
// reductions taken): O(K^3).
void assign_hungarian(const double* cost, int K, int* best) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(K + 1, 0.0), v(K + 1, 0.0), minv(K + 1);
  std::vector<int> match(K + 1, 0), way(K + 1, 0);  // match[j]: the row (1-based) column j holds
  std::vector<char> used(K + 1);
  for (int i = 1; i <= K; ++i) {
    match[0] = i;
    int j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const int i0 = match[j0];
      double delta = inf;
      int j1 = 0;
      for (int j = 1; j <= K; ++j) {
        if (used[j]) continue;
        const double cur = (cost[(i0 - 1) + static_cast<long long>(K) * (j - 1)] - u[i0]) - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (int j = 0; j <= K; ++j) {
        if (used[j]) {
          u[match[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (match[j0] != 0);
    do {
      const int j1 = way[j0];
      match[j0] = match[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  for (int j = 1; j <= K; ++j) best[match[j] - 1] = j - 1;
}

}  // namespace

extern "C" {

// Reference twin: qvref::align_cost (tests/reference/bootstrap.hpp).
void qv_align_cost(double* mu0, double* mu1, int* pK, int* pp, double* w0, double* w1, int* has_w,
                   double* cost) {
  const int K = *pK, p = *pp;
  for (int j = 0; j < K; ++j) {
    for (int i = 0; i < K; ++i) {
      double s = 0.0;
      for (int d = 0; d < p; ++d) {
        const double e = mu0[i + static_cast<long long>(K) * d] - mu1[j + static_cast<long long>(K) * d];
        s += e * e;
      }
      if (*has_w) {
        const double e = w0[i] - w1[j];
        s += e * e;
      }
      cost[i + static_cast<long long>(K) * j] = s;
    }
  }
}

// Reference twin: qvref::assign (tests/reference/bootstrap.hpp).
void qv_assign(double* cost, int* pK, int* perm, double* total, int* status) {
  const int K = *pK;
  for (long long i = 0; i < static_cast<long long>(K) * K; ++i) {
    if (!std::isfinite(cost[i])) {
      *status = 1;
      *total = kNaN;
      return;
    }
  }
  std::vector<int> best(K);
  if (K <= kExhaustiveMax) assign_exhaustive(cost, K, best.data());
  else assign_hungarian(cost, K, best.data());
  *total = perm_cost(cost, K, best.data());
  for (int i = 0; i < K; ++i) perm[i] = best[i] + 1;
  *status = 0;
}

// Reference twin: qvref::stationary (tests/reference/bootstrap.hpp).
void qv_stationary(double* A, int* pK, double* out, int* status) {
  const int K = *pK;
  // Rows 0..K-2 of M pi = b: sum_i pi_i (A[i][r] - [i == r]) = 0; row K-1: sum_i pi_i = 1.
  std::vector<double> M(static_cast<size_t>(K) * K), b(K, 0.0);
  for (int r = 0; r < K; ++r) {
    for (int c = 0; c < K; ++c) {
      M[r + static_cast<size_t>(K) * c] =
          r == K - 1 ? 1.0 : A[c + static_cast<size_t>(K) * r] - (c == r ? 1.0 : 0.0);
    }
  }
  b[K - 1] = 1.0;
  bool singular = false;
  for (int c = 0; c < K && !singular; ++c) {
    int piv = c;
    for (int r = c + 1; r < K; ++r)
      if (std::fabs(M[r + static_cast<size_t>(K) * c]) > std::fabs(M[piv + static_cast<size_t>(K) * c])) piv = r;
    if (!(std::fabs(M[piv + static_cast<size_t>(K) * c]) > 1e-12)) {
      singular = true;
      break;
    }
    if (piv != c) {
      for (int k = 0; k < K; ++k) std::swap(M[c + static_cast<size_t>(K) * k], M[piv + static_cast<size_t>(K) * k]);
      std::swap(b[c], b[piv]);
    }
    const double d = M[c + static_cast<size_t>(K) * c];
    for (int r = c + 1; r < K; ++r) {
      const double f = M[r + static_cast<size_t>(K) * c] / d;
      for (int k = c; k < K; ++k) M[r + static_cast<size_t>(K) * k] -= f * M[c + static_cast<size_t>(K) * k];
      b[r] -= f * b[c];
    }
  }
  if (!singular) {
    for (int r = K - 1; r >= 0; --r) {
      double s = b[r];
      for (int k = r + 1; k < K; ++k) s -= M[r + static_cast<size_t>(K) * k] * out[k];
      out[r] = s / M[r + static_cast<size_t>(K) * r];
    }
    for (int k = 0; k < K; ++k) if (!(out[k] >= -1e-12) || !std::isfinite(out[k])) singular = true;
  }
  if (!singular) {
    *status = 0;
    return;
  }
  // A chain with no one stationary law: the average of the laws of 1000 steps from the uniform one.
  std::vector<double> cur(K, 1.0 / K), next(K), mean(K, 0.0);
  const int steps = 1000;
  for (int t = 0; t < steps; ++t) {
    for (int c = 0; c < K; ++c) {
      double s = 0.0;
      for (int i = 0; i < K; ++i) s += cur[i] * A[i + static_cast<size_t>(K) * c];
      next[c] = s;
    }
    cur.swap(next);
    for (int k = 0; k < K; ++k) mean[k] += cur[k];
  }
  for (int k = 0; k < K; ++k) out[k] = mean[k] / steps;
  *status = 1;
}

// Reference twin: qvref::replicate_moments (tests/reference/bootstrap.hpp).
void qv_replicate_moments(double* X, int* pB, int* pP, int* cols, int* pm, int* want_cov, double* mean,
                          double* se, double* cov) {
  const long long B = *pB;
  const int m = *pm;
  std::vector<double> centred(static_cast<size_t>(B) * m);
  for (int a = 0; a < m; ++a) {
    const double* x = X + B * cols[a];
    double s = 0.0;
    for (long long b = 0; b < B; ++b) s += x[b];
    const double mu = s / static_cast<double>(B);
    mean[a] = mu;
    for (long long b = 0; b < B; ++b) centred[b + B * a] = x[b] - mu;
    double q = 0.0;
    for (long long b = 0; b < B; ++b) q += centred[b + B * a] * centred[b + B * a];
    se[a] = std::sqrt(q / static_cast<double>(B - 1));
  }
  (void)pP;
  if (!*want_cov) return;
  for (int a2 = 0; a2 < m; ++a2) {
    for (int a1 = 0; a1 < m; ++a1) {
      double q = 0.0;
      for (long long b = 0; b < B; ++b) q += centred[b + B * a1] * centred[b + B * a2];
      cov[a1 + static_cast<long long>(m) * a2] = q / static_cast<double>(B - 1);
    }
  }
}

// Reference twin: qvref::percentile_limits (tests/reference/bootstrap.hpp).
void qv_percentile_limits(double* X, int* pB, int* cols, int* pm, double* level, double* lower, double* upper) {
  const long long B = *pB;
  const int m = *pm;
  const double a = (1.0 - *level) / 2.0;
  const double probs[2] = {a, 1.0 - a};
  std::vector<double> sorted(B);
  for (int c = 0; c < m; ++c) {
    const double* x = X + B * cols[c];
    bool nan = false;
    for (long long b = 0; b < B; ++b) {
      sorted[b] = x[b];
      if (std::isnan(x[b])) nan = true;
    }
    double* outs[2] = {lower + c, upper + c};
    if (nan || B < 1) {
      *outs[0] = *outs[1] = kNaN;
      continue;
    }
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < 2; ++k) {
      const double index = 1.0 + static_cast<double>(B - 1) * probs[k];
      const double lo = std::floor(index), hi = std::ceil(index);
      double q = sorted[static_cast<long long>(lo) - 1];
      const double xh = sorted[static_cast<long long>(hi) - 1];
      if (index > lo && xh != q) {
        const double h = index - lo;
        q = (1.0 - h) * q + h * xh;
      }
      *outs[k] = q;
    }
  }
}

}  // extern "C"
