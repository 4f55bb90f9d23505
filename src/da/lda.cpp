// Linear discriminant analysis: priors, class means, pooled covariance and discriminant coefficients.
#include "rhost.h"
#include "toolkit/internal.hpp"
#include "toolkit/lanes512.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/threads.hpp"

#include <cmath>

namespace {

// S[a][b] = S[a][b] + x[a] * x[b] for rows a0 <= a < a1 of the square, added
// for each of the N rows of X in order: each entry is its own sum over the rows.
template <bool Wide>
QV_INLINE void add_products_of(int N, int p, int a0, int a1, Matrix X, double* S) {
  for (int t = 0; t < N; ++t) {
    const double* x = X[t];
    for (int a = a0; a < a1; ++a) {
      if constexpr (Wide) quorvel::add_scaled8(p, x[a], x, S + static_cast<long long>(a) * p);
      else quorvel::add_scaled(p, x[a], x, S + static_cast<long long>(a) * p);
    }
  }
}
QV_INLINE void add_products_body(int N, int p, int a0, int a1, Matrix X, double* S) {
  add_products_of<false>(N, p, a0, a1, X, S);
}
QV_INLINE void add_products_body512(int N, int p, int a0, int a1, Matrix X, double* S) {
  add_products_of<true>(N, p, a0, a1, X, S);
}
QV_PATHS_512(void, add_products, (int N, int p, int a0, int a1, Matrix X, double* S),
             (N, p, a0, a1, X, S))

// LDAtrain with up to `threads` workers: the residuals split by observations,
// the pooled sums by rows of the square, every entry still summed over the
// observations in order.
void lda_train(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
               double* prior, double* mu, double* sigma, double* coef, int* status, int threads) {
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
  Matrix R = Xm.get();
  Matrix means = mean.get();
  quorvel::split_tasks(quorvel::worker_count(threads, N, 4096), N, [&](long long t0, long long t1, int) {
    for (long long t = t0; t < t1; ++t) add_vec_vec(p, 1.0, -1.0, R[t], means[labels[t] - 1], R[t]);
  });

  // Every class counts in the divisor, even one without observations.
  const double divisor = static_cast<double>(N - K);
  // Each entry of the square is its own sum from +0.0: nothing is mirrored.
  quorvel::OwnedVector sums(p * p);
  cp_const_vec(p * p, 0.0, sums.get());
  double* sum = sums.get();
  quorvel::split_tasks(quorvel::worker_count(threads, p, 1), p, [&](long long a0, long long a1, int) {
    add_products(N, p, static_cast<int>(a0), static_cast<int>(a1), R, sum);
  });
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

}  // namespace

extern "C" {

void LDAtrain(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
              double* prior, double* mu, double* sigma, double* coef, int* status) {
  lda_train(X, labels, pN, pp, pK, plambda, pdebug, prior, mu, sigma, coef, status, 1);
}

void qv_lda_train_threads(double* X, int* labels, int* N, int* p, int* K, double* lambda, int* debug,
                  double* prior, double* mu, double* sigma, double* coef, int* status, int* threads) {
  lda_train(X, labels, N, p, K, lambda, debug, prior, mu, sigma, coef, status, *threads);
}

}  // extern "C"
