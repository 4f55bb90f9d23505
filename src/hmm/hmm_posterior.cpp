// State posteriors of one sequence without its pairwise posteriors: for the R package only.
// Fast path and order: those of HMM_fwbk (hmm/hmm_fwbk.cpp; qvref::forward_backward).
#include "toolkit/internal.hpp"
#include "hmm/passes.hpp"

#include "package.h"

extern "C" {

// HMM_fwbk's scale factors and state posteriors with its bits, for callers that
// want no pairwise posteriors: those of each step are only added into xi_sum
// (K x K, (i, j) at i + j*K, in increasing t), so a sequence of T steps needs
// no (T - 1) x K x K array. The forward and backward rows are scratch. A
// failed pass writes nothing but the status.
void qv_hmm_posterior(double* X, double* pi, double* A, double* mu, double* sigma, int* pT, int* pK,
                      int* pp, double* scale, double* gamma, double* xi_sum, int* status) {
  const int T = *pT, K = *pK, p = *pp;
  if (T < 1) {
    *status = QV_HMM_NO_STEPS;
    return;
  }
  quorvel::OwnedRows Xm(T, p);
  quorvel::OwnedMatrix Am(K, K), mum(K, p), xis(K, K);
  quorvel::OwnedArray3 sigmam(K, p, p);
  quorvel::OwnedRows alpha(T, K), beta(T, K), gam(T, K);
  quorvel::OwnedVector sc(T);
  cp_vec_mat(T, p, X, Xm.get());
  cp_vec_mat(K, K, A, Am.get());
  cp_vec_mat(K, p, mu, mum.get());
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  for (int i = 0; i < K; ++i) cp_const_vec(K, 0.0, xis[i]);
  quorvel::Emissions emissions(T, K, p, mum.get(), sigmam.get());
  quorvel::FwbkScratch scratch(T, K);
  *status = quorvel::forward_backward(Xm.get(), pi, Am.get(), T, K, emissions, scratch, alpha.get(), beta.get(),
                                      sc.get(), gam.get(), nullptr, xis.get());
  if (*status != QV_HMM_OK) return;
  cp_vec_vec(T, sc.get(), scale);
  cp_mat_vec(T, K, gam.get(), gamma);
  cp_mat_vec(K, K, xis.get(), xi_sum);
}

}  // extern "C"
