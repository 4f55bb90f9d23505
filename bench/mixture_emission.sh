#!/bin/sh
# One Baum-Welch iteration with Gaussian-mixture emissions: the package (one thread) against a
# plain NumPy GMM-HMM (one BLAS thread), on the same data and start.
# Usage: R_LIBS=build/rlib sh bench/mixture_emission.sh [OUT_DIR] [REPETITIONS]
set -eu
out=${1:-bench/out/mixture}
reps=${2:-3}
cd "$(dirname "$0")/.."
uptime
Rscript bench/mixture_emission.R "$out" "$reps"
OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 /usr/bin/python3 bench/mixture_emission.py "$out" "$reps"
uptime
