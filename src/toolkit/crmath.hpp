// The library's own exp and log, correctly rounded: each result is the double
// nearest the exact value (ties cannot occur), so every IEEE-754 machine and
// every maths library agree on it. Scalar forms and in-place forms over the
// generic vector types, which give each lane exactly the scalar form's bits.
#ifndef QUORVEL_CRMATH_HPP
#define QUORVEL_CRMATH_HPP

#include <cstdint>
#include <type_traits>
#include <utility>

#include "toolkit/internal.hpp"
#include "toolkit/paths.hpp"

// How the results come about (Ziv's strategy, in three steps for exp).
//
// exp first takes a quick step: a table of 2^(j/256) rounded to doubles and
// a polynomial of e^r - 1 in plain double arithmetic, so accurate to about
// 2^-61.4 relative (kExpQuickBound, derived beside its code), with the same
// rounding test as below. It is as cheap as a libm's exp, and its test fails
// for about one input in 200 (those within about 2^-8 ulp of a midpoint).
// Those take the fast step below; the lanes' forms redo them in the scalar form.
//
// A fast step evaluates the function in double-double arithmetic, with every
// product that matters made exact by Dekker's splitting (no fused
// multiply-add anywhere), to a relative error below the bounds kExpBound and
// kLogBound derived beside their code. If the interval (hi + lo) +- bound
// rounds to a single double, that double is the correctly rounded result.
// Otherwise (about once in 10^5 random inputs: 216 and 245 of 2 x 10^7 for
// exp over [-708, 708] and log over [1e-300, 1e300]) an accurate step
// recomputes the value in 256-bit fixed-point integer arithmetic, exact up to
// truncations that add up to less than 2^-170 relative, far inside the
// distances from a midpoint that the literature's exhaustive searches report
// for doubles (exp's hardest case lies 2^-58.6 ulp, about 2^-112 relative,
// from one; log's are of the same order), and rounds it by its bits.
//
// exp: x = (256 E + j) ln2/256 + r with |r| <= ln2/512, exp(x) = 2^E 2^(j/256) e^r,
// the 256 values 2^(j/256) from a double-double table, e^r from its Taylor
// series. log: x = 2^e m with m in [0.707, 1.414), c ~ 1/m from a table of
// 256 values of 11 bits, z = m c - 1 exact with |z| <= 2^-8, and
// log x = e log2 - log c + log1p(z), log1p(z) from its series.

namespace quorvel {
namespace crmath {

struct ExpEntry {
  double hi, lo;  // 2^(j/256) = hi + lo to 2^-80 relative, hi of 27 bits
};
struct LogEntry {
  double c, hi, lo;  // c of 11 bits, -log(c) = hi + lo to 2^-106 relative
};
extern const ExpEntry kExpTable[256];
extern const ExpEntry kExpQuickTable[256];  // hi the nearest double to 2^(j/256)
extern const LogEntry kLogTable[256];

// The slow cases, out of line: special values, results outside the normal
// range, subnormal arguments, and the accurate step.
double exp_rare(double x);
double exp_accurate(double x);
// The fast step, then the accurate one where its rounding test fails.
double exp_refine(double x);
double log_rare(double x);
double log_accurate(double x);

// The scalar form (qv_exp below), for the lanes' second look.
double qv_exp_scalar(double x);

// The integer and mask types beside a double or a vector of doubles.
template <int Bytes>
struct VectorTypes;
#define QV_CRMATH_VECTORS(B)                                                   \
  template <>                                                                  \
  struct VectorTypes<B> {                                                      \
    typedef double D __attribute__((vector_size(B)));                          \
    typedef unsigned long long U __attribute__((vector_size(B)));              \
    typedef long long S __attribute__((vector_size(B)));                       \
  };
QV_CRMATH_VECTORS(16)
QV_CRMATH_VECTORS(32)
QV_CRMATH_VECTORS(64)
#undef QV_CRMATH_VECTORS

template <class T>
struct Lane {  // a vector of doubles
  typedef typename VectorTypes<sizeof(T)>::U U;
  typedef typename VectorTypes<sizeof(T)>::S S;
  typedef S M;  // a comparison's result: all ones where true
  static constexpr int n = sizeof(T) / sizeof(double);
  // By halving shuffles, in the vector registers: a loop over the lanes
  // would move every lane out to a general register.
  static QV_INLINE bool all(const M& m) {
    if constexpr (n == 8) {
      const S a = m & __builtin_shufflevector(m, m, 4, 5, 6, 7, 0, 1, 2, 3);
      const S b = a & __builtin_shufflevector(a, a, 2, 3, 0, 1, 6, 7, 4, 5);
      const S c = b & __builtin_shufflevector(b, b, 1, 0, 3, 2, 5, 4, 7, 6);
      return c[0] != 0;
    } else if constexpr (n == 4) {
      const S a = m & __builtin_shufflevector(m, m, 2, 3, 0, 1);
      const S b = a & __builtin_shufflevector(a, a, 1, 0, 3, 2);
      return b[0] != 0;
    } else {
      const S a = m & __builtin_shufflevector(m, m, 1, 0);
      return a[0] != 0;
    }
  }
  static QV_INLINE bool at(const M& m, int i) { return m[i] != 0; }
  static QV_INLINE double get(const T& v, int i) { return v[i]; }
  static QV_INLINE void set(T& v, int i, double d) { v[i] = d; }
  static QV_INLINE unsigned long long get(const U& v, int i) { return v[i]; }
};

template <>
struct Lane<double> {
  typedef std::uint64_t U;
  typedef std::int64_t S;
  typedef bool M;
  static constexpr int n = 1;
  static QV_INLINE bool all(M m) { return m; }
  static QV_INLINE bool at(M m, int) { return m; }
  static QV_INLINE double get(double v, int) { return v; }
  static QV_INLINE void set(double& v, int, double d) { v = d; }
  static QV_INLINE unsigned long long get(U v, int) { return v; }
};

// No helper returns a vector: g++ notes a calling-convention change for
// every such function wherever the vector's instructions are not enabled.
// Bit patterns move through memcpy, and integer casts are C casts (a bitcast
// between vectors of the same width, the same two's-complement value for
// scalars).
template <class A, class B>
QV_INLINE void copy_bits(const A& from, B& to) {
  static_assert(sizeof(A) == sizeof(B), "same width");
  __builtin_memcpy(&to, &from, sizeof to);
}

// t0[i] = table[j[i]].hi and t1[i] = table[j[i]].lo for each lane. Over
// vectors, each lane's entry is one 16-byte load and the pairs are sorted
// into the two vectors by shuffles: half the loads and inserts of an element
// at a time (generic vector code has no gather instruction).
template <class E, class T>
QV_INLINE void gather2(const E* table, const typename Lane<T>::U& j, T& t0, T& t1) {
  typedef Lane<T> L;
  static_assert(sizeof(E) == 2 * sizeof(double), "pairs of doubles");
  if constexpr (L::n == 1) {
    const E& e = table[L::get(j, 0)];
    t0 = e.hi;
    t1 = e.lo;
  } else {
    typedef typename VectorTypes<16>::D P;
    P q[L::n];
#pragma GCC unroll 8
    for (int i = 0; i < L::n; ++i) __builtin_memcpy(&q[i], &table[L::get(j, i)], sizeof(P));
    if constexpr (L::n == 2) {
      t0 = __builtin_shufflevector(q[0], q[1], 0, 2);
      t1 = __builtin_shufflevector(q[0], q[1], 1, 3);
    } else if constexpr (L::n == 4) {
      typedef typename VectorTypes<32>::D Q;
      const Q a = __builtin_shufflevector(q[0], q[1], 0, 1, 2, 3);
      const Q b = __builtin_shufflevector(q[2], q[3], 0, 1, 2, 3);
      t0 = __builtin_shufflevector(a, b, 0, 2, 4, 6);
      t1 = __builtin_shufflevector(a, b, 1, 3, 5, 7);
    } else {
      typedef typename VectorTypes<32>::D Q;
      typedef typename VectorTypes<64>::D O;
      const Q a0 = __builtin_shufflevector(q[0], q[1], 0, 1, 2, 3);
      const Q a1 = __builtin_shufflevector(q[2], q[3], 0, 1, 2, 3);
      const Q b0 = __builtin_shufflevector(q[4], q[5], 0, 1, 2, 3);
      const Q b1 = __builtin_shufflevector(q[6], q[7], 0, 1, 2, 3);
      const O a = __builtin_shufflevector(a0, a1, 0, 1, 2, 3, 4, 5, 6, 7);
      const O b = __builtin_shufflevector(b0, b1, 0, 1, 2, 3, 4, 5, 6, 7);
      t0 = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
      t1 = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
    }
  }
}

// Veltkamp's split: a = h + l exactly, h with 26 significant bits and l with
// 26 (for normal a; below, a is subnormal only where its part of the sum is
// far below the rounding test's margin).
template <class T>
QV_INLINE void split(const T& a, T& h, T& l) {
  const T c = a * 134217729.0;  // 2^27 + 1
  h = c - (c - a);
  l = a - h;
}

// exp(x) = (hi + lo) 2^E, before the rounding test, for x in [-746, 709.7];
// scale = 2^E where E >= -1022 (x >= -708).
//
// Error bound. k = round(256 x / ln2) (|k| < 2^19); ln2/256 = c1 + c2 + c3 with
// c1, c2 of 34 bits, so k c1 and k c2 are exact and x - k c1 is exact
// (Sterbenz, or k = 0); rh + rl = r to 2^-108 absolute, |rh| <= 2^-9.5.
// e^r = 1 + rh + w with w = rh^2/2 + rh^3 P(rh) + rl (1 + rh): Taylor through
// rh^6 (truncation < 2^-78), rounding errors of rh^2 / 2 and of the sums
// forming w below 2^-74 each, of the cubic part below 2^-83. sh + sl =
// rh + w exactly. The table's th + tl is 2^(j/256) to 2^-80 relative, th of
// 27 bits, so th sh is exact as two products; th sl, tl sh and the low sum
// (below 2^-26) add rounding errors below 2^-79. So |hi + lo - e^x| < 2^-72.5
// e^x, and the test allows for 2^-70 (four times as much).
constexpr double kExpBound = 0x1p-70;

template <class T>
QV_INLINE void exp_parts(const T& x, T& hi, T& lo, T& scale, typename Lane<T>::S& E) {
  typedef Lane<T> L;
  typedef typename L::U U;
  typedef typename L::S S;
  const double shifter = 0x1.8p52;
  const T t = x * 0x1.71547652b82fep+8 + shifter;
  const T kd = t - shifter;
  U tbits, sbits;
  copy_bits(t, tbits);
  copy_bits(T{} + shifter, sbits);
  const U ki = tbits - sbits;  // k in two's complement
  const U j = ki & 255ull;
  // floor(k / 256) + 2^32 by a logical shift (AVX2 has no arithmetic one).
  const U eb = (ki + (1ull << 40)) >> 8;
  E = (S)(eb - (1ull << 32));
  // r = x - k ln2/256 as rh + rl.
  const T t1 = x - kd * 0x1.62e42fef80000p-9;
  const T p2 = kd * 0x1.1cf79abc80000p-44;
  const T rh = t1 - p2;
  const T bb = rh - t1;
  const T rl = ((t1 - (rh - bb)) - (p2 + bb)) - kd * 0x1.e3b39803f2f6bp-80;
  // e^r - 1 = rh + w.
  const T r2 = rh * rh;
  const T poly = ((rh * 0x1.6c16c16c16c17p-10 + 0x1.1111111111111p-7) * rh + 0x1.5555555555555p-5) * rh +
                 0x1.5555555555555p-3;
  const T w = r2 * 0.5 + ((r2 * rh) * poly + (rl + rl * rh));
  const T sh = rh + w;
  const T sb = sh - rh;
  const T sl = (rh - (sh - sb)) + (w - sb);
  T th, tl;
  gather2(kExpTable, j, th, tl);
  // (th + tl)(1 + sh + sl): th sh = ph + pl exactly, th having 27 bits and
  // sh1 and sh2 26 each.
  T sh1, sh2;
  split(sh, sh1, sh2);
  const T ph = th * sh1;
  const T pl = th * sh2;
  hi = th + ph;
  lo = ((th - hi) + ph) + ((pl + tl) + (th * sl + tl * sh));
  const U sc = (eb - ((1ull << 32) - 1023)) << 52;
  copy_bits(sc, scale);
}

// The fast step of exp, for x in [-708, 709.7] (normal results): the result
// rounded to nearest, and in ok whether the rounding test proves it correct.
template <class T>
QV_INLINE void exp_fast(const T& x, T& y, typename Lane<T>::M& ok) {
  T hi, lo, scale;
  typename Lane<T>::S E;
  exp_parts(x, hi, lo, scale, E);
  const T margin = hi * kExpBound;
  const T a = hi + (lo - margin);
  const T b = hi + (lo + margin);
  ok = a == b;
  // 2^E, E in [-1022, 1023]: exact scaling of a normal result.
  y = a * scale;
}

// The quick step of exp: exp(x) = (v + lo) 2^E before the rounding test, for
// x in [-708, 709.7]; scale = 2^E, E >= -1022. k, j, E and scale as in
// exp_parts.
//
// Error bound. t1 = x - k c1 is exact (as in exp_parts), and r = t1 - k c2
// (c1 + c2 = ln2/256 to 2^-97 relative, k c2 below 2^-25 with its rounding
// error below 2^-79) is r exact to 2^-53 |r| + 2^-78, |r| <= ln2/512 <
// 2^-9.53. e^r = 1 + r + q with q = r^2 (1/2 + r/6 + r^2/24 + r^3/120):
// truncation below 2^-66.6, rounding errors of q below 2^-70 (|q| < 2^-20).
// th + tl is 2^(j/256) to 2^-106, th the nearest double, so |tl| <= 2^-53 th.
// (th + tl)(1 + r + q) = th + th r + (tl + tl r + th q + tl q): the product
// th r = A is rounded (error below 2^-53 |th r| < 2^-62.53 th), v + e = th +
// A exactly (Fast2Sum, |A| < th), and the low sum, below 2^-19 th, and its
// rounding errors (below 2^-71 th) and the omitted tl q (below 2^-73 th) add
// little. So |v + lo - e^x 2^-E| < 2 (2^-62.53) + 2^-66.6 + 2^-69 < 2^-61.4
// relative (r's and A's roundings counted once each), and the test allows
// for 2^-61.
constexpr double kExpQuickBound = 0x1p-61;

template <class T>
QV_INLINE void exp_quick_parts(const T& x, T& v, T& lo, T& scale) {
  typedef Lane<T> L;
  typedef typename L::U U;
  const double shifter = 0x1.8p52;
  const T t = x * 0x1.71547652b82fep+8 + shifter;
  const T kd = t - shifter;
  U tbits, sbits;
  copy_bits(t, tbits);
  copy_bits(T{} + shifter, sbits);
  const U ki = tbits - sbits;
  const U j = ki & 255ull;
  const U eb = (ki + (1ull << 40)) >> 8;
  const T t1 = x - kd * 0x1.62e42fef80000p-9;
  const T r = t1 - kd * 0x1.1cf79abc9e3b4p-44;
  const T r2 = r * r;
  const T q = r2 * (((r * 0x1.1111111111111p-7 + 0x1.5555555555555p-5) * r + 0x1.5555555555555p-3) * r + 0.5);
  T th, tl;
  gather2(kExpQuickTable, j, th, tl);
  const T A = th * r;
  v = th + A;
  lo = ((th - v) + A) + ((tl + tl * r) + th * q);
  const U sc = (eb - ((1ull << 32) - 1023)) << 52;
  copy_bits(sc, scale);
}

// The quick step of exp, for x in [-708, 709.7]: as exp_fast, with its bound.
template <class T>
QV_INLINE void exp_quick(const T& x, T& y, typename Lane<T>::M& ok) {
  T v, lo, scale;
  exp_quick_parts(x, v, lo, scale);
  const T margin = v * kExpQuickBound;
  const T a = v + (lo - margin);
  const T b = v + (lo + margin);
  ok = a == b;
  y = a * scale;
}

// log(x) ~ hi + lo, before the rounding test, for positive normal x.
//
// Error bound. e, m, c as above; m = mh + ml with mh of 42 bits, so mh c and
// ml c are exact, mh c - 1 is exact (Sterbenz), and zh + zl = m c - 1
// exactly (Fast2Sum: when |mh c - 1| < |ml c| the sum is exact anyway);
// |zl| <= 2^-61, and zl = 0 where c = 1. Where c = 1 and e = 0 (x within
// 2^-8 of 1) log x ~ z, elsewhere |log x| >= 2^-10, and every error below is
// taken relative to that. log1p(z) = z - z^2/2 + z^3/3 + z^4 Q(z) through
// z^9: truncation below 2^-83 absolute for |z| <= 2^-8, so below 2^-75
// relative. zh^2 and zh^3 are exact (Dekker), zh^3 / 3 exact as t3 plus a
// low part; the high parts e log2hi - log c, + zh, - zh^2/2, + t3 are summed
// exactly (TwoSum, Fast2Sum). Every other term, below 2^-33, goes to the low
// sum: log2lo e (log 2 itself known to 2^-96 relative), the table's low part
// (2^-106), the high sums' errors, zl (1 - zh + zh^2) (omitting below 2^-88),
// z^4 Q(z) (errors below 2^-86), the low parts of zh^2 / 2 and zh^3 / 3.
// Its rounding errors are below 2^-84 absolute. So |hi + lo - log x| is
// below about 2^-74 |log x|, and the test allows for 2^-70.
constexpr double kLogBound = 0x1p-70;

template <class T>
QV_INLINE void log_parts(const T& x, T& hi, T& lo) {
  typedef Lane<T> L;
  typedef typename L::U U;
  U u;
  copy_bits(x, u);
  // e + 1024 by a logical shift (AVX2 has no arithmetic one); 0x3FE6A... is
  // 0.70703125, and u - that + 2^62 cannot wrap for positive normal x.
  const U eb = (u - 0x3FE6A00000000000ull + (1ull << 62)) >> 52;
  const U mb = u - ((eb << 52) - (1024ull << 52));
  const U j = (mb - 0x3FE6A00000000000ull) >> 44;
  const U mhb = mb & ~0x7FFull;
  T m, mh;
  copy_bits(mb, m);
  copy_bits(mhb, mh);
  const T ml = m - mh;
  T c, lh, ll;
  for (int i = 0; i < L::n; ++i) {
    const LogEntry& en = kLogTable[L::get(j, i)];
    L::set(c, i, en.c);
    L::set(lh, i, en.hi);
    L::set(ll, i, en.lo);
  }
  const T za = mh * c - 1.0;
  const T zb = ml * c;
  const T zh = za + zb;
  const T zl = zb - (zh - za);
  // e as a double, exactly (|e| < 2^11), through the 1.5 * 2^52 shifter.
  const double shifter = 0x1.8p52;
  U fb;
  copy_bits(T{} + shifter, fb);
  fb = fb + (eb - 1024ull);
  T ef;
  copy_bits(fb, ef);
  const T ed = ef - shifter;
  // zh^2 = qh + ql.
  const T qh = zh * zh;
  T z1, z2;
  split(zh, z1, z2);
  const T ql = ((z1 * z1 - qh) + (z1 * z2) * 2.0) + z2 * z2;
  // qh zh = ch + cl exactly (Dekker), so zh^3 = ch + cl + ql zh, and
  // zh^3 / 3 = t3 + (rho + cl + ql zh) / 3 with rho = ch - 3 t3 exact (two
  // subtractions within Sterbenz's factor of 2).
  const T ch = qh * zh;
  T q1, q2;
  split(qh, q1, q2);
  const T cl = (((q1 * z1 - ch) + q1 * z2) + q2 * z1) + q2 * z2;
  const T t3 = ch * 0x1.5555555555555p-2;
  const T rho = (ch - t3 * 2.0) - t3;
  const T third_lo = (rho + (cl + ql * zh)) * 0x1.5555555555555p-2;
  // z^4 Q(z), Q(z) = -1/4 + z/5 - ... + z^5/9 in Horner's order from the z^5 term.
  T q = zh * 0x1.c71c71c71c71cp-4 + -0x1.0000000000000p-3;
  q = q * zh + 0x1.2492492492492p-3;
  q = q * zh + -0x1.5555555555555p-3;
  q = q * zh + 0x1.999999999999ap-3;
  q = q * zh + -0x1.0000000000000p-2;
  const T quartic = (ch * zh) * q;
  // High parts: e log2hi - log c, + zh, - zh^2 / 2, + t3, each sum exact.
  const T a0 = ed * 0x1.62e42fefa3800p-1;
  const T h0 = a0 + lh;
  const T h0l = lh - (h0 - a0);
  const T s = h0 + zh;
  const T sv = s - h0;
  const T sl = (h0 - (s - sv)) + (zh - sv);
  const T half = qh * -0.5;
  const T h1 = s + half;
  const T h1l = half - (h1 - s);
  hi = h1 + t3;
  const T h2l = t3 - (hi - h1);
  // Low parts, each below 2^-33: zl (1 - zh + zh^2) for the low part of z.
  const T zpart = (zl - zh * zl) + qh * zl;
  lo = h2l + (h1l + (sl + (h0l + ((ed * 0x1.ef35793c76730p-45 + ll) +
                                  (zpart + ((third_lo + quartic) + ql * -0.5))))));
}

// The fast step of log, for positive normal x: as exp_fast.
template <class T>
QV_INLINE void log_fast(const T& x, T& y, typename Lane<T>::M& ok) {
  T hi, lo;
  log_parts(x, hi, lo);
  const T margin = hi * kLogBound;
  const T a = hi + (lo - margin);
  const T b = hi + (lo + margin);
  ok = a == b;
  y = a;
}

// True for GCC and clang vectors of doubles of 16, 32 or 64 bytes.
template <class V, class = void>
struct IsDoubleVector : std::false_type {};
template <class V>
struct IsDoubleVector<
    V, typename std::enable_if<!std::is_arithmetic<V>::value && !std::is_array<V>::value &&
                               !std::is_pointer<V>::value &&
                               (sizeof(V) == 16 || sizeof(V) == 32 || sizeof(V) == 64) &&
                               std::is_same<typename std::decay<decltype(std::declval<V&>()[0])>::type,
                                            double>::value>::type> : std::true_type {};

// The lane forms. Each mask comes from one comparison and is reduced on its
// own: g++ lowers an & or ?: of two comparisons' masks lane by lane in scalar
// code when the body is compiled for another vector width than the caller's.
// The lanes of the fast step's domain [-708, 708] go in as they are, those
// whose result is +0 (below -746) as 0 and the rest (results outside the
// normal range, NaN, infinities) as NaN, which fails the rounding test. So the
// one test's mask says which lanes need a second look, and a vector with
// results that underflow to zero needs none. The second look redoes those
// lanes with the scalar form (rare: a lane in [-746, -708) or beyond 708, or
// about one quick step in 200 that cannot round).
template <class T>
QV_INLINE void exp_inputs(const T& v, T& x) {
  typedef Lane<T> L;
  typedef typename L::U U;
  typedef typename L::M M;
  // |x| <= 708 (not NaN) by one comparison of doubles: SSE2 has no 64-bit
  // integer comparison, and g++ splits one into scalar code there.
  U u;
  copy_bits(v, u);
  u = u & 0x7FFFFFFFFFFFFFFFull;
  T a;
  copy_bits(u, a);
  const M fast = a <= 708.0;
  const M zero = v < -746.0;
  const T off = zero ? T{} : T{} + __builtin_nan("");
  x = fast ? v : off;
}

template <class T>
__attribute__((noinline, cold)) void exp_second_look(const T& v, const typename Lane<T>::M& ok, T& y) {
  typedef Lane<T> L;
  // A lane of the quick step's domain failed its rounding test: the fast step
  // and, if need be, the accurate one, without a scalar quick step again.
  for (int i = 0; i < L::n; ++i)
    if (!L::at(ok, i)) {
      const double x = L::get(v, i);
      L::set(y, i, x >= -708.0 && x <= 708.0 ? exp_refine(x) : qv_exp_scalar(x));
    }
}

template <class T>
QV_INLINE void exp_lanes(T& v) {
  typedef Lane<T> L;
  typedef typename L::M M;
  T x, y;
  exp_inputs(v, x);
  M ok;
  exp_quick(x, y, ok);
  y = v < -746.0 ? T{} : y;
  if (__builtin_expect(!L::all(ok), 0)) exp_second_look(v, ok, y);
  v = y;
}

// Two vectors at once: their steps interleave, so each waits less on its own.
template <class T>
QV_INLINE void exp_lanes2(T& v0, T& v1) {
  typedef Lane<T> L;
  typedef typename L::M M;
  T x0, x1, y0, y1;
  exp_inputs(v0, x0);
  exp_inputs(v1, x1);
  M ok0, ok1;
  exp_quick(x0, y0, ok0);
  exp_quick(x1, y1, ok1);
  y0 = v0 < -746.0 ? T{} : y0;
  y1 = v1 < -746.0 ? T{} : y1;
  if (__builtin_expect(!L::all(ok0), 0)) exp_second_look(v0, ok0, y0);
  if (__builtin_expect(!L::all(ok1), 0)) exp_second_look(v1, ok1, y1);
  v0 = y0;
  v1 = y1;
}

template <class T>
QV_INLINE void log_lanes(T& v) {
  typedef Lane<T> L;
  typedef typename L::U U;
  typedef typename L::M M;
  // Positive, normal and finite.
  U u;
  copy_bits(v, u);
  const M fast = (u - 0x0010000000000000ull) < 0x7FE0000000000000ull;
  const T x = fast ? v : T{} + 1.0;
  M ok;
  T y;
  log_fast(x, y, ok);
  if (__builtin_expect(!(L::all(fast) && L::all(ok)), 0)) {
    for (int i = 0; i < L::n; ++i) {
      if (!L::at(fast, i))
        L::set(y, i, log_rare(L::get(v, i)));
      else if (!L::at(ok, i))
        L::set(y, i, log_accurate(L::get(v, i)));
    }
  }
  v = y;
}

}  // namespace crmath

// e^x correctly rounded (to nearest). exp(+-0) = 1, exp(-Inf) = +0, exp(+Inf)
// = +Inf, NaN gives NaN; results beyond the largest double are +Inf, results
// below half the smallest subnormal are +0, and subnormal results are rounded
// once, at their own precision.
QV_INLINE double qv_exp(double x) {
  if (__builtin_expect(!(x >= -708.0 && x <= 709.7), 0)) return crmath::exp_rare(x);
  bool ok;
  double y;
  crmath::exp_quick(x, y, ok);
  if (__builtin_expect(ok, 1)) return y;
  return crmath::exp_refine(x);
}

// log x correctly rounded (to nearest). log(1) = +0, log(+-0) = -Inf, log of
// a negative number or of -Inf is NaN, log(+Inf) = +Inf, NaN gives NaN.
QV_INLINE double qv_log(double x) {
  std::uint64_t u;
  __builtin_memcpy(&u, &x, sizeof u);
  if (__builtin_expect(u - 0x0010000000000000ull >= 0x7FE0000000000000ull, 0)) return crmath::log_rare(x);
  bool ok;
  double y;
  crmath::log_fast(x, y, ok);
  if (__builtin_expect(ok, 1)) return y;
  return crmath::log_accurate(x);
}

// In place over a vector of doubles (16, 32 or 64 bytes, any alignment the
// type declares): every lane becomes exactly what the scalar form gives.
template <class V, class = typename std::enable_if<crmath::IsDoubleVector<V>::value>::type>
QV_INLINE void qv_exp(V& v) {
  typedef typename crmath::VectorTypes<sizeof(V)>::D D;
  D x;
  __builtin_memcpy(&x, &v, sizeof x);
  crmath::exp_lanes(x);
  __builtin_memcpy(&v, &x, sizeof x);
}

template <class V, class = typename std::enable_if<crmath::IsDoubleVector<V>::value>::type>
QV_INLINE void qv_log(V& v) {
  typedef typename crmath::VectorTypes<sizeof(V)>::D D;
  D x;
  __builtin_memcpy(&x, &v, sizeof x);
  crmath::log_lanes(x);
  __builtin_memcpy(&v, &x, sizeof x);
}

// y[i] = qv_exp(x[i]) and qv_log(x[i]) for i < n, on the widest CPU path
// (the bits are the same on every path). x and y may be the same array.
void qv_exp_array(long long n, const double* x, double* y);
void qv_log_array(long long n, const double* x, double* y);

}  // namespace quorvel

#endif  // QUORVEL_CRMATH_HPP
