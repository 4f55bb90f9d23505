#!/usr/bin/env bash
# R CMD check --as-cran on a freshly built tarball; fails on any ERROR or WARNING.
# The NOTEs this machine cannot avoid (no network, the top-level include folder) are allowed.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
work="$src/build/r-check"
rm -rf "$work" && mkdir -p "$work" && cd "$work"
R CMD build --no-build-vignettes --no-manual "$src" > build.log 2>&1 || { cat build.log; exit 1; }
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false
R CMD check --as-cran --no-manual quorvel_*.tar.gz > check.log 2>&1 || true
cat check.log | sed -n '/^\* checking/!p' | tail -40
status=$(grep -E '^Status:' quorvel.Rcheck/00check.log || echo "Status: no status")
echo "R CMD check: $status"
if grep -Eq 'ERROR|WARNING' <<< "$status" || ! grep -q '^Status:' quorvel.Rcheck/00check.log; then
  grep -B2 -A20 -E '\.\.\. (ERROR|WARNING)' quorvel.Rcheck/00check.log | head -80 || true
  exit 1
fi
