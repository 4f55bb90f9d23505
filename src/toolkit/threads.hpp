// Worker threads inside one call, for the package's entries that ask for them.
#ifndef QUORVEL_THREADS_HPP
#define QUORVEL_THREADS_HPP

#include <pthread.h>

#include <new>
#include <type_traits>

#include "toolkit/internal.hpp"
#include "toolkit/phase_clock.hpp"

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

// Doubles in one cache line: what per-worker arrays are padded and aligned to.
constexpr int kLineDoubles = 8;

// `workers` arrays of `n` doubles each, one per worker, every one starting on
// a cache line of its own and padded to whole lines, so that no line is
// written by two workers (a line that two cores write moves between them on
// every store, and a worker's pass then runs at the speed of those moves).
class WorkerArrays {
 public:
  WorkerArrays(int workers, long long n)
      : stride_((n + kLineDoubles - 1) / kLineDoubles * kLineDoubles),
        store_(checked_doubles(workers * stride_ + kLineDoubles)) {
    const unsigned long long at = reinterpret_cast<unsigned long long>(store_.get());
    const unsigned long long line = kLineDoubles * sizeof(double);
    base_ = store_.get() + ((line - at % line) % line) / sizeof(double);
  }
  double* of(int worker) const { return base_ + worker * stride_; }
  double* all() const { return base_; }  // every worker's array, stride() apart
  long long stride() const { return stride_; }

 private:
  static int checked_doubles(long long n) {
    if (n > (1LL << 31) - 1) throw MemoryError(static_cast<double>(n) * sizeof(double));
    return static_cast<int>(n);
  }
  long long stride_;
  OwnedVector store_;
  double* base_;
};

// A failed allocation in some worker: the first one's size, and whether any
// failed. The workers still running stop claiming tasks, and the calling
// thread throws it again once every worker has been joined, so the failure
// reaches the caller's boundary and no thread outlives the call.
struct WorkerFailure {
  int failed = 0;
  double bytes = 0.0;
};

// What every worker's thread runs: claims of `grain` tasks from the shared
// counter until none is left (or a worker's allocation failed).
template <typename Body>
struct WorkerShare {
  Body* body;
  long long* next;
  long long tasks, grain;
  int worker;
  WorkerFailure* failure;
#ifdef QUORVEL_PHASE_CLOCK
  double t_split;
  int phase_id;
#endif
  void run() const {
    // Exported routines the body calls pass a failure on instead of answering it.
    const Boundary inside;
#ifdef QUORVEL_PHASE_CLOCK
    struct Clock {
      const WorkerShare* s;
      double w0, c0;
      Clock(const WorkerShare* s) : s(s), w0(phase::now()), c0(phase::thread_cpu()) {
        if (s->worker < phase::kMostWorkers) phase::totals.start_lag[s->phase_id][s->worker] += w0 - s->t_split;
      }
      ~Clock() {
        if (s->worker >= phase::kMostWorkers) return;
        phase::totals.busy[s->phase_id][s->worker] += phase::now() - w0;
        phase::totals.cpu[s->phase_id][s->worker] += phase::thread_cpu() - c0;
      }
    } clock(this);
#endif
    try {
      for (;;) {
        const long long b = __atomic_fetch_add(next, grain, __ATOMIC_RELAXED);
        if (b >= tasks) return;
        (*body)(b, b + grain < tasks ? b + grain : tasks, worker);
      }
    } catch (const std::bad_alloc& e) {
      int none = 0;
      if (__atomic_compare_exchange_n(&failure->failed, &none, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        failure->bytes = requested_bytes(e);
      __atomic_store_n(next, tasks, __ATOMIC_RELAXED);
    }
  }
};

template <typename Body>
void* run_worker_share(void* arg) {
  static_cast<WorkerShare<Body>*>(arg)->run();
  return nullptr;
}

// Runs body(begin, end, worker) over the tasks [0, tasks) on up to `workers`
// workers (worker 0 is the calling thread): each worker claims runs of
// consecutive tasks as it becomes free, so a worker that the machine slows
// down does less of the work instead of holding everyone up. Which worker runs
// which tasks changes from call to call; nothing computed depends on it, as
// every task's values are its own and `worker` only picks scratch. A worker may
// run body several times, never two at once. A thread that cannot be started
// leaves its claims to the others. Returns when every task is done.
//
// `claims` is how many runs each worker's share is cut into: 4 by default, 1
// where every run of tasks streams all the data once more (tasks that are
// components or rows of a square, each going over every point), so the data
// are read once per worker and no more.
template <typename Body>
void split_tasks(int workers, long long tasks, Body&& body, int claims = 4) {
  using B = typename std::remove_reference<Body>::type;
  if (workers > kMaxWorkers) workers = kMaxWorkers;
  if (workers <= 1 || tasks <= 1) {
#ifdef QUORVEL_PHASE_CLOCK
    const double w0 = phase::now(), c0 = phase::thread_cpu();
#endif
    if (tasks > 0) body(0LL, tasks, 0);
#ifdef QUORVEL_PHASE_CLOCK
    phase::totals.busy[phase::current][0] += phase::now() - w0;
    phase::totals.cpu[phase::current][0] += phase::thread_cpu() - c0;
#endif
    return;
  }
  // Few enough claims that a claim's set-up is cheap, enough that the last
  // ones even out.
  const long long cuts = static_cast<long long>(workers) * (claims > 1 ? claims : 1);
  long long grain = (tasks + cuts - 1) / cuts;
  if (grain < 1) grain = 1;
  long long next = 0;
  WorkerFailure failure;
  WorkerShare<B> share[kMaxWorkers];
  pthread_t thread[kMaxWorkers];
  bool started[kMaxWorkers] = {};
#ifdef QUORVEL_PHASE_CLOCK
  const double t_split = phase::now();
  ++phase::totals.splits[phase::current];
  for (int w = 0; w < workers; ++w)
    share[w] = WorkerShare<B>{&body, &next, tasks, grain, w, &failure, t_split, phase::current};
#else
  for (int w = 0; w < workers; ++w) share[w] = WorkerShare<B>{&body, &next, tasks, grain, w, &failure};
#endif
  for (int w = 1; w < workers; ++w)
    started[w] = pthread_create(&thread[w], nullptr, &run_worker_share<B>, &share[w]) == 0;
  share[0].run();
  for (int w = 1; w < workers; ++w)
    if (started[w]) pthread_join(thread[w], nullptr);
  // The joins order every worker's writes before this read.
  if (failure.failed) throw MemoryError(failure.bytes);
}

// split_tasks with one run of tasks per worker.
template <typename Body>
void split_ranges(int workers, long long tasks, Body&& body) {
  split_tasks(workers, tasks, static_cast<Body&&>(body), 1);
}

}  // namespace quorvel

#endif  // QUORVEL_THREADS_HPP
