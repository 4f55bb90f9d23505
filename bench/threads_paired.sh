#!/usr/bin/env bash
# Threads at 10^6 observations, K = 16, p = 8 and 32: two builds of quorvel_fit taking turns on
# the same data and the same cores, 1 and 8 threads, with the load before each run, so that a
# change of the threaded kernels is measured against the commit before it:
#   bash bench/threads_paired.sh OLD_FIT NEW_FIT DATA_DIR [reps] > out.tsv
# (OLD_FIT "-": the new build alone). DATA_DIR holds bench/threads_data.py's files; bash
# bench/run.sh threads runs it all. One thread runs on core 2, eight on cores 0-7, or on
# $QV_BENCH_CORE and $QV_BENCH_THREAD_CORES where these are set (bench/readme.sh; QV_ONE_CORE and
# QV_CORES are taken too: a machine whose cores 7-14 are kept for benchmarks, QV_ONE_CORE=7
# QV_CORES=7-14).
set -euo pipefail
old=$1 new=$2 data=$3 reps=${4:-3}
one_core=${QV_BENCH_CORE:-${QV_ONE_CORE:-2}} many_cores=${QV_BENCH_THREAD_CORES:-${QV_CORES:-0-7}}
printf 'rep\ttask\tp\tthreads\tbuild\tseconds\tload\n'
for rep in $(seq 1 "$reps"); do
  for p in 8 32; do
    for t in 1 8; do
      cores=$one_core; [ "$t" = 8 ] && cores=$many_cores
      builds="old new"; [ "$old" = - ] && builds=new
      for b in $builds; do
        bin=$old; [ "$b" = new ] && bin=$new
        load=$(cut -d' ' -f1 /proc/loadavg)
        s=$(taskset -c "$cores" "$bin" gmm "$data" "$p" 16 1000000 4 "$t" 2>/dev/null)
        printf '%s\tgmm_em\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$p" "$t" "$b" "$s" "$load"
        load=$(cut -d' ' -f1 /proc/loadavg)
        s=$(taskset -c "$cores" "$bin" bw "$data" "$p" 16 1000 1000 4 "$t" 2>/dev/null)
        printf '%s\tbaum_welch\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$p" "$t" "$b" "$s" "$load"
      done
    done
  done
done
