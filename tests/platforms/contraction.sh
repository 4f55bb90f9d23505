#!/usr/bin/env bash
# The library's sources keep every multiply and add apart under each compiler's
# own default, as an R package build compiles them (no -ffp-contract flag; only
# the pragma in toolkit/internal.hpp): clang for x86-64 with FMA in every path
# (-march=haswell), clang and GCC for aarch64, where FMA is always there. The
# scanner itself must see the instructions that contraction gives on each.
#   bash tests/platforms/contraction.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
jobs=${QUORVEL_JOBS:-$(nproc)}
out="$root/build-contraction"
rm -rf "$out" && mkdir -p "$out"
cd "$root/src"
scan="$root/tests/check_no_fma.sh"
sources=$(find . -name '*.cpp' | sed 's|^\./||' | sort)
common="-std=gnu++17 -O2 -I/usr/share/R/include -I../include -I. -DQUORVEL_BUILDING"

# name | compiler and flags | disassembler
configs=("clang-x86_64|clang++ -march=haswell|objdump"
         "clang-aarch64|clang++ --target=aarch64-linux-gnu|aarch64-linux-gnu-objdump"
         "gcc-aarch64|aarch64-linux-gnu-g++|aarch64-linux-gnu-objdump")
printf 'double f(double a, double b, double c) { return a * b + c; }\n' > "$out/fused.cpp"
for config in "${configs[@]}"; do
  IFS='|' read -r name cxx objdump <<< "$config"
  mkdir -p "$out/$name"
  # shellcheck disable=SC2086
  $cxx -O2 -ffp-contract=fast -c "$out/fused.cpp" -o "$out/$name/fused.o"
  if sh "$scan" "$out/$name/fused.o" "$objdump" > /dev/null; then
    echo "$name: the scan misses the fused multiply-add of a * b + c"; exit 1
  fi
  printf '%s\n' $sources | xargs -P "$jobs" -I{} sh -c \
    "$cxx $common -c {} -o '$out/$name/'\$(echo {} | tr / _).o" || { echo "$name: a source did not compile"; exit 1; }
  rm "$out/$name/fused.o"
  for o in "$out/$name"/*.o; do
    sh "$scan" "$o" "$objdump" > "$o.scan" || { cat "$o.scan"; echo "$name: fused multiply-add in $o"; exit 1; }
  done
  echo "$name: no fused multiply-add in $(ls "$out/$name"/*.o | wc -l) objects"
done
