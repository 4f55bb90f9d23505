// The constrained learner entries: case weights and held groups for the learners (and their MAP twins).
#include "learn/constraints.hpp"
#include "learn/learn.hpp"

namespace quorvel {

namespace {

// The constraints of the learner entry running on this thread, as the MAP
// entries hand over their prior (learn/prior.cpp).
thread_local const Constraints* running_constraints = nullptr;

// Turns the flag and bit mask of a .C call into the form the learners read. The weights are
// borrowed, not copied, so the caller's array must outlive the fit.
Constraints host_constraints(double* case_weights, const int* has_weights, const int* fixed) {
  Constraints c;
  // The flag decides, not the pointer: with *has_weights at 0 whatever case_weights points to is
  // dropped, because a null pointer is how the learners know to take the unweighted path.
  c.case_weights = *has_weights != 0 ? case_weights : nullptr;
  // The bits are taken as they come; a bit outside the QV_HOLD_ groups is neither refused nor
  // cleared here.
  c.fixed = static_cast<unsigned>(*fixed);
  return c;
}

}  // namespace

// Null when no EntryConstraints is alive on the calling thread. The variable is thread_local, so
// another thread does not see this thread's constraints; code that shares work out has to read
// them on the entry's thread first and hand them on.
const Constraints* entry_constraints() { return running_constraints; }
// Publishes c for the calling thread and remembers what was there before, so scopes nest: an inner
// one hides the outer one until it ends. Only the pointer is kept, so *c must outlive the scope.
EntryConstraints::EntryConstraints(const Constraints* c) : before_(running_constraints) { running_constraints = c; }
// Puts back the earlier pointer rather than null, which keeps an enclosing scope in force. It runs
// on an exception too, such as a failed allocation, so no pointer to a dead Constraints stays
// behind for the next call on this thread.
EntryConstraints::~EntryConstraints() { running_constraints = before_; }

namespace {

// A prior's M-step estimates the means with the covariances and counts
// points, not weights: held means or covariances, and case weights, have no
// MAP step, so such a call is refused rather than fitted with the holds or
// weights silently dropped.
bool map_refused(const HostWatch* host, const int* has_map, const int* has_weights, const int* fixed, int* status,
                 int* threads, int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                 int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule) {
  // Only these two groups clash with a prior. A hold on any other group gives held == 0 here and
  // goes on to the MAP entry.
  const unsigned held = static_cast<unsigned>(*fixed) & (QV_HOLD_MEANS | QV_HOLD_COVARIANCES);
  // Without a prior nothing is refused, whatever is held or weighted. With one, either weights or
  // a held mean or covariance is enough. The test comes before EntryStart is built, so a call that
  // goes on has had none of its outputs touched here.
  if (*has_map == 0 || (*has_weights == 0 && held == 0)) return false;
  // Built only so that a refused call still reports through the same output arguments as a fit
  // that ran.
  EntryStart start(host, threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace,
                   progress, rule);
  *status = QV_UNSUPPORTED_CONSTRAINTS;
  // The stop reason has to be in the report before write() is called on it.
  start.rep.report.stop = QV_STOP_FAILED;
  start.rep.write();
  // True means the call has been answered in full: the caller must return at once and fit nothing.
  return true;
}

}  // namespace

// Refuses, publishes the constraints, then hands over to the plain or the MAP learner. Those
// learners have no parameter for weights or holds; the constraints travel beside the call, through
// entry_constraints(). Here case_weights has one value per training point.
void learn_gmm_constrained_entry(const HostWatch* host, double* X, double* Xval, int* N, int* Nval, int* K, int* p,
                                 int* family, double* mu_init, double* cov_init, double* pi_init, double* lambda,
                                 double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug,
                                 double* pi_out, double* mu_out, double* cov_out, int* status, int* threads,
                                 int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                                 int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                                 double* case_weights, int* has_weights, int* fixed, int* has_map, double* map_par,
                                 double* map_mean, double* map_scale) {
  // Has to come before the dispatch below, since the MAP call is not told of weights or holds by
  // any argument.
  if (map_refused(host, has_map, has_weights, fixed, status, threads, iterations, stop_reason, loglik_trace, val_trace,
                  trace_cap, n_trace, n_val_trace, progress, rule))
    return;
  // c is declared before scope and so destroyed after it: the published pointer is withdrawn while
  // c still exists. Swapping the two lines would break that.
  const Constraints c = host_constraints(case_weights, has_weights, fixed);
  const EntryConstraints scope(&c);
  // Both branches run inside the scope. On the MAP branch the constraints can hold no weights and
  // no held means or covariances, as map_refused() has turned those away.
  if (*has_map != 0) {
    learn_gmm_map_entry(host, X, Xval, N, Nval, K, p, family, mu_init, cov_init, pi_init, lambda, tol, LLstop,
                        min_iter, max_iter, debug, pi_out, mu_out, cov_out, status, threads, iterations, stop_reason,
                        loglik_trace, val_trace, trace_cap, n_trace, n_val_trace, progress, rule, map_par, map_mean,
                        map_scale);
    return;
  }
  // No prior: the three map_ arrays are not read on this path.
  learn_gmm_entry(host, X, Xval, N, Nval, K, p, family, mu_init, cov_init, pi_init, lambda, tol, LLstop, min_iter,
                  max_iter, debug, pi_out, mu_out, cov_out, status, threads, iterations, stop_reason, loglik_trace,
                  val_trace, trace_cap, n_trace, n_val_trace, progress, rule);
}

// The same steps as the mixture entry above, with sequences in place of points: case_weights has
// one value per training sequence, not per time step, so its length is *nseq.
void learn_hmm_constrained_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val,
                                 int* seq_len, int* seq_len_val, int* K, int* p, int* family, double* pi_init,
                                 double* A_init, double* mu_init, double* cov_init, double* lambda, double* tol,
                                 double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out,
                                 double* A_out, double* mu_out, double* cov_out, int* status, int* threads,
                                 int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                                 int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                                 double* case_weights, int* has_weights, int* fixed, int* has_map, double* map_par,
                                 double* map_mean, double* map_scale) {
  if (map_refused(host, has_map, has_weights, fixed, status, threads, iterations, stop_reason, loglik_trace, val_trace,
                  trace_cap, n_trace, n_val_trace, progress, rule))
    return;
  // As in the mixture entry, c must come before scope so that it outlives the published pointer.
  const Constraints c = host_constraints(case_weights, has_weights, fixed);
  const EntryConstraints scope(&c);
  // The prior's flag alone picks the learner; map_par, map_mean and map_scale are passed on only
  // when it is set.
  if (*has_map != 0) {
    learn_hmm_map_entry(host, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, p, family, pi_init, A_init, mu_init,
                        cov_init, lambda, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out, mu_out, cov_out,
                        status, threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace,
                        n_val_trace, progress, rule, map_par, map_mean, map_scale);
    return;
  }
  learn_hmm_entry(host, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, p, family, pi_init, A_init, mu_init,
                  cov_init, lambda, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out, mu_out, cov_out, status,
                  threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace, progress,
                  rule);
}

}  // namespace quorvel

extern "C" {

// The C entry for callers without a host watch: it passes null for host and the remaining
// arguments in the same order. Neighbouring arguments often share a type, so a swapped pair would
// still compile; a change to one list must be made in both.
void qv_learn_gmm_constrained(double* X, double* Xval, int* N, int* Nval, int* K, int* p, int* family,
                              double* mu_init, double* cov_init, double* pi_init, double* lambda, double* tol,
                              double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out,
                              double* mu_out, double* cov_out, int* status, int* threads, int* iterations,
                              int* stop_reason, double* loglik_trace, double* val_trace, int* trace_cap,
                              int* n_trace, int* n_val_trace, int* progress, int* rule, double* case_weights,
                              int* has_weights, int* fixed, int* has_map, double* map_par, double* map_mean,
                              double* map_scale) {
  quorvel::learn_gmm_constrained_entry(nullptr, X, Xval, N, Nval, K, p, family, mu_init, cov_init, pi_init, lambda,
                                       tol, LLstop, min_iter, max_iter, debug, pi_out, mu_out, cov_out, status,
                                       threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace,
                                       n_val_trace, progress, rule, case_weights, has_weights, fixed, has_map,
                                       map_par, map_mean, map_scale);
}

// The sequence counterpart of qv_learn_gmm_constrained, again with a null host. Its order differs
// from the mixture's: pi_init and A_init come before mu_init, and pi_out and A_out before mu_out.
void qv_learn_hmm_constrained(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len, int* seq_len_val,
                              int* K, int* p, int* family, double* pi_init, double* A_init, double* mu_init,
                              double* cov_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                              int* max_iter, int* debug, double* pi_out, double* A_out, double* mu_out,
                              double* cov_out, int* status, int* threads, int* iterations, int* stop_reason,
                              double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace,
                              int* n_val_trace, int* progress, int* rule, double* case_weights, int* has_weights,
                              int* fixed, int* has_map, double* map_par, double* map_mean, double* map_scale) {
  quorvel::learn_hmm_constrained_entry(nullptr, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, p, family, pi_init,
                                       A_init, mu_init, cov_init, lambda, tol, LLstop, min_iter, max_iter, debug,
                                       pi_out, A_out, mu_out, cov_out, status, threads, iterations, stop_reason,
                                       loglik_trace, val_trace, trace_cap, n_trace, n_val_trace, progress, rule,
                                       case_weights, has_weights, fixed, has_map, map_par, map_mean, map_scale);
}

}  // extern "C"
