# The HMM host entries through .C, against mvtnorm densities and a log-space
# forward-backward and Baum-Welch update written here from the textbook formulas.
source("helper.R")
suppressPackageStartupMessages(library(mvtnorm))
tol_prob <- 1e-10   # posteriors and densities: the library works with scaled, not log, values
tol_update <- 1e-9  # one Baum-Welch update, after a few hundred more roundings

K <- 3L; p <- 2L
pi0 <- c(0.5, 0.3, 0.2)
A0 <- rbind(c(0.8, 0.15, 0.05), c(0.1, 0.7, 0.2), c(0.25, 0.05, 0.7))
mu0 <- rbind(c(-2, 0), c(1.5, 1), c(0.5, -2.5))
S0 <- list(matrix(c(1, 0.3, 0.3, 0.8), 2), matrix(c(0.6, -0.2, -0.2, 1.2), 2), diag(c(1.5, 0.5)))
sigma0 <- array(0, c(K, p, p)); for (k in 1:K) sigma0[k, , ] <- S0[[k]]

simulate_hmm <- function(T, seed) {
  set.seed(seed)
  s <- integer(T); s[1] <- sample(K, 1, prob = pi0)
  for (t in seq_len(T)[-1]) s[t] <- sample(K, 1, prob = A0[s[t - 1], ])
  t(sapply(s, function(k) rmvnorm(1, mu0[k, ], S0[[k]])))
}

logsumexp <- function(v) { m <- max(v); if (!is.finite(m)) return(m); m + log(sum(exp(v - m))) }

# Log-space forward-backward: log-likelihood, state posteriors, pairwise posteriors.
fb_log <- function(X, pi, A, mu, sigma) {
  T <- nrow(X); K <- length(pi)
  lB <- sapply(1:K, function(k) dmvnorm(X, mu[k, ], sigma[k, , ], log = TRUE))
  lB <- matrix(lB, T, K)
  la <- lb <- matrix(0, T, K)
  la[1, ] <- log(pi) + lB[1, ]
  for (t in seq_len(T)[-1]) for (j in 1:K) la[t, j] <- logsumexp(la[t - 1, ] + log(A[, j])) + lB[t, j]
  for (t in rev(seq_len(T - 1))) for (i in 1:K) lb[t, i] <- logsumexp(log(A[i, ]) + lB[t + 1, ] + lb[t + 1, ])
  LL <- logsumexp(la[T, ])
  xi <- array(0, c(max(T - 1, 0), K, K))
  for (t in seq_len(T - 1)) for (i in 1:K) for (j in 1:K)
    xi[t, i, j] <- exp(la[t, i] + log(A[i, j]) + lB[t + 1, j] + lb[t + 1, j] - LL)
  list(LL = LL, gamma = exp(la + lb - LL), xi = xi)
}

# One Baum-Welch update over several sequences, from the posteriors above.
bw_update <- function(seqs, pi, A, mu, sigma) {
  fbs <- lapply(seqs, fb_log, pi = pi, A = A, mu = mu, sigma = sigma)
  G <- do.call(rbind, lapply(fbs, `[[`, "gamma")); Xall <- do.call(rbind, seqs)
  first <- Reduce(`+`, lapply(fbs, function(f) f$gamma[1, ]))
  trans <- Reduce(`+`, lapply(fbs, function(f) apply(f$xi, c(2, 3), sum)))
  tot <- colSums(G)
  mu_new <- t(G) %*% Xall / tot
  sigma_new <- array(0, c(K, p, p))
  for (k in 1:K) {
    Xc <- sweep(Xall, 2, mu_new[k, ])
    sigma_new[k, , ] <- t(Xc) %*% (Xc * G[, k]) / tot[k]
  }
  list(pi = first / sum(first), A = trans / rowSums(trans), mu = mu_new, sigma = sigma_new)
}

hmm_fwbk <- function(X, pi, A, mu, sigma, alpha = NULL, xi = NULL, scale = NULL) {
  T <- nrow(X)
  if (is.null(alpha)) alpha <- double(T * K)
  if (is.null(xi)) xi <- double(max(T - 1, 0) * K * K)
  if (is.null(scale)) scale <- double(T)
  qv("HMMfwbkR", as.double(X), as.double(pi), as.double(A), as.double(mu), as.double(sigma),
     as.integer(T), K, p, alpha = alpha, beta = alpha, scale = scale, gamma = alpha, xi = xi,
     status = integer(1))
}

hmm_learn <- function(X, lengths, Xval = double(0), val_lengths = integer(0), max_iter = 1L,
                      min_iter = 0L, tol = 0, pi = pi0, A = A0, mu = mu0, sigma = sigma0) {
  qv("HMMlearnR", as.double(X), as.double(Xval), length(lengths), length(val_lengths),
     as.integer(lengths), as.integer(val_lengths), K, p, as.double(pi), as.double(A), as.double(mu),
     as.double(sigma), as.double(tol), Inf, as.integer(min_iter), as.integer(max_iter), 0L,
     pi_out = double(K), A_out = double(K * K), mu_out = double(K * p), sigma_out = double(K * p * p),
     status = integer(1))
}

X <- simulate_hmm(300, 7); T <- nrow(X)

# Emission densities: column k is state k, as mvtnorm computes it.
obs <- qv("HMMobsR", as.double(X), pi0, as.double(A0), as.double(mu0), as.double(sigma0),
          as.integer(T), K, p, B = double(T * K), status = integer(1), bad_state = integer(1))
want_B <- sapply(1:K, function(k) dmvnorm(X, mu0[k, ], S0[[k]]))
qv_check("HMMobsR succeeds", obs$status == 0L)
qv_check("HMMobsR densities match mvtnorm, column-major",
         isTRUE(all.equal(matrix(obs$B, T), want_B, tolerance = tol_prob)))

# A rejected second state: column 1 filled, columns 2 and 3 come back as passed.
bad_sigma <- sigma0; bad_sigma[2, , ] <- 0
given <- c(rep(-1, T), NaN, rep(c(-0, Inf), length.out = 2 * T - 1))
fail <- qv("HMMobsR", as.double(X), pi0, as.double(A0), as.double(mu0), as.double(bad_sigma),
           as.integer(T), K, p, B = given, status = integer(1), bad_state = integer(1))
qv_check("HMMobsR names the rejected state", fail$status == 1L && fail$bad_state == 2L)
qv_check("HMMobsR hands back the columns it did not compute",
         identical(fail$B[-(1:T)], given[-(1:T)]) &&
           isTRUE(all.equal(fail$B[1:T], want_B[, 1], tolerance = tol_prob)))

# Forward-backward on a simulated 3-state sequence, against the log-space recursions.
fb <- hmm_fwbk(X, pi0, A0, mu0, sigma0)
ref <- fb_log(X, pi0, A0, mu0, sigma0)
gam <- matrix(fb$gamma, T); xi <- array(fb$xi, c(T - 1, K, K))
qv_check("HMMfwbkR succeeds", fb$status == 0L)
qv_check("log-likelihood from the scale factors matches the log-space forward pass",
         isTRUE(all.equal(-sum(log(fb$scale)), ref$LL, tolerance = 1e-12)))
qv_check("state posteriors match", isTRUE(all.equal(gam, ref$gamma, tolerance = tol_prob)))
qv_check("pairwise posteriors match", isTRUE(all.equal(xi, ref$xi, tolerance = tol_prob)))
qv_check("posterior rows sum to 1", max(abs(rowSums(gam) - 1)) < 1e-13)
qv_check("pairwise posteriors summed over j are the state posteriors",
         max(abs(apply(xi, c(1, 2), sum) - gam[-T, ])) < 1e-13)
qv_check("scaled forward rows sum to 1", max(abs(rowSums(matrix(fb$alpha, T)) - 1)) < 1e-13)

# A zero-density step: status 2 and every output exactly as passed, scale included.
Xfar <- X[1:20, ]; Xfar[11, ] <- 1e3
marked <- c(NaN, -0, seq_len(20 * K - 2))
fz <- hmm_fwbk(Xfar, pi0, A0, mu0, sigma0, alpha = marked, xi = rev(seq_len(19 * K * K)) + 0.5,
               scale = -seq_len(20) + 0)
qv_check("zero density gives status 2", fz$status == 2L)
qv_check("status 2 leaves every output as passed",
         identical(fz$alpha, marked) && identical(fz$beta, marked) && identical(fz$gamma, marked) &&
           identical(fz$xi, rev(seq_len(19 * K * K)) + 0.5) && identical(fz$scale, -seq_len(20) + 0))

# One Baum-Welch update, including the host's cut of the stacked X (lengths 3 and 2:
# sequence 2 starts at row 4), against the textbook update.
for (lengths in list(c(3L, 2L), c(120L, 1L, 60L))) {
  Xs <- simulate_hmm(sum(lengths), sum(lengths))
  ends <- cumsum(lengths); seqs <- lapply(seq_along(lengths), function(s)
    Xs[(ends[s] - lengths[s] + 1):ends[s], , drop = FALSE])
  got <- hmm_learn(Xs, lengths)
  want <- bw_update(seqs, pi0, A0, mu0, sigma0)
  label <- paste0("lengths ", paste(lengths, collapse = ","), ": ")
  qv_check(paste0(label, "status 0"), got$status == 0L)
  qv_check(paste0(label, "pi"), isTRUE(all.equal(got$pi_out, want$pi, tolerance = tol_update)))
  qv_check(paste0(label, "A"), isTRUE(all.equal(matrix(got$A_out, K), want$A, tolerance = tol_update)))
  qv_check(paste0(label, "mu"), isTRUE(all.equal(matrix(got$mu_out, K), unname(want$mu), tolerance = tol_update)))
  qv_check(paste0(label, "sigma"), isTRUE(all.equal(array(got$sigma_out, c(K, p, p)), want$sigma,
                                                    tolerance = tol_update)))
}

# Refused lengths: status 3 and the starting model written back.
r3 <- hmm_learn(X[1:5, ], c(5L, 0L))
qv_check("a zero length gives status 3 with the starting model",
         r3$status == 3L && identical(r3$pi_out, pi0) && identical(r3$A_out, as.double(A0)) &&
           identical(r3$mu_out, as.double(mu0)) && identical(r3$sigma_out, as.double(sigma0)))

# Printed lines, from a child process. With an empty validation vector and
# nseq_val = 0 the entry runs without validation: no validation lines.
data_file <- tempfile(fileext = ".rds")
saveRDS(list(X = X[1:100, ], V = simulate_hmm(50, 99), pi = pi0, A = A0, mu = mu0, sigma = sigma0), data_file)
child <- function(val) qv_child_output(c(
  sprintf("d <- readRDS(%s)", deparse(data_file)),
  sprintf("val <- %s", val),
  "V <- if (val) d$V else double(0); nv <- if (val) 1L else 0L; vl <- if (val) 50L else integer(0)",
  "r <- .C('HMMlearnR', as.double(d$X), as.double(V), 1L, nv, 100L, vl, 3L, 2L, d$pi,",
  "  as.double(d$A), as.double(d$mu), as.double(d$sigma), 0, Inf, 0L, 3L, 3L,",
  "  pi_out = double(3), A_out = double(9), mu_out = double(6), sigma_out = double(12),",
  "  status = integer(1), NAOK = TRUE)",
  sprintf("saveRDS(r, %s)", deparse(sub(".rds$", paste0("-", val, "-out.rds"), data_file)))))
plain <- child("FALSE")
with_val <- child("TRUE")
fit <- readRDS(sub(".rds$", "-FALSE-out.rds", data_file))
final <- hmm_fwbk(X[1:100, ], fit$pi_out, matrix(fit$A_out, K), matrix(fit$mu_out, K),
                  array(fit$sigma_out, c(K, p, p)))
qv_check("debug 3 with the cap at 3: start line, iterations 0 to 3, final line",
         length(plain) == 6L && plain[1] == "Currently running C version of the HMM.learn code" &&
           identical(sub(" is .*", "", plain[2:5]), paste("Log likelihood at iteration", 0:3)) &&
           plain[6] == sprintf("Final log-likelihood after 3 iterations is %f", -sum(log(final$scale))))
qv_check("an empty validation set prints no validation line", !any(grepl("Validation", plain)))
qv_check("a validation set prints a validation line per iteration",
         sum(grepl("^Validation log-likelihood: ", with_val)) >= 2L)
unlink(c(data_file, sub(".rds$", "-FALSE-out.rds", data_file), sub(".rds$", "-TRUE-out.rds", data_file)))
qv_done()
