// Vector and matrix kernels: every sum from +0.0 in ascending index order.
// Fast path: the bodies in toolkit/kernels.hpp, which are also the order (plain loops).
#include "toolkit/kernels.hpp"

extern "C" {

double vec_sum(int n, Vector v) { return quorvel::vec_sum_body<quorvel::PathBase>(n, v); }

double dot_vec_vec(int n, Vector x, Vector y) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

void mult_const_vec(int n, double c, Vector v) { quorvel::mult_const_vec_body<quorvel::PathBase>(n, c, v); }

void mult_const_mat(int nrow, int ncol, double c, Matrix M) {
  for (int i = 0; i < nrow; ++i) mult_const_vec(ncol, c, M[i]);
}

void mult_vec_vec(int n, Vector x, Vector y, Vector z) { quorvel::mult_vec_vec_body<quorvel::PathBase>(n, x, y, z); }

void mult_mat_mat_ntr(int nrow, int ncol, Matrix M1, Matrix M2, Matrix M3) {
  for (int i = 0; i < nrow; ++i) mult_vec_vec(ncol, M1[i], M2[i], M3[i]);
}

void add_vec_vec(int n, double c1, double c2, Vector x, Vector y, Vector z) {
  for (int i = 0; i < n; ++i) z[i] = x[i] * c1 + y[i] * c2;
}

void add_mat_mat(int nrow, int ncol, double c1, double c2, Matrix M1, Matrix M2, Matrix M3) {
  for (int i = 0; i < nrow; ++i) add_vec_vec(ncol, c1, c2, M1[i], M2[i], M3[i]);
}

void mult_mat_mat(int nrow, int ninner, int ncol, Matrix M1, Matrix M2, Matrix M3) {
  // Each M3[i][j] takes its terms in ascending k; only different j advance
  // together, so every element is the same sum as the naive triple loop.
  for (int i = 0; i < nrow; ++i) {
    double* __restrict out = M3[i];  // M3 never shares storage with M1 or M2
    for (int j = 0; j < ncol; ++j) out[j] = 0.0;
    const double* a = M1[i];
    for (int k = 0; k < ninner; ++k) {
      const double aik = a[k];
      const double* __restrict b = M2[k];
      for (int j = 0; j < ncol; ++j) out[j] += aik * b[j];
    }
  }
}

void mult_mat_vec(int nrow, int ncol, Matrix M, Vector x, Vector z) {
  for (int i = 0; i < nrow; ++i) {
    const double* row = M[i];
    double s = 0.0;
    for (int j = 0; j < ncol; ++j) s += row[j] * x[j];
    z[i] = s;
  }
}

void outer_vec_vec(int nrow, int ncol, Vector x, Vector y, Matrix M) {
  for (int i = 0; i < nrow; ++i) {
    const double xi = x[i];
    double* __restrict row = M[i];
    for (int j = 0; j < ncol; ++j) row[j] = xi * y[j];
  }
}

void mat_transpose(int nrow, int ncol, Matrix M, Matrix Mt) {
  for (int i = 0; i < nrow; ++i)
    for (int j = 0; j < ncol; ++j) Mt[j][i] = M[i][j];
}

}  // extern "C"
