// Linear discriminant analysis: priors, class means, pooled covariance and discriminant coefficients.
// Fast path: this file; order: qvref::lda_train, tests/reference/reference.hpp.
#include "toolkit/factor.hpp"
#include "toolkit/math.hpp"
#include "da/da.hpp"
#include "package.h"
#include "toolkit/lanes.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/shrinkage.hpp"
#include "toolkit/threads.hpp"

#include <cmath>

namespace {

// S[a][b] = S[a][b] + x[a] * x[b] for rows a0 <= a < a1 of the square (row a
// at S + (a - a0) p), added for each of the N rows of X in order: each entry
// is its own sum over the rows.
// Reference twin: the pooled scatter of qvref::lda_train.
// The rows of eight in one 512-bit register measured no faster than in two
// 256-bit ones (the pass is bound by reading the residuals), so the AVX-512
// path takes its rows four lanes at a time.
template <class L>
QV_INLINE void add_products_body(int N, int p, int a0, int a1, Matrix X, double* S) {
  typedef std::conditional_t<(L::width > quorvel::kLanes), quorvel::Path256, L> Rows;
  for (int t = 0; t < N; ++t) {
    const double* x = X[t];
    for (int a = a0; a < a1; ++a) quorvel::add_scaled<Rows>(p, x[a], x, S + static_cast<long long>(a - a0) * p);
  }
}
QV_PATHS(void, add_products, (int N, int p, int a0, int a1, Matrix X, double* S), (N, p, a0, a1, X, S))


}  // namespace

namespace quorvel {

int lda_train(Matrix X, const int* labels, int N, int p, int K, double lambda, Vector prior, Matrix sigma,
              Matrix mu, Matrix coef, int threads) {
  OwnedInts count(K);
  OwnedMatrix mean(K, p);
  class_means(N, p, K, labels, X, count.get(), mean.get(), prior);
  // The residuals split by observations, the pooled sums by rows of the square,
  // every entry still summed over the observations in order.
  Matrix means = mean.get();
  split_tasks(worker_count(threads, N, 4096), N, [&](long long t0, long long t1, int) {
    for (long long t = t0; t < t1; ++t) add_vec_vec(p, 1.0, -1.0, X[t], means[labels[t] - 1], X[t]);
  });

  // Every class counts in the divisor, even one without observations.
  const double divisor = static_cast<double>(N - K);
  // Each entry of the square is its own sum from +0.0: nothing is mirrored.
  OwnedVector sums(p * p);
  cp_const_vec(p * p, 0.0, sums.get());
  double* sum = sums.get();
  const int workers = worker_count(threads, p, 1);
  if (workers <= 1) {
    add_products(N, p, 0, p, X, sum);
  } else {
    // Each worker sums its rows in a block of its own, from +0.0 as the square
    // starts, and copies them across: rows of the square share cache lines,
    // which would bounce between the workers at every observation.
    split_ranges(workers, p, [&](long long a0, long long a1, int) {
      const int rows = static_cast<int>(a1 - a0);
      OwnedVector own(rows * p);
      cp_const_vec(rows * p, 0.0, own.get());
      add_products(N, p, static_cast<int>(a0), static_cast<int>(a1), X, own.get());
      cp_vec_vec(rows * p, own.get(), sum + a0 * p);
    });
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) sigma[a][b] = sums[a * p + b] / divisor;
  shrink_toward_identity(p, lambda, sigma);

  // The caller keeps the covariance it asked for, whether or not it inverts.
  OwnedMatrix S_inv(p, p);
  cp_mat_mat(p, p, sigma, S_inv.get());
  const int status = cov_inverse(p, S_inv.get(), S_inv.get());
  if (status != QV_COV_OK) return QV_DA_SINGULAR;

  for (int k = 0; k < K; ++k) {
    mult_mat_vec(p, p, S_inv.get(), mean[k], coef[k]);
    const double q = dot_vec_vec(p, mean[k], coef[k]);
    coef[k][p] = q * (-0.5) + math_log(prior[k]);
  }
  cp_mat_mat(K, p, mean.get(), mu);
  return QV_DA_OK;
}

}  // namespace quorvel

extern "C" {

void LDAtrain(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
              double* prior, double* mu, double* sigma, double* coef, int* status) try {
  const quorvel::Boundary boundary;
  const quorvel::PlatformScope platform;
  int one = 1;
  qv_lda_train_threads(X, labels, pN, pp, pK, plambda, pdebug, prior, mu, sigma, coef, status, &one);
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  *status = QV_NO_MEMORY;
}

void qv_lda_train_threads(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
                          double* prior, double* mu, double* sigma, double* coef, int* status,
                          int* threads) {
  const int N = *pN, p = *pp, K = *pK;
  if (!quorvel::start_training("LDA.train", *pdebug, N, K, labels, status)) return;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix S(p, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedMatrix coefm(K, p + 1);
  cp_vec_mat(N, p, X, Xm.get());
  *status = quorvel::lda_train(Xm.get(), labels, N, p, K, *plambda, prior, S.get(), mum.get(), coefm.get(),
                               *threads);
  cp_mat_vec(p, p, S.get(), sigma);
  if (*status != 0) return;  // mu and coef stay as the caller passed them
  cp_mat_vec(K, p, mum.get(), mu);
  cp_mat_vec(K, p + 1, coefm.get(), coef);
}

}  // extern "C"
