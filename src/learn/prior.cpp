// The MAP M-step terms and the log density of the conjugate priors (learn/prior.hpp).
// Order: as stated in prior.hpp; plain twins in tests/reference/prior.hpp.
#include "learn/prior.hpp"

#include "toolkit/math.hpp"
#include "toolkit/shrinkage.hpp"

#include <cmath>

namespace quorvel {

namespace {

// Turns the conjugate prior's numbers into MAP updates and a matching log density. During an
// M-step the variance and covariance updates take data means, scatters and component totals, fold
// in the prior's pseudo-data, and then, outside the full family, move the means. That order
// matters because the distance to the prior mean is measured from the data means. The log-density
// half evaluates the same prior at given parameters, working through one Cholesky factorisation
// for matrices and closed forms for single variances. At the end, the entries build a prior from
// host arrays and hand it to the ordinary learner entries through a scoped per-thread pointer.
bool is_family(int code, const char* name) {
  const RegisteredFamily* f = family_named(name);
  return f != nullptr && f->code == code;
}

// Each normal prior on a mean has covariance S / kappa, so it adds one more power of |S|^(-1/2) to
// the density. The covariance updates count that as one extra observation in their denominators,
// and kappa 0 removes it.
double mean_prior(const MapPrior& m) { return m.kappa > 0.0 ? 1.0 : 0.0; }

// c = (kappa * n) / (n + kappa), the weight of the mean's distance from the prior mean.
double distance_weight(const MapPrior& m, double n) { return (m.kappa * n) / (n + m.kappa); }

// S = L L' (L lower, row-major p x p) by rows: L[j][j] = sqrt(S[j][j] - sum
// over l < j of L[j][l]^2), L[i][j] = (S[i][j] - sum over l < j of L[i][l] *
// L[j][l]) / L[j][j] for i > j, each sum ascending from +0.0; S read by its
// lower triangle (S[i * ldr + j * ldc]). False when a pivot is not a positive
// finite number.
bool cholesky(int p, const double* S, long long ldr, long long ldc, double* L) {
  // The factorisation writes only the diagonal and below, so the upper triangle has to be cleared
  // here for L to be a complete matrix.
  for (long long e = 0; e < static_cast<long long>(p) * p; ++e) L[e] = 0.0;
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int l = 0; l < j; ++l) s += L[j * p + l] * L[j * p + l];
    const double pivot = S[j * ldr + j * ldc] - s;
    // A matrix that is not positive definite is detected here, which leaves L partly filled;
    // callers must look at the result before reading it. For S = [4 2; 2 5] the pivots are 4 and 5
    // - 1 = 4, so L = [2 0; 1 2].
    if (!usable_variance(pivot)) return false;
    const double r = std::sqrt(pivot);
    L[j * p + j] = r;
    for (int i = j + 1; i < p; ++i) {
      double t = 0.0;
      for (int l = 0; l < j; ++l) t += L[i * p + l] * L[j * p + l];
      L[i * p + j] = (S[i * ldr + j * ldc] - t) / r;
    }
  }
  return true;
}

// log|S| = 2 * (sum over j of log L[j][j], ascending), and S^-1 = V' V with
// V = L^-1 (lower, by columns from the diagonal down: V[j][j] = 1 / L[j][j],
// V[i][j] = -(sum over j <= l < i of L[i][l] * V[l][j]) / L[i][i]), entry
// (a, b) = sum over l >= max(a, b) of V[l][a] * V[l][b], ascending l.
struct Factored {
  // Stays false until the inverse is fully written. The logdet means something only when this is
  // true.
  bool ok = false;
  double logdet = 0.0;
};

Factored factor_inverse(int p, const double* S, long long ldr, long long ldc, double* Sinv) {
  Factored f;
  OwnedVector L(p * p), V(p * p);
  if (!cholesky(p, S, ldr, ldc, L.get())) return f;
  double ld = 0.0;
  for (int j = 0; j < p; ++j) ld += quorvel::math_log(L[j * p + j]);
  f.logdet = 2.0 * ld;
  for (int e = 0; e < p * p; ++e) V[e] = 0.0;
  for (int j = 0; j < p; ++j) {
    V[j * p + j] = 1.0 / L[j * p + j];
    for (int i = j + 1; i < p; ++i) {
      double t = 0.0;
      for (int l = j; l < i; ++l) t += L[i * p + l] * V[l * p + j];
      V[i * p + j] = -t / L[i * p + i];
    }
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double t = 0.0;
      // V is lower triangular, so rows above max(a, b) would add only zeros. Entries (a, b) and
      // (b, a) sum the same products in the same order, which keeps Sinv symmetric.
      for (int l = a > b ? a : b; l < p; ++l) t += V[l * p + a] * V[l * p + b];
      Sinv[a * p + b] = t;
    }
  f.ok = true;
  return f;
}

// log Gamma_p(a) = (p (p - 1) / 4) log pi + sum over j = 1..p of log Gamma(a + (1 - j) / 2).
double log_multigamma(int p, double a) {
  double s = (static_cast<double>(p) * static_cast<double>(p - 1) / 4.0) * quorvel::math_log(3.141592653589793);
  // The arguments fall from a to a - (p - 1) / 2 and must all stay positive. Since the caller
  // passes a = nu / 2, this requires nu > p - 1.
  for (int j = 1; j <= p; ++j) s += quorvel::math_lgamma(a + static_cast<double>(1 - j) / 2.0);
  return s;
}

const double kLog2Pi = 1.8378770664093453;  // log(2 pi)

// The normal mean's and the inverse Wishart's terms of one full covariance S
// (row-major p x p) and mean mu; the inverse Wishart only with `wishart`.
double full_terms(const MapPrior& m, int p, const double* mu, const double* S, bool normal, bool wishart,
                  const Factored& scale_f) {
  OwnedVector Sinv(p * p);
  const Factored f = factor_inverse(p, S, p, 1, Sinv.get());
  // NaN carries through the caller's sum, so a single covariance that cannot be factored makes the
  // whole log prior NaN instead of quietly dropping a term.
  if (!f.ok) return std::nan("");
  const double P = static_cast<double>(p);
  double out = 0.0;
  if (normal && m.kappa > 0.0) {
    // q becomes (mu - mean)' S^-1 (mu - mean), built one row of S^-1 at a time.
    double q = 0.0;
    for (int a = 0; a < p; ++a) {
      double t = 0.0;
      for (int b = 0; b < p; ++b) t += Sinv[a * p + b] * (mu[b] - m.mean[b]);
      q += (mu[a] - m.mean[a]) * t;
    }
    // Log density of a normal with covariance S / kappa, whose log determinant is log|S| - p log
    // kappa; this is where the kappa logarithm comes from. For p = 1 it agrees with
    // normal_coordinate.
    out += ((-(P / 2.0) * kLog2Pi + (P / 2.0) * quorvel::math_log(m.kappa)) - 0.5 * f.logdet) - (m.kappa / 2.0) * q;
  }
  if (wishart) {
    // Trace of scale * S^-1, summed without forming the product matrix.
    double tr = 0.0;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) tr += m.scale[a * p + b] * Sinv[b * p + a];
    // Inverse Wishart log density with nu degrees of freedom, including its normalising constant.
    // For p = 1 it reduces to inverse_gamma with the same nu and scale, a handy check when
    // changing either one.
    out += (((m.nu / 2.0) * scale_f.logdet - (m.nu * P / 2.0) * quorvel::math_log(2.0)) - log_multigamma(p, m.nu / 2.0)) -
           ((m.nu + P + 1.0) / 2.0) * f.logdet - 0.5 * tr;
  }
  return out;
}

// The inverse gamma of a variance v with shape nu / 2 and scale s / 2.
double inverse_gamma(const MapPrior& m, double v, double s) {
  // Both the logarithm and the division below need a positive finite v; NaN marks the parameters
  // as having no usable density.
  if (!usable_variance(v)) return std::nan("");
  const double a = m.nu / 2.0, b = s / 2.0;
  return ((a * quorvel::math_log(b) - quorvel::math_lgamma(a)) - (a + 1.0) * quorvel::math_log(v)) - b / v;
}

// The normal of one mean coordinate at distance d from the prior's, variance v / kappa.
double normal_coordinate(const MapPrior& m, double v, double d) {
  // With kappa 0 there is no prior on the mean, so the term is left out; going on would divide by
  // zero.
  if (!(m.kappa > 0.0)) return 0.0;
  return (-0.5 * (kLog2Pi + quorvel::math_log(v / m.kappa))) - (m.kappa * (d * d)) / (2.0 * v);
}

// Log density of a symmetric Dirichlet, all K parameters equal to alpha, at weights spaced stride
// apart.
double dirichlet(int K, double alpha, const double* w, long long stride) {
  double out = quorvel::math_lgamma(static_cast<double>(K) * alpha) - static_cast<double>(K) * quorvel::math_lgamma(alpha);
  // With alpha 1 the density is flat and the logarithms are skipped, since a zero weight would
  // otherwise give 0 * -infinity = NaN. Only the constant remains: for K = 3 it is lgamma(3) = log
  // 2.
  if (alpha != 1.0) {
    double s = 0.0;
    for (int k = 0; k < K; ++k) s += quorvel::math_log(w[k * stride]);
    out += (alpha - 1.0) * s;
  }
  return out;
}

}  // namespace

// Mode of one component's covariance, with W the scatter about ybar, addressed through its two
// strides. The mean is not updated here, unlike in the diagonal, spherical and tied versions. With
// p = 1, scale 2, W 16, nu 3, n 6, kappa 2 and ybar 2 above the prior mean, c = 12 / 8 = 1.5, the
// numerator is 2 + 1.5 * 4 + 16 = 24, the denominator 3 + 6 + 1 + 1 + 1 = 12, and S = 2.
void map_full_covariance(const MapPrior& m, double n, const double* ybar, const double* W, long long ldw_row,
                         long long ldw_col, Matrix S) {
  const int p = m.p;
  // With kappa 0 and n 0 this is 0 / 0, but c is read only under kappa > 0.
  const double c = distance_weight(m, n);
  const double den = (((m.nu + n) + static_cast<double>(p)) + 1.0) + mean_prior(m);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double v = m.scale[a * p + b];
      if (m.kappa > 0.0) v = v + (c * (ybar[a] - m.mean[a])) * (ybar[b] - m.mean[b]);
      S[a][b] = (v + W[a * ldw_row + b * ldw_col]) / den;
    }
}

// Replaces each data mean in place by its average with the prior mean, weighted n to kappa. With n
// = 6, kappa = 2, a data mean of 4 and a prior mean of 0, the result is 24 / 8 = 3. Calling it
// twice would shrink twice, so it runs once per M-step.
void map_means(const MapPrior& m, int fitted, int p, const double* tot, Matrix mu) {
  if (!(m.kappa > 0.0)) return;
  for (int k = 0; k < fitted; ++k) {
    const double n = tot[k];
    for (int j = 0; j < p; ++j) mu[k][j] = (n * mu[k][j] + m.kappa * m.mean[j]) / (n + m.kappa);
  }
}

// On entry mu holds the data means and D, stored fitted x p by rows, the scatter about them.
// Components from fitted onwards are not touched.
void map_diag_variances(const MapPrior& m, int fitted, int p, const double* D, const double* tot, Matrix mu,
                        Matrix var) {
  for (int k = 0; k < fitted; ++k) {
    const double n = tot[k], c = distance_weight(m, n);
    // The inverse gamma has shape nu / 2, so its mode contributes nu + 2, and the mean's prior
    // adds 1. With nu 3, n 6 and kappa above 0 the denominator is 12.
    const double den = ((m.nu + n) + 2.0) + mean_prior(m);
    for (int j = 0; j < p; ++j) {
      double v = m.scale[j];
      if (m.kappa > 0.0) {
        const double d = mu[k][j] - m.mean[j];
        v = v + (c * d) * d;
      }
      var[k][j] = (v + D[static_cast<long long>(k) * p + j]) / den;
    }
  }
  // Must come after the loop, which needs mu still at the data means to measure d.
  map_means(m, fitted, p, tot, mu);
}

void map_spherical_variances(const MapPrior& m, int fitted, int p, const double* D, const double* tot, Matrix mu,
                             Matrix var) {
  const double P = static_cast<double>(p);
  for (int k = 0; k < fitted; ++k) {
    const double n = tot[k], c = distance_weight(m, n);
    // All p coordinates share one variance, so each point counts p times and the mean's prior p
    // times as well. With nu 3, n 10, p 2 and kappa above 0 this is 3 + 20 + 2 + 2 = 27.
    const double den = ((m.nu + n * P) + 2.0) + mean_prior(m) * P;
    double dd = 0.0, w = 0.0;
    for (int j = 0; j < p; ++j) {
      const double d = mu[k][j] - m.mean[j];
      dd += d * d;
      w += D[static_cast<long long>(k) * p + j];
    }
    // The spherical family has a single scale, so only the first entry is read.
    double v = m.scale[0];
    if (m.kappa > 0.0) v = v + c * dd;
    var[k][0] = (v + w) / den;
  }
  map_means(m, fitted, p, tot, mu);
}

void map_tied_covariance(const MapPrior& m, int K, int p, int N, const double* T, const double* tot, Matrix mu,
                         Matrix S) {
  // One matrix serves all K components, so every point counts and each of the K mean priors adds
  // one. With nu 4, N 100, p 2, K 3 and kappa above 0 this is 4 + 100 + 2 + 1 + 3 = 110.
  const double den = (((m.nu + static_cast<double>(N)) + static_cast<double>(p)) + 1.0) +
                     mean_prior(m) * static_cast<double>(K);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double v = m.scale[a * p + b];
      if (m.kappa > 0.0) {
        double s = 0.0;
        // Each component adds its own distance from the shared prior mean, weighted by its own
        // total, to the one pooled matrix.
        for (int k = 0; k < K; ++k)
          s += (distance_weight(m, tot[k]) * (mu[k][a] - m.mean[a])) * (mu[k][b] - m.mean[b]);
        v = v + s;
      }
      S[a][b] = (v + T[static_cast<long long>(a) * p + b]) / den;
    }
  map_means(m, K, p, tot, mu);
}

// Adds alpha - 1 to each entry and rescales to sum to one. The addition is in w's own units, so
// counts and already normalised weights give different results. Counts 3 and 5 with alpha 2 become
// 4 and 6, then 0.4 and 0.6; alpha 1 only normalises. The sum must not be zero.
void map_weights(int K, double alpha, double* w) {
  const double a = alpha - 1.0;
  double s = 0.0;
  for (int k = 0; k < K; ++k) {
    w[k] = w[k] + a;
    s += w[k];
  }
  const double r = 1.0 / s;
  for (int k = 0; k < K; ++k) w[k] = w[k] * r;
}

double map_log_prior_gaussian(const MapPrior& m, int K, int p, Matrix mu, const Covariances& cov) {
  double out = 0.0;
  const int f = static_cast<int>(cov.family);
  const bool full = cov.family == Family::full, tied = is_family(f, "tied");
  Factored scale_f;
  if (full || tied) {
    // Only the scale's log determinant is used later, but factor_inverse also writes the inverse
    // and needs room for it. The scale is the same for every component, so it is factored once.
    OwnedVector unused(p * p);
    scale_f = factor_inverse(p, m.scale, p, 1, unused.get());
  }
  if (full || tied) {
    OwnedVector S(p * p);
    for (int k = 0; k < K; ++k) {
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) S[a * p + b] = full ? cov.full[k][a][b] : cov.par[a][b];
      // The full family takes the inverse Wishart term once per component. The tied family takes
      // only the normal term here, because its shared covariance must not be charged K times.
      out += full_terms(m, p, mu[k], S.get(), true, full, scale_f);
    }
    if (tied) {
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) S[a * p + b] = cov.par[a][b];
      // The shared covariance's inverse Wishart term, added once. With the normal term switched
      // off, mu[0] only fills the argument.
      out += full_terms(m, p, mu[0], S.get(), false, true, scale_f);
    }
  } else if (is_family(f, "diag")) {
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < p; ++j)
        out += inverse_gamma(m, cov.par[k][j], m.scale[j]) + normal_coordinate(m, cov.par[k][j], mu[k][j] - m.mean[j]);
  } else {
    // The remaining case is one variance per component: one inverse gamma term for it, then one
    // normal term for each of the p mean coordinates.
    for (int k = 0; k < K; ++k) {
      out += inverse_gamma(m, cov.par[k][0], m.scale[0]);
      for (int j = 0; j < p; ++j) out += normal_coordinate(m, cov.par[k][0], mu[k][j] - m.mean[j]);
    }
  }
  return out;
}

double map_log_prior_dirichlet(const MapPrior& m, int K, const double* w, Matrix A) {
  double out = dirichlet(K, m.alpha, w, 1);
  // Each row of A is a distribution of its own and gets its own Dirichlet term under
  // alpha_transitions. A null A, as for a mixture, adds nothing.
  if (A != nullptr)
    for (int i = 0; i < K; ++i) out += dirichlet(K, m.alpha_transitions, A[i], 1);
  return out;
}

double map_log_prior(const MapPrior& m, int K, int p, const double* w, Matrix A, Matrix mu, const Covariances& cov) {
  return map_log_prior_gaussian(m, K, p, mu, cov) + map_log_prior_dirichlet(m, K, w, A);
}

// Scatter, MAP update and shrinkage for the families stored in cov.par. A code that is neither
// tied nor diag is handled as spherical, so the full family must not be sent here; it has
// map_full_covariance.
void map_family_covariances(const MapPrior& m, const WeightedPoints& pts, int K, int fitted, int p, Matrix mu,
                            const double* tot, double lambda, const Covariances& cov, int threads) {
  const int f = static_cast<int>(cov.family);
  if (is_family(f, "tied")) {
    // The shared matrix pools all K components, so with only some of them fitted both it and the
    // means stay as they were.
    if (fitted < K) return;
    OwnedVector T(p * p);
    tied_scatter(pts, K, p, mu, T.get(), threads);
    map_tied_covariance(m, K, p, pts.N, T.get(), tot, mu, cov.par);
    shrink_toward_identity(p, lambda, cov.par);
    return;
  }
  OwnedVector D(fitted * p);
  // The scatter is taken about mu before the update below moves it to the MAP means; swapping the
  // two would count the prior's pull twice.
  diag_scatter_by_components(pts, fitted, p, mu, D.get(), threads);
  const bool diag = is_family(f, "diag");
  if (diag) map_diag_variances(m, fitted, p, D.get(), tot, mu, cov.par);
  else map_spherical_variances(m, fitted, p, D.get(), tot, mu, cov.par);
  // Shrinkage toward 1 is applied to the finished MAP variance. With lambda 0.1 a variance of 2
  // becomes 2 * 0.9 + 0.1 = 1.9.
  if (!(lambda > 0.0)) return;
  const double keep = 1.0 - lambda;
  for (int k = 0; k < fitted; ++k)
    for (int j = 0; j < (diag ? p : 1); ++j) cov.par[k][j] = cov.par[k][j] * keep + lambda;
}

// Derives a prior mean and scale from the data, writing only the outputs asked for. X is
// column-major, and a wanted scale needs N of at least 2 because the covariance divides by N - 1.
void map_defaults(const double* X, int N, int p, int K, int family, bool want_mean, bool want_scale, double* mean,
                  double* scale) {
  OwnedVector mu(p), V(p * p);
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int i = 0; i < N; ++i) s += X[i + static_cast<long long>(j) * N];
    mu[j] = s / static_cast<double>(N);
  }
  if (want_mean)
    for (int j = 0; j < p; ++j) mean[j] = mu[j];
  if (!want_scale) return;
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double s = 0.0;
      for (int i = 0; i < N; ++i)
        s += (X[i + static_cast<long long>(a) * N] - mu[a]) * (X[i + static_cast<long long>(b) * N] - mu[b]);
      V[a * p + b] = s / static_cast<double>(N - 1);
    }
  // Multiplying a p x p matrix by this factor divides its determinant by K squared, so each
  // component starts from a share of the overall spread. K = 4 gives 0.25 for p = 2 and 0.0625 for
  // p = 1.
  const double fac = quorvel::math_pow(1.0 / static_cast<double>(K), 2.0 / static_cast<double>(p));
  if (is_family(family, "diag") || is_family(family, "spherical")) {
    double t = 0.0;
    for (int j = 0; j < p; ++j) t += V[j * p + j];
    // The average column variance times the factor. Only scale[0] is written for these two
    // families.
    scale[0] = (fac * t) / static_cast<double>(p);
    return;
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b)
      scale[a + static_cast<long long>(b) * p] = N > p ? fac * V[a * p + b] : (a == b ? fac * V[a * p + b] : 0.0);
}

bool map_positive_definite(int p, const double* S) {
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < a; ++b)
      if (!(S[a * p + b] == S[b * p + a])) return false;
  OwnedVector L(p * p);
  return cholesky(p, S, p, 1, L.get());
}

}  // namespace quorvel

// --- The package's entries.

#include "learn/learn.hpp"
#include "package.h"

namespace quorvel {

namespace {

// The prior of the learner entry running on this thread (R's fits run one at
// a time on R's thread; a direct caller's threads each have their own).
thread_local const MapPrior* running_map = nullptr;

// map_par: kappa, nu, alpha, alpha_transitions; the scale in the host's
// layout (p x p column-major, read as rows: the host checks it symmetric).
MapPrior host_prior(int family, int p, const double* map_par, const double* mean, const double* scale) {
  MapPrior m;
  m.family = family;
  m.p = p;
  m.kappa = map_par[0];
  m.nu = map_par[1];
  m.alpha = map_par[2];
  m.alpha_transitions = map_par[3];
  m.mean = mean;
  m.scale = scale;
  return m;
}

}  // namespace

const MapPrior* entry_map() { return running_map; }
// Remembers the pointer it replaces, so scopes can nest and the outer prior returns when the inner
// one ends, even if the fit leaves by an exception.
EntryMap::EntryMap(const MapPrior* m) : before_(running_map) { running_map = m; }
EntryMap::~EntryMap() { running_map = before_; }

void learn_gmm_map_entry(const HostWatch* host, double* X, double* Xval, int* N, int* Nval, int* K, int* p,
                         int* family, double* mu_init, double* cov_init, double* pi_init, double* lambda, double* tol,
                         double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
                         double* cov_out, int* status, int* threads, int* iterations, int* stop_reason,
                         double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                         int* progress, int* rule, double* map_par, double* map_mean, double* map_scale) {
  const MapPrior m = host_prior(*family, *p, map_par, map_mean, map_scale);
  // Declared after m so that it is destroyed first, and the thread's pointer never outlives the
  // prior it refers to. The learner entry must be called on this thread while the scope is open,
  // since EntryStart fetches the prior through entry_map.
  const EntryMap scope(&m);
  learn_gmm_entry(host, X, Xval, N, Nval, K, p, family, mu_init, cov_init, pi_init, lambda, tol, LLstop, min_iter,
                  max_iter, debug, pi_out, mu_out, cov_out, status, threads, iterations, stop_reason, loglik_trace,
                  val_trace, trace_cap, n_trace, n_val_trace, progress, rule);
}

void learn_hmm_map_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                         int* seq_len_val, int* K, int* p, int* family, double* pi_init, double* A_init,
                         double* mu_init, double* cov_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                         int* max_iter, int* debug, double* pi_out, double* A_out, double* mu_out, double* cov_out,
                         int* status, int* threads, int* iterations, int* stop_reason, double* loglik_trace,
                         double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                         double* map_par, double* map_mean, double* map_scale) {
  const MapPrior m = host_prior(*family, *p, map_par, map_mean, map_scale);
  // Same hand-off as for the mixture: the scope has to cover the whole call below.
  const EntryMap scope(&m);
  learn_hmm_entry(host, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, p, family, pi_init, A_init, mu_init,
                  cov_init, lambda, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out, mu_out, cov_out, status,
                  threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace,
                  progress, rule);
}

}  // namespace quorvel

extern "C" {

void qv_learn_gmm_map(double* X, double* Xval, int* N, int* Nval, int* K, int* p, int* family, double* mu_init,
                      double* cov_init, double* pi_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                      int* max_iter, int* debug, double* pi_out, double* mu_out, double* cov_out, int* status,
                      int* threads, int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                      int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule, double* map_par,
                      double* map_mean, double* map_scale) {
  // The null host means no watch over the fit, so there are no progress lines or interrupt checks.
  quorvel::learn_gmm_map_entry(nullptr, X, Xval, N, Nval, K, p, family, mu_init, cov_init, pi_init, lambda, tol,
                               LLstop, min_iter, max_iter, debug, pi_out, mu_out, cov_out, status, threads, iterations,
                               stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace, progress, rule,
                               map_par, map_mean, map_scale);
}

void qv_learn_hmm_map(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len, int* seq_len_val, int* K,
                      int* p, int* family, double* pi_init, double* A_init, double* mu_init, double* cov_init,
                      double* lambda, double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug,
                      double* pi_out, double* A_out, double* mu_out, double* cov_out, int* status, int* threads,
                      int* iterations, int* stop_reason, double* loglik_trace, double* val_trace, int* trace_cap,
                      int* n_trace, int* n_val_trace, int* progress, int* rule, double* map_par, double* map_mean,
                      double* map_scale) {
  quorvel::learn_hmm_map_entry(nullptr, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, p, family, pi_init, A_init,
                               mu_init, cov_init, lambda, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out,
                               mu_out, cov_out, status, threads, iterations, stop_reason, loglik_trace, val_trace,
                               trace_cap, n_trace, n_val_trace, progress, rule, map_par, map_mean, map_scale);
}

// Adds the log prior at the given parameters to a log-likelihood the caller already has. The
// result is NaN for an unknown family or a covariance that is not positive definite.
void qv_map_log_posterior(int* pK, int* pp, int* family, double* w, double* A, int* chain, double* mu, double* cov,
                          double* map_par, double* map_mean, double* map_scale, double* loglik, double* out) {
  const int K = *pK, p = *pp;
  // Checked before the code is cast to Family and used to size the covariances.
  if (!quorvel::known_family(*family)) {
    *out = std::nan("");
    return;
  }
  const quorvel::MapPrior m = quorvel::host_prior(*family, p, map_par, map_mean, map_scale);
  quorvel::OwnedMatrix mum(K, p), Am(*chain != 0 ? K : -1, K);
  quorvel::OwnedCovariances covm(static_cast<quorvel::Family>(*family), K, p);
  cp_vec_mat(K, p, mu, mum.get());
  // Without a chain A is never read, and the null pointer passed below leaves the transition terms
  // out.
  if (*chain != 0) cp_vec_mat(K, K, A, Am.get());
  covm.from_host(cov);
  *out = *loglik + quorvel::map_log_prior(m, K, p, w, *chain != 0 ? Am.get() : nullptr, mum.get(), covm.get());
}

void qv_map_defaults(double* X, int* N, int* p, int* K, int* family, int* want_mean, int* want_scale, double* mean,
                     double* scale) {
  quorvel::map_defaults(X, *N, *p, *K, *family, *want_mean != 0, *want_scale != 0, mean, scale);
}

void qv_map_positive_definite(int* p, double* S, int* ok) { *ok = quorvel::map_positive_definite(*p, S) ? 1 : 0; }

}  // extern "C"
