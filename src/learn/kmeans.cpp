// k-means++ seeding and Lloyd iterations: the starts of the package's mixtures and HMMs.
#include "learn/kmeans.hpp"

#include <cmath>

#include "learn/kmeans.h"
#include "toolkit/internal.hpp"
#include "toolkit/lanes.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/threads.hpp"

namespace quorvel {

namespace {

// Points per block of the distance passes: a block's distances and a column's
// slice of it stay in the first-level cache while every centre goes over it.
constexpr int kBlock = 256;

// d[i] = the squared distance of point i0 + i from centre c, for i < n: the sum
// over the columns in order, from +0.0, of t * t. Four points side by side; each
// lane is one point's own sum.
QV_INLINE void center_distances_body(const double* X, long long N, int p, const double* c, long long i0, int n,
                                     double* d) {
  for (int i = 0; i < n; ++i) d[i] = 0.0;
  for (int j = 0; j < p; ++j) {
    const double* col = X + static_cast<long long>(j) * N + i0;
    const double cj = c[j];
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      const Lanes t = QV_LANES(col + i) - cj;
      store_lanes(d + i, QV_LANES(d + i) + t * t);
    }
    for (; i < n; ++i) {
      const double t = col[i] - cj;
      d[i] = d[i] + t * t;
    }
  }
}
QV_PATHS(void, center_distances, (const double* X, long long N, int p, const double* c, long long i0, int n, double* d),
         (X, N, p, c, i0, n, d))

// The labels of points [i0, i0 + n): the nearest of the K centres, the first
// of equal ones. Returns how many labels changed.
int label_block(const double* X, long long N, int p, int K, const double* centers, long long i0, int n, int* labels) {
  double best[kBlock], d[kBlock];
  int lab[kBlock];
  center_distances(X, N, p, centers, i0, n, best);
  for (int i = 0; i < n; ++i) lab[i] = 0;
  for (int k = 1; k < K; ++k) {
    center_distances(X, N, p, centers + static_cast<long long>(k) * p, i0, n, d);
    for (int i = 0; i < n; ++i)
      if (d[i] < best[i]) {
        best[i] = d[i];
        lab[i] = k;
      }
  }
  int changed = 0;
  for (int i = 0; i < n; ++i) {
    changed += labels[i0 + i] != lab[i];
    labels[i0 + i] = lab[i];
  }
  return changed;
}

// Scratch is the library's own (make1D, malloc): no standard container, whose
// template instances would land in the package's dynamic symbol table.

// Enough work per worker that starting it pays: blocks of points, and columns
// of at least this many points.
constexpr long long kMinBlocksPerWorker = 8;
constexpr long long kMinPointsPerColumnTask = 16384;

class Kmeans {
 public:
  Kmeans(const double* X, int N, int p, int K, int threads)
      : X_(X), N_(N), p_(p), K_(K), blocks_((N + kBlock - 1) / kBlock),
        point_workers_(worker_count(threads, blocks_, kMinBlocksPerWorker)),
        column_workers_(N >= kMinPointsPerColumnTask ? worker_count(threads, p, 1) : 1),
        changed_(static_cast<int>(blocks_)) {}

  // Runs `body(i0, n)` over every block of points, in parallel.
  template <class Body>
  void over_blocks(Body&& body) const {
    split_tasks(point_workers_, blocks_, [&](long long b0, long long b1, int) {
      for (long long b = b0; b < b1; ++b) {
        const long long i0 = b * kBlock;
        body(b, i0, static_cast<int>(N_ - i0 < kBlock ? N_ - i0 : kBlock));
      }
    });
  }

  // k-means++: the K centres (row-major) from the uniforms u. 0, or 1 or 2 as qv_kmeans.
  int seed(const double* u, double* centers) const {
    OwnedVector Dv(static_cast<int>(N_));
    double* D = Dv.get();
    long long pick = static_cast<long long>(u[0] * N_);
    if (pick < 0) pick = 0;
    if (pick > N_ - 1) pick = N_ - 1;
    copy_point(pick, centers);
    over_blocks([&](long long, long long i0, int n) { center_distances(X_, N_, p_, centers, i0, n, D + i0); });
    for (int m = 1; m < K_; ++m) {
      double total = 0.0;
      for (long long i = 0; i < N_; ++i) total = total + D[i];
      if (!std::isfinite(total)) return 2;
      if (!(total > 0.0)) return 1;  // every point is one of the centres drawn
      const double target = u[m] * total;
      double run = 0.0;
      pick = -1;
      for (long long i = 0; i < N_; ++i) {
        run = run + D[i];
        if (run > target) {
          pick = i;
          break;
        }
      }
      if (pick < 0)  // u[m] * total rounded up to total
        for (long long i = N_ - 1; i >= 0 && pick < 0; --i)
          if (D[i] > 0.0) pick = i;
      double* c = centers + static_cast<long long>(m) * p_;
      copy_point(pick, c);
      if (m + 1 < K_)
        over_blocks([&](long long, long long i0, int n) {
          double d[kBlock];
          center_distances(X_, N_, p_, c, i0, n, d);
          for (int i = 0; i < n; ++i)
            if (d[i] < D[i0 + i]) D[i0 + i] = d[i];
        });
    }
    return 0;
  }

  // New labels for the centres; how many changed.
  long long assign(const double* centers, int* labels) {
    over_blocks([&](long long b, long long i0, int n) {
      changed_[b] = label_block(X_, N_, p_, K_, centers, i0, n, labels);
    });
    long long changed = 0;
    for (long long b = 0; b < blocks_; ++b) changed += changed_[b];
    return changed;
  }

  // One Lloyd update of the centres from the labels; returns the squared move.
  double update(const int* labels, double* centers) const {
    OwnedInts count(K_);
    for (int k = 0; k < K_; ++k) count[k] = 0;
    for (long long i = 0; i < N_; ++i) ++count[labels[i]];
    // Column j's K sums in a row of their own, so no two workers write one line.
    OwnedVector sums_v(p_ * K_);
    double* sums = sums_v.get();
    split_ranges(column_workers_, p_, [&](long long j0, long long j1, int) {
      for (long long j = j0; j < j1; ++j) {
        double* s = sums + j * K_;
        for (int k = 0; k < K_; ++k) s[k] = 0.0;
        const double* col = X_ + j * N_;
        for (long long i = 0; i < N_; ++i) s[labels[i]] = s[labels[i]] + col[i];
      }
    });
    double move = 0.0;
    for (int k = 0; k < K_; ++k)
      for (int j = 0; j < p_; ++j) {
        double& c = centers[static_cast<long long>(k) * p_ + j];
        const double next = count[k] > 0 ? sums[static_cast<long long>(j) * K_ + k] / static_cast<double>(count[k]) : c;
        const double t = next - c;
        move = move + t * t;
        c = next;
      }
    return move;
  }

  // The mean of the columns' variances (about their means, divided by N).
  double mean_variance() const {
    OwnedVector var(p_);
    split_ranges(column_workers_, p_, [&](long long j0, long long j1, int) {
      for (long long j = j0; j < j1; ++j) {
        const double* col = X_ + j * N_;
        double s = 0.0;
        for (long long i = 0; i < N_; ++i) s = s + col[i];
        const double m = s / static_cast<double>(N_);
        double q = 0.0;
        for (long long i = 0; i < N_; ++i) {
          const double t = col[i] - m;
          q = q + t * t;
        }
        var[j] = q / static_cast<double>(N_);
      }
    });
    double v = 0.0;
    for (int j = 0; j < p_; ++j) v = v + var[j];
    return v / p_;
  }

 private:
  void copy_point(long long i, double* c) const {
    for (int j = 0; j < p_; ++j) c[j] = X_[static_cast<long long>(j) * N_ + i];
  }

  const double* X_;
  long long N_;
  int p_, K_;
  long long blocks_;
  int point_workers_, column_workers_;
  OwnedInts changed_;
};

}  // namespace

KmeansResult kmeans(const double* X, int N, int p, int K, const double* u, double tol, int max_iter, int threads,
                    int* labels, double* centers) {
  KmeansResult r;
  if (N < 1 || p < 1 || K < 1 || K > N || max_iter < 0) {
    r.status = 3;
    return r;
  }
  Kmeans km(X, N, p, K, threads);
  OwnedVector c(K * p);
  r.status = km.seed(u, c.get());
  if (r.status != 0) return r;
  OwnedInts lab(N);
  for (int i = 0; i < N; ++i) lab[i] = -1;
  km.assign(c.get(), lab.get());
  const double limit = tol > 0.0 ? tol * km.mean_variance() : 0.0;
  while (r.iterations < max_iter) {
    const double move = km.update(lab.get(), c.get());
    ++r.iterations;
    if (km.assign(c.get(), lab.get()) == 0 || move <= limit) break;
  }
  for (int i = 0; i < N; ++i) labels[i] = lab[i];
  for (int k = 0; k < K * p; ++k) centers[k] = c[k];
  return r;
}

}  // namespace quorvel

extern "C" void qv_kmeans(double* X, int* N, int* p, int* K, double* u, double* tol, int* max_iter, int* threads,
                          int* labels, double* centers, int* iterations, int* status) {
  *iterations = 0;
  const int n = *N, d = *p, k = *K;
  if (n < 1 || d < 1 || k < 1 || k > n || *max_iter < 0) {
    *status = 3;
    return;
  }
  quorvel::OwnedVector c(k * d);
  quorvel::OwnedInts lab(n);
  const quorvel::KmeansResult r = quorvel::kmeans(X, n, d, k, u, *tol, *max_iter, *threads, lab.get(), c.get());
  *status = r.status;
  *iterations = r.iterations;
  if (r.status != 0) return;
  for (int i = 0; i < n; ++i) labels[i] = lab[i] + 1;
  for (int a = 0; a < k; ++a)
    for (int j = 0; j < d; ++j) centers[static_cast<long long>(j) * k + a] = c[a * d + j];
}
