// The learners' one internal implementation each, run by the exported learners and the package's entries.
#ifndef QUORVEL_LEARN_HPP
#define QUORVEL_LEARN_HPP

#include "learn/em.hpp"
#include "learn/watch.hpp"
#include "density/family.hpp"

namespace quorvel {

// GMM_learn's arguments and results, with the options and the report (null for none).
int gmm_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu, Array3 sigma,
              double lambda, double tol, double LLstop, int min_iter, int max_iter, int debug,
              const LearnOptions& options, LearnReport* report);

// HMM_learn's arguments and results, with the options and the report (null for none).
int hmm_learn(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len,
              const int* seq_len_val, int K, int p, Vector pi, Matrix A, Matrix mu, Array3 sigma,
              double tol, double LLstop, int min_iter, int max_iter, int debug,
              const LearnOptions& options, LearnReport* report);

// GMMlearnR's conversions around gmm_learn, with the options and the report:
// what GMMlearnR and qv_learn_gmm run, and what a package entry that fills
// the hook (progress, the interrupt check) runs too.
void gmm_learn_host(double* X, double* Xval, int* N, int* Nval, int* K, int* p, double* mu_init,
                    double* sigma_init, double* pi_init, double* lambda, double* tol, double* LLstop,
                    int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
                    double* sigma_out, int* status, const LearnOptions& options, LearnReport* report);

// HMMlearnR's conversions around hmm_learn, likewise.
void hmm_learn_host(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len, int* seq_len_val,
                    int* K, int* p, double* pi_init, double* A_init, double* mu_init, double* sigma_init,
                    double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out,
                    double* A_out, double* mu_out, double* sigma_out, int* status,
                    const LearnOptions& options, LearnReport* report);

class EmissionModel;

// Baum-Welch over any emissions (hmm/emission.hpp): hmm_learn's sequences,
// statuses, lines and stop rules, the emissions' own densities and M-step
// (shrinkage lambda). hmm_learn is this with the full family's emissions.
int hmm_learn_with(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, const int* seq_len,
                   const int* seq_len_val, int K, int p, Vector pi, Matrix A, EmissionModel& emissions, double lambda,
                   const StopRules& rules, const LearnOptions& options, LearnReport* report);

// hmm_host's conversions of the sequences and the chain for emissions of any
// kind: `make` makes the emissions for sequences of up to T_max steps (with
// keep and restore when validating) and runs the learner it is given on them,
// returning its status. (Interfaces rather than std::function, whose
// library parts a shared object would export.)
class HostLearner {
 public:
  virtual ~HostLearner() = default;
  virtual int run(EmissionModel& emissions) = 0;
};
class HostEmissions {
 public:
  virtual ~HostEmissions() = default;
  virtual int with(int T_max, bool validating, HostLearner& learn) = 0;
};
void hmm_host_with(double* X, double* Xval, int nseq, int nseq_val, int* seq_len, int* seq_len_val, int K, int p,
                   double* pi_init, double* A_init, HostEmissions& make, double lambda, const StopRules& rules,
                   double* pi_out, double* A_out, int* status, const LearnOptions& options, LearnReport* report);

// The package's learner entries (package.h) with the host's watch (null for
// none): qv_learn_gmm and qv_learn_hmm run these with no watch, and the R
// package registers them under the same names with R's.
void learn_gmm_entry(const HostWatch* host, double* X, double* Xval, int* N, int* Nval, int* K, int* p,
                     int* family, double* mu_init, double* cov_init, double* pi_init, double* lambda, double* tol,
                     double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
                     double* cov_out, int* status, int* threads, int* iterations, int* stop_reason,
                     double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                     int* progress, int* rule);
void learn_hmm_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                     int* seq_len_val, int* K, int* p, int* family, double* pi_init, double* A_init,
                     double* mu_init, double* cov_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                     int* max_iter, int* debug, double* pi_out, double* A_out, double* mu_out, double* cov_out,
                     int* status, int* threads, int* iterations, int* stop_reason, double* loglik_trace,
                     double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace, int* progress,
                     int* rule);

// qv_learn_hmm_blocks (package.h) with the host's watch.
void learn_hmm_blocks_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                            int* seq_len_val, int* K, int* p, int* blocks, int* nblocks, double* pi_init,
                            double* A_init, double* par_init, double* lambda, double* alpha, double* tol,
                            double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* A_out,
                            double* par_out, int* status, int* threads, int* iterations, int* stop_reason,
                            double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                            int* progress, int* rule);
// qv_learn_hmm_blocks_constrained (package.h) with the host's watch.
void learn_hmm_blocks_constrained_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val,
                                        int* seq_len, int* seq_len_val, int* K, int* p, int* blocks, int* nblocks,
                                        double* pi_init, double* A_init, double* par_init, double* lambda,
                                        double* alpha, double* tol, double* LLstop, int* min_iter, int* max_iter,
                                        int* debug, double* pi_out, double* A_out, double* par_out, int* status,
                                        int* threads, int* iterations, int* stop_reason, double* loglik_trace,
                                        double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                                        int* progress, int* rule, double* case_weights, int* has_weights, int* fixed,
                                        int* has_map, double* map_par, double* block_prior);
// The prior a MAP entry (qv_learn_gmm_map, qv_learn_hmm_map) runs the
// learner entry with, for the entry's EntryStart to take: null outside one.
const MapPrior* entry_map();
class EntryMap {
 public:
  explicit EntryMap(const MapPrior* m);
  ~EntryMap();
  EntryMap(const EntryMap&) = delete;
  EntryMap& operator=(const EntryMap&) = delete;

 private:
  const MapPrior* before_;
};

// The learner entries with a prior (qv_learn_gmm_map, qv_learn_hmm_map): the
// entries above, their last three arguments the prior's numbers (kappa, nu,
// alpha, alpha_transitions), mean and scale (learn/prior.cpp).
void learn_gmm_map_entry(const HostWatch* host, double* X, double* Xval, int* N, int* Nval, int* K, int* p,
                         int* family, double* mu_init, double* cov_init, double* pi_init, double* lambda, double* tol,
                         double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
                         double* cov_out, int* status, int* threads, int* iterations, int* stop_reason,
                         double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                         int* progress, int* rule, double* map_par, double* map_mean, double* map_scale);
void learn_hmm_map_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                         int* seq_len_val, int* K, int* p, int* family, double* pi_init, double* A_init,
                         double* mu_init, double* cov_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                         int* max_iter, int* debug, double* pi_out, double* A_out, double* mu_out, double* cov_out,
                         int* status, int* threads, int* iterations, int* stop_reason, double* loglik_trace,
                         double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                         double* map_par, double* map_mean, double* map_scale);

// The constraints a constrained entry (qv_learn_gmm_constrained,
// qv_learn_hmm_constrained) runs the learner entry with, for the entry's
// EntryStart to take: null outside one (learn/constraints.cpp).
const Constraints* entry_constraints();
class EntryConstraints {
 public:
  explicit EntryConstraints(const Constraints* c);
  ~EntryConstraints();
  EntryConstraints(const EntryConstraints&) = delete;
  EntryConstraints& operator=(const EntryConstraints&) = delete;

 private:
  const Constraints* before_;
};

// The learner entries with case weights and held groups: the entries above
// (or with *has_map their MAP twins, given the prior's numbers), then the
// weights, their flag and the held bits, then the prior.
void learn_gmm_constrained_entry(const HostWatch* host, double* X, double* Xval, int* N, int* Nval, int* K, int* p,
                                 int* family, double* mu_init, double* cov_init, double* pi_init, double* lambda,
                                 double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug,
                                 double* pi_out, double* mu_out, double* cov_out, int* status, int* threads,
                                 int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                                 int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                                 double* case_weights, int* has_weights, int* fixed, int* has_map, double* map_par,
                                 double* map_mean, double* map_scale);
void learn_hmm_constrained_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val,
                                 int* seq_len, int* seq_len_val, int* K, int* p, int* family, double* pi_init,
                                 double* A_init, double* mu_init, double* cov_init, double* lambda, double* tol,
                                 double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out,
                                 double* A_out, double* mu_out, double* cov_out, int* status, int* threads,
                                 int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                                 int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                                 double* case_weights, int* has_weights, int* fixed, int* has_map, double* map_par,
                                 double* map_mean, double* map_scale);

// The start of a package learner entry: its report and rule, the host's watch
// over the fit, and the refusal of an unknown family (refused() true: QV_UNKNOWN_FAMILY
// and the report written; the entry reads and writes nothing else).
struct EntryStart {
  EntryStart(const HostWatch* host, int* threads, int* iterations, int* stop_reason, double* loglik_trace,
             double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace, int* progress, const int* rule)
      : rep(threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace),
        fit{*progress} {
    rep.options.rule = *rule;
    rep.options.map = entry_map();
    rep.options.constraints = entry_constraints();
    watch(rep.options, fit, host);
  }
  bool refused(int family, int* status) {
    if (known_family(family)) return false;
    *status = QV_UNKNOWN_FAMILY;
    rep.report.stop = QV_STOP_FAILED;
    rep.write();
    return true;
  }
  HostReport rep;
  WatchedFit fit;
};

}  // namespace quorvel

#endif  // QUORVEL_LEARN_HPP
