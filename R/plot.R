# One plot per model family, in base graphics.

qv_palette <- function(K) {
  base <- c("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02", "#a6761d", "#666666")
  if (K <= length(base)) base[seq_len(K)] else grDevices::hcl.colors(K, "Dark 3")
}

# Points of the 95% ellipse of a 2-D Gaussian, for drawing only.
ellipse_points <- function(centre, S, level = 0.95, n = 100) {
  e <- eigen(S, symmetric = TRUE)
  r <- sqrt(stats::qchisq(level, 2))
  a <- seq(0, 2 * pi, length.out = n)
  circle <- rbind(cos(a), sin(a)) * r
  t(e$vectors %*% (sqrt(pmax(e$values, 0)) * circle) + centre)
}

resolve_dims <- function(dims, p, vars) {
  if (is.character(dims)) dims <- match(dims, vars)
  if (length(dims) != 2L || anyNA(dims) || any(dims < 1 | dims > p) || dims[1] == dims[2]) {
    qv_input_error(sprintf("`dims` must name two different columns out of %d", p), "dims")
  }
  as.integer(dims)
}

#' Plot a Gaussian mixture
#'
#' `what = "data"` draws the mixture over data: for one dimension, a histogram
#' with the mixture density and the weighted component densities; for two or
#' more, a scatter of two chosen dimensions coloured by most responsible
#' component, with each component's 95% ellipse. `what = "BIC"` draws the BIC
#' of every fitted number of components `k` (a [gmm_fit()] with several `k`),
#' with the chosen fit circled. BIC here is `-2 log L + df log n`, as
#' [stats::BIC()] computes it, so lower is better; mclust reports
#' `2 log L - df log n`, where higher is better. `what = "ICL"` draws the ICL
#' the same way (BIC plus twice the entropy of the MAP classification, lower
#' is better, mclust's `icl()` negated; see [gmm_fit()]); the lowest point of
#' the criterion that did not choose the fit is circled as its lowest, and
#' the title names the chosen k. `what = "trace"` draws the
#' training (and validation) log-likelihood of each iteration, the kept one
#' marked.
#'
#' @param x A `quorvel_gmm`.
#' @param data For `what = "data"`, the observations to draw (by default the
#'   training data the fit keeps).
#' @param what `"data"` (the mixture over the data), `"BIC"` (BIC against `k`),
#'   `"ICL"` (ICL against `k`) or `"trace"` (the log-likelihood by iteration).
#' @param dims The two dimensions to draw, by number or name.
#' @param main,... Title and further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [gmm_fit()], [summary.quorvel_gmm()]
#' @examples
#' fit <- gmm_fit(faithful, k = 1:4, seed = 1)
#' plot(fit, faithful)
#' plot(fit, what = "BIC")
#' plot(fit, what = "ICL")
#' plot(fit, what = "trace")
#' plot(gmm_fit(faithful$eruptions, k = 2, seed = 1), faithful$eruptions)
#' @export
plot.quorvel_gmm <- function(x, data, what = c("data", "BIC", "ICL", "trace"), dims = c(1L, 2L), main = NULL, ...) {
  what <- check_choice(what, c("data", "BIC", "ICL", "trace"), "what")
  if (what == "trace") return(plot_trace(x, "EM", main, ...))
  if (what %in% .qv_criteria) {
    gmm_plot_bic(x, main, ..., criterion = what)
    return(invisible(x))
  }
  if (missing(data)) data <- qv_kept_training_data(x$x, "data")
  X <- quiet_missing(gmm_newdata(x, data))
  vars <- colnames(x$means)
  K <- x$k
  cols <- qv_palette(K)
  if (x$p == 1L) {
    grid <- seq(min(X, na.rm = TRUE), max(X, na.rm = TRUE), length.out = 400)
    gx <- matrix(grid, ncol = 1L)
    fam <- family_of(x)
    r <- qv_gmm_resp(gx, unname(x$weights), unname(x$means), unname(x$covariances), family = fam$family,
                     variances = fam$variances)
    mix <- exp(r$logdens)
    comp <- r$resp * mix
    h <- graphics::hist(X[!is.na(X[, 1]), 1], breaks = "FD", plot = FALSE)
    ylim <- c(0, max(h$density, mix, na.rm = TRUE) * 1.05)
    graphics::plot(h, freq = FALSE, col = "grey90", border = "grey60", ylim = ylim,
                   main = if (is.null(main)) sprintf("Gaussian mixture, %d components", K) else main,
                   xlab = vars[1], ylab = "density", ...)
    for (k in seq_len(K)) graphics::lines(grid, comp[, k], col = cols[k], lwd = 2, lty = 2)
    graphics::lines(grid, mix, lwd = 2.5)
    graphics::legend("topright", c("mixture", sprintf("component %d (weight %.2f)", seq_len(K), x$weights)),
                     col = c("black", cols), lty = c(1, rep(2, K)), lwd = 2, bty = "n")
  } else {
    dims <- resolve_dims(dims, x$p, vars)
    cls <- quiet_missing(predict(x, X, type = "class"))
    xy <- X[, dims, drop = FALSE]
    ells <- lapply(seq_len(K), function(k)
      ellipse_points(x$means[k, dims], x$covariances[dims, dims, k]))
    rng <- apply(rbind(xy, do.call(rbind, ells)), 2, range, na.rm = TRUE)
    graphics::plot(xy, col = ifelse(is.na(cls), "grey50", cols[cls]), pch = 19, cex = 0.6,
                   xlim = rng[, 1], ylim = rng[, 2], xlab = vars[dims[1]], ylab = vars[dims[2]],
                   main = if (is.null(main)) sprintf("Gaussian mixture, %d components (95%% ellipses)", K) else main,
                   ...)
    for (k in seq_len(K)) {
      graphics::lines(ells[[k]], col = cols[k], lwd = 2)
      graphics::points(x$means[k, dims[1]], x$means[k, dims[2]], pch = 3, cex = 1.6, lwd = 2.5, col = cols[k])
    }
    # A row missing one of the two coordinates is a rug mark on the axis of
    # the one it has, in its class's colour; a row missing both is not drawn.
    only <- list(is.na(xy[, 2]) & !is.na(xy[, 1]), is.na(xy[, 1]) & !is.na(xy[, 2]))
    for (s in 1:2) {
      if (any(only[[s]])) {
        graphics::rug(xy[only[[s]], s], side = s, col = ifelse(is.na(cls[only[[s]]]), "grey50", cols[cls[only[[s]]]]),
                      lwd = 1.5, ticksize = 0.025)
      }
    }
    rugged <- any(only[[1]] | only[[2]])
    graphics::legend("topleft", c(sprintf("component %d (weight %.2f)", seq_len(K), x$weights),
                                  if (rugged) "rug: the other coordinate missing"),
                     col = c(cols, if (rugged) "grey30"), pch = c(rep(19, K), if (rugged) 124),
                     bg = "white", box.col = "grey70", inset = 0.01)
  }
  invisible(x)
}

# The lines of a BIC table: one per covariance family when the table has a
# `covariance` column, else one line for the full covariances it was fitted with.
bic_lines <- function(tab) {
  family <- if (is.null(tab$covariance)) rep("full", nrow(tab)) else as.character(tab$covariance)
  lapply(split(seq_len(nrow(tab)), factor(family, levels = unique(family))), function(rows)
    tab[rows[order(tab$k[rows])], , drop = FALSE])
}

# The BIC or ICL (`criterion`) of a fit over several k and families, a line
# per family, the lowest point circled: labelled as the chosen fit when it
# is the criterion that chose, else as the lowest of the one drawn.
gmm_plot_bic <- function(x, main, ..., criterion = "BIC", unit = "components", fitter = "gmm_fit") {
  tab <- x$bic
  if (is.null(tab) || !nrow(tab)) {
    qv_input_error(sprintf("`x` has no BIC table: it was not fitted by %s(), so there is nothing to plot for `what = \"%s\"`",
                           fitter, criterion), "x")
  }
  if (is.null(tab[[criterion]])) {
    qv_input_error(sprintf("`x` has no %s in its table (a fit made before the package computed it): fit it again",
                           criterion), "x")
  }
  y <- tab[[criterion]]
  ok <- is.finite(y)
  if (!any(ok)) qv_input_error(sprintf("`x` has no finite %s to plot", criterion), "x")
  lines <- bic_lines(tab)
  L <- length(lines)
  cols <- if (L == 1L) "black" else qv_palette(L)
  best <- which.min(replace(y, !ok, Inf))
  chose <- identical(qv_chosen_by(x$criterion), criterion)
  yr <- range(y[ok])
  # Room below the lowest point for the label of the chosen fit.
  yr <- yr + c(-0.12, 0.04) * max(diff(yr), 1)
  ks <- sort(unique(tab$k))
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  # Several families get their legend in a right margin, clear of the curves.
  if (L > 1L) graphics::par(mar = graphics::par("mar") + c(0, 0, 0, 7))
  title <- if (chose) sprintf("%s by number of %s: k = %d chosen", criterion, unit, tab$k[best])
           else sprintf("%s by number of %s (k = %d chosen by %s)", criterion, unit, x$k, qv_chosen_by(x$criterion))
  graphics::plot(NA, xlim = range(ks) + c(-0.3, 0.3), ylim = yr, xaxt = "n", xlab = sprintf("number of %s k", unit),
                 ylab = sprintf("%s (lower is better)", criterion),
                 main = if (is.null(main)) title else main,
                 ...)
  graphics::axis(1, at = ks)
  graphics::mtext(if (criterion == "BIC") "BIC = -2 log-likelihood + parameters x log(n); mclust reports the opposite sign"
                  else "ICL = BIC + 2 x entropy of the MAP classification; mclust reports the opposite sign",
                  side = 3, line = 0.3, cex = 0.8, col = "grey30")
  graphics::abline(v = ks, col = "grey92")
  for (l in seq_len(L)) {
    t <- lines[[l]]
    graphics::lines(t$k, t[[criterion]], col = cols[l], lwd = 2)
    graphics::points(t$k, t[[criterion]], col = cols[l], pch = 19)
  }
  mark <- if (L == 1L) "#d95f02" else "black"
  label <- sprintf("%s: k = %d", if (chose) "chosen" else sprintf("lowest %s", criterion), tab$k[best])
  if (L > 1L) label <- sprintf("%s, %s", label, tab$covariance[best])
  graphics::points(tab$k[best], y[best], pch = 1, cex = 2.6, lwd = 2, col = mark)
  graphics::text(tab$k[best], y[best], label, pos = 1, offset = 1.3, col = mark)
  if (L > 1L) {
    graphics::legend(graphics::par("usr")[2], graphics::par("usr")[4], names(lines), col = cols, lwd = 2, pch = 19,
                     title = "covariance", bty = "n", xpd = NA, xjust = 0, yjust = 1, inset = 0)
  }
}

#' Plot a discriminant model's decision regions
#'
#' A scatter of two dimensions coloured by class over the decision regions
#' that the model predicts on a grid of those two dimensions. With more than
#' two variables, the others are held at one value each (by default their
#' mean over the classes, weighted by the priors), and the subtitle says
#' which: the regions are a slice through the model at that value, so points
#' whose hidden coordinates are far from it can lie in a region of another
#' class and still be classified correctly. The points of `data` are filled,
#' new points (`newdata`) open. Points take the colour of their true class where
#' the data hold it (the class column of a formula fit), and a cross marks each
#' one the model misclassifies; otherwise they take the predicted class.
#'
#' The key names the filled points "training" when they are the model's
#' training rows (the default `data`, or the same rows given again) and
#' "data" otherwise, counts each set, and counts the misclassified points of
#' each set apart. Each region is filled and outlined where the class's log
#' posterior exceeds every other class's, its boundary interpolated between
#' the grid points, so the boundaries are smooth curves at any `grid`. The key
#' goes to the corner of the panel where it covers the fewest points.
#'
#' @param x A `quorvel_lda` or `quorvel_qda`.
#' @param data Observations to draw filled: a data frame (for a formula fit,
#'   with the class column) or a matrix; by default the training data.
#' @param dims The two dimensions to draw, by number or name.
#' @param newdata Optional further observations (for example held-out ones),
#'   drawn as open circles.
#' @param at Values for the dimensions not drawn: a named numeric vector (or
#'   one value per variable, in the model's order); by default the
#'   prior-weighted mean of the class means.
#' @param grid Grid points along each axis.
#' @param main,... Title and further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @seealso [lda_fit()], [qda_fit()], [predict.quorvel_lda()]
#' @examples
#' train <- seq(1, 150, by = 3) + rep(0:1, 25)
#' fit <- qda_fit(Species ~ ., iris[train, ])
#' plot(fit, iris[train, ], dims = c("Petal.Length", "Petal.Width"), newdata = iris[-train, ])
#' plot(lda_fit(Species ~ ., iris), dims = c(1, 2), at = c(Petal.Length = 4, Petal.Width = 1.3))
#' @export
plot.quorvel_qda <- function(x, data, dims = c(1L, 2L), newdata = NULL, at = NULL, grid = 200L, main = NULL, ...) {
  training <- missing(data)
  if (training) data <- da_training_data(x)
  da_region_plot(x, data, dims, newdata, at, grid, main, training, function() da_training_data(x), ...)
  invisible(x)
}

# The decision-region plot of plot.quorvel_qda() and plot.quorvel_gmm_classifier().
# `training` is TRUE when `data` is known to be the training data; otherwise
# `data` is compared with what `training_data()` finds again, so that the key
# calls the filled points training points only when they are. `extra` adds
# entries to the key (list(legend, pch, col, lwd)) and, in `draw`, what they
# stand for, drawn over the points and under the key.
da_region_plot <- function(x, data, dims, newdata, at, grid, main, training, training_data, extra = NULL, ...) {
  X <- da_newdata(x, data)
  Xn <- if (is.null(newdata)) NULL else da_newdata(x, newdata)
  vars <- colnames(x$means)
  if (x$p < 2L) qv_input_error("a decision-region plot needs at least two variables", "x")
  dims <- resolve_dims(dims, x$p, vars)
  grid <- check_whole(grid, "grid", lower = 2, upper = 2000)
  if (!training) training <- same_as_training(x, X, training_data)
  K <- length(x$lev)
  cols <- qv_palette(K)
  centre <- da_plot_at(x, at, vars)
  truth_of <- function(d) {
    if (is.null(x$terms) || !is.data.frame(d)) return(NULL)
    resp <- all.vars(x$terms)[attr(x$terms, "response")]
    if (resp %in% names(d)) factor(d[[resp]], levels = x$lev) else NULL
  }
  pred <- predict(x, X, type = "class")
  truth <- truth_of(data)
  pred_new <- if (is.null(Xn)) NULL else predict(x, Xn, type = "class")
  truth_new <- if (is.null(Xn)) NULL else truth_of(newdata)
  both <- rbind(X[, dims, drop = FALSE], if (is.null(Xn)) NULL else Xn[, dims, drop = FALSE])
  gx <- seq(min(both[, 1]), max(both[, 1]), length.out = grid)
  gy <- seq(min(both[, 2]), max(both[, 2]), length.out = grid)
  G <- matrix(centre, nrow = grid * grid, ncol = x$p, byrow = TRUE, dimnames = list(NULL, vars))
  G[, dims[1]] <- rep(gx, times = grid)
  G[, dims[2]] <- rep(gy, each = grid)
  # Grid points far from every class are left blank, not warned about: they are not the user's data.
  post <- withCallingHandlers(predict(x, G, type = "posterior"),
                              quorvel_far_observation = function(w) invokeRestart("muffleWarning"))
  margins <- region_margins(post)
  method <- if (inherits(x, "quorvel_gmm_classifier")) "Mixture classifier" else if (inherits(x, "quorvel_lda")) "LDA" else "QDA"
  graphics::plot(both, type = "n", xlab = vars[dims[1]], ylab = vars[dims[2]],
                 main = if (is.null(main)) sprintf("%s decision regions", method) else main, ...)
  hidden <- setdiff(seq_len(x$p), dims)
  if (length(hidden)) {
    graphics::mtext(sprintf("regions at %s%s", paste(sprintf("%s = %s", vars[hidden], format(centre[hidden], digits = 3)),
                                                    collapse = ", "),
                            if (is.null(at)) " (prior-weighted class mean)" else ""),
                    side = 3, line = 0.3, cex = 0.8, col = "grey30")
  }
  # Each class's region is where its margin is positive, filled and outlined
  # along the margin's zero line interpolated between grid points, so the
  # boundaries are smooth at any `grid`. Under them, the winner of each grid
  # cell fills the slivers that interpolation leaves open where three regions
  # meet; the tints are opaque so that the two layers show one colour.
  tints <- tint(cols, 0.25)
  winner <- max.col(replace(margins, is.na(margins), -Inf), ties.method = "first")
  winner[!rowSums(is.finite(margins))] <- NA_integer_
  graphics::image(gx, gy, matrix(winner, grid, grid), add = TRUE, breaks = seq(0.5, K + 0.5), col = tints,
                  useRaster = TRUE)
  for (k in seq_len(K)) {
    z <- matrix(margins[, k], grid, grid)
    top <- suppressWarnings(max(z, na.rm = TRUE))
    if (!is.finite(top) || top <= 0) next
    graphics::.filled.contour(gx, gy, z, levels = c(0, top + 1), col = tints[k])
  }
  for (k in seq_len(K)) {
    z <- matrix(margins[, k], grid, grid)
    if (any(z > 0, na.rm = TRUE)) {
      graphics::contour(gx, gy, z, levels = 0, drawlabels = FALSE, add = TRUE, col = "grey45", lwd = 1)
    }
  }
  graphics::box()
  # Points take the colour of their true class when it is known, of the predicted one otherwise.
  shown <- if (is.null(truth)) pred else truth
  graphics::points(X[, dims, drop = FALSE], col = cols[as.integer(shown)], pch = 19, cex = 0.7)
  bad <- if (is.null(truth)) NULL else is.na(pred) | pred != truth
  if (any(bad)) graphics::points(X[bad, dims, drop = FALSE], pch = 4, cex = 1.2, lwd = 1.5)
  bad_new <- NULL
  if (!is.null(Xn)) {
    shown_new <- if (is.null(truth_new)) pred_new else truth_new
    graphics::points(Xn[, dims, drop = FALSE], col = cols[as.integer(shown_new)], bg = "white", pch = 21,
                     cex = 0.9, lwd = 1.6)
    if (!is.null(truth_new)) {
      bad_new <- is.na(pred_new) | pred_new != truth_new
      if (any(bad_new)) graphics::points(Xn[bad_new, dims, drop = FALSE], pch = 4, cex = 1.2, lwd = 1.5)
    }
  }
  if (!is.null(extra$draw)) extra$draw()
  key <- da_plot_key(nrow(X), if (is.null(Xn)) NULL else nrow(Xn),
                     if (is.null(bad)) NULL else sum(bad), if (is.null(bad_new)) NULL else sum(bad_new), training)
  key$legend <- c(x$lev, key$legend, extra$legend)
  key$pch <- c(rep(15, K), key$pch, extra$pch)
  key$col <- c(cols, key$col, extra$col)
  lwd <- c(rep(1, length(key$legend) - length(extra$legend)), extra$lwd)
  title <- if (is.null(truth) && is.null(truth_new)) "predicted class" else "class"
  spot <- legend_corner(both[, 1], both[, 2], key$legend, pch = key$pch, inset = 0.01, cex = 0.9, title = title)
  graphics::legend(spot, key$legend, col = key$col, pch = key$pch, pt.lwd = lwd, pt.bg = "white", bg = "white",
                   box.col = "grey70", inset = 0.01, cex = 0.9, title = title)
}

# For each class, the log posterior of the class minus the largest log
# posterior of the others: positive where the class wins, zero on its
# boundary. Log posteriors vary slowly across a boundary (for LDA, linearly),
# so the zero line interpolated between grid points follows it closely.
# Posteriors that underflow are held at the smallest normal number.
region_margins <- function(post) {
  lp <- log(pmax(post, .Machine$double.xmin))
  K <- ncol(lp)
  if (K == 1L) return(matrix(ifelse(is.na(lp), NA_real_, 1), ncol = 1L))
  vapply(seq_len(K), function(k) lp[, k] - do.call(pmax, c(lapply(seq_len(K)[-k], function(j) lp[, j]), na.rm = FALSE)),
         numeric(nrow(lp)))
}

# Opaque colours that look like `cols` at opacity `alpha` over white.
tint <- function(cols, alpha) {
  rgb <- grDevices::col2rgb(cols) / 255
  grDevices::rgb(t(alpha * rgb + (1 - alpha)))
}

# TRUE when the rows of `X` are the model's training rows, found again by
# `training_data()`; FALSE when they are not or cannot be found.
same_as_training <- function(x, X, training_data) {
  n <- if (!is.null(x$n)) x$n else sum(x$counts)
  if (nrow(X) != n) return(FALSE)
  isTRUE(tryCatch(identical(unname(da_newdata(x, training_data())), unname(X)), error = function(e) FALSE))
}

# The key of a decision-region plot for the point sets: the filled points
# (`training` or other `data`), the open ones (`new`), and how many of each
# the model misclassifies, counted apart (NULL where the true classes are not
# known).
da_plot_key <- function(n, n_new, wrong, wrong_new, training) {
  filled <- if (training) "training" else "data"
  legend <- sprintf("%s (%d)", filled, n)
  pch <- 19
  if (!is.null(n_new)) {
    legend <- c(legend, sprintf("new (%d)", n_new))
    pch <- c(pch, 21)
  }
  counts <- c(if (!is.null(wrong)) sprintf("%d of %d %s", wrong, n, filled),
              if (!is.null(wrong_new)) sprintf("%d of %d new", wrong_new, n_new))
  if (length(counts)) {
    legend <- c(legend, sprintf("misclassified: %s", paste(counts, collapse = ", ")))
    pch <- c(pch, 4)
  }
  list(legend = legend, pch = pch, col = ifelse(pch == 4, "black", "grey40"))
}

# The corner of the current plot where a legend with these arguments covers
# the fewest of the points (x, y); the first of the corners on a tie.
legend_corner <- function(x, y, legend, ..., corners = c("topleft", "topright", "bottomright", "bottomleft")) {
  ok <- is.finite(x) & is.finite(y)
  x <- x[ok]; y <- y[ok]
  covered <- vapply(corners, function(corner) {
    r <- graphics::legend(corner, legend, ..., plot = FALSE)$rect
    sum(x >= r$left & x <= r$left + r$w & y <= r$top & y >= r$top - r$h)
  }, 0)
  corners[which.min(covered)]
}

# Points along the polyline (x, y), `per` per segment, so that legend_corner()
# also keeps clear of the lines between the points.
along_lines <- function(x, y, per = 20L) {
  ok <- is.finite(x) & is.finite(y)
  x <- x[ok]; y <- y[ok]
  if (length(x) < 2L) return(list(x = x, y = y))
  t <- seq(1, length(x), length.out = (length(x) - 1L) * per + 1L)
  list(x = stats::approx(seq_along(x), x, t)$y, y = stats::approx(seq_along(y), y, t)$y)
}

#' @rdname plot.quorvel_qda
#' @export
plot.quorvel_lda <- plot.quorvel_qda

# The values at which a decision-region plot holds every variable.
da_plot_at <- function(x, at, vars) {
  centre <- colSums(x$means * x$prior)
  if (is.null(at)) return(centre)
  if (!is.numeric(at) || !length(at) || anyNA(at) || any(!is.finite(at))) {
    qv_input_error("`at` must be finite numbers for the variables not drawn", "at")
  }
  if (is.null(names(at))) {
    if (length(at) != length(vars)) {
      qv_input_error(sprintf("`at` without names needs one value per variable (%d)", length(vars)), "at")
    }
    return(stats::setNames(as.double(at), vars))
  }
  unknown <- setdiff(names(at), vars)
  if (length(unknown)) {
    qv_input_error(sprintf("`at` names '%s', which is not a variable of the model", unknown[1]), "at")
  }
  centre[names(at)] <- at
  centre
}

#' Plot a hidden Markov model over a sequence
#'
#' `what = "data"` draws a window of steps: one panel per chosen variable
#' over time, each observation coloured by its Viterbi state, with the state
#' means as dashed lines; below them the state posteriors (the probability of
#' each state at each step given the whole sequence) stacked to 1 in one bar
#' per step, so a confident step shows one colour and an uncertain one a split;
#' beside them the transition matrix as a heat map with the probabilities
#' written in, and the legend, which counts each state's steps in the drawn
#' window. Sequence boundaries are dotted vertical lines.
#' States are decoded over all of `data`, then the window is drawn.
#' `what = "transitions"` draws the heat map alone, and `what = "trace"` the
#' training (and validation) log-likelihood of each Baum-Welch iteration, the
#' kept one marked (the key in the corner clear of the curve). `what = "BIC"`
#' and `what = "ICL"` draw the criteria of an [hmm_fit()] over several `k` or
#' families against `k`, a line per family, as [plot.quorvel_gmm()] does (both
#' lower is better).
#'
#' @param x A `quorvel_hmm`.
#' @param data Observations with the model's columns (by default the training
#'   data the fit keeps).
#' @param lengths The length of each sequence in `data` (by default the
#'   training lengths, or one sequence).
#' @param variable The variables to draw, by number or name (by default the
#'   first three).
#' @param what `"data"`, `"transitions"`, `"trace"`, `"BIC"` or `"ICL"`.
#' @param window,from The number of steps to draw and the first of them
#'   (`window = Inf` draws every step).
#' @param main,... Title and further arguments to [graphics::plot()] for the
#'   variable panels.
#' @return `x`, invisibly.
#' @seealso [hmm_fit()], [hmm_decode()], [hmm_posterior()]
#' @examples
#' m <- hmm_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.1, 0.9)),
#'                means = c(0, 3), covariances = c(1, 1))
#' sim <- simulate(m, 300, seed = 1)
#' plot(m, sim$x)
#' plot(m, sim$x, window = 50, from = 101)
#' plot(m, what = "transitions")
#' fit <- hmm_fit(sim$x, k = 2, seed = 1)
#' plot(fit, what = "trace")
#' plot(hmm_fit(sim$x, k = 1:3, seed = 1), what = "ICL")
#' @export
plot.quorvel_hmm <- function(x, data, lengths, variable = seq_len(min(x$p, 3L)),
                             what = c("data", "transitions", "trace", "BIC", "ICL"), window = 100L, from = 1L,
                             main = NULL, ...) {
  what <- check_choice(what, c("data", "transitions", "trace", "BIC", "ICL"), "what")
  if (what == "trace") return(plot_trace(x, "Baum-Welch", main, ...))
  if (what %in% .qv_criteria) {
    gmm_plot_bic(x, main, ..., criterion = what, unit = "states", fitter = "hmm_fit")
    return(invisible(x))
  }
  K <- x$k
  cols <- qv_palette(K)
  if (what == "transitions") {
    hmm_transition_map(x$transitions, cols,
                       main = if (is.null(main)) "Transition probabilities" else main, cex = 1.2)
    return(invisible(x))
  }
  if (missing(data)) {
    data <- hmm_training_data(x, parent.frame())
    if (missing(lengths)) lengths <- x$lengths
  }
  X <- quiet_missing(hmm_newdata(x, data, "data"))
  if (missing(lengths)) lengths <- nrow(X)
  lengths <- check_lengths(lengths, nrow(X), data_arg = "data")
  vars <- colnames(x$means)
  v <- if (is.character(variable)) match(variable, vars) else variable
  if (!length(v) || anyNA(v) || !is.numeric(v) || !all(v %in% seq_len(x$p)) || anyDuplicated(v)) {
    qv_input_error(sprintf("`variable` must name one column out of %d, or several different ones", x$p), "variable")
  }
  v <- as.integer(v)
  N <- nrow(X)
  if (!is.numeric(window) || length(window) != 1L || is.na(window) || window < 2) {
    qv_input_error("`window` must be one number of steps, at least 2 (Inf for all)", "window")
  }
  from <- check_whole(from, "from", lower = 1, upper = N)
  to <- as.integer(min(N, from + min(window, N) - 1))
  steps <- from:to

  states <- quiet_missing(hmm_decode(x, X, lengths))
  post <- quiet_missing(hmm_posterior(x, X, lengths))$posterior
  breaks <- cumsum(lengths)[-length(lengths)] + 0.5
  breaks <- breaks[breaks > from & breaks < to]
  # An NA at each boundary breaks the connecting line between sequences.
  line_t <- c(steps, breaks)
  ord <- order(line_t)

  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  nv <- length(v)
  # Left: the variables, then the posteriors; right: the transition map over the
  # variable rows and the legend beside the posteriors.
  graphics::layout(cbind(seq_len(nv + 1L), c(rep(nv + 2L, nv), nv + 3L)),
                   widths = c(4, 1.35), heights = c(rep(2.2, nv), 1.7))
  xlim <- c(from - 0.5, to + 0.5)
  title <- if (is.null(main)) {
    sprintf("Hidden Markov model, %d states%s: steps %d to %d of %d", K,
            if (is_mixture_hmm(x)) sprintf(" (mixtures of %d components)", x$components) else "", from, to, N)
  } else main
  for (i in seq_len(nv)) {
    j <- v[i]
    graphics::par(mar = c(0.6, 4.5, if (i == 1L) 3.2 else 0.6, 0.8), mgp = c(2.6, 0.8, 0))
    y <- X[steps, j]
    graphics::plot(steps, y, type = "n", xlim = xlim, xaxs = "i", xaxt = "n", xlab = "", ylab = vars[j],
                   ylim = range(y, x$means[, j], x$mixture$means[, j], na.rm = TRUE), main = if (i == 1L) title else "", ...)
    graphics::axis(1, labels = FALSE)
    graphics::lines(line_t[ord], c(y, rep(NA_real_, length(breaks)))[ord], col = "grey75")
    graphics::abline(h = x$means[, j], col = cols, lty = 2, lwd = 1.5)
    plot_mixture_components(x, j, cols)
    graphics::points(steps, y, col = cols[states[steps]], pch = 19, cex = 0.8)
    # A step whose value is missing: a rug mark at its time, in its decoded state's colour.
    gap <- is.na(y)
    if (any(gap)) {
      graphics::rug(steps[gap], side = 1, col = cols[states[steps[gap]]], lwd = 1.5, ticksize = 0.06)
      graphics::mtext("rug: value missing at that step", side = 3, line = -1.1, adj = 0.99, cex = 0.7, col = "grey30")
    }
    if (length(breaks)) graphics::abline(v = breaks, lty = 3, col = "grey30")
  }
  graphics::par(mar = c(4, 4.5, 1.6, 0.8))
  graphics::plot(NA, xlim = xlim, ylim = c(0, 1), xaxs = "i", yaxs = "i", xlab = "time step", ylab = "posterior",
                 las = 1)
  graphics::mtext("state posteriors given the whole sequence, stacked to 1 at each step", side = 3, line = 0.3,
                  cex = 0.75, col = "grey30")
  # One bar per step, the states stacked in order: a certain step is one colour, an uncertain one split.
  lower <- rep(0, length(steps))
  for (k in seq_len(K)) {
    upper <- lower + post[steps, k]
    graphics::rect(steps - 0.5, lower, steps + 0.5, upper, col = cols[k], border = NA)
    lower <- upper
  }
  if (length(breaks)) graphics::abline(v = breaks, lty = 3, col = "grey30")

  graphics::par(mar = c(4, 3.6, 4.5, 1), pty = "s")
  hmm_transition_map(x$transitions, cols, main = "Transitions")
  graphics::par(mar = c(0, 0, 0, 0), pty = "m")
  graphics::plot.new()
  mix <- is_mixture_hmm(x)
  graphics::legend("center", c(hmm_state_key(states[steps], K), "state mean", if (mix) "component mean"),
                   col = c(cols, "grey40", if (mix) "grey40"), pch = c(rep(19, K), NA, if (mix) NA),
                   lty = c(rep(1, K), 2, if (mix) 3), lwd = 1.8,
                   bty = "n", title = sprintf("Viterbi state, steps %d to %d", from, to), cex = 0.95)
  invisible(x)
}

# The key of each state: how many of the drawn steps it holds.
hmm_state_key <- function(drawn, K) {
  sprintf("state %d (%d of %d steps)", seq_len(K), tabulate(drawn, K), length(drawn))
}

# The K x K transition matrix as a heat map: row "from" (top to bottom),
# column "to", each cell shaded by its probability with the probability in it.
hmm_transition_map <- function(A, cols, main, cex = 1) {
  K <- nrow(A)
  A <- matrix(A, K, K)
  shades <- grDevices::hcl.colors(100, "Blues 3", rev = TRUE)
  graphics::image(seq_len(K), seq_len(K), t(A)[, K:1, drop = FALSE], zlim = c(0, 1), col = shades,
                  breaks = seq(0, 1, length.out = 101), axes = FALSE, xlab = "", ylab = "", main = main,
                  cex.main = cex)
  graphics::box(col = "grey60")
  for (k in seq_len(K)) {
    graphics::axis(1, at = k, labels = k, col.axis = cols[k], font = 2, tick = FALSE, line = -0.6, cex.axis = cex)
    graphics::axis(2, at = K - k + 1, labels = k, col.axis = cols[k], font = 2, tick = FALSE, las = 1,
                   line = -0.6, cex.axis = cex)
  }
  graphics::mtext("to", side = 1, line = 1.6, cex = 0.8 * cex)
  graphics::mtext("from", side = 2, line = 1.6, cex = 0.8 * cex)
  size <- cex * if (K <= 4L) 1.1 else max(0.45, 4.4 / K)
  for (i in seq_len(K)) for (j in seq_len(K)) {
    graphics::text(j, K - i + 1, formatC(A[i, j], format = "f", digits = 2), cex = size,
                   col = if (A[i, j] > 0.55) "white" else "black")
  }
}

# plot(fit, what = "trace"): the log-likelihood of each iteration's parameters,
# the training one above and, with validation, the validation one below. The
# kept iteration is marked; a fallen validation value, which the fit rolled
# back from, is drawn open.
plot_trace <- function(x, method, main = NULL, ...) {
  tr <- x$trace
  if (is.null(tr)) {
    qv_input_error("`x` was given by its parameters, so it has no iterations to draw; fit one for `what = \"trace\"`", "what")
  }
  has_val <- "validation" %in% names(tr)
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  if (has_val) graphics::layout(matrix(1:2, 2))
  graphics::par(mar = c(if (has_val) 2.5 else 4.5, 4.5, 3.5, 1), mgp = c(2.6, 0.8, 0))
  kept <- x$iterations
  what <- if (x$stop_reason %in% names(qv_stop_text)) qv_stop_text[[x$stop_reason]] else x$stop_reason
  one <- function(it, ll, ylab, xlab, title) {
    ok <- is.finite(ll)
    graphics::plot(it[ok], ll[ok], type = "n", xlab = xlab, ylab = ylab, xlim = range(it), main = title, ...)
    graphics::abline(v = kept, lty = 2, col = "grey40")
    graphics::lines(it[ok], ll[ok], lwd = 1.5)
    before <- which(it < kept & ok)
    graphics::points(it[before], ll[before], pch = 19, cex = 0.7)
    at <- which(it == kept & ok)
    if (length(at)) graphics::points(it[at], ll[at], pch = 19, cex = 1.4, col = "#d95f02")
    past <- which(it > kept & ok)
    if (length(past)) graphics::points(it[past], ll[past], pch = 21, bg = "white", cex = 1.4, col = "#d95f02", lwd = 2)
  }
  title <- if (is.null(main)) sprintf("%s log-likelihood by iteration\n%s after %d", method, what, kept) else main
  one(tr$iteration, tr$loglik, "training log-likelihood", if (has_val) "" else "iteration (updates)", title)
  key <- c("kept parameters", if (has_val) "rolled back from")
  path <- along_lines(tr$iteration, tr$loglik)
  spot <- legend_corner(path$x, path$y, key, pch = 19, pt.cex = 1.4, inset = 0.02,
                        corners = c("bottomright", "topleft", "bottomleft", "topright"))
  graphics::legend(spot, key, pch = c(19, if (has_val) 1), col = "#d95f02", pt.cex = 1.4, pt.lwd = 2,
                   bg = "white", box.col = "grey70", inset = 0.02)
  if (has_val) {
    graphics::par(mar = c(4.5, 4.5, 1, 1))
    one(tr$iteration, tr$validation, "validation log-likelihood", "iteration (updates)", NULL)
  }
  invisible(x)
}
