"""One Baum-Welch iteration of a plain NumPy GMM-HMM (full-covariance components) on the data and
start that bench/mixture_emission.R wrote: component log densities through Cholesky factors, each
state's density by log-sum-exp, a scaled forward-backward vectorised over states (the loop over
time steps is Python's), the within-state responsibilities and the M-step. hmmlearn (whose
GMMHMM has compiled loops) is not packaged in Debian and cannot be installed here, so this is
the peer. Run with one BLAS thread (OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1).
Usage: python3 bench/mixture_emission.py OUT_DIR [REPETITIONS]"""
import sys
import time

import numpy as np


def update(X, pi, A, w, mu, S):
    T, p = X.shape
    K, m = w.shape
    KM = K * m
    logN = np.empty((T, KM))
    for c in range(KM):
        L = np.linalg.cholesky(S[c])
        z = np.linalg.solve(L, (X - mu[c]).T)
        logN[:, c] = -0.5 * np.einsum("ij,ij->j", z, z) - np.log(np.diag(L)).sum() - 0.5 * p * np.log(2 * np.pi)
    a = (logN + np.log(w).ravel()).reshape(T, K, m)
    M = a.max(2)
    logB = M + np.log(np.exp(a - M[:, :, None]).sum(2))
    B = np.exp(logB)
    alpha = np.empty((T, K))
    beta = np.empty((T, K))
    c = np.empty(T)
    v = pi * B[0]
    c[0] = v.sum()
    alpha[0] = v / c[0]
    for t in range(1, T):
        v = (alpha[t - 1] @ A) * B[t]
        c[t] = v.sum()
        alpha[t] = v / c[t]
    beta[T - 1] = 1.0
    for t in range(T - 2, -1, -1):
        beta[t] = ((B[t + 1] * beta[t + 1]) @ A.T) / c[t + 1]
    gamma = alpha * beta
    xi = np.einsum("tk,kl,tl->kl", alpha[:-1], A, B[1:] * beta[1:] / c[1:, None])
    r = (gamma[:, :, None] * np.exp(a - logB[:, :, None])).reshape(T, KM)
    n = r.sum(0)
    w = (n / n.reshape(K, m).sum(1).repeat(m)).reshape(K, m)
    mu = (r.T @ X) / n[:, None]
    S = np.empty((KM, p, p))
    for k in range(KM):
        D = X - mu[k]
        S[k] = (D * r[:, k, None]).T @ D / n[k]
    return gamma[0] / gamma[0].sum(), xi / xi.sum(1, keepdims=True), w, mu, S, float(np.log(c).sum())


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "bench/out/mixture"
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    m = 3
    for K in (4, 16):
        X = np.loadtxt(f"{out}/x_K{K}.csv", delimiter=",")
        mu = np.loadtxt(f"{out}/means_K{K}.csv", delimiter=",")
        p = X.shape[1]
        KM = K * m
        # R's p x p x KM column-major array read flat: entry (a, b, c) at a + b p + c p p.
        S = np.loadtxt(f"{out}/cov_K{K}.csv", delimiter=",").reshape(KM, p, p)
        S = np.transpose(S, (0, 2, 1)).copy()
        times = []
        for _ in range(reps):
            pi = np.full(K, 1.0 / K)
            A = np.full((K, K), 1.0 / K)
            w = np.full((K, m), 1.0 / m)
            t0 = time.perf_counter()
            update(X, pi, A, w, mu, S)
            times.append(time.perf_counter() - t0)
        times.sort()
        print(f"K = {K:2d}  NumPy GMM-HMM, 1 BLAS thread: median {times[len(times) // 2]:.4f} s  "
              f"min {times[0]:.4f}  max {times[-1]:.4f}")


if __name__ == "__main__":
    main()
