#!/usr/bin/env bash
# Regenerates man/*.Rd and NAMESPACE from the roxygen comments in R/ (Markdown on, see
# DESCRIPTION), then renders every page as text and fails on a page R cannot parse, one
# that still shows raw Markdown, or one without an example. With --check, also fails
# when man/ or NAMESPACE differed from the comments (what a merge that touched R/
# without regenerating leaves).
set -euo pipefail
cd "$(dirname "$0")/.."
Rscript --vanilla -e 'if (!requireNamespace("roxygen2", quietly = TRUE)) stop("roxygen2 is needed: apt-get install r-cran-roxygen2")
  roxygen2::roxygenise(".", roclets = c("rd", "namespace"), load_code = roxygen2::load_source)' 2>&1 |
  grep -v -E '^(Writing|Loading|Deleting) ' || true
bad=0
for rd in man/*.Rd; do
  txt=$(R CMD Rdconv -t txt "$rd" 2>&1) || { echo "$rd does not render:"; echo "$txt"; bad=1; continue; }
  if ! sed 's/_\x08//g' <<< "$txt" | grep -q '^Examples:'; then echo "$rd has no example"; bad=1; fi
  if grep -n -E '`|\[[A-Za-z_.:]+\(\)\]' <<< "$txt" | grep -v -E "^[0-9]+: +#" > /dev/null; then
    echo "$rd shows raw Markdown:"; grep -n -E '`|\[[A-Za-z_.:]+\(\)\]' <<< "$txt" | head -5; bad=1
  fi
done
if [ "${1:-}" = "--check" ] && ! git diff --quiet -- man NAMESPACE; then
  echo "man/ or NAMESPACE was out of date with R/ (now regenerated):"; git diff --stat -- man NAMESPACE; bad=1
fi
exit $bad
