# The plots: every variant draws, its arguments are checked, and the values it
# shows (held dimensions, BIC lines) are the ones it says.

draws <- function(expr) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = 900, height = 700)
  on.exit(unlink(f))
  out <- withVisible(force(expr))
  grDevices::dev.off()
  expect_false(out$visible)
  expect_gt(file.size(f), 2000)
  invisible(out$value)
}

test_that("every plot variant draws and returns its model invisibly", {
  mix <- gmm_fit(faithful, k = 1:3, seed = 1)
  draws(plot(mix, faithful))
  draws(plot(mix, what = "BIC"))
  draws(plot(gmm_fit(faithful$waiting, k = 2, seed = 1), faithful$waiting))
  train <- seq(1, 150, by = 3)
  for (fit in list(lda_fit(Species ~ ., iris[train, ]), qda_fit(Species ~ ., iris[train, ]))) {
    draws(plot(fit, iris[train, ], dims = c("Petal.Length", "Petal.Width"), newdata = iris[-train, ], grid = 40))
    draws(plot(fit, dims = c(1, 2), at = c(Petal.Length = 4, Petal.Width = 1.3), grid = 40))
    draws(plot(fit, iris[train, 1:4], newdata = as.matrix(iris[-train, 1:4]), grid = 40))
  }
  m <- hmm_model(rep(1 / 3, 3), rbind(c(0.9, 0.05, 0.05), c(0.1, 0.8, 0.1), c(0.2, 0.2, 0.6)),
                 means = cbind(c(0, 3, 6), c(1, 0, -1)), covariances = array(diag(2), c(2, 2, 3)))
  x <- simulate(m, 240, seed = 3)$x
  draws(plot(m, x))
  draws(plot(m, x, lengths = c(100, 140), variable = 2, window = 60, from = 80))
  draws(plot(m, x, variable = c("x2", "x1"), window = Inf))
  draws(plot(m, what = "transitions"))
  draws(plot(m, x, window = 500, from = 200))
})

test_that("plot arguments are checked with classed errors naming them", {
  mix <- gmm_model(c(0.5, 0.5), rbind(c(0, 0), c(3, 3)), array(diag(2), c(2, 2, 2)))
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), means = c(0, 2), covariances = c(1, 1))
  x <- simulate(m, 50, seed = 1)$x
  fit <- lda_fit(Species ~ ., iris)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(plot(mix, what = "BIC")), "`x` has no BIC table"),
    list(quote(plot(mix, what = "trend")), "`what` must be one of"),
    list(quote(plot(m, x, what = "trend")), "`what` must be one of"),
    list(quote(plot(m, x, window = 1)), "`window` must be"),
    list(quote(plot(m, x, from = 51)), "`from` must be"),
    list(quote(plot(m, x, variable = c(1, 1))), "`variable` must name"),
    list(quote(plot(fit, at = c(Petal.Size = 1))), "`at` names 'Petal.Size'"),
    list(quote(plot(fit, at = c(1, 2))), "`at` without names needs one value per variable (4)"),
    list(quote(plot(fit, at = c(Petal.Length = NA))), "`at` must be finite"),
    list(quote(plot(fit, grid = 1)), "`grid` must be"))
  for (case in cases) expect_input_error(eval(case[[1]]), case[[2]])
})

test_that("decision regions hold the hidden dimensions where the subtitle says", {
  fit <- lda_fit(Species ~ ., iris)
  vars <- colnames(fit$means)
  centre <- colSums(fit$means * fit$prior)
  expect_equal(quorvel:::da_plot_at(fit, NULL, vars), centre)
  expect_equal(quorvel:::da_plot_at(fit, c(Petal.Width = 2), vars),
               replace(centre, "Petal.Width", 2))
  expect_equal(quorvel:::da_plot_at(fit, 1:4, vars), stats::setNames(as.double(1:4), vars))
})

test_that("the BIC plot draws one line per covariance family, in k order", {
  tab <- data.frame(k = c(3, 1, 2, 1, 2, 3), loglik = 0, df = 0, BIC = c(30, 10, 20, 11, 21, 31),
                    covariance = rep(c("full", "diag"), each = 3))
  lines <- quorvel:::bic_lines(tab)
  expect_named(lines, c("full", "diag"))
  expect_equal(lines$full$k, c(1, 2, 3))
  expect_equal(lines$full$BIC, c(10, 20, 30))
  expect_equal(lines$diag$BIC, c(11, 21, 31))
  expect_named(quorvel:::bic_lines(tab[1:3, 1:4]), "full")
  mix <- gmm_fit(faithful, k = 1:2, seed = 1)
  mix$bic <- tab
  draws(plot(mix, what = "BIC"))
})

test_that("the decision-region key counts training and new points apart and names them rightly", {
  key <- quorvel:::da_plot_key(100L, 50L, 2L, 1L, TRUE)
  expect_equal(key$legend, c("training (100)", "new (50)", "misclassified: 2 of 100 training, 1 of 50 new"))
  expect_equal(key$pch, c(19, 21, 4))
  expect_equal(quorvel:::da_plot_key(150L, NULL, 4L, NULL, FALSE)$legend,
               c("data (150)", "misclassified: 4 of 150 data"))
  expect_equal(quorvel:::da_plot_key(30L, 20L, NULL, NULL, TRUE)$legend, c("training (30)", "new (20)"))
  # Filled points are called training points only when they are the training rows.
  set.seed(1); train <- sample(150, 100)
  mix <- gmm_classifier(Species ~ ., iris[train, ], k = 1, seed = 1)
  qda <- qda_fit(Species ~ ., iris[train, ])
  for (fit in list(mix, qda)) {
    td <- function() quorvel:::da_training_data(fit)
    expect_true(quorvel:::same_as_training(fit, quorvel:::da_newdata(fit, iris[train, ]), td))
    expect_false(quorvel:::same_as_training(fit, quorvel:::da_newdata(fit, iris), td))
    expect_false(quorvel:::same_as_training(fit, quorvel:::da_newdata(fit, iris[rev(train), ]), td))
    expect_false(quorvel:::same_as_training(fit, quorvel:::da_newdata(fit, iris[train, ]), function() stop("gone")))
  }
})

test_that("region margins are positive exactly for the predicted class, and smooth across a boundary", {
  fit <- lda_fit(Species ~ ., iris)
  G <- as.matrix(iris[, 1:4])
  m <- quorvel:::region_margins(predict(fit, G, type = "posterior"))
  expect_equal(max.col(m), as.integer(predict(fit, G, type = "class")))
  expect_true(all(rowSums(m > 0) == 1L))
  # Along a line through the versicolor-virginica boundary the LDA margin is linear in the position.
  a <- colMeans(G[51:100, ]); b <- colMeans(G[101:150, ])
  t <- seq(0, 1, length.out = 11)
  line <- t(vapply(t, function(s) (1 - s) * a + s * b, numeric(4)))
  colnames(line) <- colnames(G)
  d <- quorvel:::region_margins(predict(fit, line, type = "posterior"))
  v <- d[, 2] - d[, 3]
  expect_equal(diff(v, differences = 2), rep(0, 9), tolerance = 1e-8)
  expect_true(v[1] > 0 && v[11] < 0)
})

test_that("the HMM key counts the drawn steps, and legends go where the points are not", {
  expect_equal(quorvel:::hmm_state_key(c(1L, 1L, 2L, 1L), 3L),
               c("state 1 (3 of 4 steps)", "state 2 (1 of 4 steps)", "state 3 (0 of 4 steps)"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(0:10, 0:10)
  # Points along the diagonal from bottom left to top right leave the other two corners free.
  xy <- quorvel:::along_lines(c(0, 10), c(0, 10))
  expect_length(xy$x, 21L)
  spot <- quorvel:::legend_corner(xy$x, xy$y, c("a", "b"), pch = 19)
  expect_true(spot %in% c("topleft", "bottomright"))
  top <- quorvel:::along_lines(c(0, 10), c(10, 10))
  expect_equal(quorvel:::legend_corner(top$x, top$y, "a", pch = 1,
                                       corners = c("topleft", "topright", "bottomright")), "bottomright")
  # A converging trace: the key goes below the flat part, not over it (the
  # library's rule, which runs on along the flat part for a few iterations).
  fit <- gmm_fit(faithful, k = 2, seed = 1, control = quorvel_control(rule = "library"))
  tr <- fit$trace
  plot(tr$iteration, tr$loglik)
  path <- quorvel:::along_lines(tr$iteration, tr$loglik)
  expect_equal(quorvel:::legend_corner(path$x, path$y, "kept parameters", pch = 19,
                                       corners = c("topleft", "topright", "bottomright")), "bottomright")
})
