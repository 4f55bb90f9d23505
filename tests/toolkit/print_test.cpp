// The printers' exact text.
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "support.hpp"

namespace {

using qvtest::capture_stdout;
using qvtest::Cube;
using qvtest::Mat;

TEST(Print, VectorEndsWithASpaceBeforeTheNewline) {
  double v[2] = {1.0, 2.5};
  EXPECT_EQ(capture_stdout([&] { disp_vec(2, v); }), "1.000000 2.500000 \n");
  // An empty vector still ends its line.
  EXPECT_EQ(capture_stdout([&] { disp_vec(0, v); }), "\n");
  // The first number rounds to zero at six decimals but keeps its minus sign.
  double w[2] = {-0.0000004, 1234567.125};
  EXPECT_EQ(capture_stdout([&] { disp_vec(2, w); }), "-0.000000 1234567.125000 \n");
}

TEST(Print, MatrixPrintsOneLinePerRow) {
  Mat M({{1, 2}, {3, 4}});
  EXPECT_EQ(capture_stdout([&] { disp_mat(2, 2, M); }), "1.000000 2.000000 \n3.000000 4.000000 \n");
  // The newline belongs to the row: no rows print nothing, while two rows without columns print
  // two empty lines.
  EXPECT_EQ(capture_stdout([&] { disp_mat(0, 2, M); }), "");
  EXPECT_EQ(capture_stdout([&] { disp_mat(2, 0, M); }), "\n\n");
}

TEST(Print, CubeNumbersItsSlicesFromZero) {
  Cube c(2, 1, 2);
  // The first index selects the slice, so 3 and 4 appear under [1,,].
  c[0][0][0] = 1; c[0][0][1] = 2; c[1][0][0] = 3; c[1][0][1] = 4;
  EXPECT_EQ(capture_stdout([&] { disp_3D(2, 1, 2, c); }),
            "[0,,] =\n1.000000 2.000000 \n[1,,] =\n3.000000 4.000000 \n");
  EXPECT_EQ(capture_stdout([&] { disp_3D(0, 1, 2, c); }), "");
  EXPECT_EQ(capture_stdout([&] { disp_3D(-1, 1, 2, c); }), "");
}

// A number longer than any ordinary line is written whole, and text the caller
// left in stdio's buffer comes out before the library's.
TEST(Print, LongNumbersAreWholeAndFollowBufferedText) {
  double v[2] = {1e300, -DBL_MAX};
  char expected[1024];
  std::snprintf(expected, sizeof expected, "before %f %f \n", v[0], v[1]);
  // This guards the test itself: 1e300 has 301 digits before the point and DBL_MAX has 309, so the
  // text really is long.
  ASSERT_GT(std::strlen(expected), 600u);
  EXPECT_EQ(capture_stdout([&] {
              // Without a newline this text may still sit in the buffer when disp_vec starts, so
              // output that bypassed the buffer could overtake it.
              std::printf("before ");
              disp_vec(2, v);
            }),
            expected);
}

}  // namespace
