#!/bin/sh
# The package's lists against what they list: configure's (and
# configure.win's) src/Makevars lists exactly the sources under src/ as its
# OBJECTS, each covariance family's file registers its family once, and every
# entry package.h declares (and every R entry of quorvel.h) is registered in
# src/entries.h.
set -eu
src=$1
status=0
want=$(cd "$src/src" && find . -name '*.cpp' | sed 's#^\./##; s#\.cpp$#.o#' | sort)
grep -q '^OBJECTS = @OBJECTS@$' "$src/src/Makevars.in" || { echo "src/Makevars.in does not take its OBJECTS from configure"; status=1; }
for script in configure configure.win; do
  tmp=$(mktemp -d)
  cp -R "$src/src" "$tmp/src"
  rm -f "$tmp/src/Makevars" "$tmp/src/Makevars.win"
  cp "$src/configure" "$src/configure.win" "$tmp/"
  (cd "$tmp" && sh "./$script") || { echo "$script failed"; status=1; }
  got=$(sed -n 's/^OBJECTS *= *//p' "$tmp/src/Makevars" 2>/dev/null | tr ' ' '\n' | sed '/^$/d' | sort)
  if [ "$got" != "$want" ]; then
    echo "$script: the OBJECTS of src/Makevars differ from the sources (< OBJECTS, > sources):"
    printf '%s\n' "$got" > "$tmp/objects"; printf '%s\n' "$want" > "$tmp/sources"
    diff "$tmp/objects" "$tmp/sources" || true
    status=1
  fi
  rm -rf "$tmp"
done
for f in "$src"/src/density/family_*.cpp; do
  n=$(grep -c '^QV_FAMILY(' "$f" || true)
  [ "$n" = 1 ] || { echo "$f registers $n covariance families (QV_FAMILY), not one"; status=1; }
done
declared=$( (grep -o '^void qv_[a-z0-9_]*' "$src/src/package.h" | sed 's/^void //';
             grep -o '^QV_API void [A-Za-z]*R(' "$src/include/quorvel.h" | sed 's/^QV_API void //; s/($//';
             echo LDAtrain; echo QDAtrain; echo QDAtest) | sort -u)
listed=$(grep -o '^QV_ENTRY("[^"]*", *[A-Za-z0-9_]*' "$src/src/entries.h" | sed 's/.*, *//' | sort -u)
# The library's own learners are registered through their watched twins.
missing=$(printf '%s\n' "$declared" | while read -r f; do
  case "$f" in
    qv_learn_gmm|qv_learn_hmm|qv_learn_hmm_mixture|qv_learn_hmm_mixture_constrained|qv_learn_hmm_mixture_map|qv_learn_hmm_blocks|qv_learn_gmm_map|qv_learn_hmm_map|qv_learn_gmm_constrained|qv_learn_hmm_constrained|qv_learn_hmm_blocks_constrained) continue ;;
  esac
  printf '%s\n' "$listed" | grep -qx "$f" || echo "$f"
done)
if [ -n "$missing" ]; then
  echo "declared but not registered in src/entries.h:"; printf '%s\n' "$missing"; status=1
fi
exit $status
