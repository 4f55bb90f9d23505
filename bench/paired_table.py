"""Prints the paired run's tables (markdown) from the TSV paired.py wrote: medians and ranges of
the repetitions, and ratios of medians (peer seconds / library seconds; above 1 the library is
faster). Usage: python3 paired_table.py OUT_TSV"""
import collections
import statistics
import sys

runs = collections.OrderedDict()
for line in open(sys.argv[1]):
    if not line.strip():
        continue
    task, size, impl, threads, rep, sec = line.rstrip("\n").split("\t")
    runs.setdefault((task, size), collections.OrderedDict()).setdefault((impl, threads), []).append(float(sec))


def med(v):
    return statistics.median(v)


def cell(v):
    return f"{med(v):.4f} [{min(v):.4f}-{max(v):.4f}]"


print("\nOne thread: the library and the peer with one BLAS thread; median [range] of the repetitions.\n")
print("| task | size | quorvel | fastest peer | peer / quorvel |")
print("| --- | --- | --- | --- | --- |")
for (task, size), d in runs.items():
    lib = d.get(("quorvel", "1"))
    peers = [(i, v) for (i, t), v in d.items() if i != "quorvel" and t == "1"]
    if lib is None or not peers:
        continue
    name, pv = min(peers, key=lambda x: med(x[1]))
    print(f"| {task} | {size} | {cell(lib)} | {name}: {cell(pv)} | {med(pv) / med(lib):.1f}x |")

print("\nThreads: the library on 2, 4, 8 and every core against the peer at its best thread count (the"
      "\nfaster of one BLAS thread and its default); in brackets the speed-up over the library's one"
      "\nthread and the parallel efficiency (speed-up / threads).\n")
counts = sorted({int(t) for d in runs.values() for (i, t) in d if i == "quorvel"})
head = " | ".join(f"quorvel {c} threads" for c in counts if c > 1)
print(f"| task | size | peer, best threads | {head} |")
print("| --- | --- | --- | " + " | ".join("---" for c in counts if c > 1) + " |")
for (task, size), d in runs.items():
    one = d.get(("quorvel", "1"))
    peers = [(i, t, v) for (i, t), v in d.items() if i != "quorvel"]
    if one is None or not peers or not any(("quorvel", str(c)) in d for c in counts if c > 1):
        continue
    name, pt, pv = min(peers, key=lambda x: med(x[2]))
    cells = []
    for c in counts:
        if c == 1:
            continue
        v = d.get(("quorvel", str(c)))
        if v is None:
            cells.append("-")
            continue
        s = med(one) / med(v)
        cells.append(f"{cell(v)}: {med(pv) / med(v):.1f}x the peer ({s:.2f}x, {100 * s / c:.0f}%)")
    th = "1 thread" if pt == "1" else f"{pt} threads"
    print(f"| {task} | {size} | {name} ({th}): {cell(pv)} | " + " | ".join(cells) + " |")
