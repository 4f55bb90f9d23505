"""One-thread EM with full covariances, two builds of quorvel_fit taking turns on one core: seconds
per iteration at K = 16 for p = 2, 8 and 32 (N = 10^5) and p = 32 (N = 10^6), the median [range]
of the repetitions for each build, the new build's speed over the old one, and the new build's
rate on the fixed order's flop count (K N (4 p^2 + 7 p) an iteration) as GFLOP/s and as a fraction
of PEAK (quorvel_peak's 512-bit rate).
Usage: python3 wide_em.py OLD_FIT NEW_FIT DIR PEAK [reps]
(OLD_FIT "-": the new build alone). Each run goes through the command prefix BENCH_PREFIX
(default "taskset -c 2"), so that every run takes the same core."""
import os
import shlex
import statistics
import subprocess
import sys

import numpy as np

old, new, out, peak = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
reps = int(sys.argv[5]) if len(sys.argv) > 5 else 5
prefix = shlex.split(os.environ.get("BENCH_PREFIX", "taskset -c 2"))
K = 16
# (p, N, iterations of the long run): the seconds per iteration are (long - one) / (n - 1).
sizes = [(2, 100000, 13), (8, 100000, 13), (32, 100000, 13), (32, 1000000, 4)]

os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20270103)
for p, N, _ in sizes:
    tag = os.path.join(out, f"gmm_p{p}_K{K}_N{N}")
    if os.path.exists(tag + "_S.bin"):
        continue
    centres = rng.normal(scale=3.0, size=(K, p))
    X = centres[np.arange(N) % K] + rng.normal(size=(N, p))
    mu = X[rng.choice(N, K, replace=False)]
    S = np.cov(X, rowvar=False).reshape(p, p)
    for name, a in (("_X.bin", X), ("_mu.bin", mu), ("_S.bin", S)):
        np.ascontiguousarray(a, dtype=np.float64).tofile(tag + name)

builds = [("new", new)] if old == "-" else [("old", old), ("new", new)]
sec = {}
loads = []
for rep in range(reps):
    for p, N, n in sizes:
        # The order of the builds alternates between repetitions.
        for b, binary in (builds if rep % 2 == 0 else builds[::-1]):
            loads.append(os.getloadavg()[0])
            r = subprocess.run(prefix + [binary, "gmm", out, str(p), str(K), str(N), str(n), "1"],
                               capture_output=True, text=True, check=True)
            s = float(r.stdout.split()[0])
            sec.setdefault((p, N, b), []).append(s)
            print(f"{rep}\tp={p}\tN={N}\t{b}\t{s:.6f}", file=sys.stderr)

print(f"load average before the runs: {min(loads):.1f} to {max(loads):.1f}; {reps} repetitions, K = {K}, one thread")
print()
print("| p | N | old, s/iteration | new, s/iteration | old / new | new GFLOP/s | new / peak |")
print("| --- | --- | --- | --- | --- | --- | --- |")


def cell(v):
    return f"{statistics.median(v):.4f} [{min(v):.4f}-{max(v):.4f}]"


for p, N, _ in sizes:
    nv = sec[(p, N, "new")]
    rate = K * N * (4 * p * p + 7 * p) / statistics.median(nv) / 1e9
    if (p, N, "old") in sec:
        ov = sec[(p, N, "old")]
        o, ratio = cell(ov), f"{statistics.median(ov) / statistics.median(nv):.2f}x"
    else:
        o, ratio = "-", "-"
    print(f"| {p} | {N} | {o} | {cell(nv)} | {ratio} | {rate:.1f} | {100 * rate / peak:.0f}% |")
print()
print(f"peak: {peak:.1f} GFLOP/s (quorvel_peak, 512-bit lanes, no FMA)")
