// Measures one core's double-precision rate with separate multiplies and adds (no FMA), on
// 256-bit (AVX2) and, where the CPU has them, 512-bit (AVX-512) vectors: seven independent
// multiply chains and seven independent add chains, so neither latency nor memory limits it.
// Prints GFLOP/s counting one flop per lane of each multiply or add.
#include <chrono>
#include <cstdio>

typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

// Seven multiply chains and seven add chains of W-lane vectors T, the best of three runs.
template <typename T, int W>
inline __attribute__((always_inline)) double peak(double* checksum) {
  T c, d, m[7], a[7];
  for (int l = 0; l < W; ++l) {
    c[l] = 1.0 - 0x1p-52;
    d[l] = 1e-300;
  }
#pragma GCC unroll 7
  for (int i = 0; i < 7; ++i)
    for (int l = 0; l < W; ++l) {
      m[i][l] = l == 0 ? 1.0 + i : 1.0;
      a[i][l] = l == 0 ? 0.5 * i : 0.0;
    }
  const long iters = 200000000L;
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    for (long n = 0; n < iters; ++n) {
#pragma GCC unroll 7
      for (int i = 0; i < 7; ++i) {
        m[i] = m[i] * c;
        a[i] = a[i] + d;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    const double gflops = iters * 7.0 * 2 * W / s / 1e9;
    if (gflops > best) best = gflops;
  }
  double sink = 0.0;
  for (int i = 0; i < 7; ++i) sink += m[i][0] + a[i][0];
  *checksum = sink;
  return best;
}

__attribute__((noinline)) double peak256(double* checksum) { return peak<V4, 4>(checksum); }

__attribute__((target("avx512f"), noinline)) double peak512(double* checksum) { return peak<V8, 8>(checksum); }

int main() {
  double sink;
  const double g256 = peak256(&sink);
  std::printf("peak_gflops_256\t%.1f\t(AVX2 vmulpd + vaddpd, 14 independent chains, no FMA; checksum %g)\n",
              g256, sink);
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    const double g512 = peak512(&sink);
    std::printf("peak_gflops_512\t%.1f\t(AVX-512 vmulpd + vaddpd, 14 independent chains, no FMA; checksum %g)\n",
                g512, sink);
  } else
    std::printf("peak_gflops_512\t-\t(no AVX-512 on this CPU)\n");
  return 0;
}
