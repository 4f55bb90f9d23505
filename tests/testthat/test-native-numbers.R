# Every number a fit starts from or the package reports is computed by the
# package's native code in a stated order, never by R's own reductions (sum(),
# mean() and colMeans() accumulate in long double, which valgrind emulates in
# double), its log() and exp() (the platform's) or its %*% (the BLAS's).

# The R functions whose results could differ between machines, by call.
machine_dependent <- c("sum", "mean", "colMeans", "rowMeans", "colSums", "rowSums", "cumsum", "cumprod", "prod",
                       "log", "log1p", "log2", "log10", "exp", "expm1", "sqrt", "%*%", "crossprod", "tcrossprod",
                       "var", "cov", "cor", "sd", "weighted.mean", "scale", "rowsum", "BIC", "AIC", "solve",
                       "chol", "det", "determinant", "mahalanobis", "drop", "kronecker", "outer")

# Where the package calls one of them, and why no fit or reported number depends on it.
allowed <- list(
  # Counts of logical or whole-number entries: integer arithmetic, exact.
  as_data_matrix = "sum", check_grouping = "sum", check_lengths = "sum", classifier_posterior = "sum",
  classifier_sequences = "cumsum", confusion_table = "sum", da_predict = c("sum", "rowSums"), hmm_classifier = "sum",
  hmm_decode = c("cumsum", "rowSums"), hmm_forecast = "cumsum", hmm_pass = c("cumsum", "rowSums"),
  same_as_training = "sum",
  check_missing_pairs = "crossprod", missing_counts = c("rowSums", "sum"), missing_start_data = "sum",
  missing_values_check = c("colSums", "sum"), missing_patterns_count = "rowSums", missing_check_memory = "sum",
  emission_code = "sum", emission_df = "sum", emission_free_parameters = "sum", emission_forecast = "cumsum", emission_hmm_model = "sum",
  emission_described = "sum",
  legend_corner = "sum", predict.quorvel_gmm = "sum",
  # Input checks against tolerances, or tests of positive definiteness: the value is not kept.
  check_prior = "sum", check_probabilities = "sum", check_transitions = "rowSums", check_weights = "sum",
  check_covariances = "chol", check_family_covariances = "chol", `.qv_family_table$tied$check` = "chol",
  qv_family = "chol",  # the check its shared-matrix layout makes (the tied family's)
  # The Cholesky factor of a mixture component's covariance in simulate(), as for a state's below.
  mixture_draws = "chol",
  # A prefilter for equal columns that are then compared entry by entry.
  degenerate_column = "colSums",
  # The progress guess of a fit's seconds.
  qv_fit_grid = "sum", bootstrap_progress = "sum",
  # The unit a memory message states its bytes in.
  qv_format_bytes = "log10",
  # Plot coordinates, colours and legends.
  da_plot_at = "colSums", da_region_plot = c("rowSums", "sum"), ellipse_points = c("%*%", "sqrt"),
  plot.quorvel_gmm = "exp", plot.quorvel_hmm = "cumsum", plot.quorvel_hmm_classifier = c("cumsum", "sum"),
  region_margins = "log",
  # The Cholesky factor of a simulation's covariance: LAPACK's dpotrf, the
  # LAPACK the library's own routines use.
  simulate.quorvel_hmm = "chol", simulate.quorvel_hmm_emission = "chol", simulate.quorvel_gmm = "chol",
  # The bootstrap's counts of replicates and its sequences' row ranges.
  bootstrap_unit_result = "sum", bootstrap_object = "sum", bootstrap_draw = "cumsum")

called_functions <- function(e) {
  if (is.function(e)) return(called_functions(body(e)))
  if (!is.call(e)) return(character(0))
  head <- e[[1]]
  name <- if (is.symbol(head)) as.character(head)
          else if (is.call(head) && as.character(head[[1]]) %in% c("::", ":::")) as.character(head[[3]])
  c(name, unlist(lapply(as.list(e)[-1], called_functions)))
}

# Every function of the namespace, those kept in its tables (lists) included, by name.
namespace_functions <- function(x, name) {
  if (is.function(x)) return(stats::setNames(list(x), name))
  if (!is.list(x) || is.null(names(x))) return(list())
  out <- list()
  for (i in seq_along(x)) out <- c(out, namespace_functions(x[[i]], paste0(name, "$", names(x)[i])))
  out
}

test_that("no package function computes a kept or reported number with R's reductions or maths", {
  ns <- asNamespace("quorvel")
  fns <- list()
  for (n in ls(ns, all.names = TRUE)) fns <- c(fns, namespace_functions(get(n, ns), n))
  expect_true(all(c("gmm_fit", ".qv_family_table$tied$from_full") %in% names(fns)))
  found <- character(0)
  for (name in names(fns)) {
    used <- intersect(called_functions(fns[[name]]), machine_dependent)
    extra <- setdiff(used, allowed[[name]])
    if (length(extra)) found <- c(found, sprintf("%s() calls %s", name, paste(sort(extra), collapse = ", ")))
  }
  expect(length(found) == 0L,
         sprintf("R arithmetic that may differ between machines (route it through native code, or say in the allow-list why it may stay): %s",
                 paste(found, collapse = "; ")))
})

# The stated orders, in plain R: each `+` is one double operation.
in_order_sum <- function(v) { s <- 0; for (a in v) s <- s + a; s }

test_that("the BIC table and summaries are the native criteria, bit for bit", {
  fit <- gmm_fit(faithful, k = 1:3, covariance = c("full", "spherical"), seed = 1)
  crit <- quorvel:::qv_criteria(fit$bic$loglik, fit$bic$df, nrow(faithful))
  expect_identical(fit$bic$BIC, crit$BIC)
  # The formula, with R's log of n: equal to rounding wherever the platform's log is.
  expect_equal(fit$bic$BIC, -2 * fit$bic$loglik + fit$bic$df * log(nrow(faithful)), tolerance = 1e-15)
  chosen <- fit$bic$k == fit$k & fit$bic$covariance == fit$covariance_type
  expect_identical(summary(fit)$bic, fit$bic$BIC[chosen])
  expect_equal(summary(fit)$bic, stats::BIC(fit), tolerance = 1e-15)
  expect_identical(fit$bic$ICL[chosen], fit$bic$BIC[chosen] + 2 * quorvel:::qv_classification_entropy(fit$posterior))

  geyser <- as.matrix(MASS::geyser[, c("waiting", "duration")])
  hmm <- hmm_fit(geyser, k = 2, covariance = c("full", "diag"), seed = 1)
  s <- summary(hmm)
  ll <- logLik(hmm)
  expect_identical(s$bic, quorvel:::qv_criteria(hmm$loglik, attr(ll, "df"), hmm$n)$BIC)
  expect_identical(s$aic, -2 * hmm$loglik + 2 * attr(ll, "df"))
  expect_identical(hmm$bic$BIC, quorvel:::qv_criteria(hmm$bic$loglik, hmm$bic$df, nrow(geyser))$BIC)

  # NA log-likelihoods (cells with no fit) stay NA; -Inf gives +Inf.
  crit <- quorvel:::qv_criteria(c(NA, -Inf, -10.25), c(3, 3, 3), 1, entropy = c(1, 2, NA))
  expect_identical(crit$BIC, c(NA, Inf, 20.5))
  expect_identical(crit$AIC, c(NA, Inf, 26.5))
  expect_identical(crit$ICL, c(NA, Inf, NA))
})

test_that("proportions, class means and start projections follow the stated order", {
  # Summed left to right in double, 1 + 2^-53 + 2^-53 is 1; R's sum() in long
  # double makes it 1 + 2^-52 (where long double is wider than double).
  w <- c(1, 2^-53, 2^-53)
  m <- gmm_model(w, rbind(0, 1, 2), array(1, c(1, 1, 3)))
  expect_identical(unname(m$weights), w / in_order_sum(w))
  expect_identical(unname(m$weights[1]), 1)

  cov <- array(c(2, 0.5, 0.25, 1, 3, -1, -0.5, 2, 1, 0, 0, 1), c(2, 2, 3))
  tied <- quorvel:::project_covariances(cov, w, "tied")
  S <- matrix(0, 2, 2)
  for (k in 1:3) S <- S + (w[k] / in_order_sum(w)) * cov[, , k]
  expect_identical(tied, (S + t(S)) / 2)
  cov3 <- array(c(diag(c(1, 2^-53, 2^-53)), diag(c(3, 1e-3, 7))), c(3, 3, 2))
  expect_identical(quorvel:::project_covariances(cov3, c(1, 1), "spherical"),
                   c(in_order_sum(c(1, 2^-53, 2^-53)), in_order_sum(c(3, 1e-3, 7))) / 3)

  # The classifier's class means and priors: sums in row order, counts over N.
  fit <- gmm_classifier(Species ~ ., iris, k = 1, seed = 1)
  x <- as.matrix(iris[, 1:4])
  want <- t(vapply(levels(iris$Species), function(l) {
    xc <- x[iris$Species == l, , drop = FALSE]
    apply(xc, 2, in_order_sum) / nrow(xc)
  }, numeric(4)))
  expect_identical(unname(fit$means), unname(want))
  expect_identical(unname(fit$prior), as.double(table(iris$Species)) / 150)
  expect_identical(attr(confusion_table(fit, iris[1:10, ], iris$Species[1:10]), "accuracy"), 1)
})

test_that("sequence log-likelihoods are one flat sum of the steps' terms in order", {
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 2))
  x <- simulate(m, 60, seed = 4)$x
  lengths <- c(10, 25, 25)
  post <- hmm_posterior(m, x, lengths)
  ends <- cumsum(lengths)
  terms <- list()
  for (s in seq_along(lengths)) {
    rows <- (ends[s] - lengths[s] + 1):ends[s]
    r <- quorvel:::qv_hmm_posterior(x[rows, , drop = FALSE], m$init_probs, unname(m$transitions),
                                    unname(m$means), unname(m$covariances))
    terms[[s]] <- -quorvel:::qv_log_each(r$scale)
    expect_identical(post$loglik[s], in_order_sum(terms[[s]]))
  }
  expect_identical(as.numeric(logLik(m, x, lengths)), in_order_sum(unlist(terms)))
  # A far observation sends its sequence to log space: it enters the total as one term.
  far <- x; far[30] <- 60
  lp <- hmm_posterior(m, far, lengths)$loglik
  expect_true(is.finite(lp[2]))
  expect_identical(as.numeric(logLik(m, far, lengths)), in_order_sum(c(terms[[1]], lp[2], terms[[3]])))
})

test_that("simulated draws are the mean plus the draws times the factor, summed in order", {
  set.seed(9)
  z <- matrix(stats::rnorm(40 * 3), 40, 3)
  R <- chol(matrix(c(2, 0.3, 0.1, 0.3, 1, -0.2, 0.1, -0.2, 1.5), 3, 3))
  mu <- c(1, -2, 1e3)
  want <- z
  for (j in 1:3) {
    s <- 0
    for (k in 1:3) s <- s + z[, k] * R[k, j]
    want[, j] <- s + mu[j]
  }
  expect_identical(quorvel:::qv_affine_rows(z, R, mu), want)
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = rbind(c(0, 1), c(4, 2)),
                 covariances = array(c(1, 0.3, 0.3, 2, 1.5, -0.2, -0.2, 0.7), c(2, 2, 2)))
  sim <- simulate(m, 200, seed = 2)
  expect_equal(unname(colMeans(sim$x[sim$states == 2, ])), c(4, 2), tolerance = 0.2)
})
