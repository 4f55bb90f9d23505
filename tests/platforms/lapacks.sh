#!/usr/bin/env bash
# The native suite on the reference LAPACK and on OpenBLAS, whichever of the two
# the system's alternatives name. Bits are promised for one LAPACK at a time; no
# test may depend on how one of them rounds a singular matrix.
#   bash tests/platforms/lapacks.sh BUILD_DIR   # a CMake build configured with BLA_VENDOR=Generic
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
jobs=${QUORVEL_JOBS:-$(nproc)}
arch=$(gcc -dumpmachine)

# The reference one: the generic build links liblapack.so.3 and libblas.so.3 by
# name, and Debian's alternatives may point those names at OpenBLAS, so the
# reference folders come first on the search path.
ref="/usr/lib/$arch/lapack:/usr/lib/$arch/blas"
LD_LIBRARY_PATH=$ref ldd "$build/libquorvel.so" | grep -q "liblapack.so.3 => /usr/lib/$arch/lapack/" ||
  { echo "the reference LAPACK is not what $build/libquorvel.so loads"; exit 1; }
echo "reference LAPACK (/usr/lib/$arch/lapack):"
LD_LIBRARY_PATH=$ref "$build/tests/quorvel_tests" --gtest_brief=1 | grep -v '^Running main'

# OpenBLAS, found by CMake as a user with it installed gets it: the library
# built against it, under the suite already built (the library comes first on
# the search path, which the suite's RUNPATH gives way to).
ob="$root/build-openblas"
cmake -S "$root" -B "$ob" -DCMAKE_BUILD_TYPE=Release -DBLA_VENDOR=OpenBLAS > /dev/null
cmake --build "$ob" -j "$jobs" --target quorvel > "$ob/build.log" 2>&1 || { cat "$ob/build.log"; exit 1; }
loads=$(LD_LIBRARY_PATH=$ob ldd "$build/tests/quorvel_tests")
grep -q "libquorvel.so => $ob/" <<< "$loads" && grep -q "libopenblas" <<< "$loads" &&
  ! grep -q "liblapack" <<< "$loads" || { echo "the suite does not load $ob/libquorvel.so over OpenBLAS alone"; exit 1; }
echo "OpenBLAS:"
LD_LIBRARY_PATH=$ob "$build/tests/quorvel_tests" --gtest_brief=1 | grep -v '^Running main'
