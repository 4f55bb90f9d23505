// Doubles side by side: the lane types of the paths, their loads and stores, and where an item of a lane group lies.
#ifndef QUORVEL_LANES_HPP
#define QUORVEL_LANES_HPP

#include "toolkit/internal.hpp"

#include <type_traits>

namespace quorvel {

// The lane width: doubles per Lanes value, and items (mixture components, HMM
// states) per lane group.
constexpr int kLanes = 4;

// kLanes doubles handled side by side. Every lane is its own computation with
// the scalar code's operations in the scalar code's order; lanes never mix.
// The typedef allows unaligned addresses, so any double* can be viewed as one.
typedef double Lanes __attribute__((vector_size(32), aligned(8)));

// Four doubles from x onward. A macro, not a function: a function returning a
// vector draws g++'s calling-convention note wherever AVX is not enabled.
#if defined(__clang__)
// clang drops the typedef's lowered alignment once the type is const-qualified
// (a load through const Lanes*, a const Lanes& argument) and emits aligned
// moves that fault on ordinary double* addresses: copy through memcpy there.
#define QV_LANES(x)                                                   \
  (__extension__({                                                    \
    quorvel::Lanes qv_lanes_;                                         \
    __builtin_memcpy(&qv_lanes_, (x), sizeof qv_lanes_);              \
    qv_lanes_;                                                        \
  }))
inline __attribute__((always_inline)) void store_lanes(double* x, const Lanes& v) {
  __builtin_memcpy(x, &v, sizeof v);
}
#else
#define QV_LANES(x) (*reinterpret_cast<const quorvel::Lanes*>(x))
inline __attribute__((always_inline)) void store_lanes(double* x, const Lanes& v) {
  *reinterpret_cast<Lanes*>(x) = v;
}
#endif

// Any lane vector type V from x onward (any address), and back. A macro: a
// function returning a vector draws g++'s calling-convention note. clang, as
// with QV_LANES, copies through memcpy.
#if defined(__clang__)
#define QV_LOAD(V, x)                                  \
  (__extension__({                                     \
    V qv_load_;                                        \
    __builtin_memcpy(&qv_load_, (x), sizeof qv_load_); \
    qv_load_;                                          \
  }))
template <class V>
inline __attribute__((always_inline)) void store_vector(double* x, const V& v) {
  __builtin_memcpy(x, &v, sizeof v);
}
#else
// Through a packed wrapper: a template argument loses a typedef's lowered
// alignment (the vector's own would ask for aligned moves, which fault on
// ordinary double* addresses), a packed member keeps it at one byte. A
// memcpy here would do as well for the bits, but g++ then keeps the larger
// register tiles on the stack.
template <class V>
struct __attribute__((packed, may_alias)) Unaligned {
  V v;
};
#define QV_LOAD(V, x) (reinterpret_cast<const quorvel::Unaligned<V>*>(x)->v)
template <class V>
inline __attribute__((always_inline)) void store_vector(double* x, const V& v) {
  reinterpret_cast<Unaligned<V>*>(x)->v = v;
}
#endif

// The lane types of the paths: each kernel body is a template over one of
// them, and each path compiles it once with its own. A lane type gives
//   V          the vector of `width` doubles the body computes with (a plain
//              double on the scalar path), and U, the unsigned 64-bit
//              integers of the same shape;
//   registers  how many such vectors the register file holds, from which
//              every body sizes its tiles so that none spills.
// Every lane of V is its own computation, so the width and the tiles change
// the instructions and never the bits.
// Their own alignment: they are only read and written through QV_LOAD and
// store_vector, which take any address.
typedef double Vec2d __attribute__((vector_size(16)));
typedef double Vec4d __attribute__((vector_size(32)));
typedef double Vec8d __attribute__((vector_size(64)));
typedef unsigned long long Ints2 __attribute__((vector_size(16)));
typedef unsigned long long Ints4 __attribute__((vector_size(32)));
typedef unsigned long long Ints8 __attribute__((vector_size(64)));

// The floating-point registers of the base instruction set: 16 on x86-64
// (SSE2's), 32 on aarch64 (NEON's).
#if defined(__aarch64__)
constexpr int kBaseRegisters = 32;
#else
constexpr int kBaseRegisters = 16;
#endif

// One double at a time: the reference and the fallback of CPUs without a
// path of their own.
struct PathPlain {
  typedef double V;
  typedef unsigned long long U;
  static constexpr int width = 1;
  static constexpr int registers = kBaseRegisters;
};
// 128 bits: SSE2 on every x86-64, NEON on aarch64.
struct Path128 {
  typedef Vec2d V;
  typedef Ints2 U;
  static constexpr int width = 2;
  static constexpr int registers = kBaseRegisters;
};
// 256 bits: AVX2, 16 registers.
struct Path256 {
  typedef Vec4d V;
  typedef Ints4 U;
  static constexpr int width = 4;
  static constexpr int registers = 16;
};
// 512 bits: AVX-512, 32 registers.
struct Path512 {
  typedef Vec8d V;
  typedef Ints8 U;
  static constexpr int width = 8;
  static constexpr int registers = 32;
};

// The lane type of half the width, for the tails of a wider one's loops.
template <class L> struct HalfOf { typedef PathPlain type; };
template <> struct HalfOf<Path128> { typedef PathPlain type; };
template <> struct HalfOf<Path256> { typedef Path128 type; };
template <> struct HalfOf<Path512> { typedef Path256 type; };

// Calls f(Lt(), i) for i from i0 on in steps of Lt::width while a vector of
// Lt fits below n, Lt being L, then its half, down to single doubles: a loop
// of independent entries, its tail in the widest vectors that fit.
template <class L, class F>
inline __attribute__((always_inline)) void each_vector(int i0, int n, F&& f) {
  int i = i0;
  for (; i + L::width <= n; i += L::width) f(L(), i);
  if constexpr (L::width > 1) each_vector<typename HalfOf<L>::type>(i, n, static_cast<F&&>(f));
}

// y[j] = y[j] + a * x[j] for j < n: n independent updates, a vector at a time.
template <class L>
inline __attribute__((always_inline)) void add_scaled(int n, double a, const double* __restrict x,
                                                      double* __restrict y) {
  each_vector<L>(0, n, [&](auto lt, int j) __attribute__((always_inline)) {
    typedef typename decltype(lt)::V V;
    store_vector(y + j, QV_LOAD(V, y + j) + a * QV_LOAD(V, x + j));
  });
}

// Sums a path may keep in registers in a tile: the rest of its registers
// hold the operands and the loads ahead.
template <class L>
constexpr int tile_sums() {
  return L::registers * 3 / 4;
}

// n rounded up to a multiple of m.
inline int round_up(int n, int m) { return (n + m - 1) / m * m; }

// Rows of one block of a pass of rank-one updates over p dimensions: their
// residuals (rows of round_up(p, 8)) and scaled residuals (rows of
// round_up(p, 4)) stay in L1 while every tile takes them.
inline int rank_block(int p) {
  const int B = 3072 / (round_up(p, 4) + round_up(p, 8));
  return B < 16 ? 16 : (B > 256 ? 256 : B);
}

// Adds the block's terms rc[a] * c[b] to an H x (W L::width) tile of sums
// from acc (rows P8 apart), held in registers while the nb rows go by in
// order: each sum s = s + rc[a] * c[b], row after row. c points at column b0
// of the first row's residuals (P8 apart), rc at entry a0 of its scaled
// residuals (P4 apart). Each broadcast of rc[a] serves W products.
template <class L, int H, int W>
inline __attribute__((always_inline)) void add_rank_tile(int nb, const double* c, int P8, const double* rc,
                                                         int P4, double* acc) {
  typedef typename L::V V;
  V s[H][W];
#pragma GCC unroll 24
  for (int u = 0; u < H; ++u)
#pragma GCC unroll 8
    for (int v = 0; v < W; ++v) s[u][v] = QV_LOAD(V, acc + static_cast<long long>(u) * P8 + v * L::width);
  for (int l = 0; l < nb; ++l) {
    V cv[W];
#pragma GCC unroll 8
    for (int v = 0; v < W; ++v) cv[v] = QV_LOAD(V, c + static_cast<long long>(l) * P8 + v * L::width);
    const double* r = rc + static_cast<long long>(l) * P4;
#pragma GCC unroll 24
    for (int u = 0; u < H; ++u)
#pragma GCC unroll 8
      for (int v = 0; v < W; ++v) s[u][v] = s[u][v] + r[u] * cv[v];
  }
#pragma GCC unroll 24
  for (int u = 0; u < H; ++u)
#pragma GCC unroll 8
    for (int v = 0; v < W; ++v) store_vector(acc + static_cast<long long>(u) * P8 + v * L::width, s[u][v]);
}

// The lanes every CPU of the build's target has, for code outside the
// dispatched kernels.
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
typedef Path128 PathBase;
#else
typedef PathPlain PathBase;
#endif

// Calls f(std::integral_constant<int, w>()) for the run-time width w in
// 1..Max: the one place a body turns a tile width into a template argument.
template <int Max, class F>
inline __attribute__((always_inline)) void with_width(int w, F&& f) {
  if constexpr (Max > 0) {
    if (w == Max) f(std::integral_constant<int, Max>());
    else with_width<Max - 1>(w, static_cast<F&&>(f));
  }
}

// Lane groups: K items laid kLanes to a group, item k in lane k % kLanes of
// group k / kLanes, each lane its own computation. An array of lane vectors
// indexed by (group, something) or (something, group) holds item k's value of
// vector v at LaneGroup(k).at(v), where v is computed from LaneGroup(k).group.
struct LaneGroup {
  explicit LaneGroup(int k) : group(k / kLanes), lane(k % kLanes) {}
  // The double that item k occupies in lane vector number v.
  long long at(long long v) const { return v * kLanes + lane; }
  int group, lane;
};

// Lane groups for K items, the last one padded.
inline int lane_groups(int K) { return (K + kLanes - 1) / kLanes; }

}  // namespace quorvel

#endif  // QUORVEL_LANES_HPP
