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

#' Plot a Gaussian mixture over its data
#'
#' For one dimension, a histogram of the data with the mixture density and the
#' weighted component densities; for two or more, a scatter of two chosen
#' dimensions coloured by most responsible component, with each component's
#' 95% ellipse.
#'
#' @param x A `quorvel_gmm`.
#' @param data The observations to draw (by default the training data, found
#'   again from the call).
#' @param dims The two dimensions to draw, by number or name.
#' @param main,... Title and further arguments to [graphics::plot()].
#' @param what `"data"` (the above) or `"trace"`: the training (and
#'   validation) log-likelihood of each iteration, the kept one marked.
#' @return `x`, invisibly.
#' @examples
#' fit <- gmm_fit(faithful, k = 2, seed = 1)
#' plot(fit, faithful)
#' plot(fit, what = "trace")
#' @export
plot.quorvel_gmm <- function(x, data, dims = c(1L, 2L), main = NULL, what = c("data", "trace"), ...) {
  if (check_choice(what, c("data", "trace"), "what") == "trace") return(plot_trace(x, "EM", main, ...))
  if (missing(data)) data <- eval(x$call$x, parent.frame())
  X <- gmm_newdata(x, data)
  vars <- colnames(x$means)
  K <- x$k
  cols <- qv_palette(K)
  if (x$p == 1L) {
    grid <- seq(min(X), max(X), length.out = 400)
    gx <- matrix(grid, ncol = 1L)
    r <- qv_gmm_resp(gx, unname(x$weights), unname(x$means), unname(x$covariances))
    mix <- exp(r$logdens)
    comp <- r$resp * mix
    h <- graphics::hist(X[, 1], breaks = "FD", plot = FALSE)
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
    cls <- predict(x, X, type = "class")
    xy <- X[, dims, drop = FALSE]
    ells <- lapply(seq_len(K), function(k)
      ellipse_points(x$means[k, dims], x$covariances[dims, dims, k]))
    rng <- apply(rbind(xy, do.call(rbind, ells)), 2, range)
    graphics::plot(xy, col = ifelse(is.na(cls), "grey50", cols[cls]), pch = 19, cex = 0.6,
                   xlim = rng[, 1], ylim = rng[, 2], xlab = vars[dims[1]], ylab = vars[dims[2]],
                   main = if (is.null(main)) sprintf("Gaussian mixture, %d components (95%% ellipses)", K) else main,
                   ...)
    for (k in seq_len(K)) {
      graphics::lines(ells[[k]], col = cols[k], lwd = 2)
      graphics::points(x$means[k, dims[1]], x$means[k, dims[2]], pch = 3, cex = 1.6, lwd = 2.5, col = cols[k])
    }
    graphics::legend("topleft", sprintf("component %d (weight %.2f)", seq_len(K), x$weights),
                     col = cols, pch = 19, bg = "white", box.col = "grey70", inset = 0.01)
  }
  invisible(x)
}

#' Plot a discriminant model's decision regions
#'
#' A scatter of two dimensions coloured by class over the decision regions
#' predicted on a grid; the other dimensions are held at their mean over the
#' classes, weighted by the priors.
#'
#' @param x A `quorvel_lda` or `quorvel_qda`.
#' @param data Observations to draw: a data frame (for a formula fit, with the
#'   class column) or a matrix; by default the training data.
#' @param dims The two dimensions to draw, by number or name.
#' @param grid Grid points along each axis.
#' @param main,... Title and further arguments to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' fit <- qda_fit(Species ~ ., iris)
#' plot(fit, iris, dims = c("Petal.Length", "Petal.Width"))
#' @export
plot.quorvel_qda <- function(x, data, dims = c(1L, 2L), grid = 200L, main = NULL, ...) {
  if (missing(data)) data <- da_training_data(x)
  X <- da_newdata(x, data)
  vars <- colnames(x$means)
  if (x$p < 2L) qv_input_error("a decision-region plot needs at least two variables", "x")
  dims <- resolve_dims(dims, x$p, vars)
  K <- length(x$lev)
  cols <- qv_palette(K)
  truth <- NULL
  if (!is.null(x$terms) && is.data.frame(data)) {
    resp <- all.vars(x$terms)[attr(x$terms, "response")]
    if (resp %in% names(data)) truth <- factor(data[[resp]], levels = x$lev)
  }
  if (is.null(truth)) truth <- predict(x, X, type = "class")
  gx <- seq(min(X[, dims[1]]), max(X[, dims[1]]), length.out = grid)
  gy <- seq(min(X[, dims[2]]), max(X[, dims[2]]), length.out = grid)
  centre <- colSums(x$means * x$prior)
  G <- matrix(centre, nrow = grid * grid, ncol = x$p, byrow = TRUE, dimnames = list(NULL, vars))
  G[, dims[1]] <- rep(gx, times = grid)
  G[, dims[2]] <- rep(gy, each = grid)
  region <- as.integer(predict(x, G, type = "class"))
  method <- if (inherits(x, "quorvel_lda")) "LDA" else "QDA"
  graphics::plot(X[, dims], type = "n", xlab = vars[dims[1]], ylab = vars[dims[2]],
                 main = if (is.null(main)) sprintf("%s decision regions", method) else main, ...)
  graphics::image(gx, gy, matrix(region, grid, grid), add = TRUE, breaks = seq(0.5, K + 0.5),
                  col = grDevices::adjustcolor(cols, alpha.f = 0.25), useRaster = TRUE)
  graphics::points(X[, dims], col = cols[as.integer(truth)], pch = 19, cex = 0.7)
  graphics::legend("topleft", x$lev, col = cols, pch = 19, title = "class", bg = "white", box.col = "grey70",
                   inset = 0.01)
  invisible(x)
}

#' @rdname plot.quorvel_qda
#' @export
plot.quorvel_lda <- plot.quorvel_qda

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
  graphics::legend("right", c("kept parameters", if (has_val) "rolled back from"),
                   pch = c(19, if (has_val) 1), col = "#d95f02", pt.cex = 1.4, pt.lwd = 2, bty = "n")
  if (has_val) {
    graphics::par(mar = c(4.5, 4.5, 1, 1))
    one(tr$iteration, tr$validation, "validation log-likelihood", "iteration (updates)", NULL)
  }
  invisible(x)
}
