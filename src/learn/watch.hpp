// A host's watch over the fits that the package entries run: progress lines and
// the interrupt check, handed to the entries by the host that registers them.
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

// A package entry's fit watched by a host, when there is one (null: the
// library alone, where the entries run with no hook and no poll, like the
// exported learners): its options get the host's hook and poll over `fit`.
inline void watch(LearnOptions& options, WatchedFit& fit, const HostWatch* host) {
  if (host == nullptr) return;
  options.hook.fn = host->iteration;
  options.hook.context = &fit;
  options.poll.fn = host->poll;
  options.poll.context = &fit;
}

}  // namespace quorvel

#endif  // QUORVEL_WATCH_HPP
