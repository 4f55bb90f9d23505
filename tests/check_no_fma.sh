#!/bin/sh
# No fused multiply-add instruction may appear in the library's code: it would
# change the last bit of results that are meant to be reproducible.
# Usage: check_no_fma.sh BINARY [OBJDUMP]; OBJDUMP is the disassembler of the
# binary's architecture (aarch64-linux-gnu-objdump for an ARM build).
#   x86-64: vfmadd231pd, vfnmsub132sd, vfmaddsub213ps, ... (FMA3) and vfmaddpd (FMA4)
#   aarch64: fmadd, fmsub, fnmadd, fnmsub (scalar), fmla, fmls (vector and by element),
#            fnmla, fnmls (SVE)
# Only mnemonics are matched (after the address's colon), never symbol names.
set -eu
lib=$1
objdump=${2:-objdump}
fused=':[[:space:]]+(vfn?m(add|sub)(add|sub)?([0-9]{3})?[ps][sdh]|fn?m(add|sub|la|ls))([[:space:]]|$)'
listing=$("$objdump" -d --no-show-raw-insn "$lib")
hits=$(printf '%s\n' "$listing" | grep -E -c "$fused" || true)
if [ "$hits" != "0" ]; then
  echo "$lib contains $hits fused multiply-add instructions:"
  printf '%s\n' "$listing" | grep -E "$fused" | head
  exit 1
fi
echo "no fused multiply-add in $lib"
