// The multivariate normal density's two halves and register tiles, shared by dmvnorm, GMM_resp and the HMM emissions.
// Order: qvref::prepare and qvref::density, tests/reference/reference.hpp.
#ifndef QUORVEL_DENSITY_HPP
#define QUORVEL_DENSITY_HPP

#include "toolkit/lanes.hpp"

namespace quorvel {

// From this many dimensions on, the density prefetches the next rows.
constexpr int kWideDensityFrom = 12;

// dmvnorm in two halves, so that a covariance used for many calls is handled
// once. density_setup does the covariance work: the inverse's rows back to
// back into S_inv (p x p) and the constant factor into *c, or 1 for a rejected
// covariance (nothing written). density_rows then gives dmvnorm's bits for
// the N rows of X; resid holds kDensityBlock x p doubles of scratch.
constexpr int kDensityBlock = 8;
int density_setup(int p, Matrix S, double* S_inv, double* c);
void density_rows(int N, int p, Matrix X, const double* mean, const double* S_inv, double c,
                  double* dens, double* resid);

// Entries j0..j0+J-1 of t = d S_inv for R vectors of L::width points (d's
// coordinate k of point l at resid[ld k + l]), each summed over k in
// ascending order from +0.0 in registers, then their terms t[j] * d[j] added
// to the quadratic forms q (one vector per R) in ascending j.
template <class L, int R, int J>
inline __attribute__((always_inline)) void add_form_tile(int p, const double* resid, int ld,
                                                         const double* S_inv, int j0, typename L::V* q) {
  typedef typename L::V V;
  V t[J][R];
#pragma GCC unroll 16
  for (int c = 0; c < J; ++c)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) t[c][r] = V{};
  for (int k = 0; k < p; ++k) {
    V d[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) d[r] = QV_LOAD(V, resid + static_cast<long long>(ld) * k + r * L::width);
    const double* s = S_inv + static_cast<long long>(k) * p + j0;
#pragma GCC unroll 16
    for (int c = 0; c < J; ++c)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) t[c][r] += d[r] * s[c];
  }
#pragma GCC unroll 16
  for (int c = 0; c < J; ++c)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
      q[r] += t[c][r] * QV_LOAD(V, resid + static_cast<long long>(ld) * (j0 + c) + r * L::width);
}

// The forms' tiles of columns, tile(u, j0, J, f) adding tile u (columns j0..
// j0+J-1, J a compile-time width) to the sums f, then the sums stored in q.
template <class L, int R, class Tile>
inline __attribute__((always_inline)) void form_tiles(int p, double* q, Tile&& tile) {
  typedef typename L::V V;
  constexpr int most = tile_sums<L>() / R < 16 ? tile_sums<L>() / R : 16;
  static_assert(most >= 1, "a tile of one column at least");
  V f[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) f[r] = V{};
  const int tiles = (p + most - 1) / most;
  if (tiles > 0) {
    const int base = p / tiles, wider = p % tiles;
    int j0 = 0;
    for (int u = 0; u < tiles; ++u) {
      const int w = base + (u < wider ? 1 : 0);
      with_width<most>(w, [&](auto J) __attribute__((always_inline)) { tile(u, j0, J, f); });
      j0 += w;
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) store_vector(q + r * L::width, f[r]);
}

// The quadratic forms q = (d S_inv) d of R L::width points (resid as for
// add_form_tile, S_inv the inverse's rows back to back) into q[0..R
// L::width), each q summed over j in ascending order from +0.0 and each entry
// of d S_inv over k likewise. The columns go in the fewest tiles whose sums
// fit the path's registers (at most sixteen columns), of nearly equal
// widths; the tiles move no sum.
// Reference twin: the q of qvref::density.
template <class L, int R>
inline __attribute__((always_inline)) void quadratic_forms(int p, const double* resid, int ld,
                                                           const double* S_inv, double* q) {
  form_tiles<L, R>(p, q, [&](int, int j0, auto J, typename L::V* f) __attribute__((always_inline)) {
    add_form_tile<L, R, decltype(J)::value>(p, resid, ld, S_inv, j0, f);
  });
}

// add_form_tile's sums for the first tile of columns (j0 = 0), with the
// residuals made on the way: coordinate k of point l is x[ldx k + l] - mean[k],
// stored at resid[ld k + l] for the tiles after it and taken while at hand.
template <class L, int R, int J>
inline __attribute__((always_inline)) void add_first_form_tile(int p, const double* x, int ldx, const double* mean,
                                                               double* resid, int ld, const double* S_inv,
                                                               typename L::V* q) {
  typedef typename L::V V;
  V t[J][R];
#pragma GCC unroll 16
  for (int c = 0; c < J; ++c)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) t[c][r] = V{};
  for (int k = 0; k < p; ++k) {
    V d[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      d[r] = QV_LOAD(V, x + static_cast<long long>(ldx) * k + r * L::width) - mean[k];
      store_vector(resid + static_cast<long long>(ld) * k + r * L::width, d[r]);
    }
    const double* s = S_inv + static_cast<long long>(k) * p;
#pragma GCC unroll 16
    for (int c = 0; c < J; ++c)
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) t[c][r] += d[r] * s[c];
  }
#pragma GCC unroll 16
  for (int c = 0; c < J; ++c)
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) q[r] += t[c][r] * QV_LOAD(V, resid + static_cast<long long>(ld) * c + r * L::width);
}

// quadratic_forms of R L::width points given by their coordinates (point l's
// coordinate k at x[ldx k + l]) and the mean: the residuals x - mean, as
// each point's own d, are made by the first tile of columns into resid (rows
// ld apart), so no pass of their own goes before the forms. Same sums in the
// same order as quadratic_forms over those residuals.
// Reference twin: the q of qvref::density.
template <class L, int R>
inline __attribute__((always_inline)) void quadratic_forms_of_points(int p, const double* x, int ldx,
                                                                     const double* mean, double* resid, int ld,
                                                                     const double* S_inv, double* q) {
  form_tiles<L, R>(p, q, [&](int u, int j0, auto J, typename L::V* f) __attribute__((always_inline)) {
    if (u == 0)
      add_first_form_tile<L, R, decltype(J)::value>(p, x, ldx, mean, resid, ld, S_inv, f);
    else
      add_form_tile<L, R, decltype(J)::value>(p, resid, ld, S_inv, j0, f);
  });
}

// A host's points and Gaussian components (column-major N x p, K x p and
// K x p x p) copied into the library's shapes.
struct HostGaussians {
  HostGaussians(int N, int K, int p, const double* x, const double* m, const double* s)
      : X(N, p), mu(K, p), sigma(K, p, p) {
    cp_vec_mat(N, p, const_cast<double*>(x), X.get());
    cp_vec_mat(K, p, const_cast<double*>(m), mu.get());
    cp_vec_3D(K, p, p, const_cast<double*>(s), sigma.get());
  }
  OwnedRows X;
  OwnedMatrix mu;
  OwnedArray3 sigma;
};

// The log-space helpers (density/log_density.cpp) of the package's log-space entries.
// The quadratic forms (x - mean) S_inv (x - mean) of points idx[0..n) (rows 0..n-1 when
// idx is null) of the column-major N x p X, as quadratic_forms computes them, into q;
// resid holds p x kDensityBlock doubles.
void quadratic_forms_at(int N, int p, const double* X, int n, const int* idx, const double* mean,
                        const double* S_inv, double* q, double* resid);
// density_setup for each of the K covariances in the host's K x p x p layout, in component
// order: inverses back to back into S_inv (K x p x p), constants into c and their logarithms
// into log_c. 0, or the first rejected component (from 1), nothing written for it or after.
int log_density_setup(int K, int p, double *sigma, double *S_inv, double *c, double *log_c);
// Log densities -q / 2 + log_c of points idx[0..n) (rows 0..n-1 when idx is null) of the
// column-major N x p X under one component prepared by density_setup; q as the library's
// density kernels compute it. resid holds p x kDensityBlock doubles.
void log_densities_at(int N, int p, const double *X, int n, const int *idx, const double *mean,
                      const double *S_inv, double log_c, double *out, double *resid);

}  // namespace quorvel

#endif  // QUORVEL_DENSITY_HPP
