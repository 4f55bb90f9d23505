# The bootstrap: alignment against a search over every permutation, the
# reported spread against R's own sd/cov/quantile of the replicates, draws
# from the package's simulate, the same object over every fan-out, failed
# replicates counted, classifiers class by class, and bad input.

# Every permutation of 1..K, in lexicographic order.
all_perms <- function(K) {
  if (K == 1L) return(matrix(1L, 1, 1))
  rest <- all_perms(K - 1L)
  do.call(rbind, lapply(seq_len(K), function(first) {
    others <- setdiff(seq_len(K), first)
    unname(cbind(first, matrix(others[rest], nrow(rest))))
  }))
}

# The plain alignment: the cost as the help page states it, the first
# permutation of lowest total.
brute_align <- function(mu0, mu1, w0 = NULL, w1 = NULL) {
  K <- nrow(mu0)
  cost <- matrix(0, K, K)
  for (i in 1:K) for (j in 1:K) {
    cost[i, j] <- sum((mu0[i, ] - mu1[j, ])^2) + if (is.null(w0)) 0 else (w0[i] - w1[j])^2
  }
  perms <- all_perms(K)
  totals <- apply(perms, 1, function(p) sum(cost[cbind(1:K, p)]))
  list(cost = cost, perm = unname(perms[which.min(totals), ]))
}

plain_stationary <- function(A) {
  e <- eigen(t(A))
  v <- Re(e$vectors[, which.max(Re(e$values))])
  v / sum(v)
}

test_that("the alignment is the permutation of lowest cost that a search over all of them finds", {
  set.seed(1)
  for (K in 1:6) {
    for (rep in 1:6) {
      p <- 1 + rep %% 3
      mu0 <- matrix(rnorm(K * p, sd = 2), K, p)
      # A replicate: the fit's components shuffled and moved a little.
      shuffle <- sample.int(K)
      mu1 <- mu0[shuffle, , drop = FALSE] + matrix(rnorm(K * p, sd = if (rep > 3) 3 else 0.1), K, p)
      hmm <- rep %% 2 == 0
      A0 <- matrix(runif(K * K) + 0.1, K, K); A0 <- A0 / rowSums(A0)
      A1 <- A0[shuffle, shuffle, drop = FALSE]
      w0 <- if (hmm) quorvel:::qv_stationary(A0)$weights
      w1 <- if (hmm) quorvel:::qv_stationary(A1)$weights
      if (hmm) expect_equal(w0, plain_stationary(A0), tolerance = 1e-12)
      want <- brute_align(mu0, mu1, w0, w1)
      cost <- quorvel:::qv_align_cost(mu0, mu1, w0, w1)
      expect_equal(cost, want$cost, tolerance = 1e-14)
      expect_identical(quorvel:::qv_assign(cost)$perm, as.integer(want$perm))
      if (rep <= 3) expect_identical(quorvel:::qv_assign(cost)$perm, order(shuffle))
    }
  }
  # Above 8 components, the Hungarian method: the same optimum as the search.
  K <- 9L
  cost <- matrix(runif(K * K), K, K)
  perms <- all_perms(K)
  totals <- rowSums(matrix(cost[cbind(rep(1:K, each = nrow(perms)), as.vector(perms))], nrow(perms)))
  expect_identical(quorvel:::qv_assign(cost)$perm, as.integer(perms[which.min(totals), ]))
})

test_that("replicates are aligned to the fit, and se, vcov and confint are R's sd, cov and quantile type 7 of them", {
  fit <- gmm_fit(faithful, k = 2, seed = 1)
  b <- quorvel_bootstrap(fit, B = 25, seed = 3)
  expect_s3_class(b, "quorvel_bootstrap")
  expect_identical(b$failed$count, 0L)
  expect_length(b$replicates, 25L)
  d <- b$draws[[1]]
  expect_identical(dim(d), c(25L, 2L + 4L + 6L))
  expect_identical(colnames(d)[c(1, 3, 4, 8)], c("weights[1]", "means[1,1]", "means[2,1]", "covariances[1,2,1]"))
  for (r in 1:25) {
    rep_r <- b$replicates[[r]]
    expect_identical(dimnames(rep_r$means), dimnames(fit$means))
    expect_identical(unname(d[r, 3:6]), as.vector(unname(rep_r$means)))
    # Aligned: each replicate's component i is the one whose mean is nearest the fit's i.
    expect_identical(order(rep_r$means[, 1]), order(fit$means[, 1]))
    expect_identical(unname(b$alignment[r, ]), brute_align(unname(fit$means), unname(rep_r$means[order(b$alignment[r, ]), ]))$perm)
  }
  expect_equal(unname(b$se$means), matrix(apply(d[, 3:6], 2, sd), 2, 2), tolerance = 1e-12)
  expect_equal(unname(b$se$weights), unname(apply(d[, 1:2], 2, sd)), tolerance = 1e-12)
  all_cov <- vapply(b$replicates, function(r) as.vector(r$covariances), numeric(8))
  expect_equal(as.vector(b$se$covariances), apply(all_cov, 1, sd), tolerance = 1e-12)
  expect_identical(dimnames(b$se$covariances), dimnames(fit$covariances))
  expect_equal(vcov(b), cov(d), tolerance = 1e-12)
  expect_identical(dimnames(vcov(b)), list(colnames(d), colnames(d)))
  for (level in c(0.95, 0.8)) {
    ci <- confint(b, level = level)
    a <- (1 - level) / 2
    want <- t(apply(d, 2, quantile, probs = c(a, 1 - a), type = 7, names = FALSE))
    expect_equal(unname(ci), unname(want), tolerance = 1e-12)
    expect_identical(rownames(ci), colnames(d))
  }
  expect_identical(colnames(confint(b)), c("2.5 %", "97.5 %"))
  expect_identical(confint(b, "means[2,1]"), confint(b)[4, , drop = FALSE])
  s <- summary(b)
  expect_identical(s$table$estimate[3:6], as.vector(unname(fit$means)))
  expect_equal(s$table$se, unname(apply(d, 2, sd)), tolerance = 1e-12)
  expect_output(print(s), "percentile intervals")

  # An HMM: initial and transition probabilities aligned with the states.
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1.5))
  sim <- simulate(m, 300, seed = 1)
  h <- hmm_fit(sim$x, k = 2, lengths = c(100, 100, 100), seed = 1)
  hb <- quorvel_bootstrap(h, B = 12, seed = 4, type = "nonparametric")
  hd <- hb$draws[[1]]
  expect_identical(colnames(hd)[1:6], c("init_probs[1]", "init_probs[2]", "transitions[1,1]", "transitions[2,1]",
                                        "transitions[1,2]", "transitions[2,2]"))
  for (r in 1:12) {
    expect_identical(unname(hd[r, 3:6]), as.vector(unname(hb$replicates[[r]]$transitions)))
    expect_identical(order(hb$replicates[[r]]$means[, 1]), order(h$means[, 1]))
  }
  expect_equal(unname(hb$se$transitions), matrix(apply(hd[, 3:6], 2, sd), 2, 2), tolerance = 1e-12)
  expect_equal(vcov(hb), cov(hd), tolerance = 1e-12)
})

test_that("the free parameters follow the covariance family, and se has every entry in its shape", {
  want <- list(full = c("covariances[1,1,1]", "covariances[1,2,1]", "covariances[2,2,1]", "covariances[1,1,2]",
                        "covariances[1,2,2]", "covariances[2,2,2]"),
               diag = c("covariances[1,1,1]", "covariances[2,2,1]", "covariances[1,1,2]", "covariances[2,2,2]"),
               spherical = c("covariances[1,1,1]", "covariances[1,1,2]"),
               tied = c("covariances[1,1,1]", "covariances[1,2,1]", "covariances[2,2,1]"))
  for (family in names(want)) {
    fit <- gmm_fit(faithful, k = 2, covariance = family, seed = 1)
    b <- quorvel_bootstrap(fit, B = 4, seed = 1)
    d <- colnames(b$draws[[1]])
    expect_identical(d[startsWith(d, "covariances")], want[[family]], info = family)
    se <- b$se$covariances
    expect_identical(dim(se), c(2L, 2L, 2L))
    if (family %in% c("diag", "spherical")) expect_identical(unname(se[1, 2, ]), c(0, 0), info = family)
    if (family == "spherical") expect_identical(se[1, 1, ], se[2, 2, ])
    if (family == "tied") expect_identical(se[, , 1], se[, , 2])
    # Replicates keep the family: a tied replicate's two covariances are one.
    if (family == "tied") expect_identical(b$replicates[[1]]$covariances[, , 1], b$replicates[[1]]$covariances[, , 2])
  }
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(0, 0), c(3, 2)),
                 covariances = rbind(c(1, 0.5), c(0.7, 1.2)), covariance = "diag")
  h <- hmm_fit(simulate(m, 200, seed = 1)$x, k = 2, covariance = "diag", seed = 1)
  hb <- quorvel_bootstrap(h, B = 3, seed = 1)
  d <- colnames(hb$draws[[1]])
  expect_identical(d[startsWith(d, "covariances")], want$diag)
})

test_that("parametric replicates are refits of the package's simulate, started from the fitted parameters", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1.5))
  h <- hmm_fit(simulate(m, 200, seed = 1)$x, k = 2, seed = 1)
  hb <- quorvel_bootstrap(h, B = 2, seed = 7)
  refit <- hmm_fit(simulate(h, 200, seed = 7)$x, k = 2, init = h)
  perm <- hb$alignment[1, ]
  expect_identical(unname(hb$replicates[[1]]$means), unname(refit$means[perm, , drop = FALSE]))
  expect_identical(unname(hb$replicates[[1]]$transitions), unname(refit$transitions[perm, perm]))
  # The caller's stream is put back when a seed is given.
  set.seed(5); u <- runif(1)
  set.seed(5); quorvel_bootstrap(h, B = 2, seed = 7); expect_identical(runif(1), u)
  # A mixture's draws: components from the weights, values through the library's affine map.
  fit <- gmm_fit(faithful, k = 2, seed = 1)
  set.seed(2)
  comp <- sample.int(2, 272, replace = TRUE, prob = unname(fit$weights))
  z <- matrix(rnorm(272 * 2), 272, 2)
  want <- matrix(0, 272, 2)
  for (k in 1:2) {
    rows <- which(comp == k)
    want[rows, ] <- quorvel:::qv_affine_rows(z[rows, ], quorvel:::qv_chol(fit$covariances[, , k]), unname(fit$means[k, ]))
  }
  sim <- simulate(fit, 272, seed = 2)
  expect_identical(unname(sim$x), want)
  expect_identical(sim$components, comp)
  expect_identical(colnames(sim$x), colnames(fit$means))
  b <- quorvel_bootstrap(fit, B = 1, seed = 2)
  refit <- gmm_fit(sim$x, k = 2, init = fit)
  expect_identical(unname(b$replicates[[1]]$means), unname(refit$means[b$alignment[1, ], ]))
})

test_that("a MAP fit's replicates are MAP fits under the prior the fit resolved", {
  for (family in c("full", "diag")) {
    fit <- gmm_fit(faithful, k = 2, covariance = family, seed = 1, map = quorvel_prior())
    prior <- quorvel:::bootstrap_prior(fit$map, 2L, family)
    sim <- simulate(fit, 272, seed = 2)
    refit <- gmm_fit(sim$x, k = 2, covariance = family, init = fit, map = prior)
    # The prior goes over unchanged, though the defaults would come from other data.
    expect_identical(refit$map, fit$map)
    b <- quorvel_bootstrap(fit, B = 1, seed = 2)
    expect_identical(unname(b$replicates[[1]]$means), unname(refit$means[b$alignment[1, ], ]))
  }
})

test_that("the bootstrap is the same object serially, over cores, a PSOCK cluster, a future plan and threads", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1.5))
  h <- hmm_fit(simulate(m, 150, seed = 1)$x, k = 2, lengths = c(50, 50, 50), seed = 1)
  fit <- gmm_fit(faithful, k = 2, seed = 1)
  cross <- is.null(bits_across_processes())
  if (cross) {
    cl <- parallel::makeCluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
  }
  for (case in list(list(fit = fit, type = "parametric"), list(fit = h, type = "nonparametric"))) {
    serial <- quorvel_bootstrap(case$fit, B = 6, type = case$type, seed = 11, threads = 1)
    expect_identical(quorvel_bootstrap(case$fit, B = 6, type = case$type, seed = 11, threads = 3), serial)
    if (.Platform$OS.type == "unix") {
      expect_identical(quorvel_bootstrap(case$fit, B = 6, type = case$type, seed = 11, cores = 2, threads = 1), serial)
    }
    if (cross) {
      expect_identical(quorvel_bootstrap(case$fit, B = 6, type = case$type, seed = 11, cluster = cl, threads = 1),
                       serial)
      if (requireNamespace("future.apply", quietly = TRUE)) {
        old <- future::plan(future::multisession, workers = 2)
        expect_identical(quorvel_bootstrap(case$fit, B = 6, type = case$type, seed = 11, cluster = "future",
                                           threads = 1), serial)
        # batchtools' local backend: the code path of a scheduler's jobs.
        if (case$type == "parametric" && requireNamespace("future.batchtools", quietly = TRUE)) {
          opts <- options(future.cache.path = file.path(tempdir(), "quorvel-batchtools"))
          on.exit(options(opts), add = TRUE)
          future::plan(future.batchtools::batchtools_local)
          expect_identical(quorvel_bootstrap(case$fit, B = 3, type = case$type, seed = 11, cluster = "future",
                                             threads = 1), quorvel_bootstrap(case$fit, B = 3, type = case$type,
                                                                             seed = 11, threads = 1))
        }
        future::plan(old)
      }
    }
  }
})

test_that("failed replicates are counted with their statuses and left out of the summaries", {
  # Two far points make the second component: a resample with one copy or
  # none of them collapses or empties it.
  x <- c(-0.3, 0.1, 0.4, -0.2, 0.25, 0.05, -0.1, 0.3, 9.8, 10.3)
  fit <- gmm_fit(x, k = 2, init = c(rep(1, 8), 2, 2))
  expect_warning(b <- quorvel_bootstrap(fit, B = 12, type = "nonparametric", seed = 3),
                 class = "quorvel_bootstrap_failed")
  f <- b$failed
  expect_gt(f$count, 0L)
  expect_identical(f$count, nrow(f$replicates))
  expect_identical(f$count + nrow(b$draws[[1]]), 12L)
  expect_true(all(f$replicates$status %in% c(1L, 3L)))
  expect_true(all(f$replicates$condition %in% c("quorvel_singular_covariance", "quorvel_empty_component")))
  expect_true(all(vapply(b$replicates[f$replicates$replicate], is.null, logical(1))))
  expect_true(all(is.na(b$alignment[f$replicates$replicate, ])))
  kept <- setdiff(1:12, f$replicates$replicate)
  expect_equal(unname(b$se$means[, 1]), unname(apply(b$draws[[1]][, 3:4], 2, sd)), tolerance = 1e-12)
  expect_identical(unname(b$draws[[1]][, 3]), vapply(b$replicates[kept], function(r) unname(r$means[1, 1]), 0))
  expect_output(print(b), sprintf("%d failed", f$count))
})

test_that("a classifier is bootstrapped class by class, each as its own fit's bootstrap", {
  fit <- gmm_classifier(Species ~ ., iris, k = 1, seed = 1)
  b <- quorvel_bootstrap(fit, B = 4, seed = 2)
  expect_identical(names(b$se), levels(iris$Species))
  expect_identical(b$classes, levels(iris$Species))
  one <- quorvel_bootstrap(fit$fits$setosa, B = 4, seed = 2)
  expect_identical(b$se$setosa, one$se)
  expect_identical(b$replicates$setosa, one$replicates)
  v <- vcov(b)
  expect_identical(nrow(v), 3L * (1L + 4L + 10L))
  expect_true(all(startsWith(rownames(v)[1:15], "setosa: ")))
  expect_identical(unname(v[1:15, 1:15]), unname(vcov(one)))
  expect_true(all(v[1:15, 16:45] == 0))
  expect_identical(rownames(confint(b))[16], "versicolor: weights[1]")

  slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), c(-1, 1), c(0.5, 0.5))
  fast <- hmm_model(c(0.5, 0.5), rbind(c(0.2, 0.8), c(0.8, 0.2)), c(-1, 1), c(0.5, 0.5))
  seqs <- c(lapply(1:4, function(i) simulate(slow, 40, seed = i)$x), lapply(1:4, function(i) simulate(fast, 40, seed = 10 + i)$x))
  hc <- hmm_classifier(seqs, rep(c("slow", "fast"), each = 4), k = 2, seed = 1)
  hb <- suppressWarnings(quorvel_bootstrap(hc, B = 3, type = "nonparametric", seed = 1))
  expect_identical(names(hb$se), c("fast", "slow"))
  expect_identical(dim(hb$se$slow$transitions), c(2L, 2L))
})

test_that("progress is a bar across the replicates when asked for, nothing otherwise", {
  fit <- gmm_fit(faithful, k = 2, seed = 1)
  expect_output(b <- quorvel_bootstrap(fit, B = 3, seed = 1, verbose = TRUE), "100%")
  expect_silent(quiet <- quorvel_bootstrap(fit, B = 3, seed = 1, verbose = FALSE))
  expect_identical(b, quiet)
  expect_silent(quorvel_bootstrap(fit, B = 3, seed = 1))  # expected to be short
})

test_that("the plot draws an interval per parameter", {
  fit <- gmm_fit(faithful, k = 2, seed = 1)
  b <- quorvel_bootstrap(fit, B = 10, seed = 1)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 500)
  expect_invisible(plot(b))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  expect_error(plot(b, which = "transitions"), class = "quorvel_input_error")
})

test_that("bad input to the bootstrap is a clear error", {
  fit <- gmm_fit(faithful, k = 2, seed = 1)
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1.5))
  h <- hmm_fit(simulate(m, 100, seed = 1)$x, k = 2, seed = 1)
  cases <- list(
    bad(quorvel_bootstrap(fit, B = 0), "B", "`B` must be"),
    bad(quorvel_bootstrap(fit, B = 2.5), "B", "`B` must be one whole number"),
    bad(quorvel_bootstrap(fit, B = 2, type = "jackknife"), "type", "\"parametric\", \"nonparametric\""),
    bad(quorvel_bootstrap(lm(dist ~ speed, cars)), "fit", "must be a fitted quorvel_gmm"),
    bad(quorvel_bootstrap(m, B = 2), "fit", "does not keep"),
    bad(quorvel_bootstrap(h, B = 2, type = "nonparametric"), "type", "resamples whole sequences"))
  for (case in cases) {
    err <- tryCatch(eval(case$call), quorvel_input_error = function(e) e)
    expect_s3_class(err, "quorvel_input_error")
    expect_identical(err$argument, case$arg)
    if (!is.null(case$message)) expect_match(conditionMessage(err), case$message, fixed = TRUE)
  }
  b <- quorvel_bootstrap(fit, B = 3, seed = 1)
  expect_error(confint(b, level = 2), class = "quorvel_input_error")
  expect_error(confint(b, "means[9,9]"), class = "quorvel_input_error")
  # One replicate: no spread to estimate.
  b1 <- quorvel_bootstrap(fit, B = 1, seed = 1)
  expect_true(all(is.nan(unlist(b1$se))))
})

# ---- Emissions other than one Gaussian, case weights, held groups ------------

# A two-state chain emitting a Gaussian column, a categorical column of three
# levels and a count column; sequences of it stacked as one data frame.
emission_truth <- function(gaussian = TRUE) {
  hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = if (gaussian) c(0, 3),
            covariances = if (gaussian) c(1, 1),
            probabilities = list(mode = rbind(c(0.7, 0.2, 0.1), c(0.1, 0.3, 0.6))), rates = cbind(n = c(1, 5)))
}

test_that("an HMM of mixed columns is bootstrapped: names, shapes, se, vcov and confint from its replicates", {
  m <- emission_truth()
  x <- simulate(m, 240, seed = 1)$x
  f <- hmm_fit(x, k = 2, lengths = c(80, 80, 80), emission = c(n = "poisson"), seed = 1)
  for (type in c("parametric", "nonparametric")) {
    b <- quorvel_bootstrap(f, B = 10, type = type, seed = 2)
    expect_identical(b$failed$count, 0L)
    d <- b$draws[[1]]
    expect_identical(colnames(d), c("init_probs[1]", "init_probs[2]", "transitions[1,1]", "transitions[2,1]",
                                    "transitions[1,2]", "transitions[2,2]", "means[1,1]", "means[2,1]",
                                    "covariances[1,1,1]", "covariances[1,1,2]",
                                    sprintf("probabilities$mode[%d,%d]", rep(1:2, 3), rep(1:3, each = 2)),
                                    "rates[1,1]", "rates[2,1]"))
    # Replicates and se in the fit's shapes: probabilities a list by column.
    for (r in list(b$replicates[[3]], b$se, b$estimate)) {
      expect_identical(names(r), c("init_probs", "transitions", "means", "covariances", "probabilities", "rates"))
      expect_identical(dimnames(r$probabilities$mode), dimnames(f$probabilities$mode))
      expect_identical(dimnames(r$rates), dimnames(f$rates))
    }
    expect_identical(b$estimate$probabilities$mode, f$probabilities$mode)
    for (r in 1:10) {
      rep_r <- b$replicates[[r]]
      expect_identical(unname(d[r, 11:16]), as.vector(unname(rep_r$probabilities$mode)))
      expect_identical(unname(d[r, 17:18]), as.vector(unname(rep_r$rates)))
      expect_equal(rowSums(rep_r$probabilities$mode), c(state1 = 1, state2 = 1), tolerance = 1e-12)
    }
    expect_equal(unname(b$se$probabilities$mode), matrix(apply(d[, 11:16], 2, sd), 2, 3), tolerance = 1e-12)
    expect_equal(unname(b$se$rates), matrix(apply(d[, 17:18], 2, sd), 2, 1), tolerance = 1e-12)
    expect_equal(vcov(b), cov(d), tolerance = 1e-12)
    ci <- confint(b, level = 0.9)
    expect_equal(unname(ci), unname(t(apply(d, 2, quantile, probs = c(0.05, 0.95), type = 7, names = FALSE))),
                 tolerance = 1e-12)
    expect_identical(confint(b, "probabilities$mode[2,1]"), confint(b)[12, , drop = FALSE])
    expect_identical(summary(b)$table$parameter, colnames(d))
  }
  # A parametric replicate is the refit of the package's simulate, one draw
  # per training sequence, with every column's emission and the fit's start.
  b <- quorvel_bootstrap(f, B = 1, seed = 5)
  set.seed(5)
  sim <- do.call(rbind, lapply(f$lengths, function(n) simulate(f, n)$x))
  refit <- hmm_fit(sim, k = 2, lengths = f$lengths, emission = f$emission$kinds, init = f)
  perm <- b$alignment[1, ]
  expect_identical(unname(b$replicates[[1]]$probabilities$mode), unname(refit$probabilities$mode[perm, ]))
  expect_identical(unname(b$replicates[[1]]$rates), unname(refit$rates[perm, , drop = FALSE]))
  expect_identical(unname(b$replicates[[1]]$transitions), unname(refit$transitions[perm, perm]))
})

test_that("without a Gaussian block the states are aligned by their level probabilities and rates", {
  m <- emission_truth(gaussian = FALSE)
  x <- simulate(m, 300, seed = 3)$x
  f <- hmm_fit(x, k = 2, lengths = c(100, 100, 100), emission = c(n = "poisson"), seed = 2)
  b <- quorvel_bootstrap(f, B = 10, type = "nonparametric", seed = 4)
  expect_false("means" %in% names(b$se))
  loc <- function(p) cbind(unname(p$probabilities$mode), unname(p$rates))
  for (r in 1:10) {
    rep_r <- b$replicates[[r]]
    back <- order(b$alignment[r, ])  # the replicate's states as its refit numbered them
    raw_A <- unname(rep_r$transitions)[back, back]
    want <- brute_align(loc(f), loc(rep_r)[back, , drop = FALSE], plain_stationary(unname(f$transitions)),
                        plain_stationary(raw_A))
    expect_identical(unname(b$alignment[r, ]), want$perm)
    # The high-rate state stays the fit's.
    expect_identical(order(rep_r$rates[, 1]), order(f$rates[, 1]))
  }
  # A categorical column alone, and a classifier of such sequences class by class.
  one <- hmm_fit(x[, "mode", drop = FALSE], k = 2, lengths = c(150, 150), seed = 1)
  b1 <- quorvel_bootstrap(one, B = 4, seed = 1)
  expect_identical(colnames(b1$draws[[1]])[7:12], sprintf("probabilities$mode[%d,%d]", rep(1:2, 3), rep(1:3, each = 2)))
  seqs <- lapply(1:6, function(i) x[(i - 1) * 50 + 1:50, ])
  hc <- hmm_classifier(seqs, rep(c("a", "b"), 3), k = 2, seed = 1, emission = c(n = "poisson"))
  hb <- quorvel_bootstrap(hc, B = 3, type = "nonparametric", seed = 6)
  alone <- quorvel_bootstrap(hc$fits$a, B = 3, type = "nonparametric", seed = 6)
  expect_identical(hb$se$a, alone$se)
  expect_identical(hb$replicates$a, alone$replicates)
  expect_identical(rownames(confint(hb))[7], "a: probabilities$mode[1,1]")
})

test_that("an emission HMM's bootstrap is the same object serially, over threads, cores and a PSOCK cluster", {
  x <- simulate(emission_truth(), 150, seed = 1)$x
  f <- hmm_fit(x, k = 2, lengths = c(50, 50, 50), emission = c(n = "poisson"), seed = 1)
  cross <- is.null(bits_across_processes())
  if (cross) {
    cl <- parallel::makeCluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
  }
  for (type in c("parametric", "nonparametric")) {
    serial <- quorvel_bootstrap(f, B = 4, type = type, seed = 9, threads = 1)
    expect_identical(quorvel_bootstrap(f, B = 4, type = type, seed = 9, threads = 3), serial)
    if (.Platform$OS.type == "unix") {
      expect_identical(quorvel_bootstrap(f, B = 4, type = type, seed = 9, cores = 2, threads = 1), serial)
    }
    if (cross) expect_identical(quorvel_bootstrap(f, B = 4, type = type, seed = 9, cluster = cl, threads = 1), serial)
  }
})

test_that("refits keep the fit's case weights: resampled units their own, simulated ones the fit's in place", {
  w <- rep(c(1, 2, 0.5), length.out = 272)
  fit <- gmm_fit(faithful, k = 2, seed = 1, weights = w)
  x <- as.matrix(faithful)
  b <- quorvel_bootstrap(fit, B = 2, type = "nonparametric", seed = 3)
  set.seed(3)
  picked <- sample.int(272, 272, replace = TRUE)
  refit <- gmm_fit(x[picked, ], k = 2, init = fit, weights = w[picked])
  expect_identical(unname(b$replicates[[1]]$means), unname(refit$means[b$alignment[1, ], ]))
  # Weights drawn with the rows differ from the unweighted resample's fit.
  plain <- gmm_fit(x[picked, ], k = 2, init = fit)
  expect_false(isTRUE(all.equal(unname(refit$means), unname(plain$means))))
  bp <- quorvel_bootstrap(fit, B = 1, seed = 4)
  refit <- gmm_fit(simulate(fit, 272, seed = 4)$x, k = 2, init = fit, weights = w)
  expect_identical(unname(bp$replicates[[1]]$means), unname(refit$means[bp$alignment[1, ], ]))

  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1.5))
  hx <- simulate(m, 160, seed = 1)$x
  sw <- c(1, 3, 0.5, 2)
  h <- hmm_fit(hx, k = 2, lengths = rep(40, 4), seed = 1, weights = sw)
  hb <- quorvel_bootstrap(h, B = 1, type = "nonparametric", seed = 8)
  set.seed(8)
  pk <- sample.int(4, 4, replace = TRUE)
  rows <- unlist(lapply(pk, function(s) (s - 1) * 40 + 1:40))
  refit <- hmm_fit(hx[rows, , drop = FALSE], k = 2, lengths = rep(40, 4), init = h, weights = sw[pk])
  perm <- hb$alignment[1, ]
  expect_identical(unname(hb$replicates[[1]]$transitions), unname(refit$transitions[perm, perm]))
})

test_that("held groups stay at the fitted values in every replicate, with se 0, and leave the intervals", {
  fit <- gmm_fit(faithful, k = 2, seed = 1)
  cases <- list(list(fit = gmm_fit(faithful, init = fit, fixed = "means"), group = "means", n = 4L),
                list(fit = gmm_fit(faithful, init = fit, fixed = c("weights", "covariances")),
                     group = c("weights", "covariances"), n = 2L + 8L))
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1.5))
  h <- hmm_fit(simulate(m, 200, seed = 1)$x, k = 2, lengths = c(100, 100), seed = 1)
  cases[[3]] <- list(fit = hmm_fit(h$x, lengths = c(100, 100), init = h, fixed = "transitions"),
                     group = "transitions", n = 4L)
  for (case in cases) {
    for (type in c("parametric", "nonparametric")) {
      b <- quorvel_bootstrap(case$fit, B = 5, type = type, seed = 2)
      est <- b$estimate
      for (g in case$group) {
        for (r in b$replicates) expect_identical(r[[g]], est[[g]], info = g)
        expect_true(all(b$se[[g]] == 0), info = g)
      }
      expect_length(b$held, case$n)
      expect_true(all(sub("\\[.*$", "", b$held) %in% case$group))
      expect_false(any(b$held %in% rownames(confint(b))))
      expect_false(any(b$held %in% rownames(vcov(b))))
      expect_true(all(b$alignment == rep(1:2, each = 5)))
      free <- setdiff(names(est), case$group)
      expect_true(all(vapply(free, function(g) any(b$se[[g]] > 0), logical(1))))
    }
  }
  # A MAP fit's prior still reaches the refits beside held initial probabilities.
  hm <- hmm_fit(h$x, lengths = c(100, 100), init = h, fixed = "init_probs", map = quorvel_prior())
  bm <- quorvel_bootstrap(hm, B = 2, seed = 1)
  expect_identical(bm$replicates[[1]]$init_probs, bm$estimate$init_probs)
})

test_that("an emission HMM's bootstrap plot has a panel per kind, and bad input is refused", {
  x <- simulate(emission_truth(), 150, seed = 1)$x
  f <- hmm_fit(x, k = 2, lengths = c(75, 75), emission = c(n = "poisson"), seed = 1)
  b <- quorvel_bootstrap(f, B = 6, seed = 1)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 1400, height = 500)
  expect_invisible(plot(b, which = c("transitions", "probabilities$mode", "rates")))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  one <- hmm_fit(x[1:75, ], k = 2, emission = c(n = "poisson"), seed = 1)
  objects <- new.env()
  objects$m <- emission_truth(); objects$one <- one; objects$b <- b
  expect_refused(list(
    bad(quorvel_bootstrap(m, B = 2), "fit", "does not keep"),
    bad(quorvel_bootstrap(one, B = 2, type = "nonparametric"), "type", "resamples whole sequences"),
    bad(plot(b, which = "means[1]"), "which", "no parameters \"means[1]\""),
    bad(confint(b, "probabilities$mode[3,1]"), "parm", "no parameter named"),
    bad(confint(b, "probabilities[1,1]"), "parm", "no parameter named")), objects)
})

test_that("the refits' own notes are not repeated for every replicate", {
  x <- as.matrix(faithful)
  x[c(3, 10, 50), 1] <- NA
  fit <- suppressMessages(gmm_fit(x, k = 2, seed = 1))
  expect_silent(b <- quorvel_bootstrap(fit, B = 3, type = "nonparametric", seed = 1, verbose = FALSE))
  expect_identical(b$failed$count, 0L)
})
