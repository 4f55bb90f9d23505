# Generative classifiers: one Gaussian mixture, or one hidden Markov model,
# per class. A new point or sequence goes to the class with the largest log
# prior plus log density (or log-likelihood), and the posteriors come from the
# same scores in log space, through the package's own routine.

# The covariance families the classifiers hand on to gmm_fit() and hmm_fit().
.qv_classifier_covariances <- c("full", "diag", "spherical", "tied")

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
#' @param na.action What to do with missing values; by default they are an error.
#' @param k The numbers of components to choose from, by BIC, in each class.
#'   Values a class cannot start (each component needs `p + 1` observations,
#'   or 2 with `shrinkage` > 0, and a distinct observation) are left out for
#'   that class with a warning.
#' @param covariance The covariance family of the mixtures, or several to
#'   choose from by BIC within each class: `"full"`, `"diag"`, `"spherical"`
#'   or `"tied"`, as [gmm_fit()] fits them.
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
#'   [parallel::makeCluster()], for the fits: the classes are spread over them
#'   when there are at least as many classes as workers, otherwise each class's
#'   runs are, one class after the other. The result is the same either way.
#' @param ... Unused; an argument not listed here is an error.
#' @return An object of class `quorvel_gmm_classifier` with `fits` (one
#'   `quorvel_gmm` per class, named by class), `prior`, `counts`, `means`
#'   (class means of the rows), `lev`, `k`, `covariance`, `seeds`,
#'   `n_validation` (validation rows per class), `held_out` (the rows a
#'   `validation` fraction held out), `n`, `p`, `shrinkage`, `call` and, for
#'   the formula method, `terms` and `xlevels`.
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
                                   control = quorvel_control(), seed = NULL, cores = 1L, cluster = NULL, ...) {
  check_no_dots(...)
  call <- match.call()
  call[[1L]] <- as.name("gmm_classifier")
  mf <- match.call(expand.dots = FALSE)
  mf$na.action <- na.action
  fitter <- function(x, grouping, frame) {
    if (is.data.frame(validation)) validation <- formula_validation(validation, frame)
    gmm_classifier_fit(x, grouping, k, covariance, prior, validation, n_init, shrinkage, control, seed,
                       cores, cluster, call)
  }
  da_formula_fit(mf, parent.frame(), "gmm_classifier", shrinkage, call, fitter)
}

#' @rdname gmm_classifier
#' @export
gmm_classifier.default <- function(x, grouping, k = 1:5, covariance = "full", prior = NULL, validation = NULL,
                                   n_init = 1, shrinkage = 0, control = quorvel_control(), seed = NULL,
                                   cores = 1L, cluster = NULL, ...) {
  check_no_dots(...)
  if (missing(grouping)) qv_input_error("`grouping` is missing: give the class of each observation", "grouping")
  call <- match.call()
  call[[1L]] <- as.name("gmm_classifier")
  gmm_classifier_fit(x, grouping, k, covariance, prior, validation, n_init, shrinkage, control, seed,
                     cores, cluster, call)
}

# Validation rows of a formula fit: the model frame of the validation data
# under the training terms.
formula_validation <- function(validation, frame) {
  terms <- attr(frame, "terms")
  vf <- tryCatch(stats::model.frame(terms, validation, na.action = stats::na.fail,
                                    xlev = stats::.getXlevels(terms, frame)),
                 error = function(e) qv_input_error(sprintf("`validation` does not hold the formula's variables: %s",
                                                            conditionMessage(e)), "validation"))
  list(x = design_matrix(terms, vf), grouping = stats::model.response(vf))
}

check_covariance_family <- function(covariance) {
  if (!is.character(covariance) || length(covariance) < 1L || anyNA(covariance) || anyDuplicated(covariance) ||
      !all(covariance %in% .qv_classifier_covariances)) {
    qv_input_error(sprintf("`covariance` must be %s: the families the fits learn",
                           paste(sprintf("\"%s\"", .qv_classifier_covariances), collapse = ", ")), "covariance")
  }
  covariance
}

# The per-class fit's arguments, with the covariance family once the fitter takes one.
with_covariance <- function(args, fitter, covariance) {
  if ("covariance" %in% names(formals(fitter))) args$covariance <- covariance
  args
}

# Class labels as integers 1..K over the used levels, with every level the
# labels had (for priors given over all of them); `unit` names what is labelled.
classifier_grouping <- function(grouping, n, arg, data_arg, unit) {
  if (length(grouping) != n) {
    qv_input_error(sprintf("`%s` has %d entries but `%s` has %d %s", arg, length(grouping), data_arg, n, unit), arg)
  }
  all_levels <- if (is.factor(grouping) || is.character(grouping) || is.logical(grouping)) levels(as.factor(grouping))
  g <- check_grouping(grouping, n, arg)
  g$all_levels <- if (is.null(all_levels)) g$levels else all_levels
  if (length(g$levels) < 2L) {
    qv_input_error(sprintf("`%s` has one class ('%s'); a classifier needs at least two", arg, g$levels), arg)
  }
  g
}

# The held-out rows (or sequences) of each class: a fraction is drawn here,
# class by class, from R's generator. Returns, per class, the indices (into
# that class's members) kept for training.
split_fraction <- function(fraction, members) {
  lapply(members, function(idx) {
    n_val <- round(fraction * length(idx))
    if (n_val == 0L) return(list(train = idx, val = integer(0)))
    held <- sort(sample.int(length(idx), n_val))
    list(train = idx[-held], val = idx[held])
  })
}

check_fraction <- function(validation) {
  is.numeric(validation) && length(validation) == 1L && is.null(dim(validation)) && is.finite(validation) &&
    validation > 0 && validation < 1
}

# Labels of given validation data, as integers over the training levels.
validation_labels <- function(labels, n, lev, arg, data_arg, unit) {
  if (length(labels) != n) {
    qv_input_error(sprintf("`%s` has %d entries but `%s` has %d %s", arg, length(labels), data_arg, n, unit), arg)
  }
  if (anyNA(labels)) qv_input_error(sprintf("`%s` has missing values", arg), arg)
  if (is.numeric(labels) && !is.factor(labels)) {
    if (any(labels != round(labels)) || any(labels < 1 | labels > length(lev))) {
      qv_input_error(sprintf("`%s`: integer labels must lie in 1..%d", arg, length(lev)), arg)
    }
    return(as.integer(labels))
  }
  idx <- match(as.character(labels), lev)
  if (anyNA(idx)) {
    qv_input_error(sprintf("`%s` has the label '%s', which is not a training class", arg,
                           as.character(labels)[which(is.na(idx))[1]]), arg)
  }
  idx
}

# One seed per class, drawn in class order (after any validation split), and
# the generator's state after them, to be put back once the fits are done.
class_seeds <- function(K) {
  seeds <- sample.int(.qv_int_max, K)
  list(seeds = seeds, rng = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

restore_rng <- function(rng) if (!is.null(rng)) assign(".Random.seed", rng, envir = globalenv())

# The fit of one class: `fitter` (gmm_fit or hmm_fit) on the job's data,
# validation and seed, with the shared settings. Made here, so that what a
# worker is sent holds one class's data and the settings, nothing else.
class_fitter <- function(fitter, settings, covariance) {
  force(fitter); force(settings); force(covariance)
  function(job, cores, cluster) {
    data <- job[intersect(c("x", "k", "lengths"), names(job))]
    args <- c(data, settings, list(validation = job$validation, seed = job$seed, cores = cores, cluster = cluster))
    fit <- do.call(fitter, with_covariance(args, fitter, covariance), quote = TRUE)
    fit$call <- NULL  # it would carry the class's data
    fit
  }
}

# A job's fit with its warnings kept (to be given again in class order) and
# an error naming the class, returned rather than signalled.
class_runner <- function(fit_class) {
  force(fit_class)
  function(job, cores = 1L, cluster = NULL) {
    warned <- character(0)
    fit <- withCallingHandlers(
      tryCatch(fit_class(job, cores, cluster), quorvel_error = function(e) {
        e$message <- sprintf("class '%s': %s", job$class, conditionMessage(e))
        e$class_name <- job$class
        e
      }),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(fit = fit, warnings = warned, class = job$class)
  }
}

# Runs the per-class fits, one job per class: the classes spread over the
# processes or workers when there are at least as many of them (or a class
# has one run), otherwise one class after another, each spreading its runs.
# Warnings and errors come out the same whichever process met them.
run_class_fits <- function(jobs, fit_class, runs_per_class, cores, cluster) {
  run <- class_runner(fit_class)
  out <- if (length(jobs) >= fan_out_width(cores, cluster) || runs_per_class <= 1L) qv_lapply(jobs, run, cores, cluster)
         else lapply(jobs, run, cores = cores, cluster = cluster)
  for (r in out) for (w in r$warnings) qv_warn(sprintf("class '%s': %s", r$class, w), class = "quorvel_class_fit")
  for (r in out) if (inherits(r$fit, "error")) stop(r$fit)
  stats::setNames(lapply(out, `[[`, "fit"), vapply(jobs, `[[`, "", "class"))
}

# The arguments both classifiers take alike, checked (`prior` stays NULL for
# the class proportions).
classifier_settings <- function(covariance, prior, g, n_init, control, cores, cluster, seed) {
  cores <- check_cores(cores)
  list(covariance = check_covariance_family(covariance),
       prior = if (!is.null(prior)) check_prior(prior, g$levels, g$all_levels),
       n_init = check_whole(n_init, "n_init", lower = 1, upper = 1e6), control = check_control(control),
       cores = cores, cluster = check_cluster(cluster, cores),
       seed = if (!is.null(seed)) check_whole(seed, "seed"))
}

gmm_classifier_fit <- function(x, grouping, k, covariance, prior, validation, n_init, shrinkage, control, seed,
                               cores, cluster, call) {
  x <- as_data_matrix(x, "x")
  N <- nrow(x); p <- ncol(x)
  g <- classifier_grouping(grouping, N, "grouping", "x", "rows")
  lev <- g$levels; K <- length(lev)
  k <- check_whole(k, "k", lower = 1, upper = .qv_int_max, scalar = FALSE)
  if (anyDuplicated(k)) qv_input_error("`k` has repeated values", "k")
  shrinkage <- check_shrinkage(shrinkage)
  set <- classifier_settings(covariance, prior, g, n_init, control, cores, cluster, seed)
  covariance <- set$covariance; prior <- set$prior; n_init <- set$n_init; control <- set$control
  cores <- set$cores; cluster <- set$cluster; seed <- set$seed
  members <- lapply(seq_len(K), function(c) which(g$labels == c))
  given_val <- NULL
  if (!is.null(validation) && !check_fraction(validation)) {
    if (!is.list(validation) || is.data.frame(validation) || is.null(validation$x) || is.null(validation$grouping)) {
      qv_input_error("`validation` must be a fraction in (0, 1) or list(x =, grouping =) of validation observations",
                     "validation")
    }
    vx <- as_data_matrix(validation$x, "validation$x")
    if (ncol(vx) != p) {
      qv_input_error(sprintf("`validation$x` has %d columns but `x` has %d", ncol(vx), p), "validation")
    }
    vl <- validation_labels(validation$grouping, nrow(vx), lev, "validation$grouping", "validation$x", "rows")
    given_val <- lapply(seq_len(K), function(c) vx[vl == c, , drop = FALSE])
  }

  if (!is.null(seed)) set.seed(seed)
  parts <- if (check_fraction(validation)) split_fraction(validation, members)
           else lapply(members, function(idx) list(train = idx, val = integer(0)))
  drawn <- class_seeds(K)
  need <- if (shrinkage > 0) 2L else p + 1L
  jobs <- vector("list", K)
  for (c in seq_len(K)) {
    xc <- x[parts[[c]]$train, , drop = FALSE]
    n_c <- nrow(xc)
    held <- length(parts[[c]]$val)
    k_c <- k[k * need <= n_c & has_distinct_counts(xc, k)]
    if (!length(k_c)) {
      qv_input_error(sprintf("`grouping`: class '%s' has %d observation%s%s; a mixture of %d component%s in %d dimension%s needs at least %s",
                             lev[c], n_c, if (n_c == 1L) "" else "s",
                             if (held) sprintf(" to train on (%d held out for validation)", held) else "",
                             min(k), if (min(k) == 1L) "" else "s", p, if (p == 1L) "" else "s",
                             if (shrinkage > 0) sprintf("%d (2 per component)", 2L * min(k))
                             else sprintf("%d (p + 1 per component), or use shrinkage > 0", need * min(k))),
                     "grouping")
    }
    if (length(k_c) < length(k)) {
      qv_warn(sprintf("class '%s': k = %s left out: %d observations cannot start more than %d component%s",
                      lev[c], paste(setdiff(k, k_c), collapse = ", "), n_c, max(k_c),
                      if (max(k_c) == 1L) "" else "s"), class = "quorvel_class_fit", argument = "k")
    }
    if (shrinkage == 0) {
      why <- degenerate_column(xc)
      if (!is.null(why)) {
        qv_input_error(sprintf("`x`: within class '%s', %s, so the class's covariances are singular; drop it or use `shrinkage` > 0",
                               lev[c], why), "x")
      }
    }
    xv <- if (held) x[parts[[c]]$val, , drop = FALSE] else if (!is.null(given_val) && nrow(given_val[[c]])) given_val[[c]]
    jobs[[c]] <- list(class = lev[c], x = xc, validation = xv, k = k_c, seed = drawn$seeds[c])
  }
  settings <- list(n_init = n_init, shrinkage = shrinkage, control = control)
  fits <- run_class_fits(jobs, class_fitter(gmm_fit, settings, covariance), length(k) * n_init, cores, cluster)
  restore_rng(drawn$rng)

  counts <- stats::setNames(tabulate(g$labels, K), lev)
  if (is.null(prior)) prior <- stats::setNames(counts / N, lev)
  means <- t(vapply(members, function(idx) colMeans(x[idx, , drop = FALSE]), numeric(p)))
  dimnames(means) <- list(lev, data_names(x))
  structure(list(fits = fits, prior = prior, counts = counts, means = means, lev = lev, k = k,
                 covariance = covariance, seeds = stats::setNames(drawn$seeds, lev),
                 n_validation = stats::setNames(vapply(jobs, function(j) NROW(j$validation), 0L), lev),
                 held_out = sort(unlist(lapply(parts, `[[`, "val"), use.names = FALSE)), n = N, p = p,
                 shrinkage = shrinkage, call = call, terms = NULL),
            class = c("quorvel_gmm_classifier", "quorvel_classifier"))
}

# Which of the k the rows of x have that many distinct observations for.
has_distinct_counts <- function(x, k) vapply(k, function(K) has_distinct_rows(x, K), logical(1))

# The training data of a classifier, found again from its call.
classifier_training_data <- function(object, env, arg) {
  if (!is.null(object$terms)) return(da_training_data(object))
  if (is.null(object$call$x)) qv_input_error(sprintf("`%s` is missing: give the data", arg), arg)
  eval(object$call$x, env)
}

# Posteriors and classes from N x K log scores, through the package's routine.
classifier_posterior <- function(L, prior, lev, rows) {
  r <- qv_class_posterior(L, prior)
  post <- r$posterior
  bad <- r$flags != 0L
  if (any(bad)) {
    post[bad, ] <- NA_real_
    qv_warn(sprintf("%d %s no finite score under any class (zero likelihood everywhere, or a non-finite density): NA class and posteriors",
                    sum(bad), if (sum(bad) == 1L) "row has" else "rows have"), class = "quorvel_far_observation", argument = "newdata")
  }
  dimnames(post) <- list(rows, lev)
  dimnames(L) <- list(rows, lev)
  list(class = factor(lev[replace(r$class, bad, NA_integer_)], levels = lev), posterior = post, scores = L)
}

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
  if (missing(newdata) || is.null(newdata)) newdata <- classifier_training_data(object, parent.frame(), "newdata")
  x <- da_newdata(object, newdata)
  L <- vapply(object$fits, function(fit) predict(fit, x, type = "logdens"), numeric(nrow(x)))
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
                 call = object$call, bic = lapply(object$fits, `[[`, "bic")),
            class = "summary.quorvel_gmm_classifier")
}

fit_family <- function(fit) if (is.null(fit$covariance) || !is.character(fit$covariance)) "full" else fit$covariance[1]

# One row per class of a classifier: the class, the training counts given,
# then its validation count, prior, and its model's k, family,
# log-likelihood and BIC.
class_fit_table <- function(object, ...) {
  data.frame(class = object$lev, ..., validation = unname(object$n_validation), prior = unname(object$prior),
             k = vapply(object$fits, function(f) as.integer(f$k), 0L),
             covariance = vapply(object$fits, fit_family, ""),
             loglik = vapply(object$fits, function(f) f$loglik, 0),
             BIC = vapply(object$fits, function(f) stats::BIC(f), 0),
             row.names = NULL, stringsAsFactors = FALSE)
}

# The table of class_fit_table(), rounded for reading; the validation column
# only when some class had validation data.
print_class_table <- function(tab) {
  tab$prior <- round(tab$prior, 4)
  tab$loglik <- round(tab$loglik, 3)
  tab$BIC <- round(tab$BIC, 3)
  if (all(tab$validation == 0L)) tab$validation <- NULL
  print(tab, row.names = FALSE)
}

#' @rdname summary.quorvel_gmm_classifier
#' @export
print.summary.quorvel_gmm_classifier <- function(x, ...) {
  cat("Gaussian mixture classifier\nCall: ", paste(deparse(x$call), collapse = " "), "\n", sep = "")
  cat(sprintf("%d classes, %d variables, %d observations; k chosen by BIC from %s in each class%s\n\n",
              nrow(x$table), x$p, x$n, paste(x$k, collapse = ", "),
              if (x$shrinkage > 0) sprintf(", shrinkage %g", x$shrinkage) else ""))
  print_class_table(x$table)
  invisible(x)
}

#' @rdname summary.quorvel_gmm_classifier
#' @export
print.quorvel_gmm_classifier <- function(x, ...) {
  cat(sprintf("Gaussian mixture classifier: %d classes, %d variables, %d observations\n\n",
              length(x$lev), x$p, x$n))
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
  if (missing(data)) data <- classifier_training_data(x, parent.frame(), "data")
  if (x$p < 2L) qv_input_error("a decision-region plot needs at least two variables", "x")
  dims <- resolve_dims(dims, x$p, colnames(x$means))
  if (is.null(main)) main <- "Gaussian mixture classifier: decision regions"
  plot.quorvel_qda(x, data, dims = dims, newdata = newdata, at = at, grid = grid, main = main, ...)
  cols <- qv_palette(length(x$lev))
  for (c in seq_along(x$fits)) {
    m <- x$fits[[c]]$means[, dims, drop = FALSE]
    graphics::points(m, pch = 3, cex = 1.8, lwd = 3, col = "white")
    graphics::points(m, pch = 3, cex = 1.5, lwd = 2, col = cols[c])
  }
  graphics::legend("bottomright", "component means", pch = 3, pt.lwd = 2, bg = "white", box.col = "grey70",
                   inset = 0.01)
  invisible(x)
}

# Sequences as one stacked matrix and its lengths: a list of matrices (or
# vectors, or data frames), one per sequence, or a matrix cut by `lengths`.
classifier_sequences <- function(sequences, lengths, arg, p = NULL) {
  if (is.list(sequences) && !is.data.frame(sequences)) {
    if (!is.null(lengths)) {
      qv_input_error(sprintf("`lengths` goes with a matrix of stacked sequences; `%s` is a list of them", arg), "lengths")
    }
    if (!length(sequences)) qv_input_error(sprintf("`%s` holds no sequences", arg), arg)
    mats <- lapply(seq_along(sequences), function(s) as_data_matrix(sequences[[s]], sprintf("%s[[%d]]", arg, s)))
    widths <- vapply(mats, ncol, 0L)
    if (any(widths != widths[1])) {
      s <- which(widths != widths[1])[1]
      qv_input_error(sprintf("`%s[[%d]]` has %d columns but `%s[[1]]` has %d", arg, s, widths[s], arg, widths[1]), arg)
    }
    lengths <- vapply(mats, nrow, 0L)
    x <- do.call(rbind, lapply(mats, unname))
    colnames(x) <- colnames(mats[[1]])
  } else {
    x <- as_data_matrix(sequences, arg)
    lengths <- check_lengths(if (is.null(lengths)) nrow(x) else lengths, nrow(x), "lengths", arg)
  }
  if (!is.null(p) && ncol(x) != p) {
    qv_input_error(sprintf("`%s` has %d columns but the models have %d dimensions", arg, ncol(x), p), arg)
  }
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
#' =, control =, seed = seeds[class])` over that class's training sequences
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
#'   choose from by BIC within each class: `"full"`, `"diag"`, `"spherical"`
#'   or `"tied"`, as [hmm_fit()] fits them.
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
#'   [parallel::makeCluster()], for the fits: the classes are spread over them
#'   when there are at least as many classes as workers (or one start each),
#'   otherwise each class's starts are. The result is the same either way.
#' @return An object of class `quorvel_hmm_classifier` with `fits` (one
#'   `quorvel_hmm` per class, named by class), `prior`, `counts` (training
#'   sequences per class, before any validation split), `lev`, `k`,
#'   `covariance`, `seeds`, `n_validation` (validation sequences per class),
#'   `held_out` (the sequences a `validation` fraction held out), `n`
#'   (sequences), `p` and `call`.
#' @seealso [predict.quorvel_hmm_classifier()], [plot.quorvel_hmm_classifier()],
#'   [confusion_table()]
#' @examples
#' slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), c(-1, 1), c(1, 1))
#' fast <- hmm_model(c(0.5, 0.5), rbind(c(0.5, 0.5), c(0.5, 0.5)), c(-1, 1), c(1, 1))
#' seqs <- c(lapply(1:20, function(i) simulate(slow, 60, seed = i)$x),
#'           lapply(1:20, function(i) simulate(fast, 60, seed = 100 + i)$x))
#' labels <- rep(c("slow", "fast"), each = 20)
#' fit <- hmm_classifier(seqs[-c(1, 21)], labels[-c(1, 21)], k = 2, seed = 1)
#' predict(fit, seqs[c(1, 21)])$class
#' @export
hmm_classifier <- function(sequences, labels, k, lengths = NULL, covariance = "full", prior = NULL,
                           validation = NULL, n_init = 1, control = quorvel_control(), seed = NULL,
                           cores = 1L, cluster = NULL) {
  call <- match.call()
  if (missing(labels)) qv_input_error("`labels` is missing: give the class of each sequence", "labels")
  if (missing(k)) qv_input_error("`k` is missing: give the number of states", "k")
  seqs <- classifier_sequences(sequences, lengths, "sequences")
  S <- length(seqs$lengths); p <- ncol(seqs$x)
  g <- classifier_grouping(labels, S, "labels", "sequences", if (S == 1L) "sequence" else "sequences")
  lev <- g$levels; K <- length(lev)
  k <- check_whole(k, "k", lower = 1, upper = .qv_int_max)
  set <- classifier_settings(covariance, prior, g, n_init, control, cores, cluster, seed)
  covariance <- set$covariance; prior <- set$prior; n_init <- set$n_init; control <- set$control
  cores <- set$cores; cluster <- set$cluster; seed <- set$seed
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

  if (!is.null(seed)) set.seed(seed)
  parts <- if (check_fraction(validation)) split_fraction(validation, members)
           else lapply(members, function(idx) list(train = idx, val = integer(0)))
  drawn <- class_seeds(K)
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
    if (n_obs < k * (p + 1)) {
      qv_input_error(sprintf("`labels`: class '%s' has %d observation%s in %d training sequence%s%s; a model of k = %d states in %d dimension%s needs at least k * (p + 1) = %.0f",
                             lev[c], n_obs, if (n_obs == 1L) "" else "s", length(train),
                             if (length(train) == 1L) "" else "s",
                             if (held) sprintf(" (%d held out for validation)", held) else "",
                             k, p, if (p == 1L) "" else "s", k * (p + 1)), "labels")
    }
    val <- if (held) pick_sequences(seqs, parts[[c]]$val) else if (!is.null(given_val)) given_val[[c]]
    jobs[[c]] <- c(list(class = lev[c], validation = val, seed = drawn$seeds[c]), pick_sequences(seqs, train))
  }
  settings <- list(k = k, n_init = n_init, control = control)
  fits <- run_class_fits(jobs, class_fitter(hmm_fit, settings, covariance), n_init, cores, cluster)
  restore_rng(drawn$rng)
  counts <- stats::setNames(tabulate(g$labels, K), lev)
  if (is.null(prior)) prior <- stats::setNames(counts / S, lev)
  structure(list(fits = fits, prior = prior, counts = counts, lev = lev, k = k, covariance = covariance,
                 seeds = stats::setNames(drawn$seeds, lev),
                 n_validation = stats::setNames(vapply(jobs, function(j) length(j$validation$lengths), 0L), lev),
                 held_out = sort(unlist(lapply(parts, `[[`, "val"), use.names = FALSE)), n = S, p = p,
                 vars = data_names(seqs$x), call = call),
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
      L[s, c] <- suppressWarnings(as.numeric(stats::logLik(object$fits[[c]], newdata = xs)))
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
#' slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), c(-1, 1), c(1, 1))
#' fast <- hmm_model(c(0.5, 0.5), rbind(c(0.5, 0.5), c(0.5, 0.5)), c(-1, 1), c(1, 1))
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
  L <- sequence_logliks(object, seqs)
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
  structure(list(table = tab, p = object$p, n = object$n, call = object$call),
            class = "summary.quorvel_hmm_classifier")
}

#' @rdname summary.quorvel_hmm_classifier
#' @export
print.summary.quorvel_hmm_classifier <- function(x, ...) {
  cat("Hidden Markov model classifier\nCall: ", paste(deparse(x$call), collapse = " "), "\n", sep = "")
  cat(sprintf("%d classes, %d variables, %d training sequences\n\n", nrow(x$table), x$p, x$n))
  print_class_table(x$table)
  invisible(x)
}

#' @rdname summary.quorvel_hmm_classifier
#' @export
print.quorvel_hmm_classifier <- function(x, ...) {
  cat(sprintf("Hidden Markov model classifier: %d classes, %d states per class, %d variables, %d sequences\n\n",
              length(x$lev), x$k, x$p, x$n))
  print(data.frame(class = x$lev, sequences = unname(x$counts), prior = round(unname(x$prior), 4),
                   row.names = NULL), row.names = FALSE)
  invisible(x)
}

#' Confusion table of a classifier
#'
#' Cross-tabulates the known classes of new data against a classifier's
#' predictions, with the accuracy.
#'
#' @param object A `quorvel_gmm_classifier`, `quorvel_hmm_classifier`,
#'   `quorvel_lda` or `quorvel_qda`.
#' @param newdata The observations (or sequences) to classify.
#' @param truth Their known classes, one per observation (or sequence).
#' @param ... Passed to `predict()`, such as `lengths` for stacked sequences.
#' @param x A `quorvel_confusion` to print.
#' @return A table of class `quorvel_confusion` (rows `observed`, columns
#'   `predicted`, both with the training levels) carrying the `accuracy`: the
#'   share of the diagonal among the classified (those predicted `NA` count
#'   as wrong).
#' @seealso [gmm_classifier()], [hmm_classifier()]
#' @examples
#' fit <- gmm_classifier(Species ~ ., iris[-(1:10), ], k = 1:2, seed = 1)
#' confusion_table(fit, iris[1:10, ], iris$Species[1:10])
#' @export
confusion_table <- function(object, newdata, truth, ...) {
  if (!inherits(object, c("quorvel_classifier", "quorvel_lda", "quorvel_qda"))) {
    qv_input_error(sprintf("`object` must be a quorvel classifier, not %s", describe_type(object)), "object")
  }
  if (missing(newdata) || missing(truth)) qv_input_error("give `newdata` and the `truth` of each of its rows", "truth")
  pred <- predict(object, newdata, type = "class", ...)
  if (length(truth) != length(pred)) {
    qv_input_error(sprintf("`truth` has %d entries but %d were classified", length(truth), length(pred)), "truth")
  }
  lev <- levels(pred)
  truth <- as.character(truth)
  obs <- factor(truth, levels = union(lev, unique(truth)))
  tab <- table(observed = obs, predicted = pred, useNA = "ifany")
  correct <- sum(!is.na(pred) & as.character(pred) == truth)
  structure(tab, accuracy = correct / length(truth), correct = correct, total = length(truth),
            class = c("quorvel_confusion", class(tab)))
}

#' @rdname confusion_table
#' @export
print.quorvel_confusion <- function(x, ...) {
  tab <- x
  attributes(tab)[c("accuracy", "correct", "total")] <- NULL
  class(tab) <- setdiff(class(tab), "quorvel_confusion")
  print(tab)
  cat(sprintf("accuracy %.4f (%d of %d)\n", attr(x, "accuracy"), attr(x, "correct"), attr(x, "total")))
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
#' bottom. A log-likelihood of `-Inf` is a triangle on the lower edge.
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
#' slow <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.05, 0.95)), c(-1, 1), c(1, 1))
#' fast <- hmm_model(c(0.5, 0.5), rbind(c(0.5, 0.5), c(0.5, 0.5)), c(-1, 1), c(1, 1))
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
  if (!is.null(truth)) keys <- c(keys, "misclassified")
  graphics::legend("top", keys, col = c(cols, if (!is.null(truth)) "black"),
                   pch = c(rep(19, K), if (!is.null(truth)) 4), ncol = min(length(keys), 5L), bty = "n",
                   inset = c(0, 0.005))
  invisible(x)
}
