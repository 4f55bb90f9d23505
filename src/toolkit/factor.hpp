// The package's own LU factorisation, inverse and determinants, and the covariance services that pick them or LAPACK.
// Order: qvref::lu_factor, qvref::lu_inverse, qvref::lu_det, qvref::lu_logdet, qvref::cholesky_upper
// (tests/reference/factor.hpp).
#ifndef QUORVEL_FACTOR_HPP
#define QUORVEL_FACTOR_HPP

#include "quorvel.h"

namespace quorvel {

// The exported covariance services (covmat_inverse, covmat_det,
// covmat_logdet) are LAPACK's, and so are their bits: the reference LAPACK,
// OpenBLAS and Debian's arm64 build (which fuses multiplies and adds) round
// differently. The package's own entries compute with the code below instead,
// in plain double arithmetic with every operation in the order stated, so a
// full covariance's inverse and determinant are the same bits on every
// machine. The choice follows the math of the code running on this thread
// (toolkit/math.hpp): the exported routines' platform scopes and the package's
// quorvel.math = "platform" take LAPACK, the package's own math takes these.
//
// The LU factorisation with partial pivoting, on a p x p row-major copy A of
// the matrix, column j = 0, 1, ..., p - 1 in turn:
//   - the pivot row r is the first row i >= j of the largest |A[i][j]| (a
//     later row replaces it only when strictly larger; a NaN never does);
//     piv[j] = r, and rows j and r are swapped whole;
//   - an exactly zero pivot A[j][j] stops the factorisation: the matrix is
//     singular (the result is j + 1, and A is left part-way);
//   - for each row i > j: A[i][j] = A[i][j] / A[j][j] (a division, not a
//     reciprocal), then A[i][k] = A[i][k] - A[i][j] * A[j][k] for k > j.
// So each entry of the factors is its value minus its products in ascending
// j, one subtraction at a time. The result is 0 once every pivot is non-zero:
// A then holds L (unit diagonal, not stored) below its diagonal and U on and
// above it, with P A = L U for the swaps P.
int lu_factor(int p, double* A, int* piv);

// The determinant of the factored matrix: 1.0 times U[0][0], times U[1][1],
// and so on in index order, negated once if the swaps are odd in number.
double lu_det(int p, const double* A, const int* piv);

// The inverse X (p x p, row-major; it may not be A) of the factored matrix, as
// the solution of L U X = P: X starts as the swaps applied to the identity's
// rows in order; then, row i ascending, X[i][c] = X[i][c] - A[i][l] * X[l][c]
// for l = 0, ..., i - 1 ascending (L's forward substitution); then, row i
// descending, X[i][c] = X[i][c] - A[i][l] * X[l][c] for l = i + 1, ..., p - 1
// ascending and X[i][c] = X[i][c] / A[i][i] (U's back substitution). Every
// product is formed, zeros included.
void lu_inverse(int p, const double* A, const int* piv, double* X);

// The inverse of S into S_inv (which may be S), by the math of this thread:
// covmat_inverse's LAPACK, or the factorisation above. The one failure of the
// latter is an exactly zero pivot: QV_COV_SINGULAR, S_inv untouched. A NaN or
// an infinity is not a failure there: it spreads into the inverse.
int cov_inverse(int p, Matrix S, Matrix S_inv);

// The determinant of S by the math of this thread: covmat_det (LAPACK's
// eigenvalues), or lu_det of the factorisation above (0.0 for a singular
// matrix). A matrix with a NaN or an infinite entry has no determinant in
// either: covmat_det's failure (its line and 0.0, or NaN without a line under
// quiet_failures).
double cov_det(int p, Matrix S);

// The covariance work of the normal density, by the math of this thread, into
// S_inv (p x p, row-major) and *det; nothing is written for a rejected S.
// LAPACK: covmat_det, then covmat_inverse (dmvnorm's steps). Own: one
// factorisation for both. Either way S is rejected (QV_COV_SINGULAR) when it
// has a NaN or an infinite entry, when it cannot be inverted, or when its
// determinant is zero, infinite or NaN; a negative determinant passes (its
// densities are NaN). With the own factorisation these are one rule: a zero
// pivot is a zero determinant and the only way the inverse can fail, and a
// product of pivots that underflows to zero or overflows is rejected as
// LAPACK's product of eigenvalues is (both products of the same determinant,
// each rounded its own way: only a matrix at the edge of the double range, or
// singular to rounding, can be taken by one and rejected by the other).
int cov_inverse_det(int p, Matrix S, double* S_inv, double* det);

// covmat_logdet's value by the factorisation above (log_determinant, in
// toolkit/math.hpp, chooses it under the package's own math): the sum from
// +0.0 of qv_log |U[j][j]| in index order; -Inf for a singular matrix, NaN
// when the determinant is negative, covmat_logdet's failure for a NaN or an
// infinite entry. The eigenvalue form is NaN for any negative eigenvalue, so
// the two differ on a matrix with a positive determinant and an even number of
// negative eigenvalues, which no covariance has.
double own_log_determinant(int p, Matrix S);

// The Cholesky factor of a symmetric positive-definite S (p x p, column-major,
// only its upper triangle read) into R (p x p, column-major, upper triangular,
// S = R'R), row by row: R[j][j] = sqrt(S[j][j] - the sum over l < j of
// R[l][j] * R[l][j]), then R[j][c] = (S[j][c] - the sum over l < j of
// R[l][j] * R[l][c]) / R[j][j] for c > j, every sum ascending from +0.0 (the
// order of the tied family's factor, density/family_tied.cpp); R's lower
// triangle is 0. 0, or j + 1 when row j's pivot (the value under the square
// root) is not a positive finite number: S is not positive definite to this
// arithmetic, or holds a NaN; R is then part-way.
int cholesky_upper(int p, const double* S, double* R);

}  // namespace quorvel

#endif  // QUORVEL_FACTOR_HPP
