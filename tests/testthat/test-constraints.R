# Held parameter groups (`fixed`), structural zeros and hmm_left_right():
# against plain-R EM and Baum-Welch with the same constraint, the zeros kept
# exactly in every iteration, the free parameters counted, bad inputs refused.

# A fit that runs exactly `n` updates (tol 0 never converges): its warning is expected.
updates <- function(n) quorvel_control(max_iter = n, tol = 0)
quietly <- function(expr) suppressWarnings(expr, classes = "quorvel_convergence_warning")

set.seed(11)
gx <- rbind(matrix(rnorm(120, 0, 1), 60), matrix(rnorm(120, 3, 0.7), 60) %*% matrix(c(1, 0.4, 0, 1), 2))
g0 <- list(weights = c(0.4, 0.6), means = rbind(c(0.2, -0.1), c(2.5, 3.2)),
           covariances = array(c(1.2, 0.1, 0.1, 0.9, 0.6, 0.2, 0.2, 0.8), c(2, 2, 2)))

test_that("held mixture groups follow plain-R EM with the same groups held, for every family", {
  cases <- list(list(fixed = "means", family = "full"), list(fixed = "weights", family = "full"),
                list(fixed = c("weights", "covariances"), family = "full"),
                list(fixed = "means", family = "diag"), list(fixed = "covariances", family = "spherical"),
                list(fixed = "means", family = "tied"), list(fixed = character(0), family = "tied"))
  for (case in cases) {
    init <- g0
    # A family's start is the family's own covariances, in their full shape.
    S <- g0$covariances
    if (case$family == "diag") for (k in 1:2) S[, , k] <- diag(diag(S[, , k]))
    if (case$family == "spherical") for (k in 1:2) S[, , k] <- diag(mean(diag(S[, , k])), 2)
    if (case$family == "tied") S[, , 1] <- S[, , 2] <- (S[, , 1] + S[, , 2]) / 2
    init$covariances <- S
    fit <- quietly(gmm_fit(gx, init = init, covariance = case$family, fixed = case$fixed, control = updates(12)))
    ref <- ref_gmm_em(gx, g0$weights, g0$means, S, fit$iterations, fixed = case$fixed, family = case$family)
    label <- sprintf("%s, fixed %s", case$family, paste(case$fixed, collapse = "+"))
    expect_equal(fit$iterations, 12L, label = label)
    expect_rel(fit$weights, ref$weights, label = paste(label, "weights"))
    expect_rel(fit$means, ref$means, label = paste(label, "means"))
    expect_rel(fit$covariances, ref$covariances, label = paste(label, "covariances"))
    expect_rel(fit$trace$loglik, ref$trace, label = paste(label, "trace"))
    # Held groups keep the very bits they started with.
    for (g in case$fixed) {
      start <- switch(g, weights = init$weights, means = init$means, covariances = S)
      expect_identical(unname(fit[[g]]), unname(start), label = paste(label, g, "held"))
    }
  }
})

# A left-to-right process of three stages, several sequences.
lr_model <- hmm_model(c(1, 0, 0), rbind(c(0.95, 0.05, 0), c(0, 0.95, 0.05), c(0, 0, 1)), means = c(0, 3, 6),
                      covariances = c(1, 0.8, 1.2))
lr_sims <- lapply(1:4, function(s) simulate(lr_model, 120, seed = s)$x)
lr_x <- do.call(rbind, lr_sims)
lr_len <- rep(120L, 4)
lr_init <- list(init_probs = c(1, 0, 0), transitions = rbind(c(0.9, 0.1, 0), c(0, 0.9, 0.1), c(0, 0, 1)),
                means = matrix(c(0.5, 2.5, 5.5), 3), covariances = array(c(1, 1, 1), c(1, 1, 3)))

test_that("structural zeros are exact zeros in every iteration, as plain-R Baum-Welch keeps them", {
  zero <- lr_init$transitions == 0
  for (n in 1:6) {
    fit <- quietly(hmm_fit(lr_x, lengths = lr_len, init = lr_init, control = updates(n)))
    expect_identical(unname(fit$transitions[zero]), rep(0, sum(zero)), label = sprintf("after %d updates", n))
    expect_identical(unname(fit$init_probs[2:3]), c(0, 0), label = sprintf("init after %d updates", n))
  }
  ref <- ref_baum_welch(lr_x, lr_len, lr_init$init_probs, lr_init$transitions, lr_init$means,
                        lr_init$covariances, fit$iterations)
  for (A in ref$A_path) expect_true(all(A[zero] == 0))
  expect_rel(fit$transitions, ref$transitions, label = "transitions")
  expect_rel(fit$means, ref$means, label = "means")
  expect_rel(fit$covariances, ref$covariances, label = "covariances")
  expect_rel(fit$trace$loglik, ref$trace, label = "trace")
})

test_that("held HMM groups follow plain-R Baum-Welch with the same groups held", {
  for (fixed in list("transitions", c("init_probs", "means"), "covariances", c("transitions", "covariances"))) {
    fit <- quietly(hmm_fit(lr_x, lengths = lr_len, init = lr_init, fixed = fixed, control = updates(8)))
    ref <- ref_baum_welch(lr_x, lr_len, lr_init$init_probs, lr_init$transitions, lr_init$means,
                          lr_init$covariances, fit$iterations, fixed = fixed)
    label <- paste(fixed, collapse = "+")
    for (g in c("init_probs", "transitions", "means", "covariances")) expect_rel(fit[[g]], ref[[g]], label = paste(label, g))
    expect_rel(fit$trace$loglik, ref$trace, label = paste(label, "trace"))
    for (g in fixed) expect_identical(unname(fit[[g]]), unname(lr_init[[g]]), label = paste(label, g, "held"))
  }
})

test_that("hmm_left_right() is a usable start: the band, the fit in three lines, the zeros kept", {
  ch <- hmm_left_right(4, jump = 2)
  expect_s3_class(ch, "quorvel_chain")
  expect_identical(ch$init_probs, c(1, 0, 0, 0))
  expect_identical(ch$transitions != 0, outer(1:4, 1:4, function(i, j) j >= i & j <= i + 2))
  expect_equal(rowSums(ch$transitions), rep(1, 4))
  expect_identical(hmm_left_right(1)$transitions, matrix(1, 1, 1))
  expect_output(print(ch), "A starting chain of 4 states")

  fit <- hmm_fit(lr_x, k = 3, lengths = lr_len, init = hmm_left_right(3), seed = 1)
  expect_identical(unname(fit$transitions[lower.tri(fit$transitions)]), c(0, 0, 0))
  expect_identical(unname(fit$transitions[1, 3]), 0)
  expect_identical(unname(fit$init_probs), c(1, 0, 0))
  # The k-means clusters are numbered by their place in time: the stages in order.
  expect_true(all(diff(fit$means[, 1]) > 2))
  # init_probs fixed too: the start is given by the chain.
  held <- hmm_fit(lr_x, k = 3, lengths = lr_len, init = hmm_left_right(3), fixed = "transitions", seed = 1)
  expect_identical(unname(held$transitions), hmm_left_right(3)$transitions)
})

test_that("free parameters leave out held groups and structural zeros, in logLik, BIC and the table", {
  fit0 <- quietly(gmm_fit(gx, init = g0, control = quorvel_control(max_iter = 3)))
  cases <- list(
    list(fit = suppressWarnings(gmm_fit(gx, init = g0, fixed = "means")), df = 1 + 6),
    list(fit = suppressWarnings(gmm_fit(gx, init = g0, fixed = c("weights", "covariances"))), df = 4),
    list(fit = suppressWarnings(gmm_fit(gx, init = g0, covariance = "diag", fixed = "covariances")), df = 1 + 4),
    list(fit = suppressWarnings(gmm_fit(gx, init = g0)), df = 11),
    # Left-to-right, jump 1: init 0, transitions 2 + 1 + 0, means 3, variances 3.
    list(fit = hmm_fit(lr_x, lengths = lr_len, init = lr_init), df = 0 + 3 - 1 + 3 + 3),
    list(fit = hmm_fit(lr_x, lengths = lr_len, init = lr_init, fixed = c("transitions", "means")), df = 0 + 3),
    list(fit = hmm_fit(lr_x, k = 3, lengths = lr_len, init = hmm_left_right(3, jump = 2), seed = 1),
         df = 0 + (3 + 2 + 1 - 3) + 3 + 3),
    # A drawn start has no zeros: 2 + 6 + 3 + 3.
    list(fit = hmm_fit(lr_x, k = 3, lengths = lr_len, seed = 1), df = 14))
  for (i in seq_along(cases)) {
    f <- cases[[i]]$fit
    ll <- logLik(f)
    expect_identical(attr(ll, "df"), cases[[i]]$df, label = sprintf("case %d: logLik df", i))
    expect_identical(f$bic$df, cases[[i]]$df, label = sprintf("case %d: table df", i))
    expect_identical(f$bic$BIC, quorvel:::qv_criteria(f$loglik, cases[[i]]$df, f$n)$BIC, label = sprintf("case %d", i))
    expect_equal(stats::BIC(f), f$bic$BIC, tolerance = 1e-14)
    if (inherits(f, "quorvel_hmm")) expect_identical(summary(f)$df, cases[[i]]$df)
  }
  expect_identical(attr(logLik(fit0), "df"), 11)
})

test_that("bits of constrained fits are the same for any thread count and on a PSOCK cluster", {
  set.seed(3)
  big <- rbind(matrix(rnorm(6000), ncol = 2), matrix(rnorm(6000, 3), ncol = 2))
  w <- runif(nrow(big), 0.5, 2)
  one <- gmm_fit(big, k = 2, weights = w, seed = 1, threads = 1, n_init = 2)
  expect_identical(comparable_fit(gmm_fit(big, k = 2, weights = w, seed = 1, threads = 4, n_init = 2)), comparable_fit(one))
  for (family in c("diag", "tied")) {
    a <- gmm_fit(big, k = 2, covariance = family, weights = w, seed = 2, threads = 1)
    expect_identical(comparable_fit(gmm_fit(big, k = 2, covariance = family, weights = w, seed = 2, threads = 3)),
                     comparable_fit(a), label = family)
  }
  many <- do.call(rbind, lapply(1:12, function(s) simulate(lr_model, 200, seed = 20 + s)$x))
  ws <- rep(c(1, 2, 0.5), 4)
  h1 <- hmm_fit(many, k = 3, lengths = rep(200L, 12), init = hmm_left_right(3), weights = ws, seed = 1, threads = 1)
  h4 <- hmm_fit(many, k = 3, lengths = rep(200L, 12), init = hmm_left_right(3), weights = ws, seed = 1, threads = 4)
  expect_identical(comparable_fit(h4), comparable_fit(h1))
  hf <- hmm_fit(many, lengths = rep(200L, 12), init = lr_init, fixed = "means", threads = 1)
  expect_identical(comparable_fit(hmm_fit(many, lengths = rep(200L, 12), init = lr_init, fixed = "means", threads = 4)),
                   comparable_fit(hf))

  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # A function made here would carry this environment, whose parent is the
  # package's namespace, to the workers: it is given the global one.
  set_paths <- function(paths) invisible(.libPaths(paths))
  environment(set_paths) <- globalenv()
  parallel::clusterCall(cl, set_paths, .libPaths())
  why <- bits_across_processes()
  spread <- gmm_fit(big, k = 2, weights = w, seed = 1, n_init = 2, cluster = cl)
  hs <- hmm_fit(many, k = 3, lengths = rep(200L, 12), init = hmm_left_right(3), weights = ws, seed = 1,
                n_init = 2, cluster = cl)
  hl <- hmm_fit(many, k = 3, lengths = rep(200L, 12), init = hmm_left_right(3), weights = ws, seed = 1, n_init = 2)
  if (is.null(why)) {
    expect_identical(comparable_fit(spread), comparable_fit(one))
    expect_identical(comparable_fit(hs), comparable_fit(hl))
  } else {
    expect_equal(spread$means, one$means, tolerance = 1e-10)
    expect_equal(hs$transitions, hl$transitions, tolerance = 1e-10)
    skip(sprintf("PSOCK fits not compared bit for bit with this process's: %s", why))
  }
})

test_that("bad constraints are refused with a classed error naming the argument", {
  objects <- new.env()
  objects$gx <- gx; objects$g0 <- g0; objects$lr_x <- lr_x; objects$lr_init <- lr_init
  objects$lr_len <- lr_len
  cases <- list(
    bad(gmm_fit(gx, 2, fixed = "means"), "fixed", "needs a given start"),
    bad(gmm_fit(gx, init = rep(1:2, 60), fixed = "weights"), "fixed", "needs a given start"),
    bad(gmm_fit(gx, init = g0, fixed = "transitions"), "fixed", "not a parameter group of this model"),
    bad(gmm_fit(gx, init = g0, fixed = NA_character_), "fixed", "character vector of parameter groups"),
    bad(gmm_fit(gx, init = g0, fixed = 1), "fixed", "character vector"),
    bad(hmm_fit(lr_x, 3, lengths = lr_len, fixed = "transitions"), "fixed", "needs a given start"),
    bad(hmm_fit(lr_x, 3, lengths = lr_len, init = hmm_left_right(3), fixed = "means"), "fixed", "needs a given start"),
    bad(hmm_fit(lr_x, lengths = lr_len, init = lr_init, fixed = "weights"), "fixed", "not a parameter group"),
    bad(hmm_fit(lr_x, lengths = lr_len,
                init = list(init_probs = c(1, 0, 0), transitions = rbind(c(0.5, 0.5, 0), c(0, 0, 0), c(0, 0, 1)))),
        "init$transitions", "leave state 2 no allowed transition"),
    bad(hmm_fit(lr_x, lengths = lr_len,
                init = modifyList(lr_init, list(transitions = rbind(c(1, 0, 0), c(0, 0.5, 0.5), c(0, 0, 1))))),
        "init$transitions", "state 2 can never be reached"),
    bad(hmm_fit(lr_x, lengths = lr_len, init = modifyList(lr_init, list(init_probs = c(0, 0, 0)))),
        "init$init_probs", "all zero"),
    bad(hmm_left_right(3, jump = 0), "jump", "absorbing"),
    bad(hmm_left_right(0), "k"),
    bad(hmm_left_right(3, jump = 1.5), "jump"))
  expect_refused(cases, objects)
})

test_that("hmm_classifier() passes a left-to-right start and held groups to every class's fit", {
  up <- hmm_model(c(1, 0), rbind(c(0.9, 0.1), c(0, 1)), c(0, 3), c(1, 1))
  down <- hmm_model(c(1, 0), rbind(c(0.9, 0.1), c(0, 1)), c(3, 0), c(1, 1))
  seqs <- c(lapply(1:6, function(i) simulate(up, 50, seed = i)$x), lapply(1:6, function(i) simulate(down, 50, seed = 10 + i)$x))
  labels <- rep(c("up", "down"), each = 6)
  fit <- hmm_classifier(seqs, labels, k = 2, init = hmm_left_right(2), fixed = "transitions", seed = 1)
  for (f in fit$fits) {
    expect_identical(unname(f$transitions), hmm_left_right(2)$transitions)
    expect_identical(f$fixed, "transitions")
    expect_identical(attr(logLik(f), "df"), 4)
  }
  expect_identical(as.character(predict(fit, seqs[c(1, 7)])$class), c("up", "down"))
  free <- hmm_classifier(seqs, labels, k = 2, init = hmm_left_right(2), seed = 1)
  for (f in free$fits) expect_identical(unname(f$transitions[2, 1]), 0)
  expect_input_error(hmm_classifier(seqs, labels, k = 2, fixed = "means"), "needs a given start")
})

test_that("held mixture weights are the start's weights normalised, as each E-step normalises them", {
  init <- modifyList(g0, list(weights = c(1, 3)))
  fit <- quietly(gmm_fit(gx, init = init, fixed = "weights", control = updates(4)))
  expect_identical(unname(fit$weights), c(0.25, 0.75))
  ref <- ref_gmm_em(gx, c(0.25, 0.75), g0$means, g0$covariances, fit$iterations, fixed = "weights")
  expect_rel(fit$means, ref$means, label = "means")
})

test_that("gmm_classifier() passes each class's start and the held groups to its fit", {
  x <- as.matrix(iris[, 1:2]); g <- iris$Species
  free <- gmm_classifier(x, g, k = 2, seed = 1)
  starts <- lapply(free$fits, function(f) f)
  held <- gmm_classifier(x, g, init = starts, fixed = "means", seed = 1)
  for (l in levels(g)) {
    expect_identical(unname(held$fits[[l]]$means), unname(free$fits[[l]]$means))
    expect_identical(held$fits[[l]]$fixed, "means")
    expect_identical(attr(logLik(held$fits[[l]]), "df"), 1 + 6)
  }
  expect_input_error(gmm_classifier(x, g, k = 2, fixed = "means"), "needs a given start")
  expect_input_error(gmm_classifier(x, g, init = starts[1:2]), "one start per class")
})

test_that("held chain and weight groups go with a MAP prior; the combinations it cannot honour are refused", {
  held <- quietly(gmm_fit(gx, init = g0, fixed = "weights", map = quorvel_prior(), control = updates(5)))
  expect_identical(unname(held$weights), g0$weights)
  expect_true(is.finite(held$log_posterior))
  lr <- quietly(hmm_fit(lr_x, lengths = lr_len, init = lr_init, map = quorvel_prior(), control = updates(5)))
  expect_identical(unname(lr$transitions[lr_init$transitions == 0]), rep(0, 4))
  ht <- quietly(hmm_fit(lr_x, lengths = lr_len, init = lr_init, fixed = c("init_probs", "transitions"),
                        map = quorvel_prior(alpha = 2, alpha_transitions = 2), control = updates(3)))
  expect_identical(unname(ht$transitions), lr_init$transitions)
  objects <- new.env()
  objects$gx <- gx; objects$g0 <- g0; objects$lr_x <- lr_x; objects$lr_init <- lr_init; objects$lr_len <- lr_len
  expect_refused(list(
    bad(gmm_fit(gx, init = g0, fixed = "means", map = quorvel_prior()), "fixed", "cannot be combined"),
    bad(gmm_fit(gx, 2, weights = rep(1:2, 60), map = quorvel_prior()), "weights", "cannot be combined"),
    bad(hmm_fit(lr_x, lengths = lr_len, init = lr_init, map = quorvel_prior(alpha_transitions = 2)), "map",
        "structural zeros")), objects)
})

test_that("count emissions check case weights and held groups rather than ignore them", {
  counts <- data.frame(n = rpois(60, 3))
  expect_input_error(hmm_fit(counts, k = 2, emission = "poisson", weights = c(1, 2), seed = 1), "one per sequence")
  expect_input_error(hmm_fit(counts, k = 2, emission = "poisson", fixed = "transitions", seed = 1), "given start")
})
