# Progress lines through R's console, the choice of what a fit shows, and
# fits ended by an interrupt.

# The numbers of the per-iteration lines: iteration, training log-likelihood
# and, with validation, the validation one (NA without).
progress_values <- function(lines) {
  lines <- grep("^iteration ", lines, value = TRUE)
  num <- "(-?[0-9.e+-]+|-?Inf|NaN)"
  data.frame(
    iteration = as.integer(sub("^iteration +([0-9]+).*", "\\1", lines)),
    loglik = as.numeric(sub(sprintf(".*log-likelihood %s.*", num), "\\1", lines)),
    validation = ifelse(grepl("validation", lines),
                        suppressWarnings(as.numeric(sub(sprintf(".*validation %s.*", num), "\\1", lines))),
                        NA_real_))
}

two_groups <- function(N = 300, seed = 7) {
  set.seed(seed)
  rbind(matrix(rnorm(N), ncol = 2), matrix(rnorm(N, 3), ncol = 2))
}

gmm_start2 <- list(weights = c(0.5, 0.5), means = rbind(c(0.5, 0.5), c(2, 2)),
                   covariances = array(diag(2), c(2, 2, 2)))

test_that("verbose = 1 writes one line per iteration through R's console, with the trace's values", {
  x <- two_groups()
  for (validation in list(NULL, two_groups(60, seed = 8))) {
    ctl <- quorvel_control(max_iter = 12, tol = 1e-10)
    out <- capture.output(fit <- suppressWarnings(gmm_fit(x, k = 2, init = gmm_start2, validation = validation,
                                                          verbose = 1, control = ctl)))
    got <- progress_values(out)
    # The fit's own trace, and the same run through the package's entry.
    trained <- !is.na(fit$trace$loglik)
    expect_equal(got$loglik, fit$trace$loglik[trained], tolerance = 1e-9)
    if (!is.null(validation)) expect_equal(got$validation, fit$trace$validation[trained], tolerance = 1e-9)
    ref <- quorvel:::qv_gmm_learn(x, validation, gmm_start2$weights, gmm_start2$means, gmm_start2$covariances,
                                  0, ctl)
    n <- length(ref$trace$loglik)
    # The hook runs after each E-step's stop checks would allow it: every
    # traced training value has its line.
    expect_equal(got$iteration, seq_len(n) - 1L)
    expect_equal(got$loglik, ref$trace$loglik, tolerance = 1e-9)
    if (is.null(validation)) {
      expect_true(all(is.na(got$validation)))
    } else {
      expect_equal(got$validation, ref$trace$validation[seq_len(n)], tolerance = 1e-9)
    }
    expect_equal(unname(fit$means), ref$means)
    # Every line after the first gives the change from the previous one.
    expect_equal(sum(grepl("change", out)), n - 1L)
  }
})

test_that("the lines go where R's output goes, and fits with several runs name each run", {
  x <- two_groups()
  f <- tempfile()
  sink(f)
  fit <- suppressWarnings(gmm_fit(x, k = 2:3, n_init = 2, seed = 1, verbose = TRUE,
                                  control = quorvel_control(max_iter = 3)))
  sink()
  out <- readLines(f)
  expect_equal(grep("^gmm_fit: ", out, value = TRUE),
               c("gmm_fit: k = 2, start 1 of 2", "gmm_fit: k = 2, start 2 of 2",
                 "gmm_fit: k = 3, start 1 of 2", "gmm_fit: k = 3, start 2 of 2"))
  expect_equal(sum(grepl("^iteration +0 ", out)), 4L)

  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 4), covariances = c(1, 1))
  sim <- simulate(m, 400, seed = 2)
  ctl <- quorvel_control(max_iter = 6, tol = 0, min_iter = 6)
  init <- list(init_probs = c(0.5, 0.5), transitions = matrix(0.5, 2, 2), means = c(1, 3), covariances = c(2, 2))
  out <- capture.output(hfit <- suppressWarnings(hmm_fit(sim$x, k = 2, init = init, control = ctl, verbose = 1)))
  ref <- quorvel:::qv_hmm_learn(sim$x, 400L, NULL, NULL, init$init_probs, init$transitions, matrix(init$means),
                                array(init$covariances, c(1, 1, 2)), ctl)
  expect_equal(progress_values(out)$loglik, ref$trace$loglik, tolerance = 1e-9)
  expect_equal(progress_values(out)$loglik, hfit$trace$loglik, tolerance = 1e-9)
  expect_length(out, 7L)
})

test_that("quiet fits print nothing, and the library's own lines only from verbose 2", {
  x <- two_groups()
  ctl <- quorvel_control(max_iter = 50, min_iter = 1, tol = 1e-3)
  expect_identical(capture.output(f <- gmm_fit(x, k = 2, init = gmm_start2, control = ctl)), character(0))
  expect_identical(capture.output(f <- gmm_fit(x, k = 2, init = gmm_start2, control = ctl, verbose = 0)),
                   character(0))
  # verbose in the control, or the argument over it.
  loud <- quorvel_control(max_iter = 50, min_iter = 1, tol = 1e-3, verbose = 1)
  out <- capture.output(f <- gmm_fit(x, k = 2, init = gmm_start2, control = loud))
  expect_length(grep("^iteration", out), nrow(f$trace))
  expect_identical(f$stop_reason, "converged")
  expect_identical(capture.output(f <- gmm_fit(x, k = 2, init = gmm_start2, control = loud, verbose = FALSE)),
                   character(0))
  expect_identical(quorvel:::qv_library_debug(c(NA, 0, 1, 2, 3, 4)[1]), 0L)
  expect_identical(vapply(0:4, quorvel:::qv_library_debug, 0L), c(0L, 0L, 1L, 2L, 3L))
  expect_input_error(gmm_fit(x, k = 2, verbose = 7), "`verbose` must be between 0 and 4")
})

test_that("by default a fit shows its progress only when it is expected to be long", {
  mode <- quorvel:::qv_watch_mode
  cases <- list(
    list(verbose = NA, seconds = 0.5, runs = 5, cores = 1, lines = 0L, bar = FALSE),
    list(verbose = NA, seconds = 60, runs = 5, cores = 1, lines = 0L, bar = TRUE),
    list(verbose = NA, seconds = 60, runs = 1, cores = 1, lines = 1L, bar = FALSE),
    # Forked runs cannot move a bar in the parent: their lines instead.
    list(verbose = NA, seconds = 60, runs = 5, cores = 4, lines = 1L, bar = FALSE),
    list(verbose = 0L, seconds = 600, runs = 5, cores = 1, lines = 0L, bar = FALSE),
    list(verbose = 1L, seconds = 0.1, runs = 5, cores = 1, lines = 1L, bar = FALSE),
    list(verbose = 3L, seconds = 0.1, runs = 1, cores = 1, lines = 1L, bar = FALSE))
  for (cs in cases) {
    expect_identical(mode(cs$verbose, cs$seconds, cs$runs, cs$cores), list(lines = cs$lines, bar = cs$bar))
  }
  # The estimates grow with the data and the model: 10^7 observations of a
  # 16-state HMM are long, faithful is not.
  expect_gt(quorvel:::qv_hmm_iteration_seconds(1e7, 16, 4), 1)
  expect_lt(quorvel:::qv_gmm_iteration_seconds(272, 4, 2), 1e-3)
  # The bar of a long fit of several runs: one step per run, through R's output.
  out <- capture.output({
    progress <- quorvel:::qv_run_progress(list(lines = 0L, bar = TRUE), 3L, function(i) "")
    for (i in 1:3) { progress$start(i); progress$done(i) }
    progress$close()
    progress$close()  # closing twice (on exit after an interrupt) is harmless
  })
  expect_match(paste(out, collapse = ""), "100%", fixed = TRUE)
})

# Runs `code` in a child Rscript with the installed package, so that a signal
# gone wrong cannot take this test run down; returns its "key value" lines.
run_child <- function(code) {
  skip_on_os("windows")  # the children interrupt themselves with kill -INT
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  lib <- dirname(find.package("quorvel"))
  # A child that never saw its interrupt would run its endless fit forever:
  # the time limit turns that into a failure of this test.
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE, timeout = 600,
                                  env = sprintf("R_LIBS=%s", paste(c(lib, .libPaths()), collapse = ":"))))
  kv <- regmatches(out, regexec("^([a-z_]+) (.*?) *$", out))
  kv <- kv[lengths(kv) == 3L]
  res <- stats::setNames(lapply(kv, function(m) strsplit(m[3], " +")[[1]]), vapply(kv, `[`, "", 2))
  attr(res, "output") <- out
  res
}

child_prelude <- c(
  "library(quorvel)",
  "# Interrupts this process `after` seconds from now, and again every 2 s",
  "# until caught() is called. The shell puts the sender in the background and",
  "# returns at once: a signal that came while R waited for a shell would be",
  "# lost, as system() ignores SIGINT meanwhile, and on a loaded machine the",
  "# shell can take that long, so one signal alone could leave the fit running.",
  "flag <- tempfile()",
  "interrupt_in <- function(after) {",
  "  unlink(flag)",
  "  system(sprintf(\"(sleep %g; while [ ! -e '%s' ]; do kill -INT %d; sleep 2; done) &\", after, flag, Sys.getpid()))",
  "  Sys.time() + after",
  "}",
  "# Stops the sender; a pause absorbs a signal already on its way.",
  "caught <- function() { file.create(flag); tryCatch(Sys.sleep(3), interrupt = function(e) NULL) }",
  "report <- function(key, value) cat(key, paste(format(value), collapse = ' '), '\\n')",
  "endless <- quorvel_control(tol = 0, min_iter = 1e6, max_iter = 1e6)")

test_that("an interrupt ends a long fit within a second with the last completed iteration, and R goes on", {
  res <- run_child(c(child_prelude,
    "set.seed(3)",
    "N <- 1e6; p <- 6; K <- 8",
    "x <- matrix(rnorm(N * p), ncol = p)",
    "init <- list(weights = rep(1 / K, K), means = matrix(rnorm(K * p), K, p), covariances = array(diag(2, p), c(p, p, K)))",
    "at <- interrupt_in(1.5)",
    "e <- tryCatch(gmm_fit(x, k = K, init = init, control = endless, verbose = 0), interrupt = function(e) e)",
    "report('gmm_answer_seconds', as.double(difftime(Sys.time(), at, units = 'secs')))",
    "caught()",
    "report('gmm_class', class(e))",
    "report('gmm_iterations', e$iterations)",
    "report('gmm_trace', length(e$trace$loglik))",
    "again <- gmm_fit(x, k = K, init = init, control = quorvel_control(tol = 0, min_iter = e$iterations, max_iter = e$iterations), verbose = 0)",
    "report('gmm_same', identical(unname(again$weights), unname(e$weights)) && identical(unname(again$means), unname(e$means)) &&",
    "  identical(unname(again$covariances), unname(e$covariances)) && identical(e$model$means, e$means))",
    "report('gmm_model_predicts', all(is.finite(predict(e$model, x[1:10, ], type = 'logdens'))))",
    "m <- hmm_model(rep(0.25, 4), matrix(0.1, 4, 4) + diag(0.6, 4), means = c(-3, -1, 1, 3), covariances = rep(1, 4))",
    "sim <- simulate(m, 1e6, seed = 4)",
    "hinit <- list(init_probs = rep(0.25, 4), transitions = matrix(0.25, 4, 4), means = c(-2, -0.5, 0.5, 2), covariances = rep(2, 4))",
    "at <- interrupt_in(1.5)",
    "# One sequence of 10^6 steps: the check runs within it too.",
    "h <- tryCatch(hmm_fit(sim$x, k = 4, init = hinit, control = endless, verbose = 0),",
    "              interrupt = function(e) e)",
    "report('hmm_answer_seconds', as.double(difftime(Sys.time(), at, units = 'secs')))",
    "caught()",
    "report('hmm_class', class(h))",
    "report('hmm_iterations', h$iterations)",
    "hagain <- hmm_fit(sim$x, k = 4, init = hinit,",
    "                  control = quorvel_control(tol = 0, min_iter = h$iterations, max_iter = h$iterations), verbose = 0)",
    "report('hmm_same', identical(unname(hagain$transitions), unname(h$transitions)) && identical(unname(hagain$means), unname(h$means)) &&",
    "  identical(unname(hagain$covariances), unname(h$covariances)) && identical(unname(hagain$init_probs), unname(h$init_probs)) &&",
    "  inherits(h$model, 'quorvel_hmm'))",
    "small <- gmm_fit(faithful, k = 2, seed = 1, verbose = 0)",
    "report('goes_on', is.finite(small$loglik))"))
  info <- paste(attr(res, "output"), collapse = "\n")
  for (m in c("gmm", "hmm")) {
    expect_identical(res[[paste0(m, "_class")]], c("quorvel_interrupted", "interrupt", "condition"), info = info)
    # About 0.05 s when measured alone; the bound leaves room for a loaded
    # machine and for a first signal lost while R waited for the shell (the
    # next comes 2 s later).
    expect_lt(as.numeric(res[[paste0(m, "_answer_seconds")]]), 3, label = paste(m, "answer"))
    expect_gte(as.integer(res[[paste0(m, "_iterations")]]), 1L)
    # Bit for bit the parameters a fit capped at those iterations returns.
    expect_identical(res[[paste0(m, "_same")]], "TRUE", info = info)
  }
  # The trace holds the log-likelihood of every iteration before the last,
  # and the last one's too when the interrupt came between iterations.
  expect_true((as.integer(res$gmm_trace) - as.integer(res$gmm_iterations)) %in% 0:1)
  expect_identical(res$gmm_model_predicts, "TRUE")
  expect_identical(res$goes_on, "TRUE", info = info)
})

test_that("an interrupt nobody catches goes back to the top level and keeps the fit for quorvel_last_interrupt()", {
  res <- run_child(c(child_prelude,
    "x <- matrix(rnorm(4e5), ncol = 2)",
    "init <- list(weights = c(0.5, 0.5), means = rbind(c(-1, 0), c(1, 0)), covariances = array(diag(2), c(2, 2, 2)))",
    "seen <- NULL",
    "interrupt_in(1)",
    "# The top level's restart, as R's REPL would give it.",
    "r <- withRestarts(withCallingHandlers(gmm_fit(x, k = 2, init = init, control = endless),",
    "                                      quorvel_interrupted = function(e) seen <<- e),",
    "                  abort = function() 'aborted')",
    "caught()",
    "report('returned', r)",
    "report('seen', class(seen))",
    "report('kept', identical(quorvel_last_interrupt(), seen))"))
  info <- paste(attr(res, "output"), collapse = "\n")
  expect_identical(res$returned, "aborted", info = info)
  expect_identical(res$seen[1], "quorvel_interrupted")
  expect_identical(res$kept, "TRUE")
  expect_match(info, "gmm_fit interrupted after [0-9]+ iterations \\(k = 2, run 1 of 1\\); quorvel_last_interrupt\\(\\) returns the parameters of the last completed iteration")
})

test_that("long predictions go in blocks that R can interrupt between, with the bits of one call", {
  # The exported routines take the C library's exp and log; the package does under this option.
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  set.seed(5)
  x <- matrix(rnorm(4e5), ncol = 2)
  x[7, ] <- c(1e3, 1e3)  # zero density under both components
  m <- gmm_model(c(1, 3), rbind(c(0, 0), c(1, 1)), array(c(1, 0.2, 0.2, 1, 2, 0, 0, 2), c(2, 2, 2)))
  blocks <- quorvel:::qv_gmm_resp(x, unname(m$weights), unname(m$means), unname(m$covariances))
  one <- .C("GMMrespR", x, as.double(m$means), as.double(aperm(m$covariances, c(3L, 1L, 2L))),
            pi = as.double(m$weights), 2e5L, 2L, 2L, resp = double(4e5), logdens = double(2e5),
            status = integer(1), flags = integer(2e5), NAOK = TRUE, PACKAGE = "quorvel")
  expect_identical(blocks$resp, matrix(one$resp, 2e5, 2))
  expect_identical(blocks$logdens, one$logdens)
  expect_identical(blocks$flags, one$flags)
  expect_identical(blocks$weights, one$pi)
  expect_identical(blocks$status, 2L)
  expect_identical(one$status, 2L)
})

test_that("an interrupt while a PSOCK cluster runs is answered within seconds, stops the workers and leaves the cluster usable", {
  res <- run_child(c(child_prelude,
    "cl <- parallel::makePSOCKcluster(2)",
    "invisible(parallel::clusterCall(cl, function(p) invisible(.libPaths(p)), .libPaths()))",
    "set.seed(3)",
    "x <- matrix(rnorm(2e5 * 3), ncol = 3)",
    "at <- interrupt_in(2)",
    "e <- tryCatch(gmm_fit(x, k = 4, n_init = 2, seed = 1, control = endless, verbose = 0, cluster = cl),",
    "              interrupt = function(e) e)",
    "report('answer_seconds', as.double(difftime(Sys.time(), at, units = 'secs')))",
    "caught()",
    "report('class', class(e)[length(class(e)) - 1L])",
    "# The workers were told to stop: a short fit on the same cluster is the serial one.",
    "t0 <- Sys.time()",
    "a <- gmm_fit(faithful, k = 2, n_init = 2, seed = 1, verbose = 0, cluster = cl)",
    "report('next_seconds', as.double(difftime(Sys.time(), t0, units = 'secs')))",
    "b <- gmm_fit(faithful, k = 2, n_init = 2, seed = 1, verbose = 0)",
    "report('same', identical(a$means, b$means) && identical(a$loglik, b$loglik))",
    "parallel::stopCluster(cl)"))
  info <- paste(attr(res, "output"), collapse = "\n")
  expect_identical(res$class, "interrupt", info = info)
  # Polled every 0.2 s; the bound leaves room for a loaded machine and a lost first signal.
  expect_lt(as.numeric(res$answer_seconds), 4, label = "answer")
  # An endless run still going would hold the next call for ever (or 5 s of draining).
  expect_lt(as.numeric(res$next_seconds), 10, label = "next call")
  expect_identical(res$same, "TRUE", info = info)
})
