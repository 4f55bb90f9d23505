// Quadratic discriminant analysis: training per class, and classification with the trained model.
// Fast path: this file; order: qvref::qda_train and qvref::qda_classify, tests/reference/reference.hpp.
#include "toolkit/factor.hpp"
#include "toolkit/math.hpp"
#include "da/da.hpp"
#include "package.h"
#include "toolkit/lanes.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/shrinkage.hpp"
#include "toolkit/threads.hpp"

#include <cmath>

namespace {

// S_c[a][b] = x[a] * x[b] + S_c[a][b] for rows a0 <= a < a1 of the square of
// each observation's class c (row a at S[c][a - a0]), the N observations
// (residuals, rows of X) in index order: every entry takes its class's terms
// in that order.
// Reference twin: the class scatter of qvref::qda_train.
template <class L>
QV_INLINE void add_outers_body(int N, int p, int a0, int a1, Matrix X, const int* labels, Array3 S) {
  typedef typename L::V V;
  for (int t = 0; t < N; ++t) {
    const double* x = X[t];
    Matrix Sc = S[labels[t] - 1];
    for (int a = a0; a < a1; ++a) {
      const double xa = x[a];
      double* __restrict row = Sc[a - a0];
      int b = 0;
      for (; b + L::width <= p; b += L::width)
        quorvel::store_vector(row + b, xa * QV_LOAD(V, x + b) + QV_LOAD(V, row + b));
      for (; b < p; ++b) row[b] = xa * x[b] + row[b];
    }
  }
}
QV_PATHS(void, add_outers, (int N, int p, int a0, int a1, Matrix X, const int* labels, Array3 S),
         (N, p, a0, a1, X, labels, S))

// add_vec_vec's operations on the n rows of a tile (row l at tile + l * p)
// and their classes' rows of mu, lanes across the columns: the class sums
// mu_c = mu_c * 1 + x * 1 in row order (class_means), or the residuals
// x = x * 1 + mu_c * -1 (qda_train's).
// Reference twin: the class means and residuals of qvref::qda_train.
template <class L>
QV_INLINE void tile_class_sums_body(int n, int p, const double* tile, const int* labels, Matrix mu) {
  typedef typename L::V V;
  for (int l = 0; l < n; ++l) {
    const double* x = tile + static_cast<long long>(l) * p;
    double* m = mu[labels[l] - 1];
    int a = 0;
    for (; a + L::width <= p; a += L::width)
      quorvel::store_vector(m + a, QV_LOAD(V, m + a) * 1.0 + QV_LOAD(V, x + a) * 1.0);
    for (; a < p; ++a) m[a] = m[a] * 1.0 + x[a] * 1.0;
  }
}
QV_PATHS(void, tile_class_sums, (int n, int p, const double* tile, const int* labels, Matrix mu),
         (n, p, tile, labels, mu))

// The residuals x = x * 1 + mu_c * -1 of a tile's rows, in place, lanes
// across the columns.
// Reference twin: the residuals of qvref::qda_train.
template <class L>
QV_INLINE void tile_residuals_body(int n, int p, double* tile, const int* labels, Matrix mu) {
  typedef typename L::V V;
  for (int l = 0; l < n; ++l) {
    double* x = tile + static_cast<long long>(l) * p;
    const double* m = mu[labels[l] - 1];
    int a = 0;
    for (; a + L::width <= p; a += L::width)
      quorvel::store_vector(x + a, QV_LOAD(V, x + a) * 1.0 + QV_LOAD(V, m + a) * -1.0);
    for (; a < p; ++a) x[a] = x[a] * 1.0 + m[a] * -1.0;
  }
}
QV_PATHS(void, tile_residuals, (int n, int p, double* tile, const int* labels, Matrix mu),
         (n, p, tile, labels, mu))

// The squares of a tile's n residual rows (row l at tile + l * p) added to
// their classes' scatters S, class by class: the class's rows in index order
// (order[start[c]] ..), each run of R rows and W columns of a square held in
// registers across them. Every entry takes x[a] * x[b] + S[a][b] over its
// class's rows in index order, as add_outers does.
template <class L, int R>
QV_INLINE void square_rows(int m, const int* order, int p, int a, const double* tile, Matrix Sc) {
  typedef typename L::V V;
  constexpr int W = L::width;
  int b = 0;
  for (; b + W <= p; b += W) {
    V s[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) s[r] = QV_LOAD(V, Sc[a + r] + b);
    for (int i = 0; i < m; ++i) {
      const double* x = tile + static_cast<long long>(order[i]) * p;
      const V xb = QV_LOAD(V, x + b);
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) s[r] = x[a + r] * xb + s[r];
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) quorvel::store_vector(Sc[a + r] + b, s[r]);
  }
  for (; b < p; ++b) {
    double s[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) s[r] = Sc[a + r][b];
    for (int i = 0; i < m; ++i) {
      const double* x = tile + static_cast<long long>(order[i]) * p;
      const double xb = x[b];
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) s[r] = x[a + r] * xb + s[r];
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) Sc[a + r][b] = s[r];
  }
}

// The squares of a tile's residual rows added to their classes' scatters,
// each class's rows in index order.
// Reference twin: the class scatter of qvref::qda_train.
template <class L>
QV_INLINE void tile_outers_body(int n, int p, int K, const double* tile, const int* labels, Array3 S, int* order,
                                int* start) {
  for (int k = 0; k <= K; ++k) start[k] = 0;
  for (int l = 0; l < n; ++l) ++start[labels[l]];  // labels from 1: class c counts at c + 1
  for (int k = 0; k < K; ++k) start[k + 1] += start[k];
  for (int l = 0; l < n; ++l) order[start[labels[l] - 1]++] = l;
  // start[c] is now the end of class c's run, and its beginning start[c - 1] (0 for c = 0).
  for (int c = 0; c < K; ++c) {
    const int first = c == 0 ? 0 : start[c - 1], m = start[c] - first;
    if (m == 0) continue;
    Matrix Sc = S[c];
    int a = 0;
    for (; a + 4 <= p; a += 4) square_rows<L, 4>(m, order + first, p, a, tile, Sc);
    for (; a < p; ++a) square_rows<L, 1>(m, order + first, p, a, tile, Sc);
  }
}
QV_PATHS(void, tile_outers, (int n, int p, int K, const double* tile, const int* labels, Array3 S, int* order,
         int* start), (n, p, K, tile, labels, S, order, start))

// Rows t0 .. t0 + n - 1 of the column-major N x p X, one after another at tile.
void gather_rows(const double* X, long long N, int p, int t0, int n, double* tile) {
  for (int l = 0; l < n; ++l) {
    const double* x = X + t0 + l;
    double* row = tile + static_cast<long long>(l) * p;
    for (int a = 0; a < p; ++a) row[a] = x[a * N];
  }
}

// Sixteen observations side by side.
constexpr int kPoints = 16;

// The label of each of the N observations in the flat column-major X. Every
// score is -0.5 times the full square (x - mu_k)' S_k (x - mu_k), summed left
// to right over a then b from +0.0 (symmetry is not assumed), plus the class
// constant; sixteen observations advance together, in as many passes over
// the square as the path's registers need (a sum and a residual a vector).
// obs holds p x 16 doubles and score K x 16.
// Reference twin: qvref::qda_classify.
template <class L>
QV_INLINE void classify_body(int N, int i0, int i1, int p, int K, const double* X, const double* mu, Array3 Sinv,
                             const double* score_const, int* labels, double* obs, double* score) {
  typedef typename L::V V;
  constexpr int W = L::width;
  constexpr int R = kPoints / W < quorvel::tile_sums<L>() / 3 ? kPoints / W : quorvel::tile_sums<L>() / 3;
  for (int t0 = i0; t0 < i1; t0 += kPoints) {
    const int n = i1 - t0 < kPoints ? i1 - t0 : kPoints;
    // Lanes past the last observation repeat it; their labels are not written.
    for (int a = 0; a < p; ++a)
      for (int l = 0; l < kPoints; ++l)
        obs[a * kPoints + l] = X[(t0 + (l < n ? l : n - 1)) + static_cast<long long>(a) * N];
    for (int k = 0; k < K; ++k) {
      Matrix S = Sinv[k];
      double* out = score + k * kPoints;
      for (int l0 = 0; l0 < kPoints; l0 += R * W) {
        V q[R];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) q[r] = V{};
        for (int a = 0; a < p; ++a) {
          // The class mean sits at (k, a) of the flat K x p array.
          const double ma = mu[k + static_cast<long long>(a) * K];
          const double* oa = obs + a * kPoints + l0;
          V da[R];
#pragma GCC unroll 8
          for (int r = 0; r < R; ++r) da[r] = QV_LOAD(V, oa + r * W) - ma;
          const double* Sa = S[a];
          for (int b = 0; b < p; ++b) {
            const double mb = mu[k + static_cast<long long>(b) * K];
            const double* ob = obs + b * kPoints + l0;
            const double sab = Sa[b];
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) q[r] = q[r] + (sab * da[r]) * (QV_LOAD(V, ob + r * W) - mb);
          }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) quorvel::store_vector(out + l0 + r * W, q[r] * (-0.5) + score_const[k]);
      }
    }
    for (int l = 0; l < n; ++l) {
      int label = 1;
      if (K >= 1) {
        double best = score[l];
        // Strictly greater: ties keep the lower class, and a NaN never wins.
        for (int k = 1; k < K; ++k) {
          if (score[k * kPoints + l] > best) {
            best = score[k * kPoints + l];
            label = k + 1;
          }
        }
      }
      labels[t0 + l] = label;  // no class to score: the label stays 1
    }
  }
}
QV_PATHS(void, classify, (int N, int i0, int i1, int p, int K, const double* X, const double* mu,
         Array3 Sinv, const double* score_const, int* labels, double* obs, double* score),
         (N, i0, i1, p, K, X, mu, Sinv, score_const, labels, obs, score))

}  // namespace

namespace quorvel {

// The rest of a training once sigma holds each class's scatter: the
// covariances, their shrinkage, the class constants and the inverses.
static int finish_training(const int* count, int p, int K, double lambda, Vector prior, Vector score_const,
                           Array3 sigma, Array3 sigma_inv, int* fail_class) {
  // A division per entry; one observation gives 0/0 and no observation divides by -1.
  for (int k = 0; k < K; ++k) {
    const double d = static_cast<double>(count[k] - 1);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) sigma[k][a][b] = sigma[k][a][b] / d;
    shrink_toward_identity(p, lambda, sigma[k]);
  }
  // Every constant is written before any inversion, so a failed class still leaves them all.
  for (int k = 0; k < K; ++k) {
    const double log_prior = math_log(prior[k]);
    const double logdet = quorvel::log_determinant(p, sigma[k]);
    score_const[k] = log_prior - 0.5 * logdet;
  }
  for (int k = 0; k < K; ++k) {
    if (cov_inverse(p, sigma[k], sigma_inv[k]) != QV_COV_OK) {
      *fail_class = k;
      return QV_DA_SINGULAR;
    }
  }
  return QV_DA_OK;
}

// Rows a tile of the column-major training takes at a time: small enough to
// stay in the first-level cache with its scatter.
constexpr int kTileRows = 256;

int qda_train(Matrix X, const int* labels, int N, int p, int K, double lambda, Vector prior, Vector score_const,
              Matrix mu, Array3 sigma, Array3 sigma_inv, int* fail_class, int threads) {
  OwnedInts count(K);
  class_means(N, p, K, labels, X, count.get(), mu, prior);
  for (int k = 0; k < K; ++k)
    for (int a = 0; a < p; ++a) cp_const_vec(p, 0.0, sigma[k][a]);
  // The residuals split by observations, the scatter sums by rows of the
  // squares: each class's scatter takes its terms in index order.
  split_tasks(worker_count(threads, N, 4096), N, [&](long long t0, long long t1, int) {
    for (long long t = t0; t < t1; ++t) add_vec_vec(p, 1.0, -1.0, X[t], mu[labels[t] - 1], X[t]);
  });
  const int workers = worker_count(threads, p, 1);
  if (workers <= 1) {
    add_outers(N, p, 0, p, X, labels, sigma);
  } else {
    // Each worker sums its rows in squares of its own, from +0.0 as the squares
    // start, and copies them across: rows share cache lines, which would bounce
    // between the workers at every observation.
    split_ranges(workers, p, [&](long long a0, long long a1, int) {
      const int rows = static_cast<int>(a1 - a0);
      OwnedArray3 own(K, rows, p);
      for (int k = 0; k < K; ++k)
        for (int a = 0; a < rows; ++a) cp_const_vec(p, 0.0, own[k][a]);
      add_outers(N, p, static_cast<int>(a0), static_cast<int>(a1), X, labels, own.get());
      for (int k = 0; k < K; ++k)
        for (int a = 0; a < rows; ++a) cp_vec_vec(p, own[k][a], sigma[k][a0 + a]);
    });
  }
  return finish_training(count.get(), p, K, lambda, prior, score_const, sigma, sigma_inv, fail_class);
}

static int qda_train_columns(const double* X, const int* labels, int N, int p, int K, double lambda,
                             Vector prior, Vector score_const, Matrix mu, Array3 sigma, Array3 sigma_inv,
                             int* fail_class) {
  // class_means's operations on tiles of rows taken in index order: each
  // class's sum takes its observations in that order.
  OwnedRows tile_rows(kTileRows, p);
  double* tile = tile_rows[0];  // the rows follow each other
  OwnedInts order(kTileRows), start(K + 1);
  OwnedInts count(K);
  for (int k = 0; k < K; ++k) {
    count[k] = 0;
    cp_const_vec(p, 0.0, mu[k]);
  }
  for (int t = 0; t < N; ++t) count[labels[t] - 1] += 1;
  for (int t0 = 0; t0 < N; t0 += kTileRows) {
    const int n = N - t0 < kTileRows ? N - t0 : kTileRows;
    gather_rows(X, N, p, t0, n, tile);
    tile_class_sums(n, p, tile, labels + t0, mu);
  }
  for (int k = 0; k < K; ++k) {
    prior[k] = static_cast<double>(count[k]) / static_cast<double>(N);
    mult_const_vec(p, 1.0 / static_cast<double>(count[k]), mu[k]);
  }
  for (int k = 0; k < K; ++k)
    for (int a = 0; a < p; ++a) cp_const_vec(p, 0.0, sigma[k][a]);
  // The residuals of a tile of rows, then their squares: tiles in index order,
  // so each class's scatter takes its terms in index order as qda_train's.
  for (int t0 = 0; t0 < N; t0 += kTileRows) {
    const int n = N - t0 < kTileRows ? N - t0 : kTileRows;
    gather_rows(X, N, p, t0, n, tile);
    tile_residuals(n, p, tile, labels + t0, mu);
    tile_outers(n, p, K, tile, labels + t0, sigma, order.get(), start.get());
  }
  return finish_training(count.get(), p, K, lambda, prior, score_const, sigma, sigma_inv, fail_class);
}

// qv_qda_train_threads without the row-major working copy of X on one
// thread (the same bits); more threads take that entry's way.
void qda_train_host(double* X, int* labels, int N, int p, int K, double lambda, double* prior, double* mu,
                    double* sigma, double* sigma_inv, double* score_const, int* status, int* fail_class,
                    int threads) {
  if (threads > 1) {
    int quiet = 0;
    qv_qda_train_threads(X, labels, &N, &p, &K, &lambda, &quiet, prior, mu, sigma, sigma_inv, score_const,
                         status, fail_class, &threads);
    return;
  }
  if (!start_training("QDA.train", 0, N, K, labels, status)) return;
  OwnedMatrix mum(K, p);
  OwnedArray3 S(K, p, p);
  OwnedArray3 Sinv(K, p, p);
  *status = qda_train_columns(X, labels, N, p, K, lambda, prior, score_const, mum.get(), S.get(), Sinv.get(),
                              fail_class);
  if (*status != 0) return;  // as the entry: mu, sigma and sigma_inv stay as the caller passed them
  cp_mat_vec(K, p, mum.get(), mu);
  cp_3D_vec(K, p, p, S.get(), sigma);
  cp_3D_vec(K, p, p, Sinv.get(), sigma_inv);
}

// QDAtest with up to `threads` workers, each labelling its own run of whole
// groups of sixteen observations.
void qda_test(double* X, double* mu, double* sigma_inv, double* score_const, int N, int p, int K,
              int* labels, int threads) {
  OwnedArray3 Sinv(K, p, p);
  cp_vec_3D(K, p, p, sigma_inv, Sinv.get());
  if (N <= 0) return;
  // The points and means are read in the host's layout, without a working copy.
  const long long groups = (N + kPoints - 1) / kPoints;
  split_tasks(worker_count(threads, groups, 256), groups, [&](long long g0, long long g1, int) {
    OwnedVector obs(p * kPoints);
    OwnedVector score((K > 0 ? K : 0) * kPoints);
    const int i1 = g1 * kPoints < N ? static_cast<int>(g1 * kPoints) : N;
    classify(N, static_cast<int>(g0 * kPoints), i1, p, K, X, mu, Sinv.get(), score_const, labels, obs.get(),
             score.get());
  });
}

}  // namespace quorvel

extern "C" {

void QDAtrain(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
              double* prior, double* mu, double* sigma, double* sigma_inv, double* score_const,
              int* status, int* fail_class) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  int one = 1;
  qv_qda_train_threads(X, labels, pN, pp, pK, plambda, pdebug, prior, mu, sigma, sigma_inv, score_const,
                       status, fail_class, &one);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  *status = QV_NO_MEMORY;
}

void qv_qda_train_threads(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
                          double* prior, double* mu, double* sigma, double* sigma_inv, double* score_const,
                          int* status, int* fail_class, int* threads) {
  const int N = *pN, p = *pp, K = *pK;
  if (!quorvel::start_training("QDA.train", *pdebug, N, K, labels, status)) return;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 S(K, p, p);
  quorvel::OwnedArray3 Sinv(K, p, p);
  cp_vec_mat(N, p, X, Xm.get());
  *status = quorvel::qda_train(Xm.get(), labels, N, p, K, *plambda, prior, score_const, mum.get(), S.get(),
                               Sinv.get(), fail_class, *threads);
  if (*status != 0) return;  // fail_class is 0-based; mu, sigma and sigma_inv stay as the caller passed them
  cp_mat_vec(K, p, mum.get(), mu);
  cp_3D_vec(K, p, p, S.get(), sigma);
  cp_3D_vec(K, p, p, Sinv.get(), sigma_inv);
}

void QDAtest(double* X, double* mu, double* sigma_inv, double* score_const, int* pN, int* pp,
             int* pK, int* labels) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  quorvel::qda_test(X, mu, sigma_inv, score_const, *pN, *pp, *pK, labels, 1);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
}

void qv_qda_test_threads(double* X, double* mu, double* sigma_inv, double* score_const, int* N, int* p,
                         int* K, int* labels, int* threads) {
  quorvel::qda_test(X, mu, sigma_inv, score_const, *N, *p, *K, labels, *threads);
}

}  // extern "C"
