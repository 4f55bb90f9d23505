#!/usr/bin/env bash
# The long run of the correctly rounded exp and log against MPFR: 10^8 random
# inputs per function (the default test run takes 10^6), in SHARDS processes
# of distinct seeds (4 by default), over a build's static test copy. Not part
# of the test command; about a minute per function on 4 cores here.
#   bash tests/crmath/long_run.sh BUILD_DIR [SHARDS]
set -euo pipefail
build="$(cd "$1" && pwd)"
shards=${2:-4}
total=100000000
per=$(( (total + shards - 1) / shards ))
pids=()
for s in $(seq 1 "$shards"); do
  QUORVEL_CRMATH_COUNT=$per QUORVEL_CRMATH_SEED=$((1000 + s)) \
    "$build/tests/quorvel_tests_paths" --gtest_brief=1 --gtest_filter='CorrectlyRounded.*RandomInputs' \
    > "$build/crmath_long_$s.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    cat "$build/crmath_long_$((i + 1)).log"
  fi
done
echo "exp and log: $((per * shards)) random inputs each in $shards shards against MPFR: $([ $status = 0 ] && echo all equal || echo FAILED)"
exit $status
