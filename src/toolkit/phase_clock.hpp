// Where an iteration's time goes, for the benchmarks only: wall seconds of each
// phase on the calling thread, and each worker's busy seconds (wall and CPU)
// inside the phase's split_tasks. Compiled in only with QUORVEL_PHASE_CLOCK
// (bench/CMakeLists.txt builds one static copy so); the library and the
// package never define it, and the macros below are then empty.
#ifndef QUORVEL_PHASE_CLOCK_HPP
#define QUORVEL_PHASE_CLOCK_HPP

#ifdef QUORVEL_PHASE_CLOCK
#include <time.h>

namespace quorvel {
namespace phase {

enum Id { none, estep, mstep, regroup, means, scatter, emission, fwbk, counts, bw_mstep, n_ids };
constexpr int kMostWorkers = 256;
constexpr const char* kNames[n_ids] = {"other", "E-step", "M-step (all)", "M regroup", "M totals+means", "M scatter",
                                       "emissions", "fwd-bwd", "pair counts", "BW M-step"};

struct Totals {
  double wall[n_ids];
  double busy[n_ids][kMostWorkers];
  double cpu[n_ids][kMostWorkers];
  double start_lag[n_ids][kMostWorkers];  // from the split's start to the worker's first claim
  long long splits[n_ids];
};
inline Totals totals;
inline int current = none;

inline double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}
inline double thread_cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}
inline void reset() { totals = Totals{}; }

struct Scope {
  explicit Scope(int id) : saved(current), t0(now()) { current = id; }
  ~Scope() {
    totals.wall[current] += now() - t0;
    current = saved;
  }
  int saved;
  double t0;
};

}  // namespace phase
}  // namespace quorvel

#define QV_PHASE(id) const quorvel::phase::Scope qv_phase_scope_(quorvel::phase::id)
#else
#define QV_PHASE(id) ((void)0)
#endif

#endif  // QUORVEL_PHASE_CLOCK_HPP
