// The R package's reported numbers and start statistics, in the orders package.h states.
// Plain loops: these run over a handful of fits or a start's columns, once per fit.
#include "density/family.hpp"
#include "toolkit/internal.hpp"

#include "package.h"

#include <cmath>
#include <limits>

#include "toolkit/crmath.hpp"

extern "C" {

// Reference twin: qvref::criteria (tests/reference/criteria.hpp).
void qv_criteria(double* loglik, double* df, int* pm, double* pn, double* entropy, int* has_entropy,
                 double* bic, double* aic, double* icl) {
  const int m = *pm;
  // Taken once, so the fits compared in one call share one n.
  const double log_n = quorvel::qv_log(*pn);
  for (int i = 0; i < m; ++i) {
    const double ll = loglik[i];
    // A NaN log-likelihood is copied into the fit's criteria, and the fit's df and entropy are not
    // looked at.
    if (std::isnan(ll)) {
      bic[i] = ll;
      aic[i] = ll;
      if (*has_entropy) icl[i] = ll;
      continue;
    }
    // With ll = -100, df = 5 and n = 100: dev is 200, BIC 200 + 5 * 4.605 = 223.03 and AIC 210; an
    // entropy of 3 makes ICL 229.03.
    const double dev = -2.0 * ll;
    bic[i] = dev + df[i] * log_n;
    aic[i] = dev + 2.0 * df[i];
    // A NaN entropy spoils the ICL alone; BIC and AIC stand. Without entropies icl is not written.
    if (*has_entropy) icl[i] = std::isnan(entropy[i]) ? entropy[i] : bic[i] + 2.0 * entropy[i];
  }
}

// Reference twin: qvref::proportions (tests/reference/criteria.hpp).
void qv_proportions(double* w, int* pn, double* out) {
  const int n = *pn;
  // Weights 1, 1, 2 give 0.25, 0.25, 0.5. Weights that are all zero give NaN, from 0/0.
  double total = 0.0;
  for (int i = 0; i < n; ++i) total += w[i];
  for (int i = 0; i < n; ++i) out[i] = w[i] / total;
}

// Reference twin: qvref::column_means (tests/reference/criteria.hpp).
void qv_column_means(double* X, int* pN, int* pp, double* out) {
  // 64-bit, so that the offset N * j does not overflow an int on a large matrix.
  const long long N = *pN;
  const int p = *pp;
  for (int j = 0; j < p; ++j) {
    const double* col = X + N * j;
    double s = 0.0;
    for (long long i = 0; i < N; ++i) s += col[i];
    out[j] = s / static_cast<double>(N);
  }
}

// Each family's own projection (its file's project_full).
void qv_project_covariances(double* S, double* weights, int* pK, int* pp, int* family, double* out,
                            int* status) {
  // The full family is answered with status 1, like an unknown one. The && below looks the family
  // up only once it is known to exist.
  const bool known = *family != static_cast<int>(quorvel::Family::full) && quorvel::known_family(*family);
  *status = known && quorvel::covariance_family(static_cast<quorvel::Family>(*family))
                         .project_full(*pK, *pp, S, weights, out)
                ? 0
                : 1;
}

// Reference twin: qvref::sequence_loglik (tests/reference/criteria.hpp).
void qv_sequence_loglik(double* scale, int* lengths, int* pS, double* given, int* kind, double* loglik,
                        double* total) {
  const int S = *pS;
  // Takes the single terms, not the finished sums per sequence, so its last bits can differ from
  // those of adding up loglik.
  double all = 0.0;
  bool failed = false;
  long long t0 = 0;
  for (int s = 0; s < S; ++s) {
    const long long T = lengths[s];
    // A failed sequence makes the total -Inf, but the loop goes on so that the others still get
    // their own values.
    if (kind[s] == 2) {
      failed = true;
      loglik[s] = -std::numeric_limits<double>::infinity();
    } else if (kind[s] == 1) {
      loglik[s] = given[s];
      all += given[s];
    } else {
      double ll = 0.0;
      for (long long t = t0; t < t0 + T; ++t) {
        const double term = -quorvel::qv_log(scale[t]);
        ll += term;
        all += term;
      }
      loglik[s] = ll;
    }
    // Moves on for every kind, so scale needs room for failed and given sequences too. With
    // lengths 3 and 2 the second sequence reads scale[3] and scale[4].
    t0 += T;
  }
  *total = failed ? -std::numeric_limits<double>::infinity() : all;
}

// Each output depends on its own input alone.
void qv_log_each(double* x, int* pn, double* out) {
  const int n = *pn;
  for (int i = 0; i < n; ++i) out[i] = quorvel::qv_log(x[i]);
}

// Reference twin: qvref::affine_rows (tests/reference/criteria.hpp).
void qv_affine_rows(double* Z, int* pN, int* pp, double* R, double* mu, double* out) {
  const long long N = *pN;
  const int p = *pp;
  // Each row z becomes z R + mu. For z = (1, 2), a column (3, 4) of R and mu[j] = 5 the result is
  // 3 + 8 + 5 = 16. Z is read again for each column, so out must not overlap it.
  for (int j = 0; j < p; ++j) {
    const double* Rj = R + static_cast<long long>(p) * j;
    for (long long i = 0; i < N; ++i) {
      double s = 0.0;
      for (int k = 0; k < p; ++k) s += Z[i + N * k] * Rj[k];
      out[i + N * j] = s + mu[j];
    }
  }
}

// Reference twin: qvref::weighted_sum (tests/reference/criteria.hpp).
void qv_weighted_sum(double* x, double* w, int* pn, double* out) {
  double s = 0.0;
  for (int i = 0; i < *pn; ++i) s += w[i] * x[i];
  *out = s;
}

// Reference twin: qvref::weighted_clusters (tests/reference/criteria.hpp).
void qv_weighted_clusters(double* X, int* pN, int* pp, int* labels, int* pK, double* w, double* prior, double* mean,
                          double* cov, int* status) {
  const long long N = *pN;
  const int p = *pp, K = *pK;
  if (N < 1 || p < 1 || K < 1) {
    *status = -1;
    return;
  }
  // All labels are checked before prior, mean or cov is written. R's NA integer is the lowest int
  // and fails the first test.
  for (long long i = 0; i < N; ++i)
    if (labels[i] < 1 || labels[i] > K) {
      *status = -1;
      return;
    }
  *status = 0;
  quorvel::OwnedVector W(K), m(p);
  for (int k = 0; k < K; ++k) {
    double t = 0.0;
    for (long long i = 0; i < N; ++i)
      if (labels[i] == k + 1) t += w[i];
    W[k] = t;
  }
  double total = 0.0;
  for (int k = 0; k < K; ++k) total += W[k];
  const long long square = static_cast<long long>(p) * p;
  for (int k = 0; k < K; ++k) {
    // Written as a negation so that a NaN weight is caught as well. The status names the cluster
    // from 1; those before it have already been written.
    if (!(W[k] > 0.0)) {
      *status = k + 1;
      return;
    }
    prior[k] = W[k] / total;
    for (int j = 0; j < p; ++j) {
      double t = 0.0;
      for (long long i = 0; i < N; ++i)
        if (labels[i] == k + 1) t += w[i] * X[i + N * j];
      m[j] = t / W[k];
      mean[k + static_cast<long long>(K) * j] = m[j];
    }
    double* S = cov + square * k;
    // Divides by the cluster's weight, with no minus one: points 0 and 2 with weights 1 and 3 have
    // mean 1.5 and variance (2.25 + 0.75) / 4 = 0.75.
    for (int b = 0; b < p; ++b)
      for (int a = 0; a < p; ++a) {
        double t = 0.0;
        for (long long i = 0; i < N; ++i) {
          if (labels[i] != k + 1) continue;
          const double da = X[i + N * a] - m[a], db = X[i + N * b] - m[b];
          t += (w[i] * da) * db;
        }
        S[a + static_cast<long long>(p) * b] = t / W[k];
      }
  }
}

}  // extern "C"
