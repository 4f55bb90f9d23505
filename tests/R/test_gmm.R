# GMMrespR and GMMlearnR through .C, against mvtnorm and mclust, with printed lines from a child Rscript.
source("helper.R")
suppressPackageStartupMessages({ library(mvtnorm); library(mclust) })

rel_err <- function(got, want) max(abs(got - want) / pmax(abs(want), .Machine$double.xmin))
tol_density <- 1e-12  # the same formula, evaluated by inverse instead of Cholesky
tol_em <- 1e-10       # one E-step or M-step from the same start, different summation

# Library layout of covariances: K x p x p, component index fastest.
to_lib <- function(sigma_ppk) aperm(sigma_ppk, c(3, 1, 2))

resp_call <- function(X, mu, sigma_kpp, pi, resp = double(nrow(X) * nrow(mu))) {
  N <- nrow(X); K <- nrow(mu)
  qv("GMMrespR", as.double(X), as.double(mu), as.double(sigma_kpp), pi = as.double(pi),
     as.integer(N), as.integer(ncol(X)), as.integer(K), resp = as.double(resp),
     logdens = double(N), status = integer(1), flags = integer(max(N, 1)))
}

learn_call <- function(X, Xval, Nval, mu, sigma_kpp, pi, lambda = 0, tol = 0, LLstop = Inf,
                       min_iter = 0L, max_iter = 0L, debug = 0L) {
  K <- nrow(mu); p <- ncol(X)
  qv("GMMlearnR", as.double(X), as.double(Xval), as.integer(nrow(X)), as.integer(Nval),
     as.integer(K), as.integer(p), as.double(mu), as.double(sigma_kpp), as.double(pi),
     as.double(lambda), as.double(tol), as.double(LLstop), as.integer(min_iter),
     as.integer(max_iter), as.integer(debug), pi_out = double(K), mu_out = double(K * p),
     sigma_out = double(K * p * p), status = integer(1))
}

# ---- Responsibilities --------------------------------------------------------
X <- rbind(c(0, 0), c(1, 2), c(-1, 0.5), c(3, -1)); mu <- rbind(c(0, 0), c(1, 1))
N <- nrow(X); p <- ncol(X); K <- nrow(mu)
sigma <- array(0, c(K, p, p)); sigma[1, , ] <- diag(p); sigma[2, , ] <- matrix(c(2, .5, .5, 1), p)
r <- resp_call(X, mu, sigma, c(2, 6))
w <- sapply(1:K, function(k) dmvnorm(X, mu[k, ], sigma[k, , ])) %*% diag(c(0.25, 0.75))
qv_check("resp: status 0 and weights rescaled to (0.25, 0.75)",
         r$status == 0L && identical(r$pi, c(0.25, 0.75)))
qv_check("resp: column-major N x K (point i, component k at i + k*N) agrees with mvtnorm",
         rel_err(matrix(r$resp, N, K), w / rowSums(w)) < tol_density)
qv_check("resp: logdens is the log mixture density", rel_err(r$logdens, log(rowSums(w))) < tol_density)

# With K = 1 the log density is dmvnorm's: against mvtnorm in dimensions 1 to 16.
set.seed(42)
worst <- 0
for (p1 in 1:16) {
  A <- matrix(rnorm(p1 * p1), p1)
  S <- crossprod(A) / p1 + diag(p1)  # well conditioned
  m1 <- rnorm(p1)
  Xd <- sweep(matrix(rnorm(20 * p1), 20) %*% chol(S), 2, m1, "+")
  r1 <- resp_call(Xd, matrix(m1, 1), array(S, c(1, p1, p1)), 1)
  if (r1$status != 0L || any(r1$resp != 1)) worst <- Inf
  worst <- max(worst, rel_err(exp(r1$logdens), dmvnorm(Xd, m1, S)))
}
qv_check("resp, K = 1: densities agree with mvtnorm::dmvnorm for p = 1..16", worst < tol_density)

# A rejected covariance (component 2 all zeros): status 1, flags[1] = 2, resp as passed.
bad <- sigma; bad[2, , ] <- 0
passed <- c(-0.0, NaN, 3, Inf, 5, 6, 7, 8)
rb <- resp_call(X, mu, bad, c(1, 1), resp = passed)
qv_check("resp, rejected covariance: status 1 naming component 2",
         rb$status == 1L && rb$flags[1] == 2L && all(rb$flags[-1] == 0L))
qv_check("resp, rejected covariance: resp comes back exactly as passed", identical(rb$resp, passed) &&
           identical(1 / rb$resp[1], -Inf) && all(rb$logdens == 0))

# A point far from every component: its row zeros, flag 1, logdens -Inf, status 2.
rf <- resp_call(rbind(X, c(1e4, 0)), mu, sigma, c(1, 1))
Nf <- N + 1L
qv_check("resp, far point: status 2, flagged, zero row, -Inf", rf$status == 2L &&
           identical(rf$flags, c(rep(0L, N), 1L)) && all(matrix(rf$resp, Nf)[Nf, ] == 0) &&
           rf$logdens[Nf] == -Inf && all(is.finite(rf$logdens[1:N])))

# ---- One E-step and one M-step against mclust on faithful -------------------------
Xf <- as.matrix(faithful); Nf <- nrow(Xf); K <- 2L; p <- 2L
pro <- c(0.4, 0.6); mean_pk <- cbind(c(2, 55), c(4.5, 80))
sig <- array(0, c(p, p, K)); sig[, , 1] <- matrix(c(0.5, 2, 2, 40), 2); sig[, , 2] <- matrix(c(0.3, 1, 1, 35), 2)
chol_sig <- sig; for (k in 1:K) chol_sig[, , k] <- chol(sig[, , k])
par0 <- list(pro = pro, mean = mean_pk,
             variance = list(modelName = "VVV", d = p, G = K, sigma = sig, cholsigma = chol_sig))
e0 <- estep(data = Xf, modelName = "VVV", parameters = par0)
m1 <- mstep(data = Xf, modelName = "VVV", z = e0$z)$parameters

re <- resp_call(Xf, t(mean_pk), to_lib(sig), pro)
qv_check("faithful: one E-step agrees with mclust::estep (responsibilities)",
         re$status == 0L && rel_err(matrix(re$resp, Nf), unname(e0$z)) < tol_em)
qv_check("faithful: one E-step agrees with mclust::estep (log-likelihood)",
         rel_err(sum(re$logdens), e0$loglik) < tol_em)

# A cap of one: one M-step, then the E-step that scores it, and the stop.
rl <- learn_call(Xf, double(0), 0L, t(mean_pk), to_lib(sig), pro, max_iter = 1L)
qv_check("faithful: one M-step agrees with mclust::mstep (weights, means, covariances)",
         rl$status == 0L && rel_err(rl$pi_out, m1$pro) < tol_em &&
           rel_err(matrix(rl$mu_out, K), t(unname(m1$mean))) < tol_em &&
           rel_err(array(rl$sigma_out, c(K, p, p)), to_lib(unname(m1$variance$sigma))) < tol_em)

# No validation from R is a zero-length Xval with Nval = 0; Nval alone decides, so
# validation points passed with a count of 0 are ignored.
Xv <- Xf[seq(1, Nf, by = 9), ]
nov <- learn_call(Xf, double(0), 0L, t(mean_pk), to_lib(sig), pro, min_iter = 2L, max_iter = 8L)
ign <- learn_call(Xf, Xv, 0L, t(mean_pk), to_lib(sig), pro, min_iter = 2L, max_iter = 8L)
qv_check("learn: a zero-length Xval with Nval = 0 equals validation points with Nval = 0",
         identical(nov[16:19], ign[16:19]) && nov$status == 0L)
val <- learn_call(Xf, Xv, nrow(Xv), t(mean_pk), to_lib(sig), pro, min_iter = 2L, max_iter = 8L)
qv_check("learn: the same points with their count run validation", val$status == 0L &&
           !identical(val[16:18], nov[16:18]))

# ---- Printed lines (printf bypasses capture.output: a child Rscript reads them) ----
worked <- c(
  "r <- .C('GMMlearnR', c(0, 4), double(0), 2L, 0L, 1L, 1L, 0, 1, 1, LAMBDA, 0, 0, 0L, 0L, 3L,",
  "        pi = double(1), mu = double(1), sigma = double(1), status = integer(1))",
  "cat(sprintf('%.17g %.17g %.17g %d\\n', r$pi, r$mu, r$sigma, r$status))")
out0 <- qv_child_output(sub("LAMBDA", "0", worked))
qv_check("worked example: points 0 and 4, debug 3, exact lines, mu 2, sigma 4", identical(out0, c(
  "Currently running C version of the GMM.learn code",
  "Log likelihood at iteration 0 is -9.837877",
  "Log likelihood at iteration 1 is -4.224171",
  "Final log likelihood after 1 iterations is -4.224171",
  "1 2 4 0")))
out5 <- qv_child_output(sub("LAMBDA", "0.5", worked))
qv_check("worked example with lambda 0.5: sigma 2.5, final log-likelihood -4.354168",
         identical(tail(out5, 2), c("Final log likelihood after 1 iterations is -4.354168", "1 2 2.5 0")))

# Validation stop with debug 1: three lines, the first two one iteration behind the third.
vs <- qv_child_output(c(
  "X <- as.matrix(faithful); Xv <- X[seq(1, nrow(X), by = 9), ]",
  "s <- array(c(0.5, 0.3, 2, 1, 2, 1, 40, 35), c(2, 2, 2))",
  "r <- .C('GMMlearnR', as.double(X), as.double(Xv), nrow(X), nrow(Xv), 2L, 2L, c(2, 4.5, 55, 80),",
  "        s, c(0.4, 0.6), 0, 0, Inf, 0L, 200L, 1L, double(2), double(4), double(8), integer(1),",
  "        NAOK = TRUE)"))
m <- regmatches(vs, regexpr("[0-9]+ iterations", vs))
qv_check("validation stop prints its three lines", length(vs) == 4L &&
           grepl("^Final log likelihood of training data after [0-9]+ iterations is -[0-9.]+$", vs[2]) &&
           grepl("^Validation log likelihood: -[0-9.]+$", vs[3]) &&
           grepl("^Final log likelihood after [0-9]+ iterations is -[0-9.]+$", vs[4]) &&
           as.integer(sub(" .*", "", m[2])) == as.integer(sub(" .*", "", m[1])) + 1L &&
           sub(".* is ", "", vs[2]) == sub(".* is ", "", vs[4]))
# The stop at iteration t returns the parameters of t - 1 M-steps: a plain cap of
# t - 1 gives them too, up to the extra rescaling of the weights by validation passes.
t_stop <- as.integer(sub(" .*", "", m[2]))
vr <- learn_call(Xf, Xv, nrow(Xv), t(mean_pk), to_lib(sig), pro, max_iter = 200L)
cap <- learn_call(Xf, double(0), 0L, t(mean_pk), to_lib(sig), pro, max_iter = t_stop - 1L)
qv_check("validation stop rolls back to the parameters of the previous iteration",
         vr$status == 0L && t_stop >= 2L && rel_err(vr$pi_out, cap$pi_out) < 1e-14 &&
           identical(vr$mu_out, cap$mu_out) && identical(vr$sigma_out, cap$sigma_out))
qv_done()
