// Google Benchmark of the library's kernels per size: dmvnorm, the E-step (GMM_resp), one EM
// iteration (GMM_learn capped at one M-step: two E-steps and one M-step), forward-backward, one
// Baum-Welch update, and QDA and LDA train and classify. Data come from a fixed-seed generator.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "problem.hpp"
#include "quorvel.h"

namespace {

using bench::Problem;

// Scores all N points against one component. The problem and the output buffer are built before
// the loop, so neither generation nor allocation is timed.
void Dmvnorm(benchmark::State& state) {
  Problem pr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1);
  Vector dens = make1D(pr.N);
  for (auto _ : state) benchmark::DoNotOptimize(dmvnorm(pr.N, pr.p, pr.X, pr.mu[0], pr.sigma[0], dens));
  // The value is the work of one iteration; the flag makes the library multiply it by the
  // iteration count and divide by the time. For p = 8 it is 2 * (64 + 8) = 144 operations per
  // point.
  state.counters["flops"] = benchmark::Counter(2.0 * pr.N * (pr.p * pr.p + pr.p), benchmark::Counter::kIsIterationInvariantRate);
  std::free(dens);
}

// Only pi among the inputs is written, and GMM_resp merely rescales it to sum to 1. It starts
// uniform, so iterations need no reset.
void EStep(benchmark::State& state) {
  Problem pr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  Matrix resp = make2D(pr.N, pr.K);
  Vector logdens = make1D(pr.N);
  int* flags = static_cast<int*>(std::malloc(sizeof(int) * pr.N));
  for (auto _ : state)
    benchmark::DoNotOptimize(GMM_resp(pr.X, pr.mu, pr.sigma, pr.pi, pr.N, pr.p, pr.K, resp, logdens, flags));
  // The leading 2.0 keeps the product in double: N = 100000, K = 16, p = 32 gives about 3.4e9,
  // which an int could not hold.
  state.counters["flops"] = benchmark::Counter(2.0 * pr.N * pr.K * (pr.p * pr.p + pr.p), benchmark::Counter::kIsIterationInvariantRate);
  free2D(resp, pr.N);
  std::free(logdens);
  std::free(flags);
}

// Two E-steps and one M-step; the M-step alone is this minus twice EStep.
void EMIteration(benchmark::State& state) {
  Problem pr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  // Equal sizes give an equal seed, so start is an identical problem whose parameters stay
  // untouched as the reset source.
  Problem start(pr.N, pr.p, pr.K);
  for (auto _ : state) {
    // GMM_learn fits in place, so without this reset each iteration would continue from the
    // previous fit. The pause keeps the copying out of the time.
    state.PauseTiming();
    cp_vec_vec(pr.K, start.pi, pr.pi);
    cp_mat_mat(pr.K, pr.p, start.mu, pr.mu);
    cp_3D_3D(pr.K, pr.p, pr.p, start.sigma, pr.sigma);
    state.ResumeTiming();
    // No validation set is passed and an infinite LLstop cannot be exceeded, so the run is bounded
    // by max_iter = 1.
    benchmark::DoNotOptimize(GMM_learn(pr.X, nullptr, pr.N, 0, pr.K, pr.p, pr.pi, pr.mu, pr.sigma, 0.0, 0.0,
                                       std::numeric_limits<double>::infinity(), 0, 1, 0));
  }
  // The factor is three times EStep's 2.0: two E-steps, plus the M-step entered at the same
  // nominal count.
  state.counters["flops"] = benchmark::Counter(6.0 * pr.N * pr.K * (pr.p * pr.p + pr.p), benchmark::Counter::kIsIterationInvariantRate);
}

// Treats the N points as one sequence of T steps. HMM_fwbk only reads the model, so the same
// inputs serve every iteration.
void ForwardBackward(benchmark::State& state) {
  Problem pr(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  const int T = pr.N, K = pr.K;
  Matrix alpha = make2D(T, K), beta = make2D(T, K), gamma = make2D(T, K);
  // T steps have T - 1 transitions, and free3D must get the same count. At T = 100000 and K = 16
  // this array alone holds about 205 MB of doubles.
  Array3 xi = make3D(T - 1, K, K);
  Vector scale = make1D(T);
  for (auto _ : state)
    benchmark::DoNotOptimize(HMM_fwbk(pr.X, pr.pi, pr.A, pr.mu, pr.sigma, T, K, pr.p, alpha, beta, scale, gamma, xi));
  free3D(xi, T - 1, K);
  free2D(alpha, T);
  free2D(beta, T);
  free2D(gamma, T);
  std::free(scale);
}

// range(3) sequences of range(0) steps each; one update and the scoring pass after it.
void BaumWelchUpdate(benchmark::State& state) {
  const int T = static_cast<int>(state.range(0)), nseq = static_cast<int>(state.range(3));
  Problem pr(T * nseq, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  Problem start(pr.N, pr.p, pr.K);
  Matrix* seqs = static_cast<Matrix*>(std::malloc(sizeof(Matrix) * nseq));
  int* len = static_cast<int*>(std::malloc(sizeof(int) * nseq));
  for (int s = 0; s < nseq; ++s) {
    // Each sequence is a view into pr.X's row pointers: with T = 1000, sequence 2 starts at row
    // 2000. No observations are copied.
    seqs[s] = pr.X + static_cast<long long>(s) * T;
    len[s] = T;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // All four parts of the model are restored, since HMM_learn updates pi, A, mu and sigma in
    // place.
    cp_vec_vec(pr.K, start.pi, pr.pi);
    cp_mat_mat(pr.K, pr.K, start.A, pr.A);
    cp_mat_mat(pr.K, pr.p, start.mu, pr.mu);
    cp_3D_3D(pr.K, pr.p, pr.p, start.sigma, pr.sigma);
    state.ResumeTiming();
    benchmark::DoNotOptimize(HMM_learn(seqs, nullptr, nseq, 0, len, nullptr, pr.K, pr.p, pr.pi, pr.A, pr.mu,
                                       pr.sigma, 0.0, std::numeric_limits<double>::infinity(), 0, 1, 0));
  }
  // Only the array of views is freed here; the rows belong to pr, whose destructor releases them.
  std::free(seqs);
  std::free(len);
}

// Labelled points in the host layout for the classifiers: N x p column-major, labels 1..K in
// turn, and room for N predicted labels.
struct Labelled {
  // The Problem is temporary: its points are copied to the flat array and it is released when the
  // constructor ends.
  Labelled(int N, int p, int K) : flat(make1D(N * p)) {
    Problem pr(N, p, K);
    cp_mat_vec(N, p, pr.X, flat);
    labels = static_cast<int*>(std::malloc(sizeof(int) * N));
    out = static_cast<int*>(std::malloc(sizeof(int) * N));
    // Problem draws point i around mean i % K, so the label names the component the point came
    // from: for K = 3 the labels run 1, 2, 3, 1.
    for (int i = 0; i < N; ++i) labels[i] = i % K + 1;
  }
  ~Labelled() {
    std::free(flat);
    std::free(labels);
    std::free(out);
  }
  // The struct owns three malloc blocks, and a copy would free them a second time.
  Labelled(const Labelled&) = delete;
  Labelled& operator=(const Labelled&) = delete;
  double* flat;
  int* labels;
  int* out;
};

// QDA train and classify on the host layout, natively (no R copies).
void QdaTrainPredict(benchmark::State& state) {
  // The sizes are plain variables because the host entries take every argument by pointer.
  int N = static_cast<int>(state.range(0)), p = static_cast<int>(state.range(1)), K = static_cast<int>(state.range(2));
  Labelled d(N, p, K);
  double lambda = 0.0;
  int debug = 0, status = 0, fail = 0;
  Vector prior = make1D(K), m = make1D(K * p), s = make1D(K * p * p), si = make1D(K * p * p), sc = make1D(K);
  for (auto _ : state) {
    // Training must come first in each pass: QDAtest reads the m, si and sc written here.
    QDAtrain(d.flat, d.labels, &N, &p, &K, &lambda, &debug, prior, m, s, si, sc, &status, &fail);
    QDAtest(d.flat, m, si, sc, &N, &p, &K, d.out);
    benchmark::DoNotOptimize(d.out[0]);
  }
  for (Vector v : {prior, m, s, si, sc}) std::free(v);
}

// LDA train and classify natively as the R layer does it: the pooled covariance's inverse from
// covmat_inverse, then QDAtest with that inverse for every class and the log priors.
void LdaTrainPredict(benchmark::State& state) {
  int N = static_cast<int>(state.range(0)), p = static_cast<int>(state.range(1)), K = static_cast<int>(state.range(2));
  Labelled d(N, p, K);
  double lambda = 0.0;
  int debug = 0, status = 0;
  Vector prior = make1D(K), m = make1D(K * p), s = make1D(p * p), coef = make1D(K * (p + 1)),
         si = make1D(K * p * p), lp = make1D(K);
  Matrix pooled = make2D(p, p), inv = make2D(p, p);
  for (auto _ : state) {
    LDAtrain(d.flat, d.labels, &N, &p, &K, &lambda, &debug, prior, m, s, coef, &status);
    // LDAtrain returns the pooled covariance as a flat column-major array, while covmat_inverse
    // takes row pointers.
    cp_vec_mat(p, p, s, pooled);
    covmat_inverse(p, pooled, inv);
    for (int k = 0; k < K; ++k) {
      // The log-determinant term is the same for every class under a shared covariance, so leaving
      // it out cannot change which score is highest.
      lp[k] = std::log(prior[k]);
      // Entry (k, a, b) goes to k + a*K + b*K*p: with K = 3 and p = 8, (1, 2, 1) lands at 1 + 6 +
      // 24 = 31.
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) si[k + a * K + b * K * p] = inv[a][b];
    }
    QDAtest(d.flat, m, si, lp, &N, &p, &K, d.out);
    benchmark::DoNotOptimize(d.out[0]);
  }
  for (Vector v : {prior, m, s, coef, si, lp}) std::free(v);
  free2D(pooled, p);
  free2D(inv, p);
}

// Args are read back by position as range(0), range(1) and range(2), so their order must match the
// benchmark bodies and the ArgNames below.
void GmmSizes(benchmark::internal::Benchmark* b) {
  for (int p : {2, 8, 32})
    for (int K : {4, 16}) b->Args({100000, p, K});
}
void HmmSizes(benchmark::internal::Benchmark* b) {
  for (int p : {2, 8})
    for (int K : {4, 16}) b->Args({100000, p, K});
}
void BaumWelchSizes(benchmark::internal::Benchmark* b) {
  for (int p : {2, 8})
    for (int K : {4, 16}) {
      // Both shapes hold 100000 points in all, one long sequence against 100 short ones, so their
      // times compare the sequence layout at equal data size.
      b->Args({100000, p, K, 1});
      b->Args({1000, p, K, 100});
    }
}

}  // namespace

BENCHMARK(Dmvnorm)->ArgNames({"N", "p"})->Args({1000000, 2})->Args({1000000, 8})->Args({1000000, 32})->Unit(benchmark::kMillisecond);
BENCHMARK(EStep)->ArgNames({"N", "p", "K"})->Apply(GmmSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(EMIteration)->ArgNames({"N", "p", "K"})->Apply(GmmSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(ForwardBackward)->ArgNames({"T", "p", "K"})->Apply(HmmSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BaumWelchUpdate)->ArgNames({"T", "p", "K", "nseq"})->Apply(BaumWelchSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(QdaTrainPredict)->ArgNames({"N", "p", "K"})->Args({1000000, 8, 3})->Unit(benchmark::kMillisecond);
BENCHMARK(LdaTrainPredict)->ArgNames({"N", "p", "K"})->Args({1000000, 8, 3})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
