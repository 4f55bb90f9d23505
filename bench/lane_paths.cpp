// Google Benchmark rows of one EM iteration and one Baum-Welch iteration on the plain,
// 128-bit (SSE2), AVX2 and AVX-512 paths, from a static copy of the library whose path the
// test-only QUORVEL_TEST_PATH lowers; one thread, as the exported routines run.
//   quorvel_lane_paths --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//                      --benchmark_report_aggregates_only=true
// The counter seconds_per_iteration is the time of one EM (or Baum-Welch) iteration: a run is
// the routine capped at four iterations (five E-steps and four M-steps), divided by four.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "problem.hpp"
#include "quorvel.h"

namespace {

const char* const kPaths[] = {"plain", "sse2", "avx2", "avx512"};

constexpr int kIterations = 4;

void set_path(benchmark::State& state) { setenv("QUORVEL_TEST_PATH", kPaths[state.range(0)], 1); }

void per_iteration(benchmark::State& state) {
  state.counters["seconds_per_iteration"] =
      benchmark::Counter(static_cast<double>(kIterations) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(kPaths[state.range(0)]);
}

// GMM_learn, N = 10^5, K = 16, p = range(1), from the same start each run.
void EmIteration(benchmark::State& state) {
  const int N = 100000, K = 16, p = static_cast<int>(state.range(1));
  bench::Problem pr(N, p, K), start(N, p, K);
  set_path(state);
  for (auto _ : state) {
    state.PauseTiming();
    cp_vec_vec(K, start.pi, pr.pi);
    cp_mat_mat(K, p, start.mu, pr.mu);
    cp_3D_3D(K, p, p, start.sigma, pr.sigma);
    state.ResumeTiming();
    GMM_learn(pr.X, nullptr, N, 0, K, p, pr.pi, pr.mu, pr.sigma, 0.0, 0.0,
              std::numeric_limits<double>::infinity(), 0, kIterations, 0);
  }
  per_iteration(state);
}

// HMM_learn on one sequence of 10^5 steps, K = 16, p = 8.
void BaumWelchIteration(benchmark::State& state) {
  const int T = 100000, K = 16, p = static_cast<int>(state.range(1));
  bench::Problem pr(T, p, K), start(T, p, K);
  Matrix seq = pr.X;
  int len = T;
  set_path(state);
  for (auto _ : state) {
    state.PauseTiming();
    cp_vec_vec(K, start.pi, pr.pi);
    cp_mat_mat(K, K, start.A, pr.A);
    cp_mat_mat(K, p, start.mu, pr.mu);
    cp_3D_3D(K, p, p, start.sigma, pr.sigma);
    state.ResumeTiming();
    HMM_learn(&seq, nullptr, 1, 0, &len, nullptr, K, p, pr.pi, pr.A, pr.mu, pr.sigma, 0.0,
              std::numeric_limits<double>::infinity(), 0, kIterations, 0);
  }
  per_iteration(state);
}

// Paths 0..3 (plain, sse2, avx2, avx512); a path the CPU lacks runs its widest one below.
BENCHMARK(EmIteration)->ArgsProduct({{0, 1, 2, 3}, {8, 32}})->ArgNames({"path", "p"})
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BaumWelchIteration)->ArgsProduct({{0, 1, 2, 3}, {8}})->ArgNames({"path", "p"})
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
