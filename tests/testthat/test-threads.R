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
    expect_identical(quorvel:::check_threads(NULL), max(1L, as.integer(parallel::detectCores() %/% 2L)))
  })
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
