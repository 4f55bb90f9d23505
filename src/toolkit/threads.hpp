// Worker threads inside one call, for the package's entries that ask for them.
#ifndef QUORVEL_THREADS_HPP
#define QUORVEL_THREADS_HPP

#include <pthread.h>
#include <sched.h>

#include <new>
#include <vector>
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

// Threads kept for the length of one learner's call: every pass of the fit
// hands its shares to them instead of starting threads of its own, as
// starting seven threads took about half a millisecond a pass here, longer
// than a Baum-Welch wave's work. Between passes a crew thread spins briefly
// for the next one (the gaps between a fit's passes are short) and then
// sleeps on a condition variable, so a busy machine loses little to it; the
// destructor stops and joins every thread, so none outlives the call. A crew
// is used by the thread that made it (current_crew()), one pass at a time: a
// pass started while the crew runs one (from a body) starts threads of its
// own, as before.
class WorkerCrew;
inline WorkerCrew*& current_crew() {
  static thread_local WorkerCrew* crew = nullptr;
  return crew;
}

class WorkerCrew {
 public:
  // Starts up to threads - 1 threads (the caller is worker 0); a thread that
  // cannot be started leaves the crew smaller. Becomes the calling thread's
  // crew until it is destroyed.
  explicit WorkerCrew(int threads) : outer_(current_crew()) {
    pthread_mutex_init(&mu_, nullptr);
    pthread_cond_init(&wake_, nullptr);
    pthread_cond_init(&done_, nullptr);
    const int want = threads < kMaxWorkers ? threads - 1 : kMaxWorkers - 1;
    for (int w = 1; w <= want; ++w) {
      seat_[w] = Seat{this, w};
      if (pthread_create(&thread_[w], nullptr, &WorkerCrew::loop, &seat_[w]) != 0) break;
      n_ = w;
    }
    current_crew() = this;
  }
  ~WorkerCrew() {
    current_crew() = outer_;
    pthread_mutex_lock(&mu_);
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&wake_);
    pthread_mutex_unlock(&mu_);
    for (int w = 1; w <= n_; ++w) pthread_join(thread_[w], nullptr);
    pthread_cond_destroy(&done_);
    pthread_cond_destroy(&wake_);
    pthread_mutex_destroy(&mu_);
  }
  WorkerCrew(const WorkerCrew&) = delete;
  WorkerCrew& operator=(const WorkerCrew&) = delete;

  bool idle() const { return !busy_ && n_ > 0; }
  // Has crew threads 1..workers-1 (those it has) run fn(ctx, w); finish()
  // waits for them. The caller runs worker 0's share in between.
  void start(int workers, void (*fn)(void*, int), void* ctx) {
    busy_ = true;
    fn_ = fn;
    ctx_ = ctx;
    __atomic_store_n(&pending_, workers - 1 < n_ ? workers - 1 : n_, __ATOMIC_RELAXED);
    // The pass's number and its worker count in one word, so that a thread
    // never pairs one pass's number with another's count.
    const long long job = ((__atomic_load_n(&job_, __ATOMIC_RELAXED) >> 16) + 1) << 16 | workers;
    __atomic_store_n(&job_, job, __ATOMIC_RELEASE);
    pthread_mutex_lock(&mu_);
    if (sleepers_ > 0) pthread_cond_broadcast(&wake_);
    pthread_mutex_unlock(&mu_);
  }
  void finish() {
    for (int spin = 0; spin < kSpins && __atomic_load_n(&pending_, __ATOMIC_ACQUIRE) > 0; ++spin) pause();
    if (__atomic_load_n(&pending_, __ATOMIC_ACQUIRE) > 0) {
      pthread_mutex_lock(&mu_);
      while (__atomic_load_n(&pending_, __ATOMIC_ACQUIRE) > 0) pthread_cond_wait(&done_, &mu_);
      pthread_mutex_unlock(&mu_);
    }
    busy_ = false;
  }

 private:
  // About 0.9 ms of pauses on this machine's cores (measured). A tenth of
  // it let the threads fall asleep at the end of most Baum-Welch waves, and
  // waking them took about 1 ms a wave in this virtual machine; with this
  // many the 8-thread fits ran 3-10% faster at 10^6 observations.
  static constexpr int kSpins = 40000;
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  struct Seat {
    WorkerCrew* crew;
    int index;
  };
  static void* loop(void* arg) {
    const Seat* seat = static_cast<Seat*>(arg);
    WorkerCrew& c = *seat->crew;
    long long seen = 0;
    for (;;) {
      long long job = __atomic_load_n(&c.job_, __ATOMIC_ACQUIRE);
      for (int spin = 0; spin < kSpins && job >> 16 == seen >> 16 && !__atomic_load_n(&c.stop_, __ATOMIC_ACQUIRE);
           ++spin) {
        pause();
        job = __atomic_load_n(&c.job_, __ATOMIC_ACQUIRE);
      }
      if (job >> 16 == seen >> 16) {
        pthread_mutex_lock(&c.mu_);
        ++c.sleepers_;
        while ((job = __atomic_load_n(&c.job_, __ATOMIC_ACQUIRE)) >> 16 == seen >> 16 &&
               !__atomic_load_n(&c.stop_, __ATOMIC_ACQUIRE))
          pthread_cond_wait(&c.wake_, &c.mu_);
        --c.sleepers_;
        pthread_mutex_unlock(&c.mu_);
      }
      if (__atomic_load_n(&c.stop_, __ATOMIC_ACQUIRE)) return nullptr;
      seen = job;
      if (seat->index >= static_cast<int>(job & 0xffff)) continue;
      c.fn_(c.ctx_, seat->index);
      if (__atomic_sub_fetch(&c.pending_, 1, __ATOMIC_ACQ_REL) == 0) {
        pthread_mutex_lock(&c.mu_);
        pthread_cond_signal(&c.done_);
        pthread_mutex_unlock(&c.mu_);
      }
    }
  }

  WorkerCrew* outer_;
  pthread_mutex_t mu_;
  pthread_cond_t wake_, done_;
  long long job_ = 0;  // the pass's number << 16 | its workers
  int pending_ = 0, n_ = 0, sleepers_ = 0, stop_ = 0;
  bool busy_ = false;
  void (*fn_)(void*, int) = nullptr;
  void* ctx_ = nullptr;
  pthread_t thread_[kMaxWorkers];
  Seat seat_[kMaxWorkers];
};

template <typename Body>
void run_crew_share(void* shares, int w) {
  static_cast<WorkerShare<Body>*>(shares)[w].run();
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

#ifdef QUORVEL_PHASE_CLOCK
  const double t_split = phase::now();
  ++phase::totals.splits[phase::current];
  for (int w = 0; w < workers; ++w)
    share[w] = WorkerShare<B>{&body, &next, tasks, grain, w, &failure, t_split, phase::current};
#else
  for (int w = 0; w < workers; ++w) share[w] = WorkerShare<B>{&body, &next, tasks, grain, w, &failure};
#endif
  WorkerCrew* crew = current_crew();
  if (crew != nullptr && crew->idle()) {
    crew->start(workers, &run_crew_share<B>, share);
    share[0].run();
    crew->finish();
  } else {
    pthread_t thread[kMaxWorkers];
    bool started[kMaxWorkers] = {};
    for (int w = 1; w < workers; ++w)
      started[w] = pthread_create(&thread[w], nullptr, &run_worker_share<B>, &share[w]) == 0;
    share[0].run();
    for (int w = 1; w < workers; ++w)
      if (started[w]) pthread_join(thread[w], nullptr);
  }
  // The joins order every worker's writes before this read.
  if (failure.failed) throw MemoryError(failure.bytes);
}

// split_tasks with one run of tasks per worker.
template <typename Body>
void split_ranges(int workers, long long tasks, Body&& body) {
  split_tasks(workers, tasks, static_cast<Body&&>(body), 1);
}

// Reads a word of every cache line of rows i0..i1-1 of two sets of rows (of
// n_a and n_b doubles; n_b 0 for none), so that they are in this core's cache
// when it works on them. Loads, not prefetches: with prefetches the runs'
// first sets measured as slow as with none.
inline void fetch_rows(const double* const* a, int n_a, const double* const* b, int n_b, long long i0,
                       long long i1) {
  for (long long i = i0; i < i1; ++i) {
    double t = 0.0;
    for (int j = 0; j < n_a; j += kLineDoubles) t += a[i][j];
    if (n_a > 0) t += a[i][n_a - 1];
    for (int j = 0; j < n_b; j += kLineDoubles) t += b[i][j];
    if (n_b > 0) t += b[i][n_b - 1];
    volatile double kept = t;  // the loads stay
    (void)kept;
  }
}

// Pauses a waiting worker spins before it yields its core instead.
constexpr int kWaitSpins = 2000;

// Points of one run of run_through_points: about this many bytes of a run's
// rows, so that they stay in a core's own cache while every set takes them.
constexpr long long kRunBytes = 384 * 1024;

// The points in a run of run_through_points for rows of `row_doubles`
// doubles, a multiple of `block` (the kernels' own block of points).
inline long long points_per_run(long long row_doubles, long long block) {
  long long run = kRunBytes / (8 * (row_doubles > 0 ? row_doubles : 1));
  if (block < 1) block = 1;
  run = run / block * block;
  return run < block ? block : run;
}

// Sets of sums over the points [0, n), each set summed in point order: cut
// into runs of `run` points, the runs go to the workers one at a time, in
// order, and the worker that claims a run takes every set through it (set 0
// first), each set as soon as the run before has left it. body(s, i0, i1,
// worker) adds points i0..i1-1 to set s's sums. So a worker reads the points
// of its runs only, once, while they sit in its cache, and each set's sums
// pass from worker to worker (a few lines) instead of every worker streaming
// every point for its own sets, which left eight workers waiting on memory.
// Every set still takes run 0, then run 1, and so on, whatever the count of
// workers: the same bits as one worker. A set's sums are touched by one
// worker at a time (the waits below order them); the body must keep the
// sums of different sets on different cache lines.
//
// warm(i0, i1) runs first, before the worker waits for its run's turn: it
// fetches the run's rows (fetch_rows), so that set 0 finds them in cache.
// Without it set 0, whose turn passes from run to run, fetched every run from
// memory in its turn, and its chain of turns took the whole pass.
//
// A run never waits for a later one, and a worker claims its next run only
// when it has finished its last, so the earliest unfinished run always goes
// on: with any number of live threads (one included) every run ends. A body
// that throws stops the waits, and split_tasks passes the failure on.
template <typename Warm, typename Body>
void run_through_points(int workers, int sets, long long n, long long run, Warm&& warm, Body&& body) {
  if (sets <= 0 || n <= 0) return;
  if (run < 1) run = 1;
  const long long runs = (n + run - 1) / run;
  workers = worker_count(workers, runs, 1);
  if (workers <= 1) {
    for (long long c = 0; c < runs; ++c) {
      const long long i0 = c * run, i1 = i0 + run < n ? i0 + run : n;
      warm(i0, i1);
      for (int s = 0; s < sets; ++s) body(s, i0, i1, 0);
    }
    return;
  }
  // Per set, the runs it has finished, each count on a line of its own.
  Buffer<long long> store(static_cast<std::size_t>(sets + 1) * kLineDoubles);
  const unsigned long long at = reinterpret_cast<unsigned long long>(store.data()) % (kLineDoubles * sizeof(long long));
  long long* done = store.data() + (at == 0 ? 0 : (kLineDoubles * sizeof(long long) - at) / sizeof(long long));
  int stop = 0;
  split_tasks(workers, runs, [&](long long c0, long long c1, int w) {
    for (long long c = c0; c < c1; ++c) {
      const long long i0 = c * run, i1 = i0 + run < n ? i0 + run : n;
      warm(i0, i1);
      for (int s = 0; s < sets; ++s) {
        long long* d = done + static_cast<long long>(s) * kLineDoubles;
        for (int spin = 0; __atomic_load_n(d, __ATOMIC_ACQUIRE) != c; ++spin) {
          if (__atomic_load_n(&stop, __ATOMIC_RELAXED)) return;
          if (spin < kWaitSpins) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
          } else {
            sched_yield();  // the run before is off its core: let it back on
          }
        }
        try {
          body(s, i0, i1, w);
        } catch (...) {
          __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
          throw;
        }
        __atomic_store_n(d, c + 1, __ATOMIC_RELEASE);
      }
    }
  }, static_cast<int>((runs + workers - 1) / workers));  // claims of one run each
}

}  // namespace quorvel

#endif  // QUORVEL_THREADS_HPP
