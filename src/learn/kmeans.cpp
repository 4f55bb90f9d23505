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
// over the columns in order, from +0.0, of t * t. Four vectors of the path's
// points side by side (each lane one point's own sum, held in a register over
// the columns); the last points of a block one at a time. Every lane is its
// own sum in the same order, so the width never changes the bits.
// Reference twin: the seeding distances of qvref::kmeans.
template <class L>
QV_INLINE void center_distances_body(const double* X, long long N, int p, const double* c, long long i0, int n,
                                     double* d) {
  typedef typename L::V V;
  constexpr int W = L::width;
  int i = 0;
  for (; i + 4 * W <= n; i += 4 * W) {
    const double* x = X + i0 + i;
    V a0 = V{} + 0.0, a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < p; ++j) {
      const double* xj = x + static_cast<long long>(j) * N;
      const double cj = c[j];
      V t = QV_LOAD(V, xj) - cj;
      a0 = a0 + t * t;
      t = QV_LOAD(V, xj + W) - cj;
      a1 = a1 + t * t;
      t = QV_LOAD(V, xj + 2 * W) - cj;
      a2 = a2 + t * t;
      t = QV_LOAD(V, xj + 3 * W) - cj;
      a3 = a3 + t * t;
    }
    store_vector(d + i, a0);
    store_vector(d + i + W, a1);
    store_vector(d + i + 2 * W, a2);
    store_vector(d + i + 3 * W, a3);
  }
  for (; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < p; ++j) {
      const double t = X[static_cast<long long>(j) * N + i0 + i] - c[j];
      s = s + t * t;
    }
    d[i] = s;
  }
}
QV_PATHS(void, center_distances, (const double* X, long long N, int p, const double* c, long long i0, int n, double* d),
         (X, N, p, c, i0, n, d))

// The labelling pass's register tile: two vectors of the path's points by up
// to four centres, each of the sums held in a register over the columns.
constexpr int kTileCentres = 4;

// The tile's points' running nearest centre over the centres taken so far:
// the smallest distance and the centre (as a double).
template <class V>
struct Nearest {
  V best_a, best_b, lab_a, lab_b;
};

// A strictly smaller distance takes the point, as the scalar comparison does (NaN never).
template <class V>
QV_INLINE void take_centre(const V& a, const V& b, double k, Nearest<V>& r) {
  const auto closer_a = a < r.best_a;
  const auto closer_b = b < r.best_b;
  const V kk = V{} + k;
  r.best_a = closer_a ? a : r.best_a;
  r.best_b = closer_b ? b : r.best_b;
  r.lab_a = closer_a ? kk : r.lab_a;
  r.lab_b = closer_b ? kk : r.lab_b;
}

// The NC centres k0 .. k0 + NC - 1 over the tile's points at x (column j at
// x + j * ld): every distance its own sum over the columns in order, from
// +0.0, as center_distances takes it; then the centres in increasing order.
template <class L, int NC>
QV_INLINE void tile_centres(const double* x, long long ld, int p, const double* centers, int k0,
                            Nearest<typename L::V>& r) {
  typedef typename L::V V;
  constexpr int W = L::width;
  const double* c[NC];
  V a[NC], b[NC];
#pragma GCC unroll 4
  for (int t = 0; t < NC; ++t) {
    c[t] = centers + static_cast<long long>(k0 + t) * p;
    a[t] = V{} + 0.0;
    b[t] = a[t];
  }
  for (int j = 0; j < p; ++j) {
    const double* xj = x + static_cast<long long>(j) * ld;
    const V u = QV_LOAD(V, xj), v = QV_LOAD(V, xj + W);
#pragma GCC unroll 4
    for (int t = 0; t < NC; ++t) {
      V d = u - c[t][j];
      a[t] = a[t] + d * d;
      d = v - c[t][j];
      b[t] = b[t] + d * d;
    }
  }
#pragma GCC unroll 4
  for (int t = 0; t < NC; ++t) {
    if (k0 + t == 0) {
      r.best_a = a[0];
      r.best_b = b[0];
      continue;
    }
    take_centre(a[t], b[t], static_cast<double>(k0 + t), r);
  }
}

// The labels of points [i0, i0 + n): the nearest of the K centres (rows of
// `centers`), the first of equal ones. Returns how many labels changed. Two
// vectors of points at a time by four centres, the last one to three centres
// in a tile of their own (no distance is computed for nothing); the last
// points of a block one at a time, every distance the same sum.
// Reference twin: the labelling of qvref::kmeans.
template <class L>
QV_INLINE int label_block_body(const double* X, long long N, int p, int K, const double* centers, long long i0,
                               int n, int* labels) {
  typedef typename L::V V;
  constexpr int W = L::width;
  int lab[kBlock];
  int i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    const double* x = X + i0 + i;
    Nearest<V> r;
    r.best_a = V{} + 0.0;
    r.best_b = r.best_a;
    r.lab_a = r.best_a;
    r.lab_b = r.best_a;
    int k0 = 0;
    for (; k0 + kTileCentres <= K; k0 += kTileCentres) tile_centres<L, 4>(x, N, p, centers, k0, r);
    switch (K - k0) {
      case 3: tile_centres<L, 3>(x, N, p, centers, k0, r); break;
      case 2: tile_centres<L, 2>(x, N, p, centers, k0, r); break;
      case 1: tile_centres<L, 1>(x, N, p, centers, k0, r); break;
      default: break;
    }
    double la[2 * W];
    store_vector(la, r.lab_a);
    store_vector(la + W, r.lab_b);
    for (int l = 0; l < 2 * W; ++l) lab[i + l] = static_cast<int>(la[l]);
  }
  for (; i < n; ++i) {
    double best = 0.0;
    for (int k = 0; k < K; ++k) {
      const double* c = centers + static_cast<long long>(k) * p;
      double d = 0.0;
      for (int j = 0; j < p; ++j) {
        const double t = X[static_cast<long long>(j) * N + i0 + i] - c[j];
        d = d + t * t;
      }
      if (k == 0 || d < best) {
        best = d;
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

  // Runs `body(b, i0, n, worker)` over every block of points on `workers` workers.
  template <class Body>
  void over_blocks(int workers, Body&& body) const {
    split_tasks(workers, blocks_, [&](long long b0, long long b1, int worker) {
      for (long long b = b0; b < b1; ++b) {
        const long long i0 = b * kBlock;
        body(b, i0, static_cast<int>(N_ - i0 < kBlock ? N_ - i0 : kBlock), worker);
      }
    });
  }

  // k-means++: the K centres (row-major) from the uniforms u. 0, or 1 or 2 as qv_kmeans.
  int seed(const double* u, double* centers) const {
    OwnedVector Dv(static_cast<int>(N_)), ends_v(static_cast<int>(blocks_));
    double* D = Dv.get();
    // The running sum of D over the points in order, from +0.0, as it stands
    // at the end of each block (the last is the total): the draw then walks
    // one block, not every point before it. One worker adds each block's
    // distances as soon as they are made; several add them after.
    double* ends = ends_v.get();
    const bool in_pass = seed_workers_ <= 1;
    double running = 0.0;
    auto add_block = [&](long long b, long long i0, int n) {
      double t = running;
      for (int i = 0; i < n; ++i) t = t + D[i0 + i];
      ends[b] = running = t;
    };
    auto add_all = [&]() {
      running = 0.0;
      if (!in_pass)
        for (long long b = 0; b < blocks_; ++b) {
          const long long i0 = b * kBlock;
          add_block(b, i0, static_cast<int>(N_ - i0 < kBlock ? N_ - i0 : kBlock));
        }
    };
    long long pick = w_ != nullptr ? weighted_pick(u[0]) : static_cast<long long>(u[0] * N_);
    if (pick < 0) pick = 0;
    if (pick > N_ - 1) pick = N_ - 1;
    copy_point(pick, centers);
    running = 0.0;
    over_blocks(seed_workers_, [&](long long b, long long i0, int n, int) {
      center_distances(X_, N_, p_, centers, i0, n, D + i0);
      if (w_ != nullptr)
        for (int i = 0; i < n; ++i) D[i0 + i] = w_[i0 + i] * D[i0 + i];
      if (in_pass) add_block(b, i0, n);
    });
    add_all();
    for (int m = 1; m < K_; ++m) {
      const double total = ends[blocks_ - 1];
      if (!std::isfinite(total)) return 2;
      if (!(total > 0.0)) return 1;  // every point is one of the centres drawn
      const double target = u[m] * total;
      // The first point whose running sum exceeds the target lies in the
      // first block whose end does (the sums never decrease).
      pick = -1;
      for (long long b = 0; b < blocks_ && pick < 0; ++b) {
        if (!(ends[b] > target)) continue;
        double run = b > 0 ? ends[b - 1] : 0.0;
        const long long i1 = (b + 1) * kBlock < N_ ? (b + 1) * kBlock : N_;
        for (long long i = b * kBlock; i < i1; ++i) {
          run = run + D[i];
          if (run > target) {
            pick = i;
            break;
          }
        }
      }
      if (pick < 0)  // u[m] * total rounded up to total
        for (long long i = N_ - 1; i >= 0 && pick < 0; --i)
          if (D[i] > 0.0) pick = i;
      double* c = centers + static_cast<long long>(m) * p_;
      copy_point(pick, c);
      if (m + 1 < K_) {
        running = 0.0;
        over_blocks(seed_workers_, [&](long long b, long long i0, int n, int) {
          double d[kBlock];
          center_distances(X_, N_, p_, c, i0, n, d);
          if (w_ != nullptr)
            for (int i = 0; i < n; ++i) d[i] = w_[i0 + i] * d[i];
          // Kept when not smaller; a select, not a branch that the data decide.
          for (int i = 0; i < n; ++i) {
            const double o = D[i0 + i];
            D[i0 + i] = d[i] < o ? d[i] : o;
          }
          if (in_pass) add_block(b, i0, n);
        });
        add_all();
      }
    }
    return 0;
  }

  // New labels for the centres; how many changed.
  long long assign(const double* centers, int* labels) {
    over_blocks(label_workers_, [&](long long b, long long i0, int n, int) {
      changed_[b] = label_block(X_, N_, p_, K_, centers, i0, n, labels);
    });
    long long changed = 0;
    for (long long b = 0; b < blocks_; ++b) changed += changed_[b];
    return changed;
  }

  // One Lloyd update of the centres from the labels; returns the squared move.
  double update(const int* labels, double* centers) {
    // The points of each cluster in increasing order (a counting sort), so
    // that each centre's sums run over its own points in registers. The
    // points are cut into four runs counted and placed side by side (each
    // run's points of a cluster after those of the runs before it), so that
    // four counters, not one, are in flight.
    const long long q = N_ / 4, rest = N_ - 3 * q;
    OwnedInts count(4 * K_), start(K_ + 1), order(static_cast<int>(N_));
    int* c0 = count.get();
    int* c1 = c0 + K_;
    int* c2 = c1 + K_;
    int* c3 = c2 + K_;
    for (int k = 0; k < 4 * K_; ++k) c0[k] = 0;
    const int* l0 = labels;
    const int* l1 = labels + q;
    const int* l2 = labels + 2 * q;
    const int* l3 = labels + 3 * q;
    for (long long i = 0; i < q; ++i) {
      ++c0[l0[i]];
      ++c1[l1[i]];
      ++c2[l2[i]];
      ++c3[l3[i]];
    }
    for (long long i = q; i < rest; ++i) ++c3[l3[i]];
    start[0] = 0;
    for (int k = 0; k < K_; ++k) {
      const int s = start[k];
      start[k + 1] = s + c0[k] + c1[k] + c2[k] + c3[k];
      const int n0 = c0[k], n1 = c1[k], n2 = c2[k];
      c0[k] = s;
      c1[k] = s + n0;
      c2[k] = s + n0 + n1;
      c3[k] = s + n0 + n1 + n2;
    }
    int* o = order.get();
    for (long long i = 0; i < q; ++i) {
      o[c0[l0[i]]++] = static_cast<int>(i);
      o[c1[l1[i]]++] = static_cast<int>(q + i);
      o[c2[l2[i]]++] = static_cast<int>(2 * q + i);
      o[c3[l3[i]]++] = static_cast<int>(3 * q + i);
    }
    for (long long i = q; i < rest; ++i) o[c3[l3[i]]++] = static_cast<int>(3 * q + i);
    // Column j's K sums in a row of their own, so no two workers write one line.
    OwnedVector sums_v(p_ * K_);
    double* sums = sums_v.get();
    split_ranges(column_workers_, p_, [&](long long j0, long long j1, int) {
      for (long long j = j0; j < j1; j += 4) centre_sums(j, j + 4 < j1 ? j + 4 : j1, start.get(), o, sums);
    });
    // With weights, each cluster's weight in its points' order, from +0.0.
    OwnedVector mass_v(w_ != nullptr ? K_ : 0);
    double* mass = mass_v.get();
    if (w_ != nullptr)
      for (int k = 0; k < K_; ++k) {
        double m = 0.0;
        for (int a = start[k]; a < start[k + 1]; ++a) m += w_[o[a]];
        mass[k] = m;
      }
    double move = 0.0;
    for (int k = 0; k < K_; ++k) {
      const int n = start[k + 1] - start[k];
      for (int j = 0; j < p_; ++j) {
        double& c = centers[static_cast<long long>(k) * p_ + j];
        const double next =
            w_ != nullptr ? (mass[k] > 0.0 ? sums[static_cast<long long>(j) * K_ + k] / mass[k] : c)
            : n > 0 ? sums[static_cast<long long>(j) * K_ + k] / static_cast<double>(n) : c;
        const double t = next - c;
        move = move + t * t;
        c = next;
      }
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
  // from +0.0, of X[i, j] (w[i] * X[i, j] with weights); the columns' four
  // chains side by side in registers, for two centres at a time.
  void centre_sums(long long j0, long long j1, const int* start, const int* order, double* sums) const {
    const double* c[4];
    for (int a = 0; a < 4; ++a) c[a] = X_ + (j0 + a < j1 ? j0 + a : j0) * N_;
    for (int k = 0; k < K_; k += 2) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
      const int* oa = order + start[k];
      const int na = start[k + 1] - start[k];
      const int* ob = k + 1 < K_ ? order + start[k + 1] : oa;
      const int nb = k + 1 < K_ ? start[k + 2] - start[k + 1] : 0;
      const int both = na < nb ? na : nb;
      if (w_ != nullptr) {
        int m = 0;
        for (; m < both; ++m) {
          const int i = oa[m], h = ob[m];
          const double wi = w_[i], wh = w_[h];
          s0 = s0 + wi * c[0][i];
          s1 = s1 + wi * c[1][i];
          s2 = s2 + wi * c[2][i];
          s3 = s3 + wi * c[3][i];
          t0 = t0 + wh * c[0][h];
          t1 = t1 + wh * c[1][h];
          t2 = t2 + wh * c[2][h];
          t3 = t3 + wh * c[3][h];
        }
        for (int a = m; a < na; ++a) {
          const int i = oa[a];
          const double wi = w_[i];
          s0 = s0 + wi * c[0][i];
          s1 = s1 + wi * c[1][i];
          s2 = s2 + wi * c[2][i];
          s3 = s3 + wi * c[3][i];
        }
        for (int a = m; a < nb; ++a) {
          const int h = ob[a];
          const double wh = w_[h];
          t0 = t0 + wh * c[0][h];
          t1 = t1 + wh * c[1][h];
          t2 = t2 + wh * c[2][h];
          t3 = t3 + wh * c[3][h];
        }
      } else {
        int m = 0;
        for (; m < both; ++m) {
          const int i = oa[m], h = ob[m];
          s0 = s0 + c[0][i];
          s1 = s1 + c[1][i];
          s2 = s2 + c[2][i];
          s3 = s3 + c[3][i];
          t0 = t0 + c[0][h];
          t1 = t1 + c[1][h];
          t2 = t2 + c[2][h];
          t3 = t3 + c[3][h];
        }
        for (int a = m; a < na; ++a) {
          const int i = oa[a];
          s0 = s0 + c[0][i];
          s1 = s1 + c[1][i];
          s2 = s2 + c[2][i];
          s3 = s3 + c[3][i];
        }
        for (int a = m; a < nb; ++a) {
          const int h = ob[a];
          t0 = t0 + c[0][h];
          t1 = t1 + c[1][h];
          t2 = t2 + c[2][h];
          t3 = t3 + c[3][h];
        }
      }
      const double got[4] = {s0, s1, s2, s3}, got_b[4] = {t0, t1, t2, t3};
      for (long long j = j0; j < j1; ++j) {
        sums[j * K_ + k] = got[j - j0];
        if (k + 1 < K_) sums[j * K_ + k + 1] = got_b[j - j0];
      }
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

extern "C" void qv_kmeans_clusters(double* X, int* N, int* p, int* K, double* u, double* tol, int* max_iter,
                                   int* threads, int* need, double* lambda, int* labels, double* centers,
                                   int* iterations, int* status, double* prior, double* mu, double* sigma,
                                   double* sigma_inv, double* score_const, int* trained, int* fail_class) {
  *trained = -1;
  qv_kmeans(X, N, p, K, u, tol, max_iter, threads, labels, centers, iterations, status);
  if (*status != 0) return;
  const int n = *N, k = *K;
  quorvel::OwnedInts count(k);
  for (int a = 0; a < k; ++a) count[a] = 0;
  for (int i = 0; i < n; ++i) ++count[labels[i] - 1];
  for (int a = 0; a < k; ++a)
    if (count[a] < *need) return;
  int quiet = 0;
  qv_qda_train_threads(X, labels, N, p, K, lambda, &quiet, prior, mu, sigma, sigma_inv, score_const, trained,
                       fail_class, threads);
}
