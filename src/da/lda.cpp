// Linear discriminant analysis: priors, class means, pooled covariance and discriminant coefficients.
#include "toolkit/internal.hpp"
#include "toolkit/paths.hpp"

#include <cmath>

namespace {

// S[a][b] = S[a][b] + x[a] * x[b] for every entry, added for each of the N
// rows of X in order: each entry is its own sum over the rows.
QV_INLINE void add_products_body(int N, int p, Matrix X, double* S) {
  for (int t = 0; t < N; ++t) {
    const double* x = X[t];
    for (int a = 0; a < p; ++a) quorvel::add_scaled(p, x[a], x, S + static_cast<long long>(a) * p);
  }
}
QV_PATHS(void, add_products, (int N, int p, Matrix X, double* S), (N, p, X, S))


}  // namespace

extern "C" {

void LDAtrain(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
              double* prior, double* mu, double* sigma, double* coef, int* status) {
  const int N = *pN, p = *pp, K = *pK;
  const double lambda = *plambda;
  if (*pdebug > 0) quorvel::out("Currently running C version of the LDA.train code\n");
  if (K <= 0) return;  // no class: there is nothing to write
  if (!quorvel::labels_in_range(N, K, labels)) {
    *status = 2;  // a label outside 1..K
    return;
  }

  quorvel::OwnedInts count(K);
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mean(K, p);
  quorvel::OwnedMatrix S(p, p);
  quorvel::OwnedMatrix coefm(K, p + 1);
  cp_vec_mat(N, p, X, Xm.get());

  quorvel::class_means(N, p, K, labels, Xm.get(), count.get(), mean.get(), prior);
  for (int t = 0; t < N; ++t) add_vec_vec(p, 1.0, -1.0, Xm[t], mean[labels[t] - 1], Xm[t]);

  // Every class counts in the divisor, even one without observations.
  const double divisor = static_cast<double>(N - K);
  // Each entry of the square is its own sum from +0.0: nothing is mirrored.
  quorvel::OwnedVector sums(p * p);
  cp_const_vec(p * p, 0.0, sums.get());
  add_products(N, p, Xm.get(), sums.get());
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) S[a][b] = sums[a * p + b] / divisor;
  // Strictly positive: zero, negative and NaN weights leave the covariance as it is.
  if (lambda > 0) {
    const double keep = 1 - lambda;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) S[a][b] = keep * S[a][b];
    for (int a = 0; a < p; ++a) S[a][a] = S[a][a] + lambda;
  }
  // The caller sees the covariance it asked for, whether or not it inverts.
  cp_mat_vec(p, p, S.get(), sigma);

  *status = covmat_inverse_inplace(p, S.get());
  if (*status != 0) return;  // singular covariance: mu and coef stay as the caller passed them

  for (int k = 0; k < K; ++k) {
    mult_mat_vec(p, p, S.get(), mean[k], coefm[k]);
    const double q = dot_vec_vec(p, mean[k], coefm[k]);
    coefm[k][p] = q * (-0.5) + std::log(prior[k]);
  }
  cp_mat_vec(K, p, mean.get(), mu);
  cp_mat_vec(K, p + 1, coefm.get(), coef);
}

}  // extern "C"
