"""Writes the data of the threads runs (bench/threads_paired.sh, quorvel_phases) into DIR, in
paired.py's layout and with its generators: GMM N = 10^6, K = 16, p = 8 and 32 (start: K points
as means, the data's covariance); Baum-Welch 1000 sequences of 1000 steps, K = 16, p = 8 and 32
(sticky states). Usage: python3 threads_data.py DIR"""
import os
import sys

import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(20261225)


def wbin(name, a):
    np.ascontiguousarray(a, dtype=np.float64).tofile(os.path.join(out, name))


for N, p, K in [(1000000, 8, 16), (1000000, 32, 16)]:
    centres = rng.normal(scale=3.0, size=(K, p))
    X = centres[np.arange(N) % K] + rng.normal(size=(N, p))
    mu = X[rng.choice(N, K, replace=False)]
    S = np.cov(X, rowvar=False).reshape(p, p)
    tag = f"gmm_p{p}_K{K}_N{N}"
    wbin(tag + "_X.bin", X); wbin(tag + "_mu.bin", mu); wbin(tag + "_S.bin", S)
for nseq, T, p, K in [(1000, 1000, 8, 16), (1000, 1000, 32, 16)]:
    N = nseq * T
    centres = rng.normal(scale=2.0, size=(K, p))
    stay = rng.uniform(size=N) < 0.9
    jump = rng.integers(0, K, size=N)
    # s[t] = s[t - 1] where stay[t], else jump[t]; s[0] = 0: the jump of the last step that moved.
    last = np.maximum.accumulate(np.where(~stay, np.arange(N), 0))
    s = np.where(last == 0, 0, jump[last])
    X = centres[s] + rng.normal(size=(N, p))
    mu = centres + rng.normal(scale=0.5, size=(K, p))
    A = np.full((K, K), 0.5 / K) + np.eye(K) * 0.5
    tag = f"hmm_{nseq}x{T}_p{p}_K{K}"
    wbin(tag + "_X.bin", X); wbin(tag + "_mu.bin", mu); wbin(tag + "_A.bin", A)
