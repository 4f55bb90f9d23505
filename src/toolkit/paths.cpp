// The run-time choice of instruction set for the vectorised kernels.
#include "toolkit/internal.hpp"
#include "toolkit/paths.hpp"

#if QUORVEL_PATH_OVERRIDE
#include <cstdlib>
#include <cstring>
#endif

namespace quorvel {

namespace {

CpuPath detect() {
#if QUORVEL_X86_PATHS
  __builtin_cpu_init();
  // The 512-bit path also uses the 256-bit forms of the AVX-512 instructions
  // (more registers, masked tails), so it needs all four of these.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
    return CpuPath::avx512;
  if (__builtin_cpu_supports("avx2")) return CpuPath::avx2;
  return CpuPath::v128;
#elif QUORVEL_NEON_PATH
  return CpuPath::v128;
#else
  return CpuPath::plain;
#endif
}

}  // namespace

#if QUORVEL_PATH_OVERRIDE
// Test builds only: QUORVEL_TEST_PATH (plain, sse2 or neon, avx2, avx512) lowers the path
// so that one machine runs the bit tables on each path it has. The library
// proper is never built with this and reads no setting.
CpuPath cpu_path() {
  static const CpuPath widest = detect();
  const char* want = std::getenv("QUORVEL_TEST_PATH");
  CpuPath path = widest;
  if (want != nullptr) {
    if (std::strcmp(want, "plain") == 0) path = CpuPath::plain;
    else if (std::strcmp(want, "sse2") == 0 || std::strcmp(want, "neon") == 0) path = CpuPath::v128;
    else if (std::strcmp(want, "avx2") == 0) path = CpuPath::avx2;
    else if (std::strcmp(want, "avx512") == 0) path = CpuPath::avx512;
  }
  return static_cast<int>(path) < static_cast<int>(widest) ? path : widest;
}
#else
CpuPath cpu_path() {
  static const CpuPath path = detect();
  return path;
}
#endif

}  // namespace quorvel
