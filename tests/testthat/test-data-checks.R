# The checks a fit makes of its data before it runs: a degenerate column is
# found from the columns' ranges and a few entries as from their sums, and a
# column that only shares those keys with another is no copy.

test_that("degenerate columns are found alike from the ranges and from the sums", {
  set.seed(2)
  a <- matrix(rnorm(300), 100)
  b <- matrix(sample(0:1, 400, TRUE), 100)
  near <- a[, 1]; near[37] <- near[37] + 1  # the same extremes, first, middle and last entries
  cases <- list(
    list(a, NULL),
    list(cbind(a, a[, 2]), "column 'x4' is a copy of column 'x2'"),
    list(cbind(a, a[, 3], a[, 1]), "column 'x4' is a copy of column 'x3'"),
    list(cbind(a, 5), "column 'x4' is constant"),
    list(cbind(a[, 1], rev(a[, 1]), a[, 1]), "column 'x3' is a copy of column 'x1'"),
    list(cbind(b, b[, 2]), "column 'x5' is a copy of column 'x2'"),
    list(cbind(a[, 1], near), NULL),
    list(cbind(c(0, -0, 0), c(-0, 0, 0)), "column 'x1' is constant"))
  for (i in seq_along(cases)) {
    x <- cases[[i]][[1]]
    storage.mode(x) <- "double"
    colnames(x) <- NULL
    from_sums <- quorvel:::degenerate_column(x)
    from_ranges <- quorvel:::degenerate_column(x, ranges = quorvel:::column_ranges(x))
    expect_identical(from_sums, cases[[i]][[2]], label = sprintf("case %d from the sums", i))
    expect_identical(from_ranges, cases[[i]][[2]], label = sprintf("case %d from the ranges", i))
  }
})

test_that("a column that shares its keys with another but is no copy is fitted", {
  x <- as.matrix(faithful)
  other <- x[, "waiting"]
  other[100] <- other[100] + 1  # 82 to 83: the extremes, first, middle and last entries stay
  expect_identical(range(other), range(x[, "waiting"]))
  fit <- gmm_fit(cbind(x, other = other), k = 1, seed = 1)
  expect_equal(fit$status, 0L)
  expect_error(gmm_fit(cbind(x, copy = x[, "waiting"]), k = 1, seed = 1),
               "column 'copy' is a copy of column 'waiting'", class = "quorvel_input_error")
})
