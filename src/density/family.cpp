// The covariance families: their owned shapes, densities by family, the chunk steps of an E-step, the M-step.
#include "toolkit/math.hpp"
#include "density/family.hpp"
#include "package.h"
#include "learn/prior.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/threads.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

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
template <class L, class M>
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
  int status = QV_GMM_OK;
  // The logarithms of the totals by the math's own steps.
  double logt[kFamilyChunk];
  for (l = 0; l < n; ++l) logt[l] = total[l];
  M::template log_each<L>(n, logt);
  for (l = 0; l < n; ++l) {
    double* r = resp[l];
    // NaN is not zero: only an exact zero total marks the point.
    if (total[l] == 0.0) {
      flags[l] = 1;
      for (int k = 0; k < K; ++k) r[k] = 0.0;
      status = QV_GMM_ZERO_DENSITY;
    } else {
      flags[l] = 0;
      for (int k = 0; k < K; ++k) r[k] = wd[k * kFamilyChunk + l];
    }
    logdens[l] = logt[l];  // a zero total gives -inf
  }
  return status;
}
QV_MATH_PATHS(int, normalise_chunk_kernel, (int n, int K, double* wd, double* total, Matrix resp, double* logdens,
         int* flags), (n, K, wd, total, resp, logdens, flags))

// out[l] = exp(logc - q[l] * 0.5) * w for l < n, rounded before it is
// weighted as the full model's density is; a vector at a time, the lanes past
// n (up to the next eight, within the chunk) computed and never read.
// Reference twin: qvref::family_density_reference's exponential and weight.
template <class L, class M>
QV_INLINE void densities_from_forms_body(int n, const double* q, double logc, double w, double* out) {
  typedef typename L::V V;
  for (int l = 0; l < n; l += L::width) quorvel::store_vector(out + l, V{} + logc - QV_LOAD(V, q + l) * 0.5);
  M::template exp_each<L>(n, out);
  for (int l = 0; l < n; l += L::width) quorvel::store_vector(out + l, QV_LOAD(V, out + l) * w);
}

// out[e] = exp(lc[e] - out[e] * 0.5) * w[e] for e < m (w may be null: no
// weight): densities_from_forms' operations over a chunk's forms by rows,
// lc and w the log constants (0 + log c, as V{} + logc there) and weights
// repeated point after point. The entries past m, up to the next eight, are
// zeroed first, then computed and never read.
// Reference twin: qvref::family_density_reference's exponential and weight.
template <class L, class M>
QV_INLINE void densities_from_row_forms_body(int m, const double* lc, const double* w, double* out) {
  typedef typename L::V V;
  for (int e = m; e < (m + 7) / 8 * 8; ++e) out[e] = 0.0;
  for (int e = 0; e < m; e += L::width)
    quorvel::store_vector(out + e, QV_LOAD(V, lc + e) - QV_LOAD(V, out + e) * 0.5);
  M::template exp_each<L>(m, out);
  if (w != nullptr)
    for (int e = 0; e < m; e += L::width) quorvel::store_vector(out + e, QV_LOAD(V, out + e) * QV_LOAD(V, w + e));
}
QV_MATH_PATHS(void, densities_from_row_forms, (int m, const double* lc, const double* w, double* out),
              (m, lc, w, out))

// normalise_chunk_kernel for a chunk's weighted densities by rows, wd[l K +
// k]: each total in component order from +0.0, a division per
// responsibility (the components of a point side by side in the lanes),
// the flag of a zero total, the log of the total.
// Reference twin: the totals and responsibilities of qvref::family_resp_reference.
template <class L, class M>
QV_INLINE int normalise_rows_kernel_body(int n, int K, const double* wd, double* total, Matrix resp, double* logdens,
                                         int* flags) {
  // Four points' totals side by side, so that their chains of additions overlap.
  int l = 0;
  for (; l + 4 <= n; l += 4) {
    const double* d = wd + static_cast<long long>(l) * K;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int k = 0; k < K; ++k) {
      s0 = s0 + d[k];
      s1 = s1 + d[K + k];
      s2 = s2 + d[2 * K + k];
      s3 = s3 + d[3 * K + k];
    }
    total[l] = s0;
    total[l + 1] = s1;
    total[l + 2] = s2;
    total[l + 3] = s3;
  }
  for (; l < n; ++l) {
    const double* d = wd + static_cast<long long>(l) * K;
    double s = 0.0;
    for (int k = 0; k < K; ++k) s = s + d[k];
    total[l] = s;
  }
  int status = QV_GMM_OK;
  for (l = 0; l < n; ++l) {
    double* r = resp[l];
    const double t = total[l];
    // NaN is not zero: only an exact zero total marks the point.
    if (t == 0.0) {
      flags[l] = 1;
      for (int k = 0; k < K; ++k) r[k] = 0.0;
      status = QV_GMM_ZERO_DENSITY;
      continue;
    }
    flags[l] = 0;
    const double* d = wd + static_cast<long long>(l) * K;
    quorvel::each_vector<L>(0, K, [&](auto lt, int k) __attribute__((always_inline)) {
      typedef typename decltype(lt)::V V;
      quorvel::store_vector(r + k, QV_LOAD(V, d + k) / t);
    });
  }
  // The logarithms of the totals by the math's own steps (a zero total gives -inf).
  double logt[kFamilyChunk];
  for (l = 0; l < n; ++l) logt[l] = total[l];
  M::template log_each<L>(n, logt);
  for (l = 0; l < n; ++l) logdens[l] = logt[l];
  return status;
}
QV_MATH_PATHS(int, normalise_rows_kernel, (int n, int K, const double* wd, double* total, Matrix resp,
              double* logdens, int* flags), (n, K, wd, total, resp, logdens, flags))

// Adds the chunk's terms to the M-step's first sums (MeanSums' layout), for
// a tile of U coordinates from j0 by G vectors of W components from k0:
// r * x for the n points in order, the components in the lanes, U * G sums
// side by side. resp and x hold the chunk's rows.
template <class V, int W, int U, int G>
inline __attribute__((always_inline)) void add_chunk_mean_tile(int n, int K, int j0, int k0, Matrix resp,
                                                               const double* const* x, double* msumT) {
  V acc[U][G];
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[u][g] = QV_LOAD(V, msumT + static_cast<long long>(j0 + u) * K + k0 + W * g);
  for (int l = 0; l < n; ++l) {
    V r[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) r[g] = QV_LOAD(V, resp[l] + k0 + W * g);
#pragma GCC unroll 8
    for (int u = 0; u < U; ++u) {
      const double xu = x[l][j0 + u];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[u][g] = acc[u][g] + r[g] * xu;
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
      quorvel::store_vector(msumT + static_cast<long long>(j0 + u) * K + k0 + W * g, acc[u][g]);
}

// The coordinates j0..j0+U-1 of the mean sums for the components from k0
// on: two vectors of L at a time, then one, then the half-width lanes, down
// to single components.
template <class L, int U>
QV_INLINE void add_chunk_mean_lanes(int n, int K, int j0, int k0, Matrix resp, const double* const* x,
                                    double* msumT) {
  typedef typename L::V V;
  constexpr int W = L::width;
  for (; k0 + 2 * W <= K; k0 += 2 * W) add_chunk_mean_tile<V, W, U, 2>(n, K, j0, k0, resp, x, msumT);
  for (; k0 + W <= K; k0 += W) add_chunk_mean_tile<V, W, U, 1>(n, K, j0, k0, resp, x, msumT);
  if constexpr (W > 1) add_chunk_mean_lanes<typename quorvel::HalfOf<L>::type, U>(n, K, j0, k0, resp, x, msumT);
}

// The M-step's first sums of one chunk, in MeanSums' layout: the totals
// point by point, then the mean sums in tiles of eight coordinates (where the
// registers hold their sums), four, then one.
// Reference twin: qvref::mean_sums_reference.
template <class L>
QV_INLINE void add_chunk_mean_sums_kernel_body(int n, int K, int p, Matrix resp, const double* const* x,
                                               double* tot, double* msumT) {
  for (int l = 0; l < n; ++l) {
    const double* r = resp[l];
    int k = 0;
    for (; k + L::width <= K; k += L::width)
      quorvel::store_vector(tot + k, QV_LOAD(typename L::V, tot + k) + QV_LOAD(typename L::V, r + k));
    for (; k < K; ++k) tot[k] = tot[k] + r[k];
  }
  int j0 = 0;
  if constexpr (L::registers >= 32)
    for (; j0 + 8 <= p; j0 += 8) add_chunk_mean_lanes<L, 8>(n, K, j0, 0, resp, x, msumT);
  for (; j0 + 4 <= p; j0 += 4) add_chunk_mean_lanes<L, 4>(n, K, j0, 0, resp, x, msumT);
  for (; j0 < p; ++j0) add_chunk_mean_lanes<L, 1>(n, K, j0, 0, resp, x, msumT);
}
QV_PATHS(void, add_chunk_mean_sums_kernel, (int n, int K, int p, Matrix resp, const double* const* x, double* tot,
         double* msumT), (n, K, p, resp, x, tot, msumT))

}  // namespace

namespace quorvel {

namespace {

// Made on first use, so that registrars in any file, constructed in any
// order before main, find it.
std::vector<RegisteredFamily>& registry() {
  static std::vector<RegisteredFamily> families;
  return families;
}

const RegisteredFamily* family_coded(int code) {
  for (const RegisteredFamily& f : registry())
    if (f.code == code) return &f;
  return nullptr;
}

}  // namespace

FamilyRegistrar::FamilyRegistrar(const char* name, int code, const CovarianceFamily& strategy) {
  std::vector<RegisteredFamily>& families = registry();
  auto at = families.begin();
  while (at != families.end() && at->code < code) ++at;
  families.insert(at, RegisteredFamily{name, code, &strategy});
}

const std::vector<RegisteredFamily>& registered_families() { return registry(); }

const RegisteredFamily* family_named(const char* name) {
  for (const RegisteredFamily& f : registry())
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

bool known_family(int f) { return f == static_cast<int>(Family::full) || family_coded(f) != nullptr; }

const CovarianceFamily& covariance_family(Family f) { return *family_coded(static_cast<int>(f))->strategy; }

OwnedCovariances::OwnedCovariances(Family f, int K, int p)
    : K_(K),
      p_(p),
      rows_(f == Family::full ? 0 : covariance_family(f).rows(K, p)),
      cols_(f == Family::full ? 0 : covariance_family(f).columns(K, p)),
      full_(f == Family::full ? K : -1, p, p),
      par_(f == Family::full || K < 0 || p < 0 ? -1 : rows_, cols_),
      cov_{f, full_.get(), par_.get()} {}

void OwnedCovariances::from_host(const double* flat) {
  if (cov_.family == Family::full) cp_vec_3D(K_, p_, p_, const_cast<double*>(flat), cov_.full);
  else cp_vec_mat(rows_, cols_, const_cast<double*>(flat), cov_.par);
}

void OwnedCovariances::to_host(double* flat) const {
  if (cov_.family == Family::full) cp_3D_vec(K_, p_, p_, cov_.full, flat);
  else cp_mat_vec(rows_, cols_, cov_.par, flat);
}

void copy_covariances(int K, int p, const Covariances& from, const Covariances& to) {
  if (to.family == Family::full) {
    cp_3D_3D(K, p, p, from.full, to.full);
    return;
  }
  const CovarianceFamily& f = covariance_family(to.family);
  cp_mat_mat(f.rows(K, p), f.columns(K, p), from.par, to.par);
}

FamilyDensity::FamilyDensity(Family family, int K, int p)
    : family_(family),
      strategy_(covariance_family(family)),
      K_(K),
      p_(p),
      inv_(static_cast<int>(strategy_.constants(K, p))),
      logc_(K),
      mu_(K * p),
      zt_(strategy_.whitens() ? p * kFamilyChunk : 0),
      q_(kFamilyChunk),
      rows_(strategy_.row_constants(K, p) > 0),
      muT_(rows_ ? K * p : 0),
      cT_(rows_ ? strategy_.row_constants(K, p) : 0),
      lcR_(rows_ ? rows_size() : 0) {}

int FamilyDensity::prepare(const Covariances& cov, Matrix mu, int* bad) {
  const int k = strategy_.prepare(K_, p_, cov.par, inv_.get(), logc_.get());
  if (k != 0) {
    *bad = k;
    return 1;
  }
  for (int c = 0; c < K_; ++c) {
    double* m = mu_.get() + static_cast<long long>(c) * p_;
    if (strategy_.whitens()) strategy_.whiten(p_, mu[c], inv_.get(), m);
    else cp_vec_vec(p_, mu[c], m);
  }
  if (rows_ && K_ > 0) {
    for (int c = 0; c < K_; ++c)
      for (int j = 0; j < p_; ++j) muT_[j * K_ + c] = mu[c][j];
    strategy_.prepare_rows(K_, p_, inv_.get(), cT_.get());
    for (int e = 0; e < rows_size(); ++e) lcR_[e] = 0.0 + logc_[e % K_];
  }
  return 0;
}

int FamilyDensity::rows_size() const { return kFamilyChunk * K_ + 8; }

void FamilyDensity::weight_rows(const double* pi, double* w) const {
  if (K_ > 0)
    for (int e = 0; e < rows_size(); ++e) w[e] = pi[e % K_];
}

void FamilyDensity::weighted_rows(int n, const double* const* x, const double* w, double* out) const {
  strategy_.row_forms(n, K_, p_, x, muT_.get(), cT_.get(), out);
  densities_from_row_forms(n * K_, lcR_.get(), w, out);
}

void FamilyDensity::log_rows(int n, const double* const* x, double* out) const {
  strategy_.row_forms(n, K_, p_, x, muT_.get(), cT_.get(), out);
  for (int l = 0; l < n; ++l)
    for (int k = 0; k < K_; ++k) out[l * K_ + k] = logc_[k] - out[l * K_ + k] * 0.5;
}

int FamilyDensity::on_scratch_size() const { return (strategy_.whitens() ? p_ * kFamilyChunk : 0) + kFamilyChunk; }

const double* FamilyDensity::coordinates_on(const double* XT, int n, double* scratch) const {
  if (!strategy_.whitens()) return XT;
  strategy_.whiten_chunk(n, p_, XT, inv_.get(), scratch + kFamilyChunk);
  return scratch + kFamilyChunk;
}

// The quadratic forms of the n points of a chunk under component k into q.
void FamilyDensity::forms_on(int k, int n, const double* ZT, double* q) const {
  strategy_.forms(k, n, p_, ZT, mu_.get() + static_cast<long long>(k) * p_, inv_.get(), q);
}

void FamilyDensity::weighted_on(int k, int n, const double* ZT, double w, double* out, double* scratch) const {
  forms_on(k, n, ZT, scratch);
  densities_from_forms(n, scratch, logc_[k], w, out);
}

void FamilyDensity::log_on(int k, int n, const double* ZT, double* out, double* scratch) const {
  forms_on(k, n, ZT, scratch);
  for (int l = 0; l < n; ++l) out[l] = logc_[k] - scratch[l] * 0.5;
}

const double* FamilyDensity::coordinates(const double* XT, int n) {
  if (!strategy_.whitens()) return XT;
  strategy_.whiten_chunk(n, p_, XT, inv_.get(), zt_.get());
  return zt_.get();
}

void FamilyDensity::weighted(int k, int n, const double* ZT, double w, double* out) const {
  weighted_on(k, n, ZT, w, out, q_.get());
}

QV_MATH_PATHS(void, densities_from_forms, (int n, const double* q, double logc, double w, double* out),
         (n, q, logc, w, out))

QV_PATHS(void, add_totals_and_mean_sums, (const WeightedPoints& pts, int K, int p, double* tot, double* msum,
         bool from_zero), (pts, K, p, tot, msum, from_zero))

void transpose_chunk(Matrix X, int i0, int n, int p, double* XT) { transpose_chunk_kernel(X, i0, n, p, XT); }

int normalise_chunk(int n, int K, double* wd, double* total, Matrix resp, double* logdens, int* flags) {
  return normalise_chunk_kernel(n, K, wd, total, resp, logdens, flags);
}

void add_chunk_mean_sums(int n, int K, int p, Matrix resp, const double* const* x, double* tot, double* msumT) {
  add_chunk_mean_sums_kernel(n, K, p, resp, x, tot, msumT);
}

int normalise_rows(int n, int K, const double* wd, double* total, Matrix resp, double* logdens, int* flags) {
  return normalise_rows_kernel(n, K, wd, total, resp, logdens, flags);
}

namespace {

// body(view, k0, k1) for runs of components [k0, k1) of the first K, split
// between up to `threads` workers: view is pts with every point's weights
// from component k0 on, so a kernel summing "the first k1 - k0 components"
// sums exactly those. Every component's sums are its own, so the split moves
// no bit; each run streams all the points once.
template <typename Body>
void by_components(const WeightedPoints& pts, int K, int threads, Body&& body) {
  const int workers = worker_count(threads, K, 1);
  if (workers <= 1) {
    if (K > 0) body(pts, 0, K);
    return;
  }
  split_tasks(
      workers, K,
      [&](long long k0, long long k1, int) {
        const int N = pts.N > 0 ? pts.N : 0;
        const double** r =
            static_cast<const double**>(take_memory(N > 0 ? N : 1, sizeof(double*)));
        for (int i = 0; i < N; ++i) r[i] = pts.r[i] + k0;
        body(WeightedPoints{pts.N, pts.x, r, pts.count}, static_cast<int>(k0), static_cast<int>(k1));
        std::free(r);
      },
      1);
}

}  // namespace

void diag_scatter_by_components(const WeightedPoints& pts, int K, int p, Matrix mu, double* D, int threads) {
  by_components(pts, K, threads, [&](const WeightedPoints& view, int k0, int k1) {
    diag_scatter(view, k1 - k0, p, mu + k0, D + static_cast<long long>(k0) * p);
  });
}

void DiagonalScatterFamily::m_step(const WeightedPoints& pts, int, int fitted, int p, Matrix mu, const double* tot,
                                   double lambda, Matrix par, int threads) const {
  OwnedVector D(fitted * p);
  diag_scatter_by_components(pts, fitted, p, mu, D.get(), threads);
  from_scatter(fitted, p, D.get(), tot, lambda, par);
}

int family_m_step(const WeightedPoints& pts, int K, int p, double* w, Matrix mu,
                  const Covariances& cov, double lambda, bool stop_at_empty, const MeanSums* sums, int threads,
                  const MapPrior* map, unsigned hold) {
  if (K <= 0) return QV_GMM_OK;
  if (stop_at_empty && pts.N <= 0) {
    w[0] = 0.0;
    return QV_GMM_EMPTY_COMPONENT;  // no training points
  }
  OwnedVector own_tot(sums == nullptr ? K : 0), msum(sums == nullptr ? K * p : 0);
  if (sums == nullptr)
    by_components(pts, K, threads, [&](const WeightedPoints& view, int k0, int k1) {
      add_totals_and_mean_sums(view, k1 - k0, p, own_tot.get() + k0, msum.get() + static_cast<long long>(k0) * p);
    });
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
  for (int k = 0; k < fitted && (hold & QV_HOLD_MEANS) == 0; ++k)
    for (int j = 0; j < p; ++j)
      mu[k][j] = (sums == nullptr            ? msum[static_cast<long long>(k) * p + j]
                  : sums->by_coordinate ? sums->msum[static_cast<long long>(j) * K + k]
                                        : sums->msum[static_cast<long long>(k) * p + j]) / tot[k];
  // The full family's sums are its model's (the mixture's and the HMM's orders differ).
  if (map != nullptr && cov.family != Family::full && (hold & QV_HOLD_COVARIANCES) == 0) {
    map_family_covariances(*map, pts, K, fitted, p, mu, tot, lambda, cov, threads);
  } else if (cov.family != Family::full && (hold & QV_HOLD_COVARIANCES) == 0) {
    covariance_family(cov.family).m_step(pts, K, fitted, p, mu, tot, lambda, cov.par, threads);
  }
  return fitted < K ? QV_GMM_EMPTY_COMPONENT : QV_GMM_OK;
}

}  // namespace quorvel
