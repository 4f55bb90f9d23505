// The package's own LU factorisation, inverse and determinants: the bits of
// their plain twins, LAPACK's values on well-conditioned matrices, the
// singular and non-finite cases, and which one the code on a thread takes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "density/density.hpp"
#include "quorvel.h"
#include "reference/factor.hpp"
#include "reference/reference.hpp"
#include "support.hpp"
#include "toolkit/factor.hpp"
#include "toolkit/internal.hpp"
#include "toolkit/math.hpp"

namespace {

using qvtest::Mat;
using qvtest::SameBits;
using quorvel::MathKind;
using quorvel::PackageMathScope;

struct Case {
  std::string name;
  int p;
  int kind;  // 0 symmetric positive definite, 1 general (pivoting on every column), 2 SPD with
             // variances of wide range
  unsigned seed;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The power of two that scales row and column i of a wide-scales case.
int scale_exponent(int i) { return (i % 7) * 9 - 27; }

void fill(const Case& c, Matrix S) {
  qvtest::Lcg rng(c.seed);
  if (c.kind == 1) {
    // Small diagonal, larger off-diagonal entries: the largest entry of a
    // column is rarely on the diagonal, so rows swap at most steps.
    for (int i = 0; i < c.p; ++i)
      for (int j = 0; j < c.p; ++j) S[i][j] = rng.normal() + (i == j ? 0.01 : 0.0);
    return;
  }
  qvtest::random_spd(rng, c.p, S);
  if (c.kind == 2)
    for (int i = 0; i < c.p; ++i)
      for (int j = 0; j < c.p; ++j) S[i][j] = std::ldexp(S[i][j], scale_exponent(i) + scale_exponent(j));
}

class Factor : public ::testing::TestWithParam<Case> {};

TEST_P(Factor, TheKernelsHaveTheBitsOfTheirTwinsAndLapacksValues) {
  const Case c = GetParam();
  const int p = c.p;
  Mat S(p, p);
  fill(c, S);
  // The kernels against the column-by-column twin.
  std::vector<double> A(static_cast<size_t>(p) * p), X(A.size());
  std::vector<int> piv(p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) A[static_cast<size_t>(i) * p + j] = S[i][j];
  ASSERT_EQ(quorvel::lu_factor(p, A.data(), piv.data()), 0);
  const qvref::Lu f = qvref::lu_factor(p, S);
  ASSERT_FALSE(f.singular);
  int swaps = 0;
  for (int j = 0; j < p; ++j) {
    EXPECT_EQ(piv[j], f.piv[j]) << "step " << j;
    swaps += piv[j] != j;
    for (int k = 0; k < p; ++k) ASSERT_TRUE(SameBits(A[static_cast<size_t>(j) * p + k], f.a[j][k])) << j << ", " << k;
  }
  if (c.kind == 1 && p > 2) {
    EXPECT_GT(swaps, p / 2);  // the fixture does exercise the pivoting
  }
  EXPECT_TRUE(SameBits(quorvel::lu_det(p, A.data(), piv.data()), qvref::lu_det(f)));
  quorvel::lu_inverse(p, A.data(), piv.data(), X.data());
  const std::vector<double> Xr = qvref::lu_inverse(f);
  for (size_t e = 0; e < X.size(); ++e) ASSERT_TRUE(SameBits(X[e], Xr[e])) << e;

  // The services under the package's own math, against the twin.
  const PackageMathScope own(MathKind::own);
  Mat inv(p, p), ref(p, p);
  ASSERT_EQ(quorvel::cov_inverse(p, S, inv), QV_COV_OK);
  ASSERT_EQ(qvref::ref_inverse(p, S, ref), 0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) ASSERT_TRUE(SameBits(inv[i][j], ref[i][j]));
  const double det = quorvel::cov_det(p, S), logdet = quorvel::log_determinant(p, S);
  EXPECT_TRUE(SameBits(det, qvref::lu_det(f)));
  EXPECT_TRUE(SameBits(logdet, qvref::lu_logdet(p, S)));
  std::vector<double> Sinv(static_cast<size_t>(p) * p);
  double d = 0.0;
  ASSERT_EQ(quorvel::cov_inverse_det(p, S, Sinv.data(), &d), QV_COV_OK);
  EXPECT_TRUE(SameBits(d, det));
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) ASSERT_TRUE(SameBits(Sinv[static_cast<size_t>(i) * p + j], inv[i][j]));
  // The normal density's covariance work takes them.
  qvref::Gaussian g;
  ASSERT_TRUE(qvref::prepare(p, S, g));
  double cst = 0.0;
  ASSERT_EQ(quorvel::density_setup(p, S, Sinv.data(), &cst), QV_GMM_OK);
  EXPECT_TRUE(SameBits(cst, g.c));
  for (size_t e = 0; e < Sinv.size(); ++e) ASSERT_TRUE(SameBits(Sinv[e], g.S_inv[e]));

  // LAPACK's values, to rounding. A wide-scales case is D S0 D for a
  // well-conditioned S0 and a diagonal D of powers of two, whose inverse and
  // determinant follow from S0's exactly: LAPACK's general eigenvalue solver
  // loses the small eigenvalues of D S0 D itself (the product of its
  // eigenvalues is not the determinant there, nor all of them positive).
  // The general matrices have complex eigenvalues, whose product of real
  // parts (covmat_det's value) is no determinant either.
  Case base = c;
  base.kind = 0;
  Mat S0(p, p), lapack(p, p);
  fill(c.kind == 2 ? base : c, S0);
  ASSERT_EQ(covmat_inverse(p, S0, lapack), 0);
  double log_scale = 0.0;
  if (c.kind == 2)
    for (int i = 0; i < p; ++i) {
      log_scale += 2.0 * scale_exponent(i) * 0.6931471805599453;
      for (int j = 0; j < p; ++j) lapack[i][j] = std::ldexp(lapack[i][j], -scale_exponent(i) - scale_exponent(j));
    }
  const double tol = c.kind == 1 ? 1e-9 : c.kind == 2 ? 1e-11 : 1e-12;
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j)
      EXPECT_NEAR(inv[i][j], lapack[i][j], tol * std::sqrt(std::fabs(lapack[i][i] * lapack[j][j]))) << i << ", " << j;
  if (c.kind != 1) {
    EXPECT_NEAR(logdet, covmat_logdet(p, S0) + log_scale, tol * (1.0 + std::fabs(logdet)));
    EXPECT_NEAR(std::log(det), covmat_logdet(p, S0) + log_scale, tol * (1.0 + std::fabs(logdet)));
  }
  // And it is an inverse: S inv is the identity to rounding of its terms' size.
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0.0, size = 0.0;
      for (int l = 0; l < p; ++l) {
        s += S[i][l] * inv[l][j];
        size += std::fabs(S[i][l] * inv[l][j]);
      }
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, tol * size) << i << ", " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Factor, Factor, ::testing::Values(
    Case{"one", 1, 0, 1}, Case{"two", 2, 0, 2}, Case{"three_general", 3, 1, 3}, Case{"eight", 8, 0, 4},
    Case{"eight_general", 8, 1, 5}, Case{"seventeen_wide_scales", 17, 2, 6}, Case{"thirty_two", 32, 0, 7},
    Case{"thirty_two_general", 32, 1, 8}, Case{"forty_one_wide_scales", 41, 2, 9}),
    [](const auto& info) { return info.param.name; });

// The decisions, one rule for all: a zero pivot (exactly singular to the
// arithmetic), a determinant that leaves the double range, or a non-finite
// entry rejects a covariance; a negative determinant passes.
struct Decision {
  std::string name;
  std::vector<std::vector<double>> rows;
  bool invertible;   // cov_inverse succeeds
  bool density_ok;   // density_setup takes it
  double det;        // cov_det (NaN: a NaN)
  double logdet;     // log_determinant
};
void PrintTo(const Decision& d, std::ostream* os) { *os << d.name; }

const double kNaN = std::nan("");

class Decisions : public ::testing::TestWithParam<Decision> {};

TEST_P(Decisions, OneRuleForTheInverseTheDeterminantAndTheDensity) {
  const Decision c = GetParam();
  const int p = static_cast<int>(c.rows.size());
  Mat S(p, p), inv(p, p, 7.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) S[i][j] = c.rows[i][j];
  const PackageMathScope own(MathKind::own);
  const quorvel::QuietFailures quiet(true);
  EXPECT_EQ(quorvel::cov_inverse(p, S, inv), c.invertible ? QV_COV_OK : QV_COV_SINGULAR);
  if (!c.invertible) {
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) EXPECT_EQ(inv[i][j], 7.0);  // untouched
  }
  const double det = quorvel::cov_det(p, S), logdet = quorvel::log_determinant(p, S);
  if (std::isnan(c.det)) EXPECT_TRUE(std::isnan(det)) << det;
  else EXPECT_TRUE(SameBits(det, c.det)) << det;
  if (std::isnan(c.logdet)) EXPECT_TRUE(std::isnan(logdet)) << logdet;
  else if (std::isinf(c.logdet)) EXPECT_EQ(logdet, c.logdet);
  else EXPECT_NEAR(logdet, c.logdet, 1e-13 * (1.0 + std::fabs(c.logdet)));
  std::vector<double> Sinv(static_cast<size_t>(p) * p, 7.0);
  double cst = 5.0;
  EXPECT_EQ(quorvel::density_setup(p, S, Sinv.data(), &cst), c.density_ok ? QV_GMM_OK : QV_GMM_REJECTED_COVARIANCE);
  if (!c.density_ok) {
    EXPECT_EQ(cst, 5.0);
    for (double v : Sinv) EXPECT_EQ(v, 7.0);
  }
  // The same decisions, one value at a time.
  qvref::Gaussian g;
  EXPECT_EQ(qvref::prepare(p, S, g), c.density_ok);
}

const double kInf = HUGE_VAL;
INSTANTIATE_TEST_SUITE_P(Factor, Decisions, ::testing::Values(
    Decision{"zeros", {{0, 0}, {0, 0}}, false, false, 0.0, -kInf},
    Decision{"twin_rows", {{1, 2, 3}, {1, 2, 3}, {0, 1, 5}}, false, false, 0.0, -kInf},
    // A swap, then 4 - 0.5 * 8 is exactly zero.
    Decision{"rank_one", {{1, 2}, {2, 4}}, false, false, 0.0, -kInf},
    // 1 + 2^-52 - 1 is exact: the smallest pivot the arithmetic can tell from zero.
    Decision{"one_ulp_from_singular", {{1, 1}, {1, 1 + 0x1p-52}}, true, true, 0x1p-52, -52 * 0.6931471805599453},
    Decision{"swap_only", {{0, 1}, {1, 0}}, true, true, -1.0, kNaN},
    Decision{"negative_variance", {{-4}}, true, true, -4.0, kNaN},
    // Its determinant underflows to zero in any order of the product: rejected as dmvnorm rejects it.
    Decision{"underflowing_determinant", {{1e-200, 0}, {0, 1e-200}}, true, false, 0.0, -400 * 2.302585092994046},
    Decision{"overflowing_determinant", {{1e200, 0}, {0, 1e200}}, true, false, kInf, 400 * 2.302585092994046},
    Decision{"nan_entry", {{1, kNaN}, {0, 1}}, true, false, kNaN, kNaN},
    Decision{"infinite_entry", {{kInf, 0}, {0, 1}}, true, false, kNaN, kNaN}),
    [](const auto& info) { return info.param.name; });

TEST(Factor, NoDeterminantPrintsTheExportedLinesUnlessQuiet) {
  Mat S({{1, std::nan("")}, {0, 1}});
  const PackageMathScope own(MathKind::own);
  double det = 1.0, logdet = 1.0;
  const std::string lines = qvtest::capture_stdout([&] {
    det = quorvel::cov_det(2, S);
    logdet = quorvel::log_determinant(2, S);
  });
  EXPECT_EQ(lines, "Failed to compute determinant\nFailed to compute log determinant\n");
  EXPECT_TRUE(SameBits(det, 0.0));
  EXPECT_TRUE(SameBits(logdet, 0.0));
}

TEST(Factor, TheMathOfTheThreadChoosesLapackOrTheOwnFactorisation) {
  // A general matrix that pivots: LAPACK's blocked and the own unblocked
  // order seldom agree in every bit of the inverse.
  const int p = 12;
  Mat S(p, p), own(p, p), platform(p, p), exported(p, p), lapack(p, p), ref(p, p);
  fill(Case{"", p, 1, 21}, S);
  ASSERT_EQ(covmat_inverse(p, S, lapack), 0);
  {
    const PackageMathScope scope(MathKind::own);
    ASSERT_EQ(quorvel::cov_inverse(p, S, own), 0);
    ASSERT_EQ(qvref::ref_inverse(p, S, ref), 0);
    // An exported routine inside a package call keeps LAPACK.
    const quorvel::PlatformScope inside;
    ASSERT_EQ(quorvel::cov_inverse(p, S, exported), 0);
    EXPECT_TRUE(SameBits(quorvel::cov_det(p, S), covmat_det(p, S)));
    EXPECT_TRUE(SameBits(quorvel::log_determinant(p, S), covmat_logdet(p, S)));
  }
  {
    const PackageMathScope scope(MathKind::platform);
    ASSERT_EQ(quorvel::cov_inverse(p, S, platform), 0);
  }
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      ASSERT_TRUE(SameBits(own[i][j], ref[i][j]));
      ASSERT_TRUE(SameBits(platform[i][j], lapack[i][j]));
      ASSERT_TRUE(SameBits(exported[i][j], lapack[i][j]));
    }
}

TEST(Factor, InPlaceEqualsASeparateOutput) {
  const int p = 9;
  Mat S(p, p), same(p, p), sep(p, p);
  fill(Case{"", p, 1, 33}, S);
  cp_mat_mat(p, p, S, same);
  const PackageMathScope own(MathKind::own);
  ASSERT_EQ(quorvel::cov_inverse(p, S, sep), 0);
  ASSERT_EQ(quorvel::cov_inverse(p, same, same), 0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) EXPECT_TRUE(SameBits(same[i][j], sep[i][j]));
}

TEST(Factor, CholeskyHasTheBitsOfItsTwinAndRejectsWhatIsNotPositiveDefinite) {
  for (int p : {1, 2, 5, 16, 33}) {
    Mat S(p, p);
    qvtest::Lcg rng(40 + p);
    qvtest::random_spd(rng, p, S);  // off symmetry in the last bits: only the upper triangle is read
    std::vector<double> flat(static_cast<size_t>(p) * p), R(flat.size(), 7.0);
    cp_mat_vec(p, p, S, flat.data());
    ASSERT_EQ(quorvel::cholesky_upper(p, flat.data(), R.data()), 0);
    std::vector<std::vector<double>> want;
    ASSERT_TRUE(qvref::cholesky_upper(p, S, want));
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j) {
        ASSERT_TRUE(SameBits(R[i + static_cast<size_t>(j) * p], want[i][j])) << p << ": " << i << ", " << j;
        // R'R is S's upper triangle to rounding.
        if (i > j) continue;
        double s = 0.0;
        for (int l = 0; l <= i; ++l) s += R[l + static_cast<size_t>(i) * p] * R[l + static_cast<size_t>(j) * p];
        EXPECT_NEAR(s, S[i][j], 1e-13 * std::sqrt(S[i][i] * S[j][j]));
      }
  }
  // Not positive definite: indefinite, singular, a NaN; the status is the row's.
  struct Bad {
    std::vector<double> S;  // column-major
    int status;
  };
  const Bad bad[] = {{{1, 2, 2, 1}, 2}, {{1, 1, 1, 1}, 2}, {{-1, 0, 0, 1}, 1}, {{1, 0, 0, std::nan("")}, 2},
                     {{0, 0, 0, 0}, 1}, {{HUGE_VAL, 0, 0, 1}, 1}};
  for (const Bad& b : bad) {
    std::vector<double> R(4);
    std::vector<double> S = b.S;
    EXPECT_EQ(quorvel::cholesky_upper(2, S.data(), R.data()), b.status);
  }
}

}  // namespace
