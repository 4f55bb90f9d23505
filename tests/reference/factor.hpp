// The package's own factorisation, one entry at a time (src/toolkit/factor.hpp
// states the order): the LU factorisation with partial pivoting, computed
// column by column (each column's entries take all their subtractions when
// the column is reached, before its pivot is chosen), the determinant, the
// inverse solved one column of the identity at a time, and the
// log-determinant. The library's kernel works row by row over whole rows;
// every entry gets the same operations in the same order here.
#ifndef QUORVEL_TEST_REFERENCE_FACTOR_HPP
#define QUORVEL_TEST_REFERENCE_FACTOR_HPP

#include <vector>

#include "quorvel.h"

namespace qvref {

struct Lu {
  int p = 0;
  std::vector<std::vector<double>> a;  // L below the diagonal, U on and above
  std::vector<int> piv;                // the row swapped with row j at step j
  bool singular = false;               // a zero pivot stopped it
};

Lu lu_factor(int p, Matrix S);
// 1.0 times each pivot in index order, negated for an odd number of swaps.
double lu_det(const Lu& f);
// The inverse, rows back to back (p x p); f not singular.
std::vector<double> lu_inverse(const Lu& f);
// The sum from +0.0 of log |pivot| in index order (qv_log where the suite sees
// the package's internals, the C library's log otherwise); -Inf when
// singular, NaN for a negative determinant; NaN for a non-finite entry.
double lu_logdet(int p, Matrix S);

// The Cholesky factor R (S = R'R, upper triangular, from S's upper triangle),
// entry by entry in the order of row j: its diagonal from the squares of the
// column above it, then each later entry of the row; false when a pivot is not
// a positive finite number.
bool cholesky_upper(int p, Matrix S, std::vector<std::vector<double>>& R);

// The inverse and the determinant of the code under test: the package's own
// above when it runs on its own math, LAPACK's (covmat_inverse, covmat_det)
// otherwise; ref_inverse's result is covmat_inverse's status.
int ref_inverse(int p, Matrix S, Matrix S_inv);
double ref_det(int p, Matrix S);

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_FACTOR_HPP
