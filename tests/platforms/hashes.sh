#!/usr/bin/env bash
# The same fits on every machine the suite can reach, through the package's
# entries (tests/platforms/hash_fits.cpp prints a hash of every output double
# of each fit), compared line by line:
#   bash tests/platforms/hashes.sh paths HASH_FITS
#       natively, on each kernel path this CPU has, with 1 and 4 threads;
#   bash tests/platforms/hashes.sh machines BUILD [AARCH64_BUILD]
#       natively (4 threads), under qemu-x86_64 -cpu Nehalem (no AVX, no FMA:
#       glibc's other exp and log), under valgrind (its own emulation of the
#       CPU), and under qemu-aarch64 (another libm; one thread, as its user mode
#       cannot create one) when the cross build is given.
# Every line must be the same everywhere, aarch64 included: the package's
# entries compute with their own exp and log and factorise full covariances
# with their own code, so neither the C library nor the LAPACK (Debian's arm64
# build fuses multiplies and adds) reaches their bits. (With
# QUORVEL_HASH_MATH=platform the fits through LAPACK are marked "lapack" and
# the others "own-code"; this script runs the default, the package's own.)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

same() {  # same REFERENCE_FILE FILE LABEL
  if ! diff "$1" "$2" > "$work/diff"; then
    echo "FAIL: $3 differs from the native run:"
    cat "$work/diff"
    return 1
  fi
  echo "same bits: $3 ($(wc -l < "$2") fits)"
}

case "${1:-}" in
paths)
  bin=$2
  QUORVEL_TEST_PATH=plain "$bin" 1 > "$work/ref"
  fail=0
  for path in plain sse2 avx2 avx512; do
    for threads in 1 4; do
      QUORVEL_TEST_PATH=$path "$bin" "$threads" > "$work/$path.$threads"
      same "$work/ref" "$work/$path.$threads" "path $path, $threads threads" || fail=1
    done
  done
  exit $fail
  ;;
machines)
  build="$(cd "$2" && pwd)"
  bin="$build/tests/quorvel_hash_fits"
  arch=$(gcc -dumpmachine)
  export LD_LIBRARY_PATH="/usr/lib/$arch/lapack:/usr/lib/$arch/blas"
  "$bin" 4 > "$work/native"
  echo "native fits ($(nproc) CPUs, 4 threads):"
  cat "$work/native"
  fail=0
  qemu-x86_64 -cpu Nehalem "$bin" 4 > "$work/nehalem"
  same "$work/native" "$work/nehalem" "qemu-x86_64 -cpu Nehalem, 4 threads" || fail=1
  valgrind -q --error-exitcode=3 "$bin" 2 > "$work/valgrind"
  same "$work/native" "$work/valgrind" "valgrind, 2 threads" || fail=1
  if [ -n "${3:-}" ]; then
    abin="$(cd "$3" && pwd)/tests/quorvel_hash_fits"
    qemu-aarch64 -L /usr/aarch64-linux-gnu "$abin" 1 > "$work/aarch64"
    same "$work/native" "$work/aarch64" "qemu-aarch64, 1 thread" || fail=1
  fi
  exit $fail
  ;;
*)
  echo "usage: $0 paths HASH_FITS | machines BUILD [AARCH64_BUILD]" >&2
  exit 2
  ;;
esac
