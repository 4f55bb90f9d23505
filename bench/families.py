"""Python peers of the covariance families on the data families.R wrote: scikit-learn's
GaussianMixture with covariance_type diag, spherical and tied (fixed start, tol = 0,
reg_covar = 0), and the NumPy Baum-Welch of peers.py given the same constraint (emissions and
M-step of the family). Usage: python3 families.py DATA_DIR OUT_TSV MODE.
Times per iteration are (time of n iterations - time of 1) / (n - 1), as in bench.R."""
import os
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture

warnings.filterwarnings("ignore", category=ConvergenceWarning)
data, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
quick = mode == "quick"
threads = os.environ.get("BENCH_THREADS", "1")
FAMILIES = ("diag", "spherical", "tied")


def rec(task, size, impl, seconds):
    with open(out, "a") as f:
        f.write(f"{task}\t{size}\t{impl}\t{threads}\t{seconds:.6f}\n")
    print(f"  {task:14s} {size:28s} {impl:18s} threads={threads} {seconds:.4f} s", flush=True)


def load(name, ncol):
    v = np.fromfile(os.path.join(data, name), dtype=np.float64)
    return v.reshape(ncol, -1).T.copy()  # R writes column-major


def best(f, reps=3):
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        ts.append(time.perf_counter() - t0)
    return min(ts)


def per_iter(run, n):
    return (best(lambda: run(n), 2) - best(lambda: run(1), 2)) / (n - 1)


N = 20000 if quick else 100000
n_peer = 3 if quick else 4
for p in (8, 32):
    for K in (4, 16):
        tag = f"fam_p{p}_K{K}"
        X = load(tag + "_X.bin", p)
        mu = load(tag + "_mu.bin", p)
        v = np.fromfile(os.path.join(data, tag + "_v.bin"))
        prec = {"diag": np.repeat((1 / v)[None], K, axis=0), "spherical": np.full(K, 1 / v.mean()),
                "tied": np.diag(1 / v)}
        for family in FAMILIES:
            def run(n):
                GaussianMixture(K, covariance_type=family, tol=0, reg_covar=0, max_iter=n,
                                init_params="random_from_data", weights_init=np.full(K, 1 / K),
                                means_init=mu, precisions_init=prec[family]).fit(X)

            rec(f"gmm_em_{family}", f"N={N} p={p} K={K}", f"sklearn {family}", per_iter(run, n_peer))


def densities(X, mu, cov, family):
    """B[t, k] under the family: diag (K, p) variances, spherical (K,), tied (p, p)."""
    N, p = X.shape
    K = mu.shape[0]
    if family == "tied":
        L = np.linalg.cholesky(cov)
        B = np.empty((N, K))
        for k in range(K):
            z = np.linalg.solve(L, (X - mu[k]).T)
            B[:, k] = np.exp(-0.5 * np.einsum("ij,ij->j", z, z)) / ((2 * np.pi) ** (p / 2) * np.prod(np.diag(L)))
        return B
    var = cov if family == "diag" else np.repeat(cov[:, None], p, axis=1)
    prec = 1 / var
    q = (X * X) @ prec.T - 2 * X @ (mu * prec).T + (mu * mu * prec).sum(1)
    return np.exp(-0.5 * q - 0.5 * (p * np.log(2 * np.pi) + np.log(var).sum(1)))


def baum_welch(Xs, pi, A, mu, cov, family, n):
    """peers.py's Baum-Welch with the family's emissions and M-step."""
    S, T, p = Xs.shape
    K = len(pi)
    X = Xs.reshape(S * T, p)
    for _ in range(n):
        B = densities(X, mu, cov, family).reshape(S, T, K)
        alpha = np.empty((S, T, K))
        beta = np.empty((S, T, K))
        c = np.empty((S, T))
        a = pi * B[:, 0]
        c[:, 0] = a.sum(1)
        alpha[:, 0] = a / c[:, 0, None]
        for t in range(1, T):
            a = (alpha[:, t - 1] @ A) * B[:, t]
            c[:, t] = a.sum(1)
            alpha[:, t] = a / c[:, t, None]
        beta[:, T - 1] = 1.0
        for t in range(T - 2, -1, -1):
            beta[:, t] = ((B[:, t + 1] * beta[:, t + 1]) @ A.T) / c[:, t + 1, None]
        gamma = alpha * beta
        xi = np.einsum("stk,kl,stl->kl", alpha[:, :-1], A, B[:, 1:] * beta[:, 1:] / c[:, 1:, None])
        g = gamma.reshape(S * T, K)
        tot = g.sum(0)
        pi = gamma[:, 0].sum(0) / S
        A = xi / xi.sum(1, keepdims=True)
        mu = (g.T @ X) / tot[:, None]
        if family == "tied":
            cov = (X.T @ X - (mu.T * tot) @ mu) / (S * T)
        else:
            D = (g.T @ (X * X)) / tot[:, None] - mu * mu
            cov = D if family == "diag" else D.mean(1)
    return pi, A, mu, cov


n_hmm = 2 if quick else 3
nseq, T = 100, (200 if quick else 1000)
for p in (8, 32):
    for K in (4, 16):
        tag = f"famhmm_p{p}_K{K}"
        X = load(tag + "_X.bin", p).reshape(nseq, T, p)
        mu = load(tag + "_mu.bin", p)
        A = load(tag + "_A.bin", K)
        pi = np.full(K, 1 / K)
        for family in FAMILIES:
            cov = {"diag": np.full((K, p), 1.5), "spherical": np.full(K, 1.5), "tied": np.eye(p) * 1.5}[family]
            rec(f"baum_welch_{family}", f"{nseq}x{T} p={p} K={K}", f"numpy BW {family}",
                per_iter(lambda n: baum_welch(X, pi, A, mu, cov, family, n), n_hmm + 1))
