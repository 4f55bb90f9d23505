# Generative classifiers: one mixture or one hidden Markov model per class.

# Everything but the call, which records how the fit was asked for.
without_call <- comparable_fit

# Two classes of sequences that differ only in how long they stay in a state.
two_kinds_of_sequences <- function(n_each = 12, T = 50) {
  slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), means = c(-1.5, 1.5), covariances = c(1, 1))
  fast <- hmm_model(c(0.5, 0.5), rbind(c(0.3, 0.7), c(0.7, 0.3)), means = c(-1.5, 1.5), covariances = c(1, 1))
  seqs <- c(lapply(seq_len(n_each), function(i) simulate(slow, T, seed = i)$x),
            lapply(seq_len(n_each), function(i) simulate(fast, T, seed = 500 + i)$x))
  list(seqs = seqs, labels = rep(c("slow", "fast"), each = n_each))
}

# The posteriors as the native routine's comment defines them, in plain R
# scalar arithmetic (R's sum() would accumulate in long double).
reference_posterior <- function(L, prior) {
  t(apply(L, 1, function(l) {
    a <- log(prior) + l
    e <- exp(a - max(a))
    s <- 0
    for (v in e) s <- s + v
    e / s
  }))
}

test_that("each class's mixture is the gmm_fit of that class's rows, bit for bit", {
  x <- as.matrix(iris[, 1:4])
  cases <- list(
    list(args = list(k = 1:3, seed = 4), validation = FALSE),
    list(args = list(k = 1:2, n_init = 2, seed = 8, validation = 0.2), validation = TRUE),
    list(args = list(k = 2, shrinkage = 0.1, seed = 3), validation = FALSE))
  for (case in cases) {
    fit <- suppressWarnings(do.call(gmm_classifier, c(list(x, iris$Species), case$args)))
    expect_identical(names(fit$fits), levels(iris$Species))
    for (cl in fit$lev) {
      rows <- which(iris$Species == cl)
      held <- intersect(rows, fit$held_out)
      expect_identical(length(held) > 0, case$validation)
      train <- setdiff(rows, held)
      ref <- suppressWarnings(gmm_fit(x[train, ], k = fit$fits[[cl]]$bic$k,
                                      n_init = if (is.null(case$args$n_init)) 1 else case$args$n_init,
                                      validation = if (length(held)) x[held, ],
                                      shrinkage = if (is.null(case$args$shrinkage)) 0 else case$args$shrinkage,
                                      seed = fit$seeds[[cl]]))
      expect_identical(without_call(fit$fits[[cl]]), without_call(ref))
    }
  }
  # Held out: round(0.2 * 50) of each class.
  fit <- gmm_classifier(x, iris$Species, k = 1, validation = 0.2, seed = 8)
  expect_equal(unname(fit$n_validation), c(10L, 10L, 10L))
  expect_identical(vapply(fit$fits, `[[`, 0L, "n"), c(setosa = 40L, versicolor = 40L, virginica = 40L))
})

test_that("classes are the arg-max of log prior plus log density; posteriors follow the stated order", {
  fit <- gmm_classifier(Species ~ ., iris[-(1:5), ], k = 1:2, seed = 2)
  new <- iris[c(1:5, 60, 120), ]
  prior <- c(virginica = 0.5, setosa = 0.2, versicolor = 0.3)  # by name, in another order
  for (pr in list(fit$prior, prior)) {
    p <- predict(fit, new, prior = pr)
    pr <- pr[fit$lev]
    L <- vapply(fit$fits, function(f) predict(f, as.matrix(new[, 1:4]), type = "logdens"), numeric(7))
    expect_identical(unname(p$logdens), unname(L))
    scores <- sweep(L, 2, log(pr), `+`)
    expect_identical(as.character(p$class), fit$lev[apply(scores, 1, which.max)])
    expect_identical(unname(p$posterior), unname(reference_posterior(L, pr)))
    expect_identical(dimnames(p$posterior), list(rownames(new), fit$lev))
    expect_identical(colnames(p$logdens), fit$lev)
    expect_identical(levels(p$class), fit$lev)
  }
  expect_identical(predict(fit, new, type = "class"), predict(fit, new)$class)
  # By default the training data, found again from the call.
  expect_identical(predict(fit)$class, predict(fit, iris[-(1:5), ])$class)
})

test_that("one component per class is QDA with maximum-likelihood covariances (MASS::qda, method = 'mle')", {
  skip_if_not(has_pkg("MASS"))
  prior <- c(0.2, 0.3, 0.5)
  fit <- gmm_classifier(Species ~ ., iris, k = 1, prior = prior)
  ref <- MASS::qda(Species ~ ., iris, method = "mle", prior = prior)
  expect_equal(unname(fit$prior), prior)
  p <- predict(fit, iris)
  r <- predict(ref, iris)
  expect_equal(unname(p$posterior), unname(r$posterior), tolerance = 1e-7)
  expect_identical(p$class, r$class)
  # Without `prior`, the class proportions, as lda_fit and MASS have them.
  fit <- gmm_classifier(Species ~ ., iris[1:120, ], k = 1)
  expect_equal(fit$prior, c(setosa = 50, versicolor = 50, virginica = 20) / 120)
})

test_that("the log-space routine answers rows far from every class, and flags rows it cannot", {
  post <- quorvel:::qv_class_posterior
  L <- rbind(c(-1e5, -1e5 - 2, -Inf),      # far from everything: linear densities all underflow
             c(-3, -1, -2),
             c(-Inf, -Inf, -Inf),           # no class can have produced it
             c(NaN, 0, 0),
             c(0, Inf, 0))
  prior <- c(0.25, 0.25, 0.5)
  r <- post(L, prior)
  expect_identical(r$flags, c(0L, 0L, 1L, 2L, 2L))
  expect_identical(r$class, c(1L, 2L, 0L, 0L, 0L))
  expect_equal(r$posterior[1, ], c(1, exp(-2), 0) / (1 + exp(-2)))
  expect_identical(r$posterior[1:2, ], reference_posterior(L[1:2, ], prior))
  expect_true(all(is.nan(r$posterior[3:5, ])))
  # A tie goes to the first class.
  expect_identical(post(rbind(c(-3, -2, -2), c(-7, -7, -7)), c(1, 1, 1) / 3)$class, c(2L, 1L))
  expect_identical(r$lognorm[1], log(0.25) - 1e5 + log(1 + exp(-2)))
  # Through predict: the flagged row is NA, with a warning, the others answered.
  fit <- gmm_classifier(iris[, 1:2], iris$Species, k = 1)
  expect_warning(p <- quorvel:::classifier_posterior(L[1:3, ], fit$prior, fit$lev, NULL), "1 row has no finite score")
  expect_identical(as.character(p$class), c("setosa", "versicolor", NA))
})

test_that("empty class levels are dropped with a warning; priors over all levels lose their entries", {
  g <- factor(as.character(iris$Species), levels = c("setosa", "unseen", "versicolor", "virginica"))
  expect_warning(fit <- gmm_classifier(iris[, 1:4], g, k = 1, prior = c(0.2, 0.2, 0.3, 0.3)), "unseen")
  expect_identical(fit$lev, c("setosa", "versicolor", "virginica"))
  expect_equal(fit$prior, c(setosa = 0.25, versicolor = 0.375, virginica = 0.375))
  expect_identical(levels(predict(fit, iris[1:3, 1:4])$class), fit$lev)
  # Named over the used levels only.
  fit <- suppressWarnings(gmm_classifier(iris[, 1:4], g, k = 1,
                                         prior = c(virginica = 0.5, setosa = 0.25, versicolor = 0.25)))
  expect_equal(fit$prior, c(setosa = 0.25, versicolor = 0.25, virginica = 0.5))
})

test_that("given validation observations go to their classes' fits", {
  x <- as.matrix(iris[, 1:4])
  val <- seq(1, 150, by = 5)
  fit <- gmm_classifier(x[-val, ], iris$Species[-val], k = 1:2, seed = 6,
                        validation = list(x = x[val, ], grouping = as.character(iris$Species[val])))
  expect_equal(unname(fit$n_validation), c(10L, 10L, 10L))
  ref <- gmm_fit(x[-val, ][iris$Species[-val] == "virginica", ], k = fit$fits$virginica$bic$k,
                 validation = x[val, ][iris$Species[val] == "virginica", ], seed = fit$seeds[["virginica"]])
  expect_identical(without_call(fit$fits$virginica), without_call(ref))
  # The formula method takes a data frame with the formula's variables.
  ff <- gmm_classifier(Species ~ ., iris[-val, ], k = 1:2, seed = 6, validation = iris[val, ])
  expect_identical(lapply(ff$fits, `[[`, "means"), lapply(fit$fits, `[[`, "means"))
})

test_that("each class's HMM is the hmm_fit of that class's sequences, bit for bit", {
  d <- two_kinds_of_sequences()
  cases <- list(list(seed = 1, validation = NULL), list(seed = 2, validation = 0.25, n_init = 2))
  for (case in cases) {
    n_init <- if (is.null(case$n_init)) 1 else case$n_init
    fit <- hmm_classifier(d$seqs, d$labels, k = 2, n_init = n_init, validation = case$validation, seed = case$seed)
    expect_identical(names(fit$fits), c("fast", "slow"))
    for (cl in fit$lev) {
      idx <- which(d$labels == cl)
      held <- intersect(idx, fit$held_out)
      train <- setdiff(idx, held)
      val <- if (length(held)) list(x = do.call(rbind, d$seqs[held]), lengths = rep(50L, length(held)))
      ref <- hmm_fit(do.call(rbind, d$seqs[train]), k = 2, lengths = rep(50L, length(train)), n_init = n_init,
                     validation = val, seed = fit$seeds[[cl]])
      expect_identical(without_call(fit$fits[[cl]]), without_call(ref))
    }
  }
  expect_equal(unname(fit$n_validation), c(3L, 3L))
})

test_that("sequences are classified by log prior plus log-likelihood; lists and stacked matrices agree", {
  d <- two_kinds_of_sequences()
  test <- c(1:3, 13:15)
  fit <- hmm_classifier(d$seqs[-test], d$labels[-test], k = 2, seed = 5)
  p <- predict(fit, d$seqs[test])
  L <- vapply(fit$fits, function(f) vapply(d$seqs[test], function(s) as.numeric(logLik(f, s)), 0), numeric(6))
  expect_identical(unname(p$loglik), unname(L))
  expect_identical(as.character(p$class), fit$lev[apply(sweep(L, 2, log(fit$prior), `+`), 1, which.max)])
  expect_identical(unname(p$posterior), unname(reference_posterior(L, fit$prior)))
  expect_identical(colnames(p$loglik), c("fast", "slow"))
  expect_identical(as.character(p$class), d$labels[test])
  stacked <- predict(fit, do.call(rbind, d$seqs[test]), lengths = rep(50, 6))
  expect_identical(stacked, p)
  # Training from a stacked matrix is the same fit.
  fit2 <- hmm_classifier(do.call(rbind, d$seqs[-test]), d$labels[-test], k = 2, lengths = rep(50, 18), seed = 5)
  expect_identical(lapply(fit2$fits, comparable_fit), lapply(fit$fits, comparable_fit))
  # A prior strong enough to outweigh the log-likelihood ratio overturns the call.
  s <- 1
  winner <- as.integer(p$class[s])
  odds <- exp(abs(L[s, 1] - L[s, 2]) + 1)
  pr <- stats::setNames(numeric(2), fit$lev)
  pr[winner] <- 1 / (1 + odds)
  pr[3L - winner] <- odds / (1 + odds)
  expect_identical(as.integer(predict(fit, d$seqs[test][s], prior = pr)$class), 3L - winner)
})

test_that("summaries, prints, the confusion table and the plots", {
  set.seed(1)
  train <- sample(150, 100)
  fit <- gmm_classifier(Species ~ ., iris[train, ], k = 1:2, seed = 1)
  s <- summary(fit)
  expect_identical(names(s$table), c("class", "n", "validation", "prior", "k", "covariance", "loglik", "BIC"))
  expect_identical(s$table$BIC, unname(vapply(fit$fits, BIC, 0)))
  expect_identical(s$table$covariance, rep("full", 3))
  expect_output(print(s), "k chosen by BIC from 1, 2")
  expect_output(print(fit), "Gaussian mixture classifier: 3 classes, 4 variables, 100 observations")
  ct <- confusion_table(fit, iris[-train, ], iris$Species[-train])
  pred <- predict(fit, iris[-train, ], type = "class")
  expect_identical(sum(diag(unclass(ct))), sum(pred == iris$Species[-train]))
  expect_identical(attr(ct, "accuracy"), mean(pred == iris$Species[-train]))
  expect_output(print(ct), "accuracy 0\\.9")
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file)
  expect_invisible(plot(fit, iris, dims = c("Petal.Length", "Petal.Width")))
  grDevices::dev.off()
  expect_gt(file.size(png_file), 1000)

  d <- two_kinds_of_sequences(6, 40)
  hf <- hmm_classifier(d$seqs, d$labels, k = 2, seed = 1)
  hs <- summary(hf)
  expect_identical(hs$table$sequences, c(6L, 6L))
  expect_identical(hs$table$observations, c(240L, 240L))
  expect_output(print(hs), "2 classes, 1 variables, 12 training sequences")
  expect_output(print(hf), "2 states per class")
  expect_identical(attr(confusion_table(hf, d$seqs, d$labels), "total"), 12L)
  for (scale in c("relative", "per_step", "total")) {
    grDevices::png(png_file)
    expect_invisible(plot(hf, d$seqs, d$labels, scale = scale))
    grDevices::dev.off()
  }
})

test_that("values of k a small class cannot start are left out for that class, with a warning", {
  x <- as.matrix(iris[c(1:50, 51:62), 1:4])
  g <- rep(c("setosa", "few"), c(50, 12))
  # 12 observations in 4 dimensions start at most 2 components of p + 1 = 5.
  # (Other warnings are starts that happen to fail; only the one left out is the point here.)
  warned <- character(0)
  fit <- withCallingHandlers(gmm_classifier(x, g, k = 1:3, seed = 1), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(any(startsWith(warned, "class 'few': k = 3 left out: 12 observations cannot start more than 2 components")))
  expect_identical(fit$fits$few$bic$k, 1:2)
  expect_identical(fit$fits$setosa$bic$k, 1:3)
  ref <- suppressWarnings(gmm_fit(x[51:62, ], k = 1:2, seed = fit$seeds[["few"]]))
  expect_identical(without_call(fit$fits$few), without_call(ref))
})
