// Quadratic discriminant analysis: classification with a trained model.
#include "toolkit/internal.hpp"

extern "C" {

void QDAtest(double* X, double* mu, double* sigma_inv, double* score_const, int* pN, int* pp,
             int* pK, int* labels) {
  const int N = *pN, p = *pp, K = *pK;
  quorvel::OwnedVector diff(p);
  quorvel::OwnedMatrix Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 Sinv(K, p, p);
  quorvel::OwnedMatrix score(N, K);
  cp_vec_mat(N, p, X, Xm.get());
  cp_vec_mat(K, p, mu, mum.get());
  cp_vec_3D(K, p, p, sigma_inv, Sinv.get());
  if (N <= 0) return;
  Vector d = diff.get();
  for (int t = 0; t < N; ++t) {
    for (int k = 0; k < K; ++k) {
      add_vec_vec(p, 1.0, -1.0, Xm[t], mum[k], d);
      // The full square, left to right: symmetry is not assumed.
      Matrix S = Sinv[k];
      double q = 0.0;
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) q = q + (S[a][b] * d[a]) * d[b];
      score[t][k] = q * (-0.5) + score_const[k];
    }
  }
  for (int t = 0; t < N; ++t) {
    labels[t] = 1;
    if (K < 1) continue;  // no class to score: the label stays 1
    double best = score[t][0];
    // Strictly greater: ties keep the lower class, and a NaN never wins.
    for (int k = 1; k < K; ++k) {
      if (score[t][k] > best) {
        best = score[t][k];
        labels[t] = k + 1;
      }
    }
  }
}

}  // extern "C"
