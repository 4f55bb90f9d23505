# Sequence weights and a held chain for HMMs whose states emit Gaussian mixtures.

mixture_weight_data <- local({
  truth <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), rbind(c(0, 0), c(3, 3)),
                     array(c(diag(2), diag(2)), c(2, 2, 2)))
  sim <- simulate(truth, 240, seed = 4)
  list(x = sim$x, lengths = c(60L, 80L, 100L))
})

# The fit's numbers: everything but the call and the clock.
mixture_fit_numbers <- function(fit) fit[setdiff(names(fit), c("call", "timing"))]

test_that("integer sequence weights give the fit of the repeated sequences", {
  d <- mixture_weight_data
  w <- c(2, 1, 3)
  rows <- unlist(split(seq_len(nrow(d$x)), rep(seq_along(d$lengths), d$lengths))[rep(seq_along(w), w)])
  # tied pools one covariance over every component of every state, so it
  # divides by the steps' total weight, not by their number.
  for (family in c("tied", "full", "diag")) {
    start <- suppressWarnings(hmm_fit(d$x, 2, lengths = d$lengths, emission = "mixture", components = 2,
                                      covariance = family, seed = 1, control = quorvel_control(max_iter = 3)))
    fw <- hmm_fit(d$x, 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = family,
                  init = start, weights = w)
    fr <- hmm_fit(d$x[rows, ], 2, lengths = rep(d$lengths, w), emission = "mixture", components = 2,
                  covariance = family, init = start)
    expect_identical(fw$iterations, fr$iterations, label = family)
    for (f in c("init_probs", "transitions", "means", "covariances")) {
      expect_equal(fw[[f]], fr[[f]], tolerance = 1e-12, label = paste(family, f))
    }
    for (f in c("weights", "means", "covariances")) {
      expect_equal(fw$mixture[[f]], fr$mixture[[f]], tolerance = 1e-12, label = paste(family, "mixture", f))
    }
    expect_equal(as.numeric(logLik(fw)), as.numeric(logLik(fr)), tolerance = 1e-12, label = family)
    expect_equal(nobs(fw), nobs(fr))
    expect_identical(attr(logLik(fw), "df"), attr(logLik(fr), "df"))
  }
})

test_that("weights of 1 and the constrained entry without constraints keep today's bits", {
  d <- mixture_weight_data
  args <- list(d$x, 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = "tied", seed = 1)
  f0 <- do.call(hmm_fit, args)
  f1 <- do.call(hmm_fit, c(args, list(weights = c(1, 1, 1))))
  expect_identical(mixture_fit_numbers(f1), mixture_fit_numbers(f0))
  # The constrained entry with no weights and nothing held, and with a
  # single sequence of weight 1, is the plain entry bit for bit.
  x1 <- d$x[1:100, ]
  par <- quorvel:::hmm_mixture_start(list(kind = "kmeans"), x1, 2L, 2L, 1L, "tied")
  ctl <- quorvel_control(max_iter = 5)
  run <- function(x, lengths, cons) {
    quorvel:::run_hmm_mixture(x, lengths, NULL, NULL, par, "tied", ctl, cons = cons)[
      c("init_probs", "transitions", "mixture", "loglik_trace", "iterations")]
  }
  plain <- run(d$x, d$lengths, NULL)
  expect_identical(run(d$x, d$lengths, list(w = double(1), has = 0L, bits = 0L)), plain)
  expect_identical(run(x1, 100L, list(w = 1, has = 1L, bits = 0L)), run(x1, 100L, NULL))
})

test_that("a held chain keeps its bits, and its groups leave the parameter count", {
  d <- mixture_weight_data
  start <- suppressWarnings(hmm_fit(d$x, 2, lengths = d$lengths, emission = "mixture", components = 2,
                                    covariance = "diag", seed = 1, control = quorvel_control(max_iter = 2)))
  free <- hmm_fit(d$x, 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = "diag",
                  init = start)
  cases <- list(list(fixed = c("init_probs", "transitions"), held = 1 + 2),
                list(fixed = "transitions", held = 2),
                list(fixed = "init_probs", held = 1))
  for (case in cases) {
    fit <- hmm_fit(d$x, 2, lengths = d$lengths, emission = "mixture", components = 2, covariance = "diag",
                   init = start, fixed = case$fixed, weights = c(1, 2, 0.5))
    if ("init_probs" %in% case$fixed) expect_identical(fit$init_probs, start$init_probs)
    else expect_false(identical(fit$init_probs, start$init_probs))
    if ("transitions" %in% case$fixed) expect_identical(fit$transitions, start$transitions)
    else expect_false(identical(fit$transitions, start$transitions))
    expect_false(identical(fit$mixture$means, start$mixture$means))
    expect_identical(attr(logLik(fit), "df"), attr(logLik(free), "df") - case$held)
    expect_identical(fit$fixed, intersect(c("init_probs", "transitions"), case$fixed))
  }
})

test_that("bad weights and groups to hold are refused", {
  d <- mixture_weight_data
  objects <- list2env(list(x = d$x, lengths = d$lengths,
                           start = suppressWarnings(hmm_fit(d$x, 2, lengths = d$lengths, emission = "mixture",
                                                            components = 2, seed = 1,
                                                            control = quorvel_control(max_iter = 2)))))
  expect_refused(list(
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, weights = c(1, 2)), "weights",
        "needs one per sequence (3)"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, weights = c(1, NA, 2)), "weights",
        "has an NA (sequence 2)"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, weights = c(1, -1, 2)), "weights",
        "must be non-negative"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, weights = c(0, 0, 0)), "weights",
        "are all zero"),
    bad(hmm_fit(x, 2, lengths = lengths, emission = "mixture", components = 2, fixed = "transitions"), "fixed",
        "needs a given start")), objects)
  # The native entry refuses a bit of no group rather than ignoring it.
  r <- .C("qv_learn_hmm_mixture_constrained", d$x, double(0), 1L, 0L, nrow(d$x), integer(0), 2L, 1L, 2L, 0L,
          c(0.5, 0.5), rep(0.5, 4), rep(1, 2), c(0, 3, 0, 3), rep(c(1, 0, 0, 1), 2), 0, 1e-6, 0, 1L, 5L, 0L,
          pi = double(2), A = double(4), w = double(2), mu = double(4), cov = double(8), status = integer(1),
          mix_status = integer(1), bad_state = integer(1), bad_component = integer(1), 1L, iterations = integer(1),
          stop = integer(1), double(8), double(8), 8L, integer(1), integer(1), 0L, 0L, 1, 0L, 32L,
          PACKAGE = "quorvel")
  expect_identical(r$status, 5L)
  expect_identical(r$pi, double(2))
})
