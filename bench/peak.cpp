// Measures one core's double-precision rate with separate multiplies and adds (no FMA), on
// 256-bit (AVX2) and, where the CPU has them, 512-bit (AVX-512) vectors: C independent multiply
// chains and C independent add chains, the best of a few C up to what the registers hold (5 to 7
// with AVX2's 16 registers, 8 to 14 with AVX-512's 32). A chain waits for its own last result,
// so too few chains measure the latency instead of the rate: on Zen 5, seven of each reached 80%
// of what twelve reach on 512-bit vectors, and the full-covariance kernels ran faster than that.
// Prints GFLOP/s counting one flop per lane of each multiply or add, and the chain count that
// gave it.
#include <chrono>
#include <cstdio>

typedef double V4 __attribute__((vector_size(32)));
typedef double V8 __attribute__((vector_size(64)));

// C multiply chains and C add chains of W-lane vectors T, the best of three runs.
template <typename T, int W, int C>
inline __attribute__((always_inline)) double peak(double* checksum) {
  T c, d, m[C], a[C];
  for (int l = 0; l < W; ++l) {
    c[l] = 1.0 - 0x1p-52;
    d[l] = 1e-300;
  }
#pragma GCC unroll 16
  for (int i = 0; i < C; ++i)
    for (int l = 0; l < W; ++l) {
      m[i][l] = l == 0 ? 1.0 + i : 1.0;
      a[i][l] = l == 0 ? 0.5 * i : 0.0;
    }
  const long iters = 1400000000L / C;
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    for (long n = 0; n < iters; ++n) {
#pragma GCC unroll 16
      for (int i = 0; i < C; ++i) {
        m[i] = m[i] * c;
        a[i] = a[i] + d;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    const double gflops = iters * C * 2.0 * W / s / 1e9;
    if (gflops > best) best = gflops;
  }
  double sink = 0.0;
  for (int i = 0; i < C; ++i) sink += m[i][0] + a[i][0];
  *checksum += sink;
  return best;
}

struct Rate {
  double gflops;
  int chains;
};

// The best of chain counts A, B and C (each pair of chains one register, so 2 C + 2 of them must
// fit the register file: 16 vector registers with AVX2, 32 with AVX-512).
template <typename T, int W, int A, int B, int C>
inline __attribute__((always_inline)) Rate best_rate(double* checksum) {
  const double ra = peak<T, W, A>(checksum), rb = peak<T, W, B>(checksum), rc = peak<T, W, C>(checksum);
  Rate r{ra, A};
  if (rb > r.gflops) r = Rate{rb, B};
  if (rc > r.gflops) r = Rate{rc, C};
  return r;
}

__attribute__((noinline)) Rate peak256(double* checksum) { return best_rate<V4, 4, 5, 6, 7>(checksum); }

__attribute__((target("avx512f"), noinline)) Rate peak512(double* checksum) {
  return best_rate<V8, 8, 8, 12, 14>(checksum);
}

int main() {
  double sink = 0.0;
  const Rate g256 = peak256(&sink);
  std::printf("peak_gflops_256\t%.1f\t(AVX2 vmulpd + vaddpd, %d + %d independent chains, no FMA; checksum %g)\n",
              g256.gflops, g256.chains, g256.chains, sink);
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    const Rate g512 = peak512(&sink);
    std::printf("peak_gflops_512\t%.1f\t(AVX-512 vmulpd + vaddpd, %d + %d independent chains, no FMA; checksum %g)\n",
                g512.gflops, g512.chains, g512.chains, sink);
  } else
    std::printf("peak_gflops_512\t-\t(no AVX-512 on this CPU)\n");
  return 0;
}
