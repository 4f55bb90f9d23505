# The runs through the future framework (cluster = "future"): on a
# multisession plan and on future.batchtools' local backend (the code path of
# a scheduler's) the fits equal the serial ones bit for bit, progress goes
# through progressr, and what the framework needs is checked first.

without_call <- comparable_fit

# Fits in worker processes started afresh cannot be compared bit for bit with
# this one when this one's arithmetic is emulated (valgrind).
skip_unless_same_arithmetic_as_workers <- function() {
  why <- bits_across_processes()
  if (!is.null(why)) skip(why)
}

small_sequences <- function() {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 2.5), covariances = c(1, 0.6))
  do.call(rbind, lapply(1:4, function(i) simulate(m, 40, seed = i)$x))
}

test_that("a multisession plan gives the serial fits and classifiers bit for bit", {
  skip_if_not_installed("future.apply")
  skip_unless_same_arithmetic_as_workers()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  x <- small_sequences()
  species_formula <- Species ~ .
  fits <- list(
    gmm = function(...) gmm_fit(faithful, k = 1:2, n_init = 2, seed = 9, criterion = "ICL", ...),
    hmm = function(...) hmm_fit(x, k = 2, lengths = rep(40, 4), covariance = c("full", "diag"), n_init = 2,
                                seed = 4, ...),
    gmm_classifier = function(...) gmm_classifier(species_formula, iris, k = 1:2, seed = 1, ...))
  for (name in names(fits)) {
    serial <- fits[[name]]()
    after_serial <- runif(1)
    expect_identical(without_call(fits[[name]](cluster = "future")), without_call(serial), label = name)
    expect_identical(runif(1), after_serial, label = paste(name, "leaves the generator as a serial run does"))
  }
})

test_that("with more workers than classes, each class's runs go to the plan instead", {
  skip_if_not_installed("future.apply")
  skip_unless_same_arithmetic_as_workers()
  old <- future::plan(future::multisession, workers = 3)
  on.exit(future::plan(old), add = TRUE)
  two <- droplevels(iris[51:150, ])
  serial <- gmm_classifier(Species ~ ., two, k = 1:2, n_init = 2, seed = 2)
  expect_identical(without_call(gmm_classifier(Species ~ ., two, k = 1:2, n_init = 2, seed = 2, cluster = "future")),
                   without_call(serial))
})

test_that("future.batchtools' local backend gives the serial fit bit for bit", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future.batchtools")
  skip_unless_same_arithmetic_as_workers()
  # batchtools keeps its registry under future.cache.path (by default .future
  # in the working directory).
  opts <- options(future.cache.path = file.path(tempdir(), "quorvel-batchtools"))
  on.exit(options(opts), add = TRUE)
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  serial <- gmm_fit(faithful, k = 1:2, seed = 3)
  expect_identical(without_call(gmm_fit(faithful, k = 1:2, seed = 3, cluster = "future")), without_call(serial))
})

test_that("progress goes through progressr, and verbose = 0 keeps it quiet", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  # progressr signals only in interactive sessions unless told otherwise.
  opts <- options(progressr.enable = TRUE)
  on.exit(options(opts), add = TRUE)
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  count <- function(...) {
    types <- character(0)
    withCallingHandlers(gmm_fit(faithful, k = 1:3, n_init = 2, seed = 1, cluster = "future", ...),
                        progression = function(p) types <<- c(types, p$type))
    table(factor(types, c("initiate", "update", "finish")))
  }
  expect_equal(as.vector(count()), c(1, 6, 1))
  expect_equal(as.vector(count(verbose = 0)), c(0, 0, 0))
  # A sequential plan runs the runs in this process: it does not stay marked
  # as a worker (whose interrupts would travel as errors).
  expect_false(isTRUE(quorvel:::.qv_state$worker))
})

test_that("what the future path needs is checked, with classed errors", {
  skip_if_not_installed("future.apply")
  expect_input_error(gmm_fit(faithful, k = 2, cluster = "futures"), "`cluster` must be a cluster from parallel::makeCluster() or \"future\"")
  expect_input_error(gmm_fit(faithful, k = 2, cluster = c("future", "future")), "`cluster` must be")
  expect_input_error(hmm_fit(as.matrix(faithful), k = 2, cluster = "future", cores = 2),
                     "`cores` and `cluster` both ask for parallel runs")
  err <- expect_error(quorvel:::check_future_cluster("future", 1L, packages = c("future", "quorvel.no.such.package")),
                      class = "quorvel_missing_package")
  expect_s3_class(err, "quorvel_input_error")
  expect_identical(err$package, "quorvel.no.such.package")
  expect_match(conditionMessage(err), "needs the package quorvel.no.such.package", fixed = TRUE)
  # A worker with another version of the package refuses the run.
  r <- quorvel:::qv_future_run(1, identity, version = "0.0.0.9")
  expect_s3_class(r$condition, "quorvel_cluster_error")
  expect_match(conditionMessage(r$condition), "but this session has 0.0.0.9", fixed = TRUE)
})
