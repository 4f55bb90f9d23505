#!/bin/sh
# Every dispatched kernel (a QV_PATHS or QV_MATH_PATHS definition in src/) names its plain twin
# in the comment above its body ("Reference twin: ... qvref::NAME"), and NAME must
# be a function of tests/reference/: a twin that was renamed or never written
# fails here.
# Usage: check_twins.sh SRC_DIR REFERENCE_DIR
set -eu
src=$1
ref=$2
fail=0
count=0
for file in $(grep -rlE --include='*.cpp' --include='*.hpp' '^QV_(MATH_)?PATHS\(' "$src"); do
  for name in $(sed -En 's/^QV_(MATH_)?PATHS\([^,]*, *([A-Za-z0-9_]*),.*/\2/p' "$file"); do
    count=$((count + 1))
    # The comment lines right above the body's template line.
    twin=$(awk -v body="${name}_body(" '
      /^\/\// { block = block $0 "\n"; next }
      /^template <class L(, class [A-Za-z]+)?>$/ { held = block; next }
      index($0, body) && held != "" { print held; exit }
      { block = ""; held = "" }' "$file" |
      sed -n 's/.*Reference twin:.*qvref::\([A-Za-z0-9_]*\).*/\1/p' | head -n 1)
    if [ -z "$twin" ]; then
      echo "$file: $name names no reference twin (\"Reference twin: qvref::NAME\")"
      fail=1
    elif ! grep -Eq "(^|[^A-Za-z0-9_])${twin}\(" "$ref"/*.hpp "$ref"/*.cpp; then
      echo "$file: $name names qvref::$twin, which tests/reference does not define"
      fail=1
    fi
  done
done
if [ "$count" = 0 ]; then
  echo "no dispatched kernels found under $src"
  exit 1
fi
[ "$fail" = 0 ] && echo "$count dispatched kernels, each naming a reference twin that exists"
exit "$fail"
