// The library's side of the paired benchmark (paired.py): one timing of one task on the data
// paired.py wrote, with a thread count, natively through the learners' internal implementations
// (what the R package's entries run; .C's copies are outside every iteration). Prints seconds:
// per iteration for the learners ((time of n iterations - time of 1) / (n - 1), each the best of
// two, so start-up work cancels), per call otherwise.
//   quorvel_fit gmm DIR p K N n threads
//   quorvel_fit bw DIR p K nseq T n threads
//   quorvel_fit density DIR p N                (dmvnorm, the exported single-threaded routine)
//   quorvel_fit qda|lda DIR p K N threads      (train, then label the training points)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "learn/learn.hpp"
#include "quorvel.h"
#include "package.h"
#include "toolkit/phase_clock.hpp"

namespace {

std::vector<double> load(const std::string& path, size_t n) {
  std::vector<double> v(n);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr || std::fread(v.data(), sizeof(double), n, f) != n) {
    std::fprintf(stderr, "cannot read %zu doubles from %s\n", n, path.c_str());
    std::exit(2);
  }
  std::fclose(f);
  return v;
}

// Rows of a row-major n x p array, as the library's Matrix (the rows point into v).
std::vector<double*> rows(std::vector<double>& v, int n, int p) {
  std::vector<double*> r(n);
  for (int i = 0; i < n; ++i) r[i] = v.data() + static_cast<size_t>(i) * p;
  return r;
}

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best_of_two(const std::function<void()>& f) {
  const double a = seconds(f), b = seconds(f);
  return a < b ? a : b;
}

#ifdef QUORVEL_PHASE_CLOCK
// Each phase per iteration, from the clocks of one run of n iterations less one of 1: the calling
// thread's wall seconds, and over the workers the least, mean and most busy seconds, the CPU
// seconds over the busy ones (below 1: the worker was off its core) and the mean lag of a
// worker's first claim after the split began. Also prints the sum of the busy seconds over
// the phase's wall seconds and threads: its parallel efficiency, were nothing else to wait for.
void print_phases(const std::function<void(int)>& run, int n, int threads) {
  namespace ph = quorvel::phase;
  ph::reset();
  run(n);
  const ph::Totals many = ph::totals;
  ph::reset();
  run(1);
  const ph::Totals& one = ph::totals;
  const int W = threads < ph::kMostWorkers ? threads : ph::kMostWorkers;
  std::fprintf(stderr, "phase\twall_s\tbusy_min\tbusy_mean\tbusy_max\tcpu/busy\tlag_ms\tsplits\tbusy/(wall*threads)\n");
  for (int id = 1; id < ph::n_ids; ++id) {
    const double wall = (many.wall[id] - one.wall[id]) / (n - 1);
    if (wall <= 0.0) continue;
    double lo = 1e300, hi = 0.0, sum = 0.0, cpu = 0.0, lag = 0.0;
    for (int w = 0; w < W; ++w) {
      const double b = (many.busy[id][w] - one.busy[id][w]) / (n - 1);
      lo = b < lo ? b : lo;
      hi = b > hi ? b : hi;
      sum += b;
      cpu += (many.cpu[id][w] - one.cpu[id][w]) / (n - 1);
      lag += (many.start_lag[id][w] - one.start_lag[id][w]) / (n - 1);
    }
    const double splits = static_cast<double>(many.splits[id] - one.splits[id]) / (n - 1);
    std::fprintf(stderr, "%s\t%.4f\t%.4f\t%.4f\t%.4f\t%.2f\t%.3f\t%.0f\t%.2f\n", ph::kNames[id], wall, lo, sum / W,
                 hi, sum > 0 ? cpu / sum : 0.0, W > 1 ? 1e3 * lag / (W - 1) : 0.0, splits,
                 sum / (wall * threads));
  }
}
#else
void print_phases(const std::function<void(int)>&, int, int) {}
#endif

double per_iteration(const std::function<void(int)>& run, int n) {
  return (best_of_two([&] { run(n); }) - best_of_two([&] { run(1); })) / (n - 1);
}

// A model's parameters, reset to the start before every run.
struct Params {
  Params(int K, int p) : pi(K), A(static_cast<size_t>(K) * K), mu(static_cast<size_t>(K) * p),
                         sigma(static_cast<size_t>(K) * p * p), K(K), p(p) {}
  std::vector<double> pi, A, mu, sigma;
  int K, p;
  std::vector<double*> A_rows() { return rows(A, K, K); }
  std::vector<double*> mu_rows() { return rows(mu, K, p); }
  std::vector<double**> sigma_rows(std::vector<double*>& store) {
    store = rows(sigma, K * p, p);
    std::vector<double**> s(K);
    for (int k = 0; k < K; ++k) s[k] = store.data() + static_cast<size_t>(k) * p;
    return s;
  }
};

int gmm(const std::string& dir, int p, int K, int N, int n, int threads) {
  const std::string tag = dir + "/gmm_p" + std::to_string(p) + "_K" + std::to_string(K) + "_N" + std::to_string(N);
  std::vector<double> X = load(tag + "_X.bin", static_cast<size_t>(N) * p);
  const std::vector<double> mu0 = load(tag + "_mu.bin", static_cast<size_t>(K) * p);
  const std::vector<double> S0 = load(tag + "_S.bin", static_cast<size_t>(p) * p);
  std::vector<double*> Xr = rows(X, N, p);
  Params par(K, p);
  std::vector<double*> mu_r, sig_store;
  std::vector<double**> sig;
  auto run = [&](int iters) {
    for (int k = 0; k < K; ++k) {
      par.pi[k] = 1.0 / K;
      for (int a = 0; a < p * p; ++a) par.sigma[static_cast<size_t>(k) * p * p + a] = S0[a];
    }
    par.mu = mu0;
    mu_r = par.mu_rows();
    sig = par.sigma_rows(sig_store);
    quorvel::LearnOptions options;
    options.threads = threads;
    quorvel::gmm_learn(Xr.data(), nullptr, N, 0, K, p, par.pi.data(), mu_r.data(), sig.data(), 0.0, 0.0,
                       std::numeric_limits<double>::infinity(), 0, iters, 0, options, nullptr);
  };
  std::printf("%.6f\n", per_iteration(run, n));
  print_phases(run, n, threads);
  return 0;
}

int bw(const std::string& dir, int p, int K, int nseq, int T, int n, int threads) {
  const std::string tag = dir + "/hmm_" + std::to_string(nseq) + "x" + std::to_string(T) + "_p" +
                          std::to_string(p) + "_K" + std::to_string(K);
  const size_t N = static_cast<size_t>(nseq) * T;
  std::vector<double> X = load(tag + "_X.bin", N * p);
  const std::vector<double> mu0 = load(tag + "_mu.bin", static_cast<size_t>(K) * p);
  const std::vector<double> A0 = load(tag + "_A.bin", static_cast<size_t>(K) * K);
  std::vector<double*> Xr = rows(X, static_cast<int>(N), p);
  std::vector<Matrix> seqs(nseq);
  std::vector<int> len(nseq, T);
  for (int s = 0; s < nseq; ++s) seqs[s] = Xr.data() + static_cast<size_t>(s) * T;
  Params par(K, p);
  std::vector<double*> mu_r, A_r, sig_store;
  std::vector<double**> sig;
  auto run = [&](int iters) {
    for (int k = 0; k < K; ++k) {
      par.pi[k] = 1.0 / K;
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) par.sigma[(static_cast<size_t>(k) * p + a) * p + b] = a == b ? 1.5 : 0.0;
    }
    par.mu = mu0;
    par.A = A0;
    mu_r = par.mu_rows();
    A_r = par.A_rows();
    sig = par.sigma_rows(sig_store);
    quorvel::LearnOptions options;
    options.threads = threads;
    quorvel::hmm_learn(seqs.data(), nullptr, nseq, 0, len.data(), nullptr, K, p, par.pi.data(), A_r.data(),
                       mu_r.data(), sig.data(), 0.0, std::numeric_limits<double>::infinity(), 0, iters, 0,
                       options, nullptr);
  };
  std::printf("%.6f\n", per_iteration(run, n));
  print_phases(run, n, threads);
  return 0;
}

int density(const std::string& dir, int p, int N) {
  const std::string tag = dir + "/den_p" + std::to_string(p) + "_N" + std::to_string(N);
  std::vector<double> X = load(tag + "_X.bin", static_cast<size_t>(N) * p);
  std::vector<double> m = load(tag + "_m.bin", p);
  std::vector<double> S = load(tag + "_S.bin", static_cast<size_t>(p) * p);
  std::vector<double*> Xr = rows(X, N, p), Sr = rows(S, p, p);
  std::vector<double> dens(N);
  std::printf("%.6f\n", best_of_two([&] { dmvnorm(N, p, Xr.data(), m.data(), Sr.data(), dens.data()); }));
  return 0;
}

// Train and label the training points, on the host layout (N x p column-major), as the R
// package's lda_fit/qda_fit and predict call the package-only entries.
int da(const std::string& dir, bool qda, int p, int K, int N, int threads) {
  const std::string tag = dir + "/da_p" + std::to_string(p) + "_K" + std::to_string(K) + "_N" + std::to_string(N);
  std::vector<double> X = load(tag + "_X.bin", static_cast<size_t>(N) * p);  // column-major
  std::vector<double> yd = load(tag + "_y.bin", N);
  std::vector<int> y(N), out(N);
  for (int i = 0; i < N; ++i) y[i] = static_cast<int>(yd[i]);
  double lambda = 0.0;
  int debug = 0, status = 0, fail = 0;
  std::vector<double> prior(K), m(static_cast<size_t>(K) * p), s(static_cast<size_t>(K) * p * p),
      si(static_cast<size_t>(K) * p * p), sc(K), coef(static_cast<size_t>(K) * (p + 1)), pooled(p * p),
      lp(K);
  auto run = [&] {
    if (qda) {
      qv_qda_train_threads(X.data(), y.data(), &N, &p, &K, &lambda, &debug, prior.data(), m.data(), s.data(),
                           si.data(), sc.data(), &status, &fail, &threads);
      qv_qda_test_threads(X.data(), m.data(), si.data(), sc.data(), &N, &p, &K, out.data(), &threads);
    } else {
      qv_lda_train_threads(X.data(), y.data(), &N, &p, &K, &lambda, &debug, prior.data(), m.data(),
                           pooled.data(), coef.data(), &status, &threads);
      // The R layer's LDA rule: the pooled inverse for every class, the log priors as constants.
      std::vector<double*> P = rows(pooled, p, p);
      std::vector<double> inv(p * p);
      std::vector<double*> I = rows(inv, p, p);
      covmat_inverse(p, P.data(), I.data());
      for (int k = 0; k < K; ++k) {
        lp[k] = std::log(prior[k]);
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) si[k + a * K + static_cast<size_t>(b) * K * p] = inv[a * p + b];
      }
      qv_qda_test_threads(X.data(), m.data(), si.data(), lp.data(), &N, &p, &K, out.data(), &threads);
    }
  };
  std::printf("%.6f\n", best_of_two(run));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: see the top of bench/fit.cpp\n");
    return 2;
  }
  const std::string task = argv[1], dir = argv[2];
  auto arg = [&](int i) { return i < argc ? std::atoi(argv[i]) : 0; };
  if (task == "gmm") return gmm(dir, arg(3), arg(4), arg(5), arg(6), arg(7));
  if (task == "bw") return bw(dir, arg(3), arg(4), arg(5), arg(6), arg(7), arg(8));
  if (task == "density") return density(dir, arg(3), arg(4));
  if (task == "qda" || task == "lda") return da(dir, task == "qda", arg(3), arg(4), arg(5), arg(6));
  std::fprintf(stderr, "unknown task %s\n", task.c_str());
  return 2;
}
