# The package's own correctly rounded exp and log, and options(quorvel.math =
# "platform"), which makes the package's entries take the C library's as the
# exported routines do (whose bits the tests that call those routines compare
# under it).

fits_of_each_kind <- function(...) {
  x <- as.matrix(faithful)
  m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1))
  y <- simulate(m, 300, seed = 3)$x
  list(full = gmm_fit(x, k = 3, n_init = 2, seed = 1, ...),
       diag = gmm_fit(x, k = 3, covariance = "diag", n_init = 2, seed = 1, ...),
       tied = gmm_fit(x, k = 3, covariance = "tied", n_init = 2, seed = 1, ...),
       hmm = hmm_fit(y, k = 2, n_init = 2, seed = 2, ...),
       qda = predict(qda_fit(Species ~ ., iris), iris, type = "posterior"),
       classifier = predict(gmm_classifier(Species ~ ., iris, k = 1:2, seed = 1), iris, type = "posterior"))
}

numbers_of <- function(fit) {
  if (is.matrix(fit)) return(as.vector(fit))
  unlist(fit[intersect(c("weights", "init_probs", "transitions", "means", "covariances", "loglik"), names(fit))])
}

test_that("the package's own math and the platform's give the same fits to rounding", {
  own <- fits_of_each_kind()
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  platform <- fits_of_each_kind()
  for (name in names(own)) {
    if (!is.matrix(own[[name]])) expect_identical(own[[name]]$iterations, platform[[name]]$iterations, label = name)
    expect_equal(numbers_of(own[[name]]), numbers_of(platform[[name]]), tolerance = 1e-10, label = name)
  }
})

test_that("options(quorvel.math) other than \"own\" or \"platform\" is refused before the library runs", {
  for (bad in list("fast", 1, c("own", "platform"), NA_character_)) {
    opts <- options(quorvel.math = bad)
    err <- tryCatch(gmm_fit(faithful, k = 2, seed = 1), error = function(e) e)
    options(opts)
    expect_s3_class(err, "quorvel_input_error")
    expect_match(conditionMessage(err), "quorvel.math", fixed = TRUE)
  }
  opts <- options(quorvel.math = "own")
  on.exit(options(opts), add = TRUE)
  expect_identical(gmm_fit(faithful, k = 2, seed = 1)$means, {
    options(quorvel.math = NULL)
    gmm_fit(faithful, k = 2, seed = 1)$means
  })
})

test_that("a PSOCK cluster's workers compute with this session's math", {
  skip_on_os("windows")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  f <- function(paths) invisible(.libPaths(paths))
  environment(f) <- globalenv()
  parallel::clusterCall(cl, f, .libPaths())
  opts <- options(quorvel.math = "platform")
  on.exit(options(opts), add = TRUE)
  # Enough points and iterations that the two maths' fits differ in their last bits
  # somewhere (about one exponential in 4000 of the C library's is not correctly rounded).
  set.seed(4)
  x <- matrix(rnorm(2e4 * 2) * 3, ncol = 2)
  x[1:5000, ] <- x[1:5000, ] + 5
  fit <- function(...) gmm_fit(x, k = 3, n_init = 2, seed = 9, control = quorvel_control(max_iter = 30), ...)
  serial <- fit()
  spread <- fit(cluster = cl)
  # The workers' own option is unset (the package's own math): the fit takes this session's.
  expect_null(parallel::clusterCall(cl, getOption, "quorvel.math")[[1]])
  if (is.null(bits_across_processes())) {
    expect_identical(comparable_fit(spread), comparable_fit(serial))
  } else {
    expect_equal(spread$means, serial$means, tolerance = 1e-10)
  }
})
