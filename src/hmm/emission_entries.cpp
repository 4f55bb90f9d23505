// The package's HMM entries for any covariance family, through the emission seam: the densities (linear or
// log), the state posteriors with the pairs' sums (the full family's too), the forward-backward pass
// with the pairs, and the filtered state probabilities of the forward pass alone.
#include "hmm/family_emissions.hpp"
#include "hmm/missing_emissions.hpp"
#include "hmm/passes.hpp"
#include "package.h"

namespace {

using quorvel::Covariances;
using quorvel::EmissionDensities;
using quorvel::Family;

// The host's sequence, means and covariances in the library's shapes, for
// body(X, mu, cov) on one family's emissions.
template <class Body>
void on_host(double* X, double* mu, int family, double* cov, int T, int K, int p, Body&& body) {
  quorvel::OwnedRows Xm(T, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedCovariances covm(static_cast<Family>(family), K, p);
  cp_vec_mat(T, p, X, Xm.get());
  cp_vec_mat(K, p, mu, mum.get());
  covm.from_host(cov);
  if (quorvel::any_missing(static_cast<long long>(T) * p, X)) {  // steps with missing values: marginal densities
    quorvel::MissingEmissions e(K, p, mum.get(), covm.get(), false);
    body(Xm.get(), static_cast<EmissionDensities&>(e));
    return;
  }
  quorvel::with_emissions(covm.get(), T, K, p, mum.get(), [&](EmissionDensities& e) { body(Xm.get(), e); });
}

// The scaled forward-backward pass of one sequence under one family's
// emissions, in the host's layouts: the scale factors, the state posteriors,
// and either the pairwise posteriors (xi, (T - 1) x K x K) or only their sums
// over the steps (xi_sum, K x K). A failed pass writes nothing but the status.
void scaled_pass(double* X, double* pi, double* A, double* mu, int family, double* cov, int T, int K, int p,
                 double* scale, double* gamma, double* xi, double* xi_sum, int* status, int threads) {
  if (!quorvel::known_family(family)) {
    *status = QV_UNKNOWN_FAMILY;
    return;
  }
  if (T < 1) {
    *status = QV_HMM_NO_STEPS;
    return;
  }
  quorvel::OwnedMatrix Am(K, K), xis(xi_sum != nullptr ? K : -1, K);
  quorvel::OwnedRows alpha(T, K), beta(T, K), gam(T, K);
  quorvel::OwnedArray3 xim(xi != nullptr ? T - 1 : -1, K, K);
  quorvel::OwnedVector sc(T);
  cp_vec_mat(K, K, A, Am.get());
  if (xi_sum != nullptr)
    for (int i = 0; i < K; ++i) cp_const_vec(K, 0.0, xis[i]);
  on_host(X, mu, family, cov, T, K, p, [&](Matrix Xm, EmissionDensities& e) {
    quorvel::FwbkScratch scratch(T, K);
    *status = quorvel::forward_backward(Xm, pi, Am.get(), T, K, e, scratch, alpha.get(), beta.get(), sc.get(),
                                        gam.get(), xim.get(), xis.get(), threads);
  });
  if (*status != QV_HMM_OK) return;
  cp_vec_vec(T, sc.get(), scale);
  cp_mat_vec(T, K, gam.get(), gamma);
  if (xi != nullptr) cp_3D_vec(T - 1, K, K, xim.get(), xi);
  if (xi_sum != nullptr) cp_mat_vec(K, K, xis.get(), xi_sum);
}

// The scaled forward pass of one sequence under one family's emissions, in
// the host's layouts: the scale factors and the normalised forward rows
// (T x K), the filtered state probabilities. Nothing but the status on a failure.
void filtered_pass(double* X, double* pi, double* A, double* mu, int family, double* cov, int T, int K, int p,
                   double* scale, double* filtered, int* status, int threads) {
  if (!quorvel::known_family(family)) {
    *status = QV_UNKNOWN_FAMILY;
    return;
  }
  if (T < 1) {
    *status = QV_HMM_NO_STEPS;
    return;
  }
  quorvel::OwnedMatrix Am(K, K);
  quorvel::OwnedRows alpha(T, K);
  quorvel::OwnedVector sc(T);
  cp_vec_mat(K, K, A, Am.get());
  on_host(X, mu, family, cov, T, K, p, [&](Matrix Xm, EmissionDensities& e) {
    quorvel::FwbkScratch scratch(T, K);
    *status = quorvel::forward_filter(Xm, pi, Am.get(), T, K, e, scratch, alpha.get(), sc.get(), threads);
  });
  if (*status != QV_HMM_OK) return;
  cp_vec_vec(T, sc.get(), scale);
  cp_mat_vec(T, K, alpha.get(), filtered);
}

}  // namespace

extern "C" {

void qv_hmm_family_obs(double* X, double* mu, int* family, double* cov, int* pT, int* pK, int* pp, int* log,
                       double* B, int* status, int* bad_state) {
  if (!quorvel::known_family(*family)) {
    *status = QV_UNKNOWN_FAMILY;
    return;
  }
  const int T = *pT, K = *pK, p = *pp;
  on_host(X, mu, *family, cov, T, K, p, [&](Matrix Xm, EmissionDensities& e) {
    *status = e.prepare();
    if (*status != QV_HMM_OK) {
      *bad_state = e.bad_state();
      return;  // nothing written
    }
    quorvel::OwnedRows Bm(T, K);
    if (*log != 0) e.fill_log(T, Xm, Bm.get());
    else e.fill(T, Xm, Bm.get(), false, 1);
    cp_mat_vec(T, K, Bm.get(), B);
  });
}

// HMM_fwbk's scale factors and state posteriors with its bits, for callers that
// want no pairwise posteriors: those of each step are only added into xi_sum
// (K x K, (i, j) at i + j*K, in increasing t), so a sequence of T steps needs
// no (T - 1) x K x K array. The forward and backward rows are scratch. A
// failed pass writes nothing but the status.
void qv_hmm_posterior(double* X, double* pi, double* A, double* mu, double* sigma, int* T, int* K, int* p,
                      double* scale, double* gamma, double* xi_sum, int* status) {
  scaled_pass(X, pi, A, mu, static_cast<int>(Family::full), sigma, *T, *K, *p, scale, gamma, nullptr, xi_sum, status,
              1);
}

void qv_hmm_family_posterior(double* X, double* pi, double* A, double* mu, int* family, double* cov, int* T, int* K,
                             int* p, double* scale, double* gamma, double* xi_sum, int* status) {
  scaled_pass(X, pi, A, mu, *family, cov, *T, *K, *p, scale, gamma, nullptr, xi_sum, status, 1);
}

void qv_hmm_family_fwbk(double* X, double* pi, double* A, double* mu, int* family, double* cov, int* T, int* K,
                        int* p, double* scale, double* gamma, double* xi, int* status, int* threads) {
  scaled_pass(X, pi, A, mu, *family, cov, *T, *K, *p, scale, gamma, xi, nullptr, status, *threads);
}

void qv_hmm_family_filtered(double* X, double* pi, double* A, double* mu, int* family, double* cov, int* T, int* K,
                            int* p, double* scale, double* filtered, int* status, int* threads) {
  filtered_pass(X, pi, A, mu, *family, cov, *T, *K, *p, scale, filtered, status, *threads);
}

}  // extern "C"
