# Whether two builds of the package fit the same models, bit for bit (identical()).
#   Rscript bench/same_fits.R RLIB OUT.rds     fits a set of models with the package in RLIB, saved
#   Rscript bench/same_fits.R compare A.rds B.rds   one line per model: identical or not
# The set: the end-to-end mixture data with k = 1:6 (one thread), with case weights, diag and
# spherical families on 3 threads; validation data and two starts; missing values; tied and diag
# families with shrinkage; ICL; HMMs with validation, families, sequence weights, Poisson and
# mixture emissions; the k-means itself for k = 2..9, weighted and not; an input error's classes.
# The timings and the call are dropped.
args <- commandArgs(trailingOnly = TRUE)
if (identical(args[1], "compare")) {
  a <- readRDS(args[2]); b <- readRDS(args[3])
  for (n in names(a)) cat(sprintf("%-6s %s\n", n, if (identical(a[[n]], b[[n]])) "identical" else "DIFFERENT"))
  quit(save = "no", status = if (all(mapply(identical, a, b[names(a)]))) 0 else 1)
}
suppressPackageStartupMessages(library(quorvel, lib.loc = args[1]))
strip <- function(o) { o$timing <- NULL; o$call <- NULL; o }
set.seed(20000)
N <- 20000L; p <- 8L; K0 <- 4L
centres <- matrix(rnorm(K0 * p, sd = 2.5), K0, p)
cl <- sample(K0, N, replace = TRUE, prob = c(0.4, 0.3, 0.2, 0.1))
X <- matrix(0, N, p)
for (k in seq_len(K0)) {
  L <- matrix(rnorm(p * p, sd = 0.4), p, p) + diag(p)
  rows_k <- which(cl == k)
  X[rows_k, ] <- sweep(matrix(rnorm(length(rows_k) * p), ncol = p) %*% t(L), 2, centres[k, ], `+`)
}
r <- list()
r$f <- strip(gmm_fit(X, k = 1:6, seed = 1, threads = 1L))
r$fw <- strip(gmm_fit(X, k = 2:4, seed = 2, threads = 1L, weights = rep(c(1, 2), N / 2)))
r$fd <- strip(gmm_fit(X, k = 2:5, seed = 3, threads = 3L, covariance = c("diag", "spherical")))
r$km <- lapply(2:9, function(K) { set.seed(K); quorvel:::qv_kmeans(X, K, threads = 1L) })
r$kw <- lapply(2:9, function(K) { set.seed(K); quorvel:::qv_kmeans_weighted(X, K, w = (seq_len(N) %% 3) + 0.5, threads = 2L) })
set.seed(5); Z <- rbind(matrix(rnorm(3000), 1000, 3), matrix(rnorm(3000, 3), 1000, 3))
Zm <- Z; Zm[sample(length(Zm), 200)] <- NA
V <- Z[sample(2000, 300), ] + rnorm(900, sd = 0.1)
r$val <- strip(gmm_fit(Z, k = 1:4, seed = 1, validation = V, n_init = 2))
r$miss <- strip(suppressMessages(gmm_fit(Zm, k = 2:3, seed = 2)))
r$fam <- strip(gmm_fit(Z, k = 2:3, seed = 3, covariance = c("full", "tied", "diag"), shrinkage = 0.1))
r$icl <- strip(gmm_fit(Z, k = 1:3, seed = 4, criterion = "ICL"))
r$hval <- strip(hmm_fit(Z, k = 2:3, lengths = rep(500, 4), seed = 5, validation = list(x = V, lengths = 300)))
r$hfam <- strip(hmm_fit(Z, k = 2, lengths = rep(500, 4), seed = 6, covariance = c("diag", "spherical")))
r$hw <- strip(hmm_fit(Z, k = 2, lengths = rep(500, 4), seed = 7, weights = c(1, 2, 1, 3)))
r$pois <- strip(hmm_fit(matrix(rpois(2000, 3), 1000, 2), k = 2, seed = 8, emission = "poisson"))
r$mix <- strip(hmm_fit(Z, k = 2, lengths = rep(500, 4), seed = 9, emission = "mixture", components = 2))
r$err <- tryCatch(gmm_fit(cbind(rep(1:2, 10), rep(c(5, 7), 10)), k = 3, seed = 1), error = function(e) class(e))
saveRDS(r, args[2])
