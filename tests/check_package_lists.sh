#!/bin/sh
# The package's hand-kept lists against what they list: the OBJECTS of
# src/Makevars are exactly the sources under src/, and every entry package.h
# declares (and every R entry of quorvel.h) is registered in src/entries.h.
set -eu
src=$1
status=0
want=$(cd "$src/src" && find . -name '*.cpp' | sed 's#^\./##; s#\.cpp$#.o#' | sort)
got=$(sed -n '/^OBJECTS/,/^[^ ]*=/p' "$src/src/Makevars" | sed 's/^OBJECTS *=//; s/\\//g' | tr ' ' '\n' | sed '/^$/d' | sort)
if [ "$got" != "$want" ]; then
  echo "src/Makevars OBJECTS differ from the sources (< OBJECTS, > sources):"
  printf '%s\n' "$got" > /tmp/qv_objects.$$; printf '%s\n' "$want" > /tmp/qv_sources.$$
  diff /tmp/qv_objects.$$ /tmp/qv_sources.$$ || true
  rm -f /tmp/qv_objects.$$ /tmp/qv_sources.$$
  status=1
fi
declared=$( (grep -o '^void qv_[a-z0-9_]*' "$src/src/package.h" | sed 's/^void //';
             grep -o '^QV_API void [A-Za-z]*R(' "$src/include/quorvel.h" | sed 's/^QV_API void //; s/($//';
             echo LDAtrain; echo QDAtrain; echo QDAtest) | sort -u)
listed=$(grep -o '^QV_ENTRY("[^"]*", *[A-Za-z0-9_]*' "$src/src/entries.h" | sed 's/.*, *//' | sort -u)
# The library's own learners are registered through their watched twins.
missing=$(printf '%s\n' "$declared" | while read -r f; do
  case "$f" in
    qv_learn_gmm|qv_learn_hmm) continue ;;
  esac
  printf '%s\n' "$listed" | grep -qx "$f" || echo "$f"
done)
if [ -n "$missing" ]; then
  echo "declared but not registered in src/entries.h:"; printf '%s\n' "$missing"; status=1
fi
exit $status
