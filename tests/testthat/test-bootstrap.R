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

test_that("a skewed interval is cut at six standard errors, so the rest of its panel stays readable", {
  set.seed(1)
  x <- c(rnorm(100, 0), rnorm(100, 4), rnorm(100, 0))
  fit <- hmm_fit(x, k = 2, seed = 1)
  b <- suppressWarnings(quorvel_bootstrap(fit, B = 30, seed = 2))
  ci <- confint(b)["init_probs[2]", ]
  se <- b$se$init_probs[[2]]
  # The start probability of the second state is about 1e-30: its interval lies
  # hundreds of standard errors below the estimate.
  expect_gt(abs(ci[[1]] - fit$init_probs[[2]]) / se, 6)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 400)
  plot(b, which = "init_probs")
  usr <- graphics::par("usr")
  grDevices::dev.off()
  expect_true(usr[1] >= -6.5 && usr[2] <= 6.5)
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

# ---- Mixture emissions ---------------------------------------------------------

# Two states, each a mixture of two Gaussians, all four components apart.
mixboot_truth <- function(family = "spherical") {
  cov <- switch(family,
    full = array(c(0.5, 0.1, 0.1, 0.4, 0.6, -0.1, -0.1, 0.5, 0.4, 0, 0, 0.6, 0.5, 0.15, 0.15, 0.5), c(2, 2, 4)),
    diag = rbind(c(0.5, 0.4), c(0.6, 0.5), c(0.4, 0.6), c(0.5, 0.5)),
    spherical = c(0.5, 0.6, 0.4, 0.5),
    tied = matrix(c(0.5, 0.1, 0.1, 0.4), 2))
  hmm_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.15, 0.85)), emission = "mixture", components = 2,
            weights = rbind(c(0.3, 0.7), c(0.55, 0.45)), means = rbind(c(0, 0), c(3, 1), c(0, 5), c(-3, 6)),
            covariances = cov, covariance = family)
}

mixboot_data <- function(family = "spherical", lengths = c(100, 100, 100), seed = 1) {
  truth <- mixboot_truth(family)
  x <- do.call(rbind, lapply(seq_along(lengths), function(s) simulate(truth, lengths[s], seed = seed + s)$x))
  list(x = x, lengths = lengths)
}

# A raw refit's parameters in the fit's order, as the alignment says: states
# by `perm`, components by their rows of mixture$means.
mixboot_aligned <- function(f, perm, rows) {
  m <- f$components
  w <- unname(f$mixture$weights)
  list(init_probs = unname(f$init_probs)[perm], transitions = unname(f$transitions)[perm, perm],
       weights = matrix(w[cbind((rows - 1L) %/% m + 1L, (rows - 1L) %% m + 1L)], nrow(w), m, byrow = TRUE),
       means = unname(f$mixture$means)[rows, , drop = FALSE],
       covariances = unname(f$mixture$covariances)[, , rows, drop = FALSE])
}

mixboot_unnamed <- function(r) {
  list(init_probs = unname(r$init_probs), transitions = unname(r$transitions), weights = unname(r$mixture$weights),
       means = unname(r$mixture$means), covariances = unname(r$mixture$covariances))
}

test_that("a mixture-emission HMM is bootstrapped: its components' parameters beside the chain's, from refits of its own draws", {
  free_cov <- list(full = c("[1,1,%d]", "[1,2,%d]", "[2,2,%d]"), diag = c("[1,1,%d]", "[2,2,%d]"),
                   spherical = "[1,1,%d]", tied = c("[1,1,%d]", "[1,2,%d]", "[2,2,%d]"))
  for (family in names(free_cov)) {
    d <- mixboot_data(family)
    f <- hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = family, seed = 1)
    for (type in c("parametric", "nonparametric")) {
      b <- quorvel_bootstrap(f, B = 6, type = type, seed = 2)
      info <- paste(family, type)
      expect_identical(b$failed$count, 0L, info = info)
      ks <- if (family == "tied") 1L else 1:4
      want <- c("init_probs[1]", "init_probs[2]", "transitions[1,1]", "transitions[2,1]", "transitions[1,2]",
                "transitions[2,2]", sprintf("mixture$weights[%d,%d]", rep(1:2, 2), rep(1:2, each = 2)),
                sprintf("mixture$means[%d,%d]", rep(1:4, 2), rep(1:2, each = 4)),
                sprintf(paste0("mixture$covariances", rep(free_cov[[family]], length(ks))),
                        rep(ks, each = length(free_cov[[family]]))))
      dr <- b$draws[[1]]
      expect_identical(colnames(dr), want, info = info)
      # Replicates, se and estimate in the fit's shapes and names.
      for (r in list(b$replicates[[2]], b$se, b$estimate)) {
        expect_identical(names(r), c("init_probs", "transitions", "mixture"), info = info)
        expect_identical(names(r$mixture), c("weights", "means", "covariances"), info = info)
        for (g in names(r$mixture)) expect_identical(dimnames(r$mixture[[g]]), dimnames(f$mixture[[g]]), info = info)
      }
      expect_identical(b$estimate$mixture$means, f$mixture$means)
      expect_identical(dim(b$component_alignment), c(6L, 4L))
      expect_identical(colnames(b$component_alignment), rownames(f$mixture$means))
      for (r in 1:6) {
        rep_r <- b$replicates[[r]]
        expect_equal(unname(rowSums(rep_r$mixture$weights)), c(1, 1), tolerance = 1e-12)
        free <- vapply(want, function(nm) eval(parse(text = sub("^(mixture\\$)?([a-z_]+)", "rep_r$\\1\\2", nm))), 0)
        expect_identical(unname(dr[r, ]), unname(free), info = info)
        if (family == "tied") expect_identical(rep_r$mixture$covariances[, , 1], rep_r$mixture$covariances[, , 4])
      }
      # The spread is R's sd, cov and quantile of the kept replicates.
      all_w <- vapply(b$replicates, function(r) as.vector(r$mixture$weights), numeric(4))
      expect_equal(as.vector(b$se$mixture$weights), apply(all_w, 1, sd), tolerance = 1e-12)
      all_cov <- vapply(b$replicates, function(r) as.vector(r$mixture$covariances), numeric(16))
      expect_equal(as.vector(b$se$mixture$covariances), apply(all_cov, 1, sd), tolerance = 1e-12)
      expect_equal(vcov(b), cov(dr), tolerance = 1e-12)
      expect_equal(unname(confint(b, level = 0.9)),
                   unname(t(apply(dr, 2, quantile, probs = c(0.05, 0.95), type = 7, names = FALSE))), tolerance = 1e-12)
    }
  }
  # A parametric replicate is the refit of the package's simulate, one draw
  # per training sequence, with as many components, from the fit itself.
  d <- mixboot_data("diag")
  f <- hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = "diag", seed = 1)
  b <- quorvel_bootstrap(f, B = 1, seed = 5)
  set.seed(5)
  sim <- do.call(rbind, lapply(f$lengths, function(n) simulate(f, n)$x))
  refit <- hmm_fit(sim, k = 2, lengths = f$lengths, emission = "mixture", components = 2, covariance = "diag", init = f)
  expect_identical(mixboot_unnamed(b$replicates[[1]]),
                   mixboot_aligned(refit, b$alignment[1, ], b$component_alignment[1, ]))
  # A nonparametric one, of whole sequences drawn with replacement.
  bn <- quorvel_bootstrap(f, B = 1, type = "nonparametric", seed = 6)
  set.seed(6)
  pk <- sample.int(3, 3, replace = TRUE)
  rows <- unlist(lapply(pk, function(s) (s - 1) * 100 + 1:100))
  refit <- hmm_fit(d$x[rows, ], k = 2, lengths = c(100, 100, 100), emission = "mixture", components = 2,
                   covariance = "diag", init = f)
  expect_identical(mixboot_unnamed(bn$replicates[[1]]),
                   mixboot_aligned(refit, bn$alignment[1, ], bn$component_alignment[1, ]))
})

test_that("a mixture HMM's intervals and standard errors cover its true parameters", {
  truth <- mixboot_truth("spherical")
  d <- mixboot_data("spherical", lengths = rep(150, 4), seed = 3)
  f <- hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = "spherical", seed = 1)
  b <- quorvel_bootstrap(f, B = 40, seed = 4)
  # The truth in the fit's order: states by their moments, then each state's
  # components by their means, each the first permutation of lowest cost.
  sp <- brute_align(unname(f$means), unname(truth$means))$perm
  rows <- unlist(lapply(1:2, function(i) {
    theirs <- (sp[i] - 1) * 2 + 1:2
    theirs[brute_align(unname(f$mixture$means)[(i - 1) * 2 + 1:2, ], unname(truth$mixture$means)[theirs, ])$perm]
  }))
  tp <- mixboot_aligned(truth, sp, rows)
  true_free <- c(tp$init_probs, tp$transitions, tp$weights, tp$means, tp$covariances[1, 1, ])
  est <- unlist(b$estimates)
  se <- apply(b$draws[[1]], 2, sd)
  ci <- confint(b)
  expect_true(all(ci[, 1] <= est & est <= ci[, 2]))
  expect_true(all(se[-(1:2)] > 0))
  # Every true value within a few standard errors, most inside their 95% interval.
  expect_true(all(abs(est - true_free)[-(1:2)] <= 3.5 * se[-(1:2)]))
  expect_gte(mean(ci[, 1] <= true_free & true_free <= ci[, 2]), 0.7)
  # The components' weights of each state are a law in every replicate, so their se agree.
  expect_equal(unname(b$se$mixture$weights[, 1]), unname(b$se$mixture$weights[, 2]), tolerance = 1e-12)
})

test_that("states and components that come out permuted are matched back to the fit's", {
  d <- mixboot_data("full")
  f <- hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = "full", seed = 1)
  u <- quorvel:::bootstrap_unit(f, NULL)
  # Raw refits whose state q is the fit's sp[q], and whose component j of
  # state q is the fit's cp[[q]][j] of that state: every such relabelling,
  # with the means moved a little.
  set.seed(1)
  cases <- list()
  for (sp in list(1:2, 2:1)) for (c1 in list(1:2, 2:1)) for (c2 in list(1:2, 2:1)) {
    cases[[length(cases) + 1L]] <- list(sp = sp, cp = list(c1, c2))
  }
  runs <- lapply(cases, function(cs) {
    raw_rows <- unlist(lapply(1:2, function(q) (cs$sp[q] - 1L) * 2L + cs$cp[[q]]))
    e <- u$params
    params <- list(init_probs = e$init_probs[cs$sp], transitions = e$transitions[cs$sp, cs$sp],
                   `mixture$weights` = matrix(t(e[["mixture$weights"]])[raw_rows], 2, 2, byrow = TRUE),
                   `mixture$means` = e[["mixture$means"]][raw_rows, ] + matrix(rnorm(8, sd = 0.01), 4, 2),
                   `mixture$covariances` = e[["mixture$covariances"]][, , raw_rows])
    list(params = params, locations = unname(f$means)[cs$sp, ], converged = TRUE, failed = FALSE, rows = raw_rows)
  })
  res <- quorvel:::bootstrap_unit_result(u, runs, length(runs))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    perm <- order(cs$sp)
    expect_identical(unname(res$alignment[i, ]), perm)
    expect_identical(unname(res$components[i, ]), order(runs[[i]]$rows))
    r <- res$replicates[[i]]
    expect_identical(unname(r$transitions), unname(f$transitions))
    expect_identical(r$mixture$weights, f$mixture$weights)
    expect_identical(r$mixture$covariances, f$mixture$covariances)
    expect_lt(max(abs(r$mixture$means - f$mixture$means)), 0.05)
  }
  # Against a plain-R search: the same matches when the replicate's means are far off.
  for (b in 1:6) {
    params <- u$params
    params[["mixture$means"]] <- params[["mixture$means"]][sample.int(4), ] + matrix(rnorm(8, sd = 2), 4, 2)
    loc <- unname(f$means)[sample.int(2), ] + rnorm(4)
    a <- quorvel:::bootstrap_align(u, params, loc)
    want_s <- brute_align(unname(f$means), loc, plain_stationary(unname(f$transitions)),
                          plain_stationary(params$transitions))$perm
    expect_identical(a$perm, as.integer(want_s))
    want_rows <- unlist(lapply(1:2, function(i) {
      theirs <- (want_s[i] - 1L) * 2L + 1:2
      theirs[brute_align(unname(f$mixture$means)[(i - 1) * 2 + 1:2, ], params[["mixture$means"]][theirs, ])$perm]
    }))
    expect_identical(a$rows, as.integer(want_rows))
  }
})

test_that("a mixture HMM's refits keep its prior, held groups and sequence weights", {
  d <- mixboot_data("diag", lengths = rep(75, 4))
  f <- hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = "diag", seed = 1)
  fit_as <- function(...) hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2,
                                  covariance = "diag", init = f, ...)
  cases <- list(
    list(args = list(map = quorvel_prior(alpha_components = 3)), held = character(0)),
    list(args = list(fixed = "weights"), held = "weights"),
    list(args = list(fixed = c("means", "covariances")), held = c("means", "covariances")),
    list(args = list(fixed = "transitions", map = quorvel_prior()), held = "transitions"),
    list(args = list(weights = c(1, 2, 0.5, 3)), held = character(0)))
  for (cs in cases) {
    fc <- do.call(fit_as, cs$args)
    for (type in c("parametric", "nonparametric")) {
      b <- quorvel_bootstrap(fc, B = 3, type = type, seed = 7)
      info <- paste(names(cs$args), type, collapse = " ")
      expect_identical(b$failed$count, 0L, info = info)
      # Replicate 1 by hand: the same draw, refitted with the fit's options.
      set.seed(7)
      w <- cs$args$weights
      if (type == "parametric") {
        x <- do.call(rbind, lapply(fc$lengths, function(n) simulate(fc, n)$x))
      } else {
        pk <- sample.int(4, 4, replace = TRUE)
        x <- d$x[unlist(lapply(pk, function(s) (s - 1) * 75 + 1:75)), ]
        if (!is.null(w)) w <- w[pk]
      }
      prior <- if (!is.null(fc$map)) quorvel:::bootstrap_prior(fc$map, 2L, "diag")
      refit <- hmm_fit(x, k = 2, lengths = fc$lengths, emission = "mixture", components = 2, covariance = "diag",
                       init = fc, map = prior, fixed = cs$args$fixed, weights = w)
      if (!is.null(fc$map)) expect_identical(refit$map, fc$map)
      expect_identical(mixboot_unnamed(b$replicates[[1]]),
                       mixboot_aligned(refit, b$alignment[1, ], b$component_alignment[1, ]), info = info)
      held <- vapply(cs$held, function(g) if (g %in% c("weights", "means", "covariances")) paste0("mixture$", g) else g,
                     "", USE.NAMES = FALSE)
      expect_identical(unique(sub("\\[.*$", "", b$held)), held, info = info)
      expect_false(any(b$held %in% colnames(b$draws[[1]])))
      for (g in cs$held) {
        grp <- if (g %in% c("weights", "means", "covariances")) function(r) r$mixture[[g]] else function(r) r[[g]]
        for (r in b$replicates) expect_identical(grp(r), grp(b$estimate), info = info)
        expect_true(all(grp(b$se) == 0), info = info)
      }
      if (length(cs$held)) expect_true(all(b$alignment == rep(1:2, each = 3)))
      if (any(cs$held %in% c("weights", "means", "covariances"))) {
        expect_true(all(b$component_alignment == rep(1:4, each = 3)))
      } else {
        # The components of each state are still matched, by their means.
        for (r in 1:3) {
          rows <- b$component_alignment[r, ]
          expect_setequal(rows[1:2], (b$alignment[r, 1] - 1L) * 2L + 1:2)
          raw <- unname(b$replicates[[r]]$mixture$means)[order(rows), ]
          want <- unlist(lapply(1:2, function(i) {
            theirs <- (b$alignment[r, i] - 1L) * 2L + 1:2
            theirs[brute_align(unname(fc$mixture$means)[(i - 1) * 2 + 1:2, ], raw[theirs, ])$perm]
          }))
          expect_identical(unname(rows), as.integer(want))
        }
      }
    }
  }
})

test_that("a mixture HMM's bootstrap is the same object serially, over threads, cores and a PSOCK cluster", {
  d <- mixboot_data("full", lengths = c(60, 60, 60))
  f <- hmm_fit(d$x, k = 2, lengths = d$lengths, emission = "mixture", components = 2, seed = 1)
  cross <- is.null(bits_across_processes())
  if (cross) {
    cl <- parallel::makeCluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
  }
  for (type in c("parametric", "nonparametric")) {
    serial <- quorvel_bootstrap(f, B = 4, type = type, seed = 9, threads = 1)
    expect_identical(quorvel_bootstrap(f, B = 4, type = type, seed = 9, threads = 2), serial)
    if (.Platform$OS.type == "unix") {
      expect_identical(quorvel_bootstrap(f, B = 4, type = type, seed = 9, cores = 2, threads = 1), serial)
    }
    if (cross) expect_identical(quorvel_bootstrap(f, B = 4, type = type, seed = 9, cluster = cl, threads = 1), serial)
  }
})

test_that("a mixture replicate whose component empties is counted as failed and left out", {
  # Five far steps of the third sequence make state 1's second component: a
  # resample without that sequence leaves it no responsibility.
  set.seed(1)
  x <- c(rnorm(40), rnorm(40), rnorm(35), 10 + rnorm(5, sd = 0.3))
  f <- hmm_fit(x, k = 1, lengths = c(40, 40, 40), emission = "mixture", components = 2, covariance = "spherical",
               seed = 1)
  expect_warning(b <- quorvel_bootstrap(f, B = 12, type = "nonparametric", seed = 3), class = "quorvel_bootstrap_failed")
  bad_r <- b$failed$replicates$replicate
  expect_gt(length(bad_r), 0L)
  expect_true(all(b$failed$replicates$condition == "quorvel_empty_component"))
  expect_true(all(is.na(b$component_alignment[bad_r, ])))
  expect_true(all(vapply(b$replicates[bad_r], is.null, logical(1))))
  kept <- setdiff(1:12, bad_r)
  expect_identical(nrow(b$draws[[1]]), length(kept))
  expect_identical(unname(b$draws[[1]][, "mixture$means[2,1]"]),
                   vapply(b$replicates[kept], function(r) unname(r$mixture$means[2, 1]), 0))
  expect_equal(unname(b$se$mixture$means[, 1]),
               unname(apply(b$draws[[1]][, c("mixture$means[1,1]", "mixture$means[2,1]")], 2, sd)), tolerance = 1e-12)
})

test_that("mixture classes are bootstrapped class by class, and bad input to a mixture bootstrap is refused", {
  a <- mixboot_truth()
  bb <- hmm_model(c(0.5, 0.5), rbind(c(0.5, 0.5), c(0.5, 0.5)), emission = "mixture", components = 2,
                  weights = rbind(c(0.3, 0.7), c(0.55, 0.45)), means = rbind(c(0, 0), c(3, 1), c(0, 5), c(-3, 6)),
                  covariances = c(0.5, 0.6, 0.4, 0.5), covariance = "spherical")
  seqs <- c(lapply(1:3, function(i) simulate(a, 80, seed = i)$x), lapply(1:3, function(i) simulate(bb, 80, seed = 10 + i)$x))
  hc <- hmm_classifier(seqs, rep(c("slow", "fast"), each = 3), k = 2, covariance = "spherical", emission = "mixture",
                       components = 2, seed = 1)
  hb <- quorvel_bootstrap(hc, B = 3, seed = 2)
  # The first class's draws are the first taken, as its own fit's bootstrap takes them.
  alone <- quorvel_bootstrap(hc$fits$fast, B = 3, seed = 2)
  expect_identical(names(hb$component_alignment), c("fast", "slow"))
  expect_identical(hb$se$fast, alone$se)
  expect_identical(hb$replicates$fast, alone$replicates)
  expect_identical(hb$component_alignment$fast, alone$component_alignment)
  expect_true("slow: mixture$means[4,2]" %in% rownames(confint(hb)))

  d <- mixboot_data()
  objects <- new.env()
  objects$model <- mixboot_truth()
  objects$one <- hmm_fit(d$x[1:150, ], k = 2, emission = "mixture", components = 2, covariance = "spherical", seed = 1)
  objects$b <- quorvel_bootstrap(objects$one, B = 3, seed = 1)
  expect_refused(list(
    bad(quorvel_bootstrap(model, B = 2), "fit", "does not keep"),
    bad(quorvel_bootstrap(one, B = 2, type = "nonparametric"), "type", "resamples whole sequences"),
    bad(quorvel_bootstrap(one, B = 0), "B", "`B` must be"),
    bad(confint(b, "means[1,1]"), "parm", "no parameter named"),
    bad(confint(b, "mixture$means[5,1]"), "parm", "no parameter named"),
    bad(plot(b, which = "means"), "which", "no parameters \"means\"")), objects)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 1400, height = 900)
  expect_invisible(plot(objects$b))
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})
