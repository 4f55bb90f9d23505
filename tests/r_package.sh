#!/bin/sh
# Builds the R package from a clean tarball, installs it beside the CMake build
# and runs its testthat suite, with the CMake library named for the bit-identity test.
set -eu
src=$1 bin=$2 lib=$3
work="$bin/r-package"
rm -rf "$work" && mkdir -p "$work/lib"
cd "$work"
R CMD build --no-build-vignettes --no-manual "$src" > build.log 2>&1 || { cat build.log; exit 1; }
# The tarball's tests are the testthat suite alone: the native suites and scripts stay out.
extra=$(tar tzf quorvel_*.tar.gz | grep '^quorvel/tests/.' | grep -v '^quorvel/tests/testthat\(/\|\.R$\)' || true)
[ -z "$extra" ] || { echo "the tarball holds tests outside testthat (add them to .Rbuildignore):"; echo "$extra"; exit 1; }
R CMD INSTALL -l "$work/lib" quorvel_*.tar.gz > install.log 2>&1 || { cat install.log; exit 1; }
# The package's own exports: the library's list and its start-up routine, nothing else.
so="$work/lib/quorvel/libs/quorvel.so"
got=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort)
want=$( (cat "$src/src/exports.txt"; echo R_init_quorvel) | sort)
if [ "$got" != "$want" ]; then
  printf '%s\n' "$got" > exported.txt; printf '%s\n' "$want" > listed.txt
  echo "R build exports differ from the list (< exported, > listed):"; diff exported.txt listed.txt || true
  exit 1
fi
sh "$src/tests/check_no_fma.sh" "$so"
tar xzf quorvel_*.tar.gz
cd quorvel/tests
QUORVEL_CMAKE_LIB="$lib" R_LIBS="$work/lib" Rscript --vanilla -e '
  options(CBoundsCheck = TRUE)
  res <- as.data.frame(testthat::test_dir("testthat", package = "quorvel", load_package = "installed",
                                          reporter = "summary", stop_on_failure = FALSE))
  failed <- sum(res$failed) + sum(res$error)
  cat(sprintf("%d passed, %d failed, %d skipped\n", sum(res$nb) - sum(res$failed) - sum(res$skipped),
              failed, sum(res$skipped)))
  quit(status = if (failed > 0) 1 else 0)'
