# Draws from a Gaussian mixture.

#' Simulate a Gaussian mixture
#'
#' Draws `nsim` observations: each one's component from the weights, then its
#' value from that component's normal distribution (the mean plus standard
#' normal draws times the Cholesky factor of the covariance, from the
#' library). The components are drawn first, all of them, then the normal
#' draws, row after row.
#'
#' @param object A `quorvel_gmm`.
#' @param nsim The number of observations.
#' @param seed Optional seed for R's random number generator. As for
#'   [stats::simulate()], the caller's random stream is put back afterwards.
#' @param ... Unused; anything given is named in a warning.
#' @return A list with `x` (an nsim x p matrix) and `components` (integers
#'   1..K), with attribute `"seed"` as [simulate.quorvel_hmm()] records it.
#' @seealso [gmm_model()], [gmm_fit()], [quorvel_bootstrap()]
#' @examples
#' m <- gmm_model(c(0.3, 0.7), rbind(c(0, 0), c(3, 3)), array(diag(2), c(2, 2, 2)))
#' sim <- simulate(m, 5, seed = 1)
#' sim$components
#' @export
simulate.quorvel_gmm <- function(object, nsim, seed = NULL, ...) {
  warn_unused_dots("simulate", ...)
  if (missing(nsim)) qv_input_error("`nsim` is missing: give the number of observations to draw", "nsim")
  nsim <- check_whole(nsim, "nsim", lower = 1, upper = .qv_int_max)
  rng <- qv_simulation_seed(seed)
  if (!is.null(seed)) on.exit(restore_rng(rng$caller))
  K <- object$k; p <- object$p
  comp <- sample.int(K, nsim, replace = TRUE, prob = unname(object$weights))
  z <- matrix(stats::rnorm(nsim * p), nsim, p)
  x <- matrix(0, nsim, p, dimnames = list(NULL, colnames(object$means)))
  for (k in seq_len(K)) {
    rows <- which(comp == k)
    if (!length(rows)) next
    R <- qv_chol_factor(matrix(object$covariances[, , k], p, p))
    x[rows, ] <- qv_affine_rows(z[rows, , drop = FALSE], R, unname(object$means[k, ]))
  }
  structure(list(x = x, components = comp), seed = rng$seed)
}
