"""Prints the ratio table from the timings bench.R and peers.py wrote: for each task and size, the
library's seconds and, per peer and thread setting, the peer's seconds over the library's."""
import collections
import sys

rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
t = collections.OrderedDict()
for task, size, impl, threads, sec in rows:
    t.setdefault((task, size), {})[(impl, threads)] = float(sec)
print(f"\n{'task':10s} {'size':26s} {'quorvel s':>10s}  peer: seconds (ratio peer/quorvel), 1 thread | default")
for (task, size), d in t.items():
    mine = [v for (i, _), v in d.items() if i.startswith("quorvel") and i != "quorvel (native)"]
    q = mine[0] if mine else float("nan")
    peers = sorted({i for (i, _) in d if not i.startswith("quorvel")})
    native = d.get(("quorvel (native)", "1"))
    cells = []
    for p in peers:
        one, dft = d.get((p, "1")), d.get((p, "default"))
        f = lambda v: "-" if v is None else f"{v:.4f} ({v / q:.1f}x)"
        cells.append(f"{p}: {f(one)} | {f(dft)}")
    print(f"{task:10s} {size:26s} {q:10.4f}  " + "; ".join(cells))
    if native is not None and peers:
        f = lambda th: min((v for (i, t), v in d.items() if not i.startswith("quorvel") and t == th), default=None)
        g = lambda v: "-" if v is None else f"{v:.4f} ({v / native:.1f}x)"
        print(f"{'':10s} {'  native core':26s} {native:10.4f}  fastest peer: {g(f('1'))} | {g(f('default'))}")
