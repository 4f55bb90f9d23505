// Measures one core's double-precision rate with separate AVX2 multiplies and adds (no FMA):
// seven independent multiply chains and seven independent add chains, so neither latency nor
// memory limits it. Prints GFLOP/s counting 4 flops per 256-bit multiply or add.
#include <chrono>
#include <cstdio>

typedef double V __attribute__((vector_size(32)));

#define CHAINS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6)

int main() {
  const V c = {1.0 - 0x1p-52, 1.0 - 0x1p-52, 1.0 - 0x1p-52, 1.0 - 0x1p-52};
  const V d = {1e-300, 1e-300, 1e-300, 1e-300};
#define INIT(i) V m##i = {1.0 + i, 1.0, 1.0, 1.0}, a##i = {0.5 * i, 0.0, 0.0, 0.0};
  CHAINS(INIT)
  const long iters = 200000000L;
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    for (long n = 0; n < iters; ++n) {
#define STEP(i) m##i = m##i * c; a##i = a##i + d;
      CHAINS(STEP)
    }
    auto t1 = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    const double gflops = iters * 7.0 * 2 * 4 / s / 1e9;
    if (gflops > best) best = gflops;
  }
  double sink = 0.0;
#define SINK(i) sink += m##i[0] + a##i[0];
  CHAINS(SINK)
  std::printf("peak_gflops\t%.1f\t(AVX2 vmulpd + vaddpd, 14 independent chains, no FMA; checksum %g)\n", best, sink);
  return 0;
}
