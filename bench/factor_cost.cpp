// Seconds per EM iteration of the package's full-covariance mixture learner
// (qv_learn_gmm, one thread, the package's own math), for comparing two trees
// of the library: bench/factor_cost.sh builds this program against each and
// runs them in turns. The data and starts: bench/problem.hpp's problem of N
// points in p dimensions around K means, started from its own parameters.
// Per iteration is (time of n iterations - time of 1) / (n - 1), each the
// faster of two runs, so start-up work cancels.
//   quorvel_factor_cost p N K n
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "../bench/problem.hpp"
#include "package.h"

namespace {

struct Start {
  int N, p, K;
  std::vector<double> X, mu, cov, pi;
};

Start make(int N, int p, int K) {
  bench::Problem pr(N, p, K);
  Start s{N, p, K, std::vector<double>(static_cast<size_t>(N) * p), std::vector<double>(static_cast<size_t>(K) * p),
          std::vector<double>(static_cast<size_t>(K) * p * p), std::vector<double>(K)};
  cp_mat_vec(N, p, pr.X, s.X.data());
  cp_mat_vec(K, p, pr.mu, s.mu.data());
  cp_3D_vec(K, p, p, pr.sigma, s.cov.data());
  for (int k = 0; k < K; ++k) s.pi[k] = pr.pi[k];
  return s;
}

double run(const Start& s, int iters) {
  int N = s.N, Nval = 0, K = s.K, p = s.p, family = 0, min_iter = 0, max_iter = iters, debug = 0;
  int status = 0, threads = 1, iterations = 0, stop = 0, cap = iters + 1, nt = 0, nv = 0, progress = 0, rule = 0;
  double lambda = 0.0, tol = 0.0, stop_ll = std::numeric_limits<double>::infinity();
  std::vector<double> X = s.X, mu = s.mu, cov = s.cov, pi = s.pi;
  std::vector<double> pi_out(K), mu_out(mu.size()), cov_out(cov.size()), tr(cap), vt(cap);
  const auto t0 = std::chrono::steady_clock::now();
  qv_learn_gmm(X.data(), nullptr, &N, &Nval, &K, &p, &family, mu.data(), cov.data(), pi.data(), &lambda, &tol,
               &stop_ll, &min_iter, &max_iter, &debug, pi_out.data(), mu_out.data(), cov_out.data(), &status,
               &threads, &iterations, &stop, tr.data(), vt.data(), &cap, &nt, &nv, &progress, &rule);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (iterations != iters) std::fprintf(stderr, "ran %d iterations of %d (status %d)\n", iterations, iters, status);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int p = argc > 1 ? std::atoi(argv[1]) : 8, N = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int K = argc > 3 ? std::atoi(argv[3]) : 16, n = argc > 4 ? std::atoi(argv[4]) : 6;
  const Start s = make(N, p, K);
  const double a = std::min(run(s, n), run(s, n)), b = std::min(run(s, 1), run(s, 1));
  std::printf("%.6f\n", (a - b) / (n - 1) * 1e3);  // ms per iteration
  return 0;
}
