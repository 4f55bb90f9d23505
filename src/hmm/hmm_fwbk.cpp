// The scaled forward-backward pass of one sequence, and its host entry.
#include "toolkit/internal.hpp"

extern "C" {

int HMM_fwbk(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p,
             Matrix alpha, Matrix beta, double* scale, Matrix gamma, Array3 xi) {
  // The passes need a row 0 and a row T-1; a shorter sequence has neither.
  if (T < 1) return 3;
  quorvel::OwnedVector scratch(K);
  quorvel::OwnedMatrix B(T, K);
  int unreported_state;
  if (HMM_obs(X, pi, A, mu, sigma, T, K, p, B.get(), &unreported_state) != 0) return 1;
  // Every step is tested before any output is touched, so a failure writes nothing.
  for (int t = 0; t < T; ++t)
    if (vec_sum(K, B[t]) == 0.0) return 2;  // no state can emit observation t

  Vector v = scratch.get();
  // Forward: each row is normalised by the reciprocal of its sum, which is its scale factor.
  mult_vec_vec(K, pi, B[0], alpha[0]);
  scale[0] = 1.0 / vec_sum(K, alpha[0]);
  mult_const_vec(K, scale[0], alpha[0]);
  for (int t = 1; t < T; ++t) {
    mult_mat_mat(1, K, K, alpha + (t - 1), A, &v);  // the previous row times A
    mult_vec_vec(K, v, B[t], alpha[t]);
    scale[t] = 1.0 / vec_sum(K, alpha[t]);
    mult_const_vec(K, scale[t], alpha[t]);
  }

  // Backward, multiplied by the forward pass's factors so both live on one scale.
  cp_const_vec(K, scale[T - 1], beta[T - 1]);
  for (int t = T - 2; t >= 0; --t) {
    mult_vec_vec(K, beta[t + 1], B[t + 1], v);
    mult_mat_vec(K, K, A, v, beta[t]);
    mult_const_vec(K, scale[t], beta[t]);
  }

  for (int t = 0; t < T; ++t) {
    mult_vec_vec(K, alpha[t], beta[t], gamma[t]);
    mult_const_vec(K, 1.0 / vec_sum(K, gamma[t]), gamma[t]);
  }

  // The scaling already makes each xi[t] sum to 1, so it is not normalised again.
  for (int t = 0; t + 1 < T; ++t) {
    mult_vec_vec(K, B[t + 1], beta[t + 1], v);
    for (int i = 0; i < K; ++i) {
      mult_vec_vec(K, A[i], v, xi[t][i]);
      mult_const_vec(K, alpha[t][i], xi[t][i]);
    }
  }
  return 0;
}

void HMMfwbkR(double* X, double* pi, double* A, double* mu, double* sigma, int* pT, int* pK,
              int* pp, double* alpha, double* beta, double* scale, double* gamma, double* xi,
              int* status) {
  const int T = *pT, K = *pK, p = *pp;
  quorvel::OwnedMatrix Xm(T, p);
  quorvel::OwnedMatrix Am(K, K);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 sigmam(K, p, p);
  quorvel::OwnedMatrix alpham(T, K);
  quorvel::OwnedMatrix betam(T, K);
  quorvel::OwnedMatrix gammam(T, K);
  quorvel::OwnedArray3 xim(T - 1, K, K);
  cp_vec_mat(T, p, X, Xm.get());
  cp_vec_mat(K, K, A, Am.get());
  cp_vec_mat(K, p, mu, mum.get());
  cp_vec_3D(K, p, p, sigma, sigmam.get());
  // A failed call writes nothing: the outputs then go back exactly as the caller passed them.
  cp_vec_mat(T, K, alpha, alpham.get());
  cp_vec_mat(T, K, beta, betam.get());
  cp_vec_mat(T, K, gamma, gammam.get());
  cp_vec_3D(T - 1, K, K, xi, xim.get());
  *status = HMM_fwbk(Xm.get(), pi, Am.get(), mum.get(), sigmam.get(), T, K, p, alpham.get(),
                     betam.get(), scale, gammam.get(), xim.get());
  cp_mat_vec(T, K, alpham.get(), alpha);
  cp_mat_vec(T, K, betam.get(), beta);
  cp_mat_vec(T, K, gammam.get(), gamma);
  cp_3D_vec(T - 1, K, K, xim.get(), xi);
}

}  // extern "C"
