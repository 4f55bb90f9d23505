// Quadratic discriminant analysis: training per class, and classification with the trained model.
// Fast path: this file; order: qvref::qda_train and qvref::qda_classify, tests/reference/reference.hpp.
#include "da/da.hpp"
#include "toolkit/lanes.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/shrinkage.hpp"

#include <cmath>

namespace {

// S[a][b] = x[a] * x[b] + S[a][b] for every entry: one observation's scatter.
// Reference twin: the class scatter of qvref::qda_train.
QV_INLINE void add_outer_body(int p, const double* x, Matrix S) {
  for (int a = 0; a < p; ++a) {
    const double xa = x[a];
    double* __restrict row = S[a];
    int b = 0;
    for (; b + 4 <= p; b += 4)
      quorvel::store_lanes(row + b, xa * QV_LANES(x + b) + QV_LANES(row + b));
    for (; b < p; ++b) row[b] = xa * x[b] + row[b];
  }
}
QV_PATHS(void, add_outer, (int p, const double* x, Matrix S), (p, x, S))


// Sixteen observations side by side, as four groups of four lanes.
constexpr int kPoints = 16;

// The label of each of the N observations in the flat column-major X. Every
// score is -0.5 times the full square (x - mu_k)' S_k (x - mu_k), summed left
// to right over a then b from +0.0 (symmetry is not assumed), plus the class
// constant; sixteen observations advance together. obs holds p x 16 doubles
// and score K x 16.
// Reference twin: qvref::qda_classify.
QV_INLINE void classify_body(int N, int p, int K, const double* X, const double* mu, Array3 Sinv,
              const double* score_const, int* labels, double* obs, double* score) {
  using quorvel::Lanes;
  for (int t0 = 0; t0 < N; t0 += kPoints) {
    const int n = N - t0 < kPoints ? N - t0 : kPoints;
    // Lanes past the last observation repeat it; their labels are not written.
    for (int a = 0; a < p; ++a)
      for (int l = 0; l < kPoints; ++l)
        obs[a * kPoints + l] = X[(t0 + (l < n ? l : n - 1)) + static_cast<long long>(a) * N];
    for (int k = 0; k < K; ++k) {
      Matrix S = Sinv[k];
      Lanes q0 = {}, q1 = {}, q2 = {}, q3 = {};
      for (int a = 0; a < p; ++a) {
        // The class mean sits at (k, a) of the flat K x p array.
        const double ma = mu[k + static_cast<long long>(a) * K];
        const double* oa = obs + a * kPoints;
        const Lanes da0 = QV_LANES(oa) - ma, da1 = QV_LANES(oa + 4) - ma,
                    da2 = QV_LANES(oa + 8) - ma, da3 = QV_LANES(oa + 12) - ma;
        const double* Sa = S[a];
        for (int b = 0; b < p; ++b) {
          const double mb = mu[k + static_cast<long long>(b) * K];
          const double* ob = obs + b * kPoints;
          const double sab = Sa[b];
          q0 = q0 + (sab * da0) * (QV_LANES(ob) - mb);
          q1 = q1 + (sab * da1) * (QV_LANES(ob + 4) - mb);
          q2 = q2 + (sab * da2) * (QV_LANES(ob + 8) - mb);
          q3 = q3 + (sab * da3) * (QV_LANES(ob + 12) - mb);
        }
      }
      double* out = score + k * kPoints;
      quorvel::store_lanes(out, q0 * (-0.5) + score_const[k]);
      quorvel::store_lanes(out + 4, q1 * (-0.5) + score_const[k]);
      quorvel::store_lanes(out + 8, q2 * (-0.5) + score_const[k]);
      quorvel::store_lanes(out + 12, q3 * (-0.5) + score_const[k]);
    }
    for (int l = 0; l < n; ++l) {
      int label = 1;
      if (K >= 1) {
        double best = score[l];
        // Strictly greater: ties keep the lower class, and a NaN never wins.
        for (int k = 1; k < K; ++k) {
          if (score[k * kPoints + l] > best) {
            best = score[k * kPoints + l];
            label = k + 1;
          }
        }
      }
      labels[t0 + l] = label;  // no class to score: the label stays 1
    }
  }
}
QV_PATHS(void, classify, (int N, int p, int K, const double* X, const double* mu, Array3 Sinv,
         const double* score_const, int* labels, double* obs, double* score), (N, p, K, X, mu, Sinv,
         score_const, labels, obs, score))


}  // namespace

namespace quorvel {

int qda_train(Matrix X, const int* labels, int N, int p, int K, double lambda, Vector prior, Vector score_const,
              Matrix mu, Array3 sigma, Array3 sigma_inv, int* fail_class) {
  OwnedInts count(K);
  class_means(N, p, K, labels, X, count.get(), mu, prior);
  for (int k = 0; k < K; ++k)
    for (int a = 0; a < p; ++a) cp_const_vec(p, 0.0, sigma[k][a]);
  // One pass in observation order: each class's scatter takes its terms in index order.
  for (int t = 0; t < N; ++t) {
    const int c = labels[t] - 1;
    add_vec_vec(p, 1.0, -1.0, X[t], mu[c], X[t]);
    add_outer(p, X[t], sigma[c]);
  }
  // A division per entry; one observation gives 0/0 and no observation divides by -1.
  for (int k = 0; k < K; ++k) {
    const double d = static_cast<double>(count[k] - 1);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) sigma[k][a][b] = sigma[k][a][b] / d;
    shrink_toward_identity(p, lambda, sigma[k]);
  }
  // Every constant is written before any inversion, so a failed class still leaves them all.
  for (int k = 0; k < K; ++k) {
    const double log_prior = std::log(prior[k]);
    const double logdet = covmat_logdet(p, sigma[k]);
    score_const[k] = log_prior - 0.5 * logdet;
  }
  for (int k = 0; k < K; ++k) {
    if (covmat_inverse(p, sigma[k], sigma_inv[k]) != QV_COV_OK) {
      *fail_class = k;
      return QV_DA_SINGULAR;
    }
  }
  return QV_DA_OK;
}

}  // namespace quorvel

extern "C" {

void QDAtrain(double* X, int* labels, int* pN, int* pp, int* pK, double* plambda, int* pdebug,
              double* prior, double* mu, double* sigma, double* sigma_inv, double* score_const,
              int* status, int* fail_class) {
  const int N = *pN, p = *pp, K = *pK;
  if (!quorvel::start_training("QDA.train", *pdebug, N, K, labels, status)) return;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 S(K, p, p);
  quorvel::OwnedArray3 Sinv(K, p, p);
  cp_vec_mat(N, p, X, Xm.get());
  *status = quorvel::qda_train(Xm.get(), labels, N, p, K, *plambda, prior, score_const, mum.get(), S.get(),
                               Sinv.get(), fail_class);
  if (*status != 0) return;  // fail_class is 0-based; mu, sigma and sigma_inv stay as the caller passed them
  cp_mat_vec(K, p, mum.get(), mu);
  cp_3D_vec(K, p, p, S.get(), sigma);
  cp_3D_vec(K, p, p, Sinv.get(), sigma_inv);
}

void QDAtest(double* X, double* mu, double* sigma_inv, double* score_const, int* pN, int* pp,
             int* pK, int* labels) {
  const int N = *pN, p = *pp, K = *pK;
  quorvel::OwnedArray3 Sinv(K, p, p);
  cp_vec_3D(K, p, p, sigma_inv, Sinv.get());
  if (N <= 0) return;
  // The points and means are read in the host's layout, without a working copy.
  quorvel::OwnedVector obs(p * kPoints);
  quorvel::OwnedVector score((K > 0 ? K : 0) * kPoints);
  classify(N, p, K, X, mu, Sinv.get(), score_const, labels, obs.get(), score.get());
}

}  // extern "C"
