"""The generated parts of bench/README.md: formats the raw output of one section of
`bash bench/run.sh readme` as markdown, and writes every section's block between its markers.

  python3 readme.py format SECTION RAW_FILE      markdown of one section on stdout
  python3 readme.py write README BLOCK_DIR       replaces the text between
                                                 <!-- readme:NAME begin --> and <!-- readme:NAME end -->
                                                 with BLOCK_DIR/NAME.md, for each such file

Sections without a formatter here print their own markdown (paired_table.py, threads_table.py,
phase_table.py, end_to_end.R): their lines pass through as they are."""
import json
import re
import statistics
import sys
from collections import OrderedDict, defaultdict


def cell(v, fmt="{:.4f}"):
    return f"{fmt.format(statistics.median(v))} [{fmt.format(min(v))}-{fmt.format(max(v))}]"


def paths(raw):
    """quorvel_paths lines: task size P1 X s [lo-hi] P2 Y s [lo-hi] P1/P2 R [G / G GFLOP/s], one
    table per pair of paths."""
    names = {"plain": "plain path", "sse2": "SSE2 path", "avx2": "AVX2 path", "avx512": "AVX-512 path"}
    short = {"plain": "plain", "sse2": "SSE2", "avx2": "AVX2", "avx512": "AVX-512"}
    pat = re.compile(r"^(\S+(?: x4)?)\s+(.+?)\s+(\w+)\s+([\d.]+) s \[([\d.]+)-([\d.]+)\]\s+(\w+)\s+([\d.]+) s "
                     r"\[([\d.]+)-([\d.]+)\]\s+\w+/\w+ ([\d.]+)x(?:\s+([\d.]+ / [\d.]+) GFLOP/s)?")
    out, pair = [], None
    for line in raw.splitlines():
        m = pat.match(line)
        if not m:
            continue
        g = m.groups()
        if (g[2], g[6]) != pair:
            pair = (g[2], g[6])
            if out:
                out.append("")
            a, b = names.get(g[2], g[2]), names.get(g[6], g[6])
            out += [f"| kernel | size | {a}, s | {b}, s | {short.get(g[2], g[2])} / {short.get(g[6], g[6])} | GFLOP/s |",
                    "| --- | --- | --- | --- | --- | --- |"]
        out.append(f"| {g[0]} | {g[1]} | {g[3]} [{g[4]}-{g[5]}] | {g[7]} [{g[8]}-{g[9]}] | {g[10]}x | {g[11] or ''} |")
    return out


def benchmark_runs(text):
    """Google Benchmark JSON (possibly several documents one after another): every repetition's
    entries by name."""
    runs = OrderedDict()
    dec = json.JSONDecoder()
    i = 0
    while True:
        j = text.find("{", i)
        if j < 0:
            break
        doc, i = dec.raw_decode(text, j)
        tag = doc.get("context", {}).get("tag", "")
        for b in doc.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration":
                continue
            runs.setdefault((tag, b["run_name"] if "run_name" in b else b["name"]), []).append(b)
    return runs


def lanes(raw):
    names = ["plain (scalar)", "SSE2 (128-bit)", "AVX2", "AVX-512"]
    t = defaultdict(list)
    for (_, name), bs in benchmark_runs(raw).items():
        m = re.match(r"(\w+)/path:(\d)/p:(\d+)", name)
        if m:
            t[(m.group(1), int(m.group(3)), int(m.group(2)))] = [b["seconds_per_iteration"] for b in bs]
    out = ["| iteration | " + " | ".join(f"{n}, s" for n in names) + " | SSE2 speed / AVX2 speed |",
           "| --- | --- | --- | --- | --- | --- |"]
    for task, label in (("EmIteration", "EM"), ("BaumWelchIteration", "Baum-Welch")):
        for p in sorted({k[1] for k in t if k[0] == task}):
            cells = [cell(t[(task, p, q)]) if (task, p, q) in t else "" for q in range(4)]
            ratio = ""
            if (task, p, 1) in t and (task, p, 2) in t:
                ratio = f"{statistics.median(t[(task, p, 2)]) / statistics.median(t[(task, p, 1)]):.2f}"
            out.append(f"| {label}, p = {p} | " + " | ".join(cells) + f" | {ratio} |")
    return out


CRMATH_FORMS = OrderedDict([
    ("Glibc", "glibc, scalar loop"), ("QvScalar", "`qv_exp` / `qv_log`, scalar loop"),
    ("QvLanes8Avx512", "8 lanes compiled for AVX-512"), ("QvLanes4Avx2", "4 lanes compiled for AVX2"),
    ("QvLanes8Avx2", "8 lanes compiled for AVX2"), ("QvLanes4", "4 lanes, the build's baseline target"),
    ("QvLanes8", "8 lanes, the build's baseline target"), ("QvArray", "array form"),
    ("FamilyWideAvx512", "`exp_wide`, AVX-512"), ("FamilyWideAvx2", "`exp_wide`, AVX2"),
    ("FamilyWide", "`exp_wide`, the build's baseline target"),
    ("QvEach2", "the kernels' form on the SSE2 path (`OwnMath::exp_each`, two-lane pairs)"),
    ("QvEachPlain", "the kernels' form on the plain path (`OwnMath::exp_each`)"),
    ("GlibcEach", "glibc in the plain path's form"),
    ("QvEachPlainTile2", "the plain path's form, two values a call (as the full family's plain tiles call it)"),
    ("GlibcEachTile2", "glibc in that loop, two values a call")])
PATH_NAMES = {"widest": "the widest path", "avx2": "AVX2 path", "sse2": "SSE2 path", "plain": "plain path"}


def crmath(raw):
    """Every benchmark of quorvel_crmath (the array forms on each path they ran on), nanoseconds per
    value for argument sets 0 and 1, median [range] of the repetitions."""
    t = OrderedDict()
    for (tag, name), bs in benchmark_runs(raw).items():
        m = re.match(r"(\w+)/(\d)", name)
        if not m:
            continue
        base, arg = m.group(1), int(m.group(2))
        fn = "exp" if "Exp" in base else "log"
        form = base.replace("Exp", "", 1) if fn == "exp" else base.replace("Log", "", 1)
        label = CRMATH_FORMS.get(form, f"`{base}`")
        if form == "QvArray":
            label += ", " + PATH_NAMES.get(tag, tag)
        elif tag != "widest":
            continue
        t.setdefault((CRMATH_FORMS.get(form) is None, list(CRMATH_FORMS).index(form) if form in CRMATH_FORMS else 0,
                      label), {})[(fn, arg)] = [b["ns_per_value"] * 1e9 for b in bs]
    out = ["| form | exp, set 0 | exp, set 1 | log, set 0 | log, set 1 |", "| --- | --- | --- | --- | --- |"]
    for key in sorted(t, key=lambda k: (k[0], k[1])):
        d = t[key]
        cells = [cell(d[c], "{:.2f}") if c in d else "" for c in (("exp", 0), ("exp", 1), ("log", 0), ("log", 1))]
        out.append(f"| {key[2]} | " + " | ".join(cells) + " |")
    return out


def math_cost(raw):
    out = ["| family | path | own math, ms | platform math, ms | own / platform |", "| --- | --- | --- | --- | --- |"]
    pat = re.compile(r"^path=(\w+) (\w+) N=\d+ p=2 K=\d+, \d+ reps: own (.+?) ms, platform (.+?) ms, own/platform (.+)$")
    for line in raw.splitlines():
        m = pat.match(line)
        if m:
            out.append(f"| {m.group(2)} | {PATH_NAMES.get(m.group(1), m.group(1))} | {m.group(3)} | {m.group(4)} | {m.group(5)} |")
    return out


def factor_cost(raw):
    """factor_cost.sh run's last lines: the base's and the tree's milliseconds and their ratio."""
    out = ["| p | N | base ms | tree ms | tree / base |", "| --- | --- | --- | --- | --- |"]
    pat = re.compile(r"^p=(\d+) N=(\d+) K=\d+: base (.+?) ms (\[.+?\]), tree (.+?) ms (\[.+?\]), tree/base (.+)$")
    for line in raw.splitlines():
        m = pat.match(line)
        if m:
            n = int(m.group(2))
            size = "10^5" if n == 100000 else ("2 x 10^4" if n == 20000 else str(n))
            out.append(f"| {m.group(1)} | {size} | {m.group(3)} {m.group(4)} | {m.group(5)} {m.group(6)} | {m.group(7)} |")
    return out


def missing(raw):
    """bench/missing.R run once per repetition: per family and K the complete and missing seconds
    (each run's best of 3) and their ratio, median [range] over the runs."""
    t = OrderedDict()
    for line in raw.splitlines():
        f = line.split()
        if len(f) == 5 and f[1].isdigit():
            d = t.setdefault((f[0], int(f[1])), ([], [], []))
            for i in range(3):
                d[i].append(float(f[2 + i]))
    out = ["| family | K | complete, s | 10% missing, s | ratio |", "| --- | --- | --- | --- | --- |"]
    for (fam, K), (a, b, r) in t.items():
        out.append(f"| {fam} | {K} | {cell(a)} | {cell(b)} | {cell(r, '{:.2f}')} |")
    return out


def emissions(raw):
    """bench/emissions.R run once per repetition (each run: the package's best of 5, then NumPy's
    best of 3, per emission and K)."""
    q, n = defaultdict(list), defaultdict(list)
    for line in raw.splitlines():
        m = re.match(r"(categorical|poisson) K=(\d+) (quorvel|numpy) seconds per iteration: ([\d.]+)", line)
        if m:
            (q if m.group(3) == "quorvel" else n)[(m.group(1), int(m.group(2)))].append(float(m.group(4)))
    out = ["| emission | K | quorvel, s | NumPy, s | NumPy / quorvel |", "| --- | --- | --- | --- | --- |"]
    for K in (4, 16):
        for e, label in (("categorical", "categorical (4 levels)"), ("poisson", "Poisson")):
            if (e, K) in q and (e, K) in n:
                ratio = statistics.median(n[(e, K)]) / statistics.median(q[(e, K)])
                out.append(f"| {label} | {K} | {cell(q[(e, K)], '{:.3f}')} | {cell(n[(e, K)])} | {ratio:.1f}x |")
    return out


def mixture(raw):
    """bench/mixture_emission.R and .py alternating, one repetition each per round."""
    q, n = defaultdict(list), defaultdict(list)
    for line in raw.splitlines():
        m = re.match(r"\s*(\d+)\s+quorvel, 1 thread\s+([\d.e-]+)", line)
        if m:
            q[int(m.group(1))].append(float(m.group(2)))
        m = re.match(r"K =\s*(\d+)\s+NumPy GMM-HMM, 1 BLAS thread: median ([\d.]+)", line)
        if m:
            n[int(m.group(1))].append(float(m.group(2)))
    out = ["| K | quorvel, 1 thread, s | NumPy GMM-HMM, 1 BLAS thread, s | NumPy / quorvel |", "| --- | --- | --- | --- |"]
    for K in sorted(q):
        if K in n:
            out.append(f"| {K} | {cell(q[K], '{:.3f}')} | {cell(n[K])} | {statistics.median(n[K]) / statistics.median(q[K]):.1f}x |")
    return out


def targets(files):
    """The targets' lines from the one-thread section's TSV (paired.py) and the threads section's
    (threads_paired.sh): ratios of medians, as in their tables."""
    paired_tsv, threads_tsv = files.split(",")
    runs = OrderedDict()
    for line in open(paired_tsv):
        if line.strip():
            task, size, impl, threads, rep, sec = line.rstrip("\n").split("\t")
            if threads == "1":
                runs.setdefault((task, size), {}).setdefault(impl, []).append(float(sec))
    out = []
    for task, label, peer in (("gmm_em", "EM", "scikit-learn"), ("baum_welch", "Baum-Welch", "the NumPy Baum-Welch")):
        met, missed = [], []
        for (t, size), d in runs.items():
            if t != task or "quorvel" not in d or len(d) < 2:
                continue
            lib = statistics.median(d["quorvel"])
            best = min(statistics.median(v) for i, v in d.items() if i != "quorvel")
            (met if best / lib >= 5 else missed).append(f"{size} ({best / lib:.1f}x)")
        out.append(f"- **One thread, {label} at least 5x {peer}**: met at {len(met)} of {len(met) + len(missed)} sizes"
                   + (f"; missed at {', '.join(missed)}" if missed else "") + ".")
    sec = defaultdict(list)
    for line in open(threads_tsv):
        f = line.rstrip("\n").split("\t")
        if line[:1].isdigit() and f[4] == "new":
            sec[(f[1], int(f[2]), int(f[3]))].append(float(f[5]))
    eff = []
    for task in ("gmm_em", "baum_welch"):
        for p in (8, 32):
            if (task, p, 1) in sec and (task, p, 8) in sec:
                up = statistics.median(sec[(task, p, 1)]) / statistics.median(sec[(task, p, 8)])
                eff.append((f"{task} p = {p}", up))
    if eff:
        ok = all(up / 8 >= 0.7 for _, up in eff)
        out.append("- **Threads, at least 70% parallel efficiency on 8 threads at N = 10^6, K = 16**: "
                   + ("met" if ok else "missed") + " ("
                   + ", ".join(f"{n}: {up:.2f}x, {100 * up / 8:.0f}%" for n, up in eff) + ").")
    return out


def families(raw):
    """The TSV of bench/families.R and families.py (task, size, impl, threads, seconds), both run
    once per repetition in turn: median [range] per row, the fastest peer, ratio of medians."""
    runs = OrderedDict()
    for line in raw.splitlines():
        f = line.split("\t")
        if len(f) == 5 and f[3] == "1":
            runs.setdefault((f[0], f[1]), OrderedDict()).setdefault(f[2], []).append(float(f[4]))
    out = ["| task | size | quorvel, s | fastest peer, s | peer / quorvel |", "| --- | --- | --- | --- | --- |"]
    for (task, size), d in runs.items():
        if "quorvel" not in d or len(d) < 2:
            continue
        name, pv = min(((i, v) for i, v in d.items() if i != "quorvel"), key=lambda x: statistics.median(x[1]))
        out.append(f"| {task} | {size} | {cell(d['quorvel'])} | {name}: {cell(pv)} | "
                   f"{statistics.median(pv) / statistics.median(d['quorvel']):.1f}x |")
    return out


FORMATS = {"targets": targets, "families": families, "paths": paths, "lanes": lanes, "crmath": crmath, "math-cost": math_cost, "factor-cost": factor_cost, "missing": missing,
           "emissions": emissions, "mixture-emission": mixture}


def write(readme, blocks):
    import os
    text = open(readme).read()
    for f in sorted(os.listdir(blocks)):
        if not f.endswith(".md"):
            continue
        name = f[:-3]
        begin, end = f"<!-- readme:{name} begin -->", f"<!-- readme:{name} end -->"
        a, b = text.find(begin), text.find(end)
        if a < 0 or b < a:
            print(f"bench/README.md has no markers for {name}: its block is left in {blocks}", file=sys.stderr)
            continue
        body = open(os.path.join(blocks, f)).read().strip("\n")
        text = text[:a + len(begin)] + "\n" + body + "\n" + text[b:]
        print(f"rewrote {name}")
    open(readme, "w").write(text)


if __name__ == "__main__":
    if sys.argv[1] == "format":
        arg = sys.argv[3] if sys.argv[2] == "targets" else open(sys.argv[3]).read()
        for line in FORMATS[sys.argv[2]](arg):
            print(line)
    elif sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3])
