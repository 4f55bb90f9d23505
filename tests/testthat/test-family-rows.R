# Each covariance family decides how few observations it can start from: a
# variance needs two, a covariance matrix of its own p + 1 per component, a
# shared one p + k in all; shrinkage keeps every matrix regular, so two per
# component then suffice. Data a family can fit is never refused by another
# family's rule.

# 30 points in 10 dimensions, three clusters of 10 far apart: fewer than the
# p + 1 = 11 a full covariance needs in each.
wide <- local({
  set.seed(26)
  matrix(rnorm(300), 30, 10) + rep(c(0, 6, 12), each = 10)
})
wide_labels <- rep(1:3, each = 10)

test_that("diag and spherical fit 30 points in 10 dimensions with k = 3 as mclust's VVI and VII do", {
  skip_if_not_installed("mclust")
  ctrl <- quorvel_control(tol = 1e-12, max_iter = 1000L)
  cases <- list(list(family = "diag", model = "VVI"), list(family = "spherical", model = "VII"))
  for (case in cases) {
    fit <- gmm_fit(wide, init = wide_labels, covariance = case$family, control = ctrl)
    me <- getExportedValue("mclust", paste0("me", case$model))
    ref <- me(data = wide, z = mclust::unmap(wide_labels),
                      control = mclust::emControl(tol = c(1e-12, sqrt(.Machine$double.eps)), itmax = c(1000L, 1000L)))
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-8, label = paste(case$family, "log-likelihood"))
    expect_equal(unname(fit$means), unname(t(ref$parameters$mean)), tolerance = 1e-8,
                 label = paste(case$family, "means"))
    vars <- if (case$family == "diag") t(apply(ref$parameters$variance$sigma, 3, diag))
            else ref$parameters$variance$sigmasq
    expect_equal(unname(fit$variances), unname(vars), tolerance = 1e-8, label = paste(case$family, "variances"))
    # k-means starts fit too, to a finite log-likelihood.
    drawn <- gmm_fit(wide, k = 3, covariance = case$family, seed = 1)
    expect_true(is.finite(drawn$loglik))
    expect_equal(drawn$loglik, fit$loglik, tolerance = 1e-8)
  }
})

test_that("each family's minimum decides which data it refuses, with shrinkage and without", {
  ok <- function(call) list(call = substitute(call), fits = TRUE)
  no <- function(call, message) list(call = substitute(call), fits = FALSE, message = message)
  flat <- wide
  flat[1:10, 2] <- 1  # column 2 constant within the first cluster
  cases <- list(
    ok(gmm_fit(wide, k = 3, covariance = "tied", seed = 1)),
    ok(hmm_fit(wide, k = 3, covariance = "diag", seed = 1)),
    ok(hmm_fit(wide, k = 3, covariance = "spherical", seed = 1)),
    no(gmm_fit(wide, k = 3, seed = 1),
       "`k` = 3 components in 10 dimensions need at least 33 observations (p + 1 = 11 each); `x` has 30"),
    no(hmm_fit(wide, k = 3, seed = 1), "`k` = 3 states in 10 dimensions need at least 33 observations"),
    no(gmm_fit(wide[1:5, ], k = 3, covariance = "diag"), "need at least 6 observations (2 each); `x` has 5"),
    no(gmm_fit(wide[c(1:4, 11:14, 21:24), ], k = 3, covariance = "tied", init = "random"),
       "need at least 13 observations (2 each and p + k = 13 in all); `x` has 12"),
    ok(gmm_fit(wide[c(1:4, 11:14, 21:24), ], k = 3, covariance = "tied", shrinkage = 0.1,
               init = rep(1:3, each = 4))),
    no(gmm_fit(wide[1:5, ], k = 3, covariance = "diag", shrinkage = 0.1),
       "need at least 6 observations (2, with shrinkage, each)"),
    no(gmm_fit(flat, init = wide_labels, covariance = "diag"),
       "`init`: starting cluster 1 has a singular covariance"),
    ok(gmm_fit(flat, init = wide_labels, covariance = "diag", shrinkage = 0.01)),
    ok(gmm_fit(flat, init = wide_labels, covariance = "spherical")),
    # A constant column leaves a variance pooled over the dimensions regular;
    # a copied column leaves every family of variances regular.
    ok(gmm_fit(cbind(wide, 1), k = 3, covariance = "spherical", seed = 1)),
    no(gmm_fit(cbind(wide, 1), k = 3, covariance = c("diag", "tied"), seed = 1), "is constant"),
    ok(hmm_fit(cbind(wide, 1), k = 3, covariance = "spherical", seed = 1)),
    ok(gmm_fit(cbind(faithful, copy = faithful$waiting), k = 2, covariance = c("full", "diag"), seed = 1)),
    no(gmm_fit(cbind(faithful, copy = faithful$waiting), k = 2, covariance = c("full", "tied"), seed = 1),
       "column 'copy' is a copy of column 'waiting'"))
  for (case in cases) {
    got <- tryCatch(suppressWarnings(eval(case$call)), quorvel_input_error = function(e) e)
    what <- paste(deparse(case$call, width.cutoff = 200L), collapse = " ")
    if (case$fits) {
      expect(!inherits(got, "error") && is.finite(got$loglik),
             sprintf("%s: %s", what, if (inherits(got, "error")) conditionMessage(got) else "loglik not finite"))
    } else {
      expect(inherits(got, "error") && grepl(case$message, conditionMessage(got), fixed = TRUE),
             sprintf("%s: %s", what, if (inherits(got, "error")) conditionMessage(got) else "no error"))
    }
  }
})

test_that("several families: those that can start fit, the others' cells say why they have none", {
  expect_warning(fit <- gmm_fit(wide, k = c(1, 3), covariance = c("full", "diag"), seed = 1),
                 "no start converged for k = 3 (full)", fixed = TRUE, class = "quorvel_no_fit")
  expect_true(all(is.finite(fit$bic$loglik[fit$bic$covariance == "diag"])))
  expect_true(is.na(fit$bic$loglik[fit$bic$k == 3 & fit$bic$covariance == "full"]))
  expect_true(is.finite(fit$bic$loglik[fit$bic$k == 1 & fit$bic$covariance == "full"]))
})

test_that("a class of 2 points trains a diag or spherical mixture of one component, not a full one", {
  x <- rbind(wide[1:2, ], wide[11:20, ])
  g <- rep(c("a", "b"), c(2, 10))
  for (family in c("diag", "spherical")) {
    cl <- gmm_classifier(x, g, k = 1, covariance = family)
    a <- x[1:2, ]
    v <- colSums(sweep(a, 2, colMeans(a))^2) / 2  # the maximum-likelihood variances of two points
    expect_equal(unname(drop(cl$fits$a$variances)), unname(if (family == "diag") v else mean(v)), tolerance = 1e-10)
    expect_identical(predict(cl, x, type = "class"), factor(g))
  }
  expect_input_error(gmm_classifier(x, g, k = 1),
                     "class 'a' has 2 observations; a mixture of 1 component in 10 dimensions needs at least 11 (p + 1 per component)")
  expect_input_error(gmm_classifier(x[-1, ], g[-1], k = 1, covariance = "diag"),
                     "class 'a' has 1 observation; a mixture of 1 component in 10 dimensions needs at least 2 (2 per component)")
})

test_that("a family described by its layout alone has every part R needs", {
  # One variance per dimension shared by every component: a layout none of
  # the listed families has.
  fam <- quorvel:::qv_family("variances", shared = TRUE)
  K <- 3L; p <- 2L
  cov <- array(c(diag(c(1, 4)), diag(c(2, 2)), diag(c(3, 0.5))), c(p, p, K))
  w <- c(0.2, 0.3, 0.5)
  expect_equal(fam$df(K, p), p)
  expect_equal(fam$from_full(cov, w), colSums(w * rbind(c(1, 4), c(2, 2), c(3, 0.5))))
  expect_equal(fam$component(c(1, 2), 2, p), diag(c(1, 2)))
  expect_true(fam$fits(c(1, 2), K, p))
  expect_false(fam$fits(matrix(1, K, p), K, p))
  expect_error(fam$check(c(1, -2), K, p, "v"), class = "quorvel_input_error")
  expect_identical(fam$name(c(1, 2), c("c1", "c2", "c3"), c("u", "v")), c(u = 1, v = 2))
  expect_identical(fam$rows(K, p, 0)$total, 2L * K)
  # Every layout, by mclust's name for it: its count of free parameters, and
  # parameters from full covariances that have its shape and, shared, are the
  # same for every component.
  full <- array(c(2, 0.5, 0.5, 1, 1, -0.2, -0.2, 3, 4, 1, 1, 2), c(p, p, K))
  layouts <- list(EII = list("variance", TRUE, 1), VII = list("variance", FALSE, K),
                  EEI = list("variances", TRUE, p), VVI = list("variances", FALSE, K * p),
                  EEE = list("matrix", TRUE, p * (p + 1) / 2), VVV = list("matrix", FALSE, K * p * (p + 1) / 2))
  for (name in names(layouts)) {
    l <- layouts[[name]]
    f <- quorvel:::qv_family(l[[1]], shared = l[[2]])
    expect_equal(f$df(K, p), l[[3]], label = paste(name, "df"))
    par <- f$from_full(full, w)
    expect_true(f$fits(par, K, p), label = paste(name, "fits its own parameters"))
    comps <- lapply(seq_len(K), function(k) f$component(par, k, p))
    expect_true(all(vapply(comps, function(S) all(dim(S) == p) && all(diag(S) > 0), NA)), label = name)
    if (l[[2]]) expect_true(all(vapply(comps, identical, NA, comps[[1]])), label = paste(name, "shared"))
  }
  expect_equal(quorvel:::qv_family("variance", shared = TRUE)$from_full(full, w),
               sum(w * apply(full, 3, function(S) mean(diag(S)))))
  # The listed families' counts are scikit-learn's.
  tab <- quorvel:::.qv_family_table
  expect_identical(vapply(tab, function(f) f$df(4, 5), 0), c(full = 60, diag = 20, spherical = 4, tied = 15))
})
