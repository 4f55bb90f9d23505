# The mixture classifier: one Gaussian mixture per class.

#' Classify observations with one Gaussian mixture per class
#'
#' Fits one Gaussian mixture to the observations of each class with
#' [gmm_fit()], the number of components chosen by BIC within the class, as
#' mclust's `MclustDA` does. A new observation goes to the class with the
#' largest log prior plus log mixture density; the posteriors come from the
#' same scores in log space, so an observation far from every class still gets
#' a class and posteriors.
#'
#' Each class's fit is exactly `gmm_fit(x[grouping == class, ], k, n_init =,
#' validation =, shrinkage =, control =, seed = seeds[class])` with the class's
#' training rows and validation rows and the seed kept in the object's `seeds`.
#' When `seed` is given, it seeds R's generator first; then the held-out rows
#' of a `validation` fraction are drawn, class by class, then one seed per
#' class: all before any fit, so the fits do not depend on how they are spread.
#' The generator is left as it was after those draws.
#'
#' @param x A numeric matrix or data frame of observations (one row each), or a
#'   formula `class ~ predictors`.
#' @param grouping The class of each observation: a factor (empty levels are
#'   dropped with a warning), character or logical labels, or integers `1..K`.
#' @param formula A formula whose response is the class.
#' @param data A data frame holding the variables of `formula`.
#' @param subset An optional vector selecting the observations to use.
#' @param na.action What to do with missing values, with its usual meaning:
#'   [na.fail()] (the default) refuses them, [na.omit()] drops the rows that
#'   have any, and [na.pass()] keeps them, to be marginalised inside EM (see
#'   [quorvel_missing]). A missing class is refused whatever `na.action` says.
#' @param k The numbers of components to choose from, by BIC, in each class.
#'   Values a class cannot start (as [gmm_fit()] counts them: each component
#'   of a full covariance needs `p + 1` observations, or 2 with `shrinkage` >
#'   0; of the diag and spherical families 2; the tied family 2 per component
#'   and `p + k` in all, or 2 per component with `shrinkage` > 0) are left out
#'   for that class with a warning.
#' @param covariance The covariance family of the mixtures, or several to
#'   choose from by BIC (or `criterion`) within each class: `"full"`,
#'   `"diag"`, `"spherical"` or `"tied"`, as [gmm_fit()] fits them.
#' @param criterion `"BIC"` (the default) or `"ICL"`: what chooses each
#'   class's mixture among the values of `k` and `covariance`, as in
#'   [gmm_fit()] (lower is better; each class fit's table `bic` holds both).
#' @param prior The class priors, as in `MASS::lda`: positive numbers summing
#'   to 1, named by class or in the order of the levels (of all levels, when
#'   empty ones are dropped: their entries are removed and the rest rescaled to
#'   sum to 1). By default the class proportions of the training data.
#' @param validation `NULL`, a fraction in (0, 1) of each class's observations
#'   to hold out (drawn at random, rounded) as the class's validation set for
#'   [gmm_fit()]'s early stopping, or given validation observations: for the
#'   default method `list(x =, grouping =)`, for the formula method a data
#'   frame with the formula's variables. A class with no validation rows trains
#'   without.
#' @param n_init Starts per value of `k`, as in [gmm_fit()].
#' @param shrinkage As in [gmm_fit()]: a number in `[0, 1]` pulling every
#'   covariance toward the identity after each M-step.
#' @param control Settings from [quorvel_control()].
#' @param seed Optional seed, see Details.
#' @param cores,cluster Forked processes, or a cluster from
#'   [parallel::makeCluster()] or `"future"` (the [future::plan()] in force, as
#'   in [gmm_fit()]), for the fits: the classes are spread over them
#'   when there are at least as many classes as workers, otherwise each class's
#'   runs are, one class after the other. The result is the same either way.
#' @param ... Unused; an argument not listed here is an error.
#' @param map `NULL`, or a prior from [quorvel_prior()] for MAP estimation
#'   of every class's fit (as `map` of [gmm_fit()]).
#' @param threads Worker threads inside each library call of the class fits:
#'   `NULL` (the default) for `getOption("quorvel.threads")`, or half the
#'   CPUs the process may run on when that is unset, as and within the limits
#'   of [gmm_fit()]. When
#'   the classes are spread over `cores` or `cluster`, each class's fit gets
#'   `threads \%/\% processes` (at least 1); when they go one after another,
#'   each class's fit shares them out between its own runs. The classifier has
#'   the same bits for any number of threads.
#' @param init,fixed Optional starts and held parameter groups of the class
#'   fits, as [gmm_fit()] takes them: `init` a list with one start per class
#'   (a `quorvel_gmm` or a list of `weights`, `means` and `covariances`),
#'   named by the class levels; a class's `k` is then its start's number of
#'   components. `fixed` (for example `"means"`) is held in every class's fit
#'   and needs `init`.
#' @return An object of class `quorvel_gmm_classifier` with `fits` (one
#'   `quorvel_gmm` per class, named by class), `prior`, `counts`, `means`
#'   (class means of the rows), `lev`, `k`, `covariance`, `criterion`, `seeds`,
#'   `n_validation` (validation rows per class), `held_out` (the rows a
#'   `validation` fraction held out), `n`, `p`, `shrinkage`, `x` (the training
#'   matrix, which `predict()` without `newdata` answers for), `call` and, for
#'   the formula method, `terms`, `xlevels` and `model` (the model frame, which
#'   `plot()` draws by default).
#' @seealso [predict.quorvel_gmm_classifier()], [confusion_table()], [qda_fit()]
#' @examples
#' set.seed(1)
#' train <- sample(nrow(iris), 100)
#' fit <- gmm_classifier(Species ~ ., iris[train, ], k = 1:2, seed = 1)
#' summary(fit)
#' confusion_table(fit, iris[-train, ], iris$Species[-train])
#' @export
gmm_classifier <- function(x, ...) UseMethod("gmm_classifier")

#' @rdname gmm_classifier
#' @export
gmm_classifier.formula <- function(formula, data, subset, na.action = na.fail, k = 1:5, covariance = "full",
                                   prior = NULL, validation = NULL, n_init = 1, shrinkage = 0,
                                   control = quorvel_control(), seed = NULL, cores = 1L, cluster = NULL, ...,
                                   threads = NULL, map = NULL, criterion = c("BIC", "ICL"), init = NULL, fixed = NULL) {
  check_no_dots(...)
  call <- match.call()
  call[[1L]] <- as.name("gmm_classifier")
  mf <- match.call(expand.dots = FALSE)
  mf$na.action <- na.action
  fitter <- function(x, grouping, frame) {
    if (is.data.frame(validation)) validation <- formula_validation(validation, frame)
    gmm_classifier_fit(x, grouping, k, covariance, prior, validation, n_init, shrinkage, control, seed,
                       cores, cluster, call, threads, map, criterion, init, fixed)
  }
  da_formula_fit(mf, parent.frame(), "gmm_classifier", shrinkage, call, fitter)
}

#' @rdname gmm_classifier
#' @export
gmm_classifier.default <- function(x, grouping, k = 1:5, covariance = "full", prior = NULL, validation = NULL,
                                   n_init = 1, shrinkage = 0, control = quorvel_control(), seed = NULL,
                                   cores = 1L, cluster = NULL, ..., threads = NULL, map = NULL,
                                   criterion = c("BIC", "ICL"), init = NULL, fixed = NULL) {
  check_no_dots(...)
  if (missing(grouping)) qv_input_error("`grouping` is missing: give the class of each observation", "grouping")
  call <- match.call()
  call[[1L]] <- as.name("gmm_classifier")
  gmm_classifier_fit(x, grouping, k, covariance, prior, validation, n_init, shrinkage, control, seed,
                     cores, cluster, call, threads, map, criterion, init, fixed)
}

gmm_classifier_fit <- function(x, grouping, k, covariance, prior, validation, n_init, shrinkage, control, seed,
                               cores, cluster, call, threads = NULL, map = NULL, criterion = "BIC", init = NULL,
                               fixed = NULL) {
  x <- as_data_matrix(x, "x", missing = TRUE)
  N <- nrow(x); p <- ncol(x)
  miss <- missing_counts(x)
  g <- classifier_grouping(grouping, N, "grouping", "x", "rows")
  lev <- g$levels; K <- length(lev)
  k <- check_whole(k, "k", lower = 1, upper = .qv_int_max, scalar = FALSE)
  if (anyDuplicated(k)) qv_input_error("`k` has repeated values", "k")
  shrinkage <- check_shrinkage(shrinkage)
  criterion <- check_choice(criterion, .qv_criteria, "criterion")
  set <- classifier_settings(covariance, prior, g, n_init, control, cores, cluster, seed, threads)
  covariance <- set$covariance; prior <- set$prior
  starts <- class_starts(init, fixed, lev, x)
  members <- lapply(seq_len(K), function(c) which(g$labels == c))
  given_val <- NULL
  if (!is.null(validation) && !check_fraction(validation)) {
    if (!is.list(validation) || is.data.frame(validation) || is.null(validation$x) || is.null(validation$grouping)) {
      qv_input_error("`validation` must be a fraction in (0, 1) or list(x =, grouping =) of validation observations",
                     "validation")
    }
    vx <- as_data_matrix(validation$x, "validation$x", missing = TRUE)
    if (ncol(vx) != p) {
      qv_input_error(sprintf("`validation$x` has %d columns but `x` has %d", ncol(vx), p), "validation")
    }
    vl <- validation_labels(validation$grouping, nrow(vx), lev, "validation$grouping", "validation$x", "rows")
    given_val <- lapply(seq_len(K), function(c) vx[vl == c, , drop = FALSE])
  }

  drawn <- class_draws(set$seed, validation, members)
  parts <- drawn$parts
  jobs <- vector("list", K)
  for (c in seq_len(K)) {
    xc <- x[parts[[c]]$train, , drop = FALSE]
    n_c <- nrow(xc)
    held <- length(parts[[c]]$val)
    needs <- lapply(k, function(K) family_rows(covariance, K, p, shrinkage))
    k_c <- k[vapply(needs, `[[`, 0L, "total") <= n_c & has_distinct_counts(xc, k)]
    if (!is.null(starts)) k_c <- length(starts[[c]]$weights)  # the class's own start
    if (!length(k_c)) {
      need <- needs[[which.min(k)]]
      qv_input_error(sprintf("`grouping`: class '%s' has %d observation%s%s; a mixture of %d component%s in %d dimension%s needs at least %s",
                             lev[c], n_c, if (n_c == 1L) "" else "s",
                             if (held) sprintf(" to train on (%d held out for validation)", held) else "",
                             min(k), if (min(k) == 1L) "" else "s", p, if (p == 1L) "" else "s",
                             if (startsWith(need$why, "p + 1")) sprintf("%d (p + 1 per component), or use shrinkage > 0", need$total)
                             else if (need$total > 2L * min(k)) sprintf("%d (%s), or use shrinkage > 0", need$total, need$why)
                             else sprintf("%d (2 per component)", need$total)),
                     "grouping")
    }
    if (is.null(starts) && length(k_c) < length(k)) {
      qv_warn(sprintf("class '%s': k = %s left out: %d observations cannot start more than %d component%s",
                      lev[c], paste(setdiff(k, k_c), collapse = ", "), n_c, max(k_c),
                      if (max(k_c) == 1L) "" else "s"), class = "quorvel_class_fit", argument = "k")
    }
    if (miss[["values"]] > 0L) check_missing_pairs(xc, covariance, "x", sprintf(" within class '%s'", lev[c]))
    if (shrinkage == 0) {
      why <- family_degenerate_column(if (anyNA(xc)) mean_impute(xc) else xc, covariance)
      if (!is.null(why)) {
        qv_input_error(sprintf("`x`: within class '%s', %s, so the class's covariances are singular; drop it or use `shrinkage` > 0",
                               lev[c], why), "x")
      }
    }
    xv <- if (held) x[parts[[c]]$val, , drop = FALSE] else if (!is.null(given_val) && nrow(given_val[[c]])) given_val[[c]]
    jobs[[c]] <- list(class = lev[c], x = xc, validation = xv, k = k_c, seed = drawn$seeds[c])
    if (!is.null(starts)) jobs[[c]]$init <- starts[[c]]
  }
  settings <- c(list(n_init = set$n_init, shrinkage = shrinkage, control = set$control, criterion = criterion),
                if (!is.null(fixed)) list(fixed = fixed))
  missing_message(miss)
  settings$map <- check_map(map, p, character(0))  # each class's fit checks it against its families
  fits <- run_class_fits(jobs, class_fitter(gmm_fit, settings, covariance), length(k) * set$n_init, set$cores,
                         set$cluster, set$threads)
  restore_rng(drawn$rng)

  counts <- stats::setNames(tabulate(g$labels, K), lev)
  if (is.null(prior)) prior <- qv_proportions(counts)
  means <- matrix(vapply(members, function(idx) observed_column_means(x[idx, , drop = FALSE]), numeric(p)), K, p, byrow = TRUE,
                  dimnames = list(lev, data_names(x)))
  structure(list(fits = fits, prior = prior, counts = counts, means = means, lev = lev, k = k,
                 covariance = covariance, criterion = criterion, seeds = stats::setNames(drawn$seeds, lev),
                 n_validation = stats::setNames(vapply(jobs, function(j) NROW(j$validation), 0L), lev),
                 held_out = sort(unlist(lapply(parts, `[[`, "val"), use.names = FALSE)), n = N, p = p,
                 shrinkage = shrinkage, missing = miss, x = x, call = call, terms = NULL),
            class = c("quorvel_gmm_classifier", "quorvel_classifier"))
}

# Which of the k the rows of x have that many distinct observations for.
has_distinct_counts <- function(x, k) vapply(k, function(K) has_distinct_rows(x, K), logical(1))

#' Predict with a mixture classifier
#'
#' @param object A `quorvel_gmm_classifier`.
#' @param newdata A data frame (for a formula fit) or matrix of observations,
#'   columns by name where they have names; by default the training data.
#' @param type `"all"` (a list), `"class"`, `"posterior"` or `"logdens"`.
#' @param prior Class priors to classify with, as in [gmm_classifier()]; by
#'   default the fit's.
#' @param ... Unused; an argument not listed here is an error.
#' @details The log density of each observation under each class's mixture
#'   comes from [predict.quorvel_gmm()]. The package's native routine then
#'   takes, for each observation and in class order, `a_k = log(prior_k) +
#'   logdens_k`, their first largest `m`, the sum from +0.0 of `exp(a_k - m)`,
#'   and the posteriors `exp(a_k - m)` divided by that sum; the class is the
#'   first largest `a_k`. An observation whose log density is `-Inf` under
#'   every class gets `NA`, with a warning.
#' @return For `"all"`, a list of `class` (a factor with the training levels),
#'   `posterior` (N x classes) and `logdens` (N x classes, the log mixture
#'   density under each class), columns named by class; otherwise that element.
#' @seealso [gmm_classifier()], [confusion_table()]
#' @examples
#' fit <- gmm_classifier(Species ~ ., iris, k = 1:2, seed = 1)
#' p <- predict(fit, iris[c(1, 51, 101), ])
#' p$class
#' round(p$posterior, 4)
#' @export
predict.quorvel_gmm_classifier <- function(object, newdata, type = c("all", "class", "posterior", "logdens"),
                                           prior = object$prior, ...) {
  check_no_dots(...)
  type <- check_choice(type, c("all", "class", "posterior", "logdens"), "type")
  prior <- check_prior(prior, object$lev)
  x <- if (missing(newdata) || is.null(newdata)) qv_kept_training_data(object$x, "newdata")
       else da_newdata(object, newdata)
  L <- quiet_missing(vapply(object$fits, function(fit) predict(fit, x, type = "logdens"), numeric(nrow(x))))
  L <- matrix(L, nrow(x), length(object$lev))
  r <- classifier_posterior(L, prior, object$lev, rownames(x))
  out <- list(class = r$class, posterior = r$posterior, logdens = r$scores)
  if (type == "all") out else out[[type]]
}

#' Print and summarise a mixture classifier
#'
#' @param object,x A `quorvel_gmm_classifier`, or its summary to print.
#' @param ... Unused.
#' @return `summary()` gives a `summary.quorvel_gmm_classifier`: a table with
#'   one row per class of its training observations (`n`), validation rows,
#'   prior, the chosen number of components `k`, the covariance family, the
#'   log-likelihood and BIC of its mixture. The print methods return their
#'   argument invisibly.
#' @seealso [gmm_classifier()], [plot.quorvel_gmm_classifier()]
#' @examples
#' fit <- gmm_classifier(Species ~ ., iris, k = 1:3, seed = 1)
#' fit
#' summary(fit)
#' @export
summary.quorvel_gmm_classifier <- function(object, ...) {
  tab <- class_fit_table(object, n = vapply(object$fits, function(f) as.integer(f$n), 0L))
  structure(list(table = tab, p = object$p, n = object$n, k = object$k, shrinkage = object$shrinkage,
                 missing = object$missing,
                 call = object$call, bic = lapply(object$fits, `[[`, "bic")),
            class = "summary.quorvel_gmm_classifier")
}
#' @rdname summary.quorvel_gmm_classifier
#' @export
print.summary.quorvel_gmm_classifier <- function(x, ...) {
  cat("Gaussian mixture classifier\nCall: ", qv_call_line(x$call), "\n", sep = "")
  cat(sprintf("%d classes, %d variables, %d observations; k chosen by BIC from %s in each class%s\n\n",
              nrow(x$table), x$p, x$n, paste(x$k, collapse = ", "),
              if (x$shrinkage > 0) sprintf(", shrinkage %g", x$shrinkage) else ""))
  print_missing(x$missing)
  if (!is.null(x$missing) && x$missing[["values"]] > 0L) cat("\n")
  print_class_table(x$table)
  invisible(x)
}

#' @rdname summary.quorvel_gmm_classifier
#' @export
print.quorvel_gmm_classifier <- function(x, ...) {
  cat(sprintf("Gaussian mixture classifier: %d classes, %d variables, %d observations\n\n",
              length(x$lev), x$p, x$n))
  print_missing(x$missing)
  print(data.frame(class = x$lev, count = unname(x$counts), prior = round(unname(x$prior), 4),
                   k = vapply(x$fits, function(f) as.integer(f$k), 0L), row.names = NULL), row.names = FALSE)
  invisible(x)
}

#' Decision regions of a mixture classifier
#'
#' A scatter of two dimensions coloured by class over the regions each class
#' wins on a grid, as [plot.quorvel_qda()] draws them (the other dimensions
#' held at the prior-weighted mean of the class means), with each class's
#' component means marked `+`.
#'
#' @param x A `quorvel_gmm_classifier`.
#' @param data Observations to draw: a data frame (for a formula fit, with the
#'   class column, which colours the points) or a matrix; by default the
#'   training data.
#' @param dims The two dimensions to draw, by number or name.
#' @param newdata Optional new observations, drawn as open points beside the
#'   filled ones of `data`, as [plot.quorvel_qda()] draws them.
#' @param at Values at which the other dimensions are held, as in
#'   [plot.quorvel_qda()]; by default the prior-weighted mean of the class means.
#' @param grid Grid points along each axis.
#' @param main,... Title and further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [gmm_classifier()], [plot.quorvel_qda()]
#' @examples
#' fit <- gmm_classifier(Species ~ ., iris, k = 1:2, seed = 1)
#' plot(fit, iris, dims = c("Petal.Length", "Petal.Width"))
#' @export
plot.quorvel_gmm_classifier <- function(x, data, dims = c(1L, 2L), newdata = NULL, at = NULL, grid = 200L,
                                        main = NULL, ...) {
  env <- parent.frame()
  training <- missing(data)
  if (training) data <- classifier_training_data(x, env, "data")
  if (x$p < 2L) qv_input_error("a decision-region plot needs at least two variables", "x")
  dims <- resolve_dims(dims, x$p, colnames(x$means))
  if (is.null(main)) main <- "Gaussian mixture classifier: decision regions"
  cols <- qv_palette(length(x$lev))
  da_region_plot(x, data, dims, newdata, at, grid, main, training,
                 function() classifier_training_data(x, env, "data"),
                 extra = list(legend = "component means", pch = 3, col = "black", lwd = 2, draw = function() {
                   for (c in seq_along(x$fits)) {
                     m <- x$fits[[c]]$means[, dims, drop = FALSE]
                     graphics::points(m, pch = 3, cex = 1.8, lwd = 3, col = "white")
                     graphics::points(m, pch = 3, cex = 1.5, lwd = 2, col = cols[c])
                   }
                 }), ...)
  invisible(x)
}

# Sequences as one stacked matrix and its lengths: a list of matrices (or
