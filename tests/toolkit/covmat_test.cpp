// Covariance services: inverse, eigenvalues, determinants and the sample covariance.
#include <cmath>

#include "support.hpp"

namespace {

using qvtest::capture_stdout;
using qvtest::Mat;
using qvtest::SameBits;

TEST(Inverse, ZerosFailAndLeaveTheOutputAndTheInputAlone) {
  // The 7.0 fill makes any write by the failing call visible.
  Mat Z(3, 3, 0.0), out(3, 3, 7.0);
  EXPECT_EQ(covmat_inverse(3, Z, out), 1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out[i][j], 7.0);
  // Here the input is also the output, so a failure must leave the original entries, down to the
  // sign of zero.
  EXPECT_EQ(covmat_inverse_inplace(3, Z), 1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(SameBits(Z[i][j], 0.0));
  // The determinant is 1*2 - 2*1 = 0. Elimination would turn the last entry into 0, so finding 2.0
  // there afterwards shows that no half-finished factorisation was left behind.
  Mat twin({{1, 2}, {1, 2}});  // two equal rows
  EXPECT_EQ(covmat_inverse_inplace(2, twin), 1);
  EXPECT_EQ(twin[1][1], 2.0);
}

TEST(Inverse, IdentityAndAHandCheckedTwoByTwo) {
  // The 5.0 fill means the zeros of the inverse must really be stored.
  Mat I(3, 3), out(3, 3, 5.0);
  cp_diag_mat(3, 0, 1, I);
  EXPECT_EQ(covmat_inverse(3, I, out), 0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out[i][j], i == j ? 1.0 : 0.0);
  // [[4, 2], [2, 3]]: det 8, inverse [[3, -2], [-2, 4]] / 8
  Mat S({{4, 2}, {2, 3}}), Si(2, 2);
  EXPECT_EQ(covmat_inverse(2, S, Si), 0);
  EXPECT_NEAR(Si[0][0], 0.375, 1e-15);
  EXPECT_NEAR(Si[0][1], -0.25, 1e-15);
  EXPECT_NEAR(Si[1][1], 0.5, 1e-15);
  EXPECT_EQ(S[0][0], 4.0);  // the input is only read
}

TEST(Inverse, InPlaceEqualsASeparateOutput) {
  qvtest::Lcg rng(3);
  const int p = 6;
  Mat S(p, p), sep(p, p), same(p, p);
  // The entries are drawn independently, so S is not symmetric and the inverse cannot lean on
  // symmetry. Adding 5 to the diagonal pulls the matrix away from singular.
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) S[i][j] = rng.normal() + (i == j ? 5.0 : 0.0);
  // The copy has to come before the in-place call, which overwrites its argument; S itself stays
  // intact for the product check below.
  cp_mat_mat(p, p, S, same);
  ASSERT_EQ(covmat_inverse(p, S, sep), 0);
  ASSERT_EQ(covmat_inverse(p, same, same), 0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) EXPECT_TRUE(SameBits(same[i][j], sep[i][j]));
  // And it is an inverse.
  Mat prod(p, p);
  mult_mat_mat(p, p, p, S, sep, prod);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) EXPECT_NEAR(prod[i][j], i == j ? 1.0 : 0.0, 1e-12);
}

TEST(Determinant, IdentityDiagonalAndTheTwoByTwoCases) {
  Mat I(3, 3);
  cp_diag_mat(3, 0, 1, I);
  double eig[3] = {0, 0, 0};
  EXPECT_EQ(covmat_eigenvals(3, I, eig), 0);
  for (double e : eig) EXPECT_EQ(e, 1.0);
  std::string out = capture_stdout([&] {
    EXPECT_TRUE(SameBits(covmat_det(3, I), 1.0));
    EXPECT_TRUE(SameBits(covmat_logdet(3, I), 0.0));
    Mat D({{2, 0}, {0, 3}});
    EXPECT_TRUE(SameBits(covmat_det(2, D), 6.0));
    // The sum log 2 + log 3 may differ from log 6 in the last bit, hence a tolerance here and
    // exact bits for the determinant.
    EXPECT_NEAR(covmat_logdet(2, D), std::log(6.0), 1e-15);
    Mat flip({{0, 1}, {1, 0}});  // eigenvalues 1 and -1
    EXPECT_NEAR(covmat_det(2, flip), -1.0, 1e-15);
    // The logarithm of the eigenvalue -1 is NaN and carries through the sum. This counts as a
    // result, not as a failure, so no message is printed.
    EXPECT_TRUE(std::isnan(covmat_logdet(2, flip)));
    Mat rot({{0, -1}, {1, 0}});  // eigenvalues i and -i: the real parts multiply to 0
    EXPECT_EQ(covmat_det(2, rot), 0.0);
  });
  EXPECT_EQ(out, "");  // none of these prints anything
}

TEST(Determinant, ZerosGiveAZeroDeterminantAndMinusInfinityLog) {
  Mat Z(2, 2, 0.0);
  EXPECT_EQ(covmat_det(2, Z), 0.0);
  // Both eigenvalues are 0, and adding two logarithms of minus infinity stays at minus infinity.
  EXPECT_EQ(covmat_logdet(2, Z), -INFINITY);
}

TEST(Determinant, IsTheProductOfTheEigenvaluesInIndexOrder) {
  Mat S({{5, 1, 0}, {1, 4, 1}, {0, 1, 3}});
  double eig[3];
  ASSERT_EQ(covmat_eigenvals(3, S, eig), 0);
  double prod = 1.0, logs = 0.0;
  // Floating-point products and sums depend on their order, so the bit comparison below ties the
  // library to index order, starting from 1 and 0.
  for (double e : eig) { prod = prod * e; logs += std::log(e); }
  EXPECT_TRUE(SameBits(covmat_det(3, S), prod));
  EXPECT_TRUE(SameBits(covmat_logdet(3, S), logs));
  // Expanding along the first row gives 5*(4*3 - 1*1) - 1*(1*3 - 1*0) = 55 - 3 = 52.
  EXPECT_NEAR(prod, 5 * (12 - 1) - 1 * 3, 1e-12);
}

// Reference LAPACK would stop the process on NaN or Inf entries, so those
// matrices are turned away before it sees them.
TEST(Determinant, NonFiniteEntriesFailWithTheirLinesAndNoLapackCall) {
  const double bad[] = {NAN, INFINITY, -INFINITY};
  for (double b : bad) {
    Mat S({{1, 0}, {0, 1}});
    // The bad entry lies below the diagonal, so a check of the diagonal or the upper triangle
    // alone would miss it.
    S[1][0] = b;
    // These markers show that a rejected matrix leaves the eigenvalue array unwritten.
    double eig[2] = {42, 43};
    EXPECT_EQ(covmat_eigenvals(2, S, eig), -4);
    EXPECT_EQ(eig[0], 42.0);
    EXPECT_EQ(eig[1], 43.0);
    double det = 1, logdet = 1;
    EXPECT_EQ(capture_stdout([&] { det = covmat_det(2, S); }), "Failed to compute determinant\n");
    EXPECT_EQ(capture_stdout([&] { logdet = covmat_logdet(2, S); }), "Failed to compute log determinant\n");
    // A failure returns +0.0, a value covmat_det also gives for the rotation matrix above; there
    // it prints nothing, so the message tells the two apart.
    EXPECT_TRUE(SameBits(det, 0.0));
    EXPECT_TRUE(SameBits(logdet, 0.0));
  }
}

TEST(SampleCovariance, OwnMeansOrAGivenMean) {
  Mat X({{1, 2}, {3, 4}}), S(2, 2);
  // A null mean makes the function use the column means 2 and 3. The deviations are -1 and +1 in
  // both columns, so each sum is 2, divided by N - 1 = 1.
  cov_mat(2, 2, X, S, nullptr);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) EXPECT_EQ(S[a][b], 2.0);
  double zero[2] = {0, 0};
  // A given mean is used as it stands: 1 + 9 = 10, 1*2 + 3*4 = 14 and 4 + 16 = 20. The divisor
  // remains N - 1.
  cov_mat(2, 2, X, S, zero);
  EXPECT_EQ(S[0][0], 10.0); EXPECT_EQ(S[0][1], 14.0);
  EXPECT_EQ(S[1][0], 14.0); EXPECT_EQ(S[1][1], 20.0);
  // Centring must not be done inside the caller's data.
  EXPECT_EQ(X[1][1], 4.0);
  Mat one({{1, 2}}), S1(2, 2);
  cov_mat(1, 2, one, S1, nullptr);  // divisor 0: 0/0
  EXPECT_TRUE(std::isnan(S1[0][0]));
}

TEST(SampleCovariance, MatchesTheStatedSumsBitForBit) {
  qvtest::Lcg rng(11);
  const int N = 37, p = 4;
  Mat X(N, p), S(p, p);
  // Each column gets its own scale and offset, so mixing up two columns or their means changes the
  // result.
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < p; ++j) X[i][j] = rng.normal() * (j + 1) + j;
  cov_mat(N, p, X, S, nullptr);
  double m[p];
  for (int j = 0; j < p; ++j) {
    double s = 0.0;
    for (int i = 0; i < N; ++i) s += X[i][j];
    m[j] = s / N;
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double s = 0.0;
      // The deviations are rounded first, summed over ascending rows and divided once at the end.
      // An algebraically equal form, such as subtracting N*m[a]*m[b] from the raw products, would
      // round differently and break the bit match.
      for (int i = 0; i < N; ++i) s += (X[i][a] - m[a]) * (X[i][b] - m[b]);
      EXPECT_TRUE(SameBits(S[a][b], s / (N - 1)));
    }
}

}  // namespace
