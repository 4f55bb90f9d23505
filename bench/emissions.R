# One Baum-Welch iteration of a categorical and of a Poisson HMM through the package, single
# thread, 10^5 steps, K = 4 and 16, against the plain NumPy Baum-Welch of bench/emissions.py
# on the same data. Usage (after installing the package into build/rlib):
#   R_LIBS=build/rlib Rscript bench/emissions.R
library(quorvel)
set.seed(1)
N <- 1e5
states <- rep(rep(1:4, each = 50), length.out = N)
codes <- vapply(states, function(s) sample.int(4, 1, prob = c(0.7, 0.1, 0.1, 0.1)[(seq_len(4) - s) %% 4 + 1]), 1L) - 1L
counts <- rpois(N, c(1, 3, 6, 10)[states])
csv <- tempfile(fileext = ".csv")
utils::write.csv(data.frame(code = codes, count = counts), csv, row.names = FALSE)
mode <- data.frame(mode = factor(codes)); n <- data.frame(n = counts)
reps <- 5
one_iteration <- function(d, model, emission) {
  min(vapply(seq_len(reps), function(i) {
    system.time(suppressWarnings(hmm_fit(d, init = model, emission = emission, threads = 1,
                                         control = quorvel_control(max_iter = 1, min_iter = 1))))[["elapsed"]]
  }, 0))
}
for (K in c(4L, 16L)) {
  u <- rep(1 / K, K); A <- matrix(1 / K, K, K)
  P <- matrix(stats::runif(K * 4) + 0.1, K, 4); P <- P / rowSums(P); colnames(P) <- levels(mode$mode)
  cat_model <- hmm_model(u, A, probabilities = list(mode = P))
  pois_model <- hmm_model(u, A, rates = cbind(n = seq(0.5, 10, length.out = K)))
  cat(sprintf("categorical K=%d quorvel seconds per iteration: %.4f\n", K, one_iteration(mode, cat_model, "categorical")))
  cat(sprintf("poisson K=%d quorvel seconds per iteration: %.4f\n", K, one_iteration(n, pois_model, "poisson")))
  system(sprintf("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 bench/emissions.py %s %d 3", csv, K))
}
