"""scikit-learn's GaussianMixture of one covariance type on the data quorvel_family_iter wrote
(its start: the same means, the data's variances, equal weights; tol = 0, reg_covar = 0), seconds
per EM iteration: (best of two fits of n iterations - best of two of 1) / (n - 1), one line per
repetition. Usage: python3 family_iter.py DIR family p K [n] [reps]   (run with one BLAS thread)."""
import os
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture

warnings.filterwarnings("ignore", category=ConvergenceWarning)
d, family, p, K = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
n = int(sys.argv[5]) if len(sys.argv) > 5 else 4
reps = int(sys.argv[6]) if len(sys.argv) > 6 else 1
tag = os.path.join(d, f"p{p}_K{K}")
X = np.fromfile(tag + "_X.bin").reshape(-1, p)
mu = np.fromfile(tag + "_mu.bin").reshape(K, p)
v = np.fromfile(tag + "_v.bin")
prec = {"diag": np.repeat((1 / v)[None], K, axis=0), "spherical": np.full(K, 1 / v.mean()), "tied": np.diag(1 / v)}


def fit(m):
    t0 = time.perf_counter()
    GaussianMixture(K, covariance_type=family, tol=0, reg_covar=0, max_iter=m, init_params="random_from_data",
                    weights_init=np.full(K, 1 / K), means_init=mu, precisions_init=prec[family]).fit(X)
    return time.perf_counter() - t0


for _ in range(reps):
    a = min(fit(n), fit(n))
    b = min(fit(1), fit(1))
    print(f"sklearn {family} N={X.shape[0]} p={p} K={K} {(a - b) / (n - 1):.6f}", flush=True)
