// The package's own LU factorisation, inverse and determinants (toolkit/factor.hpp), and the services that choose them or LAPACK.
#include "toolkit/factor.hpp"

#include <cmath>

#include "toolkit/internal.hpp"
#include "toolkit/math.hpp"

namespace quorvel {

namespace {

// The comparisons in lu_factor let a NaN through (it is neither larger than the best pivot nor
// equal to zero), so the determinant routines run this test before they factor.
bool all_finite(int p, Matrix S) {
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      if (!std::isfinite(S[i][j])) return false;
  return true;
}

// S's rows back to back.
void copy_rows(int p, Matrix S, double* A) {
  // The factorisation overwrites its input, so it works on this copy and S stays intact.
  for (int i = 0; i < p; ++i) cp_vec_vec(p, S[i], A + static_cast<long long>(i) * p);
}

// covmat_det's and covmat_logdet's answer when there is no determinant.
double no_determinant(bool log) {
  if (quiet_failures) return __builtin_nan("");
  if (log) out("Failed to compute log determinant\n");
  else out("Failed to compute determinant\n");
  return 0.0;
}

bool own_factors() { return math_kind() == MathKind::own; }

}  // namespace

int lu_factor(int p, double* A, int* piv) {
  // A 64-bit stride keeps index products such as j * P from overflowing int.
  const long long P = p;
  for (int j = 0; j < p; ++j) {
    int r = j;
    double best = std::fabs(A[j * P + j]);
    for (int i = j + 1; i < p; ++i) {
      const double v = std::fabs(A[i * P + j]);
      // A NaN already on the diagonal stays the pivot, since no later value compares larger than
      // it.
      if (v > best) {
        best = v;
        r = i;
      }
    }
    piv[j] = r;
    if (r != j) {
      double* a = A + j * P;
      double* b = A + r * P;
      // Columns left of j are swapped too: they hold multipliers, which must move with their rows
      // so that lu_inverse can apply all the swaps before it substitutes.
      for (int k = 0; k < p; ++k) {
        const double t = a[k];
        a[k] = b[k];
        b[k] = t;
      }
    }
    const double* u = A + j * P;
    const double pivot = u[j];
    if (pivot == 0.0) return j + 1;
    for (int i = j + 1; i < p; ++i) {
      double* a = A + i * P;
      // For rows (1, 2) and (3, 4), the swap puts (3, 4) on top, l is 1/3 and the last entry
      // becomes 2 - 4/3 = 2/3. lu_det then forms 3 * 2/3 = 2 and negates it for the one swap: -2.
      const double l = a[j] / pivot;
      a[j] = l;
      for (int k = j + 1; k < p; ++k) a[k] = a[k] - l * u[k];
    }
  }
  return 0;
}

double lu_det(int p, const double* A, const int* piv) {
  const long long P = p;
  double det = 1.0;
  bool odd = false;
  for (int j = 0; j < p; ++j) {
    det = det * A[j * P + j];
    if (piv[j] != j) odd = !odd;
  }
  return odd ? -det : det;
}

void lu_inverse(int p, const double* A, const int* piv, double* X) {
  const long long P = p;
  for (long long e = 0; e < P * P; ++e) X[e] = 0.0;
  for (int i = 0; i < p; ++i) X[i * P + i] = 1.0;
  // piv is a sequence of swaps, not a permutation, so it must be replayed in ascending j. With piv
  // = (2, 2, 2), the identity's rows 0, 1, 2 become 2, 1, 0 and then 2, 0, 1.
  for (int j = 0; j < p; ++j)
    if (piv[j] != j) {
      double* a = X + j * P;
      double* b = X + piv[j] * P;
      for (int c = 0; c < p; ++c) {
        const double t = a[c];
        a[c] = b[c];
        b[c] = t;
      }
    }
  // Row 0 is already final, and no row is divided, because L's diagonal is 1.
  for (int i = 1; i < p; ++i) {
    double* x = X + i * P;
    for (int l = 0; l < i; ++l) {
      const double m = A[i * P + l];
      const double* y = X + l * P;
      for (int c = 0; c < p; ++c) x[c] = x[c] - m * y[c];
    }
  }
  // Each row needs the finished rows below it, hence the descending order. The division is defined
  // only if lu_factor returned 0.
  for (int i = p - 1; i >= 0; --i) {
    double* x = X + i * P;
    for (int l = i + 1; l < p; ++l) {
      const double m = A[i * P + l];
      const double* y = X + l * P;
      for (int c = 0; c < p; ++c) x[c] = x[c] - m * y[c];
    }
    const double d = A[i * P + i];
    for (int c = 0; c < p; ++c) x[c] = x[c] / d;
  }
}

int cov_inverse(int p, Matrix S, Matrix S_inv) {
  if (!own_factors()) return covmat_inverse(p, S, S_inv);
  OwnedVector A(p * p), X(p * p);
  OwnedInts piv(p);
  copy_rows(p, S, A.get());
  if (lu_factor(p, A.get(), piv.get()) != 0) return QV_COV_SINGULAR;
  lu_inverse(p, A.get(), piv.get(), X.get());
  // S_inv is written only now, so a singular S leaves it as it was.
  for (int i = 0; i < p; ++i) cp_vec_vec(p, X.get() + static_cast<long long>(i) * p, S_inv[i]);
  return QV_COV_OK;
}

double cov_det(int p, Matrix S) {
  if (!own_factors()) return covmat_det(p, S);
  if (!all_finite(p, S)) return no_determinant(false);
  OwnedVector A(p * p);
  OwnedInts piv(p);
  copy_rows(p, S, A.get());
  // A zero pivot is an answer, not a failure, so nothing is printed.
  if (lu_factor(p, A.get(), piv.get()) != 0) return 0.0;
  return lu_det(p, A.get(), piv.get());
}

int cov_inverse_det(int p, Matrix S, double* S_inv, double* det) {
  if (!own_factors()) {
    const double d = covmat_det(p, S);
    // Zero or infinite, or none (NaN only where the caller asked for it).
    if (d == 0.0 || std::isinf(d) || std::isnan(d)) return QV_COV_SINGULAR;
    // A matrix can be exactly singular although its eigenvalue product is
    // not zero: that is a rejected covariance too.
    OwnedMatrix inv(p, p);
    // The inverse goes to scratch first, so a failure here leaves S_inv unwritten.
    if (covmat_inverse(p, S, inv.get()) != QV_COV_OK) return QV_COV_SINGULAR;
    copy_rows(p, inv.get(), S_inv);
    *det = d;
    return QV_COV_OK;
  }
  if (!all_finite(p, S)) return QV_COV_SINGULAR;
  OwnedVector A(p * p);
  OwnedInts piv(p);
  copy_rows(p, S, A.get());
  if (lu_factor(p, A.get(), piv.get()) != 0) return QV_COV_SINGULAR;
  const double d = lu_det(p, A.get(), piv.get());
  // Finite entries can still give an unusable product: pivots 1e200 and 1e200 overflow to
  // infinity. The test comes before lu_inverse, which writes straight into S_inv.
  if (d == 0.0 || std::isinf(d) || std::isnan(d)) return QV_COV_SINGULAR;
  lu_inverse(p, A.get(), piv.get(), S_inv);
  *det = d;
  return QV_COV_OK;
}

double own_log_determinant(int p, Matrix S) {
  if (!all_finite(p, S)) return no_determinant(true);
  OwnedVector A(p * p);
  OwnedInts piv(p);
  copy_rows(p, S, A.get());
  if (lu_factor(p, A.get(), piv.get()) != 0) return -HUGE_VAL;
  const long long P = p;
  bool negative = false;
  double logdet = 0.0;
  // Summing logarithms avoids that overflow: pivots 1e200 and 1e200 give about 921. The sign is
  // tracked apart, flipped by each negative pivot and each real swap, so two flips cancel.
  for (int j = 0; j < p; ++j) {
    const double u = A[j * P + j];
    if (u < 0.0) negative = !negative;
    if (piv[j] != j) negative = !negative;
    logdet += qv_log(std::fabs(u));
  }
  return negative ? __builtin_nan("") : logdet;
}

int cholesky_upper(int p, const double* S, double* R) {
  const long long P = p;
  for (long long e = 0; e < P * P; ++e) R[e] = 0.0;
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int l = 0; l < j; ++l) s += R[l + j * P] * R[l + j * P];
    const double pivot = S[j + j * P] - s;
    // Written as a negated comparison so that a NaN pivot is refused too. For rows (1, 2) and (2,
    // 1), R[0][1] is 2, the second pivot is 1 - 4 = -3 and the result is 2.
    if (!(pivot > 0.0) || !std::isfinite(pivot)) return j + 1;
    const double r = std::sqrt(pivot);
    R[j + j * P] = r;
    // Row j is completed here because the later pivots and rows read it. For rows (4, 2) and (2,
    // 3), row 0 becomes (2, 1) and the next pivot is 3 - 1 = 2.
    for (int c = j + 1; c < p; ++c) {
      double t = 0.0;
      for (int l = 0; l < j; ++l) t += R[l + j * P] * R[l + c * P];
      R[j + c * P] = (S[j + c * P] - t) / r;
    }
  }
  return 0;
}

}  // namespace quorvel
