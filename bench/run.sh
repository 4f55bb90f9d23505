#!/usr/bin/env bash
# The benchmark suite: bash bench/run.sh [readme|paired|paired-large|paired-quick|paired-one|threads|wide|paths|lanes|full|quick|memory|end-to-end] [reps]
#   readme          every figure of bench/README.md from one run, section after section (readme --help lists them), each
#                   command under the benchmark lock and pinned, and the README's generated blocks
#                   rewritten (bench/readme.sh says how; reps 3 by default; sections may follow)
#   paired (default) the machine (CPU model, vector width, peak rates), then the library against its
#                   fastest peers (scikit-learn, SciPy, a NumPy Baum-Welch) alternating in one run:
#                   per repetition the library on 1 thread, the peer on one BLAS thread, the library
#                   on 2, 4, 8 and every core, the peer on its default threads; medians and ranges of
#                   reps repetitions (3 by default); bench/README.md quotes this run
#   paired-large    the same for the sizes of 10^6 observations only
#   paired-quick    the same on smaller data, to check that everything runs
#   paired-one      the paired run's one-thread rows only (library and peers on one thread), for a
#                   machine shared with other work
#   threads         EM and Baum-Welch at 10^6 observations on 1 and 8 threads, this tree against a
#                   commit (third argument, default the merge base with main) taking turns, then
#                   the phase table
#                   (bench/quorvel_phases); reps 3 by default
#   wide            one-thread EM with full covariances (K = 16; p = 2, 8, 32), this tree against a
#                   commit (third argument, default the merge base with main) taking turns on one
#                   core, with GFLOP/s and the fraction of the no-FMA peak; reps 5 by default
#   paths           the kernels on the AVX2 and AVX-512 paths, taking turns (medians, ranges)
#   lanes           an EM and a Baum-Welch iteration on the plain, SSE2, AVX2 and AVX-512 paths
#                   (Google Benchmark, interleaved repetitions, 5 by default)
#   full            the library through .C against mclust, mvtnorm, MASS, scikit-learn and the NumPy
#                   Baum-Welch, peers with one BLAS thread and their default, best of 2-3 runs each,
#                   then the Google Benchmark kernels (quick: the same on smaller data)
#   memory          Baum-Welch on 10^7 observations (K = 16, p = 8) through .C, with its peak RSS
#   end-to-end      whole fits from R: gmm_fit(k = 1:6) against mclust's Mclust, hmm_fit(k = 3)
#                   against the NumPy Baum-Welch with hmmlearn's defaults (bench/end_to_end.sh; reps 5;
#                   a commit as third argument runs its fits in turn with this tree's)
# Installs what it needs through apt-get when missing. Not part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-paired}
reps=${2:-3}
packages=(build-essential cmake libbenchmark-dev liblapack-dev libblas-dev r-base-core
          r-cran-mclust r-cran-mvtnorm r-cran-mass python3-numpy python3-scipy python3-sklearn
          python3-threadpoolctl libopenblas0-pthread time)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # OpenBLAS would take over the system's BLAS and LAPACK, and with them the bits of the
  # library's LAPACK calls in every other build: keep the choice as it was, and hand OpenBLAS
  # to the peers alone through their library path.
  blas=$(update-alternatives --query libblas.so.3-x86_64-linux-gnu 2>/dev/null | awk '/^Value:/{print $2}')
  lapack=$(update-alternatives --query liblapack.so.3-x86_64-linux-gnu 2>/dev/null | awk '/^Value:/{print $2}')
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ -n "$blas" ] && $SUDO update-alternatives --set libblas.so.3-x86_64-linux-gnu "$blas"
  [ -n "$lapack" ] && $SUDO update-alternatives --set liblapack.so.3-x86_64-linux-gnu "$lapack"
fi
if [ "$mode" = end-to-end ]; then exec bash bench/end_to_end.sh "${2:-5}" "${3:-}"; fi
if [ "$mode" = readme ]; then shift $(($# > 2 ? 2 : $#)); exec bash bench/readme.sh "$reps" "$@"; fi
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
# Some machines here set these for old OpenBLAS builds; they slow a current one down.
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE

# The library on the system's reference LAPACK, whatever else is installed (its LAPACK calls are a
# few small inversions and eigenvalues per iteration).
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON -DBUILD_TESTING=OFF -DBLA_VENDOR=Generic > /dev/null
cmake --build build-bench -j 4 > /dev/null
lib=$PWD/build-bench/libquorvel.so
work=$PWD/build-bench/data
rm -rf "$work"; mkdir -p "$work"
results=$work/results.tsv
: > "$results"

cpu=$(grep -m1 '^model name' /proc/cpuinfo | sed 's/.*: //')
family=$(grep -m1 '^cpu family' /proc/cpuinfo | sed 's/.*: //'); model=$(grep -m1 '^model' /proc/cpuinfo | grep -v name | sed 's/.*: //')
width=$(grep -qw avx512f /proc/cpuinfo && echo "AVX-512 (512-bit lanes)" || (grep -qw avx2 /proc/cpuinfo && echo "AVX2 (256-bit lanes)" || echo "no AVX2"))
echo "machine: $cpu (family $family, model $model), $width, $(nproc) cores, $(free -g | awk '/Mem:/{print $2}') GiB, load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$mode" = memory ]; then
  /usr/bin/time -v env OPENBLAS_NUM_THREADS=1 Rscript --vanilla bench/memory.R "$lib" 2> "$work/time.txt"
  grep -E "Maximum resident|Elapsed" "$work/time.txt"
  exit 0
fi

./build-bench/bench/quorvel_peak
if [ "$mode" = paired ] || [ "$mode" = paired-quick ] || [ "$mode" = paired-large ] || [ "$mode" = paired-one ]; then
  q=""; [ "$mode" = paired-quick ] && q=quick; [ "$mode" = paired-large ] && q=large
  [ "$mode" = paired-one ] && export BENCH_ONE_THREAD=1
  LD_LIBRARY_PATH=$openblas /usr/bin/python3 bench/paired.py "$PWD/build-bench/bench/quorvel_fit" "$work" \
    "$results" "$reps" $q
  /usr/bin/python3 bench/paired_table.py "$results"
  echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
if [ "$mode" = threads ]; then
  # The threads table and the phase table of bench/README.md: this tree against the commit given
  # (default: where this tree left main, so that only its own changes are measured), taking turns
  # on the same cores, then where each phase's time goes.
  base=${3:-$(git merge-base HEAD main)}
  /usr/bin/python3 bench/threads_data.py "$work/threads"
  rm -rf build-bench/base-src && mkdir -p build-bench/base-src
  git archive "$base" | tar -x -C build-bench/base-src
  cmake -S build-bench/base-src -B build-bench/base -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
    -DBUILD_TESTING=OFF -DBLA_VENDOR=Generic > /dev/null
  cmake --build build-bench/base -j 4 --target quorvel_fit > /dev/null
  echo "commit $(git rev-parse --short HEAD) against $base ($(git rev-parse --short "$base"))"
  bash bench/threads_paired.sh "$PWD/build-bench/base/bench/quorvel_fit" "$PWD/build-bench/bench/quorvel_fit" \
    "$work/threads" "$reps" > "$work/threads.tsv"
  /usr/bin/python3 bench/threads_table.py "$work/threads.tsv" \
    "$(./build-bench/bench/quorvel_peak | awk '/^peak_gflops_512/{print $2}')"
  phases=$work/phases.txt
  : > "$phases"
  for p in 8 32; do
    for t in 1 8; do
      cores=2; [ "$t" = 8 ] && cores=0-7
      echo "== gmm_em p=$p threads=$t load=$(cut -d' ' -f1 /proc/loadavg)" >> "$phases"
      taskset -c "$cores" ./build-bench/bench/quorvel_phases gmm "$work/threads" "$p" 16 1000000 4 "$t" >> "$phases" 2>&1
      echo "== baum_welch p=$p threads=$t load=$(cut -d' ' -f1 /proc/loadavg)" >> "$phases"
      taskset -c "$cores" ./build-bench/bench/quorvel_phases bw "$work/threads" "$p" 16 1000 1000 4 "$t" >> "$phases" 2>&1
    done
  done
  /usr/bin/python3 bench/phase_table.py "$phases"
  echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
if [ "$mode" = wide ]; then
  # One-thread EM with full covariances at p = 2, 8 and 32, this tree against the commit given
  # (default: where this tree left main) taking turns on one core, with the rate and the fraction
  # of the peak; BENCH_PREFIX (default "taskset -c 2") is the command each run goes through.
  base=${3:-$(git merge-base HEAD main)}
  rm -rf build-bench/wide-src && mkdir -p build-bench/wide-src
  git archive "$base" | tar -x -C build-bench/wide-src
  cmake -S build-bench/wide-src -B build-bench/wide-base -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON \
    -DBUILD_TESTING=OFF -DBLA_VENDOR=Generic > /dev/null
  cmake --build build-bench/wide-base -j 4 --target quorvel_fit > /dev/null
  echo "commit $(git rev-parse --short HEAD) against $base ($(git rev-parse --short "$base"))"
  peak=$(${BENCH_PREFIX:-taskset -c 2} ./build-bench/bench/quorvel_peak | awk '/^peak_gflops_512/{print $2}')
  /usr/bin/python3 bench/wide_em.py "$PWD/build-bench/wide-base/bench/quorvel_fit" "$PWD/build-bench/bench/quorvel_fit" \
    "$work/wide" "$peak" "${2:-5}"
  echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
if [ "$mode" = paths ]; then
  ./build-bench/bench/quorvel_paths "$((reps > 5 ? reps : 5))"
  exit 0
fi
if [ "$mode" = lanes ]; then
  ./build-bench/bench/quorvel_lane_paths --benchmark_repetitions="$((reps > 5 ? reps : 5))" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
  echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi
echo "== peers with one BLAS thread (OpenBLAS), and the library =="
BENCH_THREADS=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
  Rscript --vanilla bench/bench.R "$lib" "$work" "$results" "$mode" all
BENCH_THREADS=1 OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 LD_LIBRARY_PATH=$openblas \
  /usr/bin/python3 bench/peers.py "$work" "$results" "$mode"
echo "== peers with their default threads =="
BENCH_THREADS=default LD_LIBRARY_PATH=$openblas Rscript --vanilla bench/bench.R "$lib" "$work" "$results" "$mode" peers
BENCH_THREADS=default LD_LIBRARY_PATH=$openblas /usr/bin/python3 bench/peers.py "$work" "$results" "$mode"
# The covariance families run through the R package's hidden entries, so it is installed here too.
echo "== covariance families: the library and peers with one thread, then peers with their default =="
bash bench/families.sh "$work" "$results" "$mode" "$openblas"
# The single-call kernels natively, so the core is compared with the same run's peers.
if [ "$mode" = full ]; then
  ./build-bench/bench/quorvel_kernels --benchmark_filter='^(Dmvnorm|QdaTrainPredict|LdaTrainPredict)/' \
    --benchmark_repetitions=3 --benchmark_format=json > "$work/native.json" 2> /dev/null
  /usr/bin/python3 bench/native_rows.py "$work/native.json" "$results"
fi
/usr/bin/python3 bench/table.py "$results"
if [ "$mode" = full ]; then
  echo "== kernels (Google Benchmark, native calls) =="
  ./build-bench/bench/quorvel_kernels --benchmark_min_time=0.2
fi
