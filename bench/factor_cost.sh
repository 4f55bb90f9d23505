#!/usr/bin/env bash
# Milliseconds per EM iteration of the full-covariance family (one thread, the package's
# own math) in this tree and in another commit, the two programs taking turns:
#   bash bench/factor_cost.sh build [BASE_REF]       # both programs (default base: main)
#   bash bench/factor_cost.sh run P N K [n] [reps]   # reps turns of base, then this tree
# `build` compiles bench/factor_cost.cpp with each tree's library sources (as CMake lists
# them, g++ -O2 -ffp-contract=off, the reference LAPACK) into build-factor-cost/; run
# `run` alone on a benchmark core. It prints one line per turn and the medians.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-factor-cost"
arch=$(gcc -dumpmachine)
export LD_LIBRARY_PATH="/usr/lib/$arch/lapack:/usr/lib/$arch/blas"

build_tree() {  # build_tree SOURCE_DIR NAME
  local src=$1 name=$2
  local obj="$out/$name-obj"
  mkdir -p "$obj"
  local files
  files=$(cd "$src" && ls src/toolkit/*.cpp src/density/*.cpp src/gmm/*.cpp src/hmm/*.cpp src/da/*.cpp \
    src/learn/kmeans.cpp src/learn/criteria.cpp src/learn/prior.cpp src/learn/bootstrap.cpp src/learn/constraints.cpp)
  printf '%s\n' $files | xargs -P "${QUORVEL_JOBS:-3}" -I{} sh -c \
    'o="$2/$(echo "$3" | tr / _).o"; g++ -std=c++17 -O2 -ffp-contract=off -DQUORVEL_BUILDING -I"$1/include" -I"$1/src" -c "$1/$3" -o "$o"' \
    _ "$src" "$obj" {}
  g++ -std=c++17 -O2 -ffp-contract=off -I"$src/include" -I"$src/src" "$root/bench/factor_cost.cpp" "$obj"/*.o \
    -llapack -lblas -lpthread -o "$out/$name"
}

case "${1:-}" in
build)
  ref=${2:-main}
  rm -rf "$out" && mkdir -p "$out/base-src"
  git -C "$root" archive "$ref" | tar -x -C "$out/base-src"
  git -C "$root" rev-parse "$ref" > "$out/base-commit"
  build_tree "$out/base-src" base
  build_tree "$root" tree
  echo "built: base $(cat "$out/base-commit"), tree $(git -C "$root" rev-parse HEAD) (plus uncommitted changes, if any)"
  ;;
run)
  p=$2 N=$3 K=$4 n=${5:-6} reps=${6:-5}
  base=() tree=()
  for r in $(seq "$reps"); do
    b=$("$out/base" "$p" "$N" "$K" "$n")
    t=$("$out/tree" "$p" "$N" "$K" "$n")
    base+=("$b") tree+=("$t")
    echo "turn $r: base $b ms, tree $t ms"
  done
  python3 - "$p" "$N" "$K" "${base[*]}" "${tree[*]}" <<'PY'
import statistics, sys
p, N, K = sys.argv[1:4]
b = [float(v) for v in sys.argv[4].split()]
t = [float(v) for v in sys.argv[5].split()]
r = [y / x for x, y in zip(b, t)]
print(f"p={p} N={N} K={K}: base {statistics.median(b):.3f} ms [{min(b):.3f}-{max(b):.3f}], "
      f"tree {statistics.median(t):.3f} ms [{min(t):.3f}-{max(t):.3f}], tree/base {statistics.median(r):.3f} "
      f"[{min(r):.3f}-{max(r):.3f}]")
PY
  ;;
*)
  echo "usage: $0 build [BASE_REF] | run P N K [n] [reps]" >&2
  exit 2
  ;;
esac
