"""The paired benchmark: the library against its fastest peers on the same data, in one run that
alternates them. Usage: python3 paired.py FIT_BINARY DATA_DIR OUT_TSV [reps] [quick|large]
(large: only the sizes of 10^6 observations)

For every task and size, each repetition runs, in this order: the library on 1 thread, the peer
with one BLAS thread, the library on 2, 4, 8 and every core, and the peer with its default
threads.
A busy machine therefore slows both sides alike, and the table gives the median and the range of
the repetitions. Peers: scikit-learn (GaussianMixture, LinearDiscriminantAnalysis,
QuadraticDiscriminantAnalysis), SciPy's multivariate_normal.pdf, and the NumPy Baum-Welch of
numpy_bw.py, in this process, their BLAS threads set through threadpoolctl. The library runs as
FIT_BINARY (bench/fit.cpp) in a subprocess with the thread count; its seconds are measured inside
it. EM and Baum-Welch seconds are per iteration, (time of n iterations - time of 1) / (n - 1) on
both sides."""
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
from scipy.stats import multivariate_normal
from sklearn.discriminant_analysis import LinearDiscriminantAnalysis, QuadraticDiscriminantAnalysis
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture
from threadpoolctl import threadpool_info, threadpool_limits

from numpy_bw import baum_welch

warnings.filterwarnings("ignore", category=ConvergenceWarning)
fit_bin, data, out = sys.argv[1], sys.argv[2], sys.argv[3]
reps = int(sys.argv[4]) if len(sys.argv) > 4 else 3
quick = len(sys.argv) > 5 and sys.argv[5] == "quick"
large = len(sys.argv) > 5 and sys.argv[5] == "large"
cores = os.cpu_count()
# BENCH_ONE_THREAD=1 (run.sh paired-one): only the one-thread rows, the library and the peer on one
# BLAS thread, for a machine shared with other work.
one_thread = os.environ.get("BENCH_ONE_THREAD") == "1"
lib_threads = [1] if one_thread else [t for t in (1, 2, 4, 8) if t < cores] + [cores]
peer_threads = (1,) if one_thread else (1, "default")
os.makedirs(data, exist_ok=True)
# The library is built against the system's LAPACK; the peers' OpenBLAS stays with the peers.
lib_env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}


def wbin(name, a):
    np.ascontiguousarray(a, dtype=np.float64).tofile(os.path.join(data, name))


def rec(task, size, impl, threads, rep, seconds):
    with open(out, "a") as f:
        f.write(f"{task}\t{size}\t{impl}\t{threads}\t{rep}\t{seconds:.6f}\n")
    print(f"  {task:10s} {size:24s} {impl:14s} threads={threads:<8} rep {rep}: {seconds:.4f} s", flush=True)


def library(*args):
    r = subprocess.run([fit_bin, *map(str, args)], env=lib_env, capture_output=True, text=True, check=True)
    return float(r.stdout.split()[0])


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def per_iter(run, n):
    return (timed(lambda: run(n)) - timed(lambda: run(1))) / (n - 1)


def peer(f, threads):
    """f() under one BLAS thread, or under the BLAS's default."""
    if threads == 1:
        with threadpool_limits(limits=1):
            return f()
    return f()


# QV_BENCH_PAIRED_LOCK=FILE (run.sh readme): each repetition of a task and size holds a shared
# lock on FILE, so that benchmarks of other work that take it exclusively wait between them.
lock_file = os.environ.get("QV_BENCH_PAIRED_LOCK")


class repetition_lock:
    def __enter__(self):
        if lock_file:
            import fcntl
            self.f = open(lock_file, "a")
            fcntl.flock(self.f, fcntl.LOCK_SH)

    def __exit__(self, *exc):
        if lock_file:
            self.f.close()


def paired(task, size, lib_args, peer_name, peer_f):
    """One repetition after another: library 1 thread, peer 1 thread, library 2, 4, all, peer
    default. lib_args(threads) gives the driver's arguments."""
    for rep in range(reps):
        with repetition_lock():
            paired_repetition(task, size, lib_args, peer_name, peer_f, rep)


def paired_repetition(task, size, lib_args, peer_name, peer_f, rep):
    for step in ["lib1", "peer1"] + [f"lib{t}" for t in lib_threads[1:]] + (["peerdefault"] if not one_thread else []):
        if step.startswith("lib"):
            t = int(step[3:])
            rec(task, size, "quorvel", t, rep, library(*lib_args(t)))
        else:
            t = 1 if step == "peer1" else "default"
            rec(task, size, peer_name, t, rep, peer(peer_f, t))


print("  BLAS:", ", ".join(f"{i['internal_api']} {i.get('version')} threads={i['num_threads']}"
                           f" core={i.get('architecture')}" for i in threadpool_info()), flush=True)
rng = np.random.default_rng(20261225)

# GMM EM, full covariances, from a common start: weights 1/K, K points of X as means, X's
# covariance for every component; a fixed number of iterations, no convergence stop.
gmm_sizes = [(100000, p, K) for p in (2, 8, 32) for K in (4, 16)] + [(1000000, p, 16) for p in (8, 32)]
if quick:
    gmm_sizes = [(20000, 8, 4), (20000, 32, 16)]
if large:
    gmm_sizes = [s for s in gmm_sizes if s[0] == 1000000]
for N, p, K in gmm_sizes:
    centres = rng.normal(scale=3.0, size=(K, p))
    X = centres[np.arange(N) % K] + rng.normal(size=(N, p))
    mu = X[rng.choice(N, K, replace=False)]
    S = np.cov(X, rowvar=False).reshape(p, p)
    tag = f"gmm_p{p}_K{K}_N{N}"
    wbin(tag + "_X.bin", X); wbin(tag + "_mu.bin", mu); wbin(tag + "_S.bin", S)
    prec = np.repeat(np.linalg.inv(S)[None], K, axis=0)

    def sk(n):
        GaussianMixture(K, covariance_type="full", tol=0, reg_covar=0, max_iter=n,
                        init_params="random_from_data", weights_init=np.full(K, 1 / K),
                        means_init=mu, precisions_init=prec).fit(X)

    n_lib = 13 if N <= 100000 else 4
    n_peer = 4 if N <= 100000 else 3
    paired("gmm_em", f"N={N} p={p} K={K}", lambda t: ("gmm", data, p, K, N, n_lib, t),
           "sklearn GMM", lambda: per_iter(sk, n_peer))

# Baum-Welch from a common start: pi 1/K, sticky A, perturbed means, 1.5 I for every state.
bw_sizes = [(s, T, p, K) for (s, T) in ((1, 100000), (100, 1000)) for p in (2, 8) for K in (4, 16)]
bw_sizes += [(1000, 1000, p, 16) for p in (8, 32)]
if quick:
    bw_sizes = [(1, 20000, 2, 4), (100, 200, 8, 16)]
if large:
    bw_sizes = [s for s in bw_sizes if s[0] * s[1] == 1000000]
for nseq, T, p, K in bw_sizes:
    N = nseq * T
    centres = rng.normal(scale=2.0, size=(K, p))
    s = np.empty(N, dtype=np.int64)
    s[0] = 0
    stay = rng.uniform(size=N) < 0.9
    jump = rng.integers(0, K, size=N)
    for t in range(1, N):
        s[t] = s[t - 1] if stay[t] else jump[t]
    X = centres[s] + rng.normal(size=(N, p))
    mu = centres + rng.normal(scale=0.5, size=(K, p))
    A = np.full((K, K), 0.5 / K) + np.eye(K) * 0.5
    tag = f"hmm_{nseq}x{T}_p{p}_K{K}"
    wbin(tag + "_X.bin", X); wbin(tag + "_mu.bin", mu); wbin(tag + "_A.bin", A)
    Xs = X.reshape(nseq, T, p)
    sigma = np.repeat((np.eye(p) * 1.5)[None], K, axis=0)
    pi = np.full(K, 1 / K)
    n_lib = 13 if N <= 100000 else 4
    paired("baum_welch", f"{nseq}x{T} p={p} K={K}", lambda t: ("bw", data, p, K, nseq, T, n_lib, t),
           "numpy BW", lambda: per_iter(lambda n: baum_welch(Xs, pi, A, mu, sigma, n), 3))

if large:
    sys.exit(0)

# The density of 10^6 points: dmvnorm, the exported routine, has no thread count; its rows are
# the library on one thread against SciPy on one and on its default threads.
for p in ((2, 32) if quick else (2, 8, 32)):
    N = 200000 if quick else 1000000
    X = rng.normal(size=(N, p))
    m = rng.normal(size=p)
    G = rng.normal(size=(p, p))
    S = G.T @ G / p + np.eye(p)
    tag = f"den_p{p}_N{N}"
    wbin(tag + "_X.bin", X); wbin(tag + "_m.bin", m); wbin(tag + "_S.bin", S)
    for rep in range(reps):
        with repetition_lock():
            rec("density", f"N={N} p={p}", "quorvel", 1, rep, library("density", data, p, N))
            for t in peer_threads:
                rec("density", f"N={N} p={p}", "scipy mvn.pdf", t, rep,
                    peer(lambda: timed(lambda: multivariate_normal(m, S).pdf(X)), t))

# LDA and QDA: train, then label the training points.
N, p, K = (200000 if quick else 1000000), 8, 3
y = rng.integers(1, K + 1, size=N)
X = rng.normal(size=(N, p)) * np.linspace(1, 2, p) + y[:, None]
tag = f"da_p{p}_K{K}_N{N}"
wbin(tag + "_X.bin", X.T); wbin(tag + "_y.bin", y.astype(np.float64))  # the host's column-major layout
for name, model in (("qda", QuadraticDiscriminantAnalysis()), ("lda", LinearDiscriminantAnalysis())):
    paired(name, f"N={N} p={p} K={K}", lambda t: (name, data, p, K, N, t), f"sklearn {name.upper()}",
           lambda: timed(lambda: model.fit(X, y).predict(X)))
