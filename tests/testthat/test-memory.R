# Out of memory: a fit that cannot have its memory ends in a classed error,
# never in a crash of R. The fits run in child processes whose address space
# `ulimit -v` bounds a little above what R itself holds once the data exist.

ulimit_works <- function() {
  .Platform$OS.type == "unix" && file.exists("/proc/self/status") &&
    identical(suppressWarnings(system2("sh", c("-c", shQuote("ulimit -v 4000000")), stdout = FALSE,
                                       stderr = FALSE)), 0L)
}

# Runs `body` (R code, after the data and `prelude` are made) in a child:
# first without a limit to read the address space R then holds, then under
# that plus `margin_mb`. Returns the child's line: the condition's class and
# message. Memory the prelude freed stays in the address space and may serve
# the body, so each case has its own.
run_limited <- function(body, margin_mb, prelude = "") {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressWarnings(library(quorvel))",
    "set.seed(1); x <- matrix(rnorm(1e5 * 2), ncol = 2)",
    "vm <- function() as.numeric(sub('^VmSize:[[:space:]]*([0-9]+).*', '\\\\1',",
    "  grep('^VmSize:', readLines('/proc/self/status'), value = TRUE)))",
    # A small fit first, so the threads and LAPACK the measured one uses are there.
    "invisible(suppressWarnings(hmm_fit(x[1:200, ], 2, control = quorvel_control(max_iter = 1), threads = 2)))",
    prelude,
    "if (nzchar(Sys.getenv('QV_BASELINE'))) { cat(vm(), '\\n'); quit() }",
    sprintf("e <- tryCatch(suppressWarnings(%s), error = function(e) e)", body),
    "cat(class(e)[1], '|', if (inherits(e, 'error')) conditionMessage(e) else '', '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  base <- system2(rscript, c("--vanilla", shQuote(script)), stdout = TRUE, stderr = FALSE,
                  env = c(sprintf("R_LIBS=%s", libs), "QV_BASELINE=1"), timeout = 120)
  kb <- as.numeric(utils::tail(base, 1))
  cmd <- sprintf("ulimit -v %.0f && R_LIBS=%s exec %s --vanilla %s", kb + margin_mb * 1000, shQuote(libs),
                 shQuote(rscript), shQuote(script))
  # A child that hung (an allocator that retries for ever) fails the case instead of the run.
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE, timeout = 120))
  # R's own end of session may fail to load a library under the limit: the
  # line the child wrote is the one with the separator.
  list(status = attr(out, "status"), last = utils::tail(c("(no line)", grep(" | ", out, fixed = TRUE, value = TRUE)), 1))
}

test_that("fits that run out of memory raise quorvel_memory_error and R carries on", {
  skip_if_not(ulimit_works(), "the shell cannot limit the address space")
  cases <- list(
    # Room for what R knows the fit needs, not for the library's working arrays.
    list(body = "hmm_fit(x, 50, n_init = 1, control = quorvel_control(max_iter = 2), threads = 2)",
         margin = 150, native = TRUE),
    # Too little for what R knows the call needs: refused before the library is called.
    # The baseline's address space holds reservations (thread arenas, tens of MB) that a limited
    # child may not make: the call needs well beyond the margin and those together.
    list(body = "predict(m, x8, type = 'posterior')", margin = 12, native = FALSE, precheck = TRUE,
         prelude = paste("m <- suppressWarnings(gmm_fit(x[1:500, ], 12, n_init = 1, control = quorvel_control(max_iter = 2)));",
                         "x8 <- do.call(rbind, rep(list(x), 8))")))
  for (case in cases) {
    r <- run_limited(case$body, case$margin, if (is.null(case$prelude)) "" else case$prelude)
    label <- sprintf("%s with %d MB", case$body, case$margin)
    # The child went on after the error to write its line: no segfault.
    expect_match(r$last, "^quorvel_memory_error \\| not enough memory", label = label)
    if (case$native) expect_match(r$last, "could not allocate a block of [0-9.]+ [kMG]B", label = label)
    if (isTRUE(case$precheck)) expect_match(r$last, "it needs at least [0-9.]+ MB", label = label)
  }
})

test_that("the size check refuses only what cannot fit, saying how much", {
  err <- expect_error(quorvel:::qv_check_memory(1e18, "a test"), class = "quorvel_memory_error")
  expect_match(conditionMessage(err), "not enough memory for a test: it needs at least 8 EB", fixed = TRUE)
  expect_equal(err$needed, 8e18)
  expect_true(quorvel:::qv_check_memory(1e3, "a test"))
  expect_identical(quorvel:::qv_format_bytes(10400000), "10.4 MB")
  expect_identical(quorvel:::qv_format_bytes(512), "512 bytes")
})
