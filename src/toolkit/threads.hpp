// Worker threads inside one call, for the package's entries that ask for them.
#ifndef QUORVEL_THREADS_HPP
#define QUORVEL_THREADS_HPP

#include <thread>
#include <vector>

namespace quorvel {

// Threads are std::thread rather than OpenMP: they need no compiler support
// beyond C++11 (Apple's clang ships without OpenMP, and R builds packages on
// macOS with it), no runtime that could meet OpenBLAS's own threads, and the
// split of the work below is fixed by the code, never by a scheduler.
//
// Only independent sums are split: each task computes its own values start
// to finish, in the order the one-thread code does, so every result has the
// same bits for any number of workers. The exported routines pass 1 and start
// no thread.

// The most workers one call uses, whatever it is asked for.
constexpr int kMaxWorkers = 256;

// How many workers to use for `tasks` tasks of which each worker should get
// at least `min_tasks`: at most `threads`, at least 1.
inline int worker_count(int threads, long long tasks, long long min_tasks) {
  if (threads <= 1 || tasks <= 0) return 1;
  const long long most = min_tasks > 0 ? tasks / min_tasks : tasks;
  if (most <= 1) return 1;
  const int want = threads < kMaxWorkers ? threads : kMaxWorkers;
  return most < want ? static_cast<int>(most) : want;
}

// Runs body(begin, end, worker) for workers 0..workers-1, worker w taking the
// contiguous tasks [w tasks / workers, (w + 1) tasks / workers); worker 0 runs
// on the calling thread. A thread that cannot be started leaves its range to
// the calling thread, after its own. Returns when every range is done.
template <typename Body>
void split_tasks(int workers, long long tasks, Body&& body) {
  if (workers <= 1 || tasks <= 1) {
    if (tasks > 0) body(0LL, tasks, 0);
    return;
  }
  auto begin = [&](int w) { return tasks * w / workers; };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers - 1));
  int started = 1;
  try {
    for (; started < workers; ++started)
      pool.emplace_back([&body, &begin, started] { body(begin(started), begin(started + 1), started); });
  } catch (...) {
    // Out of threads or memory: the ranges not handed out run here.
  }
  body(begin(0), begin(1), 0);
  for (int w = started; w < workers; ++w) body(begin(w), begin(w + 1), w);
  for (std::thread& t : pool) t.join();
}

}  // namespace quorvel

#endif  // QUORVEL_THREADS_HPP
