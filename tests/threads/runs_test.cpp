// Sums passed from worker to worker through runs of points
// (run_through_points): every set takes the runs in order, one worker at a
// time, with the one-worker sums at every count; a failing run ends the pass
// without a worker left waiting.
#include <atomic>
#include <new>
#include <vector>

#include "gtest/gtest.h"
#include "support.hpp"
#include "toolkit/internal.hpp"
#include "toolkit/threads.hpp"

namespace {

// Each set's sum of terms that no reordering leaves alone (a running sum of
// x_i * (s + 1) whose rounding depends on the order), and the runs it saw in
// the order it saw them.
struct Pass {
  Pass(int sets, long long n) : sum(static_cast<std::size_t>(sets) * quorvel::kLineDoubles, 0.0),
                                seen(sets), held(sets), x(n) {
    qvtest::Lcg rng(99 + n);
    for (auto& v : x) v = rng.normal() * 1e3 + rng.uniform();
  }
  void run(int workers, long long per_run) {
    const int sets = static_cast<int>(seen.size());
    const long long n = static_cast<long long>(x.size());
    std::vector<int> warmed(static_cast<std::size_t>((n + per_run - 1) / per_run), 0);
    quorvel::run_through_points(workers, sets, n, per_run,
                                [&](long long i0, long long) { warmed[i0 / per_run] += 1; },
                                [&](int s, long long i0, long long i1, int) {
      // No other worker may hold the set meanwhile: a worker that took it
      // early would find it held, as the runs take uneven times.
      EXPECT_EQ(held[s].exchange(1), 0) << "set " << s << " held by two workers at run " << i0 / per_run;
      double& t = sum[static_cast<std::size_t>(s) * quorvel::kLineDoubles];
      for (long long i = i0; i < i1; ++i) t += x[i] * (s + 1);
      for (volatile int k = 0; k < static_cast<int>((i0 / per_run + s) % 5) * 300; k = k + 1) {
      }
      seen[s].push_back(i0);
      held[s].store(0);
    });
    for (std::size_t c = 0; c < warmed.size(); ++c) EXPECT_EQ(warmed[c], 1) << "run " << c << " warmed once";
  }
  std::vector<double> sum;                // set s's sum at s * kLineDoubles: a line each
  std::vector<std::vector<long long>> seen;
  std::vector<std::atomic<int>> held;
  std::vector<double> x;
};

TEST(RunsThreads, EverySetTakesTheRunsInOrderWithTheBitsOfOne) {
  struct Case {
    const char* name;
    int sets;
    long long n, per_run;
  };
  const Case cases[] = {
      {"more_sets_than_workers", 11, 5003, 64},
      {"fewer_sets_than_workers", 2, 4099, 37},
      {"one_set", 1, 999, 10},
      {"fewer_runs_than_workers", 5, 130, 64},  // three runs, the last short
      {"one_short_run", 3, 5, 64},
  };
  for (const Case& c : cases) {
    Pass want(c.sets, c.n);
    want.run(1, c.per_run);
    for (int workers : {2, 3, 7}) {
      Pass got(c.sets, c.n);
      got.run(workers, c.per_run);
      for (int s = 0; s < c.sets; ++s) {
        EXPECT_TRUE(qvtest::SameBits(got.sum[s * quorvel::kLineDoubles], want.sum[s * quorvel::kLineDoubles]))
            << c.name << ", " << workers << " workers, set " << s;
        ASSERT_EQ(got.seen[s].size(), static_cast<std::size_t>((c.n + c.per_run - 1) / c.per_run)) << c.name;
        for (std::size_t r = 0; r < got.seen[s].size(); ++r)
          ASSERT_EQ(got.seen[s][r], static_cast<long long>(r) * c.per_run)
              << c.name << ", " << workers << " workers, set " << s << ": runs out of order";
      }
    }
  }
}

// A run whose body fails in its third set: the runs after it would wait for
// that set forever unless the failure stops them; it reaches the caller once
// every worker is joined.
TEST(RunsThreads, AFailingRunEndsThePassAndReachesTheCaller) {
  for (int workers : {1, 2, 7}) {
    std::atomic<long long> bodies{0};
    bool caught = false;
    try {
      quorvel::run_through_points(workers, 4, 100000, 100, [](long long, long long) {},
                                  [&](int s, long long i0, long long, int) {
        bodies.fetch_add(1);
        if (i0 == 4000 && s == 2) throw quorvel::MemoryError(12345.0);
      });
    } catch (const quorvel::MemoryError& e) {
      caught = true;
      EXPECT_EQ(quorvel::requested_bytes(e), 12345.0);
    }
    EXPECT_TRUE(caught) << workers << " workers";
    // Set 2 never gets past run 40, so no run after it finishes its sets.
    EXPECT_LT(bodies.load(), 4 * 1000) << workers << " workers";
  }
}

}  // namespace
