"""The benchmark's NumPy Baum-Welch peer, shared by peers.py and paired.py: a scaled
forward-backward vectorised over states and sequences (the loop over time steps is Python's),
emissions through Cholesky factors, and the library's updates. hmmlearn is not packaged in
Debian, so this is the Baum-Welch peer the benchmark runs."""
import numpy as np


def densities(X, mu, sigma):
    """B[t, k], the normal density of X[t] under state k, through a Cholesky factor."""
    N, p = X.shape
    B = np.empty((N, mu.shape[0]))
    for k in range(mu.shape[0]):
        L = np.linalg.cholesky(sigma[k])
        z = np.linalg.solve(L, (X - mu[k]).T)
        B[:, k] = np.exp(-0.5 * np.einsum("ij,ij->j", z, z)) / ((2 * np.pi) ** (p / 2) * np.prod(np.diag(L)))
    return B


def baum_welch(Xs, pi, A, mu, sigma, n):
    """n scaled Baum-Welch updates of S equal-length sequences Xs (S, T, p), vectorised over
    sequences and states; the loop over time steps is Python's."""
    for _ in range(n):
        pi, A, mu, sigma, _ = update(Xs, pi, A, mu, sigma)
    return pi, A, mu, sigma


def update(Xs, pi, A, mu, sigma):
    """One Baum-Welch update: the new parameters and the log-likelihood of the old ones."""
    S, T, p = Xs.shape
    K = len(pi)
    X = Xs.reshape(S * T, p)
    B = densities(X, mu, sigma).reshape(S, T, K)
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
    sigma = np.empty((K, p, p))
    for k in range(K):
        D = X - mu[k]
        sigma[k] = (D * g[:, k, None]).T @ D / tot[k]
    return pi, A, mu, sigma, float(np.log(c).sum())


def fit_default(Xs, K, n_iter=10, tol=1e-2, seed=0):
    """A whole fit with hmmlearn's defaults for GaussianHMM(n_components=K).fit, on this peer:
    means from scikit-learn's KMeans (n_init=10), every covariance the data's plus 1e-3 on the
    diagonal, uniform initial and transition probabilities, then updates until the
    log-likelihood gains less than tol (absolute) or n_iter updates. Returns the parameters and
    the updates made."""
    from sklearn.cluster import KMeans
    S, T, p = Xs.shape
    X = Xs.reshape(S * T, p)
    mu = KMeans(n_clusters=K, n_init=10, random_state=seed).fit(X).cluster_centers_
    sigma = np.tile(np.cov(X.T) + 1e-3 * np.eye(p), (K, 1, 1))
    pi = np.full(K, 1.0 / K)
    A = np.full((K, K), 1.0 / K)
    prev = -np.inf
    done = 0
    for done in range(1, n_iter + 1):
        pi, A, mu, sigma, ll = update(Xs, pi, A, mu, sigma)
        if ll - prev < tol:
            break
        prev = ll
    return pi, A, mu, sigma, done
