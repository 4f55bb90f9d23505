/* learner.h: the learners' package-only host entries and the codes of their iteration
 * report. Registered in init.cpp, hidden, never exported: the exported GMMlearnR and
 * HMMlearnR run the same learners and keep their own signatures. */
#ifndef QUORVEL_LEARNER_H
#define QUORVEL_LEARNER_H
#ifdef __cplusplus
extern "C" {
#endif

/* Why a learner stopped, as *stop_reason reports it. The first four are the stop
 * rules (status 0); QV_STOP_NON_FINITE is a training log-likelihood that is NaN or
 * infinite (status 1 for a mixture, a quiet 0 for an HMM); QV_STOP_FAILED any other
 * non-zero status; QV_STOP_HOOK a stop asked for by the per-iteration hook, whose
 * status is QV_LEARN_STOPPED. */
enum {
  QV_STOP_NONE = 0,
  QV_STOP_CONVERGED = 1,
  QV_STOP_MAX_ITER = 2,
  QV_STOP_VALIDATION = 3,
  QV_STOP_LOGLIK_CEILING = 4,
  QV_STOP_NON_FINITE = 5,
  QV_STOP_FAILED = 6,
  QV_STOP_HOOK = 7
};

/* The convergence rule the package entries take in *rule. QV_RULE_LIBRARY is the
 * exported learners' own: training goes on while the gain in log-likelihood since
 * iteration min_iter - 1 grows by the factor 1 + tol or more. QV_RULE_RELATIVE
 * stops at the first iteration t >= max(min_iter, 1) with
 * |LL_t - LL_{t-1}| < tol * (1 + |LL_t|). Every other rule is the same under both. */
enum { QV_RULE_LIBRARY = 0, QV_RULE_RELATIVE = 1 };

/* The status of a fit the per-iteration hook stopped: the parameters are those of
 * the last completed iteration. No exported routine returns it (they run no hook). */
enum { QV_LEARN_STOPPED = -1 };

/* GMMlearnR's arguments, then: threads (only 1 is honoured today), the iteration
 * report (*iterations: E/M updates in the returned parameters; *stop_reason: a
 * QV_STOP_ code), and the per-iteration training and validation log-likelihoods
 * into loglik_trace and val_trace (capacity *trace_cap each), with the counts
 * written in *n_trace and *n_val_trace. Entry i is the log-likelihood of the
 * parameters after i updates; the returned ones are at entry *iterations.
 * Where a host watches (the R package: learn/watch.hpp), *progress asks for its
 * progress lines (0 none, 1 one per iteration), and the host's interrupt check
 * runs between iterations and between blocks of each pass: an interrupt ends the
 * fit with status QV_LEARN_STOPPED and *stop_reason QV_STOP_HOOK. In the library
 * alone nothing watches and *progress is not read. Last, *rule: a QV_RULE_ code. */
void qv_learn_gmm(double *X, double *Xval, int *N, int *Nval, int *K, int *p, double *mu_init,
                  double *sigma_init, double *pi_init, double *lambda, double *tol, double *LLstop,
                  int *min_iter, int *max_iter, int *debug, double *pi_out, double *mu_out,
                  double *sigma_out, int *status, int *threads, int *iterations, int *stop_reason,
                  double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                  int *n_val_trace, int *progress, int *rule);

/* HMMlearnR's arguments, then the same report, progress and rule as qv_learn_gmm's. */
void qv_learn_hmm(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len, int *seq_len_val,
                  int *K, int *p, double *pi_init, double *A_init, double *mu_init,
                  double *sigma_init, double *tol, double *LLstop, int *min_iter, int *max_iter,
                  int *debug, double *pi_out, double *A_out, double *mu_out, double *sigma_out,
                  int *status, int *threads, int *iterations, int *stop_reason,
                  double *loglik_trace, double *val_trace, int *trace_cap, int *n_trace,
                  int *n_val_trace, int *progress, int *rule);

#ifdef __cplusplus
}
#endif
#endif
