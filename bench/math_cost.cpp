// The cost of the package's own exp and log in a fit: seconds per EM iteration of the
// package's mixture learner (qv_learn_gmm, one thread) on the same data and starts, with
// the package's own math and with the platform's, taking turns in each repetition. The
// data: N points in p = 2 dimensions from K well-separated clusters (a fixed generator),
// the starts the clusters' centres moved off by a fixed amount. Per iteration is
// (time of n iterations - time of 1) / (n - 1), so start-up work cancels.
//   quorvel_math_cost [family] [N] [K] [n] [reps] [each]    (family: full diag spherical tied)
// With each = 1 it also prints every repetition's figures, one line each ("rep own O platform
// P", milliseconds), for a driver that alternates it with another build (bench/math_cost.sh).
// The program builds on trees from before the math policies too (the previous release), where
// there is one math only: it then times that, under the name "before".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "package.h"
#if __has_include("toolkit/math.hpp")
#include "toolkit/math.hpp"
#define QV_BENCH_MATH_POLICIES 1
#else
#define QV_BENCH_MATH_POLICIES 0
#endif

namespace {

double uniform(unsigned long long& s) {
  s = s * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(s >> 11) * 0x1p-53;
}

struct Problem {
  int N, p, K, family;
  std::vector<double> X, mu0, cov0, pi0;
};

Problem make(int family, int N, int K) {
  Problem pr{N, 2, K, family, {}, {}, {}, {}};
  unsigned long long s = 12345;
  std::vector<double> centre(2 * K);
  for (int k = 0; k < K; ++k) {
    centre[2 * k] = 10.0 * (k % 4);
    centre[2 * k + 1] = 10.0 * (k / 4);
  }
  pr.X.resize(static_cast<size_t>(N) * 2);
  for (int i = 0; i < N; ++i) {
    const int k = i % K;
    for (int j = 0; j < 2; ++j) {
      double u1 = uniform(s), u2 = uniform(s);
      if (u1 < 1e-300) u1 = 1e-300;
      pr.X[i + static_cast<size_t>(j) * N] = centre[2 * k + j] + std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
  }
  pr.mu0.resize(2 * K);  // K x p column-major
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < 2; ++j) pr.mu0[k + j * K] = centre[2 * k + j] + 0.7;
  const int cov_size[] = {K * 4, K * 2, K, 4};
  pr.cov0.assign(cov_size[family], 0.0);
  if (family == 0)
    for (int k = 0; k < K; ++k) pr.cov0[k] = pr.cov0[k + 3 * K] = 2.0;
  else if (family == 1 || family == 2)
    std::fill(pr.cov0.begin(), pr.cov0.end(), 2.0);
  else
    pr.cov0[0] = pr.cov0[3] = 2.0;
  pr.pi0.assign(K, 1.0 / K);
  return pr;
}

double run(const Problem& pr, int iters) {
  int N = pr.N, Nval = 0, K = pr.K, p = pr.p, family = pr.family, min_iter = 0, max_iter = iters, debug = 0;
  int status = 0, threads = 1, iterations = 0, stop = 0, cap = iters + 1, nt = 0, nv = 0, progress = 0, rule = 0;
  double lambda = 0.0, tol = 0.0, stop_ll = std::numeric_limits<double>::infinity();
  std::vector<double> X = pr.X, mu = pr.mu0, cov = pr.cov0, pi = pr.pi0;
  std::vector<double> pi_out(K), mu_out(mu.size()), cov_out(cov.size()), tr(cap), vt(cap);
  const auto t0 = std::chrono::steady_clock::now();
  qv_learn_gmm(X.data(), nullptr, &N, &Nval, &K, &p, &family, mu.data(), cov.data(), pi.data(), &lambda, &tol,
               &stop_ll, &min_iter, &max_iter, &debug, pi_out.data(), mu_out.data(), cov_out.data(), &status,
               &threads, &iterations, &stop, tr.data(), vt.data(), &cap, &nt, &nv, &progress, &rule);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (iterations != iters) std::fprintf(stderr, "ran %d iterations of %d (status %d)\n", iterations, iters, status);
  return t;
}

double per_iteration(const Problem& pr, int n) {
  const double a = std::min(run(pr, n), run(pr, n)), b = std::min(run(pr, 1), run(pr, 1));
  return (a - b) / (n - 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* names[] = {"full", "diag", "spherical", "tied"};
  int family = 0;
  if (argc > 1)
    for (int f = 0; f < 4; ++f)
      if (std::strcmp(argv[1], names[f]) == 0) family = f;
  const int N = argc > 2 ? std::atoi(argv[2]) : 100000, K = argc > 3 ? std::atoi(argv[3]) : 16;
  const int n = argc > 4 ? std::atoi(argv[4]) : 11, reps = argc > 5 ? std::atoi(argv[5]) : 9;
  const bool each = argc > 6 && std::atoi(argv[6]) != 0;
  const Problem pr = make(family, N, K);
  std::vector<double> own, platform, ratio;
  for (int r = 0; r < reps; ++r) {
#if QV_BENCH_MATH_POLICIES
    double o, q;
    {
      const quorvel::PackageMathScope scope(quorvel::MathKind::own);
      o = per_iteration(pr, n);
    }
    {
      const quorvel::PackageMathScope scope(quorvel::MathKind::platform);
      q = per_iteration(pr, n);
    }
    if (each) std::printf("rep own %.4f platform %.4f\n", o * 1e3, q * 1e3);
    own.push_back(o);
    platform.push_back(q);
    ratio.push_back(o / q);
#else
    const double b = per_iteration(pr, n);
    if (each) std::printf("rep before %.4f\n", b * 1e3);
    own.push_back(b);
#endif
  }
  auto summary = [](std::vector<double> v, double scale) {
    std::sort(v.begin(), v.end());
    static char b[3][64];
    static int at = 0;
    char* s = b[at++ % 3];
    std::snprintf(s, 64, "%.3f [%.3f-%.3f]", v[v.size() / 2] * scale, v.front() * scale, v.back() * scale);
    return s;
  };
#if QV_BENCH_MATH_POLICIES
  std::printf("%s N=%d p=2 K=%d, %d reps: own %s ms, platform %s ms, own/platform %s\n", names[family], N, K,
              reps, summary(own, 1e3), summary(platform, 1e3), summary(ratio, 1.0));
#else
  std::printf("%s N=%d p=2 K=%d, %d reps: before %s ms\n", names[family], N, K, reps, summary(own, 1e3));
#endif
  return 0;
}
