// Which instruction set the kernels run on, as a run under an emulated CPU expects.
#include <cstdlib>
#include <cstring>

#include "support.hpp"
#include "toolkit/paths.hpp"

namespace {

#if QUORVEL_PATH_OVERRIDE
// Only the static test copy can ask the library which path it chose. A run on
// an emulated CPU without AVX sets QUORVEL_EXPECT_PATH=sse2, so that passing
// the suite there means the 128-bit path ran, not that detection failed
// upward or downward.
TEST(CpuPath, IsTheOneTheRunExpects) {
  const char* want = std::getenv("QUORVEL_EXPECT_PATH");
  if (want == nullptr) GTEST_SKIP() << "QUORVEL_EXPECT_PATH is not set";
#if defined(__aarch64__)
  const char* names[] = {"plain", "neon", "avx2", "avx512"};
#else
  const char* names[] = {"plain", "sse2", "avx2", "avx512"};
#endif
  EXPECT_STREQ(names[static_cast<int>(quorvel::cpu_path())], want);
}
#endif

}  // namespace
