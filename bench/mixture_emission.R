# One Baum-Welch iteration of an HMM with Gaussian-mixture emissions (3 full-covariance components
# per state, p = 8, one sequence of 10^5 steps, K = 4 and 16), on one thread, through the package's
# learner entry (the .C copies are outside the difference). Writes the data and the start to
# `out` for bench/mixture_emission.py, which times the NumPy peer from the same start.
# Usage: R_LIBS=build/rlib Rscript bench/mixture_emission.R OUT_DIR [REPETITIONS]
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "bench/out/mixture"
reps <- if (length(args) > 1) as.integer(args[2]) else 3L
dir.create(out, recursive = TRUE, showWarnings = FALSE)
suppressPackageStartupMessages(library(quorvel))
T <- 1e5; p <- 8L; m <- 3L
per_iteration <- function(x, par, n) {
  run <- function(iters) {
    ctl <- quorvel_control(max_iter = iters, min_iter = iters)
    system.time(quorvel:::run_hmm_mixture(x, nrow(x), NULL, NULL, par, "full", ctl, threads = 1L))[["elapsed"]]
  }
  # n updates make n + 1 E-steps and n M-steps: (time of n - time of 1) / (n - 1) is one iteration.
  vapply(seq_len(reps), function(r) (run(n) - run(1L)) / (n - 1L), 0)
}
rows <- list()
for (K in c(4L, 16L)) {
  set.seed(K)
  KM <- K * m
  means <- matrix(rnorm(KM * p, sd = 3), KM, p)
  cov <- array(0, c(p, p, KM))
  for (c in seq_len(KM)) { G <- matrix(rnorm(p * p), p); cov[, , c] <- crossprod(G) / p + diag(0.5, p) }
  A <- matrix(0.05 / (K - 1), K, K); diag(A) <- 0.95
  truth <- hmm_model(rep(1 / K, K), A, emission = "mixture", components = m, weights = matrix(1 / m, K, m),
                     means = means, covariances = cov)
  x <- simulate(truth, T, seed = 1)$x
  # The start: the truth moved a little, so every update has work to do.
  par <- list(init_probs = rep(1 / K, K), transitions = matrix(1 / K, K, K),
              mixture = list(weights = matrix(1 / m, K, m), means = means + 0.3, covariances = cov * 1.2))
  utils::write.table(x, file.path(out, sprintf("x_K%d.csv", K)), sep = ",", row.names = FALSE, col.names = FALSE)
  utils::write.table(par$mixture$means, file.path(out, sprintf("means_K%d.csv", K)), sep = ",", row.names = FALSE,
                     col.names = FALSE)
  utils::write.table(matrix(par$mixture$covariances, ncol = 1), file.path(out, sprintf("cov_K%d.csv", K)), sep = ",",
                     row.names = FALSE, col.names = FALSE)
  s <- per_iteration(x, par, 4L)
  rows[[length(rows) + 1L]] <- data.frame(K = K, side = "quorvel, 1 thread", median = stats::median(s), min = min(s),
                                          max = max(s))
}
res <- do.call(rbind, rows)
print(res, row.names = FALSE)
utils::write.csv(res, file.path(out, "quorvel.csv"), row.names = FALSE)
