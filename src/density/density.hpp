// The multivariate normal density's two halves and register tiles, shared by dmvnorm, GMM_resp and the HMM emissions.
// Order: qvref::prepare and qvref::density, tests/reference/reference.hpp.
#ifndef QUORVEL_DENSITY_HPP
#define QUORVEL_DENSITY_HPP

#include "toolkit/lanes.hpp"

namespace quorvel {

// From this many dimensions on, the quadratic forms take tiles of six columns
// (and the density prefetches the next rows): below it a tile of six would
// leave most of its columns for a narrow tail.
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

// Entries j0..j0+J-1 of t = d S_inv for eight points (d's coordinate k of
// point l at resid[8 k + l]), each summed over k in ascending order from +0.0
// in registers, then their terms t[j] * d[j] added to the quadratic forms
// (points 0-3 in qa, 4-7 in qb) in ascending j.
template <int J>
inline __attribute__((always_inline)) void add_form_tile(int p, const double* resid, const double* S_inv,
                                                         int j0, Lanes& qa, Lanes& qb) {
  Lanes ta[J], tb[J];
#pragma GCC unroll 8
  for (int c = 0; c < J; ++c) ta[c] = tb[c] = Lanes{};
  for (int k = 0; k < p; ++k) {
    const Lanes da = QV_LANES(resid + 8 * k), db = QV_LANES(resid + 8 * k + 4);
    const double* s = S_inv + static_cast<long long>(k) * p + j0;
#pragma GCC unroll 8
    for (int c = 0; c < J; ++c) {
      ta[c] += da * s[c];
      tb[c] += db * s[c];
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < J; ++c) {
    qa += ta[c] * QV_LANES(resid + 8 * (j0 + c));
    qb += tb[c] * QV_LANES(resid + 8 * (j0 + c) + 4);
  }
}

// The quadratic forms q = (d S_inv) d of eight points, each q summed over j
// in ascending order from +0.0 and each entry of d S_inv over k likewise;
// resid as for add_form_tile, S_inv the inverse's rows back to back. The
// columns go in tiles whose sums stay in registers: six columns (twelve sums,
// the two residual vectors, a broadcast and a product fill the sixteen AVX
// registers) for wide inverses, four below kWideDensityFrom dimensions.
// Reference twin: the q of qvref::density.
inline __attribute__((always_inline)) void quadratic_forms(int p, const double* resid,
                                                           const double* S_inv, Lanes& qa, Lanes& qb) {
  qa = qb = Lanes{};
  int j0 = 0;
  int r;
  if (p < kWideDensityFrom) {
    for (; j0 + 4 <= p; j0 += 4) add_form_tile<4>(p, resid, S_inv, j0, qa, qb);
    r = p - j0;
  } else {
    // A tail of one to three columns is merged with the last tile of six and
    // split into two tiles of at least three.
    int n6 = p / 6;
    r = p % 6;
    if (r > 0 && r < 4) {
      --n6;
      r += 6;
    }
    for (int u = 0; u < n6; ++u, j0 += 6) add_form_tile<6>(p, resid, S_inv, j0, qa, qb);
    if (r > 6) {
      add_form_tile<4>(p, resid, S_inv, j0, qa, qb);
      j0 += 4;
      r -= 4;
    }
  }
  switch (r) {
    case 5: add_form_tile<5>(p, resid, S_inv, j0, qa, qb); break;
    case 4: add_form_tile<4>(p, resid, S_inv, j0, qa, qb); break;
    case 3: add_form_tile<3>(p, resid, S_inv, j0, qa, qb); break;
    case 2: add_form_tile<2>(p, resid, S_inv, j0, qa, qb); break;
    case 1: add_form_tile<1>(p, resid, S_inv, j0, qa, qb); break;
    default: break;
  }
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
