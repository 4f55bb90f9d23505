// Allocation, copies and host layout conversion.
#include "support.hpp"

namespace {

using qvtest::bits;
using qvtest::Cube;
using qvtest::from_bits;
using qvtest::Mat;
using qvtest::SameBits;

// With two rows, element (i, j) sits at flat[i + j*2], so M[0][1] takes flat[2] = 3 and M[1][0]
// takes flat[1] = 2. Copying back must then rebuild the flat array exactly.
TEST(Conversion, FlatToMatrixIsColumnMajorAndRoundTrips) {
  double flat[6] = {1, 2, 3, 4, 5, 6};
  Mat M(2, 3);
  cp_vec_mat(2, 3, flat, M);
  const double want[2][3] = {{1, 3, 5}, {2, 4, 6}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(M[i][j], want[i][j]) << i << "," << j;
  double back[6] = {0};
  cp_mat_vec(2, 3, M, back);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], flat[i]);
}

// Element (i, j, k) sits at flat[i + j*2 + k*4]; for example c[1][0][1] reads flat[5], which is 6.
TEST(Conversion, FlatToCubeVariesTheFirstIndexFastest) {
  double flat[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Cube c(2, 2, 2);
  cp_vec_3D(2, 2, 2, flat, c);
  EXPECT_EQ(c[0][0][0], 1); EXPECT_EQ(c[0][0][1], 5);
  EXPECT_EQ(c[0][1][0], 3); EXPECT_EQ(c[0][1][1], 7);
  EXPECT_EQ(c[1][0][0], 2); EXPECT_EQ(c[1][0][1], 6);
  EXPECT_EQ(c[1][1][0], 4); EXPECT_EQ(c[1][1][1], 8);
  double back[8] = {0};
  cp_3D_vec(2, 2, 2, c, back);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], flat[i]);
}

// With sides of 2, d1*d2 and d2*d3 are both 4, so a mixed-up stride would go unnoticed. Unequal
// sides separate them. Every flat value is its own index, so the last element c[2][1][3] must be 2
// + 1*3 + 3*6 = 23.
TEST(Conversion, UnequalCubeSidesUseTheStrideD1TimesD2) {
  const int d1 = 3, d2 = 2, d3 = 4;
  std::vector<double> flat(d1 * d2 * d3);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<double>(i);
  Cube c(d1, d2, d3);
  cp_vec_3D(d1, d2, d3, flat.data(), c);
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d2; ++j)
      for (int k = 0; k < d3; ++k) EXPECT_EQ(c[i][j][k], i + j * d1 + k * d1 * d2);
}

TEST(Conversion, ARunOfRowsIsAViewIntoTheFlatArray) {
  // rows 2..3 of a flat 4 x 2 matrix: element (i, j) at (2 + i) + j*4
  double flat[8] = {0, 1, 2, 3, 10, 11, 12, 13};
  Mat M(4, 2);
  cp_vec_mat(4, 2, flat, M);
  // A Matrix is addressed through row pointers, so adding 2 skips two rows without copying any
  // element. run[1][1] is therefore M[3][1], taken from flat[3 + 1*4] = 13.
  Matrix run = M.get() + 2;
  EXPECT_EQ(run[0][0], 2); EXPECT_EQ(run[1][1], 13);
}

// Every copy moves the 8 bytes unchanged: -0.0 and NaN payloads survive.
TEST(Copies, KeepTheBitsOfNegativeZeroAndNaNPayloads) {
  // The checks compare bits because NaN is unequal to itself and -0.0 == 0.0 would hide a lost
  // sign.
  const double specials[4] = {-0.0, from_bits(0x7ff8000000000abcULL), from_bits(0xfff0000000000001ULL),
                              from_bits(0x7ff80000000007a2ULL) /* R's NA */};
  double dst[4];
  cp_vec_vec(4, const_cast<double*>(specials), dst);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(dst[i]), bits(specials[i]));

  // The values pass through three copies, flat to A to B to flat2, so a change made by any one of
  // them shows at the end.
  Mat A(2, 2), B(2, 2);
  double flat[4], flat2[4];
  for (int i = 0; i < 4; ++i) flat[i] = specials[i];
  cp_vec_mat(2, 2, flat, A);
  cp_mat_mat(2, 2, A, B);
  cp_mat_vec(2, 2, B, flat2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(flat2[i]), bits(specials[i]));

  Cube C(1, 2, 2), D(1, 2, 2);
  cp_vec_3D(1, 2, 2, flat, C);
  cp_3D_3D(1, 2, 2, C, D);
  cp_3D_vec(1, 2, 2, D, flat2);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(flat2[i]), bits(specials[i]));

  double v[3];
  cp_const_vec(3, -0.0, v);
  for (double x : v) EXPECT_TRUE(SameBits(x, -0.0));
}

TEST(Copies, WriteExactlyTheListedElements) {
  // A 2 x 2 copy into the corner of a 3 x 3 leaves the rest alone.
  Mat src({{1, 2}, {3, 4}});
  Mat dst(3, 3, 9.0);
  cp_mat_mat(2, 2, src, dst);
  EXPECT_EQ(dst[0][2], 9.0); EXPECT_EQ(dst[2][0], 9.0); EXPECT_EQ(dst[1][1], 4.0);
  // Four elements are copied into five places, so the last one must keep its 7.
  double flat[5] = {7, 7, 7, 7, 7};
  cp_mat_vec(2, 2, src, flat);
  EXPECT_EQ(flat[4], 7.0);
}

TEST(Copies, DiagonalHoldsTheWholeNumberAndZerosElsewhere) {
  // Starting from 5.0 proves that the off-diagonal zeros are written and not merely inherited. The
  // second argument, 12345 here and -7 below, leaves no trace in the matrix; the third one lands
  // on the diagonal.
  Mat M(3, 3, 5.0);
  cp_diag_mat(3, 12345, 1, M);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(SameBits(M[i][j], i == j ? 1.0 : 0.0));
  cp_diag_mat(2, -7, -3, M);
  EXPECT_EQ(M[1][1], -3.0);
  EXPECT_EQ(M[2][2], 1.0);  // outside n = 2: untouched
}

TEST(Sizes, ZeroAndNegativeSizesAllocateAndTouchNothing) {
  Matrix M = make2D(3, 0);  // three rows of no elements
  ASSERT_NE(M, nullptr);
  // The row count given to free2D matches the one given to make2D, even when the rows are empty.
  free2D(M, 3);
  M = make2D(0, 5);  // no row
  free2D(M, 0);
  Array3 c = make3D(-1, 2, 2);
  EXPECT_EQ(c, nullptr);
  free3D(c, -1, 2);
  EXPECT_EQ(make1D(-4), nullptr);
  free2D(nullptr, 5);
  free3D(nullptr, 5, 5);
  c = make3D(2, 0, 3);
  free3D(c, 2, 0);

  // The starting values expose a stray write: copying flat into dst would turn 8 into 1,
  // cp_mat_vec would put 8 into flat[0], and cp_vec_vec would turn flat[1] from 2 into 1.
  double flat[2] = {1, 2};
  Mat dst(1, 1, 8.0);
  cp_vec_mat(0, 2, flat, dst);
  cp_vec_mat(1, 0, flat, dst);
  cp_vec_mat(-1, -1, flat, dst);
  cp_mat_vec(1, 0, dst, flat);
  cp_const_vec(-3, 1.0, flat);
  cp_vec_vec(0, flat, flat + 1);
  cp_diag_mat(0, 0, 1, dst);
  EXPECT_EQ(dst[0][0], 8.0);
  EXPECT_EQ(flat[0], 1.0);
  EXPECT_EQ(flat[1], 2.0);
}

TEST(Sizes, MatrixRowsAreSeparateBlocks) {
  Mat M(3, 4);
  // Writing a full row must not reach the next one (ASan checks the bounds).
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) M[i][j] = i * 10 + j;
  EXPECT_EQ(M[2][3], 23.0);
}

}  // namespace
