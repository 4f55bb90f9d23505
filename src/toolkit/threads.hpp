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
  // About 20-50 microseconds of pauses on current x86 cores.
  static constexpr int kSpins = 4000;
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

}  // namespace quorvel

#endif  // QUORVEL_THREADS_HPP
