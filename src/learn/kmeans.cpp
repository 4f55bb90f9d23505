// k-means++ seeding and Lloyd iterations: the starts of the package's mixtures and HMMs.
#include "learn/kmeans.hpp"

#include <cmath>

#include "package.h"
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
// lane is one point's own sum. Four-wide on every path (the lane type L is
// not used): the sums and their order are the same on each.
// Reference twin: the seeding distances of qvref::kmeans.
template <class L>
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

// The labelling pass's register tile: eight points (two lane vectors) by four
// centres, each of the eight sums held in a register over the columns.
constexpr int kTilePoints = 2 * kLanes, kTileCentres = 4;

// What comparing two Lanes gives: all ones in a lane where it holds.
typedef long long LaneMask __attribute__((vector_size(32), aligned(8)));

// The labels of points [i0, i0 + n): the nearest of the K centres (rows of
// `centers`), the first of equal ones. Returns how many labels changed. Eight
// points at a time by four centres (the last group of centres padded with
// copies of the last one, whose sums are not used), every distance its own sum
// over the columns in order, from +0.0, as center_distances takes it; the
// last points of a block one at a time.
// Reference twin: the labelling of qvref::kmeans.
template <class L>
QV_INLINE int label_block_body(const double* X, long long N, int p, int K, const double* centers, long long i0,
                               int n, int* labels) {
  double best[kBlock];
  int lab[kBlock];
  int i = 0;
  for (; i + kTilePoints <= n; i += kTilePoints) {
    const double* x = X + i0 + i;
    // The best distance and its centre (as a double) of each of the eight points.
    Lanes best_a = {0.0, 0.0, 0.0, 0.0}, best_b = best_a, lab_a = best_a, lab_b = best_a;
    for (int k0 = 0; k0 < K; k0 += kTileCentres) {
      const double* c0 = centers + static_cast<long long>(k0) * p;
      const double* c1 = centers + static_cast<long long>(k0 + 1 < K ? k0 + 1 : K - 1) * p;
      const double* c2 = centers + static_cast<long long>(k0 + 2 < K ? k0 + 2 : K - 1) * p;
      const double* c3 = centers + static_cast<long long>(k0 + 3 < K ? k0 + 3 : K - 1) * p;
      Lanes a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      for (int j = 0; j < p; ++j) {
        const double* xj = x + static_cast<long long>(j) * N;
        const Lanes u = QV_LANES(xj), v = QV_LANES(xj + kLanes);
        Lanes d = u - c0[j];
        a0 = a0 + d * d;
        d = v - c0[j];
        b0 = b0 + d * d;
        d = u - c1[j];
        a1 = a1 + d * d;
        d = v - c1[j];
        b1 = b1 + d * d;
        d = u - c2[j];
        a2 = a2 + d * d;
        d = v - c2[j];
        b2 = b2 + d * d;
        d = u - c3[j];
        a3 = a3 + d * d;
        d = v - c3[j];
        b3 = b3 + d * d;
      }
      const Lanes a[kTileCentres] = {a0, a1, a2, a3}, b[kTileCentres] = {b0, b1, b2, b3};
      const int nk = K - k0 < kTileCentres ? K - k0 : kTileCentres;
      for (int t = 0; t < nk; ++t) {
        if (k0 + t == 0) {
          best_a = a[0];
          best_b = b[0];
          continue;
        }
        // A strictly smaller distance takes the point, as the scalar comparison does (NaN never).
        const double k = k0 + t;
        const LaneMask closer_a = a[t] < best_a, closer_b = b[t] < best_b;
        best_a = closer_a ? a[t] : best_a;
        best_b = closer_b ? b[t] : best_b;
        lab_a = closer_a ? Lanes{k, k, k, k} : lab_a;
        lab_b = closer_b ? Lanes{k, k, k, k} : lab_b;
      }
    }
    for (int l = 0; l < kLanes; ++l) {
      lab[i + l] = static_cast<int>(lab_a[l]);
      lab[i + kLanes + l] = static_cast<int>(lab_b[l]);
    }
  }
  for (; i < n; ++i) {
    for (int k = 0; k < K; ++k) {
      const double* c = centers + static_cast<long long>(k) * p;
      double d = 0.0;
      for (int j = 0; j < p; ++j) {
        const double t = X[static_cast<long long>(j) * N + i0 + i] - c[j];
        d = d + t * t;
      }
      if (k == 0 || d < best[i]) {
        best[i] = d;
        lab[i] = k;
      }
    }
  }
  int changed = 0;
  for (int a = 0; a < n; ++a) {
    changed += labels[i0 + a] != lab[a];
    labels[i0 + a] = lab[a];
  }
  return changed;
}
QV_PATHS(int, label_block, (const double* X, long long N, int p, int K, const double* centers, long long i0, int n,
                            int* labels),
         (X, N, p, K, centers, i0, n, labels))

// Scratch is the library's own (make1D, malloc): no standard container, whose
// template instances would land in the package's dynamic symbol table.

// Enough work per worker that starting its thread (tens of microseconds, once
// per pass) pays: about this many coordinates subtracted, squared and added
// (distances) or added (centre sums) each.
constexpr long long kMinWorkPerWorker = 1LL << 20;

// Workers for `tasks` tasks of `work` each.
int workers_for(int threads, long long tasks, long long work) {
  const long long per = work > 0 ? (kMinWorkPerWorker + work - 1) / work : 1;
  return worker_count(threads, tasks, per > 1 ? per : 1);
}

class Kmeans {
 public:
  Kmeans(const double* X, int N, int p, int K, int threads, const double* w = nullptr)
      : X_(X), w_(w), N_(N), p_(p), K_(K), blocks_((N + kBlock - 1) / kBlock),
        seed_workers_(workers_for(threads, blocks_, static_cast<long long>(kBlock) * p)),
        label_workers_(workers_for(threads, blocks_, static_cast<long long>(kBlock) * p * K)),
        column_workers_(workers_for(threads, p, N)),
        changed_(static_cast<int>(blocks_)) {}

  // Runs `body(b, i0, n)` over every block of points on `workers` workers.
  template <class Body>
  void over_blocks(int workers, Body&& body) const {
    split_tasks(workers, blocks_, [&](long long b0, long long b1, int) {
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
    long long pick = w_ != nullptr ? weighted_pick(u[0]) : static_cast<long long>(u[0] * N_);
    if (pick < 0) pick = 0;
    if (pick > N_ - 1) pick = N_ - 1;
    copy_point(pick, centers);
    over_blocks(seed_workers_, [&](long long, long long i0, int n) {
      center_distances(X_, N_, p_, centers, i0, n, D + i0);
      if (w_ != nullptr)
        for (int i = 0; i < n; ++i) D[i0 + i] = w_[i0 + i] * D[i0 + i];
    });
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
        over_blocks(seed_workers_, [&](long long, long long i0, int n) {
          double d[kBlock];
          center_distances(X_, N_, p_, c, i0, n, d);
          if (w_ != nullptr)
            for (int i = 0; i < n; ++i) d[i] = w_[i0 + i] * d[i];
          for (int i = 0; i < n; ++i)
            if (d[i] < D[i0 + i]) D[i0 + i] = d[i];
        });
    }
    return 0;
  }

  // New labels for the centres; how many changed.
  long long assign(const double* centers, int* labels) {
    over_blocks(label_workers_, [&](long long b, long long i0, int n) {
      changed_[b] = label_block(X_, N_, p_, K_, centers, i0, n, labels);
    });
    long long changed = 0;
    for (long long b = 0; b < blocks_; ++b) changed += changed_[b];
    return changed;
  }

  // One Lloyd update of the centres from the labels; returns the squared move.
  double update(const int* labels, double* centers) const {
    // The points of each cluster in increasing order (a counting sort), so
    // that each centre's sums run over its own points in registers.
    OwnedInts count(K_), start(K_ + 1), order(static_cast<int>(N_));
    for (int k = 0; k < K_; ++k) count[k] = 0;
    for (long long i = 0; i < N_; ++i) ++count[labels[i]];
    start[0] = 0;
    for (int k = 0; k < K_; ++k) start[k + 1] = start[k] + count[k];
    for (int k = 0; k < K_; ++k) count[k] = start[k];
    for (long long i = 0; i < N_; ++i) order[count[labels[i]]++] = static_cast<int>(i);
    for (int k = 0; k < K_; ++k) count[k] = start[k + 1] - start[k];
    // Column j's K sums in a row of their own, so no two workers write one line.
    OwnedVector sums_v(p_ * K_);
    double* sums = sums_v.get();
    split_ranges(column_workers_, p_, [&](long long j0, long long j1, int) {
      for (long long j = j0; j < j1; j += 4)
        centre_sums(j, j + 4 < j1 ? j + 4 : j1, start.get(), order.get(), sums);
    });
    // With weights, each cluster's weight in its points' order, from +0.0.
    OwnedVector mass_v(w_ != nullptr ? K_ : 0);
    double* mass = mass_v.get();
    if (w_ != nullptr)
      for (int k = 0; k < K_; ++k) {
        double m = 0.0;
        for (int q = start[k]; q < start[k + 1]; ++q) m += w_[order[q]];
        mass[k] = m;
      }
    double move = 0.0;
    for (int k = 0; k < K_; ++k)
      for (int j = 0; j < p_; ++j) {
        double& c = centers[static_cast<long long>(k) * p_ + j];
        const double next =
            w_ != nullptr ? (mass[k] > 0.0 ? sums[static_cast<long long>(j) * K_ + k] / mass[k] : c)
            : count[k] > 0 ? sums[static_cast<long long>(j) * K_ + k] / static_cast<double>(count[k]) : c;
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
      for (long long j = j0; j < j1; j += 4) column_variances(j, j + 4 < j1 ? j + 4 : j1, var.get());
    });
    double v = 0.0;
    for (int j = 0; j < p_; ++j) v = v + var[j];
    return v / p_;
  }

 private:
  // sums[j * K + k] for the columns [j0, j1), at most four, and every centre
  // k: the sum over its points (order[start[k] .. start[k + 1]), increasing),
  // from +0.0, of X[i, j]; the columns' four chains side by side in registers.
  void centre_sums(long long j0, long long j1, const int* start, const int* order, double* sums) const {
    const double* c[4];
    for (int a = 0; a < 4; ++a) c[a] = X_ + (j0 + a < j1 ? j0 + a : j0) * N_;
    for (int k = 0; k < K_; ++k) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      if (w_ != nullptr) {
        for (int m = start[k]; m < start[k + 1]; ++m) {
          const int i = order[m];
          const double wi = w_[i];
          s0 = s0 + wi * c[0][i];
          s1 = s1 + wi * c[1][i];
          s2 = s2 + wi * c[2][i];
          s3 = s3 + wi * c[3][i];
        }
      } else {
        for (int m = start[k]; m < start[k + 1]; ++m) {
          const int i = order[m];
          s0 = s0 + c[0][i];
          s1 = s1 + c[1][i];
          s2 = s2 + c[2][i];
          s3 = s3 + c[3][i];
        }
      }
      const double got[4] = {s0, s1, s2, s3};
      for (long long j = j0; j < j1; ++j) sums[j * K_ + k] = got[j - j0];
    }
  }

  // var[j] for the columns [j0, j1), at most four: each column's sums over the
  // points in order, the columns' four chains side by side in registers.
  void column_variances(long long j0, long long j1, double* var) const {
    const double* c[4];
    for (int a = 0; a < 4; ++a) c[a] = X_ + (j0 + a < j1 ? j0 + a : j0) * N_;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (long long i = 0; i < N_; ++i) {
      s0 = s0 + c[0][i];
      s1 = s1 + c[1][i];
      s2 = s2 + c[2][i];
      s3 = s3 + c[3][i];
    }
    const double n = static_cast<double>(N_);
    const double m0 = s0 / n, m1 = s1 / n, m2 = s2 / n, m3 = s3 / n;
    double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
    for (long long i = 0; i < N_; ++i) {
      const double t0 = c[0][i] - m0, t1 = c[1][i] - m1, t2 = c[2][i] - m2, t3 = c[3][i] - m3;
      q0 = q0 + t0 * t0;
      q1 = q1 + t1 * t1;
      q2 = q2 + t2 * t2;
      q3 = q3 + t3 * t3;
    }
    const double q[4] = {q0, q1, q2, q3};
    for (long long j = j0; j < j1; ++j) var[j] = q[j - j0] / n;
  }

  // The first point whose running weight exceeds u times the total weight
  // (both sums in point order from +0.0), else the last of positive weight.
  long long weighted_pick(double u) const {
    double total = 0.0;
    for (long long i = 0; i < N_; ++i) total = total + w_[i];
    const double target = u * total;
    double run = 0.0;
    for (long long i = 0; i < N_; ++i) {
      run = run + w_[i];
      if (run > target) return i;
    }
    for (long long i = N_ - 1; i >= 0; --i)
      if (w_[i] > 0.0) return i;
    return 0;
  }

  void copy_point(long long i, double* c) const {
    for (int j = 0; j < p_; ++j) c[j] = X_[static_cast<long long>(j) * N_ + i];
  }

  const double* X_;
  const double* w_;  // case weights, or null
  long long N_;
  int p_, K_;
  long long blocks_;
  int seed_workers_, label_workers_, column_workers_;
  OwnedInts changed_;
};

}  // namespace

KmeansResult kmeans(const double* X, int N, int p, int K, const double* u, double tol, int max_iter, int threads,
                    int* labels, double* centers, const double* w) {
  KmeansResult r;
  if (N < 1 || p < 1 || K < 1 || K > N || max_iter < 0) {
    r.status = 3;
    return r;
  }
  Kmeans km(X, N, p, K, threads, w);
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
  qv_kmeans_weighted(X, N, p, K, u, nullptr, tol, max_iter, threads, labels, centers, iterations, status);
}

extern "C" void qv_kmeans_weighted(double* X, int* N, int* p, int* K, double* u, double* w, double* tol,
                                   int* max_iter, int* threads, int* labels, double* centers, int* iterations,
                                   int* status) {
  *iterations = 0;
  const int n = *N, d = *p, k = *K;
  if (n < 1 || d < 1 || k < 1 || k > n || *max_iter < 0) {
    *status = 3;
    return;
  }
  quorvel::OwnedVector c(k * d);
  quorvel::OwnedInts lab(n);
  const quorvel::KmeansResult r = quorvel::kmeans(X, n, d, k, u, *tol, *max_iter, *threads, lab.get(), c.get(), w);
  *status = r.status;
  *iterations = r.iterations;
  if (r.status != 0) return;
  for (int i = 0; i < n; ++i) labels[i] = lab[i] + 1;
  for (int a = 0; a < k; ++a)
    for (int j = 0; j < d; ++j) centers[static_cast<long long>(j) * k + a] = c[a * d + j];
}
