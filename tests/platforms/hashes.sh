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
# Every line must be the same everywhere, with one exception stated in the
# output: on aarch64 the fits that reach LAPACK (a full covariance's inverse
# or determinant, marked "lapack") take Debian's arm64 LAPACK, which is built
# with fused multiply-add, so their last bits are that LAPACK's; the lines
# marked "own-code" (the library's code alone) must match there too.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

same() {  # same REFERENCE_FILE FILE LABEL [own-code]
  local filter=cat
  [ "${4:-}" = own-code ] && filter="grep own-code"
  if ! diff <($filter "$1") <($filter "$2") > "$work/diff"; then
    echo "FAIL: $3 differs from the native run:"
    cat "$work/diff"
    return 1
  fi
  echo "same bits: $3 ($($filter "$2" | wc -l) fits)"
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
    same "$work/native" "$work/aarch64" "qemu-aarch64, 1 thread, the library's own code" own-code || fail=1
    if diff -q "$work/native" "$work/aarch64" > /dev/null; then
      echo "same bits: qemu-aarch64, the fits through LAPACK too"
    else
      echo "qemu-aarch64: the fits through arm64 LAPACK (built with fused multiply-add) differ in their last bits, as stated:"
      diff "$work/native" "$work/aarch64" | grep '^[<>]' || true
    fi
  fi
  exit $fail
  ;;
*)
  echo "usage: $0 paths HASH_FITS | machines BUILD [AARCH64_BUILD]" >&2
  exit 2
  ;;
esac
