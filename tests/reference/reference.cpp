// The routines' arithmetic order, one value at a time (see reference.hpp).
#include "reference/reference.hpp"

#include "reference/factor.hpp"

#include <cmath>

namespace qvref {

// Evaluates Gaussian densities and builds mixture, hidden Markov and discriminant routines on them
// in plain loops. A covariance is first turned into an inverse and a constant, which the density
// evaluation then reuses for each point. Mixture responsibilities feed the M-step; for sequences,
// emission densities feed the scaled forward and backward passes, whose posteriors drive the
// Baum-Welch update. The two discriminant trainers share the class means and the shrinkage step.
// Covariances that cannot be prepared or inverted are reported through status values, so callers
// must check these before reading results.
bool prepare(int p, Matrix S, Gaussian& g) {
  const double det = ref_det(p, S);
  // Leaves before inv is allocated, so there is nothing to free and g is untouched.
  if (det == 0.0 || std::isinf(det) || std::isnan(det)) return false;
  Matrix inv = make2D(p, p);
  const bool ok = ref_inverse(p, S, inv) == 0;
  if (ok) {
    g.S_inv.assign(static_cast<std::size_t>(p) * p, 0.0);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) g.S_inv[static_cast<std::size_t>(a) * p + b] = inv[a][b];
    g.c = 1.0 / (ref_two_pi_power(p) * std::sqrt(det));
  }
  free2D(inv, p);
  return ok;
}

// Forms t = d' S_inv first, then q = t . d, with g filled by prepare. For p = 1, d = 2 and S_inv =
// 0.25: t = 0.5, q = 1, and the result is exp(-0.5) times c.
double density(int p, const double* x, const double* mean, const Gaussian& g) {
  std::vector<double> d(p), t(p);
  for (int j = 0; j < p; ++j) d[j] = x[j] - mean[j];
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int k = 0; k < p; ++k) s += d[k] * g.S_inv[static_cast<std::size_t>(k) * p + j];
    t[j] = s;
  }
  double q = 0.0;
  for (int j = 0; j < p; ++j) q += t[j] * d[j];
  return ref_exp(-q * 0.5) * g.c;
}

// The covariance is prepared once for all rows; on status 1 dens is not written.
int dmvnorm(int N, int p, Matrix X, const double* mean, Matrix S, double* dens) {
  Gaussian g;
  if (!prepare(p, S, g)) return 1;
  for (int i = 0; i < N; ++i) dens[i] = density(p, X[i], mean, g);
  return 0;
}

// Multiplies by the reciprocal of the sum; dividing each entry could round differently. {1, 3}
// gives r = 0.25 and {0.25, 0.75}. The sum must not be zero.
void normalise(int K, double* pi) {
  double s = 0.0;
  for (int k = 0; k < K; ++k) s += pi[k];
  const double r = 1.0 / s;
  for (int k = 0; k < K; ++k) pi[k] = pi[k] * r;
}

int responsibilities(int N, int p, int K, Matrix X, Matrix mu, Array3 sigma, double* pi, Matrix resp,
                     double* logdens, int* flags) {
  // Changes the caller's pi in place, which lets m_step hand over raw totals.
  normalise(K, pi);
  std::vector<Gaussian> g(K);
  for (int k = 0; k < K; ++k)
    if (!prepare(p, sigma[k], g[k])) {
      // On status 1 flags[0] is the 1-based number of the failing component, not a row flag, and
      // no row has been processed.
      flags[0] = k + 1;
      return 1;
    }
  int status = 0;
  std::vector<double> wd(K);
  for (int i = 0; i < N; ++i) {
    double total = 0.0;
    for (int k = 0; k < K; ++k) {
      wd[k] = density(p, X[i], mu[k], g[k]) * pi[k];
      total += wd[k];
    }
    // All weighted densities can underflow to 0 for a distant point. Its responsibilities are then
    // set to 0 to avoid 0 / 0, and the remaining rows are still computed under status 2.
    const bool zero = total == 0.0;
    flags[i] = zero ? 1 : 0;
    if (zero) status = 2;
    for (int k = 0; k < K; ++k) resp[i][k] = zero ? 0.0 : wd[k] / total;
    logdens[i] = ref_log(total);
  }
  return status;
}

// Blends S with the identity: for lambda = 0.1 a diagonal 2 becomes 1.9 and an off-diagonal 1
// becomes 0.9. A lambda that is zero, negative or NaN leaves S as it is.
void shrink(int p, double lambda, Matrix S) {
  if (!(lambda > 0.0)) return;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) S[a][b] = S[a][b] * (1.0 - lambda);
  for (int a = 0; a < p; ++a) S[a][a] = S[a][a] + lambda;
}

// Writes component totals to pi, not probabilities. Status 3 means no rows or a component without
// mass; the components before it have already been overwritten.
int m_step(int N, int p, int K, Matrix X, Matrix resp, double lambda, double* pi, Matrix mu, Array3 sigma) {
  if (K <= 0) return 0;
  pi[0] = 0.0;
  if (N <= 0) return 3;
  for (int k = 0; k < K; ++k) {
    double w = 0.0;
    for (int i = 0; i < N; ++i) w += resp[i][k];
    pi[k] = w;
    if (w == 0.0) return 3;
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int i = 0; i < N; ++i) s += X[i][j] * resp[i][k];
      mu[k][j] = s / w;
    }
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        double s = 0.0;
        // Uses the mean just computed above, so the means must come first. The grouping (r * da) *
        // db fixes the rounding.
        for (int i = 0; i < N; ++i) s += (resp[i][k] * (X[i][a] - mu[k][a])) * (X[i][b] - mu[k][b]);
        sigma[k][a][b] = s / w;
      }
    shrink(p, lambda, sigma[k]);
  }
  return 0;
}

// Fills B one state, hence one column, at a time; on status 1 the columns of earlier states are
// already written.
int emissions(int T, int p, int K, Matrix X, Matrix mu, Array3 sigma, Matrix B) {
  for (int k = 0; k < K; ++k) {
    Gaussian g;
    if (!prepare(p, sigma[k], g)) return 1;
    for (int t = 0; t < T; ++t) B[t][k] = density(p, X[t], mu[k], g);
  }
  return 0;
}

void forward_backward(int T, int K, const double* pi, Matrix A, Matrix B, Matrix alpha, Matrix beta,
                      double* scale, Matrix gamma, Array3 xi) {
  for (int t = 0; t < T; ++t) {
    double s = 0.0;
    for (int j = 0; j < K; ++j) {
      double a = 0.0;
      if (t == 0) {
        a = pi[j];
      } else {
        for (int i = 0; i < K; ++i) a += alpha[t - 1][i] * A[i][j];
      }
      alpha[t][j] = a * B[t][j];
      s += alpha[t][j];
    }
    // The scale is the reciprocal of the step's sum, which makes alpha[t] sum to 1 and lets loglik
    // recover the likelihood.
    scale[t] = 1.0 / s;
    for (int j = 0; j < K; ++j) alpha[t][j] = alpha[t][j] * scale[t];
  }
  // The backward pass starts from the last scale instead of 1 and reuses the forward scales, so
  // the forward loop must have finished. T must be at least 1.
  for (int k = 0; k < K; ++k) beta[T - 1][k] = scale[T - 1];
  for (int t = T - 2; t >= 0; --t)
    for (int i = 0; i < K; ++i) {
      double s = 0.0;
      for (int j = 0; j < K; ++j) s += A[i][j] * (beta[t + 1][j] * B[t + 1][j]);
      beta[t][i] = s * scale[t];
    }
  for (int t = 0; t < T; ++t) {
    double s = 0.0;
    // With this scaling alpha times beta sums to scale[t], not 1, hence the division by s.
    for (int k = 0; k < K; ++k) s += (gamma[t][k] = alpha[t][k] * beta[t][k]);
    for (int k = 0; k < K; ++k) gamma[t][k] = gamma[t][k] * (1.0 / s);
  }
  // A null xi skips the pair posteriors; otherwise it needs T - 1 slices.
  if (xi == nullptr) return;
  for (int t = 0; t + 1 < T; ++t)
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) xi[t][i][j] = (A[i][j] * (B[t + 1][j] * beta[t + 1][j])) * alpha[t][i];
}

void forecast(int K, int p, int h, const double* last, Matrix A, Matrix mu, Array3 sigma, Matrix states,
              Matrix mean, Array3 covariance) {
  std::vector<double> w(last, last + K);
  for (int s = 0; s < h; ++s) {
    for (int j = 0; j < K; ++j) {
      double v = 0.0;
      for (int i = 0; i < K; ++i) v += w[i] * A[i][j];
      states[s][j] = v;
    }
    // Copied only after all of states[s] is known, because each sum above reads the whole previous
    // w.
    for (int j = 0; j < K; ++j) w[j] = states[s][j];
    for (int a = 0; a < p; ++a) {
      double m = 0.0;
      for (int k = 0; k < K; ++k) m += w[k] * mu[k][a];
      mean[s][a] = m;
    }
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        double c = 0.0;
        for (int k = 0; k < K; ++k) c += w[k] * (sigma[k][a][b] + mu[k][a] * mu[k][b]);
        // The mixture's second moment less the outer product of its mean. Weights 0.5 and 0.5,
        // means 0 and 2 and variances 1 give c = 3, mean 1 and covariance 2.
        covariance[s][a][b] = c - mean[s][a] * mean[s][b];
      }
  }
}

// Subtracts because the scales are reciprocals: scales 2 and 4 stand for a likelihood of 1/8.
double loglik(int T, const double* scale) {
  double ll = 0.0;
  for (int t = 0; t < T; ++t) ll = ll - ref_log(scale[t]);
  return ll;
}

// Collects posteriors from all sequences under the old parameters before overwriting any of them,
// so a nonzero status leaves pi, A, mu and sigma unchanged.
int baum_welch_update(const std::vector<Matrix>& seqs, const std::vector<int>& len, int K, int p, double* pi,
                      Matrix A, Matrix mu, Array3 sigma) {
  std::vector<double> pi_acc(K, 0.0), total(K, 0.0), A_acc(static_cast<std::size_t>(K) * K, 0.0);
  std::vector<double> rows, weights;  // stacked observations and their posteriors
  for (std::size_t s = 0; s < seqs.size(); ++s) {
    const int T = len[s];
    Matrix B = make2D(T, K), alpha = make2D(T, K), beta = make2D(T, K), gamma = make2D(T, K);
    Array3 xi = make3D(T > 1 ? T - 1 : 0, K, K);
    std::vector<double> scale(T);
    const int status = emissions(T, p, K, seqs[s], mu, sigma, B);
    if (status == 0) {
      forward_backward(T, K, pi, A, B, alpha, beta, scale.data(), gamma, xi);
      for (int i = 0; i < K; ++i) {
        pi_acc[i] += gamma[0][i];
        for (int t = 0; t < T; ++t) total[i] += gamma[t][i];
        for (int j = 0; j < K; ++j)
          for (int t = 0; t + 1 < T; ++t) A_acc[static_cast<std::size_t>(i) * K + j] += xi[t][i][j];
      }
      // Stacking the rows lets the means and covariances below pool every sequence with one
      // running row index.
      for (int t = 0; t < T; ++t) {
        rows.insert(rows.end(), seqs[s][t], seqs[s][t] + p);
        weights.insert(weights.end(), gamma[t], gamma[t] + K);
      }
    }
    free3D(xi, T > 1 ? T - 1 : 0, K);
    free2D(gamma, T);
    free2D(beta, T);
    free2D(alpha, T);
    free2D(B, T);
    // Checked after the frees, so a failing sequence releases its arrays too.
    if (status != 0) return status;
  }
  const int N = static_cast<int>(rows.size()) / p;
  for (int k = 0; k < K; ++k)
    for (int d = 0; d < p; ++d) {
      double sum = 0.0;
      for (int r = 0; r < N; ++r) sum += weights[r * K + k] * rows[r * p + d];
      mu[k][d] = sum / total[k];
    }
  // Each row is divided by its own sum and not by total[i], which also counts the last step, where
  // no transition leaves.
  for (int i = 0; i < K; ++i) {
    double row = 0.0;
    for (int j = 0; j < K; ++j) row += A_acc[i * K + j];
    for (int j = 0; j < K; ++j) A[i][j] = A_acc[i * K + j] * (1.0 / row);
  }
  double pis = 0.0;
  for (int i = 0; i < K; ++i) pis += pi_acc[i];
  for (int i = 0; i < K; ++i) pi[i] = pi_acc[i] * (1.0 / pis);
  // Runs after the mean update because the deviations are taken from the new means. Here the
  // product da * db is formed before the weight, unlike in m_step.
  for (int k = 0; k < K; ++k)
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        double sum = 0.0;
        for (int r = 0; r < N; ++r) {
          const double da = rows[r * p + a] - mu[k][a], db = rows[r * p + b] - mu[k][b];
          sum += (da * db) * weights[r * K + k];
        }
        sigma[k][a][b] = sum * (1.0 / total[k]);
      }
  return 0;
}

namespace {

// Counts, priors and class means, as both trainers compute them.
void class_means(int N, int p, int K, Matrix X, const int* labels, double* prior, Matrix mean,
                 std::vector<int>& count) {
  count.assign(K, 0);
  for (int k = 0; k < K; ++k)
    for (int j = 0; j < p; ++j) mean[k][j] = 0.0;
  for (int t = 0; t < N; ++t) {
    // Labels are 1-based and must lie in 1..K.
    const int c = labels[t] - 1;
    ++count[c];
    for (int j = 0; j < p; ++j) mean[c][j] = mean[c][j] + X[t][j];
  }
  for (int k = 0; k < K; ++k) {
    prior[k] = static_cast<double>(count[k]) / static_cast<double>(N);
    // Every class needs at least one row for this reciprocal to be finite.
    const double r = 1.0 / static_cast<double>(count[k]);
    for (int j = 0; j < p; ++j) mean[k][j] = mean[k][j] * r;
  }
}

}  // namespace

int lda_train(int N, int p, int K, Matrix X, const int* labels, double lambda, double* prior, Matrix mean,
              Matrix sigma, Matrix coef) {
  std::vector<int> count;
  class_means(N, p, K, X, labels, prior, mean, count);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double s = 0.0;
      for (int t = 0; t < N; ++t) {
        const int c = labels[t] - 1;
        s += (X[t][a] - mean[c][a]) * (X[t][b] - mean[c][b]);
      }
      // One covariance is pooled over the classes, with K degrees of freedom spent on their means;
      // N must exceed K.
      sigma[a][b] = s / static_cast<double>(N - K);
    }
  shrink(p, lambda, sigma);
  Matrix S = make2D(p, p);
  const int status = ref_inverse(p, sigma, S) == 0 ? 0 : 1;
  // A failed inversion skips the loop, leaving coef unwritten while S is still freed.
  for (int k = 0; k < K && status == 0; ++k) {
    double q = 0.0;
    for (int i = 0; i < p; ++i) {
      double z = 0.0;
      for (int j = 0; j < p; ++j) z += S[i][j] * mean[k][j];
      coef[k][i] = z;
      q += mean[k][i] * z;
    }
    // Column p holds the intercept, so coef has p + 1 columns and a class score is the dot product
    // with x plus this entry.
    coef[k][p] = q * (-0.5) + ref_log(prior[k]);
  }
  free2D(S, p);
  return status;
}

int qda_train(int N, int p, int K, Matrix X, const int* labels, double lambda, double* prior, Matrix mean,
              Array3 sigma, Array3 sigma_inv, double* score_const, int* fail_class) {
  std::vector<int> count;
  class_means(N, p, K, X, labels, prior, mean, count);
  for (int k = 0; k < K; ++k)
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) sigma[k][a][b] = 0.0;
  for (int t = 0; t < N; ++t) {
    const int c = labels[t] - 1;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b)
        sigma[c][a][b] = sigma[c][a][b] + (X[t][a] - mean[c][a]) * (X[t][b] - mean[c][b]);
  }
  for (int k = 0; k < K; ++k) {
    // The divisor is count - 1, so each class needs at least two rows.
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) sigma[k][a][b] = sigma[k][a][b] / static_cast<double>(count[k] - 1);
    shrink(p, lambda, sigma[k]);
    // Taken from the covariance after shrinkage, the same matrix that is inverted below.
    score_const[k] = ref_log(prior[k]) - 0.5 * ref_logdet(p, sigma[k]);
  }
  // Stops at the first class that cannot be inverted and reports it 0-based, unlike the 1-based
  // component in responsibilities.
  for (int k = 0; k < K; ++k)
    if (ref_inverse(p, sigma[k], sigma_inv[k]) != 0) {
      *fail_class = k;
      return 1;
    }
  return 0;
}

void qda_classify(int N, int p, int K, const double* X, const double* mu, const double* Sinv, const double* sc,
                  int* labels) {
  std::vector<double> d(p);
  for (int t = 0; t < N; ++t) {
    int label = 1;
    double best = 0.0;
    for (int k = 0; k < K; ++k) {
      // These flat arrays are column-major: rows of X vary fastest, and in mu and Sinv the class
      // index does.
      for (int a = 0; a < p; ++a) d[a] = X[t + a * N] - mu[k + a * K];
      double q = 0.0;
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) q = q + (Sinv[k + a * K + b * K * p] * d[a]) * d[b];
      const double score = q * (-0.5) + sc[k];
      // Class 0 always sets best, so negative scores work; the strict comparison gives ties to the
      // lower class.
      if (k == 0 || score > best) {
        if (k > 0) label = k + 1;
        best = score;
      }
    }
    labels[t] = label;
  }
}

double classification_entropy(int N, int K, const double* z) {
  double s = 0.0;
  for (int i = 0; i < N; ++i) {
    int arg = 0;
    // Finds the row's largest entry, the first one on a tie; z is N x K column-major.
    for (int k = 1; k < K; ++k)
      if (z[i + k * N] > z[i + arg * N]) arg = k;
    const double m = z[i + arg * N];
    // Rows whose largest entry is not positive add nothing, which keeps the logarithm away from 0.
    // Row maxima 1 and 0.5 give an entropy of log 2.
    if (m > 0.0) s = s + ref_log(m);
  }
  // Subtracting from 0.0 returns +0.0 for a zero sum, where a plain negation would give -0.0.
  return 0.0 - s;
}

}  // namespace qvref
