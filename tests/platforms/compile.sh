#!/usr/bin/env bash
# Every native source of the library and of the R package compiled the way
# another platform's build compiles it, without linking (there is no Windows R
# or macOS here to load the result), then one look at the code.
#   bash tests/platforms/compile.sh windows       MinGW-w64 (the toolchain family of Rtools) with
#                                                 R's flags there and the native build's warnings,
#                                                 any of which fails; no aligned AVX move on the stack
#   bash tests/platforms/compile.sh contraction   clang for x86-64 (FMA in every path: -march=haswell)
#                                                 and clang and GCC for aarch64, with the compiler's
#                                                 default contraction, as an R package build compiles
#                                                 (only the pragma in toolkit/internal.hpp keeps
#                                                 multiplies and adds apart); no fused multiply-add
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
jobs=${QUORVEL_JOBS:-$(nproc)}
mode=${1:?usage: compile.sh windows|contraction}
cd "$root/src"
sources=$(find . -name '*.cpp' | sed 's|^\./||' | sort)
count=$(wc -w <<< "$sources")
# The package's own flags (src/Makevars) and R's headers, after the platform's.
package=(-I/usr/share/R/include -I../include -I. -DQUORVEL_BUILDING)

# compile_all DIR COMPILER FLAG...: every source into DIR/<path with _>.o, in
# parallel; the compiler's output is shown for any source it refuses or warns on.
compile_all() {
  local dir=$1
  shift
  rm -rf "$dir" && mkdir -p "$dir"
  # shellcheck disable=SC2086
  printf '%s\n' $sources | xargs -P "$jobs" -I{} sh -c '
    dir=$1 src=$2; shift 2
    o="$dir/$(echo "$src" | tr / _)"
    "$@" -c "$src" -o "$o.o" > "$o.log" 2>&1 || { echo "$src:"; cat "$o.log"; exit 1; }' _ "$dir" {} "$@"
}

case "$mode" in
  windows)
    out="$root/build-windows"
    # R's CXXFLAGS on 64-bit Windows. R's registration table holds every entry
    # as DL_FUNC, the cast Writing R Extensions shows, which -Wextra calls suspicious.
    compile_all "$out" x86_64-w64-mingw32-g++-posix -std=gnu++17 -O2 -mfpmath=sse -msse2 -mstackrealign \
      -Wall -Wextra -Werror -Wno-cast-function-type "${package[@]}" ||
      { echo "MinGW-w64 refused some of the $count sources"; exit 1; }
    # Win64 keeps the stack 16-byte aligned, and GCC there does not realign it
    # for 32- or 64-byte spills: an aligned AVX move to or from the stack would
    # fault on Windows alone. Every such move must be an unaligned one.
    aligned=$(for o in "$out"/*.o; do x86_64-w64-mingw32-objdump -d --no-show-raw-insn "$o"; done |
              grep -E ':[[:space:]]+vmov(ap[sd]|dqa(32|64)?)[[:space:]].*%[yz]mm' | grep -E '\(%r[sb]p' || true)
    if [ -n "$aligned" ]; then
      echo "aligned AVX moves on the stack, which fault under Win64's 16-byte alignment:"
      head <<< "$aligned"
      exit 1
    fi
    echo "MinGW-w64 compiled all $count sources without a warning; no aligned AVX move on the stack"
    ;;
  contraction)
    out="$root/build-contraction"
    scan="$root/tests/check_no_fma.sh"
    mkdir -p "$out"
    printf 'double f(double a, double b, double c) { return a * b + c; }\n' > "$out/fused.cpp"
    # name | compiler and its target | disassembler
    for config in "clang-x86_64|clang++ -march=haswell|objdump" \
                  "clang-aarch64|clang++ --target=aarch64-linux-gnu|aarch64-linux-gnu-objdump" \
                  "gcc-aarch64|aarch64-linux-gnu-g++|aarch64-linux-gnu-objdump"; do
      IFS='|' read -r name cxx objdump <<< "$config"
      read -r -a cxx <<< "$cxx"
      # The scanner must see what contraction gives on this target.
      "${cxx[@]}" -O2 -ffp-contract=fast -c "$out/fused.cpp" -o "$out/fused-$name.o"
      if sh "$scan" "$out/fused-$name.o" "$objdump" > /dev/null; then
        echo "$name: the scan misses the fused multiply-add of a * b + c"; exit 1
      fi
      compile_all "$out/$name" "${cxx[@]}" -std=gnu++17 -O2 "${package[@]}" ||
        { echo "$name: a source did not compile"; exit 1; }
      for o in "$out/$name"/*.o; do
        sh "$scan" "$o" "$objdump" > "$o.scan" || { cat "$o.scan"; exit 1; }
      done
      echo "$name: no fused multiply-add in the $count objects"
    done
    ;;
  *) echo "usage: compile.sh windows|contraction" >&2; exit 2 ;;
esac
