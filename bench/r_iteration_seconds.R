# Seconds per EM and Baum-Welch iteration through the installed package, beside
# the estimate that quorvel_control(verbose = NA) uses to decide whether a fit
# is long enough to show its progress.
#   R_LIBS=<library with quorvel> Rscript bench/r_iteration_seconds.R
library(quorvel)
set.seed(1)
ctl <- quorvel_control(max_iter = 5, tol = 0, min_iter = 0, verbose = 0)
cat(sprintf("%-4s %8s %3s %3s %10s %10s\n", "", "N", "K", "p", "measured", "estimated"))
for (case in list(c(1e5, 8, 4), c(1e6, 8, 4), c(2e5, 16, 8), c(2e5, 4, 16))) {
  N <- case[1]; K <- case[2]; p <- case[3]
  x <- matrix(rnorm(N * p), ncol = p)
  start <- quorvel:::gmm_start(list(kind = "random"), x, K, 0)
  t <- system.time(quorvel:::qv_gmm_learn(x, NULL, start$weights, start$means, start$covariances, 0, ctl))[[3]]
  # Six E-steps and five M-steps.
  cat(sprintf("%-4s %8d %3d %3d %10.3f %10.3f\n", "gmm", N, K, p, t / 5.5,
              quorvel:::qv_gmm_iteration_seconds(N, K, p)))
}
for (case in list(c(1e6, 16, 4), c(1e6, 4, 2), c(3e5, 32, 4))) {
  N <- case[1]; K <- case[2]; p <- case[3]
  x <- matrix(rnorm(N * p), ncol = p)
  A <- matrix(0.5 / K, K, K) + diag(0.5, K)
  t <- system.time(quorvel:::qv_hmm_learn(x, rep(1000L, N / 1000), NULL, NULL, rep(1 / K, K), A,
                                          matrix(rnorm(K * p), K, p), array(diag(p), c(p, p, K)), ctl))[[3]]
  cat(sprintf("%-4s %8d %3d %3d %10.3f %10.3f\n", "hmm", N, K, p, t / 5.5,
              quorvel:::qv_hmm_iteration_seconds(N, K, p)))
}
