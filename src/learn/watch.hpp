// A host's watch over the fits that the package entries run: progress lines and
// the interrupt check, filled in by the host when it loads the library.
#ifndef QUORVEL_WATCH_HPP
#define QUORVEL_WATCH_HPP

#include "learn/em.hpp"

namespace quorvel {

// One fit as the watch sees it. The entry owns it for the length of the fit,
// so fits never share state (a host callback may even start another fit).
struct WatchedFit {
  int level = 0;            // 0: no progress lines; 1: one line per iteration
  double last_loglik = 0.0;  // the previous line's values, for the changes
  double last_val_loglik = 0.0;
  long long last_poll_ns = 0;  // when the host was last asked, for the throttle
};

// What a host gives: the per-iteration hook and the poll between blocks, both
// called with the WatchedFit as context.
struct HostWatch {
  int (*iteration)(void* fit, int iteration, double loglik, double val_loglik);
  int (*poll)(void* fit);
};

// The host's watch: set once by the host's start-up routine (the R package's
// R_init_quorvel); null in the library alone, where the package entries then
// run with no hook and no poll, like the exported learners.
inline const HostWatch* host_watch = nullptr;

// A package entry's fit watched by the host, when there is one: its options
// get the host's hook and poll over `fit`.
inline void watch(LearnOptions& options, WatchedFit& fit) {
  if (host_watch == nullptr) return;
  options.hook.fn = host_watch->iteration;
  options.hook.context = &fit;
  options.poll.fn = host_watch->poll;
  options.poll.context = &fit;
}

}  // namespace quorvel

#endif  // QUORVEL_WATCH_HPP
