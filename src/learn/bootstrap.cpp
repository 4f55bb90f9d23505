// The bootstrap's numbers: the alignment of a replicate's components or states
// to the original fit, the stationary weights its cost takes, and the standard
// errors, covariances and percentile limits of the replicates, in the orders
// package.h states. Plain loops over a handful of components or a few hundred
// replicates, once per bootstrap.
#include "package.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "toolkit/internal.hpp"

// Scratch is the library's own (take_memory, malloc): no standard container
// or algorithm, whose template instances would land in the package's dynamic
// symbol table.

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// count elements of T from take_memory, released on every return path.
template <typename T>
class Scratch {
 public:
  explicit Scratch(long long count) : p_(static_cast<T*>(quorvel::take_memory(count, sizeof(T)))) {}
  ~Scratch() { std::free(p_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* get() const { return p_; }
  T& operator[](long long i) const { return p_[i]; }

 private:
  T* p_;
};

// The next permutation in lexicographic order; false after the last.
bool next_permutation(int* a, int n) {
  int i = n - 2;
  while (i >= 0 && a[i] >= a[i + 1]) --i;
  if (i < 0) return false;
  int j = n - 1;
  while (a[j] <= a[i]) --j;
  int t = a[i]; a[i] = a[j]; a[j] = t;
  for (int l = i + 1, r = n - 1; l < r; ++l, --r) {
    t = a[l]; a[l] = a[r]; a[r] = t;
  }
  return true;
}

// A total order of the doubles that hold no NaN: -0.0 before +0.0, so the
// sorted column is one sequence of bits whatever the sort.
bool before(double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); }

void sift_down(double* x, long long root, long long n) {
  for (;;) {
    long long child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && before(x[child], x[child + 1])) ++child;
    if (!before(x[root], x[child])) return;
    const double t = x[root]; x[root] = x[child]; x[child] = t;
    root = child;
  }
}

// Heap sort, ascending in before()'s order.
void sort_values(double* x, long long n) {
  for (long long i = n / 2 - 1; i >= 0; --i) sift_down(x, i, n);
  for (long long end = n - 1; end > 0; --end) {
    const double t = x[0]; x[0] = x[end]; x[end] = t;
    sift_down(x, 0, end);
  }
}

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
  Scratch<int> perm(K);
  for (int i = 0; i < K; ++i) perm[i] = i;
  double lowest = std::numeric_limits<double>::infinity();
  bool any = false;
  do {
    const double c = perm_cost(cost, K, perm.get());
    if (!any || c < lowest) {
      lowest = c;
      any = true;
      for (int i = 0; i < K; ++i) best[i] = perm[i];
    }
  } while (next_permutation(perm.get(), K));
}

// The Hungarian method with row and column potentials (shortest augmenting
// paths, rows added in order, columns scanned in order, the first of equal
// reductions taken): O(K^3).
void assign_hungarian(const double* cost, int K, int* best) {
  const double inf = std::numeric_limits<double>::infinity();
  Scratch<double> u(K + 1), v(K + 1), minv(K + 1);
  Scratch<int> match(K + 1), way(K + 1), used(K + 1);  // match[j]: the row (1-based) column j holds
  for (int j = 0; j <= K; ++j) {
    u[j] = 0.0;
    v[j] = 0.0;
    match[j] = 0;
    way[j] = 0;
  }
  for (int i = 1; i <= K; ++i) {
    match[0] = i;
    int j0 = 0;
    for (int j = 0; j <= K; ++j) {
      minv[j] = inf;
      used[j] = 0;
    }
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
  Scratch<int> best(K);
  if (K <= kExhaustiveMax) assign_exhaustive(cost, K, best.get());
  else assign_hungarian(cost, K, best.get());
  *total = perm_cost(cost, K, best.get());
  for (int i = 0; i < K; ++i) perm[i] = best[i] + 1;
  *status = 0;
}

// Reference twin: qvref::stationary (tests/reference/bootstrap.hpp).
void qv_stationary(double* A, int* pK, double* out, int* status) {
  const int K = *pK;
  // Rows 0..K-2 of M pi = b: sum_i pi_i (A[i][r] - [i == r]) = 0; row K-1: sum_i pi_i = 1.
  Scratch<double> M(static_cast<long long>(K) * K), b(K);
  for (int r = 0; r < K; ++r) b[r] = 0.0;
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
      for (int k = 0; k < K; ++k) {
        const double t = M[c + static_cast<size_t>(K) * k];
        M[c + static_cast<size_t>(K) * k] = M[piv + static_cast<size_t>(K) * k];
        M[piv + static_cast<size_t>(K) * k] = t;
      }
      const double t = b[c];
      b[c] = b[piv];
      b[piv] = t;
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
  Scratch<double> cur(K), next(K), mean(K);
  for (int k = 0; k < K; ++k) {
    cur[k] = 1.0 / K;
    mean[k] = 0.0;
  }
  const int steps = 1000;
  for (int t = 0; t < steps; ++t) {
    for (int c = 0; c < K; ++c) {
      double s = 0.0;
      for (int i = 0; i < K; ++i) s += cur[i] * A[i + static_cast<size_t>(K) * c];
      next[c] = s;
    }
    for (int k = 0; k < K; ++k) {
      cur[k] = next[k];
      mean[k] += cur[k];
    }
  }
  for (int k = 0; k < K; ++k) out[k] = mean[k] / steps;
  *status = 1;
}

// Reference twin: qvref::replicate_moments (tests/reference/bootstrap.hpp).
void qv_replicate_moments(double* X, int* pB, int* pP, int* cols, int* pm, int* want_cov, double* mean,
                          double* se, double* cov) {
  const long long B = *pB;
  const int m = *pm;
  Scratch<double> centred(B * m);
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
  Scratch<double> sorted(B);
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
    sort_values(sorted.get(), B);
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
