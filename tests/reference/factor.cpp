// The package's own factorisation, one entry at a time (see factor.hpp).
#include "reference/factor.hpp"

#include <cmath>

#ifdef QUORVEL_TEST_INTERNALS
#include "toolkit/math.hpp"
#endif

namespace qvref {

namespace {

// Chooses the branch ref_inverse and ref_det take; without the internals macro it is constantly
// false, so both go to the covmat routines.
bool own_math() {
#ifdef QUORVEL_TEST_INTERNALS
  return quorvel::math_kind() == quorvel::MathKind::own;
#else
  return false;
#endif
}

double own_log(double x) {
#ifdef QUORVEL_TEST_INTERNALS
  return quorvel::qv_log(x);
#else
  return std::log(x);
#endif
}

}  // namespace

Lu lu_factor(int p, Matrix S) {
  Lu f;
  f.p = p;
  f.a.assign(p, std::vector<double>(p));
  f.piv.assign(p, 0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) f.a[i][j] = S[i][j];
  std::vector<std::vector<double>>& a = f.a;
  for (int j = 0; j < p; ++j) {
    // Column j: every entry minus its products with the columns before it.
    for (int i = 0; i < p; ++i) {
      // The smaller index, so an entry only uses finished factors: at i = 0, j = 2 nothing is
      // subtracted, at i = 2, j = 1 one product is. Ascending i matters, since a[l][j] must be
      // final before lower rows read it.
      const int n = i < j ? i : j;
      double s = a[i][j];
      for (int l = 0; l < n; ++l) s = s - a[i][l] * a[l][j];
      a[i][j] = s;
    }
    int r = j;
    // The strict comparison keeps the topmost row on a tie.
    for (int i = j + 1; i < p; ++i)
      if (std::fabs(a[i][j]) > std::fabs(a[r][j])) r = i;
    f.piv[j] = r;
    // Whole rows move, so the multipliers already stored left of column j stay with their row.
    std::swap(a[j], a[r]);
    // Columns after j are left unreduced here, so callers test singular before using the factors.
    if (a[j][j] == 0.0) {
      f.singular = true;
      return f;
    }
    for (int i = j + 1; i < p; ++i) a[i][j] = a[i][j] / a[j][j];
  }
  return f;
}

double lu_det(const Lu& f) {
  double det = 1.0;
  int swaps = 0;
  for (int j = 0; j < f.p; ++j) {
    det = det * f.a[j][j];
    // For rows (0, 1) and (1, 0), piv is {1, 1}: one swap, unit pivots, determinant -1.
    if (f.piv[j] != j) ++swaps;
  }
  return swaps % 2 == 1 ? -det : det;
}

std::vector<double> lu_inverse(const Lu& f) {
  const int p = f.p;
  // Row i of the swapped identity has its 1 in column perm[i].
  std::vector<int> perm(p);
  for (int i = 0; i < p; ++i) perm[i] = i;
  // The swaps must be replayed in step order: piv {2, 2, 2} turns 0, 1, 2 into 2, 1, 0 and then 2,
  // 0, 1.
  for (int j = 0; j < p; ++j) std::swap(perm[j], perm[f.piv[j]]);
  std::vector<double> X(static_cast<std::size_t>(p) * p);
  std::vector<double> x(p);
  for (int c = 0; c < p; ++c) {
    for (int i = 0; i < p; ++i) {
      double s = perm[i] == c ? 1.0 : 0.0;
      for (int l = 0; l < i; ++l) s = s - f.a[i][l] * x[l];
      x[i] = s;
    }
    // Runs upwards in place, because row i needs the solved x[l] of every later row.
    for (int i = p - 1; i >= 0; --i) {
      double s = x[i];
      for (int l = i + 1; l < p; ++l) s = s - f.a[i][l] * x[l];
      x[i] = s / f.a[i][i];
    }
    for (int i = 0; i < p; ++i) X[static_cast<std::size_t>(i) * p + c] = x[i];
  }
  return X;
}

double lu_logdet(int p, Matrix S) {
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      if (!std::isfinite(S[i][j])) return std::nan("");
  const Lu f = lu_factor(p, S);
  if (f.singular) return -HUGE_VAL;
  double logdet = 0.0;
  // The sign bit survives a product that underflows to -0.0, which a test for less than zero would
  // miss.
  const bool negative = std::signbit(lu_det(f));
  for (int j = 0; j < p; ++j) logdet += own_log(std::fabs(f.a[j][j]));
  return negative ? std::nan("") : logdet;
}

bool cholesky_upper(int p, Matrix S, std::vector<std::vector<double>>& R) {
  R.assign(p, std::vector<double>(p, 0.0));
  for (int j = 0; j < p; ++j)
    for (int c = j; c < p; ++c) {
      double t = 0.0;
      for (int l = 0; l < j; ++l) t += R[l][j] * R[l][c];
      if (c == j) {
        const double pivot = S[j][j] - t;
        // Negated so that a NaN pivot fails too; R is then only partly filled.
        if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
        R[j][j] = std::sqrt(pivot);
      } else {
        R[j][c] = (S[j][c] - t) / R[j][j];
      }
    }
  return true;
}

int ref_inverse(int p, Matrix S, Matrix S_inv) {
  if (!own_math()) return covmat_inverse(p, S, S_inv);
  const Lu f = lu_factor(p, S);
  // S_inv is left unwritten in this case.
  if (f.singular) return 1;
  const std::vector<double> X = lu_inverse(f);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) S_inv[i][j] = X[static_cast<std::size_t>(i) * p + j];
  return 0;
}

double ref_det(int p, Matrix S) {
  if (!own_math()) return covmat_det(p, S);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      if (!std::isfinite(S[i][j])) return std::nan("");
  const Lu f = lu_factor(p, S);
  return f.singular ? 0.0 : lu_det(f);
}

}  // namespace qvref
