# Whole fits as an R user calls them, one repetition per call (end_to_end.sh alternates them with
# the Python peer and tabulates). Usage:
#   Rscript end_to_end.R RLIB DATA_DIR OUT_TSV REP        the library's and mclust's rows of one repetition
#   Rscript end_to_end.R RLIB DATA_DIR OUT_TSV table      the table of every repetition in OUT_TSV
# Mixtures: gmm_fit(X, k = 1:6) and mclust::Mclust(X, G = 1:6, modelNames = "VVV") on N = 20000,
# p = 8 (four components of other shapes); HMMs: hmm_fit(X, k = 3, lengths =) on 20 sequences of
# 1000 steps, p = 4, written for end_to_end.py's peer (ten calls a repetition, their means). Every default is the function's own but
# `threads`, given (1 and 4) because the machine is shared.
args <- commandArgs(trailingOnly = TRUE)
rlib <- args[1]; dir <- args[2]; out <- args[3]; what <- args[4]

rows <- function(task, impl, threads, rep, seconds, starts = NA, iterations_s = NA, iterations = NA, k = NA) {
  cat(sprintf("%s\t%s\t%d\t%s\t%.4f\t%.4f\t%.4f\t%s\t%s\n", task, impl, threads, rep, seconds, starts, iterations_s,
              iterations, k), file = out, append = TRUE)
  cat(sprintf("  %-4s %-34s threads=%d rep %s: %.3f s%s\n", task, impl, threads, rep, seconds,
              if (is.na(starts)) "" else sprintf(" (starts %.3f s, iterations %.3f s, %s updates)", starts,
                                                   iterations_s, iterations)))
}

if (what == "table") {
  d <- read.delim(out, header = FALSE, col.names = c("task", "impl", "threads", "rep", "seconds", "starts",
                                                       "iter_s", "iterations", "k"), stringsAsFactors = FALSE)
  med <- function(x) stats::median(x)
  rng <- function(x) sprintf("%.3f [%.3f-%.3f]", med(x), min(x), max(x))
  cat(sprintf("\n%d repetitions\n\n", length(unique(d$rep))))
  cat("| task | implementation | threads | seconds, median [range] | peer / this | starts | other R-side work | updates | k chosen |\n")
  cat("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n")
  for (task in unique(d$task)) {
    t <- d[d$task == task, ]
    peer <- t[!grepl("^quorvel", t$impl), ]
    peer_med <- med(peer$seconds)
    for (key in unique(paste(t$impl, t$threads))) {
      r <- t[paste(t$impl, t$threads) == key, ]
      share <- function(x) if (all(is.na(x))) "" else sprintf("%.0f%% [%.0f-%.0f%%]", med(100 * x), min(100 * x), max(100 * x))
      cat(sprintf("| %s | %s | %d | %s | %s | %s | %s | %s | %s |\n", task, r$impl[1], r$threads[1], rng(r$seconds),
                  if (grepl("^quorvel", r$impl[1])) sprintf("%.2fx", peer_med / med(r$seconds)) else "",
                  share(r$starts / r$seconds), share((r$seconds - r$starts - r$iter_s) / r$seconds),
                  paste(unique(r$iterations), collapse = ", "), paste(unique(r$k), collapse = ", ")))
    }
  }
  quit(save = "no")
}

suppressPackageStartupMessages({ library(quorvel, lib.loc = rlib); library(mclust) })
rep <- what
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
elapsed <- function(expr) { gc(FALSE); t0 <- proc.time()[["elapsed"]]; v <- expr; list(v = v, s = proc.time()[["elapsed"]] - t0) }

# ---- Mixtures: N = 20000, p = 8, four components.
set.seed(20000)
N <- 20000L; p <- 8L; K0 <- 4L
centres <- matrix(rnorm(K0 * p, sd = 2.5), K0, p)
cl <- sample(K0, N, replace = TRUE, prob = c(0.4, 0.3, 0.2, 0.1))
X <- matrix(0, N, p)
for (k in seq_len(K0)) {
  L <- matrix(rnorm(p * p, sd = 0.4), p, p) + diag(p)  # a covariance L L' of its own per component
  rows_k <- which(cl == k)
  X[rows_k, ] <- sweep(matrix(rnorm(length(rows_k) * p), ncol = p) %*% t(L), 2, centres[k, ], `+`)
}
quorvel_run <- function(threads, control = quorvel_control()) {
  r <- elapsed(suppressWarnings(gmm_fit(X, k = 1:6, seed = 1, threads = threads, control = control),
                                classes = "quorvel_convergence_warning"))
  f <- r$v
  rows("gmm", if (identical(control$rule, "library")) "quorvel gmm_fit (rule = library)" else "quorvel gmm_fit",
       threads, rep, r$s, f$timing[["starts"]], f$timing[["iterations"]],
       paste(f$starts$iterations, collapse = "/"), f$k)
}
quorvel_run(1L)
r <- elapsed(Mclust(X, G = 1:6, modelNames = "VVV", verbose = FALSE))
rows("gmm", "mclust Mclust VVV", 1L, rep, r$s, k = r$v$G)
quorvel_run(4L)
quorvel_run(1L, quorvel_control(rule = "library"))

# ---- HMMs: 20 sequences of 1000 steps, p = 4, three states (the peer reads the same data).
set.seed(30000)
S <- 20L; T <- 1000L; p <- 4L; K <- 3L
A <- matrix(c(0.95, 0.03, 0.02, 0.04, 0.92, 0.04, 0.03, 0.05, 0.92), K, K, byrow = TRUE)
means <- rbind(c(0, 0, 0, 0), c(2, 1, -1, 0), c(-1, 2, 1, 2))
covs <- array(0, c(p, p, K))
for (k in seq_len(K)) { L <- matrix(rnorm(p * p, sd = 0.3), p, p) + diag(p); covs[, , k] <- L %*% t(L) }
m <- hmm_model(rep(1 / K, K), A, means, covs)
Y <- do.call(rbind, lapply(seq_len(S), function(s) simulate(m, T, seed = 100 + s)$x))
writeBin(as.double(t(Y)), file.path(dir, "hmm_Y.bin"))  # row-major for NumPy: S x T x p
# The call takes about 15 ms and a fit's own clock counts milliseconds, so each
# repetition makes `calls` calls in a row and reports their means (the first
# call of the process among them).
calls <- 10L
for (threads in c(1L, 4L)) {
  timing <- c(starts = 0, iterations = 0)
  r <- elapsed(for (i in seq_len(calls)) {
    f <- suppressWarnings(hmm_fit(Y, k = 3, lengths = rep(T, S), seed = 1, threads = threads),
                          classes = "quorvel_convergence_warning")
    timing <- timing + f$timing
  })
  rows("hmm", "quorvel hmm_fit", threads, rep, r$s / calls, timing[["starts"]] / calls,
       timing[["iterations"]] / calls, f$iterations, f$k)
}
