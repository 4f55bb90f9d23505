#!/usr/bin/env bash
# Linux on ARM: the library and the native suite cross-built for aarch64 against
# Debian's arm64 LAPACK and GoogleTest, the suite run under qemu-aarch64 (over
# the static test copy, which adds the package-only entries and confirms the
# NEON path), and the shared library scanned for ARM's fused multiply-add
# instructions. Warnings fail the build.
#   bash tests/platforms/aarch64.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
jobs=${QUORVEL_JOBS:-$(nproc)}
b="$root/build-aarch64"
cmake -S "$root" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror > /dev/null
cmake --build "$b" -j "$jobs" --target quorvel quorvel_tests_paths quorvel_hash_fits > "$b/build.log" 2>&1 || { cat "$b/build.log"; exit 1; }
# qemu-aarch64's user mode here never returns from creating a thread (pthread_create
# hangs in clone), nor from fork, so the thread-count tests (*Thread* in their names) and those that run a child
# process (Child*) run natively and under the x86 emulation only, and the bit tests
# that also compare thread counts check one thread here.
# The MPFR comparisons of exp and log take 2 x 10^5 random inputs here (10^6 natively).
# A test that starts a thread anyway hangs the emulator for good: each run is cut off after
# 15 minutes (about 15 times its time here), so that a hang fails this step instead of the
# whole test command's time limit.
limit="timeout --signal=KILL 900"
QUORVEL_TEST_ONE_THREAD=1 QUORVEL_CRMATH_COUNT=200000 QUORVEL_EXPECT_PATH=neon $limit qemu-aarch64 -L /usr/aarch64-linux-gnu "$b/tests/quorvel_tests_paths" --gtest_brief=1 \
    --gtest_filter='-*Thread*:Child*' |
  grep -v '^Running main'
# The package's entries on their own exp and log (the NEON lanes of qv_exp and qv_log
# in every kernel) against their reference loops; the exported routines' order tests
# take the platform's math and ran above.
QUORVEL_TEST_ONE_THREAD=1 QUORVEL_TEST_MATH=own QUORVEL_EXPECT_PATH=neon $limit qemu-aarch64 -L /usr/aarch64-linux-gnu \
    "$b/tests/quorvel_tests_paths" --gtest_brief=1 \
    --gtest_filter='-*Thread*:Child*:CorrectlyRounded.*:Gmm/*:Hmm/*' |
  grep -v '^Running main'
sh "$root/tests/check_no_fma.sh" "$b/libquorvel.so" aarch64-linux-gnu-objdump
