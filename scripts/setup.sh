#!/usr/bin/env bash
# Installs what quorvel needs on Debian, only what is missing.
#   bash scripts/setup.sh demo   what the demo needs: R, a compiler, LAPACK, MASS
#   bash scripts/setup.sh test   that and what the test command needs (the default)
# apt's own output goes to a log, shown only when an install fails.
set -euo pipefail
what=${1:-test}
demo=(build-essential gfortran liblapack-dev libblas-dev r-base-core r-base-dev r-cran-mass)
# devscripts: the checkbashisms that R CMD check --as-cran runs over configure.
test=(cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
      r-cran-mvtnorm r-cran-mclust r-cran-testthat
      r-cran-future r-cran-future.apply r-cran-future.batchtools r-cran-batchtools r-cran-progressr
      clang llvm libclang-rt-dev valgrind binutils tidy qpdf devscripts
      libopenblas-dev qemu-user
      g++-mingw-w64-x86-64-posix
      libmpfr-dev
      g++-aarch64-linux-gnu liblapack-dev:arm64 libblas-dev:arm64 libgtest-dev:arm64 libmpfr-dev:arm64)
case "$what" in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${demo[@]}" "${test[@]}") ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
log=$(mktemp "${TMPDIR:-/tmp}/quorvel-setup.XXXXXX.log")
quietly() { "$@" >> "$log" 2>&1 || { echo "failed: $*"; cat "$log"; exit 1; }; }
echo "installing: ${missing[*]}"

# The arm64 libraries sit beside the native ones (multiarch), for the cross-built tests.
if [[ " ${missing[*]} " == *":arm64 "* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  quietly $SUDO dpkg --add-architecture arm64
fi

# Installing OpenBLAS makes it the system's BLAS and LAPACK through Debian's
# alternatives. The tests select each LAPACK themselves, so the machine keeps
# the one it had (the reference one on a fresh machine).
alternatives() { update-alternatives --get-selections | awk '$1 ~ /^lib(blas|lapack)\.so/ {print $1, $3}'; }
before=$(alternatives)

quietly $SUDO apt-get update -qq
quietly env DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [[ " ${missing[*]} " == *" libopenblas-dev "* ]]; then
  while read -r name value; do
    was=$(awk -v n="$name" '$1 == n {print $2}' <<< "$before")
    if [ -z "$was" ]; then
      # A group that the same install created: its alternative outside OpenBLAS.
      was=$(update-alternatives --list "$name" | grep -v openblas | head -1 || true)
    fi
    if [ -n "$was" ] && [ "$was" != "$value" ]; then quietly $SUDO update-alternatives --set "$name" "$was"; fi
  done < <(alternatives)
fi
rm -f "$log"
