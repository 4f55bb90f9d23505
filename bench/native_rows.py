"""Turns Google Benchmark's JSON for the single-call kernels (density, QDA and LDA train +
predict) into rows of the results table, so the native core is compared with the peers of the
same run: python3 native_rows.py BENCH_JSON OUT_TSV"""
import json
import re
import sys

best = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name, args = b["run_name"].split("/", 1)
    a = dict(re.findall(r"(\w+):(\d+)", args))
    if name == "Dmvnorm":
        key = ("density", f"N={a['N']} p={a['p']}")
    elif name in ("QdaTrainPredict", "LdaTrainPredict"):
        key = (name[:3].lower(), f"N={a['N']} p={a['p']} K={a['K']}")
    else:
        continue
    sec = b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1.0}[b["time_unit"]]
    best[key] = min(sec, best.get(key, sec))
with open(sys.argv[2], "a") as out:
    for (task, size), sec in best.items():
        out.write(f"{task}\t{size}\tquorvel (native)\t1\t{sec:.6f}\n")
