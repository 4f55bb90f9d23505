// qv_exp and qv_log against MPFR's round-to-nearest: random inputs over the
// whole range (QUORVEL_CRMATH_COUNT per function, 10^6 by default), hard cases
// near midpoints, the special values, the tables, the fast step's error bound,
// and the lane and array forms against the scalar one.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/crmath.hpp"
#include "toolkit/lanes.hpp"
#include "toolkit/math.hpp"

namespace {

using quorvel::qv_exp;
using quorvel::qv_log;

std::uint64_t bits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  return u;
}
double from_bits(std::uint64_t u) {
  double d;
  std::memcpy(&d, &u, sizeof d);
  return d;
}

std::string hex(double d) {
  char b[64];
  std::snprintf(b, sizeof b, "%a", d);
  return b;
}

// MPFR with the double format's exponent range, so that results below the
// normal range are rounded once at their own precision, as a double is.
class Mpfr {
 public:
  Mpfr() {
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_init2(x_, 53);
    mpfr_init2(y_, 53);
  }
  ~Mpfr() {
    mpfr_clear(x_);
    mpfr_clear(y_);
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
  }
  Mpfr(const Mpfr&) = delete;
  Mpfr& operator=(const Mpfr&) = delete;
  double exp(double x) { return apply(x, mpfr_exp); }
  double log(double x) { return apply(x, mpfr_log); }

 private:
  double apply(double x, int (*f)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t)) {
    mpfr_set_d(x_, x, MPFR_RNDN);
    int t = f(y_, x_, MPFR_RNDN);
    t = mpfr_check_range(y_, t, MPFR_RNDN);
    mpfr_subnormalize(y_, t, MPFR_RNDN);
    return mpfr_get_d(y_, MPFR_RNDN);
  }
  mpfr_t x_, y_;
};

// Equal as results: the same bits, or both NaN.
bool same(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

long long random_count() {
  const char* s = std::getenv("QUORVEL_CRMATH_COUNT");
  return s ? std::atoll(s) : 1000000;
}

std::uint64_t seed() {
  const char* s = std::getenv("QUORVEL_CRMATH_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20270102u;
}

// Inputs for exp: the finite range where results are neither 1 nor beyond
// the doubles, uniformly (a quarter), with log-uniform magnitudes down to
// 2^-60 (half), [-746, -708] where results are subnormal or about the
// smallest normal (an eighth), and any bit pattern at all (an eighth: huge,
// tiny, NaN, Inf).
double exp_input(std::mt19937_64& g) {
  const std::uint64_t r = g();
  switch (r & 3) {
    case 0:
      return -745.2 + (710.0 + 745.2) * std::ldexp(static_cast<double>(g() >> 11), -53);
    case 1:
    case 2: {
      const int e = static_cast<int>((r >> 2) % 70) - 60;  // 2^-60 .. 2^9
      double x = std::ldexp(1.0 + std::ldexp(static_cast<double>(g() >> 12), -52), e);
      return (r >> 20) & 1 ? -x : x;
    }
    default:
      if ((r >> 2) & 1) return -746.0 + 38.0 * std::ldexp(static_cast<double>(g() >> 11), -53);
      return from_bits(g());
  }
}

// Inputs for log: any positive bit pattern (half, subnormals, Inf and NaN
// included), x within 2^-20 of 1 on either side at log-uniform distances (a
// quarter), and [0.5, 2] uniformly (a quarter).
double log_input(std::mt19937_64& g) {
  const std::uint64_t r = g();
  switch (r & 3) {
    case 0:
    case 1:
      return from_bits(g() >> 1);
    case 2: {
      const int e = static_cast<int>((r >> 2) % 33) - 53;  // 2^-53 .. 2^-21
      const double d = std::ldexp(1.0 + std::ldexp(static_cast<double>(g() >> 12), -52), e);
      return (r >> 20) & 1 ? 1.0 + d : 1.0 - d;
    }
    default:
      return 0.5 + 1.5 * std::ldexp(static_cast<double>(g() >> 11), -53);
  }
}

struct Checked {
  long long n = 0, wrong = 0, lanes_differ = 0;
  std::string first;
};

// Every input's scalar result against MPFR, and the array form (lane
// vectors of 4 or 8 on the CPU's path), an 8-lane vector and the kernels'
// form over two-lane vectors (each2) against the scalar result, in blocks.
template <class Input, class Scalar, class Array, class Lanes8, class Each2, class Exact>
Checked check_random(long long count, std::uint64_t s, Input input, Scalar scalar, Array array, Lanes8 lanes8,
                     Each2 each2, Exact exact) {
  std::mt19937_64 g(s);
  Checked c;
  const int block = 4096;
  std::vector<double> x(block), y(block);
  for (long long done = 0; done < count; done += block) {
    const int n = static_cast<int>(count - done < block ? count - done : block);
    for (int i = 0; i < n; ++i) x[i] = input(g);
    array(n, x.data(), y.data());
    for (int i = 0; i < n; ++i) {
      const double want = exact(x[i]);
      const double got = scalar(x[i]);
      ++c.n;
      if (!same(got, want)) {
        if (c.wrong++ == 0) c.first = hex(x[i]) + ": " + hex(got) + " instead of " + hex(want);
      }
      if (!same(y[i], got)) ++c.lanes_differ;
    }
    for (int i = 0; i + 8 <= n; i += 8) {
      double v[8];
      std::memcpy(v, &x[i], sizeof v);
      lanes8(v);
      for (int l = 0; l < 8; ++l)
        if (!same(v[l], y[i + l])) ++c.lanes_differ;
    }
    // The kernels' array form on the two-lane and the scalar path, in place.
    std::vector<double> z(x.begin(), x.begin() + n);
    each2(n, z.data());
    for (int i = 0; i < n; ++i)
      if (!same(z[i], y[i])) ++c.lanes_differ;
  }
  return c;
}

typedef double Eight __attribute__((vector_size(64), aligned(8)));

void exp8(double* v) {
  Eight e;
  std::memcpy(&e, v, sizeof e);
  qv_exp(e);
  std::memcpy(v, &e, sizeof e);
}
void log8(double* v) {
  Eight e;
  std::memcpy(&e, v, sizeof e);
  qv_log(e);
  std::memcpy(v, &e, sizeof e);
}

TEST(CorrectlyRounded, ExpEqualsMpfrOnRandomInputs) {
  Mpfr m;
  const Checked c = check_random(
      random_count(), seed(), exp_input, [](double x) { return qv_exp(x); }, quorvel::qv_exp_array, exp8,
      [](int n, double* v) { quorvel::OwnMath::exp_each<quorvel::Path128>(n, v); }, [&](double x) { return m.exp(x); });
  EXPECT_EQ(c.wrong, 0) << "of " << c.n << "; first " << c.first;
  EXPECT_EQ(c.lanes_differ, 0);
}

TEST(CorrectlyRounded, LogEqualsMpfrOnRandomInputs) {
  Mpfr m;
  const Checked c = check_random(
      random_count(), seed() + 1, log_input, [](double x) { return qv_log(x); }, quorvel::qv_log_array, log8,
      [](int n, double* v) { quorvel::OwnMath::log_each<quorvel::Path128>(n, v); }, [&](double x) { return m.log(x); });
  EXPECT_EQ(c.wrong, 0) << "of " << c.n << "; first " << c.first;
  EXPECT_EQ(c.lanes_differ, 0);
}

// The inputs the search in find_hard_cases.py found nearest a midpoint, and
// the literature's worst case for exp (Lefevre and Muller), 2^-58.6 ulp from one.
struct HardCase {
  bool exp;
  double x;
  double log2_distance;
};
const HardCase kHardCases[] = {
#include "crmath/hard_cases.inc"
};

// log2 of the distance of f(x) from the nearest midpoint of doubles, in ulps
// of the result, by MPFR at 400 bits.
double midpoint_distance(bool exp, double x) {
  mpfr_t a, v, u;
  mpfr_inits2(400, a, v, u, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(a, x, MPFR_RNDN);
  if (exp)
    mpfr_exp(v, a, MPFR_RNDN);
  else
    mpfr_log(v, a, MPFR_RNDN);
  mpfr_abs(v, v, MPFR_RNDN);
  long e = mpfr_get_exp(v) - 1;  // v in [2^e, 2^(e+1))
  long ue = e - 52 > -1074 ? e - 52 : -1074;
  mpfr_mul_2si(v, v, -ue, MPFR_RNDN);  // in ulps
  mpfr_frac(u, v, MPFR_RNDN);
  mpfr_sub_d(u, u, 0.5, MPFR_RNDN);
  mpfr_abs(u, u, MPFR_RNDN);
  const double d = mpfr_zero_p(u) ? -1000.0 : std::log2(mpfr_get_d(u, MPFR_RNDN));
  mpfr_clears(a, v, u, static_cast<mpfr_ptr>(nullptr));
  return d;
}

// Each hard case lies as near a midpoint as recorded (so the list is what it
// claims), so near that the quick and fast steps' rounding tests must send it
// to the accurate step, and every result (scalar, lanes) is MPFR's.
TEST(CorrectlyRounded, HardCasesReachTheAccurateStepAndRoundCorrectly) {
  Mpfr m;
  int n = 0;
  for (const HardCase& h : kHardCases) {
    ++n;
    const double d = midpoint_distance(h.exp, h.x);
    EXPECT_NEAR(d, h.log2_distance, 0.06) << hex(h.x);
    EXPECT_LT(d, -17.0) << hex(h.x);
    bool ok, quick_ok = false;
    double y;
    if (h.exp) {
      quorvel::crmath::exp_fast(h.x, y, ok);
      quorvel::crmath::exp_quick(h.x, y, quick_ok);
    } else {
      quorvel::crmath::log_fast(h.x, y, ok);
    }
    const bool fast_range = h.exp ? (h.x >= -708.0 && h.x <= 709.7) : (h.x >= 0x1p-1022);
    if (fast_range) {
      EXPECT_FALSE(ok) << "the rounding test passed " << hex(h.x);
      EXPECT_FALSE(quick_ok) << "the quick step's rounding test passed " << hex(h.x);
    }
    const double want = h.exp ? m.exp(h.x) : m.log(h.x);
    const double got = h.exp ? qv_exp(h.x) : qv_log(h.x);
    EXPECT_TRUE(same(got, want)) << hex(h.x) << ": " << hex(got) << " instead of " << hex(want);
    double v[8];
    for (int l = 0; l < 8; ++l) v[l] = l == n % 8 ? h.x : 1.5;
    if (h.exp)
      exp8(v);
    else
      log8(v);
    EXPECT_TRUE(same(v[n % 8], got)) << hex(h.x);
  }
  EXPECT_GT(n, 40);
}

// The accurate step alone (it is otherwise reached by about one input in
// 10^4) on the random inputs' ranges, against MPFR.
TEST(CorrectlyRounded, AccurateStepAloneEqualsMpfr) {
  Mpfr m;
  std::mt19937_64 g(seed() + 2);
  const long long count = random_count() / 20;
  long long wrong_exp = 0, wrong_log = 0;
  std::string first;
  for (long long i = 0; i < count; ++i) {
    double x = exp_input(g);
    if (std::isfinite(x) && x >= -746.0 && x <= 710.0) {
      const double got = quorvel::crmath::exp_accurate(x), want = m.exp(x);
      if (!same(got, want) && wrong_exp++ == 0) first = "exp " + hex(x) + ": " + hex(got) + " not " + hex(want);
    }
    x = log_input(g);
    if (x > 0 && std::isfinite(x)) {
      const double got = quorvel::crmath::log_accurate(x), want = m.log(x);
      if (!same(got, want) && wrong_log++ == 0) first = "log " + hex(x) + ": " + hex(got) + " not " + hex(want);
    }
  }
  EXPECT_EQ(wrong_exp, 0) << first;
  EXPECT_EQ(wrong_log, 0) << first;
}

// The fast steps' double-double values are within a quarter of the bounds
// their rounding tests allow (the bounds' derivations claim less still), on
// random inputs of the fast range, and the tests pass for nearly all of them;
// exp's quick step within its derived bound.
TEST(CorrectlyRounded, FastStepsStayWellInsideTheirBounds) {
  std::mt19937_64 g(seed() + 3);
  mpfr_t a, v, s;
  mpfr_inits2(300, a, v, s, static_cast<mpfr_ptr>(nullptr));
  const long long count = random_count() / 10;
  double worst_exp = 0, worst_log = 0, worst_quick = 0;
  long long failed_exp = 0, failed_log = 0, n_exp = 0, n_log = 0, failed_quick = 0;
  auto relative_error = [&](double hi, double lo, double scale) {
    // |(hi + lo) scale - v| / |v|
    mpfr_set_d(s, hi, MPFR_RNDN);
    mpfr_add_d(s, s, lo, MPFR_RNDN);
    mpfr_mul_d(s, s, scale, MPFR_RNDN);
    mpfr_sub(s, s, v, MPFR_RNDN);
    mpfr_div(s, s, v, MPFR_RNDN);
    return std::fabs(mpfr_get_d(s, MPFR_RNDN));
  };
  for (long long i = 0; i < count; ++i) {
    const double x = exp_input(g);
    if (x >= -708.0 && x <= 709.7) {
      double hi, lo, scale, y;
      std::int64_t E;
      bool ok;
      quorvel::crmath::exp_parts(x, hi, lo, scale, E);
      quorvel::crmath::exp_fast(x, y, ok);
      mpfr_set_d(a, x, MPFR_RNDN);
      mpfr_exp(v, a, MPFR_RNDN);
      worst_exp = std::fmax(worst_exp, relative_error(hi, lo, scale));
      ++n_exp;
      failed_exp += !ok;
      quorvel::crmath::exp_quick_parts(x, hi, lo, scale);
      quorvel::crmath::exp_quick(x, y, ok);
      worst_quick = std::fmax(worst_quick, relative_error(hi, lo, scale));
      failed_quick += !ok;
    }
    const double z = log_input(g);
    if (z >= 0x1p-1022 && z <= 0x1.fffffffffffffp+1023 && z != 1.0) {
      double hi, lo, y;
      bool ok;
      quorvel::crmath::log_parts(z, hi, lo);
      quorvel::crmath::log_fast(z, y, ok);
      mpfr_set_d(a, z, MPFR_RNDN);
      mpfr_log(v, a, MPFR_RNDN);
      worst_log = std::fmax(worst_log, relative_error(hi, lo, 1.0));
      // Inputs within 2^-20 of 1 have few bits in x - 1, and their logarithms
      // lie near midpoints by construction far more often: not counted.
      if (std::fabs(z - 1) > 0x1p-20) {
        ++n_log;
        failed_log += !ok;
      }
    }
  }
  mpfr_clears(a, v, s, static_cast<mpfr_ptr>(nullptr));
  std::printf("fast steps: exp worst 2^%.2f over %lld, %lld to the accurate step; log worst 2^%.2f over %lld, %lld\n",
              std::log2(worst_exp), n_exp, failed_exp, std::log2(worst_log), n_log, failed_log);
  EXPECT_LT(worst_exp, quorvel::crmath::kExpBound / 4);
  EXPECT_LT(worst_log, quorvel::crmath::kLogBound / 4);
  EXPECT_LT(failed_exp, n_exp / 1000 + 10);
  // exp's quick step: within the 2^-61.4 its derivation claims (three quarters of its
  // bound), and its test fails for about one input in 200, neither far more nor never.
  std::printf("quick step of exp: worst 2^%.2f, %lld of %lld to the fast step\n", std::log2(worst_quick),
              failed_quick, n_exp);
  EXPECT_LT(worst_quick, quorvel::crmath::kExpQuickBound * 0.75);
  EXPECT_GT(failed_quick, n_exp / 2000);
  EXPECT_LT(failed_quick, n_exp / 50);
  EXPECT_LT(failed_log, n_log / 1000 + 10);
}

// The inputs whose quick step cannot round (random ones of the fast range,
// about one in 200) take the fast step, or the accurate one, and every form
// gives MPFR's result for them: the scalar form, the two-lane pairs of the
// kernels, and vectors of 2, 4 and 8 lanes with the input in each lane.
TEST(CorrectlyRounded, QuickStepFailuresRoundCorrectlyInEveryForm) {
  Mpfr m;
  std::mt19937_64 g(seed() + 5);
  std::vector<double> hard;
  long long fast_also_failed = 0;
  // Cheap: MPFR runs only for the failures, so at least 2 x 10^5 inputs whatever the count.
  const long long count = random_count() / 5 > 200000 ? random_count() / 5 : 200000;
  for (long long i = 0; i < count; ++i) {
    const double x = exp_input(g);
    if (!(x >= -708.0 && x <= 708.0)) continue;
    bool ok;
    double y;
    quorvel::crmath::exp_quick(x, y, ok);
    if (ok) continue;
    hard.push_back(x);
    quorvel::crmath::exp_fast(x, y, ok);
    fast_also_failed += !ok;
  }
  std::printf("%zu quick-step failures, %lld of them to the accurate step\n", hard.size(), fast_also_failed);
  EXPECT_GT(hard.size(), 100u);
  typedef double Two __attribute__((vector_size(16)));
  for (size_t i = 0; i < hard.size(); ++i) {
    const double x = hard[i], want = m.exp(x);
    EXPECT_TRUE(same(qv_exp(x), want)) << hex(x);
    const int l = static_cast<int>(i % 8);
    double v[8] = {0.5, -1.25, 3.0, -7.5, 0.125, -20.0, 1.0, -0.75};
    v[l] = x;
    double w[8];
    std::memcpy(w, v, sizeof w);
    quorvel::OwnMath::exp_each<quorvel::Path128>(8, w);
    EXPECT_TRUE(same(w[l], want)) << "two-lane pairs, " << hex(x);
    Two a;
    std::memcpy(&a, v + (l & 6), sizeof a);
    qv_exp(a);
    EXPECT_TRUE(same(a[l & 1], want)) << "2 lanes, " << hex(x);
    quorvel::Lanes b;
    std::memcpy(&b, v + (l & 4), sizeof b);
    qv_exp(b);
    EXPECT_TRUE(same(b[l & 3], want)) << "4 lanes, " << hex(x);
    exp8(v);
    EXPECT_TRUE(same(v[l], want)) << "8 lanes, " << hex(x);
  }
}

// The tables are what their comments say, entry by entry, by MPFR.
TEST(CorrectlyRounded, TablesAreTheStatedRoundedValues) {
  mpfr_t t, r;
  mpfr_inits2(300, t, r, static_cast<mpfr_ptr>(nullptr));
  for (int j = 0; j < 256; ++j) {
    const quorvel::crmath::ExpEntry& e = quorvel::crmath::kExpTable[j];
    mpfr_set_si(t, j, MPFR_RNDN);
    mpfr_div_2ui(t, t, 8, MPFR_RNDN);
    mpfr_exp2(t, t, MPFR_RNDN);
    mpfr_set_prec(r, 27);
    mpfr_set(r, t, MPFR_RNDN);  // hi: 27 bits
    EXPECT_EQ(bits(e.hi), bits(mpfr_get_d(r, MPFR_RNDN))) << j;
    mpfr_sub_d(t, t, e.hi, MPFR_RNDN);
    EXPECT_EQ(bits(e.lo), bits(mpfr_get_d(t, MPFR_RNDN))) << j;

    // The quick step's: hi the nearest double, lo the rest rounded to nearest.
    const quorvel::crmath::ExpEntry& q = quorvel::crmath::kExpQuickTable[j];
    mpfr_set_si(t, j, MPFR_RNDN);
    mpfr_div_2ui(t, t, 8, MPFR_RNDN);
    mpfr_exp2(t, t, MPFR_RNDN);
    EXPECT_EQ(bits(q.hi), bits(mpfr_get_d(t, MPFR_RNDN))) << j;
    mpfr_sub_d(t, t, q.hi, MPFR_RNDN);
    EXPECT_EQ(bits(q.lo), bits(mpfr_get_d(t, MPFR_RNDN))) << j;

    const quorvel::crmath::LogEntry& l = quorvel::crmath::kLogTable[j];
    const double c1024 = l.c * 1024;
    EXPECT_EQ(c1024, std::floor(c1024)) << j;
    EXPECT_LT(c1024, 2048) << j;
    // Every m of the item's interval: |m c - 1| <= 2^-8.
    const double m0 = from_bits(0x3FE6A00000000000ull + (static_cast<std::uint64_t>(j) << 44));
    const double m1 = from_bits(0x3FE6A00000000000ull + (static_cast<std::uint64_t>(j + 1) << 44));
    EXPECT_LE(std::fabs(m0 * l.c - 1), 0x1p-8) << j;
    EXPECT_LE(std::fabs(m1 * l.c - 1), 0x1p-8) << j;
    if (l.c == 1.0) {  // +0, as the sums need
      EXPECT_EQ(bits(l.hi), 0u) << j;
      EXPECT_EQ(bits(l.lo), 0u) << j;
      continue;
    }
    mpfr_set_d(t, l.c, MPFR_RNDN);
    mpfr_log(t, t, MPFR_RNDN);
    mpfr_neg(t, t, MPFR_RNDN);
    EXPECT_EQ(bits(l.hi), bits(mpfr_get_d(t, MPFR_RNDN))) << j;
    mpfr_sub_d(t, t, l.hi, MPFR_RNDN);
    EXPECT_EQ(bits(l.lo), bits(mpfr_get_d(t, MPFR_RNDN))) << j;
  }
  EXPECT_EQ(quorvel::crmath::kLogTable[149].c, 1.0);
  EXPECT_EQ(quorvel::crmath::kLogTable[150].c, 1.0);
  mpfr_clears(t, r, static_cast<mpfr_ptr>(nullptr));
}

// The special values of IEEE 754 and C99's Annex F, and the thresholds of
// overflow, underflow and the subnormal range, each with its expected result
// (NaN stands for any NaN), in scalar, lane and array form; finite results are
// also MPFR's.
TEST(CorrectlyRounded, SpecialValuesAndThresholds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double dmin = std::numeric_limits<double>::min();
  const double dmax = std::numeric_limits<double>::max();
  struct Case {
    bool exp;
    double x, want;
  };
  const Case cases[] = {
      {true, 0.0, 1.0},
      {true, -0.0, 1.0},
      {true, inf, inf},
      {true, -inf, 0.0},
      {true, nan, nan},
      {true, -nan, nan},
      {true, tiny, 1.0},
      {true, -tiny, 1.0},
      {true, dmin, 1.0},
      {true, 0x1p-54, 1.0},
      {true, -0x1p-54, 1.0},
      {true, 0x1.0000000000001p-53, 0x1.0000000000001p+0},
      {true, -0x1.0000000000001p-54, 0x1.fffffffffffffp-1},
      {true, 0x1.62e42fefa39efp+9, 0x1.fffffffffff2ap+1023},  // the largest x with a finite result
      {true, 0x1.62e42fefa39f0p+9, inf},
      {true, 710.0, inf},
      {true, 1e308, inf},
      {true, dmax, inf},
      {true, -0x1.6232bdd7abcd2p+9, 0x1.000000000007cp-1022},  // results about the smallest normal
      {true, -0x1.6232bdd7abcd3p+9, 0x1.ffffffffffcf8p-1023},
      {true, -0x1.74385446d71c3p+9, 0x0.0000000000001p-1022},  // the smallest subnormal result
      {true, -0x1.74910d52d3051p+9, 0x0.0000000000001p-1022},  // the last x rounding up to it
      {true, -0x1.74910d52d3052p+9, 0.0},
      {true, -746.0, 0.0},
      {true, -1e308, 0.0},
      {true, -dmax, 0.0},
      {true, 1.0, 0x1.5bf0a8b145769p+1},
      {true, -1.0, 0x1.78b56362cef38p-2},
      {false, 1.0, 0.0},
      {false, 0.0, -inf},
      {false, -0.0, -inf},
      {false, -1.0, nan},
      {false, -tiny, nan},
      {false, -inf, nan},
      {false, inf, inf},
      {false, nan, nan},
      {false, tiny, -0x1.74385446d71c3p+9},
      {false, 0x0.fffffffffffffp-1022, -0x1.6232bdd7abcd2p+9},
      {false, dmin, -0x1.6232bdd7abcd2p+9},
      {false, dmax, 0x1.62e42fefa39efp+9},
      {false, 2.0, 0x1.62e42fefa39efp-1},
      {false, 0.5, -0x1.62e42fefa39efp-1},
      {false, 0x1p-1074, -0x1.74385446d71c3p+9},
      {false, 0x1.0000000000001p+0, 0x1.fffffffffffffp-53},
      {false, 0x1.fffffffffffffp-1, -0x1p-53},
  };
  Mpfr m;
  for (const Case& c : cases) {
    const double got = c.exp ? qv_exp(c.x) : qv_log(c.x);
    EXPECT_TRUE(same(got, c.want)) << (c.exp ? "exp(" : "log(") << hex(c.x) << ") = " << hex(got);
    if (!std::isnan(c.want) && std::isfinite(c.x)) {
      const double mp = c.exp ? m.exp(c.x) : m.log(c.x);
      EXPECT_TRUE(same(mp, c.want)) << "MPFR gives " << hex(mp) << " for " << hex(c.x);
    }
    double v[8] = {c.x, 2.0, c.x, -3.0, 0.25, c.x, c.x, 7.0};
    if (c.exp)
      exp8(v);
    else
      log8(v);
    for (int l : {0, 2, 5, 6}) EXPECT_TRUE(same(v[l], got)) << hex(c.x) << " lane " << l;
    double y;
    (c.exp ? quorvel::qv_exp_array : quorvel::qv_log_array)(1, &c.x, &y);
    EXPECT_TRUE(same(y, got)) << hex(c.x);
  }
}

// The lane forms over every vector width the kernels use (2, 4, 8 doubles,
// unaligned addresses through the Lanes typedef), and the array form at
// every length and offset, against the scalar form.
TEST(CorrectlyRounded, EveryVectorWidthGivesTheScalarBits) {
  std::mt19937_64 g(seed() + 4);
  std::vector<double> x(1003), y(1003);
  for (int f = 0; f < 2; ++f) {
    for (double& v : x) v = f ? log_input(g) : exp_input(g);
    for (int i = 0; i + 8 <= 1000; i += 8) {
      typedef double Two __attribute__((vector_size(16)));
      Two a;
      quorvel::Lanes b;
      Eight c;
      std::memcpy(&a, &x[i], sizeof a);
      std::memcpy(&b, &x[i], sizeof b);
      std::memcpy(&c, &x[i], sizeof c);
      if (f) {
        qv_log(a);
        qv_log(b);
        qv_log(c);
      } else {
        qv_exp(a);
        qv_exp(b);
        qv_exp(c);
      }
      for (int l = 0; l < 8; ++l) {
        const double want = f ? qv_log(x[i + l]) : qv_exp(x[i + l]);
        if (l < 2) {
          EXPECT_TRUE(same(a[l], want)) << hex(x[i + l]);
        }
        if (l < 4) {
          EXPECT_TRUE(same(b[l], want)) << hex(x[i + l]);
        }
        EXPECT_TRUE(same(c[l], want)) << hex(x[i + l]);
      }
    }
    for (int off = 0; off < 3; ++off)
      for (int n : {0, 1, 3, 4, 7, 8, 9, 17, 1000}) {
        (f ? quorvel::qv_log_array : quorvel::qv_exp_array)(n, x.data() + off, y.data());
        for (int i = 0; i < n; ++i)
          EXPECT_TRUE(same(y[i], f ? qv_log(x[off + i]) : qv_exp(x[off + i]))) << n << " " << off << " " << i;
      }
    // In place.
    std::vector<double> z(x.begin(), x.begin() + 100);
    (f ? quorvel::qv_log_array : quorvel::qv_exp_array)(100, z.data(), z.data());
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(same(z[i], f ? qv_log(x[i]) : qv_exp(x[i])));
  }
}

}  // namespace
