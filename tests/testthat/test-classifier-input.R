# Malformed input to the classifiers and the cluster argument: a classed error
# naming the argument (and the class, where one class is the cause), with the
# caller's objects unchanged.

classifier_objects <- function() {
  e <- new.env(parent = globalenv())
  local(envir = e, {
    x <- as.matrix(iris[, 1:4])
    g <- iris$Species
    # Class 'tiny' has 4 observations in 4 dimensions: one component needs 5.
    tiny <- factor(c(rep("big", 146), rep("tiny", 4)))
    flat <- x; flat[1:50, 2] <- 3  # constant within setosa
    seqs <- lapply(1:6, function(i) matrix(sin(seq_len(20) * i / 3) + i / 10, ncol = 1))
    labels <- rep(c("a", "b"), each = 3)
    stacked <- do.call(rbind, seqs)
    short <- c(seqs[1:5], list(matrix(0.5, 1, 1)))
    wide <- c(seqs[1:5], list(cbind(seqs[[6]], seqs[[6]])))
    fit <- gmm_classifier(x, g, k = 1)
    hfit <- hmm_classifier(seqs, labels, k = 1)
    not_cluster <- list(1, 2)
  })
  e
}

test_that("bad input to the classifiers is refused, naming the argument and the class", {
  objects <- classifier_objects()
  expect_refused(list(
    bad(gmm_classifier(x, tiny, k = 1), "grouping", "class 'tiny' has 4 observations; a mixture of 1 component in 4 dimensions needs at least 5 (p + 1 per component)"),
    bad(gmm_classifier(x, tiny, k = 3:4, shrinkage = 0.5), "grouping", "class 'tiny' has 4 observations; a mixture of 3 components in 4 dimensions needs at least 6 (2 per component)"),
    bad(gmm_classifier(x, g, k = 1, validation = 0.95), "grouping", "class 'setosa' has 2 observations to train on (48 held out for validation)"),
    bad(gmm_classifier(flat, g, k = 1), "x", "within class 'setosa', column 'Sepal.Width' is constant"),
    bad(gmm_classifier(x, g[-1], k = 1), "grouping", "has 149 entries but `x` has 150 rows"),
    bad(gmm_classifier(x, rep("one", 150), k = 1), "grouping", "one class ('one'); a classifier needs at least two"),
    bad(gmm_classifier(x), "grouping", "is missing"),
    bad(gmm_classifier(x, g, k = 0), "k", "between 1 and"),
    bad(gmm_classifier(x, g, k = c(1, 1)), "k", "repeated"),
    bad(gmm_classifier(x, g, covariance = "wishart"), "covariance", "must be \"full\""),
    bad(gmm_classifier(x, g, prior = c(0.5, 0.5)), "prior", "3 positive numbers summing to 1"),
    bad(gmm_classifier(x, g, prior = c(0.5, 0.5, 0.5)), "prior", "sums to 1.5, not 1"),
    bad(gmm_classifier(x, g, prior = c(1, 0, 0)), "prior", "positive numbers"),
    bad(gmm_classifier(x, g, prior = c(setosa = 0.5, versicolor = 0.25, other = 0.25)), "prior", "one per class ('setosa', 'versicolor', 'virginica')"),
    bad(gmm_classifier(x, g, validation = 1.5), "validation", "a fraction in (0, 1) or list(x =, grouping =)"),
    bad(gmm_classifier(x, g, validation = list(x = x[1:3, ], grouping = c("setosa", "rose", "setosa"))), "validation$grouping", "the label 'rose', which is not a training class"),
    bad(gmm_classifier(x, g, validation = list(x = x[1:3, 1:2], grouping = g[1:3])), "validation$x", "has 2 columns but `x` has 4"),
    bad(gmm_classifier(x, g, n_start = 3), "n_start", "unknown argument: `n_start`"),
    bad(gmm_classifier(Species ~ ., iris, validation = iris[, 1:3]), "validation", "does not hold the formula's variables"),
    bad(predict(fit, x, prior = c(1, 1, 1)), "prior", "sums to 3"),
    bad(predict(fit, x[, 1:2]), "newdata", "has 2 columns but the model was trained on 4"),
    bad(predict(fit, x, type = "votes"), "type", "must be one of"),
    bad(hmm_classifier(seqs, labels[-1], k = 1), "labels", "has 5 entries but `sequences` has 6 sequences"),
    bad(hmm_classifier(seqs, labels), "k", "is missing"),
    bad(hmm_classifier(seqs, k = 1), "labels", "is missing"),
    bad(hmm_classifier(seqs, labels, k = 31), "labels", "class 'a' has 60 observations in 3 training sequences; a model of k = 31 states in 1 dimension needs at least k * (p + 1) = 62"),
    bad(hmm_classifier(seqs[c(1, 4)], c("a", "b"), k = 2, validation = 0.6), "labels", "class 'a' has 1 sequence, all held out for validation"),
    bad(hmm_classifier(short, labels, k = 1), "sequences", "sequence 6 (class 'b') has 1 observation"),
    bad(hmm_classifier(wide, labels, k = 1), "sequences[[6]]", "`sequences[[6]]` has 2 columns but `sequences[[1]]` has 1"),
    bad(hmm_classifier(seqs, labels, k = 1, lengths = rep(20, 6)), "lengths", "goes with a matrix of stacked sequences"),
    bad(hmm_classifier(stacked, labels, k = 1, lengths = rep(21, 6)), "lengths", "sum to 126 but `sequences` has 120 rows"),
    bad(hmm_classifier(seqs, labels, k = 1, validation = list(sequences = seqs[1:2])), "validation", "list(sequences =, labels =)"),
    bad(hmm_classifier(seqs, labels, k = 1, covariance = "wishart"), "covariance", "must be \"full\""),
    bad(predict(hfit), "newdata", "is missing"),
    bad(predict(hfit, list(cbind(1:3, 1:3))), "newdata", "has 2 columns but the models have 1 dimensions"),
    bad(plot(hfit, seqs, labels = c("a", "z", "a", "b", "b", "b")), "labels", "the label 'z'"),
    bad(confusion_table(fit, x, g[-1]), "truth", "has 149 entries but 150 were classified"),
    bad(confusion_table(x, x, g), "object", "must be a quorvel classifier"),
    bad(gmm_fit(x, 2, cluster = not_cluster), "cluster", "must be a cluster from parallel::makeCluster(), not a list"),
    bad(hmm_fit(stacked, 2, cluster = not_cluster), "cluster", "must be a cluster"),
    bad(gmm_classifier(x, g, cluster = not_cluster), "cluster", "must be a cluster"),
    bad(hmm_classifier(seqs, labels, k = 1, cluster = not_cluster), "cluster", "must be a cluster")
  ), objects)
})

test_that("cores and a cluster together are refused before any worker is asked", {
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_input_error(gmm_fit(faithful, 2, cores = 2, cluster = cl), "`cores` and `cluster` both ask for parallel runs")
  expect_input_error(gmm_classifier(Species ~ ., iris, cores = 2, cluster = cl), "give one of them")
})
