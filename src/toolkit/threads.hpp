// Worker threads inside one call, for the package's entries that ask for them.
#ifndef QUORVEL_THREADS_HPP
#define QUORVEL_THREADS_HPP

#include <pthread.h>

#include <type_traits>

namespace quorvel {

// Threads are POSIX threads rather than OpenMP: they exist wherever R builds
// packages (Linux, macOS, and Windows through Rtools' winpthreads) with no
// compiler support asked for (Apple's clang ships without OpenMP, and R builds
// packages on macOS with it), no runtime that could meet OpenBLAS's own
// threads, and the split of the work below is fixed by the code, never by a
// scheduler. std::thread would do the same, but its template instances land
// in the package's dynamic symbol table, which holds only R_init_quorvel.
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

// One worker's share, handed to its thread.
template <typename Body>
struct WorkerRange {
  Body* body;
  long long begin, end;
  int worker;
};

template <typename Body>
void* run_worker_range(void* arg) {
  WorkerRange<Body>* r = static_cast<WorkerRange<Body>*>(arg);
  (*r->body)(r->begin, r->end, r->worker);
  return nullptr;
}

// Runs body(begin, end, worker) for workers 0..workers-1, worker w taking the
// contiguous tasks [w tasks / workers, (w + 1) tasks / workers); worker 0 runs
// on the calling thread. A thread that cannot be started leaves its range to
// the calling thread, after its own. Returns when every range is done.
template <typename Body>
void split_tasks(int workers, long long tasks, Body&& body) {
  using B = typename std::remove_reference<Body>::type;
  if (workers > kMaxWorkers) workers = kMaxWorkers;
  if (workers <= 1 || tasks <= 1) {
    if (tasks > 0) body(0LL, tasks, 0);
    return;
  }
  WorkerRange<B> range[kMaxWorkers];
  pthread_t thread[kMaxWorkers];
  bool started[kMaxWorkers] = {};
  for (int w = 0; w < workers; ++w) range[w] = WorkerRange<B>{&body, tasks * w / workers, tasks * (w + 1) / workers, w};
  for (int w = 1; w < workers; ++w)
    started[w] = pthread_create(&thread[w], nullptr, &run_worker_range<B>, &range[w]) == 0;
  body(range[0].begin, range[0].end, 0);
  // Out of threads or memory: the ranges not handed out run here.
  for (int w = 1; w < workers; ++w)
    if (!started[w]) body(range[w].begin, range[w].end, w);
  for (int w = 1; w < workers; ++w)
    if (started[w]) pthread_join(thread[w], nullptr);
}

}  // namespace quorvel

#endif  // QUORVEL_THREADS_HPP
