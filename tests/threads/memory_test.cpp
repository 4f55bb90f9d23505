// Failed allocations: a worker's failure reaches the calling thread once
// every worker is joined, and the entries answer a process that cannot have
// their memory with QV_NO_MEMORY (exported) or MemoryError (package-only),
// their outputs as the caller passed them.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "quorvel.h"
#include "package.h"
#include "toolkit/internal.hpp"
#include "toolkit/threads.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZED 1
#endif
#endif

namespace {

TEST(ThreadsMemory, AFailureReachesTheCallerAfterEveryWorkerIsJoined) {
  for (int workers : {1, 2, 7}) {
    std::atomic<long long> done{0};
    double bytes = -1.0;
    try {
      quorvel::split_tasks(workers, 1000, [&](long long b, long long e, int) {
        for (long long t = b; t < e; ++t) {
          if (t == 517) throw quorvel::MemoryError(4096.0);
          done.fetch_add(1);
        }
      });
    } catch (const quorvel::MemoryError& m) {
      bytes = m.bytes();
    }
    EXPECT_EQ(bytes, 4096.0) << workers << " workers";
    EXPECT_LT(done.load(), 1000) << workers << " workers";
  }
}

TEST(ThreadsMemory, ExportedRoutinesInsideAWorkerPassItOn) {
  // Inside a worker an exported routine must not answer with its status
  // (QV_NO_MEMORY from covmat_inverse would read as a singular matrix).
  int seen = 0;
  try {
    quorvel::split_tasks(2, 2, [&](long long, long long, int) {
      EXPECT_GT(quorvel::boundary_depth(), 0);
      try {
        throw quorvel::MemoryError(8.0);
      } catch (const std::bad_alloc&) {
        seen = quorvel::no_memory<int>(QV_NO_MEMORY);  // rethrows
      }
    });
  } catch (const quorvel::MemoryError&) {
    seen = 1;
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(quorvel::boundary_depth(), 0);
}

TEST(CheckedOwners, ImpossibleSizesThrowWithTheBytes) {
  try {
    // 2^65 bytes: more than a size_t counts, refused before malloc is asked.
    quorvel::OwnedRows r(INT_MAX, INT_MAX);
    FAIL() << "no throw";
  } catch (const quorvel::MemoryError& m) {
    EXPECT_GT(m.bytes(), 3.6e19);
  }
}

// In a child whose address space is capped a little above what it holds
// once the caller's arrays exist: each entry must fail cleanly.
TEST(ChildUnderAMemoryLimit, EntriesAnswerWithTheirStatusAndLeaveTheOutputs) {
#ifdef QV_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit leaves";
#else
  const int N = 1 << 22, p = 1, K = 2;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<double> X(static_cast<size_t>(N) * p, 0.5), resp(static_cast<size_t>(N) * K, 7.0),
        logdens(N, 7.0), mu(K * p, 0.0), sigma(K * p * p, 1.0), pi(K, 0.5), B(static_cast<size_t>(N) * K, 7.0);
    std::vector<int> flags(N, 7);
    int status = 0, bad = 0, threads = 3, Ni = N, pi_ = p, Ki = K;
    rlimit lim{};
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0;
    if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) _exit(90);
    std::fclose(f);
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (16u << 20);
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(91);
    // Under an emulator (qemu's user mode) the limit binds the emulator, not
    // the program's requests: a block beyond it still comes, and there is
    // nothing to test.
    if (void* probe = std::malloc(64u << 20)) {
      std::free(probe);
      _exit(77);
    }
    int fails = 0;
    GMMrespR(X.data(), mu.data(), sigma.data(), pi.data(), &Ni, &pi_, &Ki, resp.data(), logdens.data(), &status,
             flags.data());
    if (status != QV_NO_MEMORY || resp[0] != 7.0 || resp[static_cast<size_t>(N) * K - 1] != 7.0 ||
        logdens[N - 1] != 7.0)
      fails |= 1;
    status = 0;
    // dmvnorm inside HMM_obs passes its failure out: not a rejected covariance.
    HMMobsR(X.data(), pi.data(), nullptr, mu.data(), sigma.data(), &Ni, &Ki, &pi_, B.data(), &status, &bad);
    if (status != QV_NO_MEMORY || B[0] != 7.0) fails |= 2;
    try {
      qv_gmm_resp_threads(X.data(), mu.data(), sigma.data(), pi.data(), &Ni, &pi_, &Ki, resp.data(),
                          logdens.data(), &status, flags.data(), &threads);
      fails |= 4;
    } catch (const quorvel::MemoryError& m) {
      if (!(m.bytes() > 16e6)) fails |= 8;
    }
    _exit(fails);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "the child was killed by signal " << WTERMSIG(wstatus);
  if (WEXITSTATUS(wstatus) == 77) GTEST_SKIP() << "the address-space limit does not bind here (an emulator?)";
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "failed checks (bits): 1 GMMrespR, 2 HMMobsR, 4/8 qv_gmm_resp_threads";
#endif
}

}  // namespace
