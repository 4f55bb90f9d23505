// Google Benchmark of the library's correctly rounded exp and log against the
// C library's: nanoseconds per value over 4096 arguments, for the scalar form,
// the lane form over 4 and 8 doubles, the array form on the CPU's path
// (QUORVEL_TEST_PATH lowers it), and for exp the families' former exp_wide. Two
// argument sets each: what the fits take (exp of log-densities in [-40, 0], log
// of positive values over [1e-3, 1e3]) and the whole finite range.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "density/family.hpp"
#include "toolkit/crmath.hpp"
#include "toolkit/lanes.hpp"
#include "toolkit/math.hpp"
#include "toolkit/paths.hpp"

namespace quorvel {
// The families' former exponential, kept here as a yardstick (they now take
// the call's math policy's, qv_exp under the package's own math): the same operations on
// every machine and with every maths library, and eight at a time. x is
// clamped to [-800, 800] (NaN passes), k = x / log 2 rounded to nearest
// (through the 1.5 * 2^52 shifter), r = (x - k ln2_hi) - k ln2_lo with
// Cody and Waite's two-part log 2, e^r by its Taylor polynomial of degree 13
// in Horner's order from the 1/13! term, then times 2^k1 and 2^k2 (k1 + k2 = k,
// both within the normal range) so that results below the normal range round
// once. Within about two units in the last place of the true value.
template <class L>
inline __attribute__((always_inline)) void exp_wide(typename L::V& v) {
  typedef typename L::V V;
  // Unsigned, so that the integer steps wrap rather than overflow where x is
  // NaN (whose result is NaN whatever they give); for every other x they hold
  // the exact exponent arithmetic.
  typedef typename L::U Ints;
  const double shifter = 0x1.8p52;
  V x = v;
  x = x < -800.0 ? V{} - 800.0 : x;
  x = x > 800.0 ? V{} + 800.0 : x;
  const V t = x * 0x1.71547652b82fep0 + shifter;
  const V kd = t - shifter;
  const V r = (x - kd * 0x1.62e42fee00000p-1) - kd * 0x1.a39ef35793c76p-33;
  V e = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
  e = e * r + 1.0 / 39916800.0;
  e = e * r + 1.0 / 3628800.0;
  e = e * r + 1.0 / 362880.0;
  e = e * r + 1.0 / 40320.0;
  e = e * r + 1.0 / 5040.0;
  e = e * r + 1.0 / 720.0;
  e = e * r + 1.0 / 120.0;
  e = e * r + 1.0 / 24.0;
  e = e * r + 1.0 / 6.0;
  e = e * r + 0.5;
  e = e * r + 1.0;
  e = e * r + 1.0;
  Ints tb, sb;
  __builtin_memcpy(&tb, &t, sizeof tb);
  const V sv = V{} + shifter;
  __builtin_memcpy(&sb, &sv, sizeof sb);
  const Ints k = tb - sb;
  const Ints k1 = ((k + 2048) >> 1) - 1024;
  const Ints k2 = k - k1;
  const Ints b1 = (k1 + 1023) << 52, b2 = (k2 + 1023) << 52;
  V s1, s2;
  __builtin_memcpy(&s1, &b1, sizeof s1);
  __builtin_memcpy(&s2, &b2, sizeof s2);
  v = (e * s1) * s2;
}

}  // namespace quorvel

namespace {

constexpr int kCount = 4096;

std::vector<double> arguments(bool log, int set) {
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x(kCount);
  for (double& v : x) {
    if (!log)
      v = set == 0 ? -40.0 * u(g) : -745.0 + 1454.0 * u(g);
    else
      v = set == 0 ? std::pow(10.0, -3.0 + 6.0 * u(g)) : std::ldexp(0.5 + 0.5 * u(g), static_cast<int>(u(g) * 2044) - 1021);
  }
  return x;
}

template <class F>
void run(benchmark::State& state, bool log, F f) {
  const std::vector<double> x = arguments(log, static_cast<int>(state.range(0)));
  std::vector<double> y(kCount);
  for (auto _ : state) {
    f(x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_value"] =
      benchmark::Counter(static_cast<double>(kCount), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

typedef double Eight __attribute__((vector_size(64), aligned(8)));

template <class V, int W, bool kLog>
QV_INLINE void lanes(const double* x, double* y) {
  for (int i = 0; i < kCount; i += W) {
    V v;
    std::memcpy(&v, x + i, sizeof v);
    if (kLog)
      quorvel::qv_log(v);
    else
      quorvel::qv_exp(v);
    std::memcpy(y + i, &v, sizeof v);
  }
}

void GlibcExp(benchmark::State& s) {
  run(s, false, [](const double* x, double* y) {
    for (int i = 0; i < kCount; ++i) y[i] = std::exp(x[i]);
  });
}
void QvExpScalar(benchmark::State& s) {
  run(s, false, [](const double* x, double* y) {
    for (int i = 0; i < kCount; ++i) y[i] = quorvel::qv_exp(x[i]);
  });
}
void QvExpLanes4(benchmark::State& s) { run(s, false, lanes<quorvel::Lanes, 4, false>); }
void QvExpLanes8(benchmark::State& s) { run(s, false, lanes<Eight, 8, false>); }
void QvExpArray(benchmark::State& s) {
  run(s, false, [](const double* x, double* y) { quorvel::qv_exp_array(kCount, x, y); });
}
void FamilyExpWide(benchmark::State& s) {
  run(s, false, [](const double* x, double* y) {
    // The lanes the library's baseline build has (exp_wide is a template over them).
    typedef quorvel::PathBase L;
    for (int i = 0; i < kCount; i += L::width) {
      L::V v = QV_LOAD(L::V, x + i);
      quorvel::exp_wide<L>(v);
      quorvel::store_vector(y + i, v);
    }
  });
}

// The kernels' form on the SSE2 (two lanes) and plain paths: OwnMath::exp_each over the array, in
// place, as the families' and the full model's densities call it.
template <class L>
void each(benchmark::State& s) {
  run(s, false, [](const double* x, double* y) {
    std::memcpy(y, x, kCount * sizeof(double));
    quorvel::OwnMath::exp_each<L>(kCount, y);
  });
}
// Two values a call, as the full family's plain-path tiles call it.
template <class Math>
void each_tile2(benchmark::State& s) {
  run(s, false, [](const double* x, double* y) {
    std::memcpy(y, x, kCount * sizeof(double));
    for (int i = 0; i < kCount; i += 2) Math::template exp_each<quorvel::PathPlain>(2, y + i);
  });
}
void QvExpEachPlainTile2(benchmark::State& s) { each_tile2<quorvel::OwnMath>(s); }
void GlibcExpEachTile2(benchmark::State& s) { each_tile2<quorvel::PlatformMath>(s); }
void QvExpEach2(benchmark::State& s) { each<quorvel::Path128>(s); }
void QvExpEachPlain(benchmark::State& s) { each<quorvel::PathPlain>(s); }
// The same copy with glibc's exp, for the copy's share.
void GlibcExpEach(benchmark::State& s) {
  run(s, false, [](const double* x, double* y) {
    std::memcpy(y, x, kCount * sizeof(double));
    quorvel::PlatformMath::exp_each<quorvel::PathPlain>(kCount, y);
  });
}

void GlibcLog(benchmark::State& s) {
  run(s, true, [](const double* x, double* y) {
    for (int i = 0; i < kCount; ++i) y[i] = std::log(x[i]);
  });
}
void QvLogScalar(benchmark::State& s) {
  run(s, true, [](const double* x, double* y) {
    for (int i = 0; i < kCount; ++i) y[i] = quorvel::qv_log(x[i]);
  });
}
void QvLogLanes4(benchmark::State& s) { run(s, true, lanes<quorvel::Lanes, 4, true>); }
void QvLogLanes8(benchmark::State& s) { run(s, true, lanes<Eight, 8, true>); }
void QvLogArray(benchmark::State& s) {
  run(s, true, [](const double* x, double* y) { quorvel::qv_log_array(kCount, x, y); });
}

#if QUORVEL_X86_PATHS
// The 8-lane forms compiled for AVX2 and for AVX-512, as the kernels' paths compile them.
QV_TARGET_AVX512 __attribute__((noinline)) void exp8_avx512(const double* x, double* y) {
  lanes<Eight, 8, false>(x, y);
}
QV_TARGET_AVX2 __attribute__((noinline)) void exp8_avx2(const double* x, double* y) { lanes<Eight, 8, false>(x, y); }
QV_TARGET_AVX512 __attribute__((noinline)) void wide_avx512(const double* x, double* y) {
  typedef quorvel::Path512 L;
  for (int i = 0; i < kCount; i += L::width) {
    L::V v = QV_LOAD(L::V, x + i);
    quorvel::exp_wide<L>(v);
    quorvel::store_vector(y + i, v);
  }
}
QV_TARGET_AVX2 __attribute__((noinline)) void wide_avx2(const double* x, double* y) {
  typedef quorvel::Path256 L;
  for (int i = 0; i < kCount; i += L::width) {
    L::V v = QV_LOAD(L::V, x + i);
    quorvel::exp_wide<L>(v);
    quorvel::store_vector(y + i, v);
  }
}
QV_TARGET_AVX512 __attribute__((noinline)) void log8_avx512(const double* x, double* y) {
  lanes<Eight, 8, true>(x, y);
}
QV_TARGET_AVX2 __attribute__((noinline)) void log8_avx2(const double* x, double* y) { lanes<Eight, 8, true>(x, y); }
QV_TARGET_AVX2 __attribute__((noinline)) void exp4_avx2(const double* x, double* y) {
  lanes<quorvel::Lanes, 4, false>(x, y);
}
QV_TARGET_AVX2 __attribute__((noinline)) void log4_avx2(const double* x, double* y) {
  lanes<quorvel::Lanes, 4, true>(x, y);
}
void QvExpLanes4Avx2(benchmark::State& s) { run(s, false, exp4_avx2); }
void QvLogLanes4Avx2(benchmark::State& s) { run(s, true, log4_avx2); }
BENCHMARK(QvExpLanes4Avx2)->Arg(0)->Arg(1);
BENCHMARK(QvLogLanes4Avx2)->Arg(0)->Arg(1);
void QvExpLanes8Avx512(benchmark::State& s) { run(s, false, exp8_avx512); }
void QvExpLanes8Avx2(benchmark::State& s) { run(s, false, exp8_avx2); }
void FamilyExpWideAvx512(benchmark::State& s) { run(s, false, wide_avx512); }
void FamilyExpWideAvx2(benchmark::State& s) { run(s, false, wide_avx2); }
void QvLogLanes8Avx512(benchmark::State& s) { run(s, true, log8_avx512); }
void QvLogLanes8Avx2(benchmark::State& s) { run(s, true, log8_avx2); }
BENCHMARK(QvExpLanes8Avx512)->Arg(0)->Arg(1);
BENCHMARK(FamilyExpWideAvx512)->Arg(0)->Arg(1);
BENCHMARK(QvExpLanes8Avx2)->Arg(0)->Arg(1);
BENCHMARK(FamilyExpWideAvx2)->Arg(0)->Arg(1);
BENCHMARK(QvLogLanes8Avx512)->Arg(0)->Arg(1);
BENCHMARK(QvLogLanes8Avx2)->Arg(0)->Arg(1);
#endif

// Argument 0: the fits' arguments; 1: the whole range.
BENCHMARK(GlibcExp)->Arg(0)->Arg(1);
BENCHMARK(QvExpScalar)->Arg(0)->Arg(1);
BENCHMARK(QvExpLanes4)->Arg(0)->Arg(1);
BENCHMARK(QvExpLanes8)->Arg(0)->Arg(1);
BENCHMARK(QvExpArray)->Arg(0)->Arg(1);
BENCHMARK(FamilyExpWide)->Arg(0)->Arg(1);
BENCHMARK(QvExpEach2)->Arg(0)->Arg(1);
BENCHMARK(QvExpEachPlain)->Arg(0)->Arg(1);
BENCHMARK(GlibcExpEach)->Arg(0)->Arg(1);
BENCHMARK(QvExpEachPlainTile2)->Arg(0)->Arg(1);
BENCHMARK(GlibcExpEachTile2)->Arg(0)->Arg(1);
BENCHMARK(GlibcLog)->Arg(0)->Arg(1);
BENCHMARK(QvLogScalar)->Arg(0)->Arg(1);
BENCHMARK(QvLogLanes4)->Arg(0)->Arg(1);
BENCHMARK(QvLogLanes8)->Arg(0)->Arg(1);
BENCHMARK(QvLogArray)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
