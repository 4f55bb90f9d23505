// Covariance-matrix services over LAPACK: inverse, eigenvalues, determinants, sample covariance.
#include "toolkit/math.hpp"
#include "toolkit/factor.hpp"
#include "toolkit/internal.hpp"

#include <cmath>
#include <cstddef>

// LAPACK's reference interface. dgeev_ takes two CHARACTER arguments, and a
// gfortran-built LAPACK expects their hidden lengths after the last argument:
// leaving them out is undefined behaviour, so they are declared and passed.
extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda,
            double* wr, double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr,
            double* work, const int* lwork, int* info, std::size_t jobvl_len,
            std::size_t jobvr_len);
}

namespace {

using quorvel::OwnedInts;
using quorvel::OwnedVector;

// The workspace LAPACK reported as optimal, rounded the way the query is read.
int workspace_size(double reported) { return static_cast<int>(reported + 0.1); }

// Reference LAPACK aborts the process (or, inside R, jumps out of the call)
// when dgeev_ meets a NaN or an infinity, so such matrices never reach it.
bool all_finite(int p, Matrix S) {
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      if (!std::isfinite(S[i][j])) return false;
  return true;
}

}  // namespace

extern "C" {

int covmat_inverse(int p, Matrix S, Matrix S_inv) try {
  const quorvel::Boundary boundary;
  OwnedInts pivots(p);
  OwnedVector flat(p * p);
  cp_mat_vec(p, p, S, flat.get());
  int info = 0;
  dgetrf_(&p, &p, flat.get(), &p, pivots.get(), &info);
  if (info != 0) return QV_COV_SINGULAR;  // exactly singular factor or illegal argument
  double query = 0.0;
  int lwork = -1;
  dgetri_(&p, flat.get(), &p, pivots.get(), &query, &lwork, &info);
  lwork = workspace_size(query);
  OwnedVector work(lwork);
  dgetri_(&p, flat.get(), &p, pivots.get(), work.get(), &lwork, &info);
  if (info != 0) return QV_COV_SINGULAR;
  // S_inv is written only here, so a failed call leaves it as it was.
  cp_vec_mat(p, p, flat.get(), S_inv);
  return QV_COV_OK;
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

int covmat_inverse_inplace(int p, Matrix S) { return covmat_inverse(p, S, S); }

int covmat_eigenvals(int p, Matrix S, double* eig) try {
  const quorvel::Boundary boundary;
  if (!all_finite(p, S)) return QV_COV_NOT_FINITE;  // LAPACK's code for an illegal matrix argument
  OwnedVector flat(p * p);
  OwnedVector imag(p);
  cp_mat_vec(p, p, S, flat.get());
  const char job = 'N';
  const int one = 1;
  int info = 0;
  double query = 0.0;
  int lwork = -1;
  dgeev_(&job, &job, &p, flat.get(), &p, eig, imag.get(), nullptr, &one, nullptr, &one, &query,
         &lwork, &info, 1, 1);
  lwork = workspace_size(query);
  OwnedVector work(lwork);
  dgeev_(&job, &job, &p, flat.get(), &p, eig, imag.get(), nullptr, &one, nullptr, &one, work.get(),
         &lwork, &info, 1, 1);
  return info;
} catch (const std::bad_alloc&) {
  return quorvel::no_memory<int>(QV_NO_MEMORY);
}

double covmat_det(int p, Matrix S) try {
  const quorvel::Boundary boundary;
  OwnedVector eig(p);
  if (covmat_eigenvals(p, S, eig.get()) != 0) {
    if (quorvel::quiet_failures) return __builtin_nan("");
    quorvel::out("Failed to compute determinant\n");
    return 0.0;
  }
  // The product of the real parts in index order; for the symmetric matrices
  // the library passes, the imaginary parts are zero.
  double det = 1.0;
  for (int i = 0; i < p; ++i) det = det * eig[i];
  return det;
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
  quorvel::out("Failed to compute determinant\n");
  return 0.0;
}

double covmat_logdet(int p, Matrix S) {
  const quorvel::PlatformScope platform;
  return quorvel::log_determinant(p, S);
}

void cov_mat(int N, int p, Matrix X, Matrix S, double* mean) try {
  const quorvel::Boundary boundary;
  quorvel::OwnedMatrix D(N, p);
  if (mean != nullptr) {
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < p; ++j) D[i][j] = X[i][j] - mean[j];
  } else {
    OwnedVector m(p);
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int i = 0; i < N; ++i) s += X[i][j];
      m[j] = s / static_cast<double>(N);  // a division, not a reciprocal
    }
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < p; ++j) D[i][j] = X[i][j] - m[j];
  }
  const double divisor = static_cast<double>(N - 1);
  // Every entry of the square is its own sum: nothing is mirrored.
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double s = 0.0;
      for (int i = 0; i < N; ++i) s += D[i][a] * D[i][b];
      S[a][b] = s / divisor;
    }
} catch (const std::bad_alloc&) {
  quorvel::no_memory(0);
}

}  // extern "C"

namespace quorvel {

// covmat_logdet's work, with the logarithms of the caller's math: the sum of
// the eigenvalues' logarithms in index order from +0.0; under the package's
// own math, the own factorisation's (toolkit/factor.hpp).
double log_determinant(int p, Matrix S) try {
  const Boundary boundary;
  if (math_kind() == MathKind::own) return own_log_determinant(p, S);
  OwnedVector eig(p);
  if (covmat_eigenvals(p, S, eig.get()) != 0) {
    if (quiet_failures) return __builtin_nan("");
    out("Failed to compute log determinant\n");
    return 0.0;
  }
  return with_math([&](auto m) {
    typedef decltype(m) M;
    double logdet = 0.0;
    for (int i = 0; i < p; ++i) logdet += M::log(eig[i]);
    return logdet;
  });
} catch (const std::bad_alloc&) {
  no_memory(0);
  out("Failed to compute log determinant\n");
  return 0.0;
}

}  // namespace quorvel
