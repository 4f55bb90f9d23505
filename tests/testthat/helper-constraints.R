# Plain-R EM and Baum-Welch with case weights and held groups, written from
# the textbook updates, for the constrained fits to be checked against.

ref_log_dmvnorm <- function(x, mu, S) {
  R <- chol(S)
  z <- backsolve(R, t(x) - mu, transpose = TRUE)
  -0.5 * colSums(z^2) - sum(log(diag(R))) - 0.5 * ncol(x) * log(2 * pi)
}

# Weighted scatter of x about m with weights r (N).
ref_scatter <- function(x, m, r) {
  d <- sweep(x, 2L, m)
  crossprod(d * r, d)
}

# `iters` EM updates of a mixture from (pi, mu, S: p x p x K), with case
# weights w and the held groups; family "full", "diag", "spherical" or "tied".
# Returns the parameters and the weighted log-likelihood of each iteration's
# parameters (before its update), as the fit's trace holds them.
ref_gmm_em <- function(x, pi, mu, S, iters, w = rep(1, nrow(x)), fixed = character(0), family = "full") {
  K <- length(pi); p <- ncol(x)
  trace <- numeric(0)
  for (it in 0:iters) {
    logd <- sapply(seq_len(K), function(k) log(pi[k]) + ref_log_dmvnorm(x, mu[k, ], S[, , k]))
    m <- apply(logd, 1L, max)
    tot <- m + log(rowSums(exp(logd - m)))
    trace <- c(trace, sum(w * tot))
    if (it == iters) break
    r <- exp(logd - tot) * w
    Nk <- colSums(r)
    if (!"weights" %in% fixed) pi <- Nk / sum(Nk)
    if (!"means" %in% fixed) mu <- t(sapply(seq_len(K), function(k) colSums(r[, k] * x) / Nk[k]))
    if (p == 1L && !"means" %in% fixed) mu <- matrix(mu, K, 1L)
    if (!"covariances" %in% fixed) {
      sc <- lapply(seq_len(K), function(k) ref_scatter(x, mu[k, ], r[, k]))
      for (k in seq_len(K)) {
        S[, , k] <- switch(family,
          full = sc[[k]] / Nk[k],
          diag = diag(diag(sc[[k]]) / Nk[k], p),
          spherical = diag(sum(diag(sc[[k]])) / (p * Nk[k]), p),
          tied = Reduce(`+`, sc) / sum(w))
      }
    }
  }
  list(weights = pi, means = mu, covariances = S, trace = trace)
}

# `iters` Baum-Welch updates of a Gaussian HMM (full covariances) over the
# sequences stacked in x, with a weight per sequence and the held groups;
# every iteration's transitions are kept (`A_path`) beside the trace.
ref_baum_welch <- function(x, lengths, pi, A, mu, S, iters, w = rep(1, length(lengths)), fixed = character(0)) {
  K <- length(pi); p <- ncol(x)
  ends <- cumsum(lengths); starts <- ends - lengths + 1L
  trace <- numeric(0); A_path <- list(A)
  for (it in 0:iters) {
    pi_acc <- numeric(K); A_acc <- matrix(0, K, K); G <- matrix(0, nrow(x), K); ll <- 0
    for (s in seq_along(lengths)) {
      xs <- x[starts[s]:ends[s], , drop = FALSE]; T <- nrow(xs)
      B <- exp(sapply(seq_len(K), function(k) ref_log_dmvnorm(xs, mu[k, ], S[, , k])))
      B <- matrix(B, T, K)
      al <- matrix(0, T, K); be <- matrix(0, T, K); cs <- numeric(T)
      a <- pi * B[1, ]; cs[1] <- sum(a); al[1, ] <- a / cs[1]
      for (t in seq_len(T)[-1]) { a <- (al[t - 1, ] %*% A) * B[t, ]; cs[t] <- sum(a); al[t, ] <- a / cs[t] }
      be[T, ] <- 1
      for (t in rev(seq_len(T - 1))) be[t, ] <- (A %*% (B[t + 1, ] * be[t + 1, ])) / cs[t + 1]
      g <- al * be; g <- g / rowSums(g)
      ll <- ll + w[s] * sum(log(cs))
      pi_acc <- pi_acc + w[s] * g[1, ]
      for (t in seq_len(T - 1)) {
        xi <- (al[t, ] %o% (B[t + 1, ] * be[t + 1, ])) * A
        A_acc <- A_acc + w[s] * xi / sum(xi)
      }
      G[starts[s]:ends[s], ] <- w[s] * g
    }
    trace <- c(trace, ll)
    if (it == iters) break
    if (!"transitions" %in% fixed) A <- A_acc / rowSums(A_acc)
    if (!"init_probs" %in% fixed) pi <- pi_acc / sum(pi_acc)
    Nk <- colSums(G)
    if (!"means" %in% fixed) mu <- matrix(t(sapply(seq_len(K), function(k) colSums(G[, k] * x) / Nk[k])), K, p)
    if (!"covariances" %in% fixed) for (k in seq_len(K)) S[, , k] <- ref_scatter(x, mu[k, ], G[, k]) / Nk[k]
    A_path[[length(A_path) + 1L]] <- A
  }
  list(init_probs = pi, transitions = A, means = mu, covariances = S, trace = trace, A_path = A_path)
}

expect_rel <- function(object, expected, tol = 1e-10, label = "") {
  object <- unname(as.vector(object)); expected <- unname(as.vector(expected))
  scale <- max(abs(expected), 1e-300)
  err <- max(abs(object - expected)) / scale
  expect(err <= tol, sprintf("%s: relative difference %.3g > %.3g", label, err, tol))
}
