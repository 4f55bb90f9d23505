#!/usr/bin/env bash
# The covariance families' rows of the benchmark: bash bench/families.sh DATA_DIR OUT_TSV MODE OPENBLAS_DIR
# (run.sh calls it after its own rows; run alone, it needs what run.sh installs). The families are
# package-only native code, so the package is built from a clean tarball and installed under
# build-bench/rlib; the library's timings go through its hidden entries.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$1 results=$2 mode=$3 openblas=$4
rlib=$PWD/build-bench/rlib
rm -rf "$rlib" && mkdir -p "$rlib"
(cd build-bench && R CMD build --no-build-vignettes --no-manual .. > rbuild.log 2>&1 &&
   R CMD INSTALL -l "$rlib" quorvel_*.tar.gz > rinstall.log 2>&1) || { cat build-bench/rinstall.log; exit 1; }
BENCH_THREADS=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
  Rscript --vanilla bench/families.R "$rlib" "$work" "$results" "$mode" all
BENCH_THREADS=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
  /usr/bin/python3 bench/families.py "$work" "$results" "$mode"
BENCH_THREADS=default LD_LIBRARY_PATH=$openblas Rscript --vanilla bench/families.R "$rlib" "$work" "$results" "$mode" peers
BENCH_THREADS=default LD_LIBRARY_PATH=$openblas /usr/bin/python3 bench/families.py "$work" "$results" "$mode"
