// Allocation, release, copies and host layout conversion of the three array types.
#include "toolkit/internal.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

// Byte counts are formed in 64 bits from the sign-extended size; a negative
// size asks for nothing and yields a null block.
void* request(int count, std::size_t elem) {
  if (count < 0) return nullptr;
  return std::malloc(static_cast<std::size_t>(static_cast<long long>(count)) * elem);
}

}  // namespace

namespace quorvel {

// A function rather than an extern thread_local, whose access some compilers'
// sanitizers misread as a null pointer.
int& boundary_depth() noexcept {
  static thread_local int depth = 0;
  return depth;
}
int quiet_failures = 0;

double requested_bytes(const std::bad_alloc& e) noexcept {
  const MemoryError* m = dynamic_cast<const MemoryError*>(&e);
  return m != nullptr ? m->bytes() : __builtin_nan("");
}

void* take_memory(long long count, std::size_t elem) {
  if (count <= 0 || elem == 0) return nullptr;
  const double bytes = static_cast<double>(count) * static_cast<double>(elem);
  if (static_cast<unsigned long long>(count) > SIZE_MAX / elem) throw MemoryError(bytes);
  void* p = std::malloc(static_cast<std::size_t>(count) * elem);
  if (p == nullptr) throw MemoryError(bytes);
  return p;
}

Matrix take_matrix(int nrow, int ncol) {
  if (nrow < 0) return nullptr;
  // The row block holds at least one pointer, so a Matrix of no rows is still
  // a block of its own (free2D releases it whatever nrow says).
  Matrix M = static_cast<Matrix>(take_memory(nrow > 0 ? nrow : 1, sizeof(double*)));
  for (int i = 0; i < nrow; ++i) {
    try {
      M[i] = take_vector(ncol);
    } catch (...) {
      free2D(M, i);
      throw;
    }
  }
  return M;
}

Array3 take_array3(int d1, int d2, int d3) {
  if (d1 < 0) return nullptr;
  Array3 cube = static_cast<Array3>(take_memory(d1 > 0 ? d1 : 1, sizeof(double**)));
  for (int i = 0; i < d1; ++i) {
    try {
      cube[i] = take_matrix(d2, d3);
    } catch (...) {
      free3D(cube, i, d2);
      throw;
    }
  }
  return cube;
}

// The row pointers and then the rows, all in one request, so one free releases them.
Matrix make_rows(int nrow, int ncol) {
  if (nrow < 0) return nullptr;
  const long long rows = nrow, cols = ncol > 0 ? ncol : 0;
  static_assert(sizeof(double*) <= sizeof(double), "a row pointer fits a double's slot");
  // rows * cols < 2^62, so the doubles after the pointers are counted without overflow.
  Matrix M = static_cast<Matrix>(take_memory(rows + rows * cols > 0 ? rows + rows * cols : 1, sizeof(double)));
  double* block = reinterpret_cast<double*>(M + nrow);
  for (int i = 0; i < nrow; ++i) M[i] = block + static_cast<long long>(i) * cols;
  return M;
}

void free_rows(Matrix M) { std::free(M); }

}  // namespace quorvel

extern "C" {

Vector make1D(int n) { return static_cast<Vector>(request(n, sizeof(double))); }

// Each row is its own allocation, so rows need not be adjacent and the matrix can't be passed as
// one flat array. A negative nrow gives null and skips the loop.
Matrix make2D(int nrow, int ncol) {
  Matrix M = static_cast<Matrix>(request(nrow, sizeof(double*)));
  for (int i = 0; i < nrow; ++i) M[i] = make1D(ncol);
  return M;
}

Array3 make3D(int d1, int d2, int d3) {
  Array3 cube = static_cast<Array3>(request(d1, sizeof(double**)));
  for (int i = 0; i < d1; ++i) cube[i] = make2D(d2, d3);
  return cube;
}

// nrow must be the count given to make2D: a smaller one leaks rows, a larger one frees pointers
// read past the table.
void free2D(Matrix M, int nrow) {
  if (M == nullptr) return;
  for (int i = 0; i < nrow; ++i) std::free(M[i]);
  std::free(M);
}

void free3D(Array3 cube, int d1, int d2) {
  if (cube == nullptr) return;
  for (int i = 0; i < d1; ++i) free2D(cube[i], d2);
  std::free(cube);
}

void cp_const_vec(int n, double value, Vector v) {
  for (int i = 0; i < n; ++i) v[i] = value;
}

void cp_vec_vec(int n, Vector src, Vector dst) {
  for (int i = 0; i < n; ++i) dst[i] = src[i];
}

void cp_mat_mat(int nrow, int ncol, Matrix src, Matrix dst) {
  for (int i = 0; i < nrow; ++i) cp_vec_vec(ncol, src[i], dst[i]);
}

void cp_3D_3D(int d1, int d2, int d3, Array3 src, Array3 dst) {
  for (int i = 0; i < d1; ++i) cp_mat_mat(d2, d3, src[i], dst[i]);
}

// The whole n x n square is written, so M needs no clearing first, and a value of 0 gives the zero
// matrix.
void cp_diag_mat(int n, int /*reserved*/, int value, Matrix M) {
  const double d = static_cast<double>(value);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) M[i][j] = (i == j) ? d : 0.0;
}

// flat is column-major, as R stores matrices: with nrow = 2, entry (1, 2) comes from flat[1 + 2 *
// 2] = flat[5]. The __restrict row promises that flat and M don't overlap.
void cp_vec_mat(int nrow, int ncol, Vector flat, Matrix M) {
  for (int i = 0; i < nrow; ++i) {
    double* __restrict row = M[i];
    for (int j = 0; j < ncol; ++j) row[j] = flat[i + static_cast<long long>(j) * nrow];
  }
}

void cp_mat_vec(int nrow, int ncol, Matrix M, Vector flat) {
  for (int i = 0; i < nrow; ++i) {
    const double* __restrict row = M[i];
    for (int j = 0; j < ncol; ++j) flat[i + static_cast<long long>(j) * nrow] = row[j];
  }
}

// The first index runs fastest in flat: for 2 x 3 x 4, entry (1, 2, 3) is at 1 + 2 * 2 + 3 * 6 =
// 23, the last of 24.
void cp_vec_3D(int d1, int d2, int d3, Vector flat, Array3 cube) {
  const int stride = d1 * d2;  // callers keep d1*d2 below 2^31
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d2; ++j) {
      double* __restrict row = cube[i][j];
      for (int k = 0; k < d3; ++k) row[k] = flat[i + static_cast<long long>(j) * d1 + static_cast<long long>(k) * stride];
    }
}

// Uses the index formula of cp_vec_3D, so one undoes the other; the same limit on d1 * d2 applies.
void cp_3D_vec(int d1, int d2, int d3, Array3 cube, Vector flat) {
  const int stride = d1 * d2;
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d2; ++j) {
      const double* __restrict row = cube[i][j];
      for (int k = 0; k < d3; ++k) flat[i + static_cast<long long>(j) * d1 + static_cast<long long>(k) * stride] = row[k];
    }
}

}  // extern "C"
