// Google Benchmark of the library's correctly rounded exp and log against the
// C library's: nanoseconds per value over 4096 arguments, for the scalar form,
// the lane form over 4 and 8 doubles, the array form on the CPU's path
// (QUORVEL_TEST_PATH lowers it), and for exp the families' own exp_wide. Two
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
#include "toolkit/paths.hpp"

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
BENCHMARK(GlibcLog)->Arg(0)->Arg(1);
BENCHMARK(QvLogScalar)->Arg(0)->Arg(1);
BENCHMARK(QvLogLanes4)->Arg(0)->Arg(1);
BENCHMARK(QvLogLanes8)->Arg(0)->Arg(1);
BENCHMARK(QvLogArray)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
