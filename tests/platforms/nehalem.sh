#!/usr/bin/env bash
# The native suite on an x86-64 CPU without AVX (Nehalem, emulated), with the
# reference LAPACK: the kernels' 128-bit (SSE2) path, which such a CPU chooses,
# for real. QEMU refuses AVX instructions on this CPU, and the static test copy
# confirms which path it chose; it then runs once more on the scalar plain path.
#   bash tests/platforms/nehalem.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
arch=$(gcc -dumpmachine)
export LD_LIBRARY_PATH="/usr/lib/$arch/lapack:/usr/lib/$arch/blas"
echo "the library, on Nehalem:"
qemu-x86_64 -cpu Nehalem "$build/tests/quorvel_tests" --gtest_brief=1 | grep -v '^Running main'
echo "its static test copy, which must choose the SSE2 path, on Nehalem:"
# The MPFR comparisons of exp and log take 2 x 10^5 random inputs here (10^6 natively).
QUORVEL_CRMATH_COUNT=200000 QUORVEL_EXPECT_PATH=sse2 qemu-x86_64 -cpu Nehalem "$build/tests/quorvel_tests_paths" --gtest_brief=1 |
  grep -v '^Running main'
echo "the same copy on the scalar plain path, on Nehalem:"
# The correctly rounded exp and log run the same code on both paths: their
# MPFR comparisons ran above.
QUORVEL_TEST_PATH=plain QUORVEL_EXPECT_PATH=plain qemu-x86_64 -cpu Nehalem "$build/tests/quorvel_tests_paths" \
    --gtest_brief=1 --gtest_filter='-CorrectlyRounded.*' | grep -v '^Running main'
