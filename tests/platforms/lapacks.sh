#!/usr/bin/env bash
# The native suite on the reference LAPACK and on OpenBLAS, whichever of the two
# the system's alternatives name: the library's own suite and the static test
# copy's (which adds the package-only entries). Bits are promised for one LAPACK
# at a time; no test may depend on how one of them rounds a singular matrix.
#   bash tests/platforms/lapacks.sh BUILD_DIR   # a CMake build configured with BLA_VENDOR=Generic
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
jobs=${QUORVEL_JOBS:-$(nproc)}
arch=$(gcc -dumpmachine)
suite() { "$@" --gtest_brief=1 | grep -v '^Running main'; }

# The generic build links liblapack.so.3 and libblas.so.3 by name, and Debian's
# alternatives may point those names at OpenBLAS, so for the reference one its
# folders come first on the search path.
ref="/usr/lib/$arch/lapack:/usr/lib/$arch/blas"
for t in quorvel_tests quorvel_tests_paths; do
  LD_LIBRARY_PATH=$ref ldd "$build/tests/$t" | grep -q "liblapack.so.3 => /usr/lib/$arch/lapack/" ||
    { echo "$t does not load the reference LAPACK"; exit 1; }
done
echo "reference LAPACK (/usr/lib/$arch/lapack):"
LD_LIBRARY_PATH=$ref suite "$build/tests/quorvel_tests"
LD_LIBRARY_PATH=$ref suite "$build/tests/quorvel_tests_paths"

# OpenBLAS as CMake finds it for a user who installed it: the library built
# against it, under the suite already built (the library's folder comes first
# on the search path, to which the suite's RUNPATH gives way); the static copy
# on Debian's OpenBLAS build of liblapack.so.3.
ob="$root/build-openblas"
obdir="/usr/lib/$arch/openblas-pthread"
cmake -S "$root" -B "$ob" -DCMAKE_BUILD_TYPE=Release -DBLA_VENDOR=OpenBLAS > /dev/null
cmake --build "$ob" -j "$jobs" --target quorvel > "$ob/build.log" 2>&1 || { cat "$ob/build.log"; exit 1; }
loads=$(LD_LIBRARY_PATH=$ob ldd "$build/tests/quorvel_tests")
grep -q "libquorvel.so => $ob/" <<< "$loads" && grep -q "libopenblas" <<< "$loads" &&
  ! grep -q "liblapack" <<< "$loads" || { echo "quorvel_tests does not load $ob/libquorvel.so over OpenBLAS alone"; exit 1; }
LD_LIBRARY_PATH=$obdir ldd "$build/tests/quorvel_tests_paths" | grep -q "liblapack.so.3 => $obdir/" ||
  { echo "quorvel_tests_paths does not load OpenBLAS's liblapack.so.3"; exit 1; }
echo "OpenBLAS:"
LD_LIBRARY_PATH=$ob suite "$build/tests/quorvel_tests"
LD_LIBRARY_PATH=$obdir suite "$build/tests/quorvel_tests_paths"
