"""Formats the phase clocks of bench/run.sh threads (quorvel_phases on 1 and 8 threads) as the
phase table of bench/README.md. Usage: python3 phase_table.py PHASES_FILE"""
import re
import sys

data, loads = {}, []
for block in open(sys.argv[1]).read().split("== ")[1:]:
    lines = block.strip().split("\n")
    m = re.match(r"(\w+) p=(\d+) threads=(\d+) load=([\d.]+)", lines[0])
    task, p, t = m.group(1), int(m.group(2)), int(m.group(3))
    loads.append(float(m.group(4)))
    for line in lines[1:]:
        f = line.split("\t")
        if len(f) == 9 and f[0] != "phase":
            data[(task, p, t, f[0])] = [float(v) for v in f[1:]]
        elif len(f) == 1 and re.match(r"^[\d.]+$", f[0]):
            data[(task, p, t, "iteration")] = [float(f[0])]
order = {"gmm_em": ["E-step", "M regroup", "M totals+means", "M scatter", "M-step (all)", "iteration"],
         "baum_welch": ["E-step", "fwd-bwd", "pair counts", "BW M-step", "iteration"]}
whole = {"iteration", "M-step (all)"}
print("| task | p | phase | 1 thread, s | 8 threads, s | 8 / 1 | workers busy, s (least-most) | CPU / busy | busy / (8 x wall) |")
print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
for task in order:
    for p in (8, 32):
        for ph in order[task]:
            one, many = data.get((task, p, 1, ph)), data.get((task, p, 8, ph))
            if many is None:
                continue
            # One thread has no regrouping pass, and times Baum-Welch's passes as its E-step.
            s1 = f"{one[0]:.4f}" if one else ("(none)" if ph == "M regroup" else "(in the E-step)")
            up = f"{one[0] / many[0]:.2f}x" if one else ""
            # The Baum-Welch E-step's wall time holds its passes and the work between them.
            if ph in whole or (task == "baum_welch" and ph == "E-step"):
                busy = cpu = eff = ""
            else:
                busy, cpu, eff = f"{many[1]:.4f}-{many[3]:.4f}", f"{many[4]:.2f}", f"{100 * many[7]:.0f}%"
            print(f"| {task} | {p} | {ph} | {s1} | {many[0]:.4f} | {up} | {busy} | {cpu} | {eff} |")
print(f"\nload before the runs: {min(loads):.1f} to {max(loads):.1f}")
