# Threads inside one library call change the time, never the bits: every
# result below is compared with identical() across thread counts.

test_that("discriminant fits and predictions have the same bits for 1, 2, 3 and 7 threads", {
  set.seed(11)
  # Enough rows that seven workers each get their share, and not a multiple of any split.
  N <- 7L * 4096L + 77L
  y <- rep_len(1:3, N)
  x <- matrix(rnorm(N * 9), N, 9) + y
  lda <- lda_fit(x, y, threads = 1)
  qda <- qda_fit(x, y, threads = 1)
  one <- list(lda = lda, qda = qda, lda_pred = predict(lda, x, threads = 1),
              qda_pred = predict(qda, x, threads = 1))
  for (threads in c(2, 3, 7)) {
    many <- list(lda = lda_fit(x, y, threads = threads), qda = qda_fit(x, y, threads = threads),
                 lda_pred = predict(lda, x, threads = threads), qda_pred = predict(qda, x, threads = threads))
    for (what in names(one)) {
      a <- one[[what]]; b <- many[[what]]
      a$call <- b$call <- NULL
      expect_identical(b, a, label = sprintf("%s with %d threads", what, threads))
    }
  }
})

test_that("fits have the same bits for 1, 2, 3 and 7 threads", {
  set.seed(12)
  N <- 7L * 1024L + 45L
  x <- matrix(rnorm(N * 9), N, 9) + rep_len(c(0, 3, 6), N)
  drop_call <- comparable_fit
  ctl <- quorvel_control(max_iter = 3)
  g1 <- drop_call(suppressWarnings(gmm_fit(x, k = 5, seed = 3, control = ctl, threads = 1)))
  h1 <- drop_call(suppressWarnings(hmm_fit(x, k = 3, lengths = c(5000, N - 5000), seed = 3, control = ctl,
                                           threads = 1)))
  for (threads in c(2, 3, 7)) {
    expect_identical(drop_call(suppressWarnings(gmm_fit(x, k = 5, seed = 3, control = ctl, threads = threads))),
                     g1, label = sprintf("gmm_fit with %d threads", threads))
    expect_identical(drop_call(suppressWarnings(hmm_fit(x, k = 3, lengths = c(5000, N - 5000), seed = 3,
                                                        control = ctl, threads = threads))),
                     h1, label = sprintf("hmm_fit with %d threads", threads))
  }
})

test_that("runs in several processes share the threads out", {
  expect_identical(quorvel:::threads_per_run(8L, cores = 4L, cluster = NULL, runs = 10L), 2L)
  # Only as many processes as there are runs go at once.
  expect_identical(quorvel:::threads_per_run(8L, cores = 4L, cluster = NULL, runs = 2L), 4L)
  expect_identical(quorvel:::threads_per_run(3L, cores = 4L, cluster = NULL, runs = 10L), 1L)
  expect_identical(quorvel:::threads_per_run(6L, cores = 1L, cluster = list(1, 2, 3), runs = 5L), 2L)
})

test_that("the default thread count follows the option and the limits", {
  withr_env <- function(vars, code) {
    old <- Sys.getenv(names(vars), unset = NA)
    on.exit(for (v in names(vars)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
    do.call(Sys.setenv, as.list(vars))
    force(code)
  }
  old <- options(quorvel.threads = 6)
  on.exit(options(old), add = TRUE)
  withr_env(c(`_R_CHECK_LIMIT_CORES_` = "false", OMP_THREAD_LIMIT = ""), {
    expect_identical(quorvel:::check_threads(NULL), 6L)
    # Shared out between the processes of `cores`.
    expect_identical(quorvel:::check_threads(NULL, cores = 4L), 1L)
    expect_identical(quorvel:::check_threads(7, cores = 2L), 3L)
    expect_identical(quorvel:::check_threads(3), 3L)
  })
  withr_env(c(`_R_CHECK_LIMIT_CORES_` = "false", OMP_THREAD_LIMIT = "4"), {
    expect_identical(quorvel:::check_threads(NULL), 4L)
    expect_identical(quorvel:::check_threads(16), 4L)
  })
  withr_env(c(`_R_CHECK_LIMIT_CORES_` = "TRUE", OMP_THREAD_LIMIT = ""), {
    expect_identical(quorvel:::check_threads(NULL), 2L)
    expect_identical(quorvel:::check_threads(8), 2L)
  })
  options(quorvel.threads = NULL)
  withr_env(c(`_R_CHECK_LIMIT_CORES_` = "false", OMP_THREAD_LIMIT = ""), {
    expect_identical(quorvel:::check_threads(NULL), max(1L, as.integer(quorvel:::qv_usable_cpus() %/% 2L)))
  })
  # OMP_THREAD_LIMIT that is not a positive whole number sets no limit, and says so once per value.
  assign("warned_limit", NULL, envir = quorvel:::qv_threads_state)
  for (bad in c("0", "four", "-2", "2.5")) {
    withr_env(c(`_R_CHECK_LIMIT_CORES_` = "false", OMP_THREAD_LIMIT = bad), {
      w <- expect_warning(quorvel:::check_threads(9), class = "quorvel_thread_limit_warning")
      expect_match(conditionMessage(w), sprintf("OMP_THREAD_LIMIT = \"%s\" is not a positive whole number", bad),
                   fixed = TRUE)
      expect_silent(expect_identical(quorvel:::check_threads(9), 9L))
    })
  }
  withr_env(c(`_R_CHECK_LIMIT_CORES_` = "false", OMP_THREAD_LIMIT = " 3 "), {
    expect_silent(expect_identical(quorvel:::check_threads(9), 3L))
  })
})

test_that("the default counts the CPUs the process may run on, as taskset confines it", {
  n <- quorvel:::qv_usable_cpus()
  expect_true(n >= 1L && n <= parallel::detectCores())
  taskset <- Sys.which("taskset")
  skip_if(!nzchar(taskset) || !identical(Sys.info()[["sysname"]], "Linux"), "no taskset on this system")
  # A child confined to the first one or three of the CPUs this process may use.
  mine <- tryCatch(system2(taskset, c("-pc", Sys.getpid()), stdout = TRUE), error = function(e) "")
  skip_if(!length(mine) || !grepl("list:", mine[1]), "taskset cannot read this process's CPUs")
  code <- paste("library(quorvel); options(quorvel.threads = NULL);",
                "cat(quorvel:::qv_usable_cpus(), quorvel:::check_threads(NULL), parallel::detectCores())")
  confined <- function(cpus) {
    out <- system2(taskset, c("-c", cpus, file.path(R.home("bin"), "Rscript"), "--vanilla", "-e", shQuote(code)),
                   stdout = TRUE, stderr = FALSE,
                   env = c(sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep)),
                           "_R_CHECK_LIMIT_CORES_=false", "OMP_THREAD_LIMIT="))
    as.integer(strsplit(trimws(tail(out, 1)), " +")[[1]])
  }
  # "pid 123's current affinity list: 0-3,8" as CPU numbers.
  pool <- unlist(lapply(strsplit(strsplit(sub(".*list: *", "", mine[1]), ",")[[1]], "-"), function(r) {
    r <- as.integer(r)
    if (length(r) == 2L) seq(r[1], r[2]) else r
  }))
  expect_length(pool, n)
  expect_identical(confined(pool[1])[1:2], c(1L, 1L))
  if (n >= 3L) {
    got <- confined(paste(pool[1:3], collapse = ","))
    # Three CPUs of however many the machine has: half of three, not half of all.
    expect_identical(got[1:2], c(3L, 1L))
    expect_true(got[3] >= 3L)
  }
})

test_that("a bad thread count is an input error naming the argument", {
  x <- matrix(rnorm(40), 20, 2)
  y <- rep(1:2, 10)
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), Inf)) {
    expect_error(qda_fit(x, y, threads = bad), class = "quorvel_input_error")
  }
  old <- options(quorvel.threads = "many")
  on.exit(options(old))
  expect_error(lda_fit(x, y), class = "quorvel_input_error")
})
