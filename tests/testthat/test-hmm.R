# Hidden Markov models through the R interface, against computations written
# here from the textbook formulas and against mvtnorm's densities.

tol_fit <- 1e-8    # Baum-Welch after a fixed number of iterations, different summation orders
tol_pass <- 1e-10  # one forward-backward pass

three_state <- function() {
  hmm_model(init_probs = c(0.5, 0.3, 0.2),
            transitions = rbind(c(0.90, 0.06, 0.04), c(0.05, 0.85, 0.10), c(0.08, 0.07, 0.85)),
            means = rbind(c(-3, 0), c(2, 2), c(1, -3)),
            covariances = array(c(1, 0.3, 0.3, 0.8, 0.6, -0.2, -0.2, 1.2, 1.5, 0, 0, 0.5), c(2, 2, 3)))
}

emission_matrix <- function(model, x) {
  sapply(seq_len(model$k), function(k) mvtnorm::dmvnorm(x, model$means[k, ], model$covariances[, , k]))
}

# Rabiner's scaled forward-backward for one sequence: the scale factors are
# the forward sums themselves, the convention opposite to the library's.
r_forward_backward <- function(x, pi, A, means, covs) {
  T <- nrow(x); K <- length(pi)
  B <- matrix(sapply(seq_len(K), function(k) mvtnorm::dmvnorm(x, means[k, ], covs[, , k])), T, K)
  alpha <- matrix(0, T, K); cs <- numeric(T)
  a <- pi * B[1, ]
  cs[1] <- sum(a); alpha[1, ] <- a / cs[1]
  for (t in seq_len(T)[-1]) {
    a <- drop(alpha[t - 1, ] %*% A) * B[t, ]
    cs[t] <- sum(a); alpha[t, ] <- a / cs[t]
  }
  beta <- matrix(1, T, K)
  for (t in rev(seq_len(T - 1))) beta[t, ] <- drop(A %*% (B[t + 1, ] * beta[t + 1, ])) / cs[t + 1]
  xi <- array(0, c(T - 1, K, K))
  for (t in seq_len(T - 1)) xi[t, , ] <- outer(alpha[t, ], B[t + 1, ] * beta[t + 1, ]) * A / cs[t + 1]
  list(loglik = sum(log(cs)), gamma = alpha * beta, xi = xi)
}

# One Baum-Welch update over several sequences.
r_baum_welch_step <- function(seqs, par) {
  fb <- lapply(seqs, function(x) r_forward_backward(x, par$pi, par$A, par$means, par$covs))
  K <- length(par$pi)
  first <- Reduce(`+`, lapply(fb, function(f) f$gamma[1, ]))
  trans <- Reduce(`+`, lapply(fb, function(f) apply(f$xi, c(2, 3), sum)))
  G <- do.call(rbind, lapply(fb, `[[`, "gamma"))
  X <- do.call(rbind, seqs)
  means <- crossprod(G, X) / colSums(G)
  covs <- array(0, c(ncol(X), ncol(X), K))
  for (k in seq_len(K)) {
    Xc <- sweep(X, 2, means[k, ])
    covs[, , k] <- crossprod(Xc * G[, k], Xc) / sum(G[, k])
  }
  list(pi = first / sum(first), A = trans / rowSums(trans), means = means, covs = covs,
       loglik = sum(vapply(fb, `[[`, numeric(1), "loglik")))
}

r_loglik <- function(seqs, par) {
  sum(vapply(seqs, function(x) r_forward_backward(x, par$pi, par$A, par$means, par$covs)$loglik, numeric(1)))
}

split_rows <- function(x, lengths) {
  ends <- cumsum(lengths)
  lapply(seq_along(lengths), function(s) x[(ends[s] - lengths[s] + 1):ends[s], , drop = FALSE])
}

# Stacks (T - 1) x K x K arrays row after row, as the pairwise posteriors of sequences.
abind_rows <- function(arrays) {
  arrays <- Filter(function(a) dim(a)[1] > 0, arrays)
  out <- array(0, c(sum(vapply(arrays, function(a) dim(a)[1], 1)), dim(arrays[[1]])[2:3]))
  r <- 0
  for (a in arrays) { out[r + seq_len(dim(a)[1]), , ] <- a; r <- r + dim(a)[1] }
  out
}

# Every path scored in log space; of the best paths (up to rounding), the one
# with the lowest last state, then the lowest state before it, and so on.
brute_force_path <- function(B, pi, A, rel_tol = 1e-9) {
  T <- nrow(B); K <- ncol(B)
  paths <- as.matrix(expand.grid(rep(list(seq_len(K)), T)))
  score <- log(pi[paths[, 1]]) + log(B[cbind(1, paths[, 1])])
  for (t in seq_len(T)[-1]) {
    score <- score + log(A[cbind(paths[, t - 1], paths[, t])]) + log(B[cbind(t, paths[, t])])
  }
  best <- max(score)
  tied <- paths[score >= best - rel_tol * abs(best), , drop = FALSE]
  unname(tied[do.call(order, rev(as.data.frame(tied))), , drop = FALSE][1, ])
}

test_that("Viterbi paths are those of a brute-force search over all paths, ties to the lower state", {
  skip_if_not(has_pkg("mvtnorm"))
  twin <- array(diag(2), c(2, 2, 3))
  cases <- list(
    list(name = "three distinct states", model = three_state(),
         x = rbind(c(-2, 0), c(0, 1), c(1.5, -1), c(1.8, -2.5), c(-0.5, 0.5), c(2, 1.5))),
    list(name = "two identical states: every path ties",
         model = hmm_model(c(0.5, 0.5), matrix(0.5, 2, 2), rbind(0, 0), c(1, 1)),
         x = c(0.3, -1, 2, 0.1, 0.7), want = rep(1L, 5)),
    list(name = "states 2 and 3 mirror each other",
         model = hmm_model(c(0.2, 0.4, 0.4), rbind(c(0.6, 0.2, 0.2), c(0.3, 0.35, 0.35), c(0.3, 0.35, 0.35)),
                           rbind(c(0, 0), c(3, 3), c(3, 3)), twin),
         x = rbind(c(0, 0.2), c(2.8, 3.1), c(3.3, 2.6), c(0.4, -0.3), c(2.5, 3))),
    list(name = "left to right, with forbidden moves",
         model = hmm_model(c(1, 0, 0), rbind(c(0.5, 0.5, 0), c(0, 0.5, 0.5), c(0, 0, 1)),
                           rbind(c(0, 0), c(3, 3), c(-3, 3)), twin),
         x = rbind(c(2.5, 2.5), c(0, 0), c(-2, 2.5), c(2.9, 3), c(0, 0.1), c(-3, 3))),
    list(name = "one state", model = hmm_model(1, matrix(1, 1, 1), 0, 2), x = c(1, -1, 3), want = rep(1L, 3)),
    list(name = "one step", model = three_state(), x = rbind(c(1.2, 0.4)))
  )
  for (case in cases) {
    m <- case$model
    x <- as.matrix(case$x)
    B <- unname(hmm_emissions(m, x))
    want <- brute_force_path(B, unname(m$init_probs), unname(m$transitions))
    got <- hmm_decode(m, x)
    expect_identical(got, as.integer(want), label = case$name)
    if (!is.null(case$want)) expect_identical(got, case$want, label = case$name)
  }
  # The mirrored case does visit the twins, so the tie rule was exercised there.
  expect_true(2L %in% hmm_decode(cases[[3]]$model, cases[[3]]$x))
})

test_that("Viterbi stays in log space over 2000 steps and agrees with a plain-R dynamic program", {
  skip_if_not(has_pkg("mvtnorm"))
  m <- three_state()
  sim <- simulate(m, 2000, seed = 42)
  x <- sim$x
  lB <- sapply(1:3, function(k) mvtnorm::dmvnorm(x, m$means[k, ], m$covariances[, , k], log = TRUE))
  # A pass on the linear scale would have nothing left: the product underflows.
  expect_identical(prod(apply(exp(lB), 1, max)), 0)
  lA <- log(unname(m$transitions))
  delta <- log(unname(m$init_probs)) + lB[1, ]
  from <- matrix(0L, 2000, 3)
  for (t in 2:2000) {
    cand <- delta + lA
    from[t, ] <- apply(cand, 2, which.max)
    delta <- apply(cand, 2, max) + lB[t, ]
  }
  path <- integer(2000)
  path[2000] <- which.max(delta)
  for (t in 2000:2) path[t - 1] <- from[t, path[t]]
  got <- hmm_decode(m, x)
  expect_identical(got, path)
  expect_gt(mean(got == sim$states), 0.9)
  # Sequences are decoded one by one: the cut restarts from the initial probabilities.
  cut <- hmm_decode(m, x, lengths = c(700, 1300))
  expect_identical(cut, c(hmm_decode(m, x[1:700, ]), hmm_decode(m, x[701:2000, ])))
  expect_identical(predict(m, x, lengths = c(700, 1300)), cut)
})

test_that("a fit of a simulated 3-state model of 5000 steps recovers its means and transitions", {
  m <- three_state()
  sim <- simulate(m, 5000, seed = 7)
  fit <- hmm_fit(sim$x, k = 3, n_init = 2, seed = 1)
  expect_identical(fit$status, 0L)
  # Fitted states come in any order: match each to the nearest true mean.
  perm <- apply(m$means, 1, function(mu) which.min(colSums((t(fit$means) - mu)^2)))
  expect_setequal(perm, 1:3)
  occupancy <- tabulate(sim$states, 3)
  se_means <- sqrt(apply(m$covariances, 3, diag)) / rep(sqrt(occupancy), each = 2)
  expect_true(all(abs(unname(fit$means[perm, ]) - m$means) < 4 * t(se_means)))
  se_trans <- sqrt(m$transitions * (1 - m$transitions) / occupancy)
  expect_true(all(abs(unname(fit$transitions[perm, perm]) - unname(m$transitions)) < 4 * unname(se_trans) + 1e-3))
  expect_gt(mean(perm[hmm_decode(fit, sim$x)] == sim$states), 0.95)
})

baum_welch_fixture <- function() {
  sim <- simulate(three_state(), 260, seed = 3)
  start <- list(init_probs = c(0.4, 0.4, 0.2),
                transitions = rbind(c(0.8, 0.1, 0.1), c(0.1, 0.8, 0.1), c(0.1, 0.1, 0.8)),
                means = rbind(c(-2, 1), c(1, 1), c(0, -2)),
                covariances = array(diag(2), c(2, 2, 3)))
  list(x = sim$x, lengths = c(150, 110), start = start,
       par = list(pi = start$init_probs, A = start$transitions, means = start$means, covs = start$covariances))
}

test_that("a fit from a given start is the textbook Baum-Welch after the same iterations", {
  skip_if_not(has_pkg("mvtnorm"))
  f <- baum_welch_fixture()
  iterations <- 8
  # A fixed number of updates on purpose: the fit says it did not converge.
  expect_warning(fit <- hmm_fit(f$x, lengths = f$lengths, init = f$start,
                                control = quorvel_control(max_iter = iterations, min_iter = 0, tol = 0)),
                 class = "quorvel_convergence_warning")
  seqs <- split_rows(f$x, f$lengths)
  par <- f$par
  for (i in seq_len(iterations)) par <- r_baum_welch_step(seqs, par)
  expect_equal(unname(fit$init_probs), par$pi, tolerance = tol_fit)
  expect_equal(unname(fit$transitions), par$A, tolerance = tol_fit)
  expect_equal(unname(fit$means), unname(par$means), tolerance = tol_fit)
  expect_equal(unname(fit$covariances), par$covs, tolerance = tol_fit)
  expect_equal(fit$loglik, r_loglik(seqs, par), tolerance = tol_fit)
  expect_equal(fit$k, 3L)
  expect_identical(fit$lengths, c(150L, 110L))
  expect_identical(fit$iterations, 8L)
})

test_that("validation sequences stop the fit and roll back to the last model that improved them", {
  skip_if_not(has_pkg("mvtnorm"))
  f <- baum_welch_fixture()
  # Validation data from a shifted model: its likelihood rises, then falls as the fit sharpens.
  val <- simulate(three_state(), 120, seed = 9)$x
  val[, 1] <- val[, 1] + 0.6
  val_lengths <- c(50, 70)
  vseqs <- split_rows(val, val_lengths)
  seqs <- split_rows(f$x, f$lengths)
  min_iter <- 1
  history <- list(f$par)
  val_ll <- r_loglik(vseqs, f$par)
  repeat {
    i <- length(history)
    history[[i + 1]] <- r_baum_welch_step(seqs, history[[i]])
    val_ll[i + 1] <- r_loglik(vseqs, history[[i + 1]])
    if (i >= min_iter && val_ll[i + 1] < val_ll[i]) break
    if (i > 200) break
  }
  stop_at <- length(history) - 1  # iteration whose validation likelihood fell
  expect_lt(stop_at, 200)
  expect_gt(stop_at, min_iter)
  want <- history[[stop_at]]
  ctl <- quorvel_control(max_iter = 500, min_iter = min_iter, tol = 0)
  fit <- hmm_fit(f$x, lengths = f$lengths, init = f$start, validation = list(x = val, lengths = val_lengths),
                 control = ctl)
  expect_equal(unname(fit$means), unname(want$means), tolerance = tol_fit)
  expect_equal(unname(fit$transitions), want$A, tolerance = tol_fit)
  # A matrix is one validation sequence.
  one <- hmm_fit(f$x, lengths = f$lengths, init = f$start, validation = val, control = ctl)
  two <- hmm_fit(f$x, lengths = f$lengths, init = f$start, validation = list(x = val), control = ctl)
  expect_identical(one$means, two$means)
})

test_that("posteriors, pairwise posteriors and per-sequence log-likelihoods match a textbook pass", {
  skip_if_not(has_pkg("mvtnorm"))
  m <- three_state()
  x <- simulate(m, 90, seed = 11)$x
  lengths <- c(40, 1, 49)
  post <- hmm_posterior(m, x, lengths, pairwise = TRUE)
  expect_equal(unname(hmm_emissions(m, x)), emission_matrix(m, x), tolerance = 1e-12)
  expect_equal(unname(rowSums(post$posterior)), rep(1, 90), tolerance = 1e-12)
  expect_identical(dim(post$pairwise), c(87L, 3L, 3L))
  seqs <- split_rows(x, lengths)
  ref <- lapply(seqs, function(s) r_forward_backward(s, unname(m$init_probs), unname(m$transitions),
                                                     unname(m$means), unname(m$covariances)))
  expect_equal(post$loglik, vapply(ref, `[[`, numeric(1), "loglik"), tolerance = tol_pass)
  expect_equal(unname(post$posterior), do.call(rbind, lapply(ref, `[[`, "gamma")), tolerance = tol_pass)
  expect_equal(unname(post$pairwise), abind_rows(lapply(ref, `[[`, "xi")), tolerance = tol_pass)
  # Summing the pairwise posteriors over the next state gives the state posteriors at
  # every step but the last of each sequence; over the previous state, at every step but the first.
  not_last <- setdiff(1:90, cumsum(lengths))
  not_first <- setdiff(1:90, cumsum(lengths) - lengths + 1)
  expect_equal(unname(apply(post$pairwise, c(1, 2), sum)), unname(post$posterior[not_last, ]), tolerance = 1e-12)
  expect_equal(unname(apply(post$pairwise, c(1, 3), sum)), unname(post$posterior[not_first, ]), tolerance = 1e-12)
  # The total carries the same bits however it is asked for.
  ll <- logLik(m, x, lengths)
  expect_equal(as.numeric(ll), sum(post$loglik), tolerance = 1e-12)
  expect_identical(post$loglik[3], hmm_posterior(m, seqs[[3]])$loglik)
  expect_identical(unname(predict(m, x, lengths, type = "posterior")), unname(post$posterior))
})

test_that("the fitted log-likelihood is the library's, and logLik carries df and nobs", {
  skip_if_not(has_pkg("mvtnorm"))
  f <- baum_welch_fixture()
  fit <- hmm_fit(f$x, k = 3, lengths = f$lengths, seed = 5)
  expect_identical(as.numeric(logLik(fit, f$x, f$lengths)), fit$loglik)
  seqs <- split_rows(f$x, f$lengths)
  par <- list(pi = unname(fit$init_probs), A = unname(fit$transitions), means = unname(fit$means),
              covs = unname(fit$covariances))
  expect_equal(fit$loglik, r_loglik(seqs, par), tolerance = tol_pass)
  # Free parameters counted from the model itself: each probability row loses one to its sum,
  # each covariance keeps its lower triangle.
  for (model in list(fit, hmm_model(1, matrix(1, 1, 1), 0, 1),
                     hmm_model(rep(0.25, 4), matrix(0.25, 4, 4), matrix(0, 4, 5), array(diag(5), c(5, 5, 4))))) {
    K <- model$k; p <- model$p
    free <- (length(model$init_probs) - 1) + sum(dim(model$transitions)[1] * (dim(model$transitions)[2] - 1)) +
      length(model$means) + K * sum(lower.tri(diag(p), diag = TRUE))
    expect_equal(attr(logLik(model), "df"), free)
  }
  expect_equal(attr(logLik(fit), "df"), 2 + 6 + 6 + 9)
  expect_identical(nobs(fit), 260L)
  expect_equal(BIC(fit), -2 * fit$loglik + 23 * log(260))
  expect_true(is.na(logLik(three_state())))
  expect_true(is.na(nobs(three_state())))
})

test_that("more k-means starts never lose likelihood; the same seed gives the same fit", {
  x <- simulate(three_state(), 400, seed = 21)$x
  a <- hmm_fit(x, k = 3, seed = 4)
  b <- hmm_fit(x, k = 3, seed = 4)
  expect_identical(a$means, b$means)
  expect_identical(a$loglik, b$loglik)
  expect_gte(hmm_fit(x, k = 3, n_init = 4, seed = 4)$loglik, a$loglik)
  s1 <- simulate(three_state(), 50, seed = 8)
  expect_identical(s1, simulate(three_state(), 50, seed = 8))
  expect_true(all(s1$states %in% 1:3))
  # Starting labels give the start that k-means labels would.
  labels <- stats::kmeans(x, 3)$cluster
  expect_s3_class(hmm_fit(x, init = labels), "quorvel_hmm")
})

test_that("every input check answers with its message", {
  x <- simulate(three_state(), 100, seed = 1)$x
  m <- three_state()
  start <- list(init_probs = unname(m$init_probs), transitions = unname(m$transitions),
                means = unname(m$means), covariances = unname(m$covariances))
  with_start <- function(field, value) { s <- start; s[[field]] <- value; s }
  bad_rows <- unname(m$transitions); bad_rows[2, ] <- c(0.05, 0.75, 0.1)
  singular <- unname(m$covariances); singular[, , 2] <- matrix(c(1, 2, 2, 1), 2)
  xna <- x; xna[3, 1] <- NaN
  cases <- list(
    list(quote(hmm_fit(letters, 2)), "`x` must be a numeric matrix or data frame, not a character vector"),
    list(quote(hmm_fit(xna, 2)), "`x` has 1 NaN values (first at row 3, column 1); NaN is not taken as missing: use NA for a missing value"),
    list(quote(hmm_fit(x, 2, lengths = c(50, 45))), "`lengths` sum to 95 but `x` has 100 rows"),
    list(quote(hmm_fit(x, 2, lengths = c(50, 0, 50))), "`lengths` must be between 1"),
    list(quote(hmm_fit(x, 2, lengths = c(49.5, 50.5))), "`lengths` must be a vector of whole numbers"),
    list(quote(hmm_fit(x, 2, lengths = c(60, 1, 39))), "sequence 2 of `lengths` has 1 observation; each training sequence needs at least 2"),
    list(quote(hmm_fit(x[1:5, ], 10)), "`k` = 10 states need at least 10 observations; `x` has 5"),
    list(quote(hmm_fit(x, c(2, 2))), "`k` has repeated values"),
    list(quote(hmm_fit(x)), "`k` is missing"),
    list(quote(hmm_fit(x, 3, n_init = 0)), "`n_init` must be between 1"),
    list(quote(hmm_fit(x, 2, init = start)), "`k` = 2 does not match the 3 states that `init` gives"),
    list(quote(hmm_fit(x, init = start[1:3])), "`init` as a list needs `init_probs`, `transitions`, `means` and `covariances`"),
    list(quote(hmm_fit(x, init = with_start("transitions", bad_rows))), "row 2 of `init$transitions` sums to 0.9, not 1"),
    list(quote(hmm_fit(x, init = with_start("init_probs", c(0.5, 0.3, 0.1)))), "`init$init_probs` sums to 0.9, not 1"),
    list(quote(hmm_fit(x, init = with_start("covariances", singular))), "starting covariance 2 is not positive definite"),
    list(quote(hmm_fit(x, init = with_start("means", c(1, 2, 3)))), "`init$means` must be a 3 x 2 matrix"),
    list(quote(hmm_fit(x, init = "kmeans")), "`init` must be NULL, starting labels or starting parameters, not a character vector"),
    list(quote(hmm_fit(x, 2, validation = x[, 1])), "`validation` has 1 columns but `x` has 2"),
    list(quote(hmm_fit(x, 2, validation = list(x = x[1:20, ], lengths = c(5, 5)))),
         "`validation$lengths` sum to 10 but `validation$x` has 20 rows"),
    list(quote(hmm_fit(x, 2, validation = list(lengths = 3))), "`validation` as a list needs `x`"),
    list(quote(hmm_model(c(0.5, 0.5), rbind(c(0.5, 0.5), c(0.6, 0.3)), c(0, 1), c(1, 1))),
         "row 2 of `transitions` sums to 0.9, not 1"),
    list(quote(hmm_model(c(0.5, 0.5), diag(2), c(0, 1), c(1, -1))), "starting covariance 2 is not positive definite"),
    list(quote(hmm_model(c(0.5, -0.5, 1), diag(3), 1:3, rep(1, 3))), "`init_probs` must have 3 non-negative entries summing to 1"),
    list(quote(hmm_model(c(0.5, 0.5), diag(3), c(0, 1), c(1, 1))), "`transitions` must be a 2 x 2 matrix"),
    list(quote(hmm_posterior(m, x[, 1])), "`x` has 1 columns but the model has 2 dimensions"),
    list(quote(hmm_posterior(m, x, lengths = 99)), "`lengths` sum to 99 but `x` has 100 rows"),
    list(quote(hmm_posterior(m, x, pairwise = NA)), "`pairwise` must be TRUE or FALSE"),
    list(quote(hmm_decode(list(), x)), "`object` must be a quorvel_hmm from hmm_fit() or hmm_model(), not a list"),
    list(quote(hmm_emissions(m, cbind(x, 1))), "`x` has 3 columns but the model has 2 dimensions"),
    list(quote(logLik(m, newdata = x, lengths = c(1, 1))), "`lengths` sum to 2 but `x` has 100 rows"),
    list(quote(predict(m)), "this model was not fitted to data"),
    list(quote(simulate(m)), "`nsim` is missing"),
    list(quote(simulate(m, 0)), "`nsim` must be between 1"),
    list(quote(plot(m, x, variable = "z")), "`variable` must name one column out of 2")
  )
  for (case in cases) expect_input_error(eval(case[[1]]), case[[2]])
})

test_that("a sequence the scaled pass cannot continue is passed in log space", {
  m <- hmm_model(c(1, 0), diag(2), means = c(0, 40), covariances = c(1, 1))
  # Step 3 fits state 2 only, which the identity transitions never reach from
  # state 1: its density under state 1 underflows, so the scaled pass finds no
  # state to go on with. Its probability is tiny, not zero.
  x <- c(0.1, -0.2, 40, 0.3)
  ll_ref <- sum(dnorm(x, 0, 1, log = TRUE))
  expect_equal(as.numeric(logLik(m, x)), ll_ref, tolerance = 1e-12)
  post <- hmm_posterior(m, x)
  expect_equal(unname(post$posterior), cbind(rep(1, 4), 0))
  expect_equal(post$loglik, ll_ref, tolerance = 1e-12)
  expect_identical(hmm_decode(m, x), rep(1L, 4))
  expect_identical(hmm_decode(m, x, method = "posterior"), rep(1L, 4))
  expect_identical(hmm_decode(m, c(0.1, -0.2, 0.3)), c(1L, 1L, 1L))
})

test_that("a status from the library becomes a classed condition with the parameters", {
  set.seed(2)
  x <- matrix(rnorm(200), 100, 2)
  far <- list(init_probs = c(0.5, 0.5), transitions = matrix(0.5, 2, 2),
              means = rbind(c(1e4, 1e4), c(-1e4, 1e4)), covariances = array(diag(2) * 1e-2, c(2, 2, 2)))
  err <- expect_error(hmm_fit(x, init = far), class = "quorvel_zero_density")
  expect_s3_class(err, "quorvel_status_error")
  expect_identical(err$status, 2L)
  expect_equal(err$means, far$means)
  expect_match(conditionMessage(err), "try other starting values")
  tiny <- far
  tiny$means <- rbind(c(0, 0), c(1, 1))
  tiny$covariances[, , 2] <- diag(2) * 1e-200  # determinant underflows to zero
  err <- expect_error(hmm_fit(x, init = tiny), class = "quorvel_singular_covariance")
  expect_identical(err$status, 1L)
  expect_equal(dim(err$covariances), c(2, 2, 2))
  # Training into a sequence the model cannot continue: the library stops with status 0
  # and a log-likelihood that is not a number, which must not pass for a fit.
  # (Both states may start: a state no path reaches is refused before any fit.)
  y <- c(rnorm(50), rnorm(50, 40))
  stuck <- list(init_probs = c(0.5, 0.5), transitions = diag(2), means = c(0, 40), covariances = c(1, 1))
  err <- expect_error(hmm_fit(y, init = stuck), class = "quorvel_nonfinite_loglik")
  expect_identical(err$status, 0L)
  # Two far points make a k-means cluster too small for a covariance in two dimensions.
  few <- rbind(x[1:40, ], matrix(100, 2, 2))
  err <- expect_error(hmm_fit(few, k = 2, seed = 1), class = "quorvel_start_error")
  expect_match(conditionMessage(err), "a starting cluster has 2 observations; each state needs at least p + 1 = 3", fixed = TRUE)
})

test_that("print, summary, predict and plot", {
  x <- simulate(three_state(), 300, seed = 12)$x
  colnames(x) <- c("speed", "angle")
  fit <- hmm_fit(x, k = 3, lengths = c(100, 200), seed = 1)
  expect_output(print(fit), "Hidden Markov model with 3 states in 2 dimensions, fitted to 300 observations in 2 sequences")
  expect_output(print(summary(fit)), "AIC")
  expect_output(print(three_state()), "Transitions")
  expect_identical(dimnames(fit$transitions), list(from = paste0("state", 1:3), to = paste0("state", 1:3)))
  expect_identical(colnames(fit$means), c("speed", "angle"))
  expect_identical(predict(fit), hmm_decode(fit, x, c(100, 200)))
  for (args in list(list(fit), list(fit, x[1:50, ], variable = "angle"), list(three_state(), x, lengths = c(150, 150)))) {
    f <- tempfile(fileext = ".png")
    grDevices::png(f)
    do.call(plot, args)
    grDevices::dev.off()
    expect_gt(file.size(f), 1000)
  }
})

test_that("parallel starts give exactly the serial fit", {
  skip_on_os("windows")
  skip_if_not(has_pkg("MASS"))
  x <- as.matrix(MASS::geyser[, c("waiting", "duration")])
  serial <- hmm_fit(x, k = 2, n_init = 3, seed = 4)
  forked <- hmm_fit(x, k = 2, n_init = 3, seed = 4, cores = 2)  # R CMD check allows two
  expect_identical(forked$transitions, serial$transitions)
  expect_identical(forked$means, serial$means)
  expect_identical(forked$loglik, serial$loglik)
})

test_that("several k: every (k, family) cell is the fit of that k alone, and BIC picks the true k", {
  m <- hmm_model(c(0.5, 0.3, 0.2),
                 rbind(c(0.90, 0.05, 0.05), c(0.05, 0.90, 0.05), c(0.05, 0.05, 0.90)),
                 rbind(c(-4, 0), c(0, 4), c(4, 0)),
                 array(diag(2), c(2, 2, 3)))
  sim <- simulate(m, 600, seed = 3)
  x <- sim$x
  many <- hmm_fit(x, 2:4, covariance = c("full", "diag"), n_init = 2, seed = 11, verbose = 0)
  expect_identical(many$bic$k, rep(2:4, each = 2))
  expect_identical(many$bic$covariance, rep(c("full", "diag"), 3))
  expect_identical(many$k, 3L)
  expect_identical(nrow(many$starts), 12L)
  # The random stream runs through each k's starts in turn: the k = 2 cells
  # are the fits of k = 2 alone from the same seed.
  two <- hmm_fit(x, 2, covariance = c("full", "diag"), n_init = 2, seed = 11, verbose = 0)
  expect_identical(many$bic[1:2, ], two$bic)
  chosen <- many$bic[which.min(many$bic$BIC), ]
  expect_identical(chosen$k, 3L)
  expect_identical(many$loglik, chosen$loglik)
})

test_that("the pass without pairwise posteriors has the bits of HMMfwbkR's scale and posteriors", {
  m <- hmm_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.2, 0.8)), rbind(c(0, 0), c(2, 1)),
                 array(c(1, 0.3, 0.3, 1, 0.5, 0, 0, 2), c(2, 2, 2)))
  x <- simulate(m, 333, seed = 9)$x
  cov <- unname(m$covariances)
  full <- quorvel:::qv_hmm_fwbk(x, m$init_probs, m$transitions, unname(m$means), cov)
  lean <- quorvel:::qv_hmm_posterior(x, m$init_probs, m$transitions, unname(m$means), cov)
  expect_identical(lean$status, 0L)
  expect_identical(lean$scale, full$scale)
  expect_identical(lean$gamma, full$gamma)
  expect_equal(lean$xi_sum, apply(full$xi, c(2, 3), sum), tolerance = 1e-12)
  # What the R functions return is unchanged by the leaner pass.
  post <- hmm_posterior(m, x)
  expect_identical(unname(post$posterior), full$gamma)
  # A rejected covariance writes only the status.
  bad <- cov; bad[, , 2] <- 0
  expect_identical(quorvel:::qv_hmm_posterior(x, m$init_probs, m$transitions, unname(m$means), bad)$status, 1L)
})
