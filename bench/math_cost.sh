#!/bin/sh
# The package's own exp and log against the platform's and against another build (the previous
# release), per EM iteration, paired and alternating: for every path and family, each repetition
# runs this tree's quorvel_math_cost_paths (own, then platform math) and then the other build's,
# one repetition each, so slow spells of a shared machine fall on both. Prints one line per run
# and then the table (milliseconds, median [range]; the ratios are each repetition's own).
#   bench/math_cost.sh THIS_BUILD OTHER_BUILD [reps] [core] [paths] [families]
# THIS_BUILD and OTHER_BUILD are build folders configured with -DQUORVEL_BENCH=ON (OTHER_BUILD
# with bench/math_cost.cpp copied in, if its tree lacks it); core defaults to 8. Each run holds the
# one-thread benchmark lock ($QV_BENCH_LOCK, default /tmp/qv-bench.lock).
set -eu
this=$1/bench/quorvel_math_cost_paths
other=$2/bench/quorvel_math_cost_paths
reps=${3:-9}
core=${4:-8}
paths=${5:-"plain sse2 avx2 avx512"}
families=${6:-"full diag spherical tied"}
out=$(mktemp)
run() {
  flock -s "${QV_BENCH_LOCK:-/tmp/qv-bench.lock}" env QUORVEL_TEST_PATH="$1" taskset -c "$core" "$2" "$3" 100000 16 11 1 1 | grep '^rep'
}
for path in $paths; do
  for family in $families; do
    r=0
    while [ "$r" -lt "$reps" ]; do
      run "$path" "$this" "$family" | sed "s/^/$path $family this /" >> "$out"
      run "$path" "$other" "$family" | sed "s/^/$path $family other /" >> "$out"
      r=$((r + 1))
    done
  done
done
cat "$out"
python3 - "$out" <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    path, fam, tree = f[0], f[1], f[2]
    d = rows.setdefault((path, fam), {"own": [], "platform": [], "before": []})
    if tree == "this":
        d["own"].append(float(f[5])); d["platform"].append(float(f[7]))
    else:
        d["before"].append(float(f[5]))  # the other build's first figure: its own math, or its only one
def s(v):
    return "%.2f [%.2f-%.2f]" % (statistics.median(v), min(v), max(v))
print("| path | family | own math | platform math | previous release | own / previous | own / platform |")
print("|---|---|---|---|---|---|---|")
for (path, fam), d in rows.items():
    r1 = [a / b for a, b in zip(d["own"], d["before"])]
    r2 = [a / b for a, b in zip(d["own"], d["platform"])]
    print("| %s | %s | %s | %s | %s | %s | %s |" % (path, fam, s(d["own"]), s(d["platform"]), s(d["before"]),
                                                  "%.3f [%.3f-%.3f]" % (statistics.median(r1), min(r1), max(r1)),
                                                  "%.3f [%.3f-%.3f]" % (statistics.median(r2), min(r2), max(r2))))
PY
rm -f "$out"
