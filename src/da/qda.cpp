// Quadratic discriminant analysis: training per class, and classification with the trained model.
#include "toolkit/internal.hpp"

#include <cmath>

extern "C" {

void QDAtrain(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
              double* prior, double* mu, double* sigma, double* sigma_inv, double* score_const,
              int* status, int* fail_class) {
  const int N = *pN, p = *pp, K = *pK;
  const double lambda = *plambda;
  if (*pdebug > 0) quorvel::out("Currently running C version of the QDA.train code\n");
  if (K <= 0) return;  // no class: there is nothing to write
  if (!quorvel::labels_in_range(N, K, labels)) {
    *status = 2;  // a label outside 1..K
    return;
  }

  quorvel::OwnedInts count(K);
  quorvel::OwnedMatrix Xm(N, p);
  quorvel::OwnedMatrix mean(K, p);
  quorvel::OwnedArray3 S(K, p, p);
  quorvel::OwnedArray3 Sinv(K, p, p);
  cp_vec_mat(N, p, X, Xm.get());

  for (int k = 0; k < K; ++k) {
    count[k] = 0;
    cp_const_vec(p, 0.0, mean[k]);
    for (int a = 0; a < p; ++a) cp_const_vec(p, 0.0, S[k][a]);
  }
  for (int t = 0; t < N; ++t) {
    const int c = labels[t] - 1;
    count[c] += 1;
    add_vec_vec(p, 1.0, 1.0, mean[c], Xm[t], mean[c]);
  }
  // A class with no observations gets prior 0 and a NaN mean (0 times 1/0).
  for (int k = 0; k < K; ++k) {
    prior[k] = static_cast<double>(count[k]) / static_cast<double>(N);
    mult_const_vec(p, 1.0 / static_cast<double>(count[k]), mean[k]);
  }
  // One pass in observation order: each class's scatter takes its terms in index order.
  for (int t = 0; t < N; ++t) {
    const int c = labels[t] - 1;
    add_vec_vec(p, 1.0, -1.0, Xm[t], mean[c], Xm[t]);
    Matrix Sc = S[c];
    const double* x = Xm[t];
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) Sc[a][b] = x[a] * x[b] + Sc[a][b];
  }
  // A division per entry; one observation gives 0/0 and no observation divides by -1.
  for (int k = 0; k < K; ++k) {
    const double d = static_cast<double>(count[k] - 1);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) S[k][a][b] = S[k][a][b] / d;
  }
  // Strictly positive: zero, negative and NaN weights leave the covariances as they are.
  if (lambda > 0) {
    const double keep = 1 - lambda;
    for (int k = 0; k < K; ++k) {
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) S[k][a][b] = keep * S[k][a][b];
      for (int a = 0; a < p; ++a) S[k][a][a] = S[k][a][a] + lambda;
    }
  }
  // Every constant is written before any inversion, so a failed class still leaves them all.
  for (int k = 0; k < K; ++k) {
    const double log_prior = std::log(prior[k]);
    const double logdet = covmat_logdet(p, S[k]);
    score_const[k] = log_prior - 0.5 * logdet;
  }
  for (int k = 0; k < K; ++k) {
    *status = covmat_inverse(p, S[k], Sinv[k]);
    if (*status != 0) {
      *fail_class = k;  // 0-based; mu, sigma and sigma_inv stay as the caller passed them
      return;
    }
  }
  cp_mat_vec(K, p, mean.get(), mu);
  cp_3D_vec(K, p, p, S.get(), sigma);
  cp_3D_vec(K, p, p, Sinv.get(), sigma_inv);
}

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
