#!/bin/sh
# No fused multiply-add instruction may appear in the library's code: it would
# change the last bit of results that are meant to be reproducible.
set -eu
lib=$1
hits=$(objdump -d --no-show-raw-insn "$lib" | grep -E -c '\bv?f(n)?m(add|sub)[0-9]{3}' || true)
if [ "$hits" != "0" ]; then
  echo "$lib contains $hits fused multiply-add instructions:"
  objdump -d --no-show-raw-insn "$lib" | grep -E '\bv?f(n)?m(add|sub)[0-9]{3}' | head
  exit 1
fi
echo "no fused multiply-add in $lib"
