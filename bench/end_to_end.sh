#!/usr/bin/env bash
# Whole fits as an R user runs them, against their peers: bash bench/end_to_end.sh [reps]
# (bash bench/run.sh end-to-end [reps] installs what it needs first). Installs the package from a
# clean tarball under build-bench/rlib, prints the commit, the machine and the load, then runs
# `reps` repetitions (5 by default), each in turn: gmm_fit(k = 1:6) on 1 thread, mclust's
# Mclust(G = 1:6, "VVV"), gmm_fit on 4 threads, gmm_fit with rule = "library"; hmm_fit(k = 3) on 1
# and 4 threads; the NumPy Baum-Welch with hmmlearn's defaults. Then the table (medians, ranges,
# the share of starts and of the other R-side work in each fit) and the load after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE
work=$PWD/build-bench/end_to_end
rlib=$PWD/build-bench/rlib
mkdir -p build-bench "$work"
# bench/readme.sh installs the package once for all its sections (QV_BENCH_RLIB_READY=1) and
# runs each timed process under the benchmark lock, pinned (QV_BENCH_RUN, a command prefix).
run=${QV_BENCH_RUN:-}
if [ "${QV_BENCH_RLIB_READY:-0}" != 1 ]; then
  rm -rf "$rlib" && mkdir -p "$rlib"
  (cd build-bench && rm -f quorvel_*.tar.gz && R CMD build --no-build-vignettes --no-manual .. > rbuild.log 2>&1 &&
     R CMD INSTALL -l "$rlib" quorvel_*.tar.gz > rinstall.log 2>&1) || { cat build-bench/rinstall.log; exit 1; }
fi
results=$work/results.tsv
: > "$results"
echo "commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src R bench || echo ' (with uncommitted changes)')"
echo "machine: $(grep -m1 '^model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for rep in $(seq 1 "$reps"); do
  OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
    $run Rscript --vanilla bench/end_to_end.R "$rlib" "$work" "$results" "$rep"
  OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
    $run /usr/bin/python3 bench/end_to_end.py "$work" "$results" "$rep"
  echo "load after repetition $rep: $(cut -d' ' -f1-3 /proc/loadavg)"
done
Rscript --vanilla bench/end_to_end.R "$rlib" "$work" "$results" table
