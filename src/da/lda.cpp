// Linear discriminant analysis: priors, class means, pooled covariance and discriminant coefficients.
// Fast path: this file; order: qvref::lda_train, tests/reference/reference.hpp.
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

// Adds x[a0 + u] * x[b0 + v w + j] (w = L::width, j < w) of the observations
// t0 <= t < t0 + nb, in order, to an H x (W w) tile of the square (row a0 at
// S, rows p apart), the tile's sums held in registers while the observations
// go by: each sum is s = s + x[a] * x[b], observation after observation.
template <class L, int H, int W>
QV_INLINE void add_products_tile(long long t0, int nb, int a0, int b0, int p, Matrix X, double* S) {
  typedef typename L::V V;
  V s[H][W];
#pragma GCC unroll 24
  for (int u = 0; u < H; ++u)
#pragma GCC unroll 4
    for (int v = 0; v < W; ++v) s[u][v] = QV_LOAD(V, S + static_cast<long long>(u) * p + b0 + v * L::width);
  for (int l = 0; l < nb; ++l) {
    const double* x = X[t0 + l];
    V c[W];
#pragma GCC unroll 4
    for (int v = 0; v < W; ++v) c[v] = QV_LOAD(V, x + b0 + v * L::width);
#pragma GCC unroll 24
    for (int u = 0; u < H; ++u)
#pragma GCC unroll 4
      for (int v = 0; v < W; ++v) s[u][v] = s[u][v] + x[a0 + u] * c[v];
  }
#pragma GCC unroll 24
  for (int u = 0; u < H; ++u)
#pragma GCC unroll 4
    for (int v = 0; v < W; ++v) quorvel::store_vector(S + static_cast<long long>(u) * p + b0 + v * L::width, s[u][v]);
}

// The rows a0 <= a < a1 of one column strip of the tiles, H rows a tile, then
// fewer for the last ones.
template <class L, int H, int W>
QV_INLINE void add_products_strip(long long t0, int nb, int a0, int a1, int b0, int p, Matrix X, double* S,
                                  int a_first) {
  int a = a0;
  for (; a + H <= a1; a += H)
    add_products_tile<L, H, W>(t0, nb, a, b0, p, X, S + static_cast<long long>(a - a_first) * p);
  if constexpr (H > 4) {
    add_products_strip<L, 4, W>(t0, nb, a, a1, b0, p, X, S, a_first);
  } else if constexpr (H > 1) {
    add_products_strip<L, 1, W>(t0, nb, a, a1, b0, p, X, S, a_first);
  }
}

// S[a][b] = S[a][b] + x[a] * x[b] for rows a0 <= a < a1 of the square (row a
// at S + (a - a0) p), added for each of the N rows of X in order: each entry
// is its own sum over the rows.
// Reference twin: the pooled scatter of qvref::lda_train.
// Updating the square row by row for each observation made every entry a
// chain of loads, additions and stores through memory, which wider lanes do
// not shorten (the 512-bit rows were no faster than the 256-bit ones). The
// square goes in tiles of sums held in registers instead, over blocks of
// observations small enough to stay in L1 while every tile takes them; the
// columns beyond the last whole vector keep the row updates.
template <class L>
QV_INLINE void add_products_body(int N, int p, int a0, int a1, Matrix X, double* S) {
  constexpr int w = L::width;
  constexpr int H = quorvel::tile_sums<L>() / 2;
  const int pv = p / w * w;
  const int block = quorvel::rank_block(p);
  for (long long t0 = 0; t0 < N; t0 += block) {
    const int nb = static_cast<int>(N - t0 < block ? N - t0 : block);
    int b0 = 0;
    for (; b0 + 2 * w <= pv; b0 += 2 * w) add_products_strip<L, H, 2>(t0, nb, a0, a1, b0, p, X, S, a0);
    if (b0 < pv) add_products_strip<L, 2 * H, 1>(t0, nb, a0, a1, b0, p, X, S, a0);
    if (pv < p)
      for (long long t = t0; t < t0 + nb; ++t) {
        const double* x = X[t];
        for (int a = a0; a < a1; ++a)
          quorvel::add_scaled<L>(p - pv, x[a], x + pv, S + static_cast<long long>(a - a0) * p + pv);
      }
  }
}
QV_PATHS(void, add_products, (int N, int p, int a0, int a1, Matrix X, double* S), (N, p, a0, a1, X, S))


}  // namespace

namespace quorvel {

int lda_train(Matrix X, const int* labels, int N, int p, int K, double lambda, Vector prior, Matrix sigma,
              Matrix mu, Matrix coef, int threads) {
  OwnedInts count(K);
  OwnedMatrix mean(K, p);
  class_means(N, p, K, labels, X, count.get(), mean.get(), prior);
  Matrix means = mean.get();
  // Every class counts in the divisor, even one without observations.
  const double divisor = static_cast<double>(N - K);
  // Each entry of the square is its own sum from +0.0: nothing is mirrored.
  OwnedVector sums(p * p);
  cp_const_vec(p * p, 0.0, sums.get());
  double* sum = sums.get();
  const int residual_workers = worker_count(threads, N, 4096);
  const int workers = worker_count(threads, p, 1);
  if (residual_workers <= 1 && workers <= 1) {
    // One pass: each block of residuals is summed into the square while it is
    // still in L1, in observation order as below.
    const int block = rank_block(p);
    for (int t0 = 0; t0 < N; t0 += block) {
      const int nb = N - t0 < block ? N - t0 : block;
      for (int t = t0; t < t0 + nb; ++t) add_vec_vec(p, 1.0, -1.0, X[t], means[labels[t] - 1], X[t]);
      add_products(nb, p, 0, p, X + t0, sum);
    }
  } else {
    // The residuals split by observations, the pooled sums by rows of the square,
    // every entry still summed over the observations in order.
    split_tasks(residual_workers, N, [&](long long t0, long long t1, int) {
      for (long long t = t0; t < t1; ++t) add_vec_vec(p, 1.0, -1.0, X[t], means[labels[t] - 1], X[t]);
    });
    if (workers <= 1) {
      add_products(N, p, 0, p, X, sum);
    } else {
      // Each worker sums its rows in a block of its own, from +0.0 as the square
      // starts, and copies them across: rows of the square share cache lines,
      // which would bounce between the workers at every observation.
      split_ranges(workers, p, [&](long long a0, long long a1, int) {
        const int rows = static_cast<int>(a1 - a0);
        OwnedVector own(rows * p);
        cp_const_vec(rows * p, 0.0, own.get());
        add_products(N, p, static_cast<int>(a0), static_cast<int>(a1), X, own.get());
        cp_vec_vec(rows * p, own.get(), sum + a0 * p);
      });
    }
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) sigma[a][b] = sums[a * p + b] / divisor;
  shrink_toward_identity(p, lambda, sigma);

  // The caller keeps the covariance it asked for, whether or not it inverts.
  OwnedMatrix S_inv(p, p);
  cp_mat_mat(p, p, sigma, S_inv.get());
  const int status = cov_inverse(p, S_inv.get(), S_inv.get());
  if (status != QV_COV_OK) return QV_DA_SINGULAR;

  for (int k = 0; k < K; ++k) {
    mult_mat_vec(p, p, S_inv.get(), mean[k], coef[k]);
    const double q = dot_vec_vec(p, mean[k], coef[k]);
    coef[k][p] = q * (-0.5) + math_log(prior[k]);
  }
  cp_mat_mat(K, p, mean.get(), mu);
  return QV_DA_OK;
}

}  // namespace quorvel

extern "C" {

void LDAtrain(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
              double* prior, double* mu, double* sigma, double* coef, int* status) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  int one = 1;
  qv_lda_train_threads(X, labels, pN, pp, pK, plambda, pdebug, prior, mu, sigma, coef, status, &one);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  *status = QV_NO_MEMORY;
}

void qv_lda_train_threads(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
                          double* prior, double* mu, double* sigma, double* coef, int* status,
                          int* threads) {
  const int N = *pN, p = *pp, K = *pK;
  if (!quorvel::start_training("LDA.train", *pdebug, N, K, labels, status)) return;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix S(p, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedMatrix coefm(K, p + 1);
  cp_vec_mat(N, p, X, Xm.get());
  *status = quorvel::lda_train(Xm.get(), labels, N, p, K, *plambda, prior, S.get(), mum.get(), coefm.get(),
                               *threads);
  cp_mat_vec(p, p, S.get(), sigma);
  if (*status != 0) return;  // mu and coef stay as the caller passed them
  cp_mat_vec(K, p, mum.get(), mu);
  cp_mat_vec(K, p + 1, coefm.get(), coef);
}

}  // extern "C"
