#!/usr/bin/env bash
# The main job: install the package and run the demonstration in R on real data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
lib="$PWD/build/Rlib"
mkdir -p "$lib"
echo "building and installing the R package into $lib (log: build/r-install.log)"
R CMD INSTALL --no-test-load -l "$lib" . > build/r-install.log 2>&1 || { cat build/r-install.log; exit 1; }
out="${1:-$PWD/demo-output}"
mkdir -p "$out"
R_LIBS="$lib" Rscript --vanilla scripts/demo.R "$out"
R_LIBS="$lib" Rscript --vanilla scripts/demo_classifiers.R "$out"
