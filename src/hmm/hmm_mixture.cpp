// The package's entries of HMMs whose states emit Gaussian mixtures: Baum-Welch, the state densities (linear or
// log), the forward-backward and forward passes, and the moments of each state's mixture.
#include "density/emission_blocks.hpp"
#include "density/emission_mixture.hpp"
#include "hmm/family_emissions.hpp"
#include "hmm/hmm_mixture.hpp"
#include "hmm/passes.hpp"
#include "learn/constraints.hpp"
#include "learn/learn.hpp"
#include "learn/prior.hpp"
#include "package.h"

#include <cmath>

namespace {

using quorvel::Covariances;
using quorvel::EmissionModel;
using quorvel::Family;
using quorvel::MixtureEmissions;

// Sizes an entry refuses before reading anything: no states, components or dimensions.
bool bad_sizes(int K, int m, int p) { return K < 1 || m < 1 || p < 1; }

// The host's mixture parameters in the library's shapes (weights K x m,
// component (k, j) at row k m + j of the means and covariances), and
// body(emissions) on the mixture emissions over them for up to T_max steps.
class HostMixture {
 public:
  // Reads the host's flat arrays into owned storage of K m rows, one per component: with K = 2 and
  // m = 3, component (1, 2) is row 1 * 3 + 2 = 5. The sizes must be at least 1 and the family a
  // known one before this runs, because the number is cast to the enum here without a check.
  HostMixture(double* w, double* mu, int family, double* cov, int K, int m, int p)
      : K_(K), m_(m), p_(p), w_(K, m), mu_(K * m, p), cov_(static_cast<Family>(family), K * m, p) {
    cp_vec_mat(K, m, w, w_.get());
    cp_vec_mat(K * m, p, mu, mu_.get());
    cov_.from_host(cov);
  }
  // Builds the emission model of all K m components first, then the mixture over it, and returns
  // whatever body returns. Both are locals that refer to this object's parameters, so body must
  // take what it needs from e before it returns and must not keep a reference to it.
  template <class Body>
  auto with(int T_max, bool keeps, Body&& body) {
    // The Gaussian model knows nothing of states: it sees K m separate components, and the
    // grouping of m consecutive rows into one state is left to MixtureEmissions.
    auto comp = quorvel::gaussian_emission_model(T_max, K_ * m_, p_, mu_.get(), cov_.get(), keeps);
    MixtureEmissions e(K_, m_, w_.get(), *comp, shared(), keeps);
    return body(e);
  }
  // A family whose parameters do not grow with the components has one
  // covariance for all of them (tied).
  bool shared() const {
    // The test compares the parameter count for two components with the count for one. In two
    // dimensions, 3 against 3 means one covariance serves everything and gives true, while 2
    // against 4 means each component has its own and gives false. The full family is answered
    // before its counts are asked for.
    const Family f = cov_.get().family;
    return f != Family::full &&
           quorvel::covariance_family(f).free_parameters(2, p_) == quorvel::covariance_family(f).free_parameters(1, p_);
  }
  // The log prior of the components and their weights, as MixtureEmissions::log_prior takes it.
  double log_prior(const quorvel::MapPrior& map) const {
    // The initial and transition probabilities have no part in this sum, since they are not held
    // here: a caller who wants the prior of the whole model adds their Dirichlet term, as
    // qv_hmm_mixture_log_posterior does.
    return quorvel::map_log_prior_gaussian(map, K_ * m_, p_, mu_.get(), cov_.get()) +
           MixtureEmissions::weights_log_prior(map, K_, m_, w_.get());
  }
  // The inverse of the constructor's copies. It writes the members as they stand, so after a
  // learner call the host receives what the run left in them.
  void to_host(double* w, double* mu, double* cov) const {
    cp_mat_vec(K_, m_, w_.get(), w);
    cp_mat_vec(K_ * m_, p_, mu_.get(), mu);
    cov_.to_host(cov);
  }

 private:
  int K_, m_, p_;
  // Weights are K x m by state, but means have one row per component over all states. The emission
  // objects built in with work on these members, so they must outlive every such call.
  quorvel::OwnedMatrix w_, mu_;
  quorvel::OwnedCovariances cov_;
};

// map_par: kappa, nu, alpha, alpha_transitions, alpha_components; the mean
// (p) and the scale in the host's layout, as qv_learn_hmm_map takes them.
quorvel::MapPrior mixture_prior(int family, int p, const double* map_par, const double* mean, const double* scale) {
  // The entries of map_par are read by position and without condition, so the host passes all five
  // even when a hold makes one of them irrelevant.
  quorvel::MapPrior prior;
  prior.family = family;
  prior.p = p;
  prior.kappa = map_par[0];
  prior.nu = map_par[1];
  prior.alpha = map_par[2];
  prior.alpha_transitions = map_par[3];
  prior.alpha_components = map_par[4];
  prior.mean = mean;
  prior.scale = scale;
  return prior;
}

// Meant for the moment after a covariance was rejected, while the emissions still exist: the state
// and component are known only to e.
void write_bad(const MixtureEmissions& e, int* mix_status, int* bad_state, int* bad_component) {
  *mix_status = e.mixture_status();
  *bad_state = e.bad_state();
  *bad_component = e.bad_component();
}

// A learner call refused before anything is read: QV_HMM_MIXTURE_BAD_SIZES
// and a failed, empty report.
void refuse(const quorvel::HostWatch* host, int* status, int* mix_status, int* bad_state, int* bad_component,
            int* threads, int* iterations, int* stop_reason, double* loglik_trace, double* val_trace, int* trace_cap,
            int* n_trace, int* n_val_trace, int* progress, int* rule) {
  // The report goes through the same start object as a normal run, so the host reads a refusal
  // from the same fields. No parameter output is written on this path.
  quorvel::EntryStart start(host, threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace,
                            n_val_trace, progress, rule);
  *mix_status = QV_GMM_OK;
  *bad_state = *bad_component = 0;
  *status = QV_HMM_MIXTURE_BAD_SIZES;
  // The stop reason has to be set before write, which is what hands the report over to the host.
  start.rep.report.stop = QV_STOP_FAILED;
  start.rep.write();
}

}  // namespace

namespace quorvel {

// The common body of the three learners. The parameters are copied in, hmm_host_with runs the
// learning and asks make for emissions when it knows the size it needs, and the results are copied
// out. Case weights, holds and a prior are not arguments: the constrained and MAP entries put them
// in scope objects around this call.
void learn_hmm_mixture_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                             int* seq_len_val, int* K, int* m, int* p, int* family, double* pi_init, double* A_init,
                             double* w_init, double* mu_init, double* cov_init, double* lambda, double* tol,
                             double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* A_out,
                             double* w_out, double* mu_out, double* cov_out, int* status, int* mix_status,
                             int* bad_state, int* bad_component, int* threads, int* iterations, int* stop_reason,
                             double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                             int* progress, int* rule) {
  // Built before any check, so that every later exit has a report to fill; the mixture's own
  // outputs are then given neutral values, which the host finds unless a covariance is rejected.
  EntryStart start(host, threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace,
                   progress, rule);
  *mix_status = QV_GMM_OK;
  *bad_state = *bad_component = 0;
  // This has to come before HostMixture is constructed, since the constructor turns the family
  // number into an enum value.
  if (start.refused(*family, status)) return;
  if (bad_sizes(*K, *m, *p)) {
    *status = QV_HMM_MIXTURE_BAD_SIZES;
    // This exit leaves before the write at the end of the function, so it marks and writes its
    // report itself. The parameter outputs stay untouched.
    start.rep.report.stop = QV_STOP_FAILED;
    start.rep.write();
    return;
  }
  // Only the initial values are read; the outputs are written from this object after the run, so
  // learning never works directly on the host's arrays.
  HostMixture mix(w_init, mu_init, *family, cov_init, *K, *m, *p);
  // The mixture emissions over the host's parameters, and for a rejected
  // covariance the mixture's own status with its state and component.
  struct Make : HostEmissions {
    // Holds the mixture by reference and the three outputs by pointer, and is itself a local here:
    // it is usable only until hmm_host_with returns.
    Make(HostMixture& h, int* ms, int* bs, int* bc) : mix(h), mix_status(ms), bad_state(bs), bad_component(bc) {}
    int with(int T_max, bool keeps, HostLearner& learn) override {
      // The bridge between a virtual call and the template: the learner chooses T_max and keeps,
      // HostMixture builds emissions to suit, and the learner's status travels back through both.
      return mix.with(T_max, keeps, [&](MixtureEmissions& e) {
        const int s = learn.run(e);
        // The details must be copied inside this lambda, because e is destroyed as soon as
        // mix.with returns. For other statuses mix_status keeps QV_GMM_OK and the indices keep 0.
        if (s == QV_HMM_REJECTED_COVARIANCE) write_bad(e, mix_status, bad_state, bad_component);
        return s;
      });
    }
    HostMixture& mix;
    int *mix_status, *bad_state, *bad_component;
  } make(mix, mix_status, bad_state, bad_component);
  // The chain's results go straight to pi_out and A_out, whereas the mixture's stay in mix until
  // they are copied out below.
  hmm_host_with(X, Xval, *nseq, *nseq_val, seq_len, seq_len_val, *K, *p, pi_init, A_init, make, *lambda,
                StopRules{*tol, *LLstop, *min_iter, *max_iter, *debug}, pi_out, A_out, status, start.rep.options,
                &start.rep.report);
  // Runs whatever the status, so a failed run also fills these outputs, with the parameters held
  // at that point. The host must read status before using them.
  mix.to_host(w_out, mu_out, cov_out);
  start.rep.write();
}

// Adds case weights and held parameter groups to the plain learner. It checks the hold bits,
// publishes the constraints for the length of the call, and leaves the family and size checks to
// learn_hmm_mixture_entry.
void learn_hmm_mixture_constrained_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val,
                                         int* seq_len, int* seq_len_val, int* K, int* m, int* p, int* family,
                                         double* pi_init, double* A_init, double* w_init, double* mu_init,
                                         double* cov_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                                         int* max_iter, int* debug, double* pi_out, double* A_out, double* w_out,
                                         double* mu_out, double* cov_out, int* status, int* mix_status,
                                         int* bad_state, int* bad_component, int* threads, int* iterations,
                                         int* stop_reason, double* loglik_trace, double* val_trace, int* trace_cap,
                                         int* n_trace, int* n_val_trace, int* progress, int* rule,
                                         double* case_weights, int* has_weights, int* fixed) {
  // Only the chain's groups and the components' weights, means and
  // covariances can be held: another bit is refused rather than ignored.
  const unsigned known =
      QV_HOLD_INIT_PROBS | QV_HOLD_TRANSITIONS | QV_HOLD_WEIGHTS | QV_HOLD_MEANS | QV_HOLD_COVARIANCES;
  // The cast makes the test work on bits, so a negative value is covered too: -1 becomes all ones,
  // has bits outside the known set, and is refused. The refusal uses the size status, as there is
  // no separate code for it here.
  if ((static_cast<unsigned>(*fixed) & ~known) != 0) {
    refuse(host, status, mix_status, bad_state, bad_component, threads, iterations, stop_reason, loglik_trace,
           val_trace, trace_cap, n_trace, n_val_trace, progress, rule);
    return;
  }
  Constraints c;
  // Without the flag the pointer is dropped, so the host may pass any placeholder for
  // case_weights.
  c.case_weights = *has_weights != 0 ? case_weights : nullptr;
  c.fixed = static_cast<unsigned>(*fixed);
  // The scope takes the address of c, so c is filled first and declared before it; destruction in
  // reverse order then ends the scope while c still exists.
  const EntryConstraints scope(&c);
  learn_hmm_mixture_entry(host, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, m, p, family, pi_init, A_init,
                          w_init, mu_init, cov_init, lambda, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out,
                          w_out, mu_out, cov_out, status, mix_status, bad_state, bad_component, threads, iterations,
                          stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace, progress, rule);
}

// Adds a prior to the constrained learner and nests the two scopes, the prior's outside and the
// constraints' inside. Holds on the initial probabilities, transitions and component weights
// remain allowed here and are passed on.
void learn_hmm_mixture_map_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val,
                                 int* seq_len, int* seq_len_val, int* K, int* m, int* p, int* family, double* pi_init,
                                 double* A_init, double* w_init, double* mu_init, double* cov_init, double* lambda,
                                 double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug,
                                 double* pi_out, double* A_out, double* w_out, double* mu_out, double* cov_out,
                                 int* status, int* mix_status, int* bad_state, int* bad_component, int* threads,
                                 int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                                 int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                                 double* case_weights, int* has_weights, int* fixed, double* map_par,
                                 double* map_mean, double* map_scale) {
  // The prior's M-step moves the means with the covariances, and its
  // denominators count steps, not weights: held means or covariances and
  // case weights have no MAP step here, and are refused rather than ignored.
  if (*has_weights != 0 || (static_cast<unsigned>(*fixed) & (QV_HOLD_MEANS | QV_HOLD_COVARIANCES)) != 0) {
    // Happens before the prior is built, so neither map_par nor the arrays of mean and scale are
    // read for a refused call.
    refuse(host, status, mix_status, bad_state, bad_component, threads, iterations, stop_reason, loglik_trace,
           val_trace, trace_cap, n_trace, n_val_trace, progress, rule);
    return;
  }
  // The family and p have not been checked yet. They are only stored at this point, and the inner
  // entries still refuse bad values before any learning starts.
  const MapPrior prior = mixture_prior(*family, *p, map_par, map_mean, map_scale);
  // Must stay alive across the call below, since the prior reaches the learner through this scope
  // and not through an argument.
  const EntryMap scope(&prior);
  learn_hmm_mixture_constrained_entry(host, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, m, p, family, pi_init,
                                      A_init, w_init, mu_init, cov_init, lambda, tol, LLstop, min_iter, max_iter,
                                      debug, pi_out, A_out, w_out, mu_out, cov_out, status, mix_status, bad_state,
                                      bad_component, threads, iterations, stop_reason, loglik_trace, val_trace,
                                      trace_cap, n_trace, n_val_trace, progress, rule, case_weights, has_weights,
                                      fixed);
}

}  // namespace quorvel

extern "C" {

// Runs the shared body with a null HostWatch, and with no constraint or prior scope of its own.
void qv_learn_hmm_mixture(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len, int* seq_len_val, int* K,
                          int* m, int* p, int* family, double* pi_init, double* A_init, double* w_init,
                          double* mu_init, double* cov_init, double* lambda, double* tol, double* LLstop,
                          int* min_iter, int* max_iter, int* debug, double* pi_out, double* A_out, double* w_out,
                          double* mu_out, double* cov_out, int* status, int* mix_status, int* bad_state,
                          int* bad_component, int* threads, int* iterations, int* stop_reason, double* loglik_trace,
                          double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace, int* progress,
                          int* rule) {
  quorvel::learn_hmm_mixture_entry(nullptr, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, m, p, family, pi_init,
                                   A_init, w_init, mu_init, cov_init, lambda, tol, LLstop, min_iter, max_iter, debug,
                                   pi_out, A_out, w_out, mu_out, cov_out, status, mix_status, bad_state,
                                   bad_component, threads, iterations, stop_reason, loglik_trace, val_trace,
                                   trace_cap, n_trace, n_val_trace, progress, rule);
}

// As qv_learn_hmm_mixture, with three further arguments at the end. With has_weights 0 and fixed 0
// it asks for no constraint.
void qv_learn_hmm_mixture_constrained(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                                      int* seq_len_val, int* K, int* m, int* p, int* family, double* pi_init,
                                      double* A_init, double* w_init, double* mu_init, double* cov_init,
                                      double* lambda, double* tol, double* LLstop, int* min_iter, int* max_iter,
                                      int* debug, double* pi_out, double* A_out, double* w_out, double* mu_out,
                                      double* cov_out, int* status, int* mix_status, int* bad_state,
                                      int* bad_component, int* threads, int* iterations, int* stop_reason,
                                      double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace,
                                      int* n_val_trace, int* progress, int* rule, double* case_weights,
                                      int* has_weights, int* fixed) {
  quorvel::learn_hmm_mixture_constrained_entry(nullptr, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, m, p,
                                               family, pi_init, A_init, w_init, mu_init, cov_init, lambda, tol,
                                               LLstop, min_iter, max_iter, debug, pi_out, A_out, w_out, mu_out,
                                               cov_out, status, mix_status, bad_state, bad_component, threads,
                                               iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace,
                                               n_val_trace, progress, rule, case_weights, has_weights, fixed);
}

// The arguments of the constrained entry come first and the prior's three arrays last. Case
// weights stay in the signature although a nonzero has_weights is refused.
void qv_learn_hmm_mixture_map(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len, int* seq_len_val,
                              int* K, int* m, int* p, int* family, double* pi_init, double* A_init, double* w_init,
                              double* mu_init, double* cov_init, double* lambda, double* tol, double* LLstop,
                              int* min_iter, int* max_iter, int* debug, double* pi_out, double* A_out,
                              double* w_out, double* mu_out, double* cov_out, int* status, int* mix_status,
                              int* bad_state, int* bad_component, int* threads, int* iterations, int* stop_reason,
                              double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace,
                              int* n_val_trace, int* progress, int* rule, double* case_weights, int* has_weights,
                              int* fixed, double* map_par, double* map_mean, double* map_scale) {
  quorvel::learn_hmm_mixture_map_entry(nullptr, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, m, p, family,
                                       pi_init, A_init, w_init, mu_init, cov_init, lambda, tol, LLstop, min_iter,
                                       max_iter, debug, pi_out, A_out, w_out, mu_out, cov_out, status, mix_status,
                                       bad_state, bad_component, threads, iterations, stop_reason, loglik_trace,
                                       val_trace, trace_cap, n_trace, n_val_trace, progress, rule, case_weights,
                                       has_weights, fixed, map_par, map_mean, map_scale);
}

// Adds the log prior of all parameters to a log-likelihood the host already has; no data are read
// and no pass is run. The prior has two parts, the mixture's from HostMixture and the chain's from
// the Dirichlet terms of pi and A.
void qv_hmm_mixture_log_posterior(int* pK, int* pm, int* pp, int* family, double* pi, double* A, double* w,
                                  double* mu, double* cov, double* map_par, double* map_mean, double* map_scale,
                                  double* loglik, double* out) {
  const int K = *pK, m = *pm, p = *pp;
  // There is no status argument, so NaN is the only sign of a refusal. The check also protects the
  // family cast in HostMixture.
  if (!quorvel::known_family(*family) || bad_sizes(K, m, p)) {
    *out = std::nan("");
    return;
  }
  const quorvel::MapPrior prior = mixture_prior(*family, p, map_par, map_mean, map_scale);
  HostMixture mix(w, mu, *family, cov, K, m, p);
  quorvel::OwnedMatrix Am(K, K);
  // The transitions arrive as a flat array and need the library's matrix shape, while pi is a
  // plain vector and is passed as it is.
  cp_vec_mat(K, K, A, Am.get());
  *out = *loglik + (mix.log_prior(prior) + quorvel::map_log_prior_dirichlet(prior, K, pi, Am.get()));
}

// Evaluates each state's mixture density at each of T observations, with no use of the chain. B is
// T x K and is written only when every covariance was accepted.
void qv_hmm_mixture_obs(double* X, double* w, double* mu, int* family, double* cov, int* pT, int* pK, int* pm,
                        int* pp, int* log, double* B, int* status, int* bad_state, int* bad_component) {
  const int T = *pT, K = *pK, m = *pm, p = *pp;
  *bad_state = *bad_component = 0;
  // The family is tested before the sizes, so a call wrong in both reports QV_UNKNOWN_FAMILY.
  if (!quorvel::known_family(*family)) {
    *status = QV_UNKNOWN_FAMILY;
    return;
  }
  // T below 1 counts as a bad size in this entry, unlike qv_hmm_mixture_pass, which has a separate
  // status for it.
  if (bad_sizes(K, m, p) || T < 1) {
    *status = QV_HMM_MIXTURE_BAD_SIZES;
    return;
  }
  quorvel::OwnedRows Xm(T, p);
  cp_vec_mat(T, p, X, Xm.get());
  HostMixture mix(w, mu, *family, cov, K, m, p);
  // The model is sized for exactly T steps, since all of them are filled in one call. Preparation
  // comes first because the densities need the accepted covariances.
  mix.with(T, false, [&](MixtureEmissions& e) {
    *status = e.prepare();
    if (*status != QV_HMM_OK) {
      // This entry has no output for the mixture's own status, so it is received in a local and
      // dropped; the state and component still reach the host.
      int ms;
      write_bad(e, &ms, bad_state, bad_component);
      return 0;  // nothing written
    }
    quorvel::OwnedRows Bm(T, K);
    // Both forms fill the same T x K matrix, so one copy to the host serves either. The
    // logarithmic one keeps values whose plain density would underflow to 0.
    if (*log != 0) e.fill_log(T, Xm.get(), Bm.get());
    else e.fill(T, Xm.get(), Bm.get(), false, 1);
    cp_mat_vec(T, K, Bm.get(), B);
    // The value only gives with something to return; the outcome is already in *status.
    return 0;
  });
}

// One entry for three requests: what 0 gives posteriors with one K x K matrix of pairwise sums, 1
// gives them with a separate matrix for each of the T - 1 pairs of steps, and 2 runs the forward
// filter alone. The size of xi which the host must provide follows from that choice.
void qv_hmm_mixture_pass(double* X, double* pi, double* A, double* w, double* mu, int* family, double* cov, int* pT,
                         int* pK, int* pm, int* pp, int* what, double* scale, double* gamma, double* xi, int* status,
                         int* threads) {
  const int T = *pT, K = *pK, m = *pm, p = *pp;
  if (!quorvel::known_family(*family)) {
    *status = QV_UNKNOWN_FAMILY;
    return;
  }
  // A value of what outside 0 to 2 shares the size status, and is caught before it can select any
  // buffer shape below.
  if (bad_sizes(K, m, p) || *what < 0 || *what > 2) {
    *status = QV_HMM_MIXTURE_BAD_SIZES;
    return;
  }
  if (T < 1) {
    *status = QV_HMM_NO_STEPS;
    return;
  }
  const bool filtered = *what == 2, pairwise = *what == 1;
  // Filtering uses neither the backward rows nor the posteriors, so these shrink to one row
  // instead of T, which matters for long sequences.
  quorvel::OwnedRows Xm(T, p), alpha(T, K), beta(filtered ? 1 : T, K), gam(filtered ? 1 : T, K);
  // The pairwise form that was not asked for is given -1 rows. This differs from the 0 rows a
  // wanted array has when T = 1 and there is no pair of steps.
  quorvel::OwnedMatrix Am(K, K), xis(*what == 0 ? K : -1, K);
  quorvel::OwnedArray3 xim(pairwise ? T - 1 : -1, K, K);
  quorvel::OwnedVector sc(T);
  cp_vec_mat(T, p, X, Xm.get());
  cp_vec_mat(K, K, A, Am.get());
  // The sums over pairs start from 0.0, and only when this matrix was given rows.
  if (*what == 0)
    for (int i = 0; i < K; ++i) cp_const_vec(K, 0.0, xis[i]);
  HostMixture mix(w, mu, *family, cov, K, m, p);
  mix.with(T, false, [&](MixtureEmissions& e) {
    // Created inside the lambda, so it lives just for the single pass, as the emissions do.
    quorvel::FwbkScratch scratch(T, K);
    *status = filtered ? quorvel::forward_filter(Xm.get(), pi, Am.get(), T, K, e, scratch, alpha.get(), sc.get(),
                                                 *threads)
                       : quorvel::forward_backward(Xm.get(), pi, Am.get(), T, K, e, scratch, alpha.get(), beta.get(),
                                                   sc.get(), gam.get(), xim.get(), xis.get(), *threads);
    return 0;
  });
  // A failed pass leaves scale, gamma and xi as the host passed them, so status must be read
  // first.
  if (*status != QV_HMM_OK) return;
  cp_vec_vec(T, sc.get(), scale);
  // The gamma argument has two meanings: the filter's forward rows for what 2, the smoothed
  // posteriors otherwise. For what 2 nothing is written to xi.
  cp_mat_vec(T, K, filtered ? alpha.get() : gam.get(), gamma);
  if (pairwise) cp_3D_vec(T - 1, K, K, xim.get(), xi);
  if (*what == 0) cp_mat_vec(K, K, xis.get(), xi);
}

// Collapses each state's mixture to one mean and one covariance. The weights are used as given, so
// each state's must sum to 1. With weights 0.5 and 0.5, means 0 and 2 and both variances 1, the
// mean is 1 and the variance 0.5 * (1 + 1) + 0.5 * (1 + 1) = 2, wider than either component.
void qv_hmm_mixture_moments(double* w, double* mu, double* sigma, int* pK, int* pm, int* pp, double* mean,
                            double* covariance, int* status) {
  const int K = *pK, m = *pm, p = *pp;
  if (bad_sizes(K, m, p)) {
    *status = QV_HMM_MIXTURE_BAD_SIZES;
    return;
  }
  *status = QV_HMM_OK;
  // The component count is 64-bit so that the offsets built from it, up to K m p p entries, are
  // computed without int overflow.
  const long long KM = static_cast<long long>(K) * m;
  for (int k = 0; k < K; ++k) {
    for (int a = 0; a < p; ++a) {
      double s = 0.0;
      // Weights and means are laid out differently. With K = 2 and m = 3, state 1 and component 2
      // has its weight at 1 + 2 * 2 = 5 and its mean for dimension a at 5 + 6 a.
      for (int j = 0; j < m; ++j) s += w[k + j * K] * mu[(k * m + j) + a * KM];
      mean[k + a * K] = s;
    }
    // A second loop over the dimensions, because each entry needs the finished means of both a and
    // b.
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        double s = 0.0;
        for (int j = 0; j < m; ++j) {
          const long long c = static_cast<long long>(k) * m + j;
          const double da = mu[c + a * KM] - mean[k + a * K], db = mu[c + b * KM] - mean[k + b * K];
          // The component's own covariance plus the product of its mean's deviations from the
          // state's mean. Without the product, the spread between components would be lost.
          s += w[k + j * K] * (sigma[c + a * KM + b * KM * p] + da * db);
        }
        // State varies fastest, then a, then b: for K = 2 and p = 3, state 1 with a = 2 and b = 1
        // goes to 1 + 4 + 6 = 11.
        covariance[k + a * K + static_cast<long long>(b) * K * p] = s;
      }
  }
}

}  // extern "C"
