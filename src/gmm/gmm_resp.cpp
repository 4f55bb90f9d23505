// Mixture responsibilities and log densities of many points, and their host entry.
// Fast path: this file (over density/density.hpp's tiles); order: qvref::responsibilities, tests/reference/reference.hpp.
#include "density/density.hpp"
#include "gmm/gmm.hpp"
#include "toolkit/math.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/threads.hpp"

#include <cmath>

namespace {


// Points handled together: their coordinates, transposed once, serve every
// component, and their K weighted densities stay in L1 until the
// responsibilities are written. A multiple of the density tile.
constexpr int kChunk = 64;
// Points of one density tile: two vectors of the path's lanes, so a tile is
// eight points on the AVX2 path and sixteen on the AVX-512 one.
template <class L>
constexpr int tile_points() {
  return 2 * L::width;
}
constexpr int kWidestTile = 2 * quorvel::Path512::width;
static_assert(kChunk % kWidestTile == 0, "whole tiles in a chunk");

// The weighted densities (exp(-q * 0.5) * c) * w of the n points of a chunk
// under one component, into out[0..n). XT holds coordinate j of point l at
// XT[j * kChunk + l], with the lanes up to the next tile filled. For each point
// the residual as a row vector times the inverse (each entry summed over k in
// ascending order from +0.0), then that row times the residual in ascending
// j; a tile of points advances together, in dmvnorm's register tiles. resid
// holds p x tile_points<L>() doubles of scratch.
template <class L, class M>
inline __attribute__((always_inline)) void weighted_density(int n, int p, const double* XT,
                                                            const double* mean, const double* S_inv,
                                                            double c, double w, double* out,
                                                            double* resid) {
  constexpr int tile = tile_points<L>();
  for (int l0 = 0; l0 < n; l0 += tile) {
    double q[tile];
    if constexpr (L::width == 8) {
      // The residuals XT - mean are made by the forms' first tile (measured
      // slower on the narrower paths than a pass of their own).
      quorvel::quadratic_forms_of_points<L, 2>(p, XT + l0, kChunk, mean, resid, tile, S_inv, q);
    } else {
      typedef typename L::V V;
      for (int k = 0; k < p; ++k) {
        const double* x = XT + k * kChunk + l0;
        quorvel::store_vector(resid + k * tile, QV_LOAD(V, x) - mean[k]);
        quorvel::store_vector(resid + k * tile + L::width, QV_LOAD(V, x + L::width) - mean[k]);
      }
      quorvel::quadratic_forms<L, 2>(p, resid, tile, S_inv, q);
    }
    for (int l = 0; l < tile; ++l) out[l0 + l] = -q[l] * 0.5;  // out has room to the tile's end
  }
  // The exponentials of the whole chunk in one call, so that the lane forms'
  // steps interleave (a tile holds a single vector on the narrow paths). The
  // density is rounded first, then weighted: dmvnorm's value times pi[k].
  M::template exp_each<L>(n, out);
  for (int l = 0; l < n; ++l) out[l] = (out[l] * c) * w;
}

// Responsibilities, flags and log densities of every point, from the prepared
// components (inverses back to back in S_inv, constant factors in c). Returns
// 2 when some point's total is exactly zero, else 0. XT (p x kChunk), wd
// (K x kChunk), total (kChunk) and resid (p x kWidestTile) are scratch.
// Reference twin: qvref::responsibilities.
template <class L, class M>
QV_INLINE int responsibilities_body(int N, int p, int K, Matrix X, Matrix mu, const double* S_inv,
                                    const double* c, const double* pi, Matrix resp, double* logdens,
                                    int* flags, double* XT, double* wd, double* total, double* resid) {
  typedef typename L::V V;
  const long long pp = static_cast<long long>(p) * p;
  int status = QV_GMM_OK;
  for (int i0 = 0; i0 < N; i0 += kChunk) {
    const int n = N - i0 < kChunk ? N - i0 : kChunk;
    // Lanes past the last point repeat it; their results are dropped.
    constexpr int tile = tile_points<L>();
    const int filled = (n + tile - 1) / tile * tile;
    for (int l = 0; l < filled; ++l) {
      const double* x = X[i0 + (l < n ? l : n - 1)];
      for (int j = 0; j < p; ++j) XT[j * kChunk + l] = x[j];
    }
    for (int k = 0; k < K; ++k)
      weighted_density<L, M>(n, p, XT, mu[k], S_inv + k * pp, c[k], pi[k], wd + k * kChunk, resid);
    // Each total is summed in component order from +0.0.
    int l = 0;
    for (; l + L::width <= n; l += L::width) {
      V s = V{};
      for (int k = 0; k < K; ++k) s += QV_LOAD(V, wd + k * kChunk + l);
      quorvel::store_vector(total + l, s);
    }
    for (; l < n; ++l) {
      double s = 0.0;
      for (int k = 0; k < K; ++k) s += wd[k * kChunk + l];
      total[l] = s;
    }
    // A division per entry, on purpose; a zero total's quotients are not used.
    for (int k = 0; k < K; ++k) {
      double* q = wd + k * kChunk;
      l = 0;
      for (; l + L::width <= n; l += L::width)
        quorvel::store_vector(q + l, QV_LOAD(V, q + l) / QV_LOAD(V, total + l));
      for (; l < n; ++l) q[l] = q[l] / total[l];
    }
    // The logarithms of the totals by the math's own steps.
    double logt[kChunk];
    for (l = 0; l < n; ++l) logt[l] = total[l];
    M::template log_each<L>(n, logt);
    for (l = 0; l < n; ++l) {
      double* r = resp[i0 + l];
      // NaN is not zero: only an exact zero total marks the point.
      if (total[l] == 0.0) {
        flags[i0 + l] = 1;
        for (int k = 0; k < K; ++k) r[k] = 0.0;
        status = QV_GMM_ZERO_DENSITY;
      } else {
        flags[i0 + l] = 0;
        for (int k = 0; k < K; ++k) r[k] = wd[k * kChunk + l];
      }
      logdens[i0 + l] = logt[l];  // a zero total gives -inf
    }
  }
  return status;
}
QV_MATH_PATHS(int, responsibilities, (int N, int p, int K, Matrix X, Matrix mu, const double* S_inv,
         const double* c, const double* pi, Matrix resp, double* logdens, int* flags, double* XT,
         double* wd, double* total, double* resid), (N, p, K, X, mu, S_inv, c, pi, resp, logdens,
         flags, XT, wd, total, resid))


}  // namespace

namespace quorvel {

int gmm_resp(Matrix X, Matrix mu, Array3 sigma, Vector pi, int N, int p, int K, Matrix resp,
             double* logdens, int* flags, int threads) {
  // Keep the reciprocal: normalising by division would move the last bit.
  mult_const_vec(K, 1.0 / vec_sum(K, pi), pi);
  // Every covariance is checked, in component order, before any point is
  // touched, as dmvnorm would check it.
  const long long pp = static_cast<long long>(p) * p;
  OwnedVector S_inv(static_cast<int>(K * pp)), c(K);
  for (int k = 0; k < K; ++k) {
    if (density_setup(p, sigma[k], S_inv.get() + k * pp, &c[k]) != 0) {
      flags[0] = k + 1;  // callers number components from 1
      return QV_GMM_REJECTED_COVARIANCE;  // a rejected covariance: resp and logdens stay untouched
    }
  }
  if (N <= 0) return QV_GMM_OK;
  // Every point's values are its own: the workers claim runs of whole chunks,
  // with at least sixteen chunks a worker, so a thread has enough to do to pay
  // for itself.
  const long long chunks = (N + kChunk - 1) / kChunk;
  const int workers = worker_count(threads, chunks, 16);
  int status[kMaxWorkers] = {};
  split_tasks(workers, chunks, [&](long long c0, long long c1, int w) {
    const int i0 = static_cast<int>(c0 * kChunk);
    const int i1 = c1 * kChunk < N ? static_cast<int>(c1 * kChunk) : N;
    OwnedVector XT(p * kChunk), wd(K * kChunk), total(kChunk), resid(p * kWidestTile);
    const int st = responsibilities(i1 - i0, p, K, X + i0, mu, S_inv.get(), c.get(), pi, resp + i0,
                                    logdens + i0, flags + i0, XT.get(), wd.get(), total.get(), resid.get());
    if (st != QV_GMM_OK) status[w] = st;
  });
  for (int w = 0; w < workers; ++w)
    if (status[w] != QV_GMM_OK) return status[w];
  return QV_GMM_OK;
}

}  // namespace quorvel

extern "C" {

int GMM_resp(Matrix X, Matrix mu, Array3 sigma, Vector pi, int N, int p, int K, Matrix resp,
             double* logdens, int* flags) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  return quorvel::gmm_resp(X, mu, sigma, pi, N, p, K, resp, logdens, flags, 1);
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

}  // extern "C"

namespace {

void resp_host(double* X, double* mu, double* sigma, double* pi, int N, int p, int K, double* resp,
               double* logdens, int* status, int* flags, int threads) {
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 sigmam(K, p, p);
  quorvel::OwnedRows respm(N, K);
  cp_vec_mat(N, p, X, Xm.get());
  cp_vec_mat(K, p, mu, mum.get());
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  // A rejected covariance leaves the core's resp unwritten: seeding it with the
  // caller's values hands those back, never uninitialised memory.
  cp_vec_mat(N, K, resp, respm.get());
  *status = quorvel::gmm_resp(Xm.get(), mum.get(), sigmam.get(), pi, N, p, K, respm.get(), logdens,
                              flags, threads);
  cp_mat_vec(N, K, respm.get(), resp);  // whatever the status
}

}  // namespace

extern "C" {

void GMMrespR(double* X, double* mu, double* sigma, double* pi, int* pN, int* pp, int* pK,
              double* resp, double* logdens, int* status, int* flags) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  resp_host(X, mu, sigma, pi, *pN, *pp, *pK, resp, logdens, status, flags, 1);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  *status = QV_NO_MEMORY;
}

void qv_gmm_resp_threads(double* X, double* mu, double* sigma, double* pi, int* pN, int* pp, int* pK,
                 double* resp, double* logdens, int* status, int* flags, int* threads) {
  resp_host(X, mu, sigma, pi, *pN, *pp, *pK, resp, logdens, status, flags, *threads);
}

}  // extern "C"
