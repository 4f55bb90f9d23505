// The log-likelihood of one sequence by the scaled forward pass.
// Fast path: the forward pass of hmm/hmm_fwbk.cpp; order: qvref::forward_backward and qvref::loglik,
// tests/reference/reference.hpp.
#include "toolkit/math.hpp"
#include "hmm/passes.hpp"
#include "learn/em.hpp"

#include <cmath>

namespace quorvel {

int sequence_loglik(Matrix X, Vector pi, Matrix A, int T, int K, EmissionDensities& emissions,
                    FwbkScratch& scratch, Matrix alpha, double* scale, double* loglik, const Poll* poll) {
  if (emissions.prepare() != QV_HMM_OK) return QV_HMM_REJECTED_COVARIANCE;
  Matrix B = scratch.B.get();
  if (poll != nullptr && poll->wanted() && T > kPollSteps) {
    // The same rows in segments, the poll between them.
    for (int t0 = 0; t0 < T; t0 += kPollSteps) {
      if (t0 > 0 && poll->stop()) return QV_LEARN_STOPPED;
      emissions.fill(T - t0 < kPollSteps ? T - t0 : kPollSteps, X + t0, B + t0, false, 1);
    }
    if (forward_pass_polled(T, K, pi, A, B, alpha, scale, scratch.v.get(), *poll) != 0) return QV_LEARN_STOPPED;
  } else {
    emissions.fill(T, X, B, false, 1);
    // HMM_fwbk's own forward pass, so the two agree bit for bit. A zero-density
    // step is not tested here: its infinite factor makes the result -Inf or NaN.
    forward_pass(T, K, pi, A, B, alpha, scale, scratch.v.get());
  }
  double ll = 0.0;
  for (int t = 0; t < T; ++t) ll = ll - quorvel::math_log(scale[t]);
  *loglik = ll;
  return QV_HMM_OK;
}

}  // namespace quorvel

extern "C" {

int HMM_LL(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p,
           double* loglik) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  quorvel::Emissions emissions(T, K, p, mu, sigma);
  if (T < 1) {
    // No step to run: the covariances are still checked, and the sum of no logs is 0.0.
    if (emissions.prepare() != QV_HMM_OK) return QV_HMM_REJECTED_COVARIANCE;
    *loglik = 0.0;
    return QV_HMM_OK;
  }
  quorvel::FwbkScratch scratch(T, K);
  quorvel::OwnedRows alpha(T, K);
  quorvel::OwnedVector scale(T);
  return quorvel::sequence_loglik(X, pi, A, T, K, emissions, scratch, alpha.get(), scale.get(), loglik);
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

}  // extern "C"
