#!/usr/bin/env bash
# Installs what building and testing quorvel needs on Debian, only what is missing.
set -euo pipefail
packages=(build-essential cmake pkg-config liblapack-dev libblas-dev gfortran
          libgtest-dev libgmock-dev libbenchmark-dev
          r-base-core r-base-dev r-cran-mass r-cran-mvtnorm r-cran-mclust r-cran-testthat
          clang llvm libclang-rt-dev valgrind binutils tidy qpdf)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
