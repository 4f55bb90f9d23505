# Gaussian mixtures through the R interface.

vvv_start <- function() {
  list(weights = c(0.4, 0.6), means = rbind(c(2, 55), c(4.3, 80)),
       covariances = array(c(0.1, 0.5, 0.5, 40, 0.2, 0.6, 0.6, 40), c(2, 2, 2)))
}

test_that("a fit from a given start agrees with mclust's EM after the same iterations", {
  skip_if_not(has_pkg("mclust"))
  x <- as.matrix(faithful)
  st <- vvv_start()
  ctl <- quorvel_control(max_iter = 12, min_iter = 0, tol = 0)
  # Twelve updates on purpose: the fit says it did not converge.
  expect_warning(fit <- gmm_fit(x, init = st, control = ctl), class = "quorvel_convergence_warning")
  par <- list(pro = st$weights, mean = t(st$means),
              variance = list(modelName = "VVV", d = 2, G = 2, sigma = st$covariances,
                              cholsigma = array(apply(st$covariances, 3, chol), c(2, 2, 2))))
  ref <- mclust::emVVV(data = x, parameters = par,
                        control = mclust::emControl(itmax = c(12, 12), tol = c(0, 0)))
  expect_equal(unname(fit$weights), ref$parameters$pro, tolerance = 1e-8)
  expect_equal(unname(fit$means), unname(t(ref$parameters$mean)), tolerance = 1e-8)
  expect_equal(unname(fit$covariances), unname(ref$parameters$variance$sigma), tolerance = 1e-8)
})

test_that("k = 1:6 on faithful picks K by BIC from k-means starts", {
  fit <- gmm_fit(faithful, k = 1:6, n_init = 2, seed = 1)
  expect_s3_class(fit, "quorvel_gmm")
  expect_identical(fit$bic$k, 1:6)
  expect_equal(fit$k, fit$bic$k[which.min(fit$bic$BIC)])
  expect_equal(BIC(fit), min(fit$bic$BIC, na.rm = TRUE))
  ll <- logLik(fit)
  expect_equal(attr(ll, "df"), (fit$k - 1) + fit$k * 2 + fit$k * 3)
  expect_equal(attr(ll, "nobs"), 272)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * attr(ll, "df"))
  expect_equal(nobs(fit), 272)
  expect_equal(dim(fitted(fit, "posterior")), c(272, fit$k))
  expect_true(all(fitted(fit) %in% seq_len(fit$k)))
  expect_identical(dimnames(fit$covariances)[[1]], c("eruptions", "waiting"))
})

test_that("the log-likelihood is the library's sum of the log densities", {
  fit <- gmm_fit(faithful, k = 2, seed = 3)
  p <- predict(fit, faithful)
  expect_equal(fit$loglik, sum(p$logdens), tolerance = 1e-12)
  expect_equal(unname(rowSums(p$posterior)), rep(1, 272), tolerance = 1e-12)
  expect_identical(p$class, max.col(p$posterior, "first"))
})

test_that("the same seed gives the same fit bit for bit; more starts never lose likelihood", {
  a <- gmm_fit(faithful, k = 3, seed = 11)
  b <- gmm_fit(faithful, k = 3, seed = 11)
  expect_identical(a$means, b$means)
  expect_identical(a$loglik, b$loglik)
  many <- gmm_fit(faithful, k = 3, n_init = 4, seed = 11)
  expect_gte(many$loglik, a$loglik)
})

test_that("predictions of a given model match mvtnorm densities", {
  skip_if_not(has_pkg("mvtnorm"))
  st <- vvv_start()
  m <- gmm_model(st$weights, st$means, st$covariances)
  x <- as.matrix(faithful[1:20, ])
  w <- sapply(1:2, function(k) st$weights[k] * mvtnorm::dmvnorm(x, st$means[k, ], st$covariances[, , k]))
  p <- predict(m, x)
  expect_equal(unname(p$posterior), unname(w / rowSums(w)), tolerance = 1e-12)
  expect_equal(p$logdens, unname(log(rowSums(w))), tolerance = 1e-12)
  expect_true(is.na(logLik(m)))
})

test_that("validation data, starting labels and shrinkage are accepted", {
  set.seed(5)
  idx <- sample(272, 200)
  fit <- gmm_fit(faithful[idx, ], k = 2, validation = faithful[-idx, ], seed = 2)
  expect_identical(fit$status, 0L)
  lab <- ifelse(faithful$eruptions > 3, 2L, 1L)
  fl <- gmm_fit(faithful, init = lab)
  expect_equal(fl$k, 2)
  sh <- gmm_fit(faithful, k = 2, shrinkage = 0.5, seed = 2)
  expect_true(all(diag(sh$covariances[, , 1]) > 0.5))
  expect_input_error(gmm_fit(faithful, k = 2, validation = faithful[, 1]), "`validation` has 1 columns")
  expect_s3_class(gmm_fit(faithful$eruptions, k = 2, seed = 1), "quorvel_gmm")
})

test_that("a status from the library becomes a classed condition with the parameters", {
  st <- vvv_start()
  st$means[2, ] <- c(1e4, 1e4)
  st$covariances[, , 2] <- diag(2) * 1e-3
  err <- expect_error(gmm_fit(faithful, init = st), class = "quorvel_status_error")
  expect_s3_class(err, "quorvel_empty_component")
  expect_identical(err$status, 3L)
  expect_match(conditionMessage(err), "try fewer components")
  expect_equal(dim(err$covariances), c(2, 2, 2))
})

test_that("duplicated points and K beyond the distinct points give clear errors", {
  x <- matrix(rep(c(1, 2, 3), each = 10), ncol = 1)
  expect_error(gmm_fit(x, k = 5, seed = 1), class = "quorvel_input_error")
  const <- cbind(faithful, c = 1)
  expect_error(gmm_fit(const, k = 2, seed = 1), class = "quorvel_error")
})

test_that("print, summary and plot", {
  fit <- gmm_fit(faithful, k = 1:3, seed = 1)
  expect_output(print(fit), "Gaussian mixture with")
  expect_output(print(summary(fit)), "BIC by number of components")
  for (args in list(list(fit, faithful), list(gmm_fit(faithful$waiting, k = 2, seed = 1), faithful$waiting))) {
    f <- tempfile(fileext = ".png")
    grDevices::png(f)
    do.call(plot, args)
    grDevices::dev.off()
    expect_gt(file.size(f), 1000)
  }
})

test_that("parallel runs give exactly the serial fit", {
  skip_on_os("windows")
  serial <- gmm_fit(faithful, k = 1:3, n_init = 3, seed = 9)
  forked <- gmm_fit(faithful, k = 1:3, n_init = 3, seed = 9, cores = 2)
  expect_identical(forked$bic, serial$bic)
  expect_identical(forked$covariances, serial$covariances)
  expect_identical(forked$posterior, serial$posterior)
  expect_input_error(gmm_fit(faithful, k = 2, cores = 0), "`cores` must be between 1 and 1024")
})
