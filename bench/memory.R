# Baum-Welch on 10^7 observations (100 sequences of 10^5, K = 16, p = 8) through .C: one update
# and its scoring pass. Run under /usr/bin/time -v by run.sh, which reports the peak resident size.
dyn.load(commandArgs(trailingOnly = TRUE)[1])
nseq <- 100L; T <- 100000L; K <- 16L; p <- 8L; N <- nseq * T
set.seed(5)
centres <- matrix(rnorm(K * p, sd = 2), K, p)
X <- matrix(rnorm(N * p), N, p)
X <- X + centres[rep_len(rep(seq_len(K), each = 50L), N), ]
mu <- centres + 0.3
sigma <- array(0, c(K, p, p)); for (k in seq_len(K)) sigma[k, , ] <- diag(1.5, p)
A <- matrix(0.5 / K, K, K) + diag(0.5, K)
t <- system.time(r <- .C("HMMlearnR", X, X[1:2, ], nseq, 0L, rep(T, nseq), 1L, K, p, rep(1 / K, K), A,
                         mu, sigma, 0, Inf, 0L, 1L, 0L, double(K), double(K * K), double(K * p),
                         double(K * p * p), status = integer(1), NAOK = TRUE))
cat(sprintf("Baum-Welch %d observations, K = %d, p = %d: status %d, %.1f s for one update and two E-steps\n",
            N, K, p, r$status, t[["elapsed"]]))
