// R's watch over the package's fits: each iteration's progress line through
// R's own output (so R's console in every front end, sink() and
// capture.output() see it), and R's interrupt check between iterations and
// between blocks of a pass. Nothing here jumps out of native code: the
// learner returns on its own, every native allocation freed by its owner.
#include <R.h>
#include <R_ext/Print.h>
#include <Rinternals.h>

#include <chrono>
#include <cmath>

#include "learn/learn.hpp"
#include "hmm/hmm_mixture.hpp"
#include "package.h"

namespace {

using quorvel::WatchedFit;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// R_CheckUserInterrupt answers an interrupt by jumping to R's top level, past
// every native destructor below it. Inside R_ToplevelExec the jump ends at
// R_ToplevelExec's own top level, which then returns FALSE: the interrupt is
// taken, and the learner is told to stop. Errors R raises at that point (a
// limit from setTimeLimit(), a failing event handler) end the fit the same way.
void check_interrupt(void*) { R_CheckUserInterrupt(); }
bool interrupted() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

struct Line {
  int iteration;
  double loglik, val_loglik, last_loglik, last_val_loglik;
};

// One iteration: its log-likelihood and the change from the previous one,
// then with validation the same of the validation data. Ten significant
// digits, as the fit's trace keeps the values themselves.
void print_line(void* data) {
  const Line& l = *static_cast<const Line*>(data);
  Rprintf("iteration %4d  log-likelihood %.10g", l.iteration, l.loglik);
  if (l.iteration > 0) Rprintf("  change %.4g", l.loglik - l.last_loglik);
  if (!std::isnan(l.val_loglik)) {
    Rprintf("  validation %.10g", l.val_loglik);
    if (l.iteration > 0) Rprintf("  change %.4g", l.val_loglik - l.last_val_loglik);
  }
  Rprintf("\n");
}

int on_iteration(void* context, int iteration, double loglik, double val_loglik) {
  auto* fit = static_cast<WatchedFit*>(context);
  if (fit->level > 0) {
    Line line{iteration, loglik, val_loglik, fit->last_loglik, fit->last_val_loglik};
    // Printing can raise an R error (a sink to a full disk): it must not jump either.
    R_ToplevelExec(print_line, &line);
  }
  fit->last_loglik = loglik;
  fit->last_val_loglik = val_loglik;
  fit->last_poll_ns = now_ns();
  return interrupted() ? 1 : 0;
}

// Blocks of a pass take milliseconds; R is asked at most ten times a second.
constexpr long long kPollEveryNs = 100000000;

int poll(void* context) {
  auto* fit = static_cast<WatchedFit*>(context);
  const long long t = now_ns();
  if (t - fit->last_poll_ns < kPollEveryNs) return 0;
  fit->last_poll_ns = t;
  return interrupted() ? 1 : 0;
}

const quorvel::HostWatch kRWatch = {on_iteration, poll};

// An entry taking the watch first, as a function of the other arguments
// that runs it under R's watch: the registered learners below.
template <class F>
struct UnderR;
template <class... Args>
struct UnderR<void (*)(const quorvel::HostWatch*, Args...)> {
  template <void (*Entry)(const quorvel::HostWatch*, Args...)>
  static void run(Args... args) {
    Entry(&kRWatch, args...);
  }
};

}  // namespace

decltype(&qv_learn_gmm) const qv_learn_gmm_r =
    &UnderR<decltype(&quorvel::learn_gmm_entry)>::run<&quorvel::learn_gmm_entry>;
decltype(&qv_learn_hmm) const qv_learn_hmm_r =
    &UnderR<decltype(&quorvel::learn_hmm_entry)>::run<&quorvel::learn_hmm_entry>;
decltype(&qv_learn_hmm_mixture) const qv_learn_hmm_mixture_r =
    &UnderR<decltype(&quorvel::learn_hmm_mixture_entry)>::run<&quorvel::learn_hmm_mixture_entry>;
decltype(&qv_learn_hmm_mixture_constrained) const qv_learn_hmm_mixture_constrained_r =
    &UnderR<decltype(&quorvel::learn_hmm_mixture_constrained_entry)>::run<
        &quorvel::learn_hmm_mixture_constrained_entry>;
decltype(&qv_learn_hmm_mixture_map) const qv_learn_hmm_mixture_map_r =
    &UnderR<decltype(&quorvel::learn_hmm_mixture_map_entry)>::run<&quorvel::learn_hmm_mixture_map_entry>;
decltype(&qv_learn_hmm_blocks) const qv_learn_hmm_blocks_r =
    &UnderR<decltype(&quorvel::learn_hmm_blocks_entry)>::run<&quorvel::learn_hmm_blocks_entry>;
decltype(&qv_learn_hmm_blocks_constrained) const qv_learn_hmm_blocks_constrained_r =
    &UnderR<decltype(&quorvel::learn_hmm_blocks_constrained_entry)>::run<
        &quorvel::learn_hmm_blocks_constrained_entry>;
decltype(&qv_learn_gmm_map) const qv_learn_gmm_map_r =
    &UnderR<decltype(&quorvel::learn_gmm_map_entry)>::run<&quorvel::learn_gmm_map_entry>;
decltype(&qv_learn_hmm_map) const qv_learn_hmm_map_r =
    &UnderR<decltype(&quorvel::learn_hmm_map_entry)>::run<&quorvel::learn_hmm_map_entry>;
decltype(&qv_learn_gmm_constrained) const qv_learn_gmm_constrained_r =
    &UnderR<decltype(&quorvel::learn_gmm_constrained_entry)>::run<&quorvel::learn_gmm_constrained_entry>;
decltype(&qv_learn_hmm_constrained) const qv_learn_hmm_constrained_r =
    &UnderR<decltype(&quorvel::learn_hmm_constrained_entry)>::run<&quorvel::learn_hmm_constrained_entry>;
