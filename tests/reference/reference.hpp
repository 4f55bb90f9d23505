// The definition of every routine's arithmetic order: plain loops, one value
// at a time, that the library's vectorised kernels must match bit for bit.
//
// Each function below is the order its routine promises. A kernel may run many
// values side by side, in lanes, tiles, blocks or threads, but every value it
// produces is computed by the same operations, on the same operands in the
// same order, as here: every sum from +0.0 in the stated order, no fused
// multiply-add. The bit-identity tests compare each routine with its function
// here, and each fast kernel's comment names its twin.
//
// These loops use only the toolkit's plain services (covmat_inverse,
// covmat_det) or, where the code under test runs on the package's own math,
// the plain twin of its own factorisation (reference/factor.hpp), and never
// the routines they define.
#ifndef QUORVEL_TEST_REFERENCE_HPP
#define QUORVEL_TEST_REFERENCE_HPP

#include <vector>

#include "quorvel.h"
#ifdef QUORVEL_TEST_INTERNALS
#include "toolkit/math.hpp"
#else
#include <cmath>
#endif

namespace qvref {

// The exponential and logarithm of the loops below: those of the math the
// code under test runs with on this thread (toolkit/math.hpp), the platform's
// C library or the package's own correctly rounded qv_exp and qv_log, each
// checked on its own (the latter against MPFR); and the density's constant's
// power of 2 pi and the log-determinant likewise. A suite over the shared
// library, which shows only the exported routines, has the platform's.
#ifdef QUORVEL_TEST_INTERNALS
inline double ref_exp(double x) { return quorvel::math_exp(x); }
inline double ref_log(double x) { return quorvel::math_log(x); }
inline double ref_two_pi_power(int p) { return quorvel::math_two_pi_power(p); }
double lu_logdet(int p, Matrix S);
inline double ref_logdet(int p, Matrix S) {
  return quorvel::math_kind() == quorvel::MathKind::own ? lu_logdet(p, S) : quorvel::log_determinant(p, S);
}
#else
inline double ref_exp(double x) { return std::exp(x); }
inline double ref_log(double x) { return std::log(x); }
inline double ref_two_pi_power(int p) { return std::pow(6.283185307179586, p * 0.5); }
inline double ref_logdet(int p, Matrix S) { return covmat_logdet(p, S); }
#endif

// ---- The multivariate normal density (dmvnorm, GMM_resp, HMM_obs, the HMM emissions)

// One covariance made ready: its inverse S_inv (p x p, rows back to back) and
// the constant c = 1 / (pow(2 pi, p * 0.5) * sqrt(det S)), the determinant
// from covmat_det and the inverse from covmat_inverse (under the package's own
// math, from its own factorisation: ref_det, ref_inverse). false when dmvnorm
// rejects S (a zero, infinite or missing determinant, or no inverse).
struct Gaussian {
  std::vector<double> S_inv;
  double c = 0.0;
};
bool prepare(int p, Matrix S, Gaussian& g);

// The density of x: the residual d = x - mean; t[j] = sum over k ascending of
// d[k] * S_inv[k][j]; q = sum over j ascending of t[j] * d[j]; then
// exp(-q * 0.5) * c.
double density(int p, const double* x, const double* mean, const Gaussian& g);

// dmvnorm: the density of each of the N rows of X; 1 (dens untouched) for a rejected S.
int dmvnorm(int N, int p, Matrix X, const double* mean, Matrix S, double* dens);

// ---- Mixtures (GMM_resp, GMM_learn) --------------------------------------------

// GMM_resp: pi rescaled in place by the reciprocal of its sum (summed in
// component order); for each point, the weighted densities density * pi[k],
// their total in component order from +0.0, resp = weighted / total (a
// division per entry; 0 for a zero total, flagged 1), logdens = log(total).
// 1 at the first rejected component (flags[0] its number from 1), 2 when a
// total is zero, else 0.
int responsibilities(int N, int p, int K, Matrix X, Matrix mu, Array3 sigma, double* pi, Matrix resp,
                     double* logdens, int* flags);

// GMM_learn's M-step: for each component in order its total w = the sum over
// the points of resp[i][k], then (before any later component) its means
// sum_i X[i][j] * resp[i][k] divided by w, and each covariance entry (a, b) as
// its own sum over the points of (resp[i][k] * (X[i][a] - mu[a])) *
// (X[i][b] - mu[b]) divided by w, shrunk by shrink(). pi[k] = w unnormalised.
// pi[0] is set to 0.0 first; 3 (with the later components untouched) when there
// are no points or a total is exactly zero, else 0.
int m_step(int N, int p, int K, Matrix X, Matrix resp, double lambda, double* pi, Matrix mu, Array3 sigma);

// The weights by the reciprocal of their sum (summed in order from +0.0).
void normalise(int K, double* pi);

// The shrinkage toward the identity for lambda > 0: every entry times
// (1 - lambda), then lambda added to the diagonal.
void shrink(int p, double lambda, Matrix S);

// ---- Hidden Markov models (HMM_fwbk, HMM_LL, HMM_learn) ------------------------

// The emission densities B[t][k] of state k at step t.
int emissions(int T, int p, int K, Matrix X, Matrix mu, Array3 sigma, Matrix B);

// The scaled forward-backward pass on the densities B (T x K):
//   alpha[0][j] = pi[j] * B[0][j]; alpha[t][j] = (sum over i ascending of
//     alpha[t-1][i] * A[i][j]) * B[t][j]; scale[t] = 1 / (the row's sum in
//     state order); the row times scale[t];
//   beta[T-1][k] = scale[T-1]; beta[t][i] = (sum over j ascending of A[i][j] *
//     (beta[t+1][j] * B[t+1][j])) * scale[t];
//   gamma[t][k] = alpha * beta times the reciprocal of the row's sum;
//   xi[t][i][j] = (A[i][j] * (B[t+1][j] * beta[t+1][j])) * alpha[t][i], not
//     normalised again (xi may be null).
void forward_backward(int T, int K, const double* pi, Matrix A, Matrix B, Matrix alpha, Matrix beta,
                      double* scale, Matrix gamma, Array3 xi);

// HMM_LL from the scale factors: 0.0 minus log(scale[t]) for t ascending.
double loglik(int T, const double* scale);

// qv_hmm_forecast, one value at a time, on the library's row-pointer shapes:
// w = last; for each step s in order, states[s][j] = the sum over i ascending
// of w[i] * A[i][j] from +0.0, and w = states[s]; mean[s][a] = the sum over k
// ascending of w[k] * mu[k][a]; covariance[s][a][b] = (the sum over k
// ascending of w[k] * (sigma[k][a][b] + mu[k][a] * mu[k][b])) - mean[s][a] *
// mean[s][b].
void forecast(int K, int p, int h, const double* last, Matrix A, Matrix mu, Array3 sigma, Matrix states,
              Matrix mean, Array3 covariance);

// One Baum-Welch update of (pi, A, mu, sigma) over the sequences seqs[s] of
// len[s] steps: each sequence's posteriors under the current model, the
// totals (pi from each first step, state totals over every step, transition
// counts over every pair) sequence by sequence in increasing t; the means as
// sum of gamma * x over the stacked steps divided by the state total; the rows
// of A and pi times the reciprocal of their sums; each covariance entry (a, b)
// its own sum over the stacked steps of (d_a * d_b) * gamma, times the
// reciprocal of the state total. 0, or the status of a failed emission.
int baum_welch_update(const std::vector<Matrix>& seqs, const std::vector<int>& len, int K, int p, double* pi,
                      Matrix A, Matrix mu, Array3 sigma);

// ---- Discriminant analysis (LDAtrain, QDAtrain, QDAtest) ------------------------

// LDAtrain on the N x p X with labels 1..K: counts; each class mean summed
// over its observations in order, times the reciprocal of its count; prior =
// count / N; each pooled covariance entry (a, b) its own sum over the
// observations of (x_a - mean_a) * (x_b - mean_b), divided by N - K, shrunk by
// shrink(). Then the inverse (covmat_inverse) and, for each class, coef[k][i]
// = sum over j ascending of S_inv[i][j] * mean[k][j], and coef[k][p] = (sum
// over i ascending of mean[k][i] * coef[k][i]) * (-0.5) + log(prior[k]).
// 0, or 1 when the covariance cannot be inverted (coef unwritten).
int lda_train(int N, int p, int K, Matrix X, const int* labels, double lambda, double* prior, Matrix mean,
              Matrix sigma, Matrix coef);

// QDAtrain: the class means and priors as lda_train's; each class's scatter
// entry (a, b) summed over its observations in order, divided by count - 1,
// shrunk by shrink(); score_const[k] = log(prior[k]) - 0.5 * covmat_logdet;
// then the inverses in class order. 0, or 1 at the first class that cannot be
// inverted (its index, from 0, in *fail_class).
int qda_train(int N, int p, int K, Matrix X, const int* labels, double lambda, double* prior, Matrix mean,
              Array3 sigma, Array3 sigma_inv, double* score_const, int* fail_class);

// QDAtest in the host layout (X N x p, mu K x p, Sinv K x p x p, column-major):
// each score q * (-0.5) + sc[k], q the sum over a then b ascending, from +0.0,
// of (Sinv[k][a][b] * d_a) * d_b with d = x - mu_k; the label of the first
// strict maximum (1 when no class scores above the first, NaN included).
void qda_classify(int N, int p, int K, const double* X, const double* mu, const double* Sinv, const double* sc,
                  int* labels);

// ---- Model choice (the package's ICL) --------------------------------------------

// The MAP classification's entropy of N x K posteriors z (column-major): for
// each row in order its largest entry, the first of equal ones; the logs of
// those that are positive summed from +0.0 in row order; 0.0 minus the sum.
double classification_entropy(int N, int K, const double* z);

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_HPP
