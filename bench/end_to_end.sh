#!/usr/bin/env bash
# Whole fits as an R user runs them, against their peers: bash bench/end_to_end.sh [reps] [base]
# (bash bench/run.sh end-to-end [reps] [base] installs what it needs first). Installs the package
# from a clean tarball under build-bench/rlib, prints the commit, the machine and the load, then runs
# `reps` repetitions (5 by default), each in turn: gmm_fit(k = 1:6) on 1 thread, mclust's
# Mclust(G = 1:6, "VVV"), gmm_fit on 4 threads, gmm_fit with rule = "library"; hmm_fit(k = 3) on 1
# and 4 threads; the NumPy Baum-Welch with hmmlearn's defaults. Then the table (medians, ranges,
# the share of starts and of the other R-side work in each fit) and the load after the run.
# With a commit `base`, the package of that commit is installed too (build-bench/base-rlib) and
# every repetition runs the base's fits right before this tree's, so the two tables compare runs
# taken in turn; the peers' rows appear in both. QV_PIN, when set, prefixes every R and Python
# run (for example QV_PIN="flock -s /tmp/qv-bench.lock taskset -c 12" pins each to a core).
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
base=${2:-}
# The commit itself, once: a branch name may move while the repetitions run.
if [ -n "$base" ]; then base=$(git rev-parse --short "$base"); fi
pin=${QV_PIN:-}
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE
work=$PWD/build-bench/end_to_end
rlib=$PWD/build-bench/rlib
mkdir -p build-bench "$work"
rm -rf "$rlib" && mkdir -p "$rlib"
(cd build-bench && rm -f quorvel_*.tar.gz && R CMD build --no-build-vignettes --no-manual .. > rbuild.log 2>&1 &&
   R CMD INSTALL -l "$rlib" quorvel_*.tar.gz > rinstall.log 2>&1) || { cat build-bench/rinstall.log; exit 1; }
results=$work/results.tsv
: > "$results"
if [ -n "$base" ]; then
  base_rlib=$PWD/build-bench/base-rlib
  base_src=$PWD/build-bench/base-src
  base_results=$work/base_results.tsv
  rm -rf "$base_rlib" "$base_src" && mkdir -p "$base_rlib" "$base_src"
  git archive --format=tar "$base" | tar x -C "$base_src"
  (cd build-bench && rm -f base-src/quorvel_*.tar.gz &&
     (cd base-src && R CMD build --no-build-vignettes --no-manual . > ../base-rbuild.log 2>&1) &&
     R CMD INSTALL -l "$base_rlib" base-src/quorvel_*.tar.gz > base-rinstall.log 2>&1) ||
    { cat build-bench/base-rinstall.log; exit 1; }
  : > "$base_results"
  echo "base $base"
fi
echo "commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src R bench || echo ' (with uncommitted changes)')"
echo "machine: $(grep -m1 '^model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for rep in $(seq 1 "$reps"); do
  if [ -n "$base" ]; then
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
      $pin Rscript --vanilla bench/end_to_end.R "$base_rlib" "$work" "$base_results" "$rep"
  fi
  OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
    $pin Rscript --vanilla bench/end_to_end.R "$rlib" "$work" "$results" "$rep"
  OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
    $pin /usr/bin/python3 bench/end_to_end.py "$work" "$results" "$rep"
  if [ -n "$base" ]; then tail -n 1 "$results" >> "$base_results"; fi
  echo "load after repetition $rep: $(cut -d' ' -f1-3 /proc/loadavg)"
done
if [ -n "$base" ]; then
  echo; echo "base $base:"
  Rscript --vanilla bench/end_to_end.R "$rlib" "$work" "$base_results" table
  echo; echo "this tree:"
fi
Rscript --vanilla bench/end_to_end.R "$rlib" "$work" "$results" table
