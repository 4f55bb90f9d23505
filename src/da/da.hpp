// What LDA and QDA training share: the start of the host entries, the class means, and the two cores.
#ifndef QUORVEL_DA_HPP
#define QUORVEL_DA_HPP

#include "toolkit/internal.hpp"

namespace quorvel {

// Class labels index the class arrays directly, so one outside 1..K would
// write past them into the caller's memory: the trainers check every label
// before any work.
inline bool labels_in_range(int N, int K, const int* labels) {
  for (int t = 0; t < N; ++t)
    if (labels[t] < 1 || labels[t] > K) return false;
  return true;
}

// Class counts, priors (count / N) and means (the observations of each class
// summed in observation order, then times the reciprocal of the count), as
// both trainers compute them. A class with no observations gets prior 0 and a
// NaN mean (0 times 1/0). X is N x p, mean K x p, count and prior hold K.
inline void class_means(int N, int p, int K, const int* labels, Matrix X, int* count, Matrix mean,
                        double* prior) {
  for (int k = 0; k < K; ++k) {
    count[k] = 0;
    cp_const_vec(p, 0.0, mean[k]);
  }
  for (int t = 0; t < N; ++t) {
    const int c = labels[t] - 1;
    count[c] += 1;
    add_vec_vec(p, 1.0, 1.0, mean[c], X[t], mean[c]);
  }
  for (int k = 0; k < K; ++k) {
    prior[k] = static_cast<double>(count[k]) / static_cast<double>(N);
    mult_const_vec(p, 1.0 / static_cast<double>(count[k]), mean[k]);
  }
}

// The start both trainers' host entries share: the banner at debug > 0
// (routine "LDA.train" or "QDA.train"), then false when there is nothing to
// train: no class (nothing written) or a label outside 1..K (*status = QV_DA_BAD_LABEL).
inline bool start_training(const char* routine, int debug, int N, int K, const int* labels, int* status) {
  if (debug > 0) banner(routine);
  if (K <= 0) return false;
  if (!labels_in_range(N, K, labels)) {
    *status = QV_DA_BAD_LABEL;
    return false;
  }
  return true;
}

// LDA on the N x p X with labels in 1..K (K >= 1): prior[K] and the pooled
// covariance sigma (p x p, divisor N - K, shrunk by lambda); then 0 with the
// means mu (K x p) and coefficients coef (K x (p + 1)), or 1 when sigma
// cannot be inverted, with mu and coef unwritten. X is overwritten with each
// observation's residual from its class mean. Up to `threads` workers; the
// same bits for any count.
int lda_train(Matrix X, const int* labels, int N, int p, int K, double lambda, Vector prior, Matrix sigma,
              Matrix mu, Matrix coef, int threads = 1);

// QDA on the N x p X with labels in 1..K (K >= 1): prior[K] and score_const[K];
// then 0 with the means mu (K x p), covariances sigma and inverses sigma_inv
// (K x p x p), or 1 with the first class that cannot be inverted (0-based) in
// *fail_class and mu, sigma and sigma_inv holding unfinished work. X is
// overwritten with each observation's residual from its class mean. Up to
// `threads` workers; the same bits for any count.
int qda_train(Matrix X, const int* labels, int N, int p, int K, double lambda, Vector prior, Vector score_const,
              Matrix mu, Array3 sigma, Array3 sigma_inv, int* fail_class, int threads = 1);

// What qv_qda_train_threads gives (without printing) for the column-major N x p
// X, read in place on one thread instead of through a row-major copy.
void qda_train_host(double* X, int* labels, int N, int p, int K, double lambda, double* prior, double* mu,
                    double* sigma, double* sigma_inv, double* score_const, int* status, int* fail_class,
                    int threads);

}  // namespace quorvel

#endif  // QUORVEL_DA_HPP
