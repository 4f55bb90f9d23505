// Fixed-seed problems shared by the benchmark programs.
#ifndef QUORVEL_BENCH_PROBLEM_HPP
#define QUORVEL_BENCH_PROBLEM_HPP

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "quorvel.h"

namespace bench {

class Rng {
 public:
  explicit Rng(std::uint64_t s) : s_(s) {}
  double uniform() {
    // Unsigned overflow wraps modulo 2^64, which gives the same sequence for a seed on every run.
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the top 53 bits, a double's precision, so the result lies in [0, 1).
    return static_cast<double>(s_ >> 11) * 0x1p-53;
  }
  double normal() {
    double u1 = uniform(), u2 = uniform();
    // uniform can return 0, whose logarithm is infinite; the floor keeps the Box-Muller radius
    // finite.
    if (u1 < 1e-300) u1 = 1e-300;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::uint64_t s_;
};

// A K-component model in p dimensions and N points around its means.
struct Problem {
  Problem(int N, int p, int K) : N(N), p(p), K(K) {
    // The seed depends only on the sizes, so two problems of equal sizes are identical.
    Rng rng(20261222 + N + 7 * p + 131 * K);
    X = make2D(N, p);
    mu = make2D(K, p);
    sigma = make3D(K, p, p);
    A = make2D(K, K);
    pi = make1D(K);
    for (int k = 0; k < K; ++k) {
      pi[k] = 1.0 / K;
      for (int j = 0; j < p; ++j) mu[k][j] = 3.0 * rng.normal();
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) sigma[k][a][b] = (a == b) ? 1.5 : 0.1;
      // Each row sums to 1: for K = 4, 0.9 plus three times 0.1 / 3; for K = 1, 0.9 + 0.1.
      for (int j = 0; j < K; ++j) A[k][j] = (k == j ? 0.9 : 0.1 / (K > 1 ? K - 1 : 1)) + (K == 1 ? 0.1 : 0.0);
    }
    for (int i = 0; i < N; ++i) {
      const int k = i % K;
      for (int j = 0; j < p; ++j) X[i][j] = mu[k][j] + rng.normal();
    }
  }
  ~Problem() {
    free2D(X, N);
    free2D(mu, K);
    free3D(sigma, K, p);
    free2D(A, K);
    std::free(pi);
  }
  int N, p, K;
  Matrix X, mu, A;
  Array3 sigma;
  Vector pi;
};

}  // namespace bench

#endif  // QUORVEL_BENCH_PROBLEM_HPP
