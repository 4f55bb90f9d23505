# Generative classifiers: one Gaussian mixture, or one hidden Markov model,
# per class. A new point or sequence goes to the class with the largest log
# prior plus log density (or log-likelihood), and the posteriors come from the
# same scores in log space, through the package's own routine.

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

# The covariance families of a classifier's fits, named in full.
check_covariance_family <- function(covariance) {
  if (!is.character(covariance) || length(covariance) < 1L || anyNA(covariance) || anyDuplicated(covariance) ||
      !all(covariance %in% .qv_families)) {
    qv_input_error(sprintf("`covariance` must be %s: the families the fits learn",
                           paste(sprintf("\"%s\"", .qv_families), collapse = ", ")), "covariance")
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

# What a classifier draws before any fit, in this order: the seed, the
# held-out members of each class for a `validation` fraction (`parts`, the
# training and validation members of each class), then one seed per class.
class_draws <- function(seed, validation, members) {
  if (!is.null(seed)) set.seed(seed)
  parts <- if (check_fraction(validation)) split_fraction(validation, members)
           else lapply(members, function(idx) list(train = idx, val = integer(0)))
  c(list(parts = parts), class_seeds(length(members)))
}

restore_rng <- function(rng) if (!is.null(rng)) assign(".Random.seed", rng, envir = globalenv())

# The fit of one class: `fitter` (gmm_fit or hmm_fit) on the job's data,
# validation and seed, with the shared settings. Made here, so that what a
# worker is sent holds one class's data and the settings, nothing else.
class_fitter <- function(fitter, settings, covariance) {
  force(fitter); force(settings); force(covariance)
  function(job, cores, cluster, threads) {
    data <- job[intersect(c("x", "k", "lengths", "init"), names(job))]
    args <- c(data, settings, list(validation = job$validation, seed = job$seed, cores = cores, cluster = cluster,
                                   threads = threads))
    # The classifier says once for the call how many values are missing.
    fit <- quiet_missing(do.call(fitter, with_covariance(args, fitter, covariance), quote = TRUE))
    fit$call <- NULL  # it would carry the class's data a second time
    fit
  }
}

# A job's fit with its warnings kept (to be given again in class order) and
# an error naming the class, returned rather than signalled.
class_runner <- function(fit_class, threads) {
  force(fit_class); force(threads)
  function(job, cores = 1L, cluster = NULL) {
    warned <- character(0)
    fit <- withCallingHandlers(
      tryCatch(fit_class(job, cores, cluster, threads), quorvel_error = function(e) {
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
# has one run), each with its share of the `threads`; otherwise one class
# after another, each spreading its runs and sharing out the threads itself.
# Warnings and errors come out the same whichever process met them.
run_class_fits <- function(jobs, fit_class, runs_per_class, cores, cluster, threads) {
  out <- if (length(jobs) >= fan_out_width(cores, cluster) || runs_per_class <= 1L) {
    qv_lapply(jobs, class_runner(fit_class, threads_per_run(threads, cores, cluster, length(jobs))), cores, cluster)
  } else {
    lapply(jobs, class_runner(fit_class, threads), cores = cores, cluster = cluster)
  }
  for (r in out) for (w in r$warnings) qv_warn(sprintf("class '%s': %s", r$class, w), class = "quorvel_class_fit")
  for (r in out) if (inherits(r$fit, "error")) stop(r$fit)
  stats::setNames(lapply(out, `[[`, "fit"), vapply(jobs, `[[`, "", "class"))
}

# The arguments both classifiers take alike, checked as the fits check them
# (`prior` stays NULL for the class proportions).
classifier_settings <- function(covariance, prior, g, n_init, control, cores, cluster, seed, threads) {
  covariance <- check_covariance_family(covariance)
  prior <- if (!is.null(prior)) check_prior(prior, g$levels, g$all_levels)
  c(list(covariance = covariance, prior = prior),
    qv_fit_settings(control, NULL, n_init, cores, cluster, threads, seed))
}

# The training data a classifier keeps: the model frame of a formula fit
# (with the classes, for plots), else the matrix it was trained on.
classifier_training_data <- function(object, env = NULL, arg = "newdata") da_training_data(object, arg)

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

fit_family <- function(fit) if (is.null(fit$covariance) || !is.character(fit$covariance)) "full" else fit$covariance[1]

# One row per class of a classifier: the class, the training counts given,
# then its validation count, prior, and its model's k, family,
# log-likelihood and BIC.
class_fit_table <- function(object, ...) {
  data.frame(class = object$lev, ..., validation = unname(object$n_validation), prior = unname(object$prior),
             k = vapply(object$fits, function(f) as.integer(f$k), 0L),
             covariance = vapply(object$fits, fit_family, ""),
             loglik = vapply(object$fits, function(f) f$loglik, 0),
             BIC = vapply(object$fits, function(f) qv_model_criteria(stats::logLik(f))$BIC, 0),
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
  structure(tab, accuracy = qv_proportions(c(correct, length(truth) - correct))[1], correct = correct, total = length(truth),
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
