// The seam of the covariance families: densities by family, the family E-step of a mixture, the M-step.
#include "gmm/family.hpp"
#include "toolkit/paths.hpp"

#include <cmath>

namespace {

using quorvel::kFamilyChunk;
using quorvel::kFamilyTile;
using quorvel::Lanes;
using quorvel::store_lanes;

// XT[j * kFamilyChunk + l] = X[i0 + l][j] for the n points from i0, the lanes
// up to the next tile repeating the last point (their results are dropped).
// Four points by four coordinates at a time through lane shuffles, which
// move values without touching their bits.
// Reference twin: the coordinates qvref::family_resp_reference reads (values are only moved).
template <class L>
QV_INLINE void transpose_chunk_kernel_body(Matrix X, int i0, int n, int p, double* XT) {
  const int filled = (n + kFamilyTile - 1) / kFamilyTile * kFamilyTile;
  for (int l = 0; l < filled; l += 4) {
    const double* x[4];
    for (int u = 0; u < 4; ++u) x[u] = X[i0 + (l + u < n ? l + u : n - 1)];
    int j = 0;
    for (; j + 4 <= p; j += 4) {
      const Lanes a = QV_LANES(x[0] + j), b = QV_LANES(x[1] + j), c = QV_LANES(x[2] + j), d = QV_LANES(x[3] + j);
      const Lanes t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6), t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
      const Lanes t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6), t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
      store_lanes(XT + j * kFamilyChunk + l, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
      store_lanes(XT + (j + 1) * kFamilyChunk + l, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
      store_lanes(XT + (j + 2) * kFamilyChunk + l, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
      store_lanes(XT + (j + 3) * kFamilyChunk + l, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
    }
    for (; j < p; ++j)
      for (int u = 0; u < 4; ++u) XT[j * kFamilyChunk + l + u] = x[u][j];
  }
}
QV_PATHS(void, transpose_chunk_kernel, (Matrix X, int i0, int n, int p, double* XT), (X, i0, n, p, XT))

// The totals point by point, four components at a time; the mean sums by
// weighted_column_sums. Every sum in point order from +0.0.
// Reference twin: qvref::mean_sums_reference.
template <class L>
QV_INLINE void add_totals_and_mean_sums_body(const quorvel::WeightedPoints& pts, int K, int p, double* tot,
                                             double* msum, bool from_zero) {
  const int N = pts.N;
  const double* const* X = pts.x;
  const double* const* R = pts.r;
  if (from_zero)
    for (int k = 0; k < K; ++k) tot[k] = 0.0;
  for (int i = 0; i < N; ++i) {
    const double* r = R[i];
    int k = 0;
    for (; k + 4 <= K; k += 4) store_lanes(tot + k, QV_LANES(tot + k) + QV_LANES(r + k));
    for (; k < K; ++k) tot[k] = tot[k] + r[k];
  }
  quorvel::weighted_column_sums<L, false>(N, X, R, K, p, nullptr, msum, from_zero);
}

// The n points of a chunk from their weighted densities wd[k * kFamilyChunk
// + l]: each total in component order from +0.0 (a vector of points side by side),
// a division per responsibility, the flag of a zero total, the log of the
// total. Returns 2 when some total is exactly zero, else 0. total holds
// kFamilyChunk doubles.
// Reference twin: the totals and responsibilities of qvref::family_resp_reference.
template <class L>
QV_INLINE int normalise_chunk_kernel_body(int n, int K, double* wd, double* total, Matrix resp, double* logdens,
                                          int* flags) {
  int l = 0;
  typedef typename L::V V;
  for (; l + L::width <= n; l += L::width) {
    V s = V{};
    for (int k = 0; k < K; ++k) s = s + QV_LOAD(V, wd + k * kFamilyChunk + l);
    quorvel::store_vector(total + l, s);
  }
  for (; l < n; ++l) {
    double s = 0.0;
    for (int k = 0; k < K; ++k) s = s + wd[k * kFamilyChunk + l];
    total[l] = s;
  }
  // A division per entry, on purpose; a zero total's quotients are not used.
  for (int k = 0; k < K; ++k) {
    double* q = wd + k * kFamilyChunk;
    for (l = 0; l + L::width <= n; l += L::width)
      quorvel::store_vector(q + l, QV_LOAD(V, q + l) / QV_LOAD(V, total + l));
    for (; l < n; ++l) q[l] = q[l] / total[l];
  }
  int status = 0;
  for (l = 0; l < n; ++l) {
    double* r = resp[l];
    // NaN is not zero: only an exact zero total marks the point.
    if (total[l] == 0.0) {
      flags[l] = 1;
      for (int k = 0; k < K; ++k) r[k] = 0.0;
      status = 2;
    } else {
      flags[l] = 0;
      for (int k = 0; k < K; ++k) r[k] = wd[k * kFamilyChunk + l];
    }
    logdens[l] = std::log(total[l]);  // a zero total gives -inf
  }
  return status;
}
QV_PATHS(int, normalise_chunk_kernel, (int n, int K, double* wd, double* total, Matrix resp, double* logdens,
         int* flags), (n, K, wd, total, resp, logdens, flags))

// out[l] = exp(logc - q[l] * 0.5) * w for l < n, rounded before it is
// weighted as the full model's density is; a vector at a time, the lanes past
// n (up to the next eight, within the chunk) computed and never read.
// Reference twin: qvref::family_density_reference's exponential and weight.
template <class L>
QV_INLINE void densities_from_forms_body(int n, const double* q, double logc, double w, double* out) {
  typedef typename L::V V;
  for (int l = 0; l < n; l += L::width) {
    V t = V{} + logc - QV_LOAD(V, q + l) * 0.5;
    quorvel::exp_wide<L>(t);
    quorvel::store_vector(out + l, t * w);
  }
}

// Adds the chunk's terms to the M-step's first sums (MeanSums' layout): the
// totals and, for tiles of four coordinates by a vector of components,
// r * x for the n points in order, the components in the lanes. resp holds
// the chunk's rows, XT its coordinates.
template <class V>
inline __attribute__((always_inline)) void add_chunk_mean_tile(int n, int K, int j0, int k0, Matrix resp,
                                                               const double* XT, double* msumT) {
  V acc[4];
#pragma GCC unroll 4
  for (int u = 0; u < 4; ++u) acc[u] = QV_LOAD(V, msumT + static_cast<long long>(j0 + u) * K + k0);
  for (int l = 0; l < n; ++l) {
    const V r = QV_LOAD(V, resp[l] + k0);
#pragma GCC unroll 4
    for (int u = 0; u < 4; ++u) acc[u] = acc[u] + r * XT[(j0 + u) * kFamilyChunk + l];
  }
#pragma GCC unroll 4
  for (int u = 0; u < 4; ++u) quorvel::store_vector(msumT + static_cast<long long>(j0 + u) * K + k0, acc[u]);
}

// The M-step's first sums of one chunk, in MeanSums' layout.
// Reference twin: qvref::mean_sums_reference.
template <class L>
QV_INLINE void add_chunk_mean_sums_kernel_body(int n, int K, int p, Matrix resp, const double* XT, double* tot,
                                               double* msumT) {
  for (int l = 0; l < n; ++l) {
    const double* r = resp[l];
    int k = 0;
    for (; k + L::width <= K; k += L::width)
      quorvel::store_vector(tot + k, QV_LOAD(typename L::V, tot + k) + QV_LOAD(typename L::V, r + k));
    for (; k < K; ++k) tot[k] = tot[k] + r[k];
  }
  int j0 = 0;
  for (; j0 + 4 <= p; j0 += 4) {
    int k0 = 0;
    for (; k0 + L::width <= K; k0 += L::width) add_chunk_mean_tile<typename L::V>(n, K, j0, k0, resp, XT, msumT);
    for (; k0 < K; ++k0)
      for (int u = 0; u < 4; ++u) {
        double s = msumT[static_cast<long long>(j0 + u) * K + k0];
        for (int l = 0; l < n; ++l) s = s + resp[l][k0] * XT[(j0 + u) * kFamilyChunk + l];
        msumT[static_cast<long long>(j0 + u) * K + k0] = s;
      }
  }
  for (; j0 < p; ++j0)
    for (int k = 0; k < K; ++k) {
      double s = msumT[static_cast<long long>(j0) * K + k];
      for (int l = 0; l < n; ++l) s = s + resp[l][k] * XT[j0 * kFamilyChunk + l];
      msumT[static_cast<long long>(j0) * K + k] = s;
    }
}
QV_PATHS(void, add_chunk_mean_sums_kernel, (int n, int K, int p, Matrix resp, const double* XT, double* tot,
         double* msumT), (n, K, p, resp, XT, tot, msumT))

}  // namespace

namespace quorvel {

OwnedCovariances::OwnedCovariances(Family f, int K, int p)
    : K_(K),
      p_(p),
      full_(f == Family::full ? K : -1, p, p),
      diag_(f == Family::diag ? K : -1, p),
      spherical_(f == Family::spherical ? K : -1),
      tied_(f == Family::tied ? p : -1, p),
      cov_{f, full_.get(), diag_.get(), spherical_.get(), tied_.get()} {}

void OwnedCovariances::from_host(const double* flat) {
  switch (cov_.family) {
    case Family::full: cp_vec_3D(K_, p_, p_, const_cast<double*>(flat), cov_.full); break;
    case Family::diag: cp_vec_mat(K_, p_, const_cast<double*>(flat), cov_.diag); break;
    case Family::spherical: cp_vec_vec(K_, const_cast<double*>(flat), cov_.spherical); break;
    default: cp_vec_mat(p_, p_, const_cast<double*>(flat), cov_.tied); break;
  }
}

void OwnedCovariances::to_host(double* flat) const {
  switch (cov_.family) {
    case Family::full: cp_3D_vec(K_, p_, p_, cov_.full, flat); break;
    case Family::diag: cp_mat_vec(K_, p_, cov_.diag, flat); break;
    case Family::spherical: cp_vec_vec(K_, cov_.spherical, flat); break;
    default: cp_mat_vec(p_, p_, cov_.tied, flat); break;
  }
}

void copy_covariances(int K, int p, const Covariances& from, const Covariances& to) {
  switch (to.family) {
    case Family::full: cp_3D_3D(K, p, p, from.full, to.full); break;
    case Family::diag: cp_mat_mat(K, p, from.diag, to.diag); break;
    case Family::spherical: cp_vec_vec(K, from.spherical, to.spherical); break;
    default: cp_mat_mat(p, p, from.tied, to.tied); break;
  }
}

FamilyDensity::FamilyDensity(Family family, int K, int p)
    : family_(family),
      K_(K),
      p_(p),
      inv_(family == Family::diag ? K * p : (family == Family::tied ? p * p : K)),
      logc_(K),
      mu_(K * p),
      zt_(family == Family::tied ? p * kFamilyChunk : 0),
      q_(kFamilyChunk) {}

int FamilyDensity::prepare(const Covariances& cov, Matrix mu, int* bad) {
  int k = 0;
  if (family_ == Family::diag) {
    k = diag_prepare(K_, p_, cov.diag, inv_.get(), logc_.get());
  } else if (family_ == Family::spherical) {
    k = spherical_prepare(K_, p_, cov.spherical, inv_.get(), logc_.get());
  } else {
    double logc = 0.0;
    k = tied_prepare(p_, cov.tied, inv_.get(), &logc);
    for (int c = 0; c < K_; ++c) logc_[c] = logc;
  }
  if (k != 0) {
    *bad = k;
    return 1;
  }
  for (int c = 0; c < K_; ++c) {
    double* m = mu_.get() + static_cast<long long>(c) * p_;
    if (family_ == Family::tied) tied_whiten(p_, mu[c], inv_.get(), m);
    else cp_vec_vec(p_, mu[c], m);
  }
  return 0;
}

const double* FamilyDensity::coordinates(const double* XT, int n) {
  if (family_ != Family::tied) return XT;
  tied_whiten_chunk(n, p_, XT, inv_.get(), zt_.get());
  return zt_.get();
}

void FamilyDensity::weighted(int k, int n, const double* ZT, double w, double* out) const {
  double* q = q_.get();
  const double* mean = mu_.get() + static_cast<long long>(k) * p_;
  if (family_ == Family::diag) {
    diag_forms(n, p_, ZT, kFamilyChunk, mean, inv_.get() + static_cast<long long>(k) * p_, q);
  } else {
    spherical_forms(n, p_, ZT, kFamilyChunk, mean, q);
    if (family_ == Family::spherical) {
      const double inv = inv_[k];
      for (int l = 0; l < n; ++l) q[l] = q[l] * inv;
    }
  }
  densities_from_forms(n, q, logc_[k], w, out);
}

QV_PATHS(void, densities_from_forms, (int n, const double* q, double logc, double w, double* out),
         (n, q, logc, w, out))

QV_PATHS(void, add_totals_and_mean_sums, (const WeightedPoints& pts, int K, int p, double* tot, double* msum,
         bool from_zero), (pts, K, p, tot, msum, from_zero))

int family_resp(Matrix X, Matrix mu, const Covariances& cov, Vector pi, int N, int p, int K,
                Matrix resp, double* logdens, int* flags, const MeanSums* sums) {
  if (cov.family == Family::full) return GMM_resp(X, mu, cov.full, pi, N, p, K, resp, logdens, flags);
  // Keep the reciprocal: normalising by division would move the last bit.
  mult_const_vec(K, 1.0 / vec_sum(K, pi), pi);
  FamilyDensity dens(cov.family, K, p);
  int bad = 0;
  if (dens.prepare(cov, mu, &bad) != 0) {
    flags[0] = bad;  // callers number components from 1
    return 1;        // resp and logdens stay untouched
  }
  if (sums != nullptr) {
    cp_const_vec(K, 0.0, sums->tot);
    cp_const_vec(p * K, 0.0, sums->msum);
  }
  if (N <= 0) return 0;
  OwnedVector XT(p * kFamilyChunk), wd(K * kFamilyChunk), total(kFamilyChunk);
  int status = 0;
  for (int i0 = 0; i0 < N; i0 += kFamilyChunk) {
    const int n = N - i0 < kFamilyChunk ? N - i0 : kFamilyChunk;
    transpose_chunk_kernel(X, i0, n, p, XT.get());
    const double* ZT = dens.coordinates(XT.get(), n);
    for (int k = 0; k < K; ++k) dens.weighted(k, n, ZT, pi[k], wd.get() + k * kFamilyChunk);
    if (normalise_chunk_kernel(n, K, wd.get(), total.get(), resp + i0, logdens + i0, flags + i0) != 0) status = 2;
    if (sums != nullptr) add_chunk_mean_sums_kernel(n, K, p, resp + i0, XT.get(), sums->tot, sums->msum);
  }
  return status;
}

bool family_emissions(FamilyDensity& dens, int T, int K, int p, Matrix X, Matrix B, bool test_zero,
                      double* scratch) {
  double* XT = scratch;
  double* d = scratch + static_cast<long long>(p) * kFamilyChunk;
  bool zero = false;
  for (int t0 = 0; t0 < T; t0 += kFamilyChunk) {
    const int n = T - t0 < kFamilyChunk ? T - t0 : kFamilyChunk;
    transpose_chunk_kernel(X, t0, n, p, XT);
    const double* ZT = dens.coordinates(XT, n);
    for (int k = 0; k < K; ++k) dens.weighted(k, n, ZT, 1.0, d + k * kFamilyChunk);
    for (int l = 0; l < n; ++l) {
      double s = 0.0;
      double* b = B[t0 + l];
      for (int k = 0; k < K; ++k) {
        b[k] = d[k * kFamilyChunk + l];
        s += b[k];
      }
      zero |= test_zero && s == 0.0;
    }
  }
  return zero;
}

int family_m_step(const WeightedPoints& pts, int K, int p, double* w, Matrix mu,
                  const Covariances& cov, double lambda, bool stop_at_empty, const MeanSums* sums) {
  if (K <= 0) return 0;
  if (stop_at_empty && pts.N <= 0) {
    w[0] = 0.0;
    return 3;  // no training points
  }
  OwnedVector own_tot(sums == nullptr ? K : 0), msum(sums == nullptr ? K * p : 0);
  if (sums == nullptr) add_totals_and_mean_sums(pts, K, p, own_tot.get(), msum.get());
  const double* tot = sums != nullptr ? sums->tot : own_tot.get();
  // Components from the first one that explains no point on are not re-estimated.
  int fitted = K;
  for (int k = 0; k < K; ++k) {
    w[k] = tot[k];
    if (stop_at_empty && tot[k] == 0.0) {
      fitted = k;
      break;
    }
  }
  for (int k = 0; k < fitted; ++k)
    for (int j = 0; j < p; ++j)
      mu[k][j] = (sums == nullptr            ? msum[static_cast<long long>(k) * p + j]
                  : sums->by_coordinate ? sums->msum[static_cast<long long>(j) * K + k]
                                        : sums->msum[static_cast<long long>(k) * p + j]) / tot[k];
  switch (cov.family) {
    case Family::diag:
    case Family::spherical: {
      OwnedVector D(fitted * p);
      diag_scatter(pts, fitted, p, mu, D.get());
      if (cov.family == Family::diag) diag_covariances(fitted, p, D.get(), tot, lambda, cov.diag);
      else spherical_covariances(fitted, p, D.get(), tot, lambda, cov.spherical);
      break;
    }
    case Family::tied: {
      // One covariance of every component: with a component lost there is none to pool.
      if (fitted < K) break;
      OwnedVector T(p * p);
      tied_scatter(pts, K, p, mu, T.get());
      tied_covariance(pts.N, p, T.get(), lambda, cov.tied);
      break;
    }
    default: break;  // the full family keeps its own M-step
  }
  return fitted < K ? 3 : 0;
}

}  // namespace quorvel
