# Linear and quadratic discriminant analysis: training, prediction, methods.

#' Linear and quadratic discriminant analysis
#'
#' Train a classifier of Gaussian classes: `lda_fit()` with one pooled
#' covariance, `qda_fit()` with one covariance per class. Priors are the class
#' proportions unless `prior` gives them; means, covariances, inverses and
#' coefficients are computed by the library.
#'
#' @param x A numeric matrix or data frame of observations (one row each), or a
#'   formula `class ~ predictors`.
#' @param grouping The class of each observation: a factor (empty levels are
#'   dropped with a warning) or integer labels `1..K`.
#' @param formula A formula whose response is the class.
#' @param data A data frame holding the variables of `formula`.
#' @param subset An optional vector selecting the observations to use.
#' @param na.action What to do with missing values; by default they are an error.
#' @param shrinkage A number in `[0, 1]`: each covariance becomes
#'   `(1 - shrinkage) * S + shrinkage * I`. Needed when a class has too few
#'   observations or a constant variable.
#' @param threads Worker threads inside the library calls: `NULL` (the
#'   default) for `getOption("quorvel.threads")`, or half the CPUs the
#'   process may run on (its affinity mask, as `taskset` or a scheduler sets
#'   it; else all logical cores) when that is unset; at most
#'   `OMP_THREAD_LIMIT` (a value that is not a positive whole number sets no
#'   limit, with a warning), and 2 under `R CMD check`.
#'   The results have the same bits for any number of threads.
#' @param prior The prior probability of each class, as in [MASS::lda()]:
#'   positive numbers summing to 1, named by the classes or in the order of
#'   the levels. `NULL` (the default) takes the class proportions of the
#'   training data. The priors enter the posteriors and the classes (the LDA
#'   intercepts, the QDA score constants); the class means and covariances do
#'   not depend on them.
#' @param ... Not used: any argument given here (a misspelt one, say) is an
#'   error naming it.
#' @return An object of class `quorvel_lda` (fields `prior`, `counts`, `means`,
#'   `covariance`, `coefficients`, `lev`, `shrinkage`, `x` (the training
#'   matrix), `call`, `terms`, and for the formula method `xlevels` and `model`
#'   (the model frame)) or `quorvel_qda` (with `covariances`, `inverse` and
#'   `score_const` in place of `covariance` and `coefficients`). Covariances
#'   are p x p (x K) arrays. `predict()` and `plot()` without data answer for
#'   the kept training data.
#' @seealso [predict.quorvel_lda()], [plot.quorvel_lda()], [summary.quorvel_lda()],
#'   [coef.quorvel_lda()]
#' @examples
#' fit <- qda_fit(Species ~ ., iris)
#' table(predict(fit, iris, type = "class"), iris$Species)
#' lda <- lda_fit(iris[, 1:4], iris$Species)
#' coef(lda)
#' @name discriminant
NULL

#' @rdname discriminant
#' @export
lda_fit <- function(x, ...) UseMethod("lda_fit")

#' @rdname discriminant
#' @export
qda_fit <- function(x, ...) UseMethod("qda_fit")

#' @rdname discriminant
#' @export
lda_fit.formula <- function(formula, data, subset, na.action = na.fail, shrinkage = 0, prior = NULL, ...,
                            threads = NULL) {
  check_no_dots(...)
  mf <- match.call(expand.dots = FALSE)
  mf$na.action <- na.action
  da_formula_fit(mf, parent.frame(), "lda", shrinkage, match.call(), prior = prior, threads = threads)
}

#' @rdname discriminant
#' @export
qda_fit.formula <- function(formula, data, subset, na.action = na.fail, shrinkage = 0, prior = NULL, ...,
                            threads = NULL) {
  check_no_dots(...)
  mf <- match.call(expand.dots = FALSE)
  mf$na.action <- na.action
  da_formula_fit(mf, parent.frame(), "qda", shrinkage, match.call(), prior = prior, threads = threads)
}

#' @rdname discriminant
#' @export
lda_fit.default <- function(x, grouping, shrinkage = 0, prior = NULL, ..., threads = NULL) {
  check_no_dots(...)
  if (missing(grouping)) qv_input_error("`grouping` is missing: give the class of each observation", "grouping")
  da_fit(x, grouping, shrinkage, "lda", match.call(), prior, threads)
}

#' @rdname discriminant
#' @export
qda_fit.default <- function(x, grouping, shrinkage = 0, prior = NULL, ..., threads = NULL) {
  check_no_dots(...)
  if (missing(grouping)) qv_input_error("`grouping` is missing: give the class of each observation", "grouping")
  da_fit(x, grouping, shrinkage, "qda", match.call(), prior, threads)
}

# `fitter(x, grouping, frame)`, when given, fits in place of da_fit (the
# classifiers share this formula handling).
da_formula_fit <- function(mf, env, method, shrinkage, call, fitter = NULL, prior = NULL, threads = NULL) {
  keep <- match(c("formula", "data", "subset", "na.action"), names(mf), 0L)
  mf <- mf[c(1L, keep)]
  mf$drop.unused.levels <- FALSE
  mf[[1L]] <- quote(stats::model.frame)
  if (!inherits(eval(mf$formula, env), "formula")) qv_input_error("`formula` must be a formula", "formula")
  if (!is.null(mf$data)) {
    data <- eval(mf$data, env)
    if (!is.data.frame(data) && !is.list(data) && !is.environment(data)) {
      qv_input_error(sprintf("`data` must be a data frame, not %s", describe_type(data)), "data")
    }
  }
  frame <- tryCatch(eval(mf, env), error = function(e) {
    # With the default na.fail, missing values stop the frame: the same frame
    # with na.pass tells that apart from a formula that cannot be evaluated.
    mf$na.action <- stats::na.pass
    passed <- tryCatch(eval(mf, env), error = function(e2) NULL)
    if (!is.null(passed) && anyNA(passed)) {
      qv_input_error(if (method %in% c("lda", "qda"))
                       "`data` has missing values in the variables of `formula`; remove them or use na.action = na.omit"
                     else "`data` has missing values in the variables of `formula`: use na.action = na.omit to drop those rows, or na.pass to marginalise them inside EM",
                     "data")
    }
    qv_input_error(sprintf("`formula` cannot be evaluated on `data`: %s", conditionMessage(e)), "formula")
  })
  terms <- attr(frame, "terms")
  grouping <- stats::model.response(frame)
  if (is.null(grouping)) qv_input_error("`formula` needs a response: the class, as in class ~ x1 + x2", "formula")
  x <- design_matrix(terms, frame)
  fit <- if (is.null(fitter)) da_fit(x, grouping, shrinkage, method, call, prior, threads) else fitter(x, grouping, frame)
  fit$terms <- terms
  fit$xlevels <- stats::.getXlevels(terms, frame)
  fit$model <- frame
  fit
}

# The predictors of a model frame, without an intercept column.
design_matrix <- function(terms, frame) {
  x <- stats::model.matrix(terms, frame)
  int <- match("(Intercept)", colnames(x), 0L)
  if (int > 0L) x <- x[, -int, drop = FALSE]
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  x
}

da_fit <- function(x, grouping, shrinkage, method, call, prior = NULL, threads = NULL) {
  x <- as_data_matrix(x, "x")
  shrinkage <- check_shrinkage(shrinkage)
  threads <- check_threads(threads)
  g <- check_grouping(grouping, nrow(x))
  K <- length(g$levels)
  if (!is.null(prior)) prior <- check_prior(prior, g$levels)
  N <- nrow(x); p <- ncol(x)
  check_sizes("x", c("K * p * p" = as.double(K) * p * p, "K * (p + 1)" = as.double(K) * (p + 1)))
  counts <- tabulate(g$labels, K)
  names(counts) <- g$levels
  vars <- data_names(x)
  named <- is.null(attr(vars, "generated"))
  vars <- as.character(vars)
  # Priors the caller gives replace the class proportions in the constants
  # that hold them, formed as the trainers form them; the proportions
  # themselves keep the trainers' bits.
  given <- !is.null(prior)
  if (method == "lda") {
    if (N <= K) {
      qv_input_error(sprintf("LDA needs more observations than classes: `x` has %d rows for %d classes", N, K), "x")
    }
    r <- qv_lda_train(x, g$labels, K, shrinkage, threads = threads)
    if (r$status != 0L) {
      stop(qv_status_condition(sprintf("LDA failed: the pooled covariance of `x` is singular (%s); try `shrinkage` > 0",
                                       singular_reason(x, "a variable constant within every class, or a combination of others?")),
                               "quorvel_singular_covariance", r$status, argument = "x",
                               prior = r$prior, covariance = r$covariance))
    }
    if (!all(is.finite(r$coefficients)) || !all(is.finite(r$covariance))) {
      stop(qv_status_condition(
        "LDA failed: the coefficients are not finite: the pooled covariance of `x` over- or underflows at this scale of the data (values near 1e300 or 1e-300, or columns of very different scales); standardise the columns (see scale()) and fit again",
        "quorvel_nonfinite_model", r$status, argument = "x", prior = r$prior, covariance = r$covariance))
    }
    if (given && !identical(unname(prior), r$prior)) {
      r$coefficients[, p + 1L] <- qv_prior_intercepts(r$means, r$coefficients, prior)
      r$prior <- unname(prior)
    }
    dimnames(r$means) <- list(g$levels, vars)
    dimnames(r$covariance) <- list(vars, vars)
    dimnames(r$coefficients) <- list(g$levels, c(vars, "(Intercept)"))
    fit <- list(prior = stats::setNames(r$prior, g$levels), counts = counts, means = r$means,
                covariance = r$covariance, coefficients = r$coefficients)
  } else {
    small <- which(counts < if (shrinkage > 0) 2L else p + 1L)
    if (length(small)) {
      k <- small[1]
      need <- if (shrinkage > 0) "at least 2" else sprintf("at least p + 1 = %d, or use shrinkage > 0", p + 1L)
      qv_input_error(sprintf("`grouping`: class '%s' has %d observation%s; QDA needs %s", g$levels[k], counts[k],
                             if (counts[k] == 1L) "" else "s", need), "grouping")
    }
    r <- qv_qda_train(x, g$labels, K, shrinkage, threads = threads)
    if (r$status != 0L) {
      stop(qv_status_condition(sprintf("QDA failed: the covariance of class '%s' is singular (%s); try `shrinkage` > 0",
                                       g$levels[r$fail_class],
                                       singular_reason(x[g$labels == r$fail_class, , drop = FALSE], "a variable of `x` constant within the class?")),
                               "quorvel_singular_covariance", r$status, argument = "x",
                               class_index = r$fail_class, prior = r$prior, score_const = r$score_const))
    }
    bad <- which(!is.finite(r$score_const) | apply(!is.finite(r$inverse), 3L, any))
    if (length(bad)) {
      stop(qv_status_condition(sprintf(paste(
        "QDA failed: the covariance of class '%s' has no finite log determinant or inverse: it is numerically",
        "singular (nearly collinear columns?) or over- or underflows at this scale of the data; standardise the columns",
        "(see scale()), drop a redundant column or use `shrinkage` > 0"), g$levels[bad[1]]),
        "quorvel_nonfinite_model", r$status, argument = "x", class_index = bad[1], prior = r$prior,
        score_const = r$score_const))
    }
    if (given && !identical(unname(prior), r$prior)) {
      r$score_const <- qv_prior_constants(r$covariances, prior)
      r$prior <- unname(prior)
    }
    dimnames(r$means) <- list(g$levels, vars)
    dimnames(r$covariances) <- dimnames(r$inverse) <- list(vars, vars, g$levels)
    fit <- list(prior = stats::setNames(r$prior, g$levels), counts = counts, means = r$means,
                covariances = r$covariances, inverse = r$inverse,
                score_const = stats::setNames(r$score_const, g$levels))
  }
  fit$lev <- g$levels
  fit$columns_named <- named
  fit$shrinkage <- shrinkage
  fit$n <- N
  fit$p <- p
  fit$x <- x
  fit$call <- call
  fit$terms <- NULL
  class(fit) <- paste0("quorvel_", method)
  fit
}

# What makes a covariance of the rows of `x` singular, as far as the columns
# show it; `otherwise` when no single column explains it.
singular_reason <- function(x, otherwise) {
  why <- degenerate_column(x)
  if (is.null(why)) otherwise else sprintf("in `x`, %s", why)
}

# The observations to predict for, as the model's numeric matrix.
# The classifiers of mixtures and HMMs take missing values (NA) in it.
da_newdata <- function(object, newdata) {
  K <- length(object$lev)
  # The kept model frame stands for the matrix kept beside it (its columns
  # may be terms such as log(x) that cannot be evaluated on it again).
  if (!is.null(object$model) && !is.null(object$x) && identical(newdata, object$model)) return(object$x)
  if (!is.null(object$terms) && is.data.frame(newdata)) {
    tt <- stats::delete.response(object$terms)
    frame <- tryCatch(stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels),
                      error = function(e) qv_input_error(sprintf("`newdata` does not hold the model's variables: %s",
                                                                 conditionMessage(e)), "newdata"))
    x <- design_matrix(tt, frame)
  } else {
    x <- newdata
  }
  na_ok <- inherits(object, "quorvel_classifier")
  x <- model_columns(x, colnames(object$means), columns_named(object), "newdata",
                     what = "the model was trained on %d", products = function(N, p) c("N * K" = N * K),
                     missing = if (na_ok) "newdata" else FALSE)
  if (na_ok) missing_message(missing_counts(x), "newdata")
  x
}

# The training data a fit keeps: the model frame of a formula fit (it has
# the classes, which plots draw), else the matrix it was trained on.
da_training_data <- function(object, arg = "newdata") {
  if (!is.null(object$terms)) return(qv_kept_training_data(object$model, arg))
  qv_kept_training_data(object$x, arg)
}

# Classes from QDAtest with the given constants; posteriors from the mixture
# responsibilities with the priors as weights, in log space for the
# observations whose linear-space total underflows.
da_predict <- function(object, newdata, type, inverse, score_const, covariances, prior, threads = NULL) {
  if (missing(newdata) || is.null(newdata)) newdata <- da_training_data(object)
  x <- da_newdata(object, newdata)
  out <- list()
  threads <- check_threads(threads)
  # The posteriors are needed for the classes too: an observation with no
  # finite score under any class (its quadratic forms overflow) has no class,
  # where the scores' arg-max would name the first.
  r <- qv_gmm_resp(x, unname(prior), unname(object$means), unname(covariances), "newdata", logspace = TRUE)
  post <- r$resp
  far <- r$flags == 1L | !is.finite(r$logdens) | rowSums(!is.finite(post)) > 0
  if (any(far)) {
    post[far, ] <- NA_real_
    n <- sum(far)
    qv_warn(sprintf("%d observation%s so far from every class that even the log densities overflow; %s class and posteriors are NA",
                    n, if (n == 1L) " lies" else "s lie", if (n == 1L) "its" else "their"),
            class = "quorvel_far_observation", argument = "newdata")
  }
  if (type %in% c("all", "class")) {
    labels <- qv_qda_test(x, object$means, inverse, score_const, threads = threads)
    labels[far] <- NA_integer_
    out$class <- factor(object$lev[labels], levels = object$lev)
  }
  if (type %in% c("all", "posterior")) {
    dimnames(post) <- list(rownames(x), object$lev)
    out$posterior <- post
  }
  if (type == "all") out else out[[type]]
}

#' Predict classes and posteriors
#'
#' @param object A fitted `quorvel_lda` or `quorvel_qda`.
#' @param newdata A data frame (for a formula fit) or matrix of observations;
#'   by default the training data the fit keeps.
#' @param type `"all"` (a list of `class` and `posterior`), `"class"` (a factor
#'   with the training levels) or `"posterior"` (an N x K matrix).
#' @param threads Worker threads inside the library calls: `NULL` (the
#'   default) for `getOption("quorvel.threads")`, or half the CPUs the
#'   process may run on (its affinity mask, as `taskset` or a scheduler sets
#'   it; else all logical cores) when that is unset; at most
#'   `OMP_THREAD_LIMIT` (a value that is not a positive whole number sets no
#'   limit, with a warning), and 2 under `R CMD check`.
#'   The results have the same bits for any number of threads.
#' @param prior Class priors for this prediction, as in
#'   [MASS::predict.lda()]: positive numbers summing to 1, named by the
#'   classes or in level order; `NULL` (the default) uses the model's.
#' @param ... Unused; anything given is named in a warning.
#' @details Columns of a matrix `newdata` are taken by name when the model's
#'   and the matrix's columns are named (others are ignored), else by
#'   position. QDA classes come from the library's `QDAtest`; LDA classes too,
#'   with the pooled inverse for every class and the log priors as constants
#'   (the LDA rule). Posteriors come from the mixture responsibilities with the
#'   priors as weights; for an observation so far from every class that its
#'   total density underflows, they are computed in log space. Only an
#'   observation whose log densities overflow too gets `NA` posteriors, with
#'   a warning.
#' @return See `type`.
#' @seealso [lda_fit()], [qda_fit()]
#' @examples
#' fit <- lda_fit(Species ~ ., iris)
#' head(predict(fit, iris)$posterior)
#' @export
predict.quorvel_lda <- function(object, newdata, type = c("all", "class", "posterior"), prior = NULL, ...,
                                threads = NULL) {
  warn_unused_dots("predict", ...)
  type <- check_choice(type, c("all", "class", "posterior"), "type")
  prior <- if (is.null(prior)) object$prior else check_prior(prior, object$lev)
  K <- length(object$lev); p <- object$p
  inv <- qv_inverse(object$covariance)
  if (is.null(inv)) {
    stop(qv_status_condition("`object`: the pooled covariance cannot be inverted", "quorvel_singular_covariance",
                             1L, argument = "object"))
  }
  inverse <- array(rep(inv, K), c(p, p, K))
  covariances <- array(rep(object$covariance, K), c(p, p, K))
  da_predict(object, newdata, type, inverse, qv_log_each(unname(prior)), covariances, prior, threads)
}

#' @rdname predict.quorvel_lda
#' @export
predict.quorvel_qda <- function(object, newdata, type = c("all", "class", "posterior"), prior = NULL, ...,
                                threads = NULL) {
  warn_unused_dots("predict", ...)
  type <- check_choice(type, c("all", "class", "posterior"), "type")
  score_const <- object$score_const
  if (is.null(prior)) {
    prior <- object$prior
  } else {
    prior <- check_prior(prior, object$lev)
    if (!identical(unname(prior), unname(object$prior))) score_const <- qv_prior_constants(unname(object$covariances), prior)
  }
  da_predict(object, newdata, type, object$inverse, unname(score_const), object$covariances, prior, threads)
}

#' Methods for discriminant models
#'
#' `coef()` gives the LDA coefficients, one row per class: the weights
#' `Sigma^-1 m_k` and, in the last column `"(Intercept)"`, the constant
#' `-m_k' Sigma^-1 m_k / 2 + log prior_k`; the linear score of `x` for class k
#' is `x . w_k + intercept_k`. `nobs()` gives the number of training
#' observations, `print()` the priors, means (and coefficients).
#'
#' @param object,x A `quorvel_lda` or `quorvel_qda`.
#' @param ... Unused; anything given is named in a warning.
#' @return `coef()` a K x (p + 1) matrix, `nobs()` a number, `print()` `x` invisibly.
#' @seealso [lda_fit()]
#' @examples
#' fit <- lda_fit(Species ~ ., iris)
#' coef(fit)
#' nobs(fit)
#' @name da_methods
NULL

#' @rdname da_methods
#' @export
coef.quorvel_lda <- function(object, ...) {
  warn_unused_dots("coef", ...)
  object$coefficients
}

#' @rdname da_methods
#' @export
nobs.quorvel_lda <- function(object, ...) {
  warn_unused_dots("nobs", ...)
  object$n
}

#' @rdname da_methods
#' @export
nobs.quorvel_qda <- function(object, ...) {
  warn_unused_dots("nobs", ...)
  object$n
}

da_print <- function(x, what) {
  cat(what, " with ", length(x$lev), " classes, ", x$p, " variables, ", x$n, " observations",
      if (x$shrinkage > 0) sprintf(", shrinkage %g", x$shrinkage) else "", "\n\n", sep = "")
  cat("Prior probabilities:\n")
  print(x$prior)
  cat("\nClass means:\n")
  print(x$means)
  invisible(x)
}

#' @rdname da_methods
#' @export
print.quorvel_lda <- function(x, ...) {
  warn_unused_dots("print", ...)
  da_print(x, "Linear discriminant analysis")
  cat("\nCoefficients (one row per class; score = x . w + intercept):\n")
  print(x$coefficients)
  invisible(x)
}

#' @rdname da_methods
#' @export
print.quorvel_qda <- function(x, ...) {
  warn_unused_dots("print", ...)
  da_print(x, "Quadratic discriminant analysis")
}

#' Summaries of discriminant models
#'
#' @param object A fitted `quorvel_lda` or `quorvel_qda`.
#' @param x A summary to print.
#' @param ... Unused; anything given is named in a warning.
#' @return A list of class `summary.quorvel_da` with the counts, priors, means
#'   and, for QDA, the score constants (log prior minus half the log-determinant
#'   of the class covariance).
#' @seealso [lda_fit()], [qda_fit()]
#' @examples
#' summary(qda_fit(Species ~ ., iris))
#' @export
summary.quorvel_lda <- function(object, ...) {
  warn_unused_dots("summary", ...)
  structure(list(method = "LDA", counts = object$counts, prior = object$prior, means = object$means,
                 score_const = NULL, shrinkage = object$shrinkage, call = object$call),
            class = "summary.quorvel_da")
}

#' @rdname summary.quorvel_lda
#' @export
summary.quorvel_qda <- function(object, ...) {
  warn_unused_dots("summary", ...)
  structure(list(method = "QDA", counts = object$counts, prior = object$prior, means = object$means,
                 score_const = object$score_const, shrinkage = object$shrinkage, call = object$call),
            class = "summary.quorvel_da")
}

#' @rdname summary.quorvel_lda
#' @export
print.summary.quorvel_da <- function(x, ...) {
  warn_unused_dots("print", ...)
  cat(x$method, " fit\nCall: ", qv_call_line(x$call), "\n\n", sep = "")
  tab <- rbind(count = x$counts, prior = round(x$prior, 4))
  print(tab)
  cat("\nClass means:\n")
  print(x$means)
  if (!is.null(x$score_const)) {
    cat("\nScore constants (log prior - log det / 2):\n")
    print(round(x$score_const, 4))
  }
  if (x$shrinkage > 0) cat("\nShrinkage toward the identity:", x$shrinkage, "\n")
  invisible(x)
}
