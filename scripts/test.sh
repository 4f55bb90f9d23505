#!/usr/bin/env bash
# Every test: native and host tests, the native suite on both LAPACKs, on x86-64 without AVX
# and on aarch64 (emulated), every source compiled for Windows, the fused multiply-add scan
# under each compiler's default, the same native tests under ASan and UBSan, R CMD check,
# the R tests under valgrind, and a bounded run of every fuzz harness.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
jobs=$(nproc)
# Each step says when it starts, so a slow CI run shows where its time went.
step() { echo "== $1 (at ${SECONDS}s)"; }

# The system's LAPACK by its generic name, the one R's -llapack links, so the
# package and this build can be compared bit for bit.
step "native and host tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBLA_VENDOR=Generic > /dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

export QUORVEL_JOBS=$jobs
step "native suite on the reference LAPACK and on OpenBLAS"
bash tests/platforms/lapacks.sh build

step "native suite on x86-64 without AVX (Nehalem, emulated)"
bash tests/platforms/nehalem.sh build

step "library and native suite for aarch64 (cross-built, emulated)"
bash tests/platforms/aarch64.sh

step "the same fits' bits natively, on Nehalem, under valgrind and on aarch64"
bash tests/platforms/hashes.sh machines build build-aarch64

step "every native source compiled for Windows (MinGW-w64)"
bash tests/platforms/compile.sh windows

step "no fused multiply-add under each compiler's default contraction"
bash tests/platforms/compile.sh contraction

step "native tests under ASan and UBSan, and the thread tests under TSan"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DBLA_VENDOR=Generic > /dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs")
# ThreadSanitizer over the shared library's link and the tests that start
# worker threads only: the rest of the suite runs no thread.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE_THREAD=ON -DBLA_VENDOR=Generic > /dev/null
cmake --build build-tsan -j "$jobs" --target quorvel quorvel_tests_paths
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/quorvel_tests_paths --gtest_brief=1 \
  --gtest_filter='*Threads*'

step "R CMD check"
bash scripts/r-check.sh

# Memory through the real host: R's tests under valgrind.
step "R tests under valgrind"
bash tests/valgrind/run.sh build

# Each harness for QUORVEL_FUZZ_SECONDS (60 by default), all at once.
step "fuzzing"
bash tests/fuzz/run.sh "${QUORVEL_FUZZ_SECONDS:-60}"
