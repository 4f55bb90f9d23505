# Independent fits spread over forked processes and over a PSOCK cluster give
# the serial results bit for bit.

# Runs `f` on every worker. A function made here would take this test
# environment along, whose parent is the package's namespace: unpacking it
# would load the package on the worker before `f` runs.
on_workers <- function(cl, f, ...) {
  environment(f) <- globalenv()
  parallel::clusterCall(cl, f, ...)
}

# Two local workers that load the package from the library under test; the
# caller stops them.
two_workers <- function() {
  cl <- parallel::makePSOCKcluster(2)
  on_workers(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  cl
}

without_call <- comparable_fit

sequences_fixture <- function() {
  a <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(-1, 2), covariances = c(1, 0.5))
  b <- hmm_model(c(0.5, 0.5), rbind(c(0.4, 0.6), c(0.6, 0.4)), means = c(-1, 2), covariances = c(1, 0.5))
  list(seqs = c(lapply(1:8, function(i) simulate(a, 40, seed = i)$x),
                lapply(1:8, function(i) simulate(b, 40, seed = 50 + i)$x)),
       labels = rep(c("a", "b"), each = 8))
}

# A fit on the cluster's workers equals the serial fit of this process bit for
# bit, unless the two cannot share bits (then only the fields are compared).
expect_same_across <- function(spread, serial, label) {
  if (is.null(bits_across_processes())) expect_identical(spread, serial, label = label)
  else expect_identical(names(spread), names(serial), label = label)
}

# Called last in a test that compared fits across processes with
# expect_same_across(): says which comparisons were left out, and why.
report_across <- function() {
  why <- bits_across_processes()
  if (!is.null(why)) skip(sprintf("PSOCK fits not compared bit for bit with this process's: %s", why))
}

test_that("a two-worker PSOCK cluster and forked processes give the serial fits bit for bit", {
  skip_on_os("windows")
  cl <- two_workers()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  d <- sequences_fixture()
  x <- do.call(rbind, d$seqs[1:8])
  species_formula <- Species ~ .  # one environment for every fit's terms
  fits <- list(
    gmm = function(...) gmm_fit(faithful, k = 1:3, n_init = 3, seed = 9, ...),
    hmm = function(...) hmm_fit(x, k = 2, lengths = rep(40, 8), n_init = 3, seed = 4, ...),
    gmm_classifier = function(...) gmm_classifier(species_formula, iris, k = 1:3, n_init = 2, validation = 0.2,
                                                  seed = 1, ...),
    hmm_classifier = function(...) hmm_classifier(d$seqs, d$labels, k = 2, n_init = 2, seed = 3, ...))
  for (name in names(fits)) {
    serial <- fits[[name]]()
    after_serial <- runif(1)
    expect_same_across(without_call(fits[[name]](cluster = cl)), without_call(serial), label = name)
    expect_identical(runif(1), after_serial, label = paste(name, "leaves the generator as a serial run does"))
    # Forked processes inherit this process's arithmetic, valgrind's included.
    expect_identical(without_call(fits[[name]](cores = 2)), without_call(serial), label = name)
  }
  report_across()
})

test_that("with more workers than classes, each class's runs are spread instead", {
  cl <- two_workers()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Three workers over two processes: parLapply sends and collects in node
  # order, so a node that appears twice serves its jobs in turn.
  wide <- cl[c(1, 2, 1)]
  d <- sequences_fixture()
  serial <- hmm_classifier(d$seqs, d$labels, k = 2, n_init = 3, seed = 3)
  expect_same_across(without_call(hmm_classifier(d$seqs, d$labels, k = 2, n_init = 3, seed = 3, cluster = wide)),
                     without_call(serial), "hmm_classifier")
  # One run per class: the classes are spread even so.
  g <- rep(c("early", "late"), 75)
  serial <- gmm_classifier(iris[, 1:4], g, k = 1, seed = 2)
  expect_same_across(without_call(gmm_classifier(iris[, 1:4], g, k = 1, seed = 2, cluster = wide)),
                     without_call(serial), "gmm_classifier")
  report_across()
})

test_that("an error in a worker keeps its class; workers without the package are a clear error", {
  cl <- two_workers()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  fan <- quorvel:::qv_lapply
  err <- expect_error(fan(list(1, 2, 3), function(i) if (i >= 2) quorvel:::qv_abort(sprintf("run %d", i), class = "my_error") else i,
                          cluster = cl), class = "my_error")
  expect_identical(conditionMessage(err), "run 2")
  # A class whose fit fails names the class, serially and on the cluster alike:
  # the second variable is constant within class 'b', so no start can be made:
  # an input error about the data.
  set.seed(1)
  seqs <- c(lapply(1:4, function(i) cbind(rnorm(30), rnorm(30))), lapply(1:4, function(i) cbind(rnorm(30), 1)))
  labels <- rep(c("a", "b"), each = 4)
  serial <- expect_error(hmm_classifier(seqs, labels, k = 2, seed = 1), class = "quorvel_input_error")
  expect_match(conditionMessage(serial), "^class 'b': `x`: column 'x2' is constant")
  spread <- expect_error(hmm_classifier(seqs, labels, k = 2, seed = 1, cluster = cl), class = "quorvel_input_error")
  expect_identical(conditionMessage(spread), conditionMessage(serial))
  bare <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(bare), add = TRUE)
  on_workers(bare, function() invisible(.libPaths(character(0))))
  err <- expect_error(gmm_fit(faithful, k = 1:2, cluster = bare), class = "quorvel_cluster_error")
  expect_s3_class(err, "quorvel_input_error")
  expect_match(conditionMessage(err), "worker 1 (host 'localhost') cannot load the package quorvel", fixed = TRUE)
  expect_match(conditionMessage(err), "there is no package called", fixed = TRUE)
  expect_error(hmm_classifier(seqs[-(5:8)], rep(c("a", "b"), each = 2), k = 1, cluster = bare),
               class = "quorvel_cluster_error")
})
