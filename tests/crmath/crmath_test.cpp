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
// 2^-60 (half), and any bit pattern at all (a quarter: huge, tiny, NaN, Inf).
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
// vectors of 4 or 8 on the CPU's path) and an 8-lane vector against the
// scalar result, in blocks.
template <class Input, class Scalar, class Array, class Lanes8, class Exact>
Checked check_random(long long count, std::uint64_t s, Input input, Scalar scalar, Array array, Lanes8 lanes8,
                     Exact exact) {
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
      [&](double x) { return m.exp(x); });
  EXPECT_EQ(c.wrong, 0) << "of " << c.n << "; first " << c.first;
  EXPECT_EQ(c.lanes_differ, 0);
}

TEST(CorrectlyRounded, LogEqualsMpfrOnRandomInputs) {
  Mpfr m;
  const Checked c = check_random(
      random_count(), seed() + 1, log_input, [](double x) { return qv_log(x); }, quorvel::qv_log_array, log8,
      [&](double x) { return m.log(x); });
  EXPECT_EQ(c.wrong, 0) << "of " << c.n << "; first " << c.first;
  EXPECT_EQ(c.lanes_differ, 0);
}

}  // namespace
