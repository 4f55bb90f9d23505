#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs every one for SECONDS
# (default 60) at the same time, from the seeds in tests/fuzz/corpus/<entry>;
# then replays every input of the run under valgrind. Fails when any harness
# reports a finding: a sanitizer report, a failed check of a status or an
# output, a crash, a leak, an exit (LAPACK's illegal argument stop), a hang
# (-timeout), runaway memory (-rss_limit_mb), or a valgrind error in the
# replay (a read of memory nobody wrote, which ASan does not see).
#   bash tests/fuzz/run.sh 60            # CI
#   bash tests/fuzz/run.sh 600 HMMlearnR # one harness, longer
# Inputs that found something are kept as build-fuzz/runs/<entry>/crash-*
# (or timeout-*, leak-*, oom-*); replay one with build-fuzz/fuzz_<entry> FILE.
set -euo pipefail
seconds=${1:-60}
shift || true
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-fuzz"
# Every registered entry: the exported host entries, then the package's own.
# All run at once for SECONDS, so more harnesses share the same wall time.
entries=(GMMrespR GMMlearnR HMMobsR HMMfwbkR HMMlearnR LDAtrain QDAtrain QDAtest
  qv_gmm_resp_threads qv_hmm_fwbk_threads qv_qda_test_threads qv_lda_train_threads
  qv_qda_train_threads qv_vec_sum qv_covmat_inverse qv_viterbi qv_viterbi_log qv_gmm_resp_log qv_hmm_logobs
  qv_hmm_posterior qv_hmm_fwbk_log qv_lda_intercepts qv_qda_constants qv_log_posterior qv_learn_gmm
  qv_learn_hmm qv_gmm_family_resp qv_gmm_family_resp_log qv_hmm_family_obs qv_hmm_family_posterior
  qv_hmm_family_fwbk qv_kmeans qv_classification_entropy qv_affine_rows qv_column_means qv_criteria
  qv_log_each qv_project_covariances qv_proportions qv_sequence_loglik qv_hmm_family_filtered qv_hmm_filtered_log
  qv_hmm_forecast qv_learn_gmm_constrained qv_learn_hmm_constrained qv_kmeans_weighted qv_weighted_clusters
  qv_weighted_sum qv_learn_hmm_mixture qv_learn_hmm_mixture_constrained qv_learn_hmm_mixture_map qv_hmm_mixture_obs qv_hmm_mixture_pass qv_hmm_mixture_moments qv_assign
  qv_learn_hmm_blocks_constrained qv_hmm_blocks_log_posterior)
[ $# -gt 0 ] && entries=("$@")

cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ > /dev/null
cmake --build "$build" -j "$(nproc)"

runs="$build/runs"
rm -rf "$runs"
# Every harness runs at once, so with more harnesses than CPUs each gets a share
# of one: the time a unit may take before it counts as a hang grows with that
# share, so that a slow machine does not report a healthy unit as a timeout.
share=$(( (${#entries[@]} + $(nproc) - 1) / $(nproc) ))
unit_timeout=$(( 20 * share ))
pids=()
for entry in "${entries[@]}"; do
  dir="$runs/$entry"
  mkdir -p "$dir/corpus"
  # New inputs go to the scratch corpus, never into the repository's seeds.
  # The library's verbose lines go to stdout, which is dropped; libFuzzer reports on stderr.
  (cd "$dir" && exec "$build/fuzz_$entry" -max_total_time="$seconds" -timeout="$unit_timeout" -rss_limit_mb=2048 \
     -max_len=1024 -print_final_stats=1 -artifact_prefix="$dir/" \
     corpus "$root/tests/fuzz/corpus/$entry" > /dev/null 2> "$dir/log.txt") &
  pids+=($!)
done

passed=0 failed=0
for i in "${!entries[@]}"; do
  entry=${entries[$i]}
  log="$runs/$entry/log.txt"
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    inputs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo "?")
    cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 || true)
    echo "fuzz $entry: no finding in ${seconds}s ($inputs inputs, $cov)"
  else
    failed=$((failed + 1))
    echo "fuzz $entry: FINDING"
    grep -E -A24 '==[0-9]+==ERROR|runtime error|^[A-Za-z]+: |libFuzzer: (timeout|out-of-memory|deadly|fuzz target exited)' "$log" | head -45
    ls "$runs/$entry" | grep -E '^(crash|timeout|leak|oom|slow-unit)-' | sed "s|^|  kept: $runs/$entry/|"
  fi
done

# Every input of the run (the seeds and what the fuzzer kept) once more, in
# plain builds under valgrind, which sees reads of memory nobody wrote.
pids=()
for entry in "${entries[@]}"; do
  dir="$runs/$entry"
  valgrind -q --error-exitcode=101 --leak-check=full --log-file="$dir/valgrind.txt" \
    "$build/replay_$entry" "$dir/corpus" "$root/tests/fuzz/corpus/$entry" > /dev/null 2> "$dir/replay.txt" &
  pids+=($!)
done
for i in "${!entries[@]}"; do
  entry=${entries[$i]}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
    echo "replay $entry under valgrind: clean ($(tail -1 "$runs/$entry/replay.txt"))"
  else
    failed=$((failed + 1))
    echo "replay $entry under valgrind: ERRORS"
    head -40 "$runs/$entry/valgrind.txt"
    tail -3 "$runs/$entry/replay.txt"
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
