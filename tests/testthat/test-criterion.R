# ICL beside BIC: the entropy the library sums (bit for bit its plain-R
# loop), ICL against mclust's icl() on the same parameters, the choice by
# either criterion among the same runs, HMMs through their state posteriors,
# and the plots of both.

# Three groups, two of them overlapping: BIC takes k = 3, ICL, which pays
# for the uncertain points between the two, k = 2.
overlapping_groups <- function() {
  set.seed(5)
  rbind(matrix(rnorm(400, 0), ncol = 2), matrix(rnorm(400, 2.2), ncol = 2), matrix(rnorm(200, 8), ncol = 2))
}

# The entropy's stated order in plain R: each row's largest posterior, the
# logs of the positive ones added one by one from 0, then 0 minus the sum
# (R's own arithmetic on doubles, not sum()'s long double).
entropy_loop <- function(z) {
  s <- 0
  for (i in seq_len(nrow(z))) {
    m <- max(z[i, ])
    if (m > 0) s <- s + log(m)
  }
  0 - s
}

test_that("the library's classification entropy has the bits of its plain loop", {
  entropy <- quorvel:::qv_classification_entropy
  set.seed(1)
  for (K in c(1L, 2L, 5L)) {
    z <- matrix(rexp(300 * K)^3, 300, K)
    z <- z / rowSums(z)
    expect_identical(entropy(z), entropy_loop(z), label = sprintf("K = %d", K))
  }
  # Sure rows add +0, rows with no positive posterior add nothing.
  expect_identical(entropy(rbind(c(1, 0), c(0, 0), c(0, 1))), 0)
  expect_identical(1 / entropy(matrix(1, 4, 1)), Inf)
  expect_true(is.nan(entropy(rbind(c(0.5, NaN)))))
  expect_true(is.nan(entropy(rbind(c(0.5, 1.5)))))
})

test_that("ICL is mclust's icl() negated, for the same parameters, in every family", {
  skip_if_not_installed("mclust")
  x <- as.matrix(faithful)
  n <- nrow(x); p <- ncol(x)
  for (family in c("full", "diag", "spherical", "tied")) {
    for (K in 1:3) {
      fit <- gmm_fit(x, k = K, covariance = family, seed = 1)
      # mclust's E-step on the fit's parameters: the VVV densities of the
      # family's covariances, expanded, are the family's own.
      S <- unname(fit$covariances)
      par <- list(pro = unname(fit$weights), mean = t(unname(fit$means)),
                  variance = list(modelName = "VVV", d = p, G = K, sigma = S,
                                  cholsigma = array(apply(S, 3, chol), dim(S))))
      e <- mclust::estepVVV(data = x, parameters = par)
      expect_equal(e$loglik, fit$loglik, tolerance = 1e-10)
      mc <- structure(list(n = n, z = e$z, bic = -fit$bic$BIC), class = "Mclust")
      expect_equal(fit$bic$ICL, -mclust::icl(mc), tolerance = 1e-10,
                   label = sprintf("ICL, %s, k = %d", family, K))
      if (family == "full") {
        expect_equal(fit$bic$BIC, -mclust::bic("VVV", e$loglik, n, p, K), tolerance = 1e-10)
      }
      if (K == 1L) expect_identical(fit$bic$ICL, fit$bic$BIC)
    }
  }
})

test_that("the criterion chooses among the same runs, and the table holds both", {
  x <- overlapping_groups()
  by_bic <- gmm_fit(x, k = 1:4, seed = 1)
  by_icl <- gmm_fit(x, k = 1:4, seed = 1, criterion = "ICL")
  expect_identical(by_icl$bic, by_bic$bic)
  expect_identical(by_icl$starts, by_bic$starts)
  expect_identical(c(by_bic$k, by_icl$k), c(3L, 2L))
  expect_identical(c(by_bic$criterion, by_icl$criterion), c("BIC", "ICL"))
  expect_identical(by_icl$loglik, by_bic$bic$loglik[2])
  # The ICL cell's object is the one a fit of that k alone from the same starts
  # would keep: its posteriors give the table's ICL.
  expect_equal(by_icl$bic$ICL[2], by_icl$bic$BIC[2] + 2 * entropy_loop(by_icl$posterior), tolerance = 1e-12)
  # Over families too: the lowest ICL of the k x family table.
  both <- gmm_fit(x, k = 1:3, covariance = c("full", "spherical"), seed = 1, criterion = "ICL")
  best <- which.min(both$bic$ICL)
  expect_identical(c(both$k, both$covariance_type), c(both$bic$k[best], both$bic$covariance[best]))
  out <- capture.output(summary(both))
  expect_true(any(grepl("ICL by number of components and covariance family (lower is better; chosen by it)",
                        out, fixed = TRUE)))
  expect_input_error(gmm_fit(x, k = 1:2, criterion = "AIC"), "`criterion` must be one of \"BIC\", \"ICL\"")
  expect_input_error(hmm_fit(x, k = 1:2, criterion = NA), "`criterion` must be one of")
})

test_that("an HMM's ICL takes the smoothed state posteriors of its training sequences", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 2.5), covariances = c(1, 1))
  x <- rbind(simulate(m, 150, seed = 1)$x, simulate(m, 90, seed = 2)$x)
  fit <- hmm_fit(x, k = 1:3, lengths = c(150, 90), covariance = c("full", "diag"), seed = 1, criterion = "ICL")
  expect_named(fit$bic, c("k", "covariance", "loglik", "df", "BIC", "ICL"))
  expect_identical(fit$bic$ICL[fit$bic$k == 1], fit$bic$BIC[fit$bic$k == 1])
  expect_identical(fit$k, fit$bic$k[which.min(fit$bic$ICL)])
  expect_output(print(summary(fit)),
                "BIC by number of states and covariance family, and ICL (lower is better; chosen by ICL)", fixed = TRUE)
  gamma <- hmm_posterior(fit, x, lengths = c(150, 90))$posterior
  chosen <- which.min(fit$bic$ICL)
  expect_equal(fit$bic$ICL[chosen], fit$bic$BIC[chosen] + 2 * entropy_loop(gamma), tolerance = 1e-12)
})

test_that("plot() draws either criterion, and says which chose", {
  draws <- function(expr) {
    f <- tempfile(fileext = ".png")
    grDevices::png(f, width = 900, height = 700)
    on.exit(unlink(f))
    out <- withVisible(force(expr))
    grDevices::dev.off()
    expect_false(out$visible)
    expect_gt(file.size(f), 2000)
  }
  x <- overlapping_groups()
  fit <- gmm_fit(x, k = 1:4, seed = 1, criterion = "ICL")
  # The titles the plots give graphics::plot(), seen through a trace.
  seen <- new.env()
  seen$titles <- character(0)
  suppressMessages(trace(graphics::plot, bquote(assign("titles", c(.(seen)$titles, list(...)$main), envir = .(seen))),
                         print = FALSE, where = baseenv()))
  on.exit(suppressMessages(untrace(graphics::plot, where = baseenv())), add = TRUE)
  draws(plot(fit, what = "ICL"))
  draws(plot(fit, what = "BIC"))
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 2.5), covariances = c(1, 1))
  y <- simulate(m, 120, seed = 1)$x
  h <- hmm_fit(y, k = 1:3, seed = 1)
  draws(plot(h, what = "BIC"))
  draws(plot(h, what = "ICL"))
  expect_identical(seen$titles, c("ICL by number of components: k = 2 chosen",
                             "BIC by number of components (k = 2 chosen by ICL)",
                             sprintf("BIC by number of states: k = %d chosen", h$k),
                             sprintf("ICL by number of states (k = %d chosen by BIC)", h$k)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_input_error(plot(m, what = "ICL"), "it was not fitted by hmm_fit()")
  old <- h
  old$bic$ICL <- NULL
  expect_input_error(plot(old, what = "ICL"), "`x` has no ICL in its table")
})
