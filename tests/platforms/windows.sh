#!/usr/bin/env bash
# Windows: every native source of the library and of the R package compiled with
# MinGW-w64 (the toolchain family of Rtools), with R's headers, the flags R uses
# there and the native build's warnings, any of which fails. There is no Windows
# R here to load the result: compiling is the test, plus one look at the code.
#   bash tests/platforms/windows.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
jobs=${QUORVEL_JOBS:-$(nproc)}
out="$root/build-windows"
rm -rf "$out" && mkdir -p "$out"
cd "$root/src"
# R's CXXFLAGS on 64-bit Windows, then the package's own (src/Makevars).
flags=(-std=gnu++17 -O2 -mfpmath=sse -msse2 -mstackrealign -Wall -Wextra -Werror
       -I/usr/share/R/include -I../include -I. -DQUORVEL_BUILDING)
compile() {
  local src=$1 extra=()
  # R's registration table holds every entry as DL_FUNC, the cast Writing R
  # Extensions shows; -Wextra calls that cast suspicious.
  grep -q 'R_ext/Rdynload.h' "$src" && extra=(-Wno-cast-function-type)
  x86_64-w64-mingw32-g++-posix "${flags[@]}" "${extra[@]}" -c "$src" -o "$out/${src//\//_}.o" \
    > "$out/${src//\//_}.log" 2>&1 || { echo "$src:"; cat "$out/${src//\//_}.log"; return 1; }
}
export -f compile; export out; export flags_string="${flags[*]}"
sources=$(find . -name '*.cpp' | sed 's|^\./||' | sort)
n=$(wc -w <<< "$sources")
failed=0
printf '%s\n' $sources | xargs -P "$jobs" -I{} bash -c 'flags=($flags_string); compile "$@"' _ {} || failed=1
[ "$failed" -eq 0 ] || { echo "MinGW-w64 refused some of the $n sources"; exit 1; }
# Win64 keeps the stack 16-byte aligned, and GCC there does not realign it for
# 32- or 64-byte spills: an aligned AVX move to or from the stack would fault on
# Windows alone. Every such move must be an unaligned one.
aligned=$(for o in "$out"/*.o; do x86_64-w64-mingw32-objdump -d --no-show-raw-insn "$o"; done |
          grep -E ':[[:space:]]+vmov(ap[sd]|dqa(32|64)?)[[:space:]].*%[yz]mm' | grep -E '\(%r[sb]p' || true)
if [ -n "$aligned" ]; then
  echo "aligned AVX moves on the stack, which fault under Win64's 16-byte alignment:"
  head <<< "$aligned"
  exit 1
fi
echo "MinGW-w64 compiled all $n sources without a warning; no aligned AVX move on the stack"
