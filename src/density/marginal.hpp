// Gaussian densities of the observed coordinates of incomplete rows: missingness patterns, the marginal Gaussian of
// each pattern's observed block, and the conditional moments of its missing block (the incomplete-data E-step).
#ifndef QUORVEL_DENSITY_MARGINAL_HPP
#define QUORVEL_DENSITY_MARGINAL_HPP

#include "density/family.hpp"

#include <vector>

namespace quorvel {

// Whether any of the n doubles is NaN: the host's missing value (R's NA is a
// NaN). Callers that must tell NA from other NaNs do so before the library.
bool any_missing(long long n, const double* x);

// The missingness patterns of n rows of p coordinates, a coordinate missing
// when it is NaN. Patterns are numbered in the order of their first row (row
// 0's pattern is 0), so they depend only on the rows and their order. For
// pattern t: obs(t) its observed coordinates ascending, then its missing ones
// ascending (n_obs(t) of the first).
class MissingPatterns {
 public:
  MissingPatterns(Matrix X, int n, int p);
  int count() const { return static_cast<int>(n_obs_.size()); }
  int of_row(int i) const { return row_[static_cast<size_t>(i)]; }
  int n_obs(int t) const { return n_obs_[static_cast<size_t>(t)]; }
  const int* obs(int t) const { return &index_[static_cast<size_t>(t) * p_]; }
  const int* mis(int t) const { return obs(t) + n_obs(t); }
  int p() const { return p_; }
  // The missing values of all the rows, and of the rows before row i.
  long long missing_values() const { return missing_; }
  long long missing_before(int i) const { return before_[static_cast<size_t>(i)]; }

 private:
  int p_;
  long long missing_ = 0;
  Buffer<int> row_, n_obs_, index_;
  Buffer<long long> before_;
};

// Component k's full p x p covariance (row-major) from a family's parameters:
// the full family's own, the diag variances on the diagonal, the spherical
// variance on the diagonal, or the tied covariance.
void full_covariance(const Covariances& cov, int k, int p, double* S);

// For each pattern t and component k, with S the component's covariance and
// o, m the pattern's observed and missing coordinates:
//   U = R^-1 for S_oo = R'R (tied_prepare's factor and order), so S_oo^-1 = U U';
//   logc = -0.5 (n_o log(2 pi) + 2 sum log R_jj) (tied_prepare's constant);
//   with conditionals, W = S_mo U (m x o: W[a][b] = sum over l of S[m_a][o_l] * U[l][b],
//   ascending l from +0.0) and C = S_mm - W W' (C[a][b] = S[m_a][m_b] - (the sum over l
//   of W[a][l] * W[b][l], ascending l from +0.0)): the conditional mean of the missing
//   block given the observed one is mu_m + W z with z = U'(x_o - mu_o), its covariance C.
// A row's log density is logc - 0.5 q, q = the sum of z_j * z_j ascending from +0.0 (0 for a row with nothing
// observed: density 1), z_j = the sum over l <= j of d_l * U[l][j] ascending from +0.0, d = x_o - mu_o.
// For the diag and spherical families U is diagonal: z_j = d_j * U[j][j] (the same value: the other terms are
// zeros added to +0.0), W = 0 and C the diagonal of the missing variances, so the conditional mean of a missing
// coordinate is its mean; their densities and M-steps take these O(p) forms.
class MarginalGaussians {
 public:
  MarginalGaussians(const MissingPatterns& pat, int K);
  // 0, or the first component (from 1) whose observed block of some pattern is
  // not positive definite, the constants then unusable.
  int prepare(const Covariances& cov, int p, bool conditionals);
  // The log density of the observed coordinates of x (a row of pattern t) under component k of mean mu; z (2 p
  // doubles of scratch) gets the whitened residuals.
  double log_density(int t, int k, const double* x, const double* mu, double* z) const;
  // C of pattern t and component k: m x m, row-major, m = p - n_obs(t).
  const double* conditional_covariance(int t, int k) const { return C_.data() + off_C_[slot(t, k)]; }
  bool diagonal() const { return diagonal_; }
  // The factors of pattern t's observed block for the components of lane
  // group q (kLanes of them, zeros past K): entry (j, l), l <= j, of U' at
  // [(j o + l) kLanes + lane], and their constants at [lane].
  const double* group_factor(int t, int q) const { return Ug_.data() + off_Ug_[static_cast<size_t>(t) * G_ + q]; }
  const double* group_constant(int t, int q) const { return &logcg_[(static_cast<size_t>(t) * G_ + q) * kLanes]; }
  // W of pattern t for lane group q (after a prepare with conditionals):
  // entry (a, l) at [(a o + l) kLanes + lane].
  const double* group_regression(int t, int q) const { return Wg_.data() + off_Wg_[static_cast<size_t>(t) * G_ + q]; }
  int groups() const { return G_; }

 private:
  size_t slot(int t, int k) const { return static_cast<size_t>(t) * K_ + k; }
  const MissingPatterns& pat_;
  int K_, G_;
  bool diagonal_ = false;
  Buffer<double> U_, W_, C_, logc_, Ug_, logcg_, Wg_;
  Buffer<size_t> off_U_, off_W_, off_C_, off_Ug_, off_Wg_;
};

// The marginal E-step of a mixture over n rows with missing values, in log
// space: pi rescaled by the reciprocal of its sum (as every E-step), then for
// each row l_k = log(pi_k) + log density_k (component order), M = max l_k,
// s = sum over k of exp(l_k - M) (component order, from +0.0), logdens = M +
// log(s) and resp_k = exp(l_k - M) / s. A row with nothing observed has
// density 1: logdens 0 and resp_k = pi_k. 0; 1 with flags[0] the rejected
// component (from 1, resp and logdens untouched); 2 when a row's every l_k is
// -inf (resp row 0, logdens -inf, its flag 1). Each row's values are its own:
// up to `threads` workers take runs of rows, with the same bits.
int marginal_resp(Matrix X, int n, int p, int K, Matrix mu, const Covariances& cov, Vector pi, Matrix resp,
                  double* logdens, int* flags, int threads);
// The same over rows row0..row0+n-1 of the rows whose patterns `pat` holds
// (X their first), with `g` for the factors.
// With prepared false, g keeps the factors of an earlier call with the same
// covariances (the later blocks of one pass).
int marginal_resp_of(const MissingPatterns& pat, MarginalGaussians& g, int row0, Matrix X, int n, int p, int K,
                     Matrix mu, const Covariances& cov, Vector pi, Matrix resp, double* logdens, int* flags,
                     int threads, bool prepare = true);

// The incomplete-data M-step of K components (or states) over the N rows of
// X with weights resp, from the parameters (mu, cov) that `g` was prepared
// with (conditionals included): gmm/gmm_missing.cpp's component_sums for each
// component (split between up to `threads` workers, each in row order), the
// totals into `totals`, the new means into mu and the family's covariances
// into cov. With stop_at_empty the components from the first one of zero
// total on are left as they were (a mixture's rule); returns the number
// updated.
// filled_scratch, when given, keeps the filled-in coordinates' array from
// one call to the next over the same rows.
int missing_m_step(const MissingPatterns& pat, const MarginalGaussians& g, Matrix X, int N, int p, Matrix resp, int K,
                   Vector totals, Matrix mu, const Covariances& cov, double lambda, bool stop_at_empty, int threads,
                   Buffer<double>* filled_scratch = nullptr);

class HostReport;

// qv_learn_gmm's arguments when a training or validation row has a missing
// value (for any family): the mixture's EM over the marginal E-step and the
// exact incomplete-data M-step (gmm/gmm_missing.cpp), the report written.
// False, with nothing read or written, when no value is missing.
bool learn_gmm_missing(HostReport& rep, double* X, double* Xval, int* N, int* Nval, int* K, int* p, int* family,
                       double* mu_init, double* cov_init, double* pi_init, double* lambda, double* tol,
                       double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
                       double* cov_out, int* status);

}  // namespace quorvel

#endif  // QUORVEL_DENSITY_MARGINAL_HPP
