#!/bin/sh
# Installs the CMake build into a fresh prefix, then builds and runs a small
# consumer against that copy twice: through find_package(quorvel) and through
# pkg-config (nothing from the source tree is on its include path), and README.md's
# pkg-config lines run as written on its C program, with HOME set so that its prefix
# (\$HOME/.local) is a fresh install, and no LD_LIBRARY_PATH. Last, the
# consumer adds the source tree with add_subdirectory(), which must give the
# library without quorvel's tests.
set -eu
src=$1 bin=$2
work="$bin/install-test"
rm -rf "$work" && mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$bin" --prefix "$prefix" > "$work/install.log"
for f in include/quorvel.h lib*/libquorvel.so; do
  ls $prefix/$f > /dev/null 2>&1 || { echo "not installed: $f"; cat "$work/install.log"; exit 1; }
done

cmake -S "$src/tests/install/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" > "$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake" > "$work/cmake-build.log" 2>&1 || { cat "$work/cmake-build.log"; exit 1; }
echo "find_package(quorvel): $("$work/cmake/consumer")"
# The executable resolves the installed copy, not the build tree's.
ldd "$work/cmake/consumer" | grep -q "$prefix/.*libquorvel.so" || { echo "consumer does not load the installed library:"; ldd "$work/cmake/consumer"; exit 1; }

pc=$(dirname "$(ls "$prefix"/lib*/pkgconfig/quorvel.pc)")
flags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs quorvel)
libdir=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=libdir quorvel)
cc -o "$work/pc-consumer" "$src/tests/install/consumer/main.c" $flags -lm -Wl,-rpath,"$libdir"
echo "pkg-config quorvel ($flags): $("$work/pc-consumer")"

# README.md: the sh block with the pkg-config compile line, and the C program.
readme_cc=$(awk '/^```sh$/ { inside = 1; b = ""; next }
                 inside && /^```/ { inside = 0; if (b ~ /pkg-config --cflags/) { printf "%s", b; exit } }
                 inside { b = b $0 "\n" }' "$src/README.md")
[ -n "$readme_cc" ] || { echo "README.md has no sh block with a pkg-config compile line"; exit 1; }
mkdir -p "$work/home" "$work/readme"
cmake --install "$bin" --prefix "$work/home/.local" > "$work/install-home.log"
awk '/^```c$/ { inside = 1; next } inside && /^```/ { exit } inside { print }' "$src/README.md" > "$work/readme/my.c"
echo "README.md, in a folder holding its my.c:"; printf '%s\n' "$readme_cc"
(cd "$work/readme" && env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH HOME="$work/home" sh -ec "$readme_cc") ||
  { echo "README.md's pkg-config lines do not build and run the program"; exit 1; }
ldd "$work/readme/a.out" | grep -q "$work/home/.local/.*libquorvel.so" ||
  { echo "README.md's program does not load the installed library:"; ldd "$work/readme/a.out"; exit 1; }

cmake -S "$src/tests/install/consumer" -B "$work/subdir" -DQUORVEL_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE=Release \
  > "$work/subdir.log" 2>&1 || { cat "$work/subdir.log"; exit 1; }
cmake --build "$work/subdir" -j 4 > "$work/subdir-build.log" 2>&1 || { cat "$work/subdir-build.log"; exit 1; }
echo "add_subdirectory(quorvel): $("$work/subdir/consumer")"
if [ -e "$work/subdir/quorvel/tests" ]; then echo "add_subdirectory(quorvel) configured quorvel's tests"; exit 1; fi
