"""One Baum-Welch iteration of a categorical and of a Poisson HMM in plain NumPy (a scaled
forward-backward vectorised over states, the loop over time steps Python's), on the data
bench/emissions.R writes, single-threaded (run it with OPENBLAS_NUM_THREADS=1).
hmmlearn is not a Debian package and cannot be installed here, so this is the peer.
Usage: python3 bench/emissions.py DATA.csv K REPEATS  (prints one line per emission)."""
import sys
import time

import numpy as np



def log_factorial(x):
    return np.array([np.sum(np.log(np.arange(2, v + 1))) for v in x]) if x.max() < 0 else np.cumsum(
        np.concatenate([[0.0], np.log(np.arange(1, x.max() + 1))]))[x.astype(int)]


def update(B, pi, A):
    T, K = B.shape
    alpha = np.empty((T, K)); c = np.empty(T)
    a = pi * B[0]; c[0] = a.sum(); alpha[0] = a / c[0]
    for t in range(1, T):
        a = (alpha[t - 1] @ A) * B[t]; c[t] = a.sum(); alpha[t] = a / c[t]
    beta = np.empty((T, K)); beta[-1] = 1.0
    xi = np.zeros((K, K))
    for t in range(T - 2, -1, -1):
        b = B[t + 1] * beta[t + 1]
        beta[t] = (A @ b) / c[t + 1]
        xi += np.outer(alpha[t], b) * A / c[t + 1]
    gamma = alpha * beta
    return gamma, xi / xi.sum(1, keepdims=True), gamma[0] / gamma[0].sum()


def categorical(codes, L, K, rng):
    P = rng.dirichlet(np.ones(L), K); pi = np.full(K, 1.0 / K); A = np.full((K, K), 1.0 / K)
    B = P[:, codes].T
    gamma, A, pi = update(B, pi, A)
    onehot = np.zeros((len(codes), L)); onehot[np.arange(len(codes)), codes] = 1.0
    P = gamma.T @ onehot; P /= P.sum(1, keepdims=True)
    return P


def poisson(x, K, rng):
    r = rng.uniform(0.5, 10.0, K); pi = np.full(K, 1.0 / K); A = np.full((K, K), 1.0 / K)
    lf = log_factorial(x)
    B = np.exp(x[:, None] * np.log(r)[None, :] - r[None, :] - lf[:, None])
    gamma, A, pi = update(B, pi, A)
    return (gamma * x[:, None]).sum(0) / gamma.sum(0)


def main():
    data = np.loadtxt(sys.argv[1], delimiter=",", skiprows=1)
    K = int(sys.argv[2]); reps = int(sys.argv[3])
    codes = data[:, 0].astype(int); counts = data[:, 1]
    rng = np.random.default_rng(1)
    for name, run in (("categorical", lambda: categorical(codes, 4, K, rng)), ("poisson", lambda: poisson(counts, K, rng))):
        times = []
        for _ in range(reps):
            t0 = time.perf_counter(); run(); times.append(time.perf_counter() - t0)
        print(f"{name} K={K} numpy seconds per iteration: {min(times):.4f}")


if __name__ == "__main__":
    main()
