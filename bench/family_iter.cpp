// Seconds per EM iteration of the package's mixture learner (qv_learn_gmm, one thread) for one
// covariance family, on fixed-seed clustered data: N points in p dimensions around K centres
// (N(0, 3^2) coordinates), each coordinate scaled by a draw from [0.5, 2]; the start is every
// N / K-th point as a mean, the data's variances as every component's (spherical: their mean),
// equal weights. Per iteration is (best of two runs of n iterations - best of two of 1) / (n - 1),
// so start-up work cancels; one line per repetition. With a directory, the data and the start
// are written there first (X N x p, mu K x p, row-major; v p) for bench/family_iter.py.
//   quorvel_family_iter family N p K [n] [reps] [dir]     (family: diag spherical tied full)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "package.h"

namespace {

struct Rng {
  unsigned long long s;
  double uniform() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(s >> 11) + 0.5) * 0x1p-53;
  }
  double normal() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); }
};

struct Problem {
  int N, p, K, family;
  std::vector<double> X, mu0, cov0, pi0, v;  // host layouts: column-major
};

Problem make(int family, int N, int p, int K) {
  Problem pr{N, p, K, family, {}, {}, {}, {}, {}};
  Rng rng{5000ULL + 10ULL * p + K};
  std::vector<double> centre(K * p), scale(K * p);
  for (double& c : centre) c = 3.0 * rng.normal();
  for (double& s : scale) s = 0.5 + 1.5 * rng.uniform();
  pr.X.resize(static_cast<size_t>(N) * p);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < p; ++j)
      pr.X[i + static_cast<size_t>(j) * N] = centre[(i % K) * p + j] + rng.normal() * scale[(i % K) * p + j];
  pr.v.assign(p, 0.0);
  for (int j = 0; j < p; ++j) {
    double m = 0.0, s = 0.0;
    for (int i = 0; i < N; ++i) m += pr.X[i + static_cast<size_t>(j) * N];
    m /= N;
    for (int i = 0; i < N; ++i) s += (pr.X[i + static_cast<size_t>(j) * N] - m) * (pr.X[i + static_cast<size_t>(j) * N] - m);
    pr.v[j] = s / (N - 1);
  }
  pr.mu0.resize(static_cast<size_t>(K) * p);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < p; ++j) pr.mu0[k + j * K] = pr.X[static_cast<size_t>(k) * (N / K) + 3 + static_cast<size_t>(j) * N];
  double vbar = 0.0;
  for (double x : pr.v) vbar += x;
  vbar /= p;
  if (family == 1) {
    pr.cov0.resize(static_cast<size_t>(K) * p);
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < p; ++j) pr.cov0[k + j * K] = pr.v[j];
  } else if (family == 2) {
    pr.cov0.assign(K, vbar);
  } else {
    const int copies = family == 0 ? K : 1;
    pr.cov0.assign(static_cast<size_t>(copies) * p * p, 0.0);
    for (int c = 0; c < copies; ++c)
      for (int j = 0; j < p; ++j) pr.cov0[c + (j + static_cast<size_t>(j) * p) * copies] = pr.v[j];
  }
  pr.pi0.assign(K, 1.0 / K);
  return pr;
}

void write(const std::string& dir, const Problem& pr) {
  const std::string tag = dir + "/p" + std::to_string(pr.p) + "_K" + std::to_string(pr.K);
  std::vector<double> X(pr.X.size()), mu(pr.mu0.size());
  for (int i = 0; i < pr.N; ++i)
    for (int j = 0; j < pr.p; ++j) X[static_cast<size_t>(i) * pr.p + j] = pr.X[i + static_cast<size_t>(j) * pr.N];
  for (int k = 0; k < pr.K; ++k)
    for (int j = 0; j < pr.p; ++j) mu[k * pr.p + j] = pr.mu0[k + j * pr.K];
  const std::pair<const char*, const std::vector<double>*> files[] = {{"_X.bin", &X}, {"_mu.bin", &mu}, {"_v.bin", &pr.v}};
  for (const auto& f : files) {
    FILE* out = std::fopen((tag + f.first).c_str(), "wb");
    if (out == nullptr || std::fwrite(f.second->data(), sizeof(double), f.second->size(), out) != f.second->size()) {
      std::fprintf(stderr, "cannot write %s%s\n", tag.c_str(), f.first);
      std::exit(1);
    }
    std::fclose(out);
  }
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

}  // namespace

int main(int argc, char** argv) {
  const char* names[] = {"full", "diag", "spherical", "tied"};
  int family = -1;
  for (int f = 0; f < 4 && argc > 1; ++f)
    if (std::strcmp(argv[1], names[f]) == 0) family = f;
  if (argc < 5 || family < 0) {
    std::fprintf(stderr, "usage: quorvel_family_iter family N p K [n] [reps] [dir]\n");
    return 2;
  }
  const int N = std::atoi(argv[2]), p = std::atoi(argv[3]), K = std::atoi(argv[4]);
  const int n = argc > 5 ? std::atoi(argv[5]) : 11, reps = argc > 6 ? std::atoi(argv[6]) : 1;
  const Problem pr = make(family, N, p, K);
  if (argc > 7) write(argv[7], pr);
  for (int r = 0; r < reps; ++r) {
    const double a = std::min(run(pr, n), run(pr, n)), b = std::min(run(pr, 1), run(pr, 1));
    std::printf("%s N=%d p=%d K=%d %.6f\n", names[family], N, p, K, (a - b) / (n - 1));
    std::fflush(stdout);
  }
  return 0;
}
