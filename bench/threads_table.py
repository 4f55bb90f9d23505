"""Summarises bench/threads_paired.sh's output: per task, p and build, the median [range] of the
seconds per iteration on 1 and 8 threads, the speed-up and parallel efficiency of 8 threads
(ratio of medians), and the new build's speed over the old one; with PEAK (GFLOP/s, quorvel_peak's
512-bit rate), the EM's one-thread rate on the fixed order's flop count, K N (4 p^2 + 7 p) an
iteration, and its fraction of PEAK. Usage: python3 threads_table.py FILE [PEAK]"""
import statistics
import sys
from collections import defaultdict

rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l[:1].isdigit()]
sec = defaultdict(list)
loads = []
for rep, task, p, t, b, s, load in rows:
    sec[(task, int(p), int(t), b)].append(float(s))
    loads.append(float(load))
med = {k: statistics.median(v) for k, v in sec.items()}


def cell(k):
    v = sec[k]
    return f"{med[k]:.4f} [{min(v):.4f}-{max(v):.4f}]"


print(f"load before the runs: {min(loads):.1f} to {max(loads):.1f}; {len(next(iter(sec.values())))} repetitions\n")
print("| task | p | build | 1 thread, s | 8 threads, s | 8 / 1 threads | efficiency |")
print("| --- | --- | --- | --- | --- | --- | --- |")
for task in ("gmm_em", "baum_welch"):
    for p in (8, 32):
        for b in ("old", "new"):
            if (task, p, 1, b) not in med:
                continue
            up = med[(task, p, 1, b)] / med[(task, p, 8, b)]
            print(f"| {task} | {p} | {b} | {cell((task, p, 1, b))} | {cell((task, p, 8, b))} | {up:.2f}x | {100 * up / 8:.0f}% |")
print()
for task in ("gmm_em", "baum_welch"):
    for p in (8, 32):
        for t in (1, 8):
            if (task, p, t, "old") in med and (task, p, t, "new") in med:
                print(f"{task} p={p} {t} thread(s): new is {med[(task, p, t, 'old')] / med[(task, p, t, 'new')]:.2f}x the old")

if len(sys.argv) > 2:
    peak = float(sys.argv[2])
    print()
    for p in (8, 32):
        for b in ("old", "new"):
            k = ("gmm_em", p, 1, b)
            if k in med:
                rate = 16 * 1e6 * (4 * p * p + 7 * p) / med[k] / 1e9
                print(f"gmm_em p={p} {b}, 1 thread: {rate:.1f} GFLOP/s, {100 * rate / peak:.0f}% of the {peak:.1f} GFLOP/s peak")
