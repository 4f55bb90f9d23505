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
