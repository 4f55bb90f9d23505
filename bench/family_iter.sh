#!/usr/bin/env bash
# The diag and spherical mixtures' EM iteration on one thread, N = 10^5, p = 2, 8 and 32, K = 4
# and 16: this tree's quorvel_family_iter, the same program built on another commit (by default
# the merge base with main) and scikit-learn's GaussianMixture of the same covariance type on one
# BLAS thread (bench/family_iter.py, same data and start), taking turns in each repetition, with
# the load before each run; then median [range] per row and the ratios of medians.
#   bash bench/family_iter.sh [reps] [base commit] [core] [sizes]   (sizes: "p:K p:K ...")
# Builds into build-bench/family-new and build-bench/family-base (never under the lock, on
# $QV_BUILD_CORES with $QV_BUILD_JOBS jobs, default every core and 3); each run holds the one-thread
# benchmark lock ($QV_BENCH_LOCK, default /tmp/qv-bench.lock) on its core.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
base=${2:-$(git merge-base HEAD main)}
core=${3:-10}
sizes=${4:-"2:4 2:16 8:4 8:16 32:4 32:16"}
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
work=build-bench/family-data
bcores=${QV_BUILD_CORES:-0-$(($(nproc) - 1))}
jobs=${QV_BUILD_JOBS:-3}
benchlock=${QV_BENCH_LOCK:-/tmp/qv-bench.lock}
mkdir -p "$work" build-bench
taskset -c "$bcores" cmake -S . -B build-bench/family-new -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DBUILD_TESTING=OFF > /dev/null
taskset -c "$bcores" cmake --build build-bench/family-new -j "$jobs" --target quorvel_family_iter > /dev/null
src=build-bench/family-base-src
rm -rf "$src" && mkdir -p "$src" && git archive "$base" | tar -x -C "$src"
# The same program and its build lines on the other commit.
cp bench/family_iter.cpp "$src/bench/"
grep -q quorvel_family_iter "$src/bench/CMakeLists.txt" ||
  sed -n '/^# One covariance family.s EM iteration/,$p' bench/CMakeLists.txt >> "$src/bench/CMakeLists.txt"
taskset -c "$bcores" cmake -S "$src" -B build-bench/family-base -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DBUILD_TESTING=OFF > /dev/null
taskset -c "$bcores" cmake --build build-bench/family-base -j "$jobs" --target quorvel_family_iter > /dev/null
new=build-bench/family-new/bench/quorvel_family_iter old=build-bench/family-base/bench/quorvel_family_iter
out=$work/runs.tsv
echo "base $(git rev-parse --short "$base"), tree $(git rev-parse --short HEAD)$(git diff --quiet || echo ' (modified)'), core $core, $reps repetitions"
printf 'rep\tfamily\tp\tK\tbuild\tseconds\tload\n' > "$out"
lock() { flock -s "$benchlock" taskset -c "$core" "$@"; }
for pk in $sizes; do
  p=${pk%:*} K=${pk#*:}
  lock $new diag 100000 "$p" "$K" 2 1 "$work" > /dev/null  # the data and start for the peer
  for rep in $(seq 1 "$reps"); do
    for f in diag spherical; do
      for b in new old peer; do
        load=$(cut -d' ' -f1 /proc/loadavg)
        if [ $b = peer ]; then
          s=$(OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
              lock /usr/bin/python3 bench/family_iter.py "$work" "$f" "$p" "$K" 4 1 | awk '{print $NF}')
        else
          bin=$new; [ $b = old ] && bin=$old
          s=$(lock "$bin" "$f" 100000 "$p" "$K" 11 1 | awk '{print $NF}')
        fi
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$f" "$p" "$K" "$b" "$s" "$load" >> "$out"
      done
    done
  done
done
/usr/bin/python3 - "$out" <<'PY'
import statistics, sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])][1:]
t = {}
loads = [float(r[6]) for r in rows]
for rep, f, p, K, b, s, load in rows:
    t.setdefault((f, int(p), int(K)), {}).setdefault(b, []).append(float(s))
print(f"load {min(loads):.1f} to {max(loads):.1f}")
print("| family | p | K | this tree, ms | before, ms | sklearn, ms | before / this | sklearn / this |")
print("| --- | --- | --- | --- | --- | --- | --- | --- |")
def cell(v):
    return f"{1e3 * statistics.median(v):.2f} [{1e3 * min(v):.2f}-{1e3 * max(v):.2f}]"
for (f, p, K), d in sorted(t.items(), key=lambda x: (x[0][0], x[0][1], x[0][2])):
    n, o, s = (statistics.median(d[b]) for b in ("new", "old", "peer"))
    print(f"| {f} | {p} | {K} | {cell(d['new'])} | {cell(d['old'])} | {cell(d['peer'])} | {o / n:.2f}x | {s / n:.2f}x |")
PY
