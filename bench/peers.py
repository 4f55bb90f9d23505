"""Python peers on the data bench.R wrote: scikit-learn's GaussianMixture (full covariances, fixed
start, tol = 0, reg_covar = 0) and a vectorised NumPy Baum-Welch (scaled forward-backward;
hmmlearn is not packaged in Debian). Usage: python3 peers.py DATA_DIR OUT_TSV MODE.
Times per iteration are (time of n iterations - time of 1) / (n - 1), as in bench.R."""
import os
import sys
import time
import warnings

import numpy as np
from scipy.stats import multivariate_normal
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture
from threadpoolctl import threadpool_info

from numpy_bw import baum_welch

warnings.filterwarnings("ignore", category=ConvergenceWarning)
data, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
quick = mode == "quick"
threads = os.environ.get("BENCH_THREADS", "1")


def rec(task, size, impl, seconds):
    with open(out, "a") as f:
        f.write(f"{task}\t{size}\t{impl}\t{threads}\t{seconds:.6f}\n")
    print(f"  {task:8s} {size:28s} {impl:18s} threads={threads} {seconds:.4f} s", flush=True)


def load(name, ncol):
    v = np.fromfile(os.path.join(data, name), dtype=np.float64)
    return v.reshape(ncol, -1).T.copy()  # R writes column-major


def best(f, reps=3):
    """The machine may be shared: every time is the best of a few runs."""
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t0)
    return min(ts)


def per_iter(run, n):
    return (best(lambda: run(n), 2) - best(lambda: run(1), 2)) / (n - 1)


print("  BLAS:", ", ".join(f"{i['internal_api']} {i.get('version')} threads={i['num_threads']}"
                           f" core={i.get('architecture')}" for i in threadpool_info()))

N_gmm = 20000 if quick else 100000
n_gmm = 3 if quick else 4
for p in (2, 8, 32):
    for K in (4, 16):
        tag = f"gmm_p{p}_K{K}"
        X = load(tag + "_X.bin", p)
        mu = load(tag + "_mu.bin", p)
        S = load(tag + "_S.bin", p)
        prec = np.repeat(np.linalg.inv(S)[None], K, axis=0)

        def run(n):
            GaussianMixture(K, covariance_type="full", tol=0, reg_covar=0, max_iter=n,
                            init_params="random_from_data", weights_init=np.full(K, 1 / K),
                            means_init=mu, precisions_init=prec).fit(X)

        rec("gmm_em", f"N={N_gmm} p={p} K={K}", "sklearn GMM", per_iter(run, n_gmm))

N_den = 200000 if quick else 1000000
for p in (2, 8, 32):
    X = load(f"den_p{p}_X.bin", p)
    m = np.fromfile(os.path.join(data, f"den_p{p}_m.bin"))
    S = load(f"den_p{p}_S.bin", p)
    rec("density", f"N={N_den} p={p}", "scipy mvn.pdf", best(lambda: multivariate_normal(m, S).pdf(X)))


n_hmm = 2 if quick else 3
for nseq, T in ((1, 100000), (100, 1000)):
    if quick:
        T //= 5
    for p in (2, 8):
        for K in (4, 16):
            tag = f"hmm_{nseq}_p{p}_K{K}"
            X = load(tag + "_X.bin", p).reshape(nseq, T, p)
            mu = load(tag + "_mu.bin", p)
            A = load(tag + "_A.bin", K)
            sigma = np.repeat((np.eye(p) * 1.5)[None], K, axis=0)
            pi = np.full(K, 1 / K)
            rec("baum_welch", f"{nseq}x{T} p={p} K={K}", "numpy BW",
                per_iter(lambda n: baum_welch(X, pi, A, mu, sigma, n), n_hmm + 1))

N_da = 200000 if quick else 1000000
from sklearn.discriminant_analysis import LinearDiscriminantAnalysis, QuadraticDiscriminantAnalysis
X = load("da_X.bin", 8)
y = np.fromfile(os.path.join(data, "da_y.bin"), dtype=np.int32)
for name, model in (("qda", QuadraticDiscriminantAnalysis()), ("lda", LinearDiscriminantAnalysis())):
    rec(name, f"N={N_da} p=8 K=3", "sklearn " + name.upper(), best(lambda: model.fit(X, y).predict(X), 2))
