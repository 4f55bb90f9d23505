#!/usr/bin/env bash
# R's tests of quorvel under valgrind's memcheck, through the real host: the
# host scripts (tests/R/test_*.R, which dyn.load the CMake build) and the
# testthat suite against the package installed from a clean tarball. Fails on
# any error or leak that valgrind reports, past the suppressions of what R
# itself leaks (tests/valgrind/r.supp), and on any failing test.
#   bash tests/valgrind/run.sh [BUILD_DIR]   # a CMake build holding libquorvel.so (default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
so="$build/libquorvel.so"
[ -f "$so" ] || { echo "no $so: build the library first"; exit 1; }
work="$build/valgrind"
rm -rf "$work" && mkdir -p "$work/lib" "$work/logs"

(cd "$work" && R CMD build --no-build-vignettes --no-manual "$root" > build.log 2>&1) || { cat "$work/build.log"; exit 1; }
R CMD INSTALL -l "$work/lib" "$work"/quorvel_*.tar.gz > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
tar xzf "$work"/quorvel_*.tar.gz -C "$work"

# Children that the host tests start (a child Rscript for printed lines) run
# without valgrind; their parent's memory is what is checked.
vg="valgrind --error-exitcode=101 --leak-check=full --suppressions=$root/tests/valgrind/r.supp"

names=() pids=()
for script in "$root"/tests/R/test_*.R; do
  name=$(basename "$script" .R)
  (cd "$root/tests/R" && R -d "$vg --log-file=$work/logs/$name.%p.log" --vanilla --no-echo \
     -f "$script" --args "$so" > "$work/$name.out" 2>&1) &
  names+=("$name") pids+=($!)
done
(cd "$work/quorvel/tests" && QUORVEL_VALGRIND=1 QUORVEL_CMAKE_LIB="$so" R_LIBS="$work/lib" \
   R -d "$vg --log-file=$work/logs/testthat.%p.log" --vanilla --no-echo -e '
  options(CBoundsCheck = TRUE)
  res <- as.data.frame(testthat::test_dir("testthat", package = "quorvel", load_package = "installed",
                                          reporter = "summary", stop_on_failure = FALSE))
  failed <- sum(res$failed) + sum(res$error)
  cat(sprintf("%d passed, %d failed, %d skipped\n", sum(res$nb) - sum(res$failed) - sum(res$skipped),
              failed, sum(res$skipped)))
  quit(status = if (failed > 0) 1 else 0)' > "$work/testthat.out" 2>&1) &
names+=(testthat) pids+=($!)
# Fits ended by an interrupt (the script interrupts itself).
(cd "$work" && R_LIBS="$work/lib" R -d "$vg --log-file=$work/logs/interrupt.%p.log" --vanilla --no-echo \
   -f "$root/tests/valgrind/interrupt.R" > "$work/interrupt.out" 2>&1) &
names+=(interrupt) pids+=($!)

clean=0 failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  # The log of the R process itself: the one whose parent is not one of the
  # forked children (mclapply's) that log beside it.
  log=""
  for f in "$work/logs/$name".*.log; do
    parent=$(grep -o -m1 'Parent PID: [0-9]*' "$f" | awk '{print $3}')
    [ -f "$work/logs/$name.$parent.log" ] || { log=$f; break; }
  done
  [ -n "$log" ] || log=$(grep -l 'ERROR SUMMARY' "$work/logs/$name".*.log | head -1)
  summary=$(grep -Eo 'ERROR SUMMARY: [0-9]+ errors from [0-9]+ contexts \(suppressed: [0-9]+ from [0-9]+\)' "$log" | head -1)
  if [ "$status" -eq 0 ]; then
    clean=$((clean + 1))
    echo "valgrind $name: clean ($summary)"
  else
    failed=$((failed + 1))
    if [ "$status" -eq 101 ]; then echo "valgrind $name: MEMORY ERRORS ($summary)"; else echo "valgrind $name: FAILED (exit $status)"; fi
    tail -20 "$work/$name.out"
    grep -E -A25 '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|[0-9,]+ .*bytes in [0-9,]+ blocks are (definitely|possibly))' "$log" | head -120
  fi
done
grep -h -Eo '^[0-9]+ passed' "$work/testthat.out" | sed 's/^/valgrind testthat suite: tests /' || true
[ "$failed" -eq 0 ] || echo "valgrind: logs in $work/logs"
echo "valgrind: $clean passed, $failed failed"
[ "$failed" -eq 0 ]
