// EM for mixtures of the diag, spherical and tied families, through the learners' one EM loop, and its entries.
#include "gmm/family.hpp"
#include "gmm/family_learner.h"
#include "learn/learn.hpp"
#include "learn/watch.hpp"

namespace {

using quorvel::Covariances;
using quorvel::Family;

// The mixture of one family as run_em sees it: the passes through
// family_resp, the family's M-step, the weights' normalisation after it.
// Everything the full model's learner decides (statuses, lines, the lagged
// validation line, the stop of one component) is decided the same way.
class FamilyMixture {
 public:
  static constexpr bool kLaggedValidationLine = true;
  static constexpr int kOk = QV_GMM_OK;
  static constexpr int kNonFiniteStatus = QV_GMM_REJECTED_COVARIANCE;
  static constexpr bool kOneComponentStopsAfterOneUpdate = true;

  FamilyMixture(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu,
                const Covariances& cov, double lambda)
      : X_(X),
        Xval_(Xval),
        N_(N),
        nv_(Nval > 0 ? Nval : 0),
        K_(K),
        p_(p),
        lambda_(lambda),
        pi_(pi),
        mu_(mu),
        cov_(cov),
        resp_(N, K),
        logdens_(N),
        tot_(K),
        msumT_(K * p),
        flags_(N > nv_ ? (N > 1 ? N : 1) : (nv_ > 1 ? nv_ : 1)),
        val_resp_(nv_ > 0 ? nv_ : -1, K),
        val_logdens_(nv_ > 0 ? nv_ : -1) {
    // A validation pass that fails leaves its logdens as it was: start from zeros.
    cp_const_vec(nv_, 0.0, val_logdens_.get());
  }

  bool validating() const { return nv_ > 0; }
  int K() const { return K_; }
  void begin_iteration() {}
  void take(quorvel::FamilySnapshot& s) const { s.take(pi_, nullptr, mu_, cov_); }
  void restore(const quorvel::FamilySnapshot& s) const { s.restore(pi_, nullptr, mu_, cov_); }

  int validation_loglik(double* val_LL) {
    quorvel::family_resp(Xval_, mu_, cov_, pi_, nv_, p_, K_, val_resp_.get(), val_logdens_.get(), flags_.get());
    *val_LL = vec_sum(nv_, val_logdens_.get());
    return QV_GMM_OK;
  }
  int e_step(double* LL) {
    const quorvel::MeanSums sums{tot_.get(), msumT_.get(), true};
    const int status =
        quorvel::family_resp(X_, mu_, cov_, pi_, N_, p_, K_, resp_.get(), logdens_.get(), flags_.get(), &sums);
    if (status != QV_GMM_OK) return status;
    *LL = vec_sum(N_, logdens_.get());
    return QV_GMM_OK;
  }
  int m_step() {
    const quorvel::WeightedPoints pts{N_, X_, resp_.get()};
    const quorvel::MeanSums sums{tot_.get(), msumT_.get(), true};
    if (quorvel::family_m_step(pts, K_, p_, pi_, mu_, cov_, lambda_, true, &sums) != QV_GMM_OK)
      return QV_GMM_EMPTY_COMPONENT;
    mult_const_vec(K_, 1.0 / vec_sum(K_, pi_), pi_);  // a reciprocal, as every weight normalisation
    return QV_GMM_OK;
  }

 private:
  Matrix X_, Xval_;
  int N_, nv_, K_, p_;
  double lambda_;
  Vector pi_;
  Matrix mu_;
  Covariances cov_;
  quorvel::OwnedRows resp_;
  quorvel::OwnedVector logdens_;
  // The M-step's totals and mean sums, gathered by the training E-step.
  quorvel::OwnedVector tot_, msumT_;
  quorvel::OwnedInts flags_;
  quorvel::OwnedRows val_resp_;
  quorvel::OwnedVector val_logdens_;
};

constexpr quorvel::StopTexts kMixtureTexts = {
    "Final log likelihood of training data after %d iterations is %f\n",
    "Validation log likelihood: %f\n",
    "Final log likelihood after %d iterations is %f\n",
};

}  // namespace

namespace quorvel {

int gmm_family_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu,
                     const Covariances& cov, double lambda, const StopRules& rules,
                     const LearnOptions& options, LearnReport* report) {
  // The banner is the full model's: callers match it to tell that EM ran.
  if (rules.debug > 0) banner("GMM.learn");
  FamilyMixture model(X, Xval, N, Nval, K, p, pi, mu, cov, lambda);
  FamilySnapshot snap(model.validating(), cov.family, K, p, false);
  return run_em(model, snap, rules, kMixtureTexts, options, report);
}

}  // namespace quorvel

extern "C" {

void qv_gmm_family_learn(double* X, double* Xval, int* pN, int* pNval, int* pK, int* pp, int* family,
                         double* mu_init, double* cov_init, double* pi_init, double* lambda,
                         double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug,
                         double* pi_out, double* mu_out, double* cov_out, int* status, int* threads,
                         int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                         int* trace_cap, int* n_trace, int* n_val_trace, int* progress,
                         int* rule) {
  *iterations = 0;
  *n_trace = *n_val_trace = 0;
  *stop_reason = QV_STOP_FAILED;
  // The full family has its own learner (qv_gmm_learn); anything else unknown.
  if (!quorvel::known_family(*family) || *family == 0) {
    *status = 4;  // nothing is read or written
    return;
  }
  const int N = *pN, K = *pK, p = *pp;
  const Family f = static_cast<Family>(*family);
  quorvel::OwnedMatrix mu(K, p);
  quorvel::OwnedCovariances cov(f, K, p);
  quorvel::OwnedRows Xm(N, p);
  cp_vec_mat(K, p, mu_init, mu.get());
  cov.from_host(cov_init);
  cp_vec_vec(K, pi_init, pi_out);  // the learner updates the weights in the caller's output
  cp_vec_mat(N, p, X, Xm.get());
  const int Nval = *pNval > 0 ? *pNval : 0;
  quorvel::OwnedRows Xvalm(Nval > 0 ? Nval : -1, p);
  if (Nval > 0) cp_vec_mat(Nval, p, Xval, Xvalm.get());
  quorvel::HostReport host(threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace,
                           n_val_trace);
  host.options.rule = *rule;
  quorvel::WatchedFit fit{*progress};
  quorvel::watch(host.options, fit);
  const quorvel::StopRules rules{*tol, *LLstop, *min_iter, *max_iter, *debug};
  *status = quorvel::gmm_family_learn(Xm.get(), Xvalm.get(), N, Nval, K, p, pi_out, mu.get(), cov.get(),
                                      *lambda, rules, host.options, &host.report);
  cp_mat_vec(K, p, mu.get(), mu_out);  // whatever the status
  cov.to_host(cov_out);
  host.write();
}

void qv_gmm_family_resp(double* X, double* mu, int* family, double* cov, double* pi, int* pN, int* pp,
                        int* pK, double* resp, double* logdens, int* status, int* flags) {
  if (!quorvel::known_family(*family)) {
    *status = 4;
    return;
  }
  const int N = *pN, p = *pp, K = *pK;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedCovariances covm(static_cast<Family>(*family), K, p);
  quorvel::OwnedRows respm(N, K);
  cp_vec_mat(N, p, X, Xm.get());
  cp_vec_mat(K, p, mu, mum.get());
  covm.from_host(cov);
  cp_vec_mat(N, K, resp, respm.get());  // a rejected covariance hands the caller's values back
  *status = quorvel::family_resp(Xm.get(), mum.get(), covm.get(), pi, N, p, K, respm.get(), logdens, flags);
  cp_mat_vec(N, K, respm.get(), resp);
}

}  // extern "C"
