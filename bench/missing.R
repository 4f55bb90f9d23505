# Seconds per EM iteration of a mixture with 10% of its values missing at
# random, beside the same data complete, for every covariance family, from
# the same start, through the installed package:
#   R_LIBS=<library with quorvel> Rscript bench/missing.R [threads]
# Each run is 5 E/M updates and 6 E-steps (tol 0); the best of 3 runs is kept.
library(quorvel)
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args)) as.integer(args[1]) else 1L
set.seed(1)
N <- 1e5; p <- 8
ctl <- quorvel_control(max_iter = 5, tol = 0, min_iter = 0, verbose = 0)
cat(sprintf("threads %d, N %d, p %d\n", threads, N, p))
cat(sprintf("%-10s %3s %10s %10s %7s\n", "family", "K", "complete", "missing", "ratio"))
for (K in c(4L, 16L)) {
  x <- matrix(rnorm(N * p), ncol = p) + matrix(sample(0:3, N, TRUE) * 2, N, p)
  y <- x
  y[sample(length(y), 0.1 * length(y))] <- NA
  start <- quorvel:::gmm_start(list(kind = "random"), x, K, 0)
  for (family in c("full", "diag", "spherical", "tied")) {
    cov <- if (family == "full") start$covariances else quorvel:::project_covariances(start$covariances, start$weights, family)
    run <- function(d) {
      min(replicate(3, system.time(
        if (family == "full") quorvel:::qv_gmm_learn(d, NULL, start$weights, start$means, cov, 0, ctl, threads = threads)
        else quorvel:::run_gmm_family(d, NULL, start$weights, start$means, cov, family, 0, ctl, threads = threads)
      )[[3]])) / 5.5
    }
    a <- run(x); b <- run(y)
    cat(sprintf("%-10s %3d %10.4f %10.4f %7.2f\n", family, K, a, b, b / a))
  }
}
