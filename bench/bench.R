# Times the library through .C and the R peers (mclust, mvtnorm, MASS) on the same fixed-seed
# data, and writes the data for the Python peers. Usage:
#   Rscript bench.R LIB DATA_DIR OUT_TSV MODE WHO   (MODE quick|full, WHO all|peers)
# Every EM and Baum-Welch time is per iteration: (time of n iterations - time of 1) / (n - 1),
# so start-up work (kmeans-free starts, copies, the first E-step) cancels out for everyone.
args <- commandArgs(trailingOnly = TRUE)
lib <- args[1]; dir <- args[2]; out <- args[3]; mode <- args[4]; who <- args[5]
threads <- Sys.getenv("BENCH_THREADS", "1")
quick <- mode == "quick"
with_lib <- who == "all"
if (with_lib) {
  dyn.load(lib)
  # One small call first, so that loading LAPACK and BLAS is not timed.
  invisible(.C("HMMobsR", c(0, 1), 1, 1, 0, 1, 2L, 1L, 1L, double(2), integer(1), integer(1)))
}
suppressPackageStartupMessages({ library(mclust); library(mvtnorm); library(MASS) })
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

rec <- function(task, size, impl, seconds) {
  cat(sprintf("%s\t%s\t%s\t%s\t%.6f\n", task, size, impl, threads, seconds), file = out, append = TRUE)
  cat(sprintf("  %-8s %-28s %-18s threads=%s %.4f s\n", task, size, impl, threads, seconds))
}
# The machine may be shared: every time is the best of a few runs.
elapsed1 <- function(f) { gc(FALSE); system.time(f())[["elapsed"]] }
best <- function(f, reps = 3L) min(vapply(seq_len(reps), function(i) elapsed1(f), 0))
per_iter <- function(run, n) (best(function() run(n), 2L) - best(function() run(1), 2L)) / (n - 1)
wbin <- function(x, name) writeBin(as.double(x), file.path(dir, name))

N_gmm <- if (quick) 20000L else 100000L
n_gmm <- if (quick) 3L else 4L
# The library's iterations take milliseconds, and system.time() counts whole ones: it runs more
# of them, so that the difference of the two runs is long enough to resolve.
n_lib <- if (quick) 5L else 13L
for (p in c(2L, 8L, 32L)) for (K in c(4L, 16L)) {
  set.seed(1000 + 10 * p + K)
  centres <- matrix(rnorm(K * p, sd = 3), K, p)
  X <- centres[rep_len(seq_len(K), N_gmm), , drop = FALSE] + matrix(rnorm(N_gmm * p), N_gmm, p)
  mu <- X[sample.int(N_gmm, K), , drop = FALSE]
  S0 <- cov(X)
  sigma <- array(0, c(K, p, p)); for (k in seq_len(K)) sigma[k, , ] <- S0
  pi <- rep(1 / K, K)
  size <- sprintf("N=%d p=%d K=%d", N_gmm, p, K)
  tag <- sprintf("gmm_p%d_K%d", p, K)
  wbin(X, paste0(tag, "_X.bin")); wbin(mu, paste0(tag, "_mu.bin")); wbin(S0, paste0(tag, "_S.bin"))
  # The responsibilities of the start: mclust's me begins with an M-step from them.
  z0 <- sapply(seq_len(K), function(k) dmvnorm(X, mu[k, ], S0)); z0 <- z0 / rowSums(z0)
  if (with_lib) {
    run <- function(n) .C("GMMlearnR", X, X, N_gmm, 0L, K, p, mu, sigma, pi, 0, 0, Inf, 0L, as.integer(n),
                          0L, double(K), double(K * p), double(K * p * p), integer(1), NAOK = TRUE)
    rec("gmm_em", size, "quorvel", per_iter(run, n_lib))
  }
  run <- function(n) me(X, modelName = "VVV", z = z0, control = emControl(tol = c(0, 0), itmax = c(n, n)))
  rec("gmm_em", size, "mclust::me", per_iter(run, n_gmm))
}

N_den <- if (quick) 200000L else 1000000L
for (p in c(2L, 8L, 32L)) {
  set.seed(2000 + p)
  X <- matrix(rnorm(N_den * p), N_den, p)
  m <- rnorm(p); S <- crossprod(matrix(rnorm(p * p), p)) / p + diag(p)
  size <- sprintf("N=%d p=%d", N_den, p)
  if (with_lib)
    rec("density", size, "quorvel (.C)", best(function() .C("HMMobsR", X, 1, 1, m, S, N_den, 1L, p,
                                                              double(N_den), integer(1), integer(1))))
  rec("density", size, "mvtnorm::dmvnorm", best(function() dmvnorm(X, m, S)))
  wbin(X, sprintf("den_p%d_X.bin", p)); wbin(m, sprintf("den_p%d_m.bin", p)); wbin(S, sprintf("den_p%d_S.bin", p))
}

n_hmm <- if (quick) 2L else 3L
for (layout in c("1x100000", "100x1000")) for (p in c(2L, 8L)) for (K in c(4L, 16L)) {
  nseq <- if (layout == "1x100000") 1L else 100L
  T <- if (layout == "1x100000") 100000L else 1000L
  if (quick) T <- T %/% 5L
  N <- nseq * T
  set.seed(3000 + 10 * p + K + nseq)
  A <- matrix(0.1 / (K - 1), K, K); diag(A) <- 0.9
  centres <- matrix(rnorm(K * p, sd = 2), K, p)
  s <- integer(N); s[1] <- 1L
  for (t in 2:N) s[t] <- if (runif(1) < 0.9) s[t - 1] else sample.int(K, 1)
  X <- centres[s, , drop = FALSE] + matrix(rnorm(N * p), N, p)
  mu <- centres + matrix(rnorm(K * p, sd = 0.5), K, p)
  S0 <- diag(p) * 1.5
  sigma <- array(0, c(K, p, p)); for (k in seq_len(K)) sigma[k, , ] <- S0
  A0 <- matrix(1 / K, K, K) * 0.5 + diag(0.5, K); pi0 <- rep(1 / K, K)
  size <- sprintf("%dx%d p=%d K=%d", nseq, T, p, K)
  tag <- sprintf("hmm_%d_p%d_K%d", nseq, p, K)
  wbin(X, paste0(tag, "_X.bin")); wbin(mu, paste0(tag, "_mu.bin")); wbin(A0, paste0(tag, "_A.bin"))
  if (with_lib) {
    run <- function(n) .C("HMMlearnR", X, X[1:2, , drop = FALSE], nseq, 0L, rep(T, nseq), 1L, K, p, pi0,
                          A0, mu, sigma, 0, Inf, 0L, as.integer(n), 0L, double(K), double(K * K),
                          double(K * p), double(K * p * p), integer(1), NAOK = TRUE)
    rec("baum_welch", size, "quorvel", per_iter(run, n_lib))
  }
}

N_da <- if (quick) 200000L else 1000000L
p <- 8L; K <- 3L
set.seed(4000)
y <- sample.int(K, N_da, replace = TRUE)
X <- matrix(rnorm(N_da * p), N_da, p) %*% diag(seq(1, 2, length.out = p)) + y
size <- sprintf("N=%d p=%d K=%d", N_da, p, K)
if (with_lib) {
  t_qda <- best(function() {
    tr <- .C("QDAtrain", X, y, N_da, p, K, 0, 0L, prior = double(K), mu = double(K * p),
             sigma = double(K * p * p), inv = double(K * p * p), sc = double(K), integer(1), integer(1))
    lab <- .C("QDAtest", X, tr$mu, tr$inv, tr$sc, N_da, p, K, labels = integer(N_da))$labels
  })
  rec("qda", size, "quorvel (.C)", t_qda)
  t_lda <- best(function() {
    tr <- .C("LDAtrain", X, y, N_da, p, K, 0, 0L, prior = double(K), mu = double(K * p),
             sigma = double(p * p), coef = double(K * (p + 1)), integer(1))
    inv <- solve(matrix(tr$sigma, p))
    lab <- .C("QDAtest", X, tr$mu, rep(inv, each = K), log(tr$prior), N_da, p, K, labels = integer(N_da))$labels
  })
  rec("lda", size, "quorvel (.C)", t_lda)
}
f <- factor(y)
rec("qda", size, "MASS::qda", best(function() predict(qda(X, f), X)$class, 2L))
rec("lda", size, "MASS::lda", best(function() predict(lda(X, f), X)$class, 2L))
wbin(X, "da_X.bin"); writeBin(as.integer(y), file.path(dir, "da_y.bin"))
