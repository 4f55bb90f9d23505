# The diag, spherical and tied fits on 1 and 4 threads: seconds per EM and Baum-Welch iteration through
# the package's family learners, and whether the two thread counts give the same bits. Usage:
#   R_LIBS=LIB Rscript bench/r_family_threads.R
# Times per iteration are (best of 3 runs of 6 iterations - best of 3 of 1) / 5.
library(quorvel)
set.seed(5)
N <- 100000L; p <- 32L; K <- 16L
X <- matrix(rnorm(N * p), N, p) + matrix(rnorm(K * p, sd = 3), K, p)[rep_len(1:K, N), ]
mu <- X[sample.int(N, K), ]; v0 <- apply(X, 2, var)
per_iter <- function(run) { t <- function(n) min(replicate(3, system.time(run(n))[["elapsed"]])); (t(6) - t(1)) / 5 }
for (family in c("diag", "spherical", "tied")) {
  cov0 <- switch(family, diag = matrix(v0, K, p, byrow = TRUE), spherical = rep(mean(v0), K), tied = diag(v0))
  res <- list()
  for (th in c(1L, 4L)) {
    run <- function(n) quorvel:::run_gmm_family(X, NULL, rep(1 / K, K), mu, cov0, family, 0,
                                                quorvel_control(tol = 0, min_iter = 0L, max_iter = as.integer(n)), threads = th)
    res[[th]] <- run(6)
    cat(sprintf("gmm %-9s threads=%d %.4f s/iteration\n", family, th, per_iter(run)))
  }
  cat("  same bits:", identical(res[[1]][c("weights", "means", "variances", "trace")], res[[4]][c("weights", "means", "variances", "trace")]), "\n")
}
nseq <- 100L; T <- 1000L; Nh <- nseq * T
Xh <- X[seq_len(Nh), ]
A0 <- matrix(1 / K, K, K) * 0.5 + diag(0.5, K); pi0 <- rep(1 / K, K)
for (family in c("diag", "spherical", "tied")) {
  cov0 <- switch(family, diag = matrix(1.5, K, p), spherical = rep(1.5, K), tied = diag(1.5, p))
  res <- list()
  for (th in c(1L, 4L)) {
    run <- function(n) quorvel:::run_hmm_family(Xh, rep(T, nseq), NULL, NULL, pi0, A0, mu, cov0, family,
                                                quorvel_control(tol = 0, min_iter = 0L, max_iter = as.integer(n)), threads = th)
    res[[th]] <- run(6)
    cat(sprintf("hmm %-9s threads=%d %.4f s/iteration\n", family, th, per_iter(run)))
  }
  cat("  same bits:", identical(res[[1]][c("init_probs", "transitions", "means", "variances", "trace")], res[[4]][c("init_probs", "transitions", "means", "variances", "trace")]), "\n")
}
