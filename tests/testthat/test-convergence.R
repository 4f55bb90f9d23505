# Every fit reports its iterations, whether and why it stopped and the
# log-likelihood trace, with the exported learners' bits.

same_bits <- function(a, b) identical(a, b, num.eq = FALSE)

# The exported mixture learner from a fixed start, in the package's build and,
# when the run names one, the CMake build: the fitted weights, means and
# covariances (K x p x p) of each.
gmm_exported <- function(x, xval, st, control) {
  N <- nrow(x); p <- ncol(x); K <- length(st$weights)
  Nval <- if (is.null(xval)) 0L else nrow(xval)
  args <- list("GMMlearnR", x, if (is.null(xval)) double(0) else xval, N, Nval, K, p, st$means,
               aperm(st$covariances, c(3L, 1L, 2L)), st$weights, 0, control$tol, control$loglik_stop,
               control$min_iter, control$max_iter, 0L, pi_out = double(K), mu_out = double(K * p),
               sigma_out = double(K * p * p), status = integer(1), NAOK = TRUE)
  builds <- list(package = "quorvel")
  lib <- cmake_library()
  if (!is.null(lib)) builds$cmake <- dyn.load(lib)[["name"]]
  lapply(builds, function(pkg) do.call(.C, c(args, PACKAGE = pkg))[c("pi_out", "mu_out", "sigma_out", "status")])
}

two_start <- function() {
  list(weights = c(0.5, 0.5), means = rbind(c(2, 55), c(4.5, 80)),
       covariances = array(c(0.2, 0, 0, 40, 0.2, 0, 0, 40), c(2, 2, 2)))
}

test_that("a mixture fit at max_iter = 3 takes 3 updates, warns, and keeps the exported learner's bits", {
  # The exported routines take the C library's exp and log and LAPACK; the package does under this option.
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  x <- as.matrix(faithful)
  ctl <- quorvel_control(max_iter = 3, min_iter = 0, tol = 0)
  st <- two_start()
  expect_warning(fit <- gmm_fit(x, init = st, control = ctl), class = "quorvel_convergence_warning")
  expect_identical(fit$iterations, 3L)
  expect_false(fit$converged)
  expect_identical(fit$stop_reason, "max_iter")
  expect_identical(fit$trace$iteration, 0:3)
  # The last entry is the log-likelihood of the parameters returned.
  expect_true(same_bits(fit$trace$loglik[4], fit$loglik))
  expect_true(all(diff(fit$trace$loglik) > 0))
  K <- 2L; p <- 2L
  for (want in gmm_exported(x, NULL, st, ctl)) {
    expect_identical(want$status, 0L)
    expect_true(same_bits(unname(fit$weights), want$pi_out))
    expect_true(same_bits(unname(fit$means), matrix(want$mu_out, K, p)))
    expect_true(same_bits(unname(fit$covariances), aperm(array(want$sigma_out, c(K, p, p)), c(2L, 3L, 1L))))
  }
  expect_output(print(fit), "Stopped at max_iter without converging after 3 iterations", fixed = TRUE)
})

test_that("a converged mixture fit and a validation stop say so, and keep the exported bits", {
  x <- as.matrix(faithful)
  st <- two_start()
  ctl <- quorvel_control(tol = 1e-6, min_iter = 2)
  expect_no_warning(fit <- gmm_fit(x, init = st, control = ctl))
  expect_true(fit$converged)
  expect_identical(fit$stop_reason, "converged")
  expect_identical(nrow(fit$trace), fit$iterations + 1L)
  expect_output(print(summary(fit)), sprintf("Converged after %d iterations", fit$iterations), fixed = TRUE)

  train <- x[1:200, ]; val <- x[201:272, ]
  ctl <- quorvel_control(tol = 0, min_iter = 1, max_iter = 200)
  fv <- gmm_fit(train, init = st, validation = val, control = ctl)
  expect_identical(fv$stop_reason, "validation")
  expect_true(fv$converged)
  # The fallen validation value closes the trace; the kept parameters are the ones before it.
  n <- fv$iterations
  expect_identical(nrow(fv$trace), n + 2L)
  expect_true(is.na(fv$trace$loglik[n + 2L]))
  expect_lt(fv$trace$validation[n + 2L], fv$trace$validation[n + 1L])
  expect_true(same_bits(fv$trace$loglik[n + 1L], fv$loglik))
  for (want in gmm_exported(train, val, st, ctl)) {
    expect_true(same_bits(unname(fv$means), matrix(want$mu_out, 2L, 2L)))
    expect_true(same_bits(unname(fv$weights), want$pi_out))
  }
})

test_that("every start of n_init and every k is recorded", {
  fit <- suppressWarnings(gmm_fit(faithful, k = 1:3, n_init = 2, seed = 4))
  st <- fit$starts
  expect_identical(st$k, rep(1:3, each = 2L))
  expect_identical(st$start, rep(1:2, 3L))
  expect_true(all(st$stop_reason %in% c("converged", "max_iter", "validation", "loglik_ceiling")))
  expect_true(all(st$iterations >= 1L))
  expect_equal(max(st$loglik[st$k == fit$k]), fit$loglik)
  expect_output(print(summary(fit)), "Runs (every start, every k):", fixed = TRUE)
  # Each start keeps its own trace, ending at its own log-likelihood.
  expect_length(fit$start_traces, nrow(st))
  for (i in seq_len(nrow(st))) {
    tr <- fit$start_traces[[i]]
    expect_identical(nrow(tr), st$iterations[i] + 1L)
    expect_equal(tr$loglik[nrow(tr)], st$loglik[i])
  }
})

test_that("an HMM fit at max_iter = 3 takes 3 updates, warns, and keeps the exported learner's bits", {
  # The exported routines take the C library's exp and log; the package does under this option.
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1))
  x <- simulate(m, 250, seed = 3)$x
  st <- list(init_probs = c(0.5, 0.5), transitions = rbind(c(0.6, 0.4), c(0.4, 0.6)),
             means = matrix(c(-0.5, 2), 2), covariances = array(c(2, 2), c(1, 1, 2)))
  ctl <- quorvel_control(max_iter = 3, min_iter = 0, tol = 0)
  expect_warning(fit <- hmm_fit(x, k = 2, init = st, control = ctl), class = "quorvel_convergence_warning")
  expect_identical(fit$iterations, 3L)
  expect_false(fit$converged)
  expect_identical(fit$stop_reason, "max_iter")
  expect_identical(nrow(fit$trace), 4L)
  expect_equal(fit$trace$loglik[4], fit$loglik, tolerance = 1e-12)
  K <- 2L; p <- 1L; N <- nrow(x)
  builds <- list(package = "quorvel")
  lib <- cmake_library()
  if (!is.null(lib)) builds$cmake <- dyn.load(lib)[["name"]]
  for (pkg in builds) {
    r <- .C("HMMlearnR", x, double(0), 1L, 0L, N, integer(0), K, p, st$init_probs, st$transitions, st$means,
            aperm(st$covariances, c(3L, 1L, 2L)), 0, Inf, 0L, 3L, 0L, pi_out = double(K), A_out = double(K * K),
            mu_out = double(K * p), sigma_out = double(K * p * p), status = integer(1), NAOK = TRUE, PACKAGE = pkg)
    expect_identical(r$status, 0L)
    expect_true(same_bits(unname(fit$init_probs), r$pi_out))
    expect_true(same_bits(unname(fit$transitions), matrix(r$A_out, K, K)))
    expect_true(same_bits(unname(fit$means), matrix(r$mu_out, K, p)))
    expect_true(same_bits(as.vector(fit$covariances), r$sigma_out))
  }
  expect_output(print(fit), "Stopped at max_iter without converging after 3 iterations", fixed = TRUE)
  expect_no_warning(conv <- hmm_fit(x, k = 2, init = st))
  expect_identical(conv$stop_reason, "converged")
  expect_identical(nrow(conv$starts), 1L)
})

test_that("plot(what = \"trace\") draws a fit's trace and refuses a model given by its parameters", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  fit <- gmm_fit(faithful[1:200, ], k = 2, seed = 1, validation = faithful[201:272, ])
  expect_identical(plot(fit, what = "trace"), fit)
  m <- gmm_model(c(0.5, 0.5), rbind(c(0, 0), c(3, 3)), array(diag(2), c(2, 2, 2)))
  expect_true(is.na(m$iterations) && is.na(m$converged) && is.na(m$stop_reason))
  expect_input_error(plot(m, what = "trace"), "no iterations")
  expect_input_error(plot(fit, what = "trcae"), "`what`")
})

test_that("a fit whose log-likelihood stopped moving counts as converged at max_iter", {
  # One state: the first update gives the sample mean and covariance, and every
  # later one the same log-likelihood, so under the library's rule the gain
  # over the base iteration is exactly zero and only the cap ends the run.
  # The relative rule sees the zero change and ends it at min_iter.
  set.seed(7)
  x <- matrix(rnorm(200), 100, 2)
  relative <- hmm_fit(x, k = 1, control = quorvel_control(max_iter = 20), verbose = 0)
  expect_identical(relative$iterations, 5L)
  expect_identical(relative$stop_reason, "converged")
  ctl <- quorvel_control(max_iter = 20, rule = "library")
  expect_no_warning(fit <- hmm_fit(x, k = 1, control = ctl, verbose = 0))
  expect_identical(fit$iterations, 20L)
  expect_true(fit$converged)
  expect_identical(fit$stop_reason, "converged")
  n <- length(fit$trace$loglik)
  expect_identical(fit$trace$loglik[n], fit$trace$loglik[n - 1L])
  # A fit still climbing at the cap is not.
  expect_warning(climbing <- gmm_fit(as.matrix(faithful), init = two_start(),
                                     control = quorvel_control(max_iter = 3, min_iter = 0, tol = 0)),
                 class = "quorvel_convergence_warning")
  expect_false(climbing$converged)
})

# The first iteration t >= max(min_iter, 1) whose change is below tol * (1 + |LL_t|).
first_small_change <- function(loglik, tol, min_iter) {
  t <- seq(max(min_iter, 1L), length(loglik) - 1L)
  t[which(abs(loglik[t + 1L] - loglik[t]) < tol * (1 + abs(loglik[t + 1L])))[1]]
}

test_that("too many components: the relative rule ends the fit, the library's runs on with the exported bits", {
  # The exported routines take the C library's exp and log; the package does under this option.
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  x <- as.matrix(faithful)  # two groups, six components
  K <- 6L; p <- 2L
  st <- list(weights = rep(1 / K, K), means = x[c(1, 50, 100, 150, 200, 250), ],
             covariances = array(diag(c(0.3, 30)), c(p, p, K)))
  lib_ctl <- quorvel_control(rule = "library", max_iter = 300)
  expect_warning(lib <- gmm_fit(x, init = st, control = lib_ctl), class = "quorvel_convergence_warning")
  expect_identical(lib$stop_reason, "max_iter")
  expect_no_warning(rel <- gmm_fit(x, init = st, control = quorvel_control(max_iter = 300)))
  expect_identical(rel$stop_reason, "converged")
  # Both follow one path: the rule only says where it ends.
  expect_identical(rel$iterations, first_small_change(lib$trace$loglik, 1e-5, 5L))
  expect_lt(rel$iterations, 100L)
  expect_true(same_bits(rel$trace$loglik, lib$trace$loglik[seq_len(rel$iterations + 1L)]))
  for (want in gmm_exported(x, NULL, st, lib_ctl)) {
    expect_true(same_bits(unname(lib$means), matrix(want$mu_out, K, p)))
    expect_true(same_bits(unname(lib$weights), want$pi_out))
    expect_true(same_bits(unname(lib$covariances), aperm(array(want$sigma_out, c(K, p, p)), c(2L, 3L, 1L))))
  }
  capped <- quorvel_control(rule = "library", tol = 0, min_iter = 0, max_iter = rel$iterations)
  for (want in gmm_exported(x, NULL, st, capped)) expect_true(same_bits(unname(rel$means), matrix(want$mu_out, K, p)))

  # An HMM with five states for a two-state process, against HMMlearnR.
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1))
  y <- simulate(m, 400, seed = 3)$x
  K <- 5L; N <- nrow(y)
  hs <- list(init_probs = rep(1 / K, K), transitions = matrix(1 / K, K, K), means = matrix(c(-1, 0, 1, 2, 3), K),
             covariances = array(1, c(1, 1, K)))
  expect_warning(hl <- hmm_fit(y, k = K, init = hs, control = lib_ctl), class = "quorvel_convergence_warning")
  expect_no_warning(hr <- hmm_fit(y, k = K, init = hs, control = quorvel_control(max_iter = 300)))
  expect_identical(hr$stop_reason, "converged")
  expect_identical(hr$iterations, first_small_change(hl$trace$loglik, 1e-5, 5L))
  builds <- list(package = "quorvel")
  lib <- cmake_library()
  if (!is.null(lib)) builds$cmake <- dyn.load(lib)[["name"]]
  for (pkg in builds) {
    r <- .C("HMMlearnR", y, double(0), 1L, 0L, N, integer(0), K, 1L, hs$init_probs, hs$transitions, hs$means,
            aperm(hs$covariances, c(3L, 1L, 2L)), lib_ctl$tol, Inf, lib_ctl$min_iter, lib_ctl$max_iter, 0L,
            pi_out = double(K), A_out = double(K * K), mu_out = double(K), sigma_out = double(K), status = integer(1),
            NAOK = TRUE, PACKAGE = pkg)
    expect_true(same_bits(unname(hl$transitions), matrix(r$A_out, K, K)))
    expect_true(same_bits(unname(hl$means), matrix(r$mu_out, K, 1L)))
    expect_true(same_bits(as.vector(hl$covariances), r$sigma_out))
  }
})

test_that("quorvel_control names its rule, with each rule's default tolerance", {
  expect_identical(quorvel_control()$rule, "relative")
  expect_identical(quorvel_control()$tol, 1e-5)
  expect_identical(quorvel_control(rule = "library")$tol, 1e-6)
  expect_identical(quorvel_control(rule = "lib", tol = 1e-3)$tol, 1e-3)
  expect_input_error(quorvel_control(rule = "mclust"), "`rule` must be one of \"relative\", \"library\"")
  expect_output(print(quorvel_control(rule = "library")), "rule = library, tol = 1e-06", fixed = TRUE)
})
