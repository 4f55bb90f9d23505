#!/usr/bin/env bash
# R CMD check --as-cran on a freshly built tarball; fails on any ERROR or WARNING.
# The NOTEs this machine cannot avoid (no network, the top-level include folder) are allowed.
# Prints the check's status line and the check that gave each NOTE; on failure, every
# NOTE, WARNING and ERROR block whole, as the check wrote it.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
work="$src/build/r-check"
rm -rf "$work" && mkdir -p "$work" && cd "$work"
R CMD build --no-build-vignettes --no-manual "$src" > build.log 2>&1 || { cat build.log; exit 1; }
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false
R CMD check --as-cran --no-manual quorvel_*.tar.gz > check.log 2>&1 || true
log=quorvel.Rcheck/00check.log
if ! grep -q '^Status:' "$log" 2>/dev/null; then
  echo "R CMD check stopped before its status line; its output:"
  cat check.log
  exit 1
fi
status=$(grep -E '^Status:' "$log")
echo "R CMD check: $status (log: $work/$log)"
# One block per check: its "* checking" line and everything up to the next "* " line.
# A block counts when its verdict (at the end of its first line, after the timing the
# check may print, or alone on a later line) is NOTE, WARNING or ERROR.
blocks() {
  awk -v whole="$1" '
    function flush() { if (n && bad) { if (whole) { for (i = 1; i <= n; i++) print b[i] } else print b[1] } n = 0; bad = 0 }
    /^\* / || /^Status:/ { flush() }
    /^Status:/ { exit }
    /^\* / { n = 0 }
    { b[++n] = $0; if ($0 ~ /(\.\.\. (\[[^]]*\] )?|^ *)(NOTE|WARNING|ERROR)$/) bad = 1 }
    END { flush() }' "$log"
}
if grep -Eq 'ERROR|WARNING' <<< "$status"; then
  blocks 1
  exit 1
fi
blocks 0
