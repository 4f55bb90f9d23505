// Conjugate priors for MAP estimation: the normal-inverse-Wishart (or inverse
// gamma) prior of the Gaussian components and states, the Dirichlet priors of
// the weights, initial probabilities and transition rows; their M-step terms
// and log densities. Package-only: the exported learners never take one.
#ifndef QUORVEL_LEARN_PRIOR_HPP
#define QUORVEL_LEARN_PRIOR_HPP

#include "density/family.hpp"

namespace quorvel {

// A prior on the parameters of one fit, with mclust's parametrisation
// (Fraley and Raftery 2007): the mean of component k given its covariance is
// normal, mean `mean`, covariance Sigma_k / kappa (no mean prior when kappa is
// 0); the covariance is inverse Wishart with `nu` degrees of freedom and scale
// matrix `scale` (full and tied: p x p, row-major), and for the diag and
// spherical families each variance is inverse gamma with shape nu / 2 and
// scale s / 2 (diag: s = scale[j], p of them; spherical: s = scale[0]). The
// weights (and an HMM's initial probabilities) are Dirichlet with every
// parameter `alpha`, each row of the transitions Dirichlet with
// `alpha_transitions`, and each state's component weights of mixture
// emissions Dirichlet with `alpha_components`; all at least 1.
struct MapPrior {
  int family = 0;  // the family code the scale is shaped for
  int p = 0;
  double kappa = 0.0, nu = 0.0;
  const double* mean = nullptr;
  const double* scale = nullptr;
  double alpha = 1.0, alpha_transitions = 1.0, alpha_components = 1.0;
};

// --- The M-step with the prior, applied after the family's sums.
//
// Every component k (of total n = its summed responsibility, mean sums
// already divided into ybar = the maximum-likelihood mean, scatter W around
// ybar) becomes, with d = ybar - mean, c = (kappa * n) / (n + kappa) and m = 1
// with a mean prior (kappa > 0), else 0:
//   mean:      (n * ybar_j + kappa * mean_j) / (n + kappa)
//   full:      S_ab = ((scale_ab + (c * d_a) * d_b) + W_ab) / (nu + n + p + 1 + m)
//   diag:      v_j = ((scale_j + (c * d_j) * d_j) + W_jj) / (nu + n + 2 + m)
//   spherical: v = ((scale + c * (sum_j d_j * d_j)) + (sum_j W_jj)) / (nu + n p + 2 + m p)
//   tied:      S_ab = (scale_ab + sum_k (c_k * d_ka) * d_kb) + T_ab) / (nu + N + p + 1 + m K)
// each sum ascending from +0.0 (the tied one over k, then T the pooled
// scatter, symmetric as tied_scatter mirrors it), each denominator summed left to right as written; mclust's MAP
// M-step for its models VVV, VVI, VII and EEE.

// Component k's covariance S (p x p) from its total n, its mean ybar and its
// scatter W (W[a * ldw + b]); the mean is not changed.
void map_full_covariance(const MapPrior& m, double n, const double* ybar, const double* W, long long ldw_row,
                         long long ldw_col, Matrix S);
// The posterior means of the first `fitted` components, in place (ybar in, MAP mean out).
void map_means(const MapPrior& m, int fitted, int p, const double* tot, Matrix mu);
// diag and spherical from each component's diagonal scatter D (fitted x p).
void map_diag_variances(const MapPrior& m, int fitted, int p, const double* D, const double* tot, Matrix mu,
                        Matrix var);
void map_spherical_variances(const MapPrior& m, int fitted, int p, const double* D, const double* tot, Matrix mu,
                             Matrix var);
// tied from the pooled scatter T (p x p, row-major) of N points.
void map_tied_covariance(const MapPrior& m, int K, int p, int N, const double* T, const double* tot, Matrix mu,
                         Matrix S);

// The diag, spherical or tied covariances of family_m_step with the prior:
// the family's scatter around the maximum-likelihood means mu (diag_scatter
// or tied_scatter, threads as there), the MAP covariances and means above,
// then the shrinkage as the family applies it. Tied with a component lost
// (fitted < K) leaves the covariance as it is, as without a prior.
void map_family_covariances(const MapPrior& m, const WeightedPoints& pts, int K, int fitted, int p, Matrix mu,
                            const double* tot, double lambda, const Covariances& cov, int threads);

// w[k] (the totals) become the MAP weights: (w[k] + (alpha - 1)), then
// scaled by the reciprocal of their sum in order from +0.0.
void map_weights(int K, double alpha, double* w);

// --- Log densities (natural logarithms, every constant included).
//
// The prior's log density at the parameters: the K components' normal and
// inverse-Wishart (or inverse-gamma) terms in component order, then the
// Dirichlet of the weights; an HMM adds its transition rows in row order.
// Normal mean: -(p/2) log(2 pi) + (p/2) log kappa - (1/2) log|Sigma| - (kappa/2) q,
// q the form of the mean's distance from `mean` under Sigma^-1; inverse
// Wishart: (nu/2) log|scale| - (nu p/2) log 2 - log Gamma_p(nu/2) - ((nu + p +
// 1)/2) log|Sigma| - (1/2) tr(scale Sigma^-1); inverse gamma of v: a log b -
// log Gamma(a) - (a + 1) log v - b / v (a = nu/2, b = s/2); Dirichlet:
// log Gamma(K alpha) - K log Gamma(alpha) + (alpha - 1) sum log w_k (the sum
// left out for alpha = 1). Determinants and inverses through a Cholesky factor
// written out here. NaN when a covariance is not positive definite.
double map_log_prior(const MapPrior& m, int K, int p, const double* w, Matrix A, Matrix mu, const Covariances& cov);
// Its two parts: the Gaussian components' terms, and the Dirichlet ones (A null for a mixture).
double map_log_prior_gaussian(const MapPrior& m, int K, int p, Matrix mu, const Covariances& cov);
double map_log_prior_dirichlet(const MapPrior& m, int K, const double* w, Matrix A);

// The prior's defaults from the data, mclust's defaultPrior(): the column
// means (each a sum over the rows in order from +0.0, then / N) and the
// sample covariance V (sum over rows of (x_a - mean_a) * (x_b - mean_b) in
// order, / (N - 1)); the scale for K components, f = (1 / K)^(2 / p):
// full and tied f * V (f * diag(V) when N <= p); diag and spherical one number,
// (f * (V_11 + ... + V_pp)) / p. X is the host's N x p column-major matrix;
// scale receives p x p (column-major) or 1 number.
void map_defaults(const double* X, int N, int p, int K, int family, bool want_mean, bool want_scale, double* mean,
                  double* scale);

// Whether S (p x p) is symmetric positive definite by the Cholesky factor of map_log_prior.
bool map_positive_definite(int p, const double* S);

}  // namespace quorvel

#endif  // QUORVEL_LEARN_PRIOR_HPP
