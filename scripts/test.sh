#!/usr/bin/env bash
# Every test: native and host tests, the same native tests under ASan and UBSan, R CMD check,
# the R tests under valgrind, and a bounded run of every fuzz harness.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Each step says when it starts, so a slow CI run shows where its time went.
step() { echo "== $1 (at ${SECONDS}s)"; }

step "native and host tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

step "native tests under ASan and UBSan"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON > /dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs")

step "R CMD check"
bash scripts/r-check.sh

# Memory through the real host: R's tests under valgrind.
step "R tests under valgrind"
bash tests/valgrind/run.sh build

# Each harness for QUORVEL_FUZZ_SECONDS (60 by default), all at once.
step "fuzzing"
bash tests/fuzz/run.sh "${QUORVEL_FUZZ_SECONDS:-60}"
