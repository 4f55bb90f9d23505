// Vector and matrix kernels: results, summation order and sizes of 0 and below.
#include "support.hpp"

namespace {

using qvtest::Mat;
using qvtest::SameBits;

// The name serves as the test's suffix and as its printed form; want is compared by bits, so the
// sign of a zero counts.
struct SumCase {
  std::string name;
  std::vector<double> v;
  double want;
};
// GoogleTest finds this overload by argument type and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const SumCase& c, std::ostream* os) { *os << c.name; }
class VecSum : public ::testing::TestWithParam<SumCase> {};

// Starting from +0.0 matters for the negative zeros: +0.0 + -0.0 is +0.0, while starting from the
// first element would give -0.0.
TEST_P(VecSum, AddsInAscendingOrderFromPositiveZero) {
  SumCase c = GetParam();
  EXPECT_TRUE(SameBits(vec_sum(static_cast<int>(c.v.size()), c.v.data()), c.want));
}
// In order_sensitive, 1e16 + 1 rounds back to 1e16, -1e16 brings the sum to 0, and the last 1
// remains. In the final case each 1e-16 is lost against 1.0, but adding the two small terms first
// would push the result above 1. Names use letters and underscores because they become part of
// test names.
INSTANTIATE_TEST_SUITE_P(Toolkit, VecSum,
                         ::testing::Values(SumCase{"empty", {}, 0.0},
                                           SumCase{"negative_zeros", {-0.0, -0.0}, 0.0},
                                           SumCase{"order_sensitive", {1e16, 1.0, -1e16, 1.0}, 1.0},  // pairwise or reversed give 0 or 2
                                           SumCase{"ascending_not_descending", {1.0, 1e-16, 1e-16}, 1.0}),
                         [](const auto& info) { return info.param.name; });

TEST(Dot, EmptyIsPositiveZeroAndProductsAreRoundedBeforeTheSum) {
  double x[1] = {-0.0};
  EXPECT_TRUE(SameBits(dot_vec_vec(0, x, x), 0.0));
  EXPECT_TRUE(SameBits(dot_vec_vec(1, x, x), 0.0));
  // a = 1 + 2^-27: a*a and a*(-a) round to opposite values, so the unfused sum
  // is exactly +0.0; a fused multiply-add would leave -0x1p-54.
  const double a = 1.0 + 0x1p-27;
  double u[2] = {a, a}, w[2] = {a, -a};
  EXPECT_TRUE(SameBits(dot_vec_vec(2, u, w), 0.0));
  // The 1 is absorbed by 1e16 before -1e16 cancels it, so ascending order gives 0 where cancelling
  // first would give 1.
  double y[3] = {1e16, 1.0, -1e16}, ones[3] = {1.0, 1.0, 1.0};
  EXPECT_TRUE(SameBits(dot_vec_vec(3, y, ones), 0.0));
}

TEST(Scale, MultipliesEachEntryByTheFactor) {
  double v[3] = {1.0, 3.0, -0.0};
  mult_const_vec(3, 1.0 / 3.0, v);
  EXPECT_TRUE(SameBits(v[0], 1.0 / 3.0));
  EXPECT_TRUE(SameBits(v[1], 3.0 * (1.0 / 3.0)));  // not 3.0 / 3.0 in general
  EXPECT_TRUE(SameBits(v[2], -0.0));
  Mat M({{1, 2}, {3, 4}});
  mult_const_mat(2, 2, 0.5, M);
  EXPECT_EQ(M[1][1], 2.0);
  // Advancing the row pointers by one makes row 1 the first row of a one-row matrix: 3 * 0.5 * 10
  // = 15, while row 0 keeps its halved values.
  mult_const_mat(1, 2, 10.0, M.get() + 1);  // a row view
  EXPECT_EQ(M[1][0], 15.0);
  EXPECT_EQ(M[0][0], 0.5);
}

TEST(ElementWise, ProductsAndWeightedSumsMayWriteOverAnInput) {
  Mat A({{2, 3}}), B({{4, 5}}), C(1, 2);
  mult_mat_mat_ntr(1, 2, A, B, C);
  EXPECT_EQ(C[0][0], 8.0);
  EXPECT_EQ(C[0][1], 15.0);
  // Writing over A works as long as each element is read before its own place is stored, here 3*5
  // = 15.
  mult_mat_mat_ntr(1, 2, A, B, A);
  EXPECT_EQ(A[0][1], 15.0);

  double x[3] = {1, 2, 3}, y[3] = {10, 20, 30};
  // The later checks build on this overwrite: x becomes 11, 22, 33, so z[1] is 22 - 20 = 2 and
  // y[2] becomes 33*30 = 990.
  add_vec_vec(3, 1.0, 1.0, x, y, x);
  EXPECT_EQ(x[0], 11.0); EXPECT_EQ(x[2], 33.0);
  double z[3];
  add_vec_vec(3, 1.0, -1.0, x, y, z);  // the centring form
  EXPECT_EQ(z[1], 2.0);
  mult_vec_vec(3, x, y, y);
  EXPECT_EQ(y[2], 990.0);

  Mat M1({{1, 2}, {3, 4}}), M2({{1, 1}, {1, 1}});
  add_mat_mat(2, 2, 2.0, -0.5, M1, M2, M1);
  EXPECT_EQ(M1[1][1], 7.5);
  // both products are rounded, then added: (x*c1) + (y*c2)
  const double a = 1.0 + 0x1p-27;
  // q holds the rounded -(a*a), so rounding the first product as well makes the sum exactly +0.0.
  // A fused multiply-add would keep the tail 2^-54 of a*a.
  double p[1] = {a}, q[1] = {-a * a}, r[1];
  add_vec_vec(1, a, 1.0, p, q, r);
  EXPECT_TRUE(SameBits(r[0], a * a + (-a * a)));
}

TEST(Products, MatrixProductsTakeTermsInAscendingOrder) {
  // The 99.0 fill shows that the product replaces the old contents and does not add to them.
  // M3[0][0] is 1*1 + 2*0 + 3*1 = 4.
  Mat M1({{1, 2, 3}, {4, 5, 6}}), M2({{1, 0}, {0, 1}, {1, 1}}), M3(2, 2, 99.0);
  mult_mat_mat(2, 3, 2, M1, M2, M3);
  EXPECT_EQ(M3[0][0], 4.0); EXPECT_EQ(M3[0][1], 5.0);
  EXPECT_EQ(M3[1][0], 10.0); EXPECT_EQ(M3[1][1], 11.0);
  // Order: 1e16 + 1 - 1e16 in ascending k is 0, not 1.
  Mat L({{1e16, 1.0, -1e16}}), R({{1.0}, {1.0}, {1.0}}), out(1, 1);
  mult_mat_mat(1, 3, 1, L, R, out);
  EXPECT_TRUE(SameBits(out[0][0], 0.0));
  double z[1];
  double ones[3] = {1, 1, 1};
  mult_mat_vec(1, 3, L, ones, z);
  EXPECT_TRUE(SameBits(z[0], 0.0));
}

TEST(Products, ZeroInnerSizesGiveZeroResults) {
  Mat M1(2, 1, 1.0), M2(1, 3, 1.0), M3(2, 3, 7.0);
  // An inner size of 0 leaves empty sums, yet the output still has 2 x 3 elements, so the 7.0 fill
  // must be replaced by zeros.
  mult_mat_mat(2, 0, 3, M1, M2, M3);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(SameBits(M3[i][j], 0.0));
  double z[2] = {5, 5}, x[1] = {1};
  mult_mat_vec(2, 0, M1, x, z);
  EXPECT_TRUE(SameBits(z[0], 0.0));
  EXPECT_TRUE(SameBits(z[1], 0.0));
  // nrow = 0 writes nothing at all
  mult_mat_vec(0, 1, M1, x, z + 1);
  mult_mat_mat(0, 1, 1, M1, M2, M3);
  EXPECT_EQ(M3[0][0], 0.0);
}

TEST(Products, ARowViewTimesAMatrixIsARowVector) {
  double d[2] = {1.0, 2.0}, t[2];
  Mat S({{2, 1}, {1, 3}});
  // The address of a row pointer acts as a one-row matrix, so plain arrays can be passed without
  // copying. The product is t = (1*2 + 2*1, 1*1 + 2*3) = (4, 7), and multiplying by d again gives
  // 4*1 + 7*2 = 18.
  Vector dv = d, tv = t;
  mult_mat_mat(1, 2, 2, &dv, S, &tv);
  EXPECT_EQ(t[0], 4.0); EXPECT_EQ(t[1], 7.0);
  double q;
  mult_mat_vec(1, 2, &tv, d, &q);
  EXPECT_EQ(q, 18.0);
}

// The vectorised product must equal the naive triple loop bit for bit.
TEST(Products, MatchTheNaiveLoopBitForBitOverShapes) {
  qvtest::Lcg rng(7);
  // Sizes such as 7, 17, 31 and 33 are not multiples of a vector width, so the leftover elements
  // are tested along with full vectors; 16 covers the even case.
  const int shapes[][3] = {{1, 1, 1}, {1, 7, 5}, {3, 1, 9}, {5, 17, 3}, {16, 16, 16}, {2, 33, 31}};
  for (const auto& s : shapes) {
    const int n = s[0], m = s[1], k = s[2];
    Mat A(n, m), B(m, k), C(n, k);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < m; ++j) A[i][j] = rng.normal() * 1e3;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < k; ++j) B[i][j] = rng.normal();
    mult_mat_mat(n, m, k, A, B, C);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < k; ++j) {
        double acc = 0.0;
        for (int l = 0; l < m; ++l) acc += A[i][l] * B[l][j];
        EXPECT_TRUE(SameBits(C[i][j], acc)) << n << "x" << m << "x" << k;
      }
  }
}

TEST(Shapes, OuterAndTranspose) {
  double x[2] = {1, 2}, y[3] = {3, 4, 5};
  Mat O(2, 3);
  outer_vec_vec(2, 3, x, y, O);
  EXPECT_EQ(O[1][2], 10.0); EXPECT_EQ(O[0][1], 4.0);
  Mat M({{1, 2, 3}, {4, 5, 6}}), T(3, 2);
  // The sizes passed are those of the source, so T needs three rows of two.
  mat_transpose(2, 3, M, T);
  const double want[3][2] = {{1, 4}, {2, 5}, {3, 6}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(T[i][j], want[i][j]);
}

TEST(Sizes, NonPositiveSizesWriteNothing) {
  double v[2] = {3, 4}, w[2] = {5, 6};
  mult_const_vec(0, 2.0, v);
  mult_vec_vec(-1, v, w, v);
  add_vec_vec(0, 1, 1, v, w, v);
  EXPECT_EQ(v[0], 3.0);
  EXPECT_TRUE(SameBits(vec_sum(-5, v), 0.0));
  // M is input and output at once, and each call has a size of 0 or below. Had they run, the
  // scaling would give 10 and the element-wise product 4, so an unchanged 2.0 shows they were
  // skipped.
  Mat M(1, 1, 2.0);
  mult_const_mat(1, 0, 5.0, M);
  mult_mat_mat_ntr(0, 1, M, M, M);
  add_mat_mat(1, -1, 1, 1, M, M, M);
  outer_vec_vec(0, 1, v, w, M);
  mat_transpose(1, 0, M, M);
  EXPECT_EQ(M[0][0], 2.0);
}

}  // namespace
