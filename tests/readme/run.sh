#!/bin/sh
# Runs README.md's examples exactly as written, so they cannot drift from the code:
#   c       the C program, compiled and run by the `cc` line of the sh block before it, from a
#           folder that has the source tree's include/ and the CMake build as build/; its
#           output must equal the `text` block after it;
#   r       every r block, each in a fresh R session with the installed package, in a folder of
#           its own; a block whose first line starts with `# template:` (it needs a keypress or
#           the reader's machines) is named and skipped.
# Usage: run.sh SOURCE_DIR BUILD_DIR c|r [R_LIBS]
set -eu
src=$1 bin=$2 what=$3
# A folder outside both trees: it links to them, and a link to the build inside the build
# would be a cycle for whatever copies the source tree (R CMD build does).
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-readme-$what.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Block n of language $1 (1-based), fences excluded.
block() {
  awk -v lang="$1" -v want="$2" '
    /^```/ { if (inside) { inside = 0; if (n == want) exit; next }
             if ($0 == "```" lang) { n++; inside = 1; next } }
    inside && n == want { print }' "$src/README.md"
}
# The number of the first block of language $1 that holds the fixed string $2.
find_block() {
  i=1
  while :; do
    b=$(block "$1" "$i")
    [ -n "$b" ] || { echo "README.md has no \`\`\`$1 block with '$2'" >&2; exit 1; }
    case "$b" in *"$2"*) echo "$i"; return;; esac
    i=$((i + 1))
  done
}
cd "$work"
if [ "$what" = c ]; then
  n=$(find_block c "int main")
  block c "$n" > my.c
  ln -s "$src/include" include
  ln -s "$bin" build
  # The compile line: the `cc` line of the sh block that precedes the C program.
  cmd=$(awk -v want="$n" '
    /^```c$/ { c++; if (c == want) { print line; exit } }
    /^```sh$/ { insh = 1; next } /^```/ { insh = 0 }
    insh && /^cc / { line = $0 }' "$src/README.md")
  [ -n "$cmd" ] || { echo "README.md: no cc line before its C program"; exit 1; }
  echo "$ $cmd"
  sh -c "$cmd" > got.txt
  cat got.txt
  # The shown output: the first text block after the C program.
  awk -v want="$n" '
    /^```c$/ { c++; next }
    c >= want && /^```text$/ { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }' "$src/README.md" > want.txt
  [ -s want.txt ] || { echo "README.md: no text block with the C program's output"; exit 1; }
  diff want.txt got.txt || { echo "the C example prints other lines than README.md shows"; exit 1; }
else
  [ -z "${4:-}" ] || [ -d "$4/quorvel" ] || { echo "no installed package in $4 (the testthat run installs it)"; exit 1; }
  ran=0 skipped=0 i=1
  while :; do
    b=$(block r "$i")
    [ -n "$b" ] || break
    first=$(printf '%s\n' "$b" | head -1)
    case "$first" in
      "# template:"*)
        echo "== r block $i: skipped, $first"
        skipped=$((skipped + 1));;
      *)
        mkdir "block$i"
        printf '%s\n' "$b" > "block$i/example.R"
        echo "== r block $i:"
        cat "block$i/example.R"
        (cd "block$i" && R_LIBS="${4:-}" Rscript --vanilla example.R) || { echo "README.md's r block $i fails as written"; exit 1; }
        ran=$((ran + 1));;
    esac
    i=$((i + 1))
  done
  # The .C example must be among the blocks run.
  n=$(find_block r ".C(")
  [ -d "block$n" ] || { echo "README.md's .C example is marked as a template"; exit 1; }
  echo "README.md r blocks: $ran run, $skipped templates skipped"
  [ "$ran" -gt 0 ]
fi
