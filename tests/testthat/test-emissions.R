# Categorical, Poisson and mixed-column emissions against plain-R references
# written here: densities, the forward log-likelihood in log space, Viterbi,
# Baum-Welch iterations; bits across threads and processes; bad inputs.

# A mixed data set of two sequences: a Gaussian speed, a categorical mode and
# a Poisson count, from two states.
mixed_fixture <- function(n = 240, seed = 3) {
  set.seed(seed)
  st <- rep(rep(1:2, each = 20), length.out = n)
  data.frame(speed = rnorm(n, c(0, 2.5)[st], c(1, 0.7)[st]),
             mode = factor(c("rest", "walk", "run")[vapply(st, function(s) sample.int(3, 1, prob = list(c(0.7, 0.2, 0.1), c(0.1, 0.3, 0.6))[[s]]), 1L)],
                           levels = c("rest", "walk", "run")),
             count = rpois(n, c(1.5, 7)[st]))
}

# Each step's density under each state as the product of the columns' own
# densities (dnorm, the level probability, dpois); or its logarithm.
ref_densities <- function(m, d, log = FALSE) {
  K <- m$k
  L <- matrix(0, nrow(d), K)
  for (k in seq_len(K)) {
    for (j in m$emission$gaussian) L[, k] <- L[, k] + stats::dnorm(d[[j]], m$means[k, j], sqrt(m$covariances[j, j, k]), log = TRUE)
    for (j in m$emission$categorical) L[, k] <- L[, k] + log(m$probabilities[[j]][k, as.character(d[[j]])])
    for (j in m$emission$poisson) L[, k] <- L[, k] + stats::dpois(d[[j]], m$rates[k, j], log = TRUE)
  }
  if (log) L else exp(L)
}

# The scaled forward-backward pass of one sequence on its densities B.
ref_pass <- function(B, pi, A) {
  T <- nrow(B); K <- ncol(B)
  alpha <- matrix(0, T, K); c <- numeric(T)
  a <- pi * B[1, ]; c[1] <- sum(a); alpha[1, ] <- a / c[1]
  for (t in seq_len(T)[-1]) { a <- (alpha[t - 1, ] %*% A) * B[t, ]; c[t] <- sum(a); alpha[t, ] <- a / c[t] }
  beta <- matrix(1, T, K)
  for (t in rev(seq_len(T - 1))) beta[t, ] <- (A %*% (B[t + 1, ] * beta[t + 1, ])) / c[t + 1]
  gamma <- alpha * beta
  xi <- matrix(0, K, K)
  for (t in seq_len(T - 1)) xi <- xi + (alpha[t, ] %o% (B[t + 1, ] * beta[t + 1, ])) * A / c[t + 1]
  list(gamma = gamma, xi = xi, loglik = sum(log(c)))
}

# Plain Baum-Welch over the sequences of d (cut by `lengths`) from model m,
# for the diagonal Gaussian block of one column, categorical and count columns.
ref_baum_welch <- function(m, d, lengths, iterations) {
  ends <- cumsum(lengths); starts <- ends - lengths + 1
  for (i in seq_len(iterations)) {
    B <- ref_densities(m, d)
    G <- matrix(0, nrow(d), m$k); pi <- 0; xi <- 0
    for (s in seq_along(lengths)) {
      r <- starts[s]:ends[s]
      ps <- ref_pass(B[r, , drop = FALSE], m$init_probs, m$transitions)
      G[r, ] <- ps$gamma; pi <- pi + ps$gamma[1, ]; xi <- xi + ps$xi
    }
    tot <- colSums(G)
    m$init_probs[] <- pi / sum(pi)
    m$transitions[] <- xi / rowSums(xi)
    for (j in m$emission$gaussian) {
      mu <- colSums(G * d[[j]]) / tot
      m$means[, j] <- mu
      for (k in seq_len(m$k)) m$covariances[j, j, k] <- sum(G[, k] * (d[[j]] - mu[k])^2) / tot[k]
    }
    for (j in m$emission$categorical) {
      for (l in colnames(m$probabilities[[j]])) m$probabilities[[j]][, l] <- colSums(G[d[[j]] == l, , drop = FALSE]) / tot
    }
    for (j in m$emission$poisson) m$rates[, j] <- colSums(G * d[[j]]) / tot
  }
  m
}

ref_viterbi <- function(L, pi, A) {
  T <- nrow(L); K <- ncol(L)
  V <- matrix(-Inf, T, K); back <- matrix(0L, T, K)
  V[1, ] <- log(pi) + L[1, ]
  for (t in seq_len(T)[-1]) for (j in seq_len(K)) {
    cand <- V[t - 1, ] + log(A[, j]); back[t, j] <- which.max(cand); V[t, j] <- max(cand) + L[t, j]
  }
  path <- integer(T); path[T] <- which.max(V[T, ])
  for (t in rev(seq_len(T - 1))) path[t] <- back[t + 1, path[t + 1]]
  list(path = path, log_prob = max(V[T, ]))
}

# The forward log-likelihood in log space.
ref_pass_log <- function(L, m) {
  lse <- function(v) { a <- max(v); a + log(sum(exp(v - a))) }
  la <- log(m$init_probs) + L[1, ]
  for (t in seq_len(nrow(L))[-1]) la <- vapply(seq_len(m$k), function(j) lse(la + log(m$transitions[, j])), 0) + L[t, ]
  lse(la)
}

start_model <- function() {
  hmm_model(c(0.6, 0.4), rbind(c(0.8, 0.2), c(0.3, 0.7)), means = cbind(speed = c(0.5, 2)),
            covariances = c(1.2, 0.8), covariance = "diag",
            probabilities = list(mode = rbind(c(rest = 0.5, walk = 0.3, run = 0.2), c(rest = 0.2, walk = 0.3, run = 0.5))),
            rates = cbind(count = c(2, 5)))
}

test_that("mixed densities are the product of the columns' own; the log densities their sum", {
  d <- mixed_fixture(60)
  m <- start_model()
  expect_equal(unname(hmm_emissions(m, d)), ref_densities(m, d), tolerance = 1e-12)
  expect_equal(unname(hmm_emissions(m, d, log = TRUE)), ref_densities(m, d, log = TRUE), tolerance = 1e-12)
  # Columns by name, in any order, others ignored.
  expect_identical(hmm_emissions(m, d[, c("count", "mode", "speed")]), hmm_emissions(m, d))
  # Far counts underflow the densities; the log densities stay finite.
  far <- d; far$count[5] <- 5000
  expect_equal(unname(hmm_emissions(m, far, log = TRUE))[5, ], ref_densities(m, far, log = TRUE)[5, ], tolerance = 1e-12)
  expect_identical(unname(hmm_emissions(m, far))[5, ], c(0, 0))
  expect_true(is.finite(logLik(m, far)))
  expect_equal(as.numeric(logLik(m, far)), ref_pass_log(ref_densities(m, far, log = TRUE), m), tolerance = 1e-10)
})

test_that("Baum-Welch of each emission follows a plain-R Baum-Welch, one and several iterations", {
  d <- mixed_fixture()
  lengths <- c(100, 140)
  cases <- list(mixed = c("speed", "mode", "count"), categorical = "mode", poisson = "count")
  for (name in names(cases)) {
    cols <- cases[[name]]
    m0 <- start_model()
    if (name != "mixed") {
      m0 <- hmm_model(m0$init_probs, m0$transitions,
                      probabilities = if ("mode" %in% cols) list(mode = m0$probabilities$mode),
                      rates = if ("count" %in% cols) m0$rates)
    }
    em <- if (name == "poisson") c(count = "poisson") else c(count = "poisson", mode = "categorical")
    em <- em[names(em) %in% cols]
    for (iters in c(1L, 6L)) {
      fit <- suppressWarnings(hmm_fit(d[, cols, drop = FALSE], lengths = lengths, init = m0, covariance = "diag",
                                      emission = em, control = quorvel_control(max_iter = iters, min_iter = iters)))
      expect_identical(fit$iterations, iters)
      ref <- ref_baum_welch(m0, d, lengths, iters)
      label <- sprintf("%s, %d iterations", name, iters)
      expect_equal(unname(fit$init_probs), unname(ref$init_probs), tolerance = 1e-10, label = label)
      expect_equal(unname(fit$transitions), unname(ref$transitions), tolerance = 1e-10, label = label)
      if ("mode" %in% cols) expect_equal(unname(fit$probabilities$mode), unname(ref$probabilities$mode), tolerance = 1e-10, label = label)
      if ("count" %in% cols) expect_equal(unname(fit$rates), unname(ref$rates), tolerance = 1e-10, label = label)
      if ("speed" %in% cols) {
        expect_equal(unname(fit$means), unname(ref$means), tolerance = 1e-10, label = label)
        expect_equal(unname(fit$covariances), unname(ref$covariances), tolerance = 1e-10, label = label)
      }
      # The reported log-likelihood is that of the returned parameters, as a log-space forward gives it.
      L <- ref_densities(fit, d)
      ll <- sum(vapply(seq_along(lengths), function(s) {
        r <- (cumsum(lengths) - lengths)[s] + seq_len(lengths[s])
        ref_pass_log(log(L[r, , drop = FALSE]), fit)
      }, 0))
      expect_equal(fit$loglik, ll, tolerance = 1e-10, label = label)
    }
  }
})

test_that("posteriors, filtered probabilities and Viterbi paths match the plain-R passes", {
  d <- mixed_fixture(80)
  m <- start_model()
  ref <- ref_pass(ref_densities(m, d), m$init_probs, m$transitions)
  post <- hmm_posterior(m, d)
  expect_equal(unname(post$posterior), ref$gamma, tolerance = 1e-10)
  expect_equal(post$loglik, ref$loglik, tolerance = 1e-10)
  filt <- hmm_posterior(m, d, type = "filtered")$posterior
  expect_equal(unname(filt[80, ]), ref$gamma[80, ], tolerance = 1e-10)
  pw <- hmm_posterior(m, d, pairwise = TRUE)
  expect_equal(apply(pw$pairwise, c(2, 3), sum), ref$xi, tolerance = 1e-10)
  v <- ref_viterbi(ref_densities(m, d, log = TRUE), m$init_probs, m$transitions)
  expect_identical(hmm_decode(m, d), v$path)
  expect_identical(predict(m, d), v$path)
  expect_equal(as.numeric(logLik(m, d)), ref_pass_log(ref_densities(m, d, log = TRUE), m), tolerance = 1e-10)
})

test_that("fits choose k by BIC with the emissions' degrees of freedom, and every method answers", {
  d <- mixed_fixture()
  fit <- hmm_fit(d, k = 1:3, emission = c(count = "poisson"), seed = 1)
  # (K-1) + K(K-1) + K (mean, variance) + K (3-1) levels + K rates.
  K <- fit$bic$k
  expect_identical(fit$bic$df, (K - 1) + K * (K - 1) + 2 * K + 2 * K + K)
  expect_identical(fit$k, fit$bic$k[which.min(fit$bic$BIC)])
  expect_identical(attr(logLik(fit), "df"), fit$bic$df[fit$bic$k == fit$k])
  expect_identical(summary(fit)$df, attr(logLik(fit), "df"))
  expect_output(print(fit), "Level probabilities of 'mode'")
  expect_output(print(summary(fit)), "Poisson rates")
  sim <- simulate(fit, 50, seed = 4)
  expect_identical(names(sim$x), names(d))
  expect_identical(levels(sim$x$mode), levels(d$mode))
  expect_true(all(sim$x$count >= 0 & sim$x$count == round(sim$x$count)))
  expect_identical(simulate(fit, 50, seed = 4), sim)
  fc <- hmm_forecast(fit, h = 3)
  expect_identical(dim(fc$probabilities$mode), c(3L, 3L))
  expect_equal(unname(rowSums(fc$probabilities$mode)), rep(1, 3), tolerance = 1e-12)
  expect_equal(unname(fc$rate[1, 1]), sum(fc$states[1, ] * fit$rates[, "count"]), tolerance = 1e-12)
  # Validation data in the same columns.
  v <- hmm_fit(d[1:160, ], k = 2, emission = c(count = "poisson"), seed = 1, validation = d[161:240, ])
  expect_true(nrow(v$trace) >= 1 && "validation" %in% names(v$trace))
  # A categorical column alone starts from random labels with the seed.
  a <- hmm_fit(d["mode"], k = 2, seed = 5)
  expect_identical(comparable_fit(hmm_fit(d["mode"], k = 2, seed = 5)), comparable_fit(a))
  expect_equal(rowSums(a$probabilities$mode), c(state1 = 1, state2 = 1), tolerance = 1e-12)
})

test_that("the pseudo-count alpha keeps unseen levels possible; without it they stay at 0", {
  d <- mixed_fixture()
  # Level 'run' never seen with low counts: add a level seen nowhere in the data.
  d$mode <- factor(d$mode, levels = c(levels(d$mode), "swim"))
  fit0 <- hmm_fit(d, k = 2, emission = c(count = "poisson"), seed = 1)
  expect_identical(unname(fit0$probabilities$mode[, "swim"]), c(0, 0))
  fit1 <- hmm_fit(d, k = 2, emission = c(count = "poisson"), seed = 1, alpha = 0.5)
  expect_true(all(fit1$probabilities$mode[, "swim"] > 0))
  nd <- d[1:3, ]; nd$mode[2] <- "swim"
  expect_identical(logLik(fit0, nd)[1], -Inf) |> suppressWarnings()
  expect_true(is.finite(logLik(fit1, nd)))
  # A state whose counts are all zero keeps a rate of 0.
  z <- data.frame(count = c(rep(0, 50), rpois(50, 5)))
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), rates = cbind(count = c(0, 5)))
  zf <- suppressWarnings(hmm_fit(z, k = 2, init = m, emission = "poisson"))
  expect_identical(unname(zf$rates[1, 1]), 0)
})

test_that("fits have the same bits for any thread count, forked processes and a PSOCK cluster", {
  d <- mixed_fixture(2400, seed = 8)
  run <- function(...) comparable_fit(hmm_fit(d, k = 3, n_init = 2, seed = 2, emission = c(count = "poisson"), ...))
  one <- run(threads = 1)
  expect_identical(run(threads = 3), one)
  skip_on_os("windows")
  expect_identical(run(cores = 2), one)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  spread <- run(cluster = cl)
  why <- bits_across_processes()
  if (is.null(why)) expect_identical(spread, one) else skip(why)
})

test_that("a classifier of count sequences fits one Poisson HMM per class", {
  set.seed(2)
  slow <- lapply(1:6, function(i) matrix(rpois(40, rep(c(1, 3), each = 20)), ncol = 1, dimnames = list(NULL, "n")))
  fast <- lapply(1:6, function(i) matrix(rpois(40, rep(c(6, 12), 20)), ncol = 1, dimnames = list(NULL, "n")))
  cl <- hmm_classifier(c(slow[-1], fast[-1]), rep(c("slow", "fast"), each = 5), k = 2, emission = "poisson", seed = 1)
  expect_true(all(vapply(cl$fits, function(f) inherits(f, "quorvel_hmm_emission"), NA)))
  expect_identical(as.character(predict(cl, list(slow[[1]], fast[[1]]))$class), c("slow", "fast"))
})

test_that("plots draw a panel per variable", {
  d <- mixed_fixture()
  fit <- hmm_fit(d, k = 2, emission = c(count = "poisson"), seed = 1)
  f <- tempfile(fileext = ".png")
  grDevices::png(f, 900, 600)
  expect_identical(plot(fit), fit)
  grDevices::dev.off()
  expect_gt(file.size(f), 1000)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit, NULL), fit)
  counts <- hmm_fit(d["count"], k = 1:3, emission = "poisson", seed = 1)
  for (what in c("transitions", "trace", "BIC", "ICL")) expect_identical(plot(counts, what = what), counts)
  expect_identical(plot(hmm_fit(d, k = 1:2, emission = c(count = "poisson"), seed = 1), what = "BIC")$k, 2L)
})

test_that("bad inputs are classed errors naming the argument", {
  objects <- new.env()
  d <- mixed_fixture(60)
  m <- start_model()
  assign("d", d, objects); assign("m", m, objects)
  expect_refused(list(
    bad(hmm_fit(data.frame(count = c(1, -1, 2, 3)), k = 2, emission = "poisson"), "x", "row 2 has -1"),
    bad(hmm_fit(data.frame(count = c(1, 1.5, 2, 3)), k = 2, emission = "poisson"), "x", "whole numbers"),
    bad(hmm_fit(data.frame(a = c(NA, NA, NA), b = 1:3), k = 2, emission = c(a = "categorical")), "x", "all missing"),
    bad(hmm_fit(data.frame(a = factor(rep("u", 6))), k = 2), "x", "only the level 'u'"),
    bad(hmm_fit(d, k = 2, emission = c(nope = "poisson")), "emission", "'nope'"),
    bad(hmm_fit(d, k = 2, emission = c(count = "binomial")), "emission", "unknown emission"),
    bad(hmm_fit(d, k = 2, emission = c("poisson", "categorical")), "emission", "named by column"),
    bad(hmm_fit(d, k = 2, emission = c(mode = "poisson")), "x", "must be numeric"),
    bad(hmm_fit(d, k = 2, emission = c(count = "poisson"), alpha = -1), "alpha"),
    bad(hmm_fit(d, k = 2, emission = c(count = "poisson"), shrinkage = 0.1), "shrinkage"),
    bad(hmm_fit(d, k = 2, emission = c(count = "poisson"), map = quorvel_prior(mean = rep(0, 7))), "map", "prior mean"),
    bad(hmm_decode(m, transform(d, mode = factor(ifelse(mode == "run", "fly", as.character(mode))))), "x",
        "the level 'fly'"),
    bad(hmm_posterior(m, d[, c("speed", "mode")]), "x", "'count'"),
    bad(hmm_model(c(0.5, 0.5), diag(2), rates = cbind(n = c(-1, 2))), "rates"),
    bad(hmm_model(c(0.5, 0.5), diag(2), probabilities = list(a = rbind(c(0.5, 0.6), c(0.5, 0.5)))), "probabilities$a[1, ]")
  ), objects)
  err <- expect_error(hmm_decode(m, transform(d, mode = factor(ifelse(mode == "run", "fly", as.character(mode))))),
                      class = "quorvel_new_level")
  expect_identical(c(err$column, err$level), c("mode", "fly"))
})

test_that("progress lines and an interrupt work as for Gaussian HMMs", {
  d <- mixed_fixture()
  out <- capture.output(fit <- hmm_fit(d, k = 2, emission = c(count = "poisson"), seed = 1, verbose = 1))
  expect_length(grep("^iteration +[0-9]+ +log-likelihood", out), length(fit$trace$loglik))
  skip_on_os("windows")  # the child interrupts itself with kill -INT
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(quorvel)",
    "flag <- tempfile()",
    "set.seed(1); n <- rpois(1e6, rep(c(1, 4, 9), length.out = 1e6))",
    "m <- hmm_model(rep(1/3, 3), matrix(1/3, 3, 3), rates = cbind(n = c(0.5, 5, 12)))",
    "system(sprintf(\"(sleep 1.5; while [ ! -e '%s' ]; do kill -INT %d; sleep 2; done) &\", flag, Sys.getpid()))",
    "e <- tryCatch(hmm_fit(data.frame(n = n), init = m, emission = 'poisson', verbose = 0,",
    "              control = quorvel_control(tol = 0, min_iter = 1e6, max_iter = 1e6)), interrupt = function(e) e)",
    "file.create(flag); tryCatch(Sys.sleep(3), interrupt = function(e) NULL)",
    "again <- hmm_fit(data.frame(n = n), init = m, emission = 'poisson', verbose = 0,",
    "                 control = quorvel_control(tol = 0, min_iter = e$iterations, max_iter = e$iterations))",
    "cat('class', class(e), '\\n')",
    "cat('same', identical(unname(again$rates), unname(e$model$rates)) && inherits(e$model, 'quorvel_hmm_emission'), '\\n')"),
    script)
  lib <- dirname(find.package("quorvel"))
  res <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                                  stderr = TRUE, timeout = 300,
                                  env = sprintf("R_LIBS=%s", paste(c(lib, .libPaths()), collapse = ":"))))
  info <- paste(res, collapse = "\n")
  expect_true(any(grepl("^class quorvel_interrupted interrupt condition", res)), info = info)
  expect_true(any(grepl("^same TRUE", res)), info = info)
})

test_that("a numeric matrix can be all categorical or all counts, and k = 1:6 is chosen by BIC", {
  set.seed(6)
  st <- rep(rep(1:2, each = 40), 5)
  x <- cbind(a = c(1, 2, 3)[vapply(st, function(s) sample.int(3, 1, prob = list(c(0.8, 0.1, 0.1), c(0.1, 0.1, 0.8))[[s]]), 1L)],
             n = rpois(400, c(2, 8)[st]))
  cat_fit <- hmm_fit(x[, "a", drop = FALSE], k = 2, emission = "categorical", seed = 1)
  expect_identical(colnames(cat_fit$probabilities$a), c("1", "2", "3"))
  pois <- hmm_fit(x[, "n", drop = FALSE], k = 1:6, emission = "poisson", seed = 1)
  expect_identical(nrow(pois$bic), 6L)
  expect_identical(pois$k, 2L)
  expect_identical(pois$bic$df, (1:6 - 1) + (1:6) * (1:6 - 1) + 1:6)
})

test_that("a classifier of mixed data frames fits one product-emission HMM per class", {
  set.seed(5)
  one <- function(p_a, rate) data.frame(a = factor(sample(c("x", "y"), 60, TRUE, prob = c(p_a, 1 - p_a)), levels = c("x", "y")),
                                        n = rpois(60, rate))
  seqs <- c(lapply(1:5, function(i) one(0.8, 2)), lapply(1:5, function(i) one(0.2, 7)))
  cl <- hmm_classifier(seqs[-c(1, 6)], rep(c("u", "v"), each = 4), k = 1, emission = c(n = "poisson"), seed = 1)
  expect_identical(as.character(predict(cl, seqs[c(1, 6)])$class), c("u", "v"))
  expect_identical(names(cl$fits$u$probabilities), "a")
})
