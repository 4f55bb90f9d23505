# The covariance families (diag, spherical, tied): EM and Baum-Welch per iteration, the library
# through the installed package's hidden entries, and mclust's matching models, on fixed-seed
# data it writes for families.py. Usage:
#   Rscript families.R RLIB DATA_DIR OUT_TSV MODE WHO   (MODE quick|full, WHO all|peers)
# Times per iteration are (time of n iterations - time of 1) / (n - 1), as in bench.R.
args <- commandArgs(trailingOnly = TRUE)
rlib <- args[1]; dir <- args[2]; out <- args[3]; mode <- args[4]; who <- args[5]
threads <- Sys.getenv("BENCH_THREADS", "1")
quick <- mode == "quick"
with_lib <- who == "all"
suppressPackageStartupMessages({ library(mclust); library(mvtnorm) })
if (with_lib) suppressPackageStartupMessages(library(quorvel, lib.loc = rlib))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

rec <- function(task, size, impl, seconds) {
  cat(sprintf("%s\t%s\t%s\t%s\t%.6f\n", task, size, impl, threads, seconds), file = out, append = TRUE)
  cat(sprintf("  %-14s %-28s %-18s threads=%s %.4f s\n", task, size, impl, threads, seconds))
}
elapsed1 <- function(f) { gc(FALSE); system.time(f())[["elapsed"]] }
best <- function(f, reps = 3L) min(vapply(seq_len(reps), function(i) elapsed1(f), 0))
per_iter <- function(run, n) (best(function() run(n), 2L) - best(function() run(1), 2L)) / (n - 1)
wbin <- function(x, name) writeBin(as.double(x), file.path(dir, name))

models <- c(diag = "VVI", spherical = "VII", tied = "EEE")
N <- if (quick) 20000L else 100000L
n_peer <- if (quick) 3L else 4L
n_lib <- if (quick) 5L else 13L
for (p in c(8L, 32L)) for (K in c(4L, 16L)) {
  set.seed(5000 + 10 * p + K)
  centres <- matrix(rnorm(K * p, sd = 3), K, p)
  scales <- matrix(runif(K * p, 0.5, 2), K, p)
  cl <- rep_len(seq_len(K), N)
  X <- centres[cl, , drop = FALSE] + matrix(rnorm(N * p), N, p) * scales[cl, , drop = FALSE]
  mu <- X[sample.int(N, K), , drop = FALSE]
  v0 <- apply(X, 2, var)
  tag <- sprintf("fam_p%d_K%d", p, K)
  wbin(X, paste0(tag, "_X.bin")); wbin(mu, paste0(tag, "_mu.bin")); wbin(v0, paste0(tag, "_v.bin"))
  size <- sprintf("N=%d p=%d K=%d", N, p, K)
  # The start: equal weights, the drawn means, every component the data's variances (tied: their
  # diagonal matrix), so every family starts from the same densities.
  z0 <- sapply(seq_len(K), function(k) dmvnorm(X, mu[k, ], diag(v0))); z0 <- z0 / rowSums(z0)
  for (family in names(models)) {
    if (with_lib) {
      cov0 <- switch(family, diag = matrix(v0, K, p, byrow = TRUE), spherical = rep(mean(v0), K), tied = diag(v0))
      ctl <- quorvel_control(tol = 0, min_iter = 0L, max_iter = 1L)
      run <- function(n) {
        ctl$max_iter <- as.integer(n)
        quorvel:::run_gmm_family(X, NULL, rep(1 / K, K), mu, cov0, family, 0, ctl, threads = as.integer(threads))
      }
      rec(paste0("gmm_em_", family), size, "quorvel", per_iter(run, n_lib))
    }
    run <- function(n) me(X, modelName = models[[family]], z = z0, control = emControl(tol = c(0, 0), itmax = c(n, n)))
    rec(paste0("gmm_em_", family), size, sprintf("mclust::me %s", models[[family]]), per_iter(run, n_peer))
  }
}

# Baum-Welch: 100 sequences of 1000 steps (the NumPy peer loops over steps in Python).
n_hmm <- if (quick) 2L else 3L
nseq <- 100L; T <- if (quick) 200L else 1000L
for (p in c(8L, 32L)) for (K in c(4L, 16L)) {
  Nh <- nseq * T
  set.seed(6000 + 10 * p + K)
  centres <- matrix(rnorm(K * p, sd = 2), K, p)
  s <- integer(Nh); s[1] <- 1L
  for (t in 2:Nh) s[t] <- if (runif(1) < 0.9) s[t - 1] else sample.int(K, 1)
  X <- centres[s, , drop = FALSE] + matrix(rnorm(Nh * p), Nh, p)
  mu <- centres + matrix(rnorm(K * p, sd = 0.5), K, p)
  A0 <- matrix(1 / K, K, K) * 0.5 + diag(0.5, K); pi0 <- rep(1 / K, K)
  tag <- sprintf("famhmm_p%d_K%d", p, K)
  wbin(X, paste0(tag, "_X.bin")); wbin(mu, paste0(tag, "_mu.bin")); wbin(A0, paste0(tag, "_A.bin"))
  size <- sprintf("%dx%d p=%d K=%d", nseq, T, p, K)
  if (with_lib) for (family in names(models)) {
    cov0 <- switch(family, diag = matrix(1.5, K, p), spherical = rep(1.5, K), tied = diag(1.5, p))
    run <- function(n) {
      ctl <- quorvel_control(tol = 0, min_iter = 0L, max_iter = as.integer(n))
      quorvel:::run_hmm_family(X, rep(T, nseq), NULL, NULL, pi0, A0, mu, cov0, family, ctl, threads = as.integer(threads))
    }
    rec(paste0("baum_welch_", family), size, "quorvel", per_iter(run, n_lib))
  }
}
