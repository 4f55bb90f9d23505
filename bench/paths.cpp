// Paired timings of the kernels on each instruction-set path, from a static copy of the library
// whose path a test-only variable lowers (QUORVEL_TEST_PATH), and of the learners' thread counts
// on the widest path. For every task and size the paths (or thread counts) take turns, run after
// run, so that a busy machine slows them alike; each prints the median and the range of its runs
// and the ratio of the medians.
//   quorvel_paths [reps] [task...]   tasks: dmvnorm estep em bw qda (paths), estep-threads
//                                    em-threads bw-threads (threads 1, 2, 4, 8 and every core; default: the paths)
//   BENCH_PATHS=plain,sse2 quorvel_paths ...   two other paths than AVX2 and AVX-512
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gmm/gmm.hpp"
#include "learn/learn.hpp"
#include "problem.hpp"
#include "quorvel.h"

namespace {

using bench::Problem;

// steady_clock never goes backwards, so a change of the system time cannot distort an interval.
double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Stats {
  double median, lo, hi;
};

// Takes the vector by value, so sorting leaves the caller's run order alone. It must not be empty,
// so the callers need reps of at least 1. Seven runs give the element at index 3; four give the
// mean of those at 1 and 2.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  return {med, v.front(), v.back()};
}

// The two paths compared: BENCH_PATHS=lower,upper (default avx2,avx512; any two of plain, sse2,
// avx2, avx512), whose names the table's columns keep.
std::string paths_wanted(int i) {
  const char* e = std::getenv("BENCH_PATHS");
  std::string s = e != nullptr ? e : "avx2,avx512";
  const size_t comma = s.find(',');
  if (comma == std::string::npos) return i == 0 ? "avx2" : "avx512";
  return i == 0 ? s.substr(0, comma) : s.substr(comma + 1);
}

// Runs f on each path in turn, reps times, after one untimed run on each.
void paired(const char* task, const std::string& size, int reps, double flops,
            const std::function<void()>& f) {
  const std::string lower = paths_wanted(0), upper = paths_wanted(1);
  const char* paths[] = {lower.c_str(), upper.c_str()};
  std::vector<double> t[2];
  for (int rep = -1; rep < reps; ++rep)
    for (int q = 0; q < 2; ++q) {
      setenv("QUORVEL_TEST_PATH", paths[q], 1);
      const double s = seconds(f);
      if (rep >= 0) t[q].push_back(s);
    }
  const Stats a = stats(t[0]), b = stats(t[1]);
  std::printf("%-8s %-26s %s %8.4f s [%.4f-%.4f]  %s %8.4f s [%.4f-%.4f]  %s/%s %.2fx", task, size.c_str(),
              paths[0], a.median, a.lo, a.hi, paths[1], b.median, b.lo, b.hi, paths[0], paths[1],
              a.median / b.median);
  if (flops > 0) std::printf("  %.1f / %.1f GFLOP/s", flops / a.median / 1e9, flops / b.median / 1e9);
  std::printf("\n");
  std::fflush(stdout);
}

std::string dims(int N, int p, int K) {
  // Three ints of at most 11 characters plus the 8 fixed ones fit in 64 bytes with room to spare.
  char b[64];
  std::snprintf(b, sizeof b, "N=%d p=%d K=%d", N, p, K);
  return b;
}

void run_dmvnorm(int reps) {
  for (int p : {2, 8, 32}) {
    // Built outside the callback, because paired times everything inside it.
    Problem pr(1000000, p, 1);
    Vector dens = make1D(pr.N);
    // For p = 2 the count is 2 * 1000000 * (4 + 2) = 12 million per run.
    paired("dmvnorm", dims(pr.N, p, 1), reps, 2.0 * pr.N * (p * p + p),
           [&] { dmvnorm(pr.N, p, pr.X, pr.mu[0], pr.sigma[0], dens); });
    std::free(dens);
  }
}

void run_estep(int reps) {
  for (int p : {2, 8, 32})
    for (int K : {4, 16}) {
      Problem pr(100000, p, K);
      Matrix resp = make2D(pr.N, K);
      Vector logdens = make1D(pr.N);
      int* flags = static_cast<int*>(std::malloc(sizeof(int) * pr.N));
      // The density count of run_dmvnorm times K; the cost of normalising the responsibilities is
      // not included.
      paired("estep", dims(pr.N, p, K), reps, 2.0 * pr.N * K * (p * p + p),
             [&] { GMM_resp(pr.X, pr.mu, pr.sigma, pr.pi, pr.N, p, K, resp, logdens, flags); });
      free2D(resp, pr.N);
      std::free(logdens);
      std::free(flags);
    }
}

// GMM_learn capped at four iterations.
void run_em(int reps) {
  for (int p : {2, 8, 32})
    for (int K : {4, 16}) {
      // start has the same sizes, hence the same seed and contents as pr, and serves as the
      // untouched starting model.
      Problem pr(100000, p, K), start(pr.N, p, K);
      auto fit = [&](int iters) {
        // The fit overwrites its parameters, so every run must begin with this reset or the paths
        // would time different fits. The copies fall inside the timed callback, equally on both
        // paths.
        cp_vec_vec(K, start.pi, pr.pi);
        cp_mat_mat(K, p, start.mu, pr.mu);
        cp_3D_3D(K, p, p, start.sigma, pr.sigma);
        GMM_learn(pr.X, nullptr, pr.N, 0, K, p, pr.pi, pr.mu, pr.sigma, 0.0, 0.0,
                  std::numeric_limits<double>::infinity(), 0, iters, 0);
      };
      // Four iterations a run (five E-steps, four M-steps), as a fit spends them.
      paired("em x4", dims(pr.N, p, K), reps, 0, [&] { fit(4); });
    }
}

void run_bw(int reps) {
  for (int nseq : {1, 100})
    for (int p : {2, 8})
      for (int K : {4, 16}) {
        // Either shape totals 100000 steps: one sequence of 100000, or 100 of 1000.
        const int T = nseq == 1 ? 100000 : 1000;
        Problem pr(T * nseq, p, K), start(pr.N, p, K);
        std::vector<Matrix> seqs(nseq);
        std::vector<int> len(nseq, T);
        // Views into pr.X's row pointers, so pr must outlive every run and the vector frees no
        // rows.
        for (int s = 0; s < nseq; ++s) seqs[s] = pr.X + static_cast<long long>(s) * T;
        char size[64];
        std::snprintf(size, sizeof size, "%dx%d p=%d K=%d", nseq, T, p, K);
        paired("bw x4", size, reps, 0, [&] {
          // Unlike the mixture reset, this one also restores the transitions A, which HMM_learn
          // updates.
          cp_vec_vec(K, start.pi, pr.pi);
          cp_mat_mat(K, K, start.A, pr.A);
          cp_mat_mat(K, p, start.mu, pr.mu);
          cp_3D_3D(K, p, p, start.sigma, pr.sigma);
          HMM_learn(seqs.data(), nullptr, nseq, 0, len.data(), nullptr, K, p, pr.pi, pr.A, pr.mu,
                    pr.sigma, 0.0, std::numeric_limits<double>::infinity(), 0, 4, 0);
        });
      }
}

// QDA and LDA training and labelling at 10^6 observations of 8 dimensions, LDA also at
// 2.5 x 10^5 of 32, where its pooled scatter is most of the work.
void run_da(int reps, int N, int p, int K, bool qda) {
  Problem pr(N, p, K);
  Vector flat = make1D(static_cast<long long>(N) * p);
  cp_mat_vec(N, p, pr.X, flat);
  std::vector<int> labels(N), out(N);
  for (int i = 0; i < N; ++i) labels[i] = i % K + 1;
  double lambda = 0.0;
  int debug = 0, status = 0, fail = 0;
  Vector prior = make1D(K), m = make1D(K * p), s = make1D(K * p * p), si = make1D(K * p * p), sc = make1D(K),
         coef = make1D(K * (p + 1)), pooled = make1D(p * p);
  if (qda)
    paired("qda", dims(N, p, K), reps, 0, [&] {
      QDAtrain(flat, labels.data(), &N, &p, &K, &lambda, &debug, prior, m, s, si, sc, &status, &fail);
      QDAtest(flat, m, si, sc, &N, &p, &K, out.data());
    });
  paired("lda", dims(N, p, K), reps, 0, [&] {
    LDAtrain(flat, labels.data(), &N, &p, &K, &lambda, &debug, prior, m, pooled, coef, &status);
  });
  for (Vector v : {flat, prior, m, s, si, sc, coef, pooled}) std::free(v);
}

void run_qda(int reps) {
  run_da(reps, 1000000, 8, 3, true);
  run_da(reps, 250000, 32, 3, false);
}

// Thread counts 1, 2, 4, 8 and every core in turn on the widest path, reps times each.
void threads_paired(const char* task, const std::string& size, int reps,
                    const std::function<void(int)>& f) {
  // hardware_concurrency may return 0 when the count is unknown; the test below then leaves just
  // the four fixed counts. With 16 it adds a fifth, and with 8 or fewer it adds nothing, so 8 may
  // exceed the cores present.
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> counts = {1, 2, 4, 8};
  if (all > 8) counts.push_back(all);
  // Removes any path an earlier paired call left in the environment, which would otherwise still
  // restrict these runs.
  unsetenv("QUORVEL_TEST_PATH");
  std::vector<std::vector<double>> t(counts.size());
  // As in paired, round -1 warms up each count without being stored, and the counts alternate
  // within a round.
  for (int rep = -1; rep < reps; ++rep)
    for (size_t q = 0; q < counts.size(); ++q) {
      const double s = seconds([&] { f(counts[q]); });
      if (rep >= 0) t[q].push_back(s);
    }
  // counts[0] is 1, so this median is the baseline for every speedup and must stay first in the
  // list.
  const double one = stats(t[0]).median;
  std::printf("%-10s %-24s", task, size.c_str());
  for (size_t q = 0; q < counts.size(); ++q) {
    const Stats a = stats(t[q]);
    // Efficiency is the speedup divided by the thread count: 8.0 s on one thread and 2.5 s on four
    // print 3.20x and 80%.
    std::printf("  %d: %.4f [%.4f-%.4f] %.2fx eff %.0f%%", counts[q], a.median, a.lo, a.hi, one / a.median,
                100.0 * one / a.median / counts[q]);
  }
  std::printf("\n");
  std::fflush(stdout);
}

void run_estep_threads(int reps) {
  for (int p : {8, 32}) {
    const int N = 1000000, K = 16;
    Problem pr(N, p, K);
    Matrix resp = make2D(N, K);
    Vector logdens = make1D(N);
    std::vector<int> flags(N);
    // The exported GMM_resp has no thread argument, so this calls the internal routine, which
    // takes the count last.
    threads_paired("estep", dims(N, p, K), reps, [&](int threads) {
      quorvel::gmm_resp(pr.X, pr.mu, pr.sigma, pr.pi, N, p, K, resp, logdens, flags.data(), threads);
    });
    free2D(resp, N);
    std::free(logdens);
  }
}

// Four iterations of a fit, as run_em runs them, per thread count.
void run_em_threads(int reps) {
  for (int N : {100000, 1000000})
    for (int p : {8, 32}) {
      const int K = 16;
      Problem pr(N, p, K), start(N, p, K);
      // The callback receives the count for this run and resets the model first, so each count
      // fits from the same start. The reset copies run outside the learner and are part of its
      // time.
      threads_paired("em x4", dims(N, p, K), reps, [&](int threads) {
        cp_vec_vec(K, start.pi, pr.pi);
        cp_mat_mat(K, p, start.mu, pr.mu);
        cp_3D_3D(K, p, p, start.sigma, pr.sigma);
        quorvel::LearnOptions options;
        options.threads = threads;
        quorvel::gmm_learn(pr.X, nullptr, N, 0, K, p, pr.pi, pr.mu, pr.sigma, 0.0, 0.0,
                           std::numeric_limits<double>::infinity(), 0, 4, 0, options, nullptr);
      });
    }
}

void run_bw_threads(int reps) {
  for (int nseq : {1, 1000})
    for (int p : {8, 32}) {
      // Both shapes total 1000000 steps, so one long sequence and 1000 short ones can be compared
      // at equal work per pass.
      const int K = 16, T = nseq == 1 ? 1000000 : 1000;
      Problem pr(T * nseq, p, K), start(T * nseq, p, K);
      std::vector<Matrix> seqs(nseq);
      std::vector<int> len(nseq, T);
      for (int s = 0; s < nseq; ++s) seqs[s] = pr.X + static_cast<long long>(s) * T;
      char size[64];
      std::snprintf(size, sizeof size, "%dx%d p=%d K=%d", nseq, T, p, K);
      threads_paired("bw x4", size, reps, [&](int threads) {
        cp_vec_vec(K, start.pi, pr.pi);
        cp_mat_mat(K, K, start.A, pr.A);
        cp_mat_mat(K, p, start.mu, pr.mu);
        cp_3D_3D(K, p, p, start.sigma, pr.sigma);
        // Fresh options for each run, with only the thread count changed from the defaults.
        quorvel::LearnOptions options;
        options.threads = threads;
        quorvel::hmm_learn(seqs.data(), nullptr, nseq, 0, len.data(), nullptr, K, p, pr.pi, pr.A, pr.mu,
                           pr.sigma, 0.0, std::numeric_limits<double>::infinity(), 0, 4, 0, options, nullptr);
      });
    }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7, first = 1;
  // A first argument made only of digits is the repeat count: "12" spans its full length and sets
  // reps, while "em" spans 0 of 2 and is kept as a task.
  if (argc > 1 && std::strspn(argv[1], "0123456789") == std::strlen(argv[1])) {
    reps = std::atoi(argv[1]);
    first = 2;
  }
  std::vector<std::string> tasks(argv + first, argv + argc);
  if (tasks.empty()) tasks = {"dmvnorm", "estep", "em", "bw", "qda"};
  // Tasks run in the order given, repeats included. An unknown name is reported and skipped, and
  // the rest still run.
  for (const std::string& t : tasks) {
    if (t == "dmvnorm") run_dmvnorm(reps);
    else if (t == "estep") run_estep(reps);
    else if (t == "em") run_em(reps);
    else if (t == "bw") run_bw(reps);
    else if (t == "qda") run_qda(reps);
    else if (t == "em-threads") run_em_threads(reps);
    else if (t == "estep-threads") run_estep_threads(reps);
    else if (t == "bw-threads") run_bw_threads(reps);
    else std::fprintf(stderr, "unknown task %s\n", t.c_str());
  }
  return 0;
}
