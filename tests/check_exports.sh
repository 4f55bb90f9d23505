#!/bin/sh
# The dynamic symbol table holds exactly the names in the export list.
set -eu
lib=$1 list=$2
got=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
want=$(sort "$list")
if [ "$got" != "$want" ]; then
  echo "exported symbols differ from $list (< exported, > listed):"
  printf '%s\n' "$got" > /tmp/qv_got.$$; printf '%s\n' "$want" > /tmp/qv_want.$$
  diff /tmp/qv_got.$$ /tmp/qv_want.$$ || true
  rm -f /tmp/qv_got.$$ /tmp/qv_want.$$
  exit 1
fi
echo "$(printf '%s\n' "$got" | wc -l) symbols, exactly the list"
