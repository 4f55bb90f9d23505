// The EM loop both learners run: validation and roll-back, the E-step, the stop rules, the report.
// The loop only: each model's arithmetic is in its file (gmm/gmm_learn.cpp, hmm/hmm_learn.cpp).
#ifndef QUORVEL_EM_HPP
#define QUORVEL_EM_HPP

#include <cmath>
#include <cstdlib>
#include <limits>

#include "learn/constraints.hpp"
#include "package.h"
#include "toolkit/internal.hpp"
#include "toolkit/threads.hpp"

namespace quorvel {

struct MapPrior;

// Called once per iteration, after the E-step of the current parameters (the
// ones `iteration` updates made), with their training log-likelihood and, with
// validation, their validation log-likelihood (NaN without). Returning non-zero
// stops the fit with those parameters and status QV_LEARN_STOPPED. The package
// fills it (progress lines, the interrupt check); the exported learners leave
// it empty.
struct IterationHook {
  int (*fn)(void* context, int iteration, double loglik, double val_loglik) = nullptr;
  void* context = nullptr;
};

// Asked between blocks of a long pass (chunks of points, groups of sequences),
// so that a host can end an iteration that runs for seconds. Non-zero abandons
// the pass: its inputs are untouched, so the fit stops with the parameters of
// the last completed iteration and status QV_LEARN_STOPPED. Only ever called
// from the thread that called the learner, never from a worker, as a host's
// interrupt check must run on its own thread. The exported learners leave it
// empty, and their passes then run as one block each.
struct Poll {
  int (*fn)(void* context) = nullptr;
  void* context = nullptr;
  bool wanted() const { return fn != nullptr; }
  bool stop() const { return fn != nullptr && fn(context) != 0; }
};

// What a caller asks of a learner beyond the model and the stop rules.
struct LearnOptions {
  // Worker threads for the E- and M-steps, passed down to each model's
  // passes; the same bits for any count. Exported learners pass 1.
  int threads = 1;
  // The convergence rule, a QV_RULE_ code: the exported learners' own
  // (QV_RULE_LIBRARY) unless a package entry asks for the relative one.
  int rule = QV_RULE_LIBRARY;
  IterationHook hook;
  Poll poll;
  // The data miss values (NaN) that the package's learner marginalises.
  bool marginal_missing = false;
  // Case weights and held parameter groups (package fits only; null: none).
  const Constraints* constraints = nullptr;
  // A prior for MAP estimation (learn/prior.hpp), package entries only: the
  // M-steps add its terms and the log-likelihood the loop follows becomes the
  // log posterior. Null for maximum likelihood.
  const MapPrior* map = nullptr;
};

// Why a failed pass ended the fit: a poll that asked to stop, or the model's status.
inline int failed_stop(int status) { return status == QV_LEARN_STOPPED ? QV_STOP_HOOK : QV_STOP_FAILED; }

// What a learner tells its caller about the run; every pointer may be null.
struct LearnReport {
  int iterations = 0;          // E/M updates in the parameters returned
  int stop = QV_STOP_NONE;     // a QV_STOP_ code
  int capacity = 0;            // entries loglik and val_loglik hold
  double* loglik = nullptr;    // entry i: training log-likelihood after i updates
  double* val_loglik = nullptr;
  int n_loglik = 0, n_val_loglik = 0;  // entries written, at most capacity
};

// The package entries' extra arguments (package.h): threads in, the report
// out. write() hands the report back after the learner ran.
class HostReport {
 public:
  HostReport(const int* threads, int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
             const int* trace_cap, int* n_trace, int* n_val_trace)
      : iterations_(iterations), stop_reason_(stop_reason), n_trace_(n_trace), n_val_trace_(n_val_trace) {
    options.threads = *threads;
    report.capacity = *trace_cap;
    report.loglik = loglik_trace;
    report.val_loglik = val_trace;
  }
  void write() const {
    *iterations_ = report.iterations;
    *stop_reason_ = report.stop;
    *n_trace_ = report.n_loglik;
    *n_val_trace_ = report.n_val_loglik;
  }
  LearnOptions options;
  LearnReport report;

 private:
  int *iterations_, *stop_reason_, *n_trace_, *n_val_trace_;
};

// The stop rules' settings, as every learner takes them.
struct StopRules {
  double tol, LLstop;
  int min_iter, max_iter, debug;
};

// The lines a learner prints at its stops. Callers (and their tests) match
// these texts byte for byte, the two learners' differences in spelling
// included, so they are fixed.
struct StopTexts {
  const char* training_at_rollback;  // "%d iterations ... %f": iterations before the fallen one
  const char* validation_at_rollback;
  const char* final_line;            // "%d ... %f"
};

// The constants by which the learners' models differ (each model says why):
// whether the per-iteration validation line prints the previous iteration's
// value, the model's success status, the status of a NaN or infinite training
// log-likelihood (the success status for a quiet stop), and whether one
// component is fitted exactly by its first update.
template <bool Lagged, int Ok, int NonFinite, bool OneStops>
struct LearnerTraits {
  static constexpr bool kLaggedValidationLine = Lagged;
  static constexpr int kOk = Ok;
  static constexpr int kNonFiniteStatus = NonFinite;
  static constexpr bool kOneComponentStopsAfterOneUpdate = OneStops;
};

// Runs EM on a model until a stop rule, a failure or the hook ends it. The
// validation pass and the roll-back, the E-step's place, the stop rules and
// the report are written here once; threads and covariance families go into
// the models' passes. The model owns the arithmetic and its scratch and gives:
//   bool validating() const;          whether a validation pass runs
//   void begin_iteration();           before the passes of one iteration
//   int  validation_loglik(double*);  status (QV_LEARN_STOPPED when the poll stopped it)
//   int  e_step(double*);             status, as above; the training log-likelihood
//   int  m_step();                    status; the parameters updated in place
//   void take(Snap&), restore(Snap&);
//   int  K() const;
// where Snap is the parameters' Snapshot (density/family.hpp) or any type
// with `bool taken() const` that the model's take and restore fill and read;
// the family's success status kOk, and the constants that make the learners
// differ (see the learners' models): kLaggedValidationLine, kNonFiniteStatus,
// kOneComponentStopsAfterOneUpdate.
// Every comparison is the learners' own, so the bits of every parameter and
// every printed line are the ones each learner always had.
template <class Model, class Snap>
int run_em(Model& model, Snap& snap, const StopRules& rules, const StopTexts& texts,
           const LearnOptions& options, LearnReport* report) {
  // The fit's worker threads, kept from pass to pass and joined on every return.
  const WorkerCrew crew(options.threads);
  LearnReport none;
  LearnReport& rep = report != nullptr ? *report : none;
  rep.n_loglik = rep.n_val_loglik = 0;
  auto record = [&rep](double* trace, int& n, int iter, double value) {
    if (trace != nullptr && iter < rep.capacity) {
      trace[iter] = value;
      n = iter + 1;
    }
  };
  auto finish = [&rep](int status, int stop, int iterations) {
    rep.stop = stop;
    rep.iterations = iterations;
    return status;
  };
  const int debug = rules.debug;
  const double minus_inf = -std::numeric_limits<double>::infinity();
  double prev_LL = minus_inf, base_LL = minus_inf, prev_val_LL = minus_inf;
  double val_LL = std::numeric_limits<double>::quiet_NaN();
  int iter = 0;
  for (;;) {
    model.begin_iteration();
    // Validation: the current parameters are scored first; a fall (or a NaN
    // on either side, hence the negation) rolls back to the last ones kept.
    if (model.validating()) {
      const int status = model.validation_loglik(&val_LL);
      if (status != Model::kOk) return finish(status, failed_stop(status), iter);
      record(rep.val_loglik, rep.n_val_loglik, iter, val_LL);
      if (debug > 2)
        out("Validation log-likelihood: %f\n", Model::kLaggedValidationLine ? prev_val_LL : val_LL);
      if (iter > rules.min_iter && !(val_LL >= prev_val_LL)) {
        if (debug > 0) {
          out(texts.training_at_rollback, iter - 1, prev_LL);
          out(texts.validation_at_rollback, prev_val_LL);
        }
        // Before the first snapshot (a negative min_iter at iteration 0) the
        // current parameters are the only ones there are.
        const bool rolled_back = snap.taken();
        model.restore(snap);
        if (debug > 0) out(texts.final_line, iter, prev_LL);
        return finish(Model::kOk, QV_STOP_VALIDATION, rolled_back ? iter - 1 : iter);
      }
      prev_val_LL = val_LL;
      model.take(snap);
    }

    // The E-step of the current parameters.
    double LL;
    const int status = model.e_step(&LL);
    if (status != Model::kOk) return finish(status, failed_stop(status), iter);  // nothing of this iteration is applied
    record(rep.loglik, rep.n_loglik, iter, LL);
    const bool finite = std::isfinite(LL);
    if (!finite && Model::kNonFiniteStatus != Model::kOk) return finish(Model::kNonFiniteStatus, QV_STOP_NON_FINITE, iter);
    if (debug > 2 || (debug == 2 && iter % 10 == 0)) out("Log likelihood at iteration %d is %f\n", iter, LL);
    if (!finite) return finish(Model::kOk, QV_STOP_NON_FINITE, iter);
    if (options.hook.fn != nullptr &&
        options.hook.fn(options.hook.context, iter, LL,
                        model.validating() ? val_LL : std::numeric_limits<double>::quiet_NaN()) != 0)
      return finish(QV_LEARN_STOPPED, QV_STOP_HOOK, iter);

    // The stop rules, in the learners' order. The learners' gain rule goes on
    // while the gain over base_LL grows by at least 1 + tol; NaN on either side
    // (base_LL still -inf) never stops. The relative rule stops once one
    // update changes the log-likelihood by less than tol * (1 + |LL|), so a
    // fit that crawls ends too; it needs a previous value (none at iter 0).
    const bool one_update_is_all = Model::kOneComponentStopsAfterOneUpdate && iter == 1 && model.K() == 1;
    const bool gain_stops = options.rule == QV_RULE_RELATIVE
                                ? iter > 0 && std::fabs(LL - prev_LL) < rules.tol * (1.0 + std::fabs(LL))
                                : (rules.tol + 1.0) * (prev_LL - base_LL) > LL - base_LL;
    int stop = QV_STOP_NONE;
    if (one_update_is_all) {
      stop = QV_STOP_CONVERGED;
    } else if (rules.max_iter > 0 && iter >= rules.max_iter) {
      // Reported as converged when the gain rule holds at the cap as well, or
      // when the last update left the log-likelihood exactly where it was: a
      // fit that settled before min_iter has a zero gain over base_LL, which
      // the gain rule (a strict comparison) never takes for convergence.
      const bool settled = iter > 0 && LL == prev_LL;
      stop = iter >= rules.min_iter && (gain_stops || settled) ? QV_STOP_CONVERGED : QV_STOP_MAX_ITER;
    } else if (LL > rules.LLstop) {
      stop = QV_STOP_LOGLIK_CEILING;
    } else if (iter < rules.min_iter) {
      base_LL = LL;
    } else if (gain_stops) {
      stop = QV_STOP_CONVERGED;
    }
    if (stop != QV_STOP_NONE) {
      if (debug > 0) out(texts.final_line, iter, LL);
      return finish(Model::kOk, stop, iter);
    }

    const int mstatus = model.m_step();
    if (mstatus != Model::kOk) return finish(mstatus, QV_STOP_FAILED, iter);
    ++iter;
    prev_LL = LL;
  }
}

}  // namespace quorvel

#endif  // QUORVEL_EM_HPP
