# The sequence classifier: one hidden Markov model per class.

# vectors, or data frames), one per sequence, or a matrix cut by `lengths`.
classifier_sequences <- function(sequences, lengths, arg, p = NULL) {
  if (is.list(sequences) && !is.data.frame(sequences)) {
    if (!is.null(lengths)) {
      qv_input_error(sprintf("`lengths` goes with a matrix of stacked sequences; `%s` is a list of them", arg), "lengths")
    }
    if (!length(sequences)) qv_input_error(sprintf("`%s` holds no sequences", arg), arg)
    mats <- lapply(seq_along(sequences), function(s) emission_sequence_data(sequences[[s]], sprintf("%s[[%d]]", arg, s),
                                                                             missing = TRUE))
    widths <- vapply(mats, ncol, 0L)
    if (any(widths != widths[1])) {
      s <- which(widths != widths[1])[1]
      qv_input_error(sprintf("`%s[[%d]]` has %d columns but `%s[[1]]` has %d", arg, s, widths[s], arg, widths[1]), arg)
    }
    lengths <- vapply(mats, nrow, 0L)
    x <- emission_stack(mats)
  } else {
    x <- emission_sequence_data(sequences, arg, missing = TRUE)
    lengths <- check_lengths(if (is.null(lengths)) nrow(x) else lengths, nrow(x), "lengths", arg)
  }
  if (!is.null(p) && ncol(x) != p) {
    qv_input_error(sprintf("`%s` has %d columns but the models have %d dimensions", arg, ncol(x), p), arg)
  }
  # Missing values (NA) are marginalised: said once for the call's sequences.
  if (!startsWith(arg, "validation") && is.matrix(x)) missing_message(missing_counts(x), arg)
  ends <- cumsum(lengths)
  list(x = x, lengths = as.integer(lengths), starts = ends - lengths + 1L, ends = ends)
}

# The rows of the sequences numbered `which`, and their lengths.
pick_sequences <- function(seqs, which) {
  rows <- unlist(lapply(which, function(s) seqs$starts[s]:seqs$ends[s]), use.names = FALSE)
  list(x = seqs$x[rows, , drop = FALSE], lengths = seqs$lengths[which])
}

#' Classify sequences with one hidden Markov model per class
#'
#' Trains one hidden Markov model with [hmm_fit()] on the sequences of each
#' class (many-sequence Baum-Welch), and classifies a new sequence by its log
#' prior plus its log-likelihood under each class's model. The posteriors come
#' from the same scores in log space, so a sequence that one model finds very
#' unlikely still gets posteriors from the others.
#'
#' Each class's model is exactly `hmm_fit(x, k, lengths, n_init =, validation
#' =, control =, seed = seeds[class], init =, fixed =)` (the last two when
#' given) over that class's training sequences
#' stacked in order, with the seed kept in the object's `seeds`. When `seed` is
#' given it seeds R's generator first; the held-out sequences of a
#' `validation` fraction are drawn next, class by class, then one seed per
#' class, all before any fit. The generator is left as it was after those draws.
#'
#' @param sequences The training sequences: a list of matrices (or vectors,
#'   or data frames), one per sequence with observations in time order, or one
#'   matrix of sequences stacked row after row and cut by `lengths`.
#' @param labels The class of each sequence: a factor (empty levels are
#'   dropped with a warning), character or logical labels, or integers `1..K`.
#' @param k The number of hidden states of every class's model.
#' @param lengths With a stacked matrix, the length of each sequence.
#' @param covariance The covariance family of the emissions, or several to
#'   choose from by BIC (or `criterion`) within each class: `"full"`,
#'   `"diag"`, `"spherical"` or `"tied"`, as [hmm_fit()] fits them.
#' @param criterion `"BIC"` (the default) or `"ICL"`: what chooses each
#'   class's model among the values of `covariance`, as in [hmm_fit()] (lower
#'   is better; each class fit's table `bic` holds both).
#' @param prior The class priors, as in [gmm_classifier()]; by default the
#'   class proportions of the training sequences.
#' @param validation `NULL`; a fraction in (0, 1) of each class's sequences to
#'   hold out (drawn at random, rounded) as the validation sequences of that
#'   class's Baum-Welch (training stops once their log-likelihood falls); or
#'   given sequences: `list(sequences =, labels =)` (with `lengths =` for a
#'   stacked matrix). A class with no validation sequences trains without.
#' @param n_init Number of k-means starts per class, as in [hmm_fit()].
#' @param control Settings from [quorvel_control()].
#' @param seed Optional seed, see Details.
#' @param cores,cluster Forked processes, or a cluster from
#'   [parallel::makeCluster()] or `"future"` (the [future::plan()] in force, as
#'   in [gmm_fit()]), for the fits: the classes are spread over them
#'   when there are at least as many classes as workers (or one start each),
#'   otherwise each class's starts are. The result is the same either way.
#' @param map `NULL`, or a prior from [quorvel_prior()] for MAP estimation
#'   of every class's fit (as `map` of [hmm_fit()]).
#' @param threads Worker threads inside each library call of the class fits:
#'   `NULL` (the default) for `getOption("quorvel.threads")`, or half the
#'   CPUs the process may run on when that is unset, as and within the limits
#'   of [hmm_fit()]. When
#'   the classes are spread over `cores` or `cluster`, each class's fit gets
#'   `threads \%/\% processes` (at least 1); when they go one after another,
#'   each class's fit shares them out between its own runs. The classifier has
#'   the same bits for any number of threads.
#' @param emission The emissions of each class's model, as [hmm_fit()] takes
#'   them (for example `"poisson"` for sequences of counts; see
#'   [hmm_emission]); sequences given as data frames with factor, character or
#'   logical columns are kept as data frames, whose classes' fits code them. A categorical level that a class's training sequences
#'   never had makes a sequence with it impossible under that class (log-likelihood
#'   `-Inf`).
#' @param init,fixed The start and the held parameter groups of every
#'   class's fit, as [hmm_fit()] takes them: for example
#'   `init = hmm_left_right(k)` for left-to-right models (speech, stages of a
#'   process), with `fixed = "transitions"` to keep that chain as it is.
#'   Categorical and count classes hold `"probabilities"` and `"rates"` too
#'   (see [hmm_emission]), and mixture classes (`emission = "mixture"`) the
#'   components' `"weights"`, `"means"` and `"covariances"`. `NULL`: k-means
#'   starts, nothing held.
#' @param components With `emission = "mixture"`, the number of Gaussian
#'   components per state, as [hmm_fit()] fits them (each class then needs
#'   `k * components` times its family's observations per cluster).
#' @return An object of class `quorvel_hmm_classifier` with `fits` (one
#'   `quorvel_hmm` per class, named by class), `prior`, `counts` (training
#'   sequences per class, before any validation split), `lev`, `k`,
#'   `covariance`, `criterion`, `seeds`, `n_validation` (validation sequences per class),
#'   `held_out` (the sequences a `validation` fraction held out), `n`
#'   (sequences), `p` and `call`.
#' @seealso [predict.quorvel_hmm_classifier()], [plot.quorvel_hmm_classifier()],
#'   [confusion_table()]
#' @examples
#' slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), c(-1, 1), c(0.5, 0.5))
#' fast <- hmm_model(c(0.5, 0.5), rbind(c(0.2, 0.8), c(0.8, 0.2)), c(-1, 1), c(0.5, 0.5))
#' seqs <- c(lapply(1:20, function(i) simulate(slow, 60, seed = i)$x),
#'           lapply(1:20, function(i) simulate(fast, 60, seed = 100 + i)$x))
#' labels <- rep(c("slow", "fast"), each = 20)
#' fit <- hmm_classifier(seqs[-c(1, 21)], labels[-c(1, 21)], k = 2, seed = 1)
#' predict(fit, seqs[c(1, 21)])$class
#' @export
hmm_classifier <- function(sequences, labels, k, lengths = NULL, covariance = "full", prior = NULL,
                           validation = NULL, n_init = 1, control = quorvel_control(), seed = NULL,
                           cores = 1L, cluster = NULL, threads = NULL, map = NULL, emission = "gaussian",
                           criterion = c("BIC", "ICL"), init = NULL, fixed = NULL, components = 1) {
  call <- match.call()
  mix <- mixture_components(emission, components)
  if (missing(labels)) qv_input_error("`labels` is missing: give the class of each sequence", "labels")
  if (missing(k)) qv_input_error("`k` is missing: give the number of states", "k")
  seqs <- classifier_sequences(sequences, lengths, "sequences")
  S <- length(seqs$lengths); p <- ncol(seqs$x)
  g <- classifier_grouping(labels, S, "labels", "sequences", if (S == 1L) "sequence" else "sequences")
  lev <- g$levels; K <- length(lev)
  k <- check_whole(k, "k", lower = 1, upper = .qv_int_max)
  # Every class's fit starts from `init` and holds `fixed`, checked once here.
  # Categorical and count emissions have their own groups ("probabilities", "rates").
  if ((!is.null(init) || !is.null(fixed)) && is.null(mix) && qv_emission_requested(seqs$x, emission)) {
    desc <- emission_described(seqs$x, emission, "sequences")
    check_emission_fixed(fixed, desc, if (is.null(init)) list(kind = "kmeans") else emission_init_kind(init, desc, nrow(seqs$x)))
  } else if (!is.null(init) || !is.null(fixed)) {
    check_fixed(fixed, if (is.null(mix)) "hmm" else "hmm_mixture",
                if (is.null(init)) list(kind = "kmeans") else hmm_init_kind(init, seqs$x))
  }
  criterion <- check_choice(criterion, .qv_criteria, "criterion")
  set <- classifier_settings(covariance, prior, g, n_init, control, cores, cluster, seed, threads)
  covariance <- set$covariance; prior <- set$prior
  members <- lapply(seq_len(K), function(c) which(g$labels == c))
  given_val <- NULL
  if (!is.null(validation) && !check_fraction(validation)) {
    if (!is.list(validation) || is.data.frame(validation) || is.null(validation$sequences) ||
        is.null(validation$labels)) {
      qv_input_error("`validation` must be a fraction in (0, 1) or list(sequences =, labels =) of validation sequences",
                     "validation")
    }
    vs <- classifier_sequences(validation$sequences, validation$lengths, "validation$sequences")
    if (ncol(vs$x) != p) {
      qv_input_error(sprintf("`validation$sequences` have %d columns but `sequences` have %d", ncol(vs$x), p),
                     "validation")
    }
    vl <- validation_labels(validation$labels, length(vs$lengths), lev, "validation$labels",
                            "validation$sequences", "sequences")
    given_val <- lapply(seq_len(K), function(c) if (any(vl == c)) pick_sequences(vs, which(vl == c)))
  }

  drawn <- class_draws(set$seed, validation, members)
  parts <- drawn$parts
  jobs <- vector("list", K)
  for (c in seq_len(K)) {
    train <- parts[[c]]$train
    held <- length(parts[[c]]$val)
    if (!length(train)) {
      qv_input_error(sprintf("`labels`: class '%s' has %d sequence%s, all held out for validation; it needs at least 1 to train on",
                             lev[c], held, if (held == 1L) "" else "s"), "labels")
    }
    short <- train[seqs$lengths[train] < 2L]
    if (length(short)) {
      qv_input_error(sprintf("`sequences`: sequence %d (class '%s') has 1 observation; each training sequence needs at least 2 (transitions are learnt from consecutive steps)",
                             short[1], lev[c]), "sequences")
    }
    n_obs <- sum(seqs$lengths[train])
    need <- family_rows(covariance, if (is.null(mix)) k else k * mix, p, 0)
    if (n_obs < need$total) {
      qv_input_error(sprintf("`labels`: class '%s' has %d observation%s in %d training sequence%s%s; a model of k = %d states in %d dimension%s needs at least %s",
                             lev[c], n_obs, if (n_obs == 1L) "" else "s", length(train),
                             if (length(train) == 1L) "" else "s",
                             if (held) sprintf(" (%d held out for validation)", held) else "",
                             k, p, if (p == 1L) "" else "s",
                             if (need$each == p + 1L) sprintf("k * (p + 1) = %d", need$total)
                             else sprintf("%d (%s)", need$total, need$why)), "labels")
    }
    val <- if (held) pick_sequences(seqs, parts[[c]]$val) else if (!is.null(given_val)) given_val[[c]]
    jobs[[c]] <- c(list(class = lev[c], validation = val, seed = drawn$seeds[c]), pick_sequences(seqs, train))
  }
  settings <- c(list(k = k, n_init = set$n_init, control = set$control, emission = emission, criterion = criterion),
                if (!is.null(mix)) list(components = mix), if (!is.null(init)) list(init = init),
                if (!is.null(fixed)) list(fixed = fixed))
  settings$map <- check_map(map, p, character(0))  # each class's fit checks it against its families
  fits <- run_class_fits(jobs, class_fitter(hmm_fit, settings, covariance), set$n_init, set$cores, set$cluster,
                         set$threads)
  restore_rng(drawn$rng)
  counts <- stats::setNames(tabulate(g$labels, K), lev)
  if (is.null(prior)) prior <- qv_proportions(counts)
  structure(list(fits = fits, prior = prior, counts = counts, lev = lev, k = k, covariance = covariance,
                 criterion = criterion, seeds = stats::setNames(drawn$seeds, lev),
                 n_validation = stats::setNames(vapply(jobs, function(j) length(j$validation$lengths), 0L), lev),
                 held_out = sort(unlist(lapply(parts, `[[`, "val"), use.names = FALSE)), n = S, p = p,
                 vars = data_names(seqs$x), missing = missing_counts(seqs$x), call = call),
            class = c("quorvel_hmm_classifier", "quorvel_classifier"))
}

# S x K log-likelihoods of the sequences under each class's model, through
# logLik(): a sequence a model cannot have produced scores -Inf there.
sequence_logliks <- function(object, seqs) {
  S <- length(seqs$lengths)
  L <- matrix(NA_real_, S, length(object$lev))
  for (c in seq_along(object$fits)) {
    for (s in seq_len(S)) {
      xs <- seqs$x[seqs$starts[s]:seqs$ends[s], , drop = FALSE]
      # A level a class's model never saw is one it cannot have produced.
      L[s, c] <- tryCatch(suppressWarnings(as.numeric(stats::logLik(object$fits[[c]], newdata = xs))),
                          quorvel_new_level = function(e) -Inf)
    }
  }
  L
}

#' Predict with a sequence classifier
#'
#' @param object A `quorvel_hmm_classifier`.
#' @param newdata Sequences to classify: a list of matrices (or vectors), or a
#'   matrix of sequences stacked and cut by `lengths`.
#' @param lengths With a stacked matrix, the length of each sequence (by
#'   default one sequence).
#' @param type `"all"` (a list), `"class"`, `"posterior"` or `"loglik"`.
#' @param prior Class priors to classify with, as in [gmm_classifier()]; by
#'   default the fit's.
#' @param ... Unused; an argument not listed here is an error.
#' @details Each sequence's log-likelihood under each class's model comes from
#'   [logLik.quorvel_hmm()]; a sequence that a model cannot have produced
#'   scores `-Inf` under it. The posteriors and classes then follow in log
#'   space as in [predict.quorvel_gmm_classifier()]; a sequence scoring `-Inf`
#'   under every class gets `NA`, with a warning.
#' @return For `"all"`, a list of `class` (a factor with the training levels),
#'   `posterior` (sequences x classes) and `loglik` (sequences x classes),
#'   columns named by class; otherwise that element.
#' @seealso [hmm_classifier()], [confusion_table()]
#' @examples
#' slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), c(-1, 1), c(0.5, 0.5))
#' fast <- hmm_model(c(0.5, 0.5), rbind(c(0.2, 0.8), c(0.8, 0.2)), c(-1, 1), c(0.5, 0.5))
#' seqs <- c(lapply(1:10, function(i) simulate(slow, 60, seed = i)$x),
#'           lapply(1:10, function(i) simulate(fast, 60, seed = 100 + i)$x))
#' fit <- hmm_classifier(seqs, rep(c("slow", "fast"), each = 10), k = 2, seed = 1)
#' round(predict(fit, seqs[c(1, 11)])$loglik, 2)
#' @export
predict.quorvel_hmm_classifier <- function(object, newdata, lengths = NULL,
                                           type = c("all", "class", "posterior", "loglik"),
                                           prior = object$prior, ...) {
  check_no_dots(...)
  type <- check_choice(type, c("all", "class", "posterior", "loglik"), "type")
  prior <- check_prior(prior, object$lev)
  if (missing(newdata)) qv_input_error("`newdata` is missing: give the sequences to classify", "newdata")
  seqs <- classifier_sequences(newdata, lengths, "newdata", object$p)
  L <- quiet_missing(sequence_logliks(object, seqs))
  rows <- if (is.list(newdata) && !is.data.frame(newdata)) names(newdata) else NULL
  r <- classifier_posterior(L, prior, object$lev, rows)
  out <- list(class = r$class, posterior = r$posterior, loglik = r$scores)
  if (type == "all") out else out[[type]]
}

#' Print and summarise a sequence classifier
#'
#' @param object,x A `quorvel_hmm_classifier`, or its summary to print.
#' @param ... Unused.
#' @return `summary()` gives a `summary.quorvel_hmm_classifier`: a table with
#'   one row per class of its training sequences and observations, validation
#'   sequences, prior, states, covariance family, and the log-likelihood and
#'   BIC of its model. The print methods return their argument invisibly.
#' @seealso [hmm_classifier()], [plot.quorvel_hmm_classifier()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), c(-1, 1), c(1, 1))
#' seqs <- lapply(1:12, function(i) simulate(m, 40, seed = i)$x)
#' fit <- hmm_classifier(seqs, rep(c("a", "b"), 6), k = 2, seed = 1)
#' summary(fit)
#' @export
summary.quorvel_hmm_classifier <- function(object, ...) {
  tab <- class_fit_table(object, sequences = vapply(object$fits, function(f) length(f$lengths), 0L),
                         observations = vapply(object$fits, function(f) as.integer(f$n), 0L))
  structure(list(table = tab, p = object$p, n = object$n, call = object$call, missing = object$missing),
            class = "summary.quorvel_hmm_classifier")
}

#' @rdname summary.quorvel_hmm_classifier
#' @export
print.summary.quorvel_hmm_classifier <- function(x, ...) {
  cat("Hidden Markov model classifier\nCall: ", qv_call_line(x$call), "\n", sep = "")
  cat(sprintf("%d classes, %d variables, %d training sequences\n", nrow(x$table), x$p, x$n))
  print_missing(x$missing)
  cat("\n")
  print_class_table(x$table)
  invisible(x)
}

#' @rdname summary.quorvel_hmm_classifier
#' @export
print.quorvel_hmm_classifier <- function(x, ...) {
  cat(sprintf("Hidden Markov model classifier: %d classes, %d states per class, %d variables, %d sequences\n\n",
              length(x$lev), x$k, x$p, x$n))
  print_missing(x$missing)
  print(data.frame(class = x$lev, sequences = unname(x$counts), prior = round(unname(x$prior), 4),
                   row.names = NULL), row.names = FALSE)
  invisible(x)
}


#' Plot the per-class log-likelihoods of sequences
#'
#' One column per sequence and one point per class's model. With `scale =
#' "relative"` (the default) a point is the sequence's log-likelihood under
#' that model minus its largest over the models: the best-fitting model sits at
#' 0 and the others below it by their log-likelihood ratio against it.
#' `"per_step"` draws the log-likelihoods divided by the sequence's length, and
#' `"total"` the log-likelihoods themselves. With known `labels` the sequences
#' are grouped by class under a band of the class's colour, so within each band
#' the point of that colour should be the top one; each misclassified sequence
#' (by prior plus log-likelihood) is marked with a cross in the strip along the
#' bottom, and the subtitle counts them. A log-likelihood of `-Inf` is a triangle
#' on the lower edge.
#'
#' @param x A `quorvel_hmm_classifier`.
#' @param sequences Sequences to score: a list of matrices, or a matrix of
#'   stacked sequences cut by `lengths`.
#' @param labels Optional known class of each sequence.
#' @param lengths With a stacked matrix, the length of each sequence.
#' @param scale `"relative"`, `"per_step"` or `"total"`, see above.
#' @param main,... Title and further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [hmm_classifier()], [plot.quorvel_hmm()]
#' @examples
#' slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), c(-1, 1), c(0.5, 0.5))
#' fast <- hmm_model(c(0.5, 0.5), rbind(c(0.2, 0.8), c(0.8, 0.2)), c(-1, 1), c(0.5, 0.5))
#' seqs <- c(lapply(1:10, function(i) simulate(slow, 60, seed = i)$x),
#'           lapply(1:10, function(i) simulate(fast, 60, seed = 100 + i)$x))
#' labels <- rep(c("slow", "fast"), each = 10)
#' fit <- hmm_classifier(seqs, labels, k = 2, seed = 1)
#' plot(fit, seqs, labels)
#' @export
plot.quorvel_hmm_classifier <- function(x, sequences, labels = NULL, lengths = NULL,
                                        scale = c("relative", "per_step", "total"), main = NULL, ...) {
  if (missing(sequences)) qv_input_error("`sequences` is missing: give the sequences to score", "sequences")
  scale <- check_choice(scale, c("relative", "per_step", "total"), "scale")
  seqs <- classifier_sequences(sequences, lengths, "sequences", x$p)
  S <- length(seqs$lengths); K <- length(x$lev)
  truth <- NULL
  if (!is.null(labels)) truth <- validation_labels(labels, S, x$lev, "labels", "sequences", "sequences")
  L <- sequence_logliks(x, seqs)
  pred <- as.integer(suppressWarnings(classifier_posterior(L, x$prior, x$lev, NULL))$class)
  y <- switch(scale,
    relative = L - apply(L, 1, max),
    per_step = L / seqs$lengths,
    total = L)
  ord <- order(if (is.null(truth)) pred else truth, seq_len(S))
  y <- y[ord, , drop = FALSE]
  finite <- y[is.finite(y)]
  yr <- if (length(finite)) range(finite) else c(-1, 0)
  if (diff(yr) == 0) yr <- yr + c(-1, 1)
  strip <- if (is.null(truth)) 0 else 0.08 * diff(yr)
  top <- (0.2 + 0.08 * ceiling((K + 1) / 5)) * diff(yr)
  ylim <- c(yr[1] - 0.03 * diff(yr) - strip, yr[2] + top)
  cols <- qv_palette(K)
  ylab <- switch(scale, relative = "log-likelihood minus the sequence's best",
                 per_step = "log-likelihood per step", total = "log-likelihood")
  graphics::plot(NA, xlim = c(0.5, S + 0.5), ylim = ylim, xaxs = "i", yaxs = "i", yaxt = "n", xlab = "sequence",
                 ylab = ylab, main = if (is.null(main)) "Log-likelihood of each sequence under each class's model" else main,
                 ...)
  # Ticks only where the points are, not over the strip and the legend.
  ticks <- pretty(yr)
  graphics::axis(2, at = ticks[ticks >= ylim[1] + strip & ticks <= yr[2]])
  if (!is.null(truth)) {
    groups <- rle(truth[ord])
    edges <- c(0, cumsum(groups$lengths)) + 0.5
    for (i in seq_along(groups$values)) {
      graphics::rect(edges[i], ylim[1], edges[i + 1], ylim[2], border = NA,
                     col = grDevices::adjustcolor(cols[groups$values[i]], alpha.f = 0.12))
      graphics::text((edges[i] + edges[i + 1]) / 2, yr[2] + 0.07 * diff(yr), x$lev[groups$values[i]],
                     col = cols[groups$values[i]], font = 2, cex = 0.85)
    }
    graphics::abline(v = edges[-c(1, length(edges))], col = "grey60", lty = 3)
    graphics::abline(h = ylim[1] + strip, col = "grey60")
    wrong <- which(is.na(pred[ord]) | pred[ord] != truth[ord])
    if (length(wrong)) graphics::points(wrong, rep(ylim[1] + strip / 2, length(wrong)), pch = 4, lwd = 2, cex = 0.8)
  }
  if (scale == "relative") graphics::abline(h = 0, col = "grey40", lty = 2)
  for (c in seq_len(K)) {
    v <- y[, c]
    graphics::points(which(is.finite(v)), v[is.finite(v)], col = cols[c], pch = 19, cex = 0.8)
    low <- which(v == -Inf)
    if (length(low)) {
      graphics::points(low, rep(ylim[1] + strip + 0.01 * diff(yr), length(low)), col = cols[c], pch = 25,
                       bg = cols[c], cex = 0.8)
    }
  }
  keys <- paste("model of", x$lev)
  if (!is.null(truth)) {
    keys <- c(keys, "misclassified")
    graphics::mtext(sprintf("%d of %d sequences misclassified (crosses along the bottom)",
                            sum(is.na(pred) | pred != truth), S), side = 3, line = 0.3, cex = 0.8, col = "grey30")
  }
  graphics::legend("top", keys, col = c(cols, if (!is.null(truth)) "black"),
                   pch = c(rep(19, K), if (!is.null(truth)) 4), ncol = min(length(keys), 5L), bty = "n",
                   inset = c(0, 0.005))
  invisible(x)
}
