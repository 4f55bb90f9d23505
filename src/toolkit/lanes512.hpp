// Eight doubles side by side, for the kernels' bodies on the AVX-512 path.
#ifndef QUORVEL_LANES512_HPP
#define QUORVEL_LANES512_HPP

#include "toolkit/lanes.hpp"

namespace quorvel {

// Like Lanes, eight wide: every lane is its own computation with the scalar
// code's operations in the scalar code's order. Only bodies compiled for the
// AVX-512 path use it, where it is one register.
typedef double Lanes8 __attribute__((vector_size(64), aligned(8)));

#if defined(__clang__)
#define QV_LANES8(x)                                                  \
  (__extension__({                                                    \
    quorvel::Lanes8 qv_lanes_;                                        \
    __builtin_memcpy(&qv_lanes_, (x), sizeof qv_lanes_);              \
    qv_lanes_;                                                        \
  }))
inline __attribute__((always_inline)) void store_lanes8(double* x, const Lanes8& v) {
  __builtin_memcpy(x, &v, sizeof v);
}
#else
#define QV_LANES8(x) (*reinterpret_cast<const quorvel::Lanes8*>(x))
inline __attribute__((always_inline)) void store_lanes8(double* x, const Lanes8& v) {
  *reinterpret_cast<Lanes8*>(x) = v;
}
#endif

// add_form_tile for the eight points in one register: entries j0..j0+J-1 of
// d S_inv, each summed over k in ascending order from +0.0, then their terms
// added to q in ascending j. The same operations per point as add_form_tile.
template <int J>
inline __attribute__((always_inline)) void add_form_tile8(int p, const double* resid, const double* S_inv,
                                                          int j0, Lanes8& q) {
  Lanes8 t[J];
#pragma GCC unroll 16
  for (int c = 0; c < J; ++c) t[c] = Lanes8{};
  for (int k = 0; k < p; ++k) {
    const Lanes8 d = QV_LANES8(resid + 8 * k);
    const double* s = S_inv + static_cast<long long>(k) * p + j0;
#pragma GCC unroll 16
    for (int c = 0; c < J; ++c) t[c] += d * s[c];
  }
#pragma GCC unroll 16
  for (int c = 0; c < J; ++c) q += t[c] * QV_LANES8(resid + 8 * (j0 + c));
}

// Widest tile of columns: sixteen sums, the residuals and a product take 18 of
// the 32 registers, leaving room for the loads ahead.
constexpr int kFormTile8 = 16;

template <int J>
inline __attribute__((always_inline)) void form_tile8_of(int w, int p, const double* resid,
                                                         const double* S_inv, int j0, Lanes8& q) {
  if constexpr (J > 0) {
    if (w == J) add_form_tile8<J>(p, resid, S_inv, j0, q);
    else form_tile8_of<J - 1>(w, p, resid, S_inv, j0, q);
  }
}

// quadratic_forms for eight points in one register (resid[8 k + l] as
// before): the columns split into the fewest tiles of at most sixteen, of
// nearly equal widths. Each q is summed over j in ascending order from +0.0
// and each entry of d S_inv over k likewise, whatever the tiles.
inline __attribute__((always_inline)) void quadratic_forms8(int p, const double* resid,
                                                            const double* S_inv, Lanes8& q) {
  q = Lanes8{};
  const int tiles = (p + kFormTile8 - 1) / kFormTile8;
  if (tiles == 0) return;
  const int base = p / tiles, wider = p % tiles;
  int j0 = 0;
  for (int u = 0; u < tiles; ++u) {
    const int w = base + (u < wider ? 1 : 0);
    form_tile8_of<kFormTile8>(w, p, resid, S_inv, j0, q);
    j0 += w;
  }
}

// add_form_tile8 for sixteen points in two registers (point l's coordinate k
// at resid[16 k + l]): each load of S_inv's entry serves two products, so the
// loads stay below the multiplies and adds.
template <int J>
inline __attribute__((always_inline)) void add_form_tile16(int p, const double* resid, const double* S_inv,
                                                           int j0, Lanes8& qa, Lanes8& qb) {
  Lanes8 ta[J], tb[J];
#pragma GCC unroll 12
  for (int c = 0; c < J; ++c) ta[c] = tb[c] = Lanes8{};
  for (int k = 0; k < p; ++k) {
    const Lanes8 da = QV_LANES8(resid + 16 * k), db = QV_LANES8(resid + 16 * k + 8);
    const double* s = S_inv + static_cast<long long>(k) * p + j0;
#pragma GCC unroll 12
    for (int c = 0; c < J; ++c) {
      ta[c] += da * s[c];
      tb[c] += db * s[c];
    }
  }
#pragma GCC unroll 12
  for (int c = 0; c < J; ++c) {
    qa += ta[c] * QV_LANES8(resid + 16 * (j0 + c));
    qb += tb[c] * QV_LANES8(resid + 16 * (j0 + c) + 8);
  }
}

// Widest tile for sixteen points: 24 sums, two residual registers and a broadcast.
constexpr int kFormTile16 = 12;

template <int J>
inline __attribute__((always_inline)) void form_tile16_of(int w, int p, const double* resid,
                                                          const double* S_inv, int j0, Lanes8& qa,
                                                          Lanes8& qb) {
  if constexpr (J > 0) {
    if (w == J) add_form_tile16<J>(p, resid, S_inv, j0, qa, qb);
    else form_tile16_of<J - 1>(w, p, resid, S_inv, j0, qa, qb);
  }
}

// quadratic_forms8 for sixteen points (points 0-7 in qa, 8-15 in qb): the
// columns in the fewest tiles of at most twelve, of nearly equal widths; the
// same sums in the same order per point.
inline __attribute__((always_inline)) void quadratic_forms16(int p, const double* resid,
                                                             const double* S_inv, Lanes8& qa, Lanes8& qb) {
  qa = qb = Lanes8{};
  const int tiles = (p + kFormTile16 - 1) / kFormTile16;
  if (tiles == 0) return;
  const int base = p / tiles, wider = p % tiles;
  int j0 = 0;
  for (int u = 0; u < tiles; ++u) {
    const int w = base + (u < wider ? 1 : 0);
    form_tile16_of<kFormTile16>(w, p, resid, S_inv, j0, qa, qb);
    j0 += w;
  }
}

}  // namespace quorvel

#endif  // QUORVEL_LANES512_HPP
