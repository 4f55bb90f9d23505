# The grid of runs that gmm_fit() and hmm_fit() share, the settings and
# threads the classifiers hand to it, and the sizes and shapes at its edges.

# A stand-in for a kind of fit: each run's log-likelihood (or the error it
# ends in) is looked up by the run's k and family, so the choice of the best
# cell can be followed without the library.
stub_model <- function(outcome) {
  list(name = "stub_fit", method = "EM", n = 10, p = 1, rows = 10,
       start = function(K) list(K = K),
       learn = function(job, lines, threads) {
         list(status = 0L, iterations = 1L, stop_reason = "converged", trace = list(loglik = 0),
              weights = 1, family = job$family, K = job$K, threads = threads)
       },
       finish = function(res, job, threads) {
         got <- outcome[[sprintf("%d %s", job$K, job$family)]]
         if (is.character(got)) return(quorvel:::qv_condition(got, "quorvel_singular_covariance"))
         res$loglik <- got
         res
       },
       build = function(res, family) list(family = family, k = res$K),
       status_error = function(res, K, family) stop("not reached"),
       seconds = function(N, K, p) 0,
       df = function(K, family) K)
}

test_that("the grid keeps the best start of each cell and the cell of lowest BIC among those that have a fit", {
  settings <- quorvel:::qv_fit_settings(quorvel_control(verbose = 0), threads = 1)
  cases <- list(
    # A finite fit beats the others by BIC.
    list(outcome = list("1 full" = -50, "1 diag" = -40, "2 full" = -39.9, "2 diag" = "collapsed"),
         chosen = c("diag", "1"), failed = "k = 2 (diag)"),
    # Every cell that has a fit scores -Inf: the first of them is kept, never
    # a cell whose every start failed (whose parameters there are none of).
    list(outcome = list("1 full" = "singular", "1 diag" = -Inf, "2 full" = "singular", "2 diag" = -Inf),
         chosen = c("diag", "1"), failed = "k = 1 (full), k = 2 (full)"))
  for (case in cases) {
    warned <- NULL
    got <- withCallingHandlers(
      quorvel:::qv_fit_grid(stub_model(case$outcome), 1:2, c("full", "diag"), 1L, settings),
      quorvel_no_fit = function(w) { warned <<- conditionMessage(w); invokeRestart("muffleWarning") })
    expect_identical(c(got$object$family, as.character(got$object$k)), case$chosen)
    expect_match(warned, case$failed, fixed = TRUE)
    expect_identical(got$object$bic$covariance, rep(c("full", "diag"), 2))
  }
})

test_that("a mixture over families whose full cell fails and whose other family cannot score is no unclassed error", {
  # Scaled down this far, the full family refuses the data while the diag
  # family's fit has no finite log-likelihood.
  set.seed(1)
  x <- matrix(rnorm(400), 200, 2) * 1e-150
  got <- tryCatch(suppressWarnings(gmm_fit(x, 2, covariance = c("full", "diag"))), error = function(e) e)
  if (inherits(got, "error")) {
    expect_s3_class(got, "quorvel_error")
  } else {
    expect_identical(got$covariance_type, "diag")
    expect_identical(dim(got$means), c(2L, 2L))
  }
})

test_that("the classifiers run on one-variable data, with the class means as a one-column matrix", {
  set.seed(4)
  x <- c(rnorm(60), rnorm(60, 3, 0.5))
  g <- factor(rep(c("low", "high"), each = 60), levels = c("low", "high"))
  for (covariance in list("full", c("full", "diag"))) {
    fit <- gmm_classifier(x, g, k = 1:2, covariance = covariance, seed = 2)
    expect_identical(dim(fit$means), c(2L, 1L))
    expect_equal(unname(fit$means[, 1]), c(mean(x[1:60]), mean(x[61:120])))
    new <- c(-1, 1.4, 3.2)
    # Scores: log prior plus each class's mixture log density.
    L <- unname(sapply(fit$fits, function(f) predict(f, new, type = "logdens"))) +
      rep(log(unname(fit$prior)), each = length(new))
    got <- predict(fit, new)
    expect_equal(unname(got$posterior), exp(L - apply(L, 1, max)) / rowSums(exp(L - apply(L, 1, max))),
                 tolerance = 1e-14)
    expect_identical(as.character(got$class), c("low", "low", "high"))
  }
  fit <- gmm_classifier(g ~ x, data.frame(x = x, g = g), k = 1, seed = 2)
  expect_identical(dimnames(fit$means), list(c("low", "high"), "x"))
})

test_that("the classifiers share their threads out between the classes that run at once", {
  skip_on_os("windows")
  fake <- function(x, k, validation, seed, cores, cluster, threads) list(threads = threads, cores = cores)
  fit_class <- quorvel:::class_fitter(fake, list(), "full")
  jobs <- lapply(c("a", "b"), function(cl) list(class = cl, x = matrix(0, 2, 1), k = 1L, validation = NULL,
                                                seed = 1L))
  cases <- list(
    # One process: the classes in turn, each with every thread.
    list(cores = 1L, runs = 4L, threads = c(6L, 6L), inner_cores = c(1L, 1L)),
    # Two processes for two classes: three threads each.
    list(cores = 2L, runs = 4L, threads = c(3L, 3L), inner_cores = c(1L, 1L)),
    # More processes than classes: each class in turn spreads its own runs
    # and shares the threads itself.
    list(cores = 4L, runs = 4L, threads = c(6L, 6L), inner_cores = c(4L, 4L)),
    # ... unless a class has one run: then the classes are spread.
    list(cores = 4L, runs = 1L, threads = c(3L, 3L), inner_cores = c(1L, 1L)))
  for (case in cases) {
    got <- quorvel:::run_class_fits(jobs, fit_class, case$runs, case$cores, NULL, 6L)
    label <- sprintf("cores = %d, runs = %d", case$cores, case$runs)
    expect_identical(unname(vapply(got, `[[`, 0L, "threads")), case$threads, label = label)
    expect_identical(unname(vapply(got, `[[`, 0L, "cores")), case$inner_cores, label = label)
  }
})

test_that("the classifiers take `threads` and give the same bits for any count", {
  skip_on_os("windows")
  drop_call <- comparable_fit
  gmm <- function(...) drop_call(gmm_classifier(Species ~ ., iris, k = 1:2, n_init = 2, seed = 1, ...))
  a <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(-1, 2), covariances = c(1, 0.5))
  b <- hmm_model(c(0.5, 0.5), rbind(c(0.4, 0.6), c(0.6, 0.4)), means = c(-1, 2), covariances = c(1, 0.5))
  seqs <- c(lapply(1:6, function(i) simulate(a, 40, seed = i)$x), lapply(1:6, function(i) simulate(b, 40, seed = 9 + i)$x))
  labels <- rep(c("a", "b"), each = 6)
  hmm <- function(...) drop_call(hmm_classifier(seqs, labels, k = 2, n_init = 2, seed = 3, ...))
  for (fit in list(gmm, hmm)) {
    one <- fit(threads = 1)
    expect_identical(fit(threads = 3), one)
    expect_identical(fit(threads = 4, cores = 2), one)
  }
  for (bad in list(0, 1.5, "2", c(1, 2))) {
    expect_input_error(gmm_classifier(Species ~ ., iris, k = 1, threads = bad), "`threads`")
    expect_input_error(hmm_classifier(seqs, labels, k = 1, threads = bad), "`threads`")
  }
})

test_that("the sizes of a sequence model's densities are counted without integer overflow", {
  # The counts as the callers hold them: R integers, whose products overflow.
  err <- expect_error(quorvel:::hmm_check_sizes("x", 1073741824L, 1L, 2L, 1L), class = "quorvel_input_error")
  expect_match(conditionMessage(err), "(N * K = 2147483648)", fixed = TRUE)
  err <- expect_error(quorvel:::hmm_check_sizes("x", 46341L, 1L, 1L, 46341L), class = "quorvel_input_error")
  expect_match(conditionMessage(err), "(N * p = 2147488281)", fixed = TRUE)
  expect_true(quorvel:::hmm_check_sizes("x", 1000L, 2L, 3L, 4L))
  # Through the methods: 2^30 steps under two states, refused on the sizes
  # alone (a compact sequence with a dim, never expanded).
  objects <- new.env(parent = globalenv())
  local(envir = objects, {
    tall <- 1:2^30; dim(tall) <- c(2^30, 1)
    m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(0, 3), covariances = c(1, 1))
  })
  expect_refused(list(
    bad(hmm_decode(m, tall), "x", "(N * K = 2147483648)"),
    bad(hmm_posterior(m, tall), "x", "(N * K = 2147483648)"),
    bad(hmm_emissions(m, tall), "x", "(N * K = 2147483648)"),
    bad(logLik(m, tall), "newdata", "(N * K = 2147483648)"),
    bad(predict(m, tall), "newdata", "(N * K = 2147483648)")), objects)
})
