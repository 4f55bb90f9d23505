# Points and sequences far from every component: the library's linear-space
# totals underflow there, and the package answers those (and only those) in
# log space. References are plain-R log-sum-exps of mvtnorm's log densities.

# log sum_k exp(v_k), row by row.
r_lse <- function(v) {
  m <- apply(v, 1, max)
  m + log(rowSums(exp(v - m)))
}

# Weighted log densities of a mixture, N x K.
r_log_weighted <- function(x, weights, means, covs) {
  matrix(sapply(seq_along(weights), function(k) {
    log(weights[k]) + mvtnorm::dmvnorm(x, means[k, ], covs[, , k], log = TRUE)
  }), nrow(x))
}

# The library's entry on the same points: its bits for the rows that do not underflow.
library_resp <- function(x, m) {
  N <- nrow(x); p <- ncol(x); K <- m$k
  .C("GMMrespR", as.double(x), as.double(m$means), as.double(aperm(m$covariances, c(3, 1, 2))),
     as.double(m$weights), as.integer(N), as.integer(p), as.integer(K), resp = double(N * K),
     logdens = double(N), status = integer(1), flags = integer(N), NAOK = TRUE, PACKAGE = "quorvel")
}

test_that("a point far from every component gets its log density, posteriors and class in log space", {
  skip_if_not(has_pkg("mvtnorm"))
  fit <- gmm_fit(faithful, k = 2, seed = 1)
  far <- data.frame(eruptions = c(100, -40, 3), waiting = c(1000, 70, 400))
  p <- predict(fit, far, type = "all")
  ref <- r_log_weighted(as.matrix(far), fit$weights, fit$means, fit$covariances)
  expect_true(all(is.finite(p$logdens)))
  expect_equal(p$logdens, r_lse(ref), tolerance = 1e-10)
  expect_equal(unname(p$posterior), exp(ref - r_lse(ref)), tolerance = 1e-10)
  expect_equal(unname(rowSums(p$posterior)), rep(1, 3), tolerance = 1e-15)
  expect_identical(p$class, max.col(ref, "first"))
  # The library alone has no answer for them.
  lib <- library_resp(as.matrix(far), fit)
  expect_true(all(lib$logdens == -Inf))
})

test_that("only the rows whose total underflows change; every other row keeps the library's bits", {
  # The exported routines take the C library's exp and log; the package does under this option.
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  skip_if_not(has_pkg("mvtnorm"))
  set.seed(3)
  m <- gmm_model(c(0.3, 0.7), rbind(c(0, 0, 0), c(4, 1, -2)),
                 array(c(diag(3), crossprod(matrix(rnorm(9), 3)) + diag(3)), c(3, 3, 2)))
  x <- matrix(rnorm(300 * 3), 300, 3)
  # Rows spread over several chunks of the library's kernels and several
  # groups of eight far points: far out (total zero), subnormal totals, and
  # normal totals just above DBL_MIN.
  far_rows <- c(3, 9, 10, 64, 65, 66, 70, 100, 128, 129, 200, 250, 299, 300)
  x[far_rows, ] <- x[far_rows, ] * 400
  # A log density near -744 is a subnormal total (precision lost), near -700 a normal one.
  edge <- function(target) {
    uniroot(function(s) r_lse(r_log_weighted(rbind(c(s, 0, 0)), m$weights, m$means, m$covariances)) - target,
            c(0, 100))$root
  }
  x[20, ] <- c(edge(-744), 0, 0)
  x[21, ] <- c(edge(-730), 0, 0)
  x[22, ] <- c(edge(-700), 0, 0)
  lib <- library_resp(x, m)
  under <- which(lib$logdens <= log(.Machine$double.xmin))
  expect_true(all(c(far_rows, 20, 21) %in% under))
  expect_false(22 %in% under)
  p <- predict(m, x)
  keep <- setdiff(seq_len(300), under)
  expect_identical(p$logdens[keep], lib$logdens[keep])
  expect_identical(unname(p$posterior[keep, ]), matrix(lib$resp, 300, 2)[keep, ])
  ref <- r_log_weighted(x, m$weights, m$means, m$covariances)
  expect_equal(p$logdens[under], r_lse(ref)[under], tolerance = 1e-10)
  expect_equal(unname(p$posterior[under, ]), exp(ref - r_lse(ref))[under, ], tolerance = 1e-10)
  # The subnormal total's logarithm had lost digits; the log-space answer has not.
  expect_gt(abs(lib$logdens[20] - r_lse(ref)[20]) / 744, 1e-10)
  expect_lt(abs(p$logdens[20] - r_lse(ref)[20]) / 744, 1e-13)
  expect_identical(p$class, max.col(ref, "first"))
})

test_that("a point whose every log density overflows too stays unanswered", {
  m <- gmm_model(1, matrix(0, 1, 2), diag(2))
  p <- predict(m, rbind(c(0, 0), c(1e3, 1e3), c(1e200, 1e200)))
  expect_equal(p$posterior[1, ], c(comp1 = 1))
  expect_equal(p$logdens[2], -1e6 - log(2 * pi), tolerance = 1e-14)
  expect_identical(p$class[2], 1L)
  expect_true(is.na(p$posterior[3, 1]))
  expect_identical(p$logdens[3], -Inf)
  expect_true(is.na(p$class[3]))
})

test_that("QDA and LDA posteriors of far observations agree with MASS", {
  skip_if_not(has_pkg("MASS"))
  X <- as.matrix(iris[, 1:4])
  q <- qda_fit(Species ~ ., iris)
  mq <- MASS::qda(Species ~ ., iris)
  far <- data.frame(Sepal.Length = c(100, 5, 30), Sepal.Width = c(3, 60, -20), Petal.Length = c(1, 2, 40),
                    Petal.Width = c(1, 0.5, 3))
  expect_silent(pq <- predict(q, far))
  expect_equal(unname(pq$posterior), unname(predict(mq, far)$posterior), tolerance = 1e-10)
  expect_identical(pq$class, predict(mq, far)$class)
  # Far along a direction the LDA rule does not see (orthogonal, in the
  # pooled metric, to every difference of class means), the LDA posteriors
  # stay those of the middle point, while every density underflows.
  l <- lda_fit(Species ~ ., iris)
  ml <- MASS::lda(Species ~ ., iris)
  D <- t(l$means[-1, ] - l$means[rep(1, 2), ]) # p x 2
  W <- solve(l$covariance, D)
  v <- qr.Q(qr(W), complete = TRUE)[, 3]
  centre <- colMeans(l$means[2:3, ])  # between versicolor and virginica
  pts <- rbind(centre, centre + 60 * v, centre - 90 * v)
  colnames(pts) <- colnames(X)
  pl <- predict(l, as.data.frame(pts))
  expect_equal(unname(pl$posterior), unname(predict(ml, as.data.frame(pts))$posterior), tolerance = 1e-10)
  expect_equal(unname(pl$posterior[2, ]), unname(pl$posterior[1, ]), tolerance = 1e-9)
  expect_gt(min(pl$posterior[2, 2:3]), 0.1)
})

# A plain-R forward-backward in log space for one sequence of log densities L.
r_log_forward_backward <- function(L, pi, A) {
  T <- nrow(L); K <- ncol(L)
  lse <- function(v) { m <- max(v); if (m == -Inf) m else m + log(sum(exp(v - m))) }
  la <- matrix(0, T, K); lb <- matrix(0, T, K)
  la[1, ] <- log(pi) + L[1, ]
  for (t in seq_len(T)[-1]) for (j in 1:K) la[t, j] <- lse(la[t - 1, ] + log(A[, j])) + L[t, j]
  for (t in rev(seq_len(T - 1))) for (i in 1:K) lb[t, i] <- lse(log(A[i, ]) + L[t + 1, ] + lb[t + 1, ])
  ll <- lse(la[T, ])
  xi <- array(0, c(T - 1, K, K))
  for (t in seq_len(T - 1)) xi[t, , ] <- exp(outer(la[t, ], L[t + 1, ] + lb[t + 1, ], `+`) + log(A) - ll)
  list(loglik = ll, gamma = exp(la + lb - ll), xi = xi)
}

r_log_viterbi <- function(L, pi, A) {
  T <- nrow(L); K <- ncol(L)
  delta <- log(pi) + L[1, ]; from <- matrix(0L, T, K)
  for (t in seq_len(T)[-1]) {
    s <- delta + log(A)  # s[i, j]
    from[t, ] <- apply(s, 2, which.max)
    delta <- apply(s, 2, max) + L[t, ]
  }
  path <- integer(T); path[T] <- which.max(delta)
  for (t in rev(seq_len(T - 1))) path[t] <- from[t + 1, path[t + 1]]
  path
}

test_that("an HMM sequence with an outlying step is decoded, scored and given posteriors in log space", {
  skip_if_not(has_pkg("mvtnorm"))
  m <- hmm_model(c(0.6, 0.4), rbind(c(0.8, 0.2), c(0.3, 0.7)), means = rbind(c(0, 0), c(3, 1)),
                 covariances = array(c(1, 0.3, 0.3, 1, 2, -0.4, -0.4, 0.5), c(2, 2, 2)))
  set.seed(8)
  normal <- simulate(m, 60, seed = 4)$x
  odd <- simulate(m, 12, seed = 5)$x
  odd[5, ] <- c(400, -300)    # every density underflows to zero
  odd[9, ] <- c(-30, 25)      # a subnormal forward total
  x <- rbind(normal, odd)
  lengths <- c(60, 12)
  L <- sapply(1:2, function(k) mvtnorm::dmvnorm(odd, m$means[k, ], m$covariances[, , k], log = TRUE))
  ref <- r_log_forward_backward(L, m$init_probs, m$transitions)
  post <- hmm_posterior(m, x, lengths, pairwise = TRUE)
  expect_true(is.finite(post$loglik[2]))
  expect_equal(post$loglik[2], ref$loglik, tolerance = 1e-10)
  expect_equal(unname(post$posterior[61:72, ]), ref$gamma, tolerance = 1e-10)
  expect_equal(unname(rowSums(post$posterior)), rep(1, 72), tolerance = 1e-14)
  expect_equal(unname(post$pairwise[60:70, , ]), ref$xi, tolerance = 1e-10)
  expect_equal(as.numeric(logLik(m, x, lengths)), sum(post$loglik), tolerance = 1e-14)
  expect_identical(hmm_decode(m, x, lengths)[61:72], r_log_viterbi(L, m$init_probs, m$transitions))
  expect_identical(predict(m, x, lengths), hmm_decode(m, x, lengths))
  expect_identical(hmm_decode(m, x, lengths, method = "posterior")[61:72], max.col(ref$gamma, "first"))
  # The ordinary sequence keeps the library's bits.
  alone <- hmm_posterior(m, normal, pairwise = TRUE)
  expect_identical(post$posterior[1:60, ], alone$posterior)
  expect_identical(post$pairwise[1:59, , ], alone$pairwise)
  expect_identical(post$loglik[1], alone$loglik)
  expect_identical(hmm_decode(m, x, lengths)[1:60], hmm_decode(m, normal))
  lib <- .C("HMMfwbkR", as.double(normal), as.double(m$init_probs), as.double(m$transitions),
            as.double(m$means), as.double(aperm(m$covariances, c(3, 1, 2))), 60L, 2L, 2L,
            alpha = double(120), beta = double(120), scale = double(60), gamma = double(120),
            xi = double(59 * 4), status = integer(1), PACKAGE = "quorvel")
  # The exported entry's bits, which the package's are under the C library's exp and log and LAPACK.
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  expect_identical(unname(hmm_posterior(m, normal, pairwise = TRUE)$posterior), matrix(lib$gamma, 60, 2))
})

test_that("log emission densities match mvtnorm's and stay finite where the densities underflow", {
  skip_if_not(has_pkg("mvtnorm"))
  m <- hmm_model(c(0.5, 0.5), diag(2), means = rbind(c(0, 0), c(3, 1)),
                 covariances = array(c(1, 0.3, 0.3, 1, 2, -0.4, -0.4, 0.5), c(2, 2, 2)))
  x <- rbind(c(0.1, 0.2), c(500, 10), c(-3, 2))
  L <- hmm_emissions(m, x, log = TRUE)
  ref <- sapply(1:2, function(k) mvtnorm::dmvnorm(x, m$means[k, ], m$covariances[, , k], log = TRUE))
  expect_equal(unname(L), ref, tolerance = 1e-12)
  expect_identical(dimnames(L), dimnames(hmm_emissions(m, x)))
  expect_true(all(hmm_emissions(m, x)[2, ] == 0))
  expect_input_error(hmm_emissions(m, x, log = NA), "`log` must be TRUE or FALSE")
})

test_that("an observation whose every log density overflows is still an error naming it", {
  m <- hmm_model(c(1, 0), diag(2), means = c(0, 40), covariances = c(1, 1))
  x <- c(0.1, 0.3, 1e200, 0.2)
  err <- expect_error(hmm_posterior(m, x, lengths = c(2, 2)), class = "quorvel_zero_density")
  expect_s3_class(err, "quorvel_status_error")
  expect_identical(c(err$status, err$sequence, err$step), c(2L, 2L, 1L))
  expect_match(conditionMessage(err), "observation 3 (sequence 2, step 1) is so far from every state", fixed = TRUE)
  expect_error(hmm_decode(m, x), class = "quorvel_zero_density")
  expect_warning(ll <- logLik(m, x), "log-likelihood is -Inf")
  expect_identical(as.numeric(ll), -Inf)
})

test_that("fitting keeps its classed error when the learner meets a zero density", {
  x <- as.matrix(faithful)
  st <- list(weights = c(0.5, 0.5), means = rbind(c(1e4, 1e4), c(-1e4, 1e4)),
             covariances = array(diag(2) * 1e-2, c(2, 2, 2)))
  expect_error(gmm_fit(x, init = st), class = "quorvel_zero_density")
})
