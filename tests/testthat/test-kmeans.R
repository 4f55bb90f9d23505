# The k-means starts of mixtures and HMMs: the package's native k-means++ and
# Lloyd iterations against a plain-R version of the same steps, the clusters
# they find, their threads and seeds, and the time a fit reports for them.

# k-means++ from the uniforms u, then Lloyd updates until no label changes,
# the move falls to tol times the mean column variance, or max_iter: every sum
# left to right in double precision, as the native code takes them (R's own
# sum() and cumsum() accumulate in long double, so they are not used).
plain_kmeans <- function(x, K, u, tol = 0, max_iter = 100L) {
  N <- nrow(x); p <- ncol(x)
  add <- function(v) Reduce(`+`, v, accumulate = TRUE)
  dist_to <- function(cen) { d <- numeric(N); for (j in seq_len(p)) d <- d + (x[, j] - cen[j])^2; d }
  centers <- matrix(0, K, p)
  centers[1, ] <- x[min(floor(u[1] * N), N - 1) + 1, ]
  D <- dist_to(centers[1, ])
  for (m in seq_len(K)[-1]) {
    run <- add(D)
    pick <- which(run > u[m] * run[N])[1]
    if (is.na(pick)) pick <- max(which(D > 0))
    centers[m, ] <- x[pick, ]
    D <- pmin(D, dist_to(centers[m, ]))
  }
  nearest <- function() {
    best <- dist_to(centers[1, ]); lab <- rep(1L, N)
    for (k in seq_len(K)[-1]) { d <- dist_to(centers[k, ]); closer <- d < best; best[closer] <- d[closer]; lab[closer] <- k }
    lab
  }
  lab <- nearest()
  means <- vapply(seq_len(p), function(j) { m <- add(x[, j])[N] / N; add((x[, j] - m)^2)[N] / N }, 0)
  limit <- if (tol > 0) tol * (add(means)[p] / p) else 0
  it <- 0L
  while (it < max_iter) {
    old <- centers
    for (k in seq_len(K)) {
      in_k <- lab == k
      if (any(in_k)) for (j in seq_len(p)) centers[k, j] <- add(x[in_k, j])[sum(in_k)] / sum(in_k)
    }
    move <- add(as.vector(t((centers - old)^2)))[K * p]
    it <- it + 1L
    new <- nearest()
    changed <- any(new != lab)
    lab <- new
    if (!changed || move <= limit) break
  }
  list(labels = lab, centers = centers, iterations = it)
}

blobs <- function(n, centers, sd, seed) {
  set.seed(seed)
  truth <- sample(nrow(centers), n, replace = TRUE)
  list(x = centers[truth, , drop = FALSE] + matrix(rnorm(n * ncol(centers), sd = sd), n), truth = truth)
}

test_that("the native k-means takes the plain-R steps from the same seeds, bit for bit", {
  d <- blobs(700, rbind(c(0, 0, 0), c(2, 1, 0), c(0, 2, 2), c(3, 3, 1), c(-2, 1, 3)), sd = 0.9, seed = 3)
  for (case in list(list(K = 5L, tol = 0, seed = 1), list(K = 5L, tol = 1e-4, seed = 2),
                    list(K = 8L, tol = 0, seed = 3), list(K = 2L, tol = 0, seed = 4))) {
    set.seed(case$seed)
    got <- quorvel:::qv_kmeans(d$x, case$K, tol = case$tol)
    set.seed(case$seed)
    want <- plain_kmeans(d$x, case$K, runif(case$K), tol = case$tol)
    label <- sprintf("K = %d, tol = %g", case$K, case$tol)
    expect_identical(got$status, 0L, label = label)
    expect_identical(got$labels, want$labels, label = label)
    expect_identical(got$centers, want$centers, label = label)
    expect_identical(got$iterations, want$iterations, label = label)
  }
  # What the fits start from: the same labels after set.seed(seed).
  set.seed(7)
  labels <- quorvel:::kmeans_labels(d$x, 5L)
  set.seed(7)
  expect_identical(labels, plain_kmeans(d$x, 5L, runif(5), tol = 1e-4)$labels)
})

test_that("ties between centres go to the first, at every count of centres and of points", {
  # Integer data: the seeded centres are data points, so many distances tie
  # exactly; the sizes leave every path's last points and last centres over.
  set.seed(11)
  x <- matrix(sample(0:2, 3 * 203, replace = TRUE), 203, 3)
  for (K in c(2L, 3L, 5L, 6L, 7L, 9L)) {
    for (max_iter in c(0L, 3L)) {
      set.seed(K)
      got <- quorvel:::qv_kmeans(x, K, tol = 0, max_iter = max_iter)
      set.seed(K)
      want <- plain_kmeans(x, K, runif(K), tol = 0, max_iter = max_iter)
      label <- sprintf("K = %d, max_iter = %d", K, max_iter)
      expect_identical(got$labels, want$labels, label = label)
      expect_identical(got$centers, want$centers, label = label)
    }
  }
})

test_that("the k-means and its clusters' training in one call give what the two calls give", {
  d <- blobs(3001, rbind(c(0, 0, 0, 0), c(3, 1, 0, 2), c(0, 3, 3, 0), c(3, 3, 1, 1)), sd = 1, seed = 8)
  for (case in list(list(K = 2L, threads = 1L, shrinkage = 0), list(K = 3L, threads = 3L, shrinkage = 0),
                    list(K = 6L, threads = 1L, shrinkage = 0.1))) {
    label <- sprintf("K = %d", case$K)
    need <- quorvel:::.qv_family_table$full$rows(case$K, 4L, case$shrinkage)$each
    set.seed(case$K)
    both <- quorvel:::qv_kmeans_clusters(d$x, case$K, need, case$shrinkage, threads = case$threads)
    set.seed(case$K)
    km <- quorvel:::qv_kmeans(d$x, case$K, threads = case$threads)
    expect_identical(both$labels, km$labels, label = label)
    expect_identical(both$iterations, km$iterations, label = label)
    expect_identical(both$qda, quorvel:::qv_qda_train(d$x, km$labels, case$K, case$shrinkage, threads = case$threads),
                     label = label)
    # The same stream afterwards: one draw of K uniforms either way.
    expect_identical(runif(1), {set.seed(case$K); runif(case$K); runif(1)}, label = label)
  }
  # A cluster below what the full family needs: no training, the caller decides.
  set.seed(2)
  expect_null(quorvel:::qv_kmeans_clusters(d$x, 3L, 3000L, 0)$qda)
  # A k-means that cannot start is the input error of kmeans_labels().
  x <- cbind(rep(1:2, 10), rep(c(5, 7), 10))
  expect_input_error(quorvel:::kmeans_clusters(x, 3L, 0), "`k` = 3: k-means could not start (fewer than 3 distinct points)")
})

test_that("a fit's small tables are the data frames data.frame() makes", {
  cases <- list(list(a = 1:3, b = c("x", "y", "z"), c = c(TRUE, NA, FALSE), d = c(0.5, NA, -Inf)),
                list(a = integer(0), b = character(0)),
                list(a = c(u = 1, v = 2), b = 3:4),  # named: its names become row names
                list(a = factor(c("p", "q")), b = 1:2))
  for (cols in cases) {
    expect_identical(do.call(quorvel:::qv_frame, cols), do.call(data.frame, c(cols, stringsAsFactors = FALSE)))
  }
})

test_that("well-separated clusters come back whole, and a mixture fit finds them", {
  centers <- rbind(c(0, 0), c(12, 0), c(0, 12), c(12, 12), c(6, 24))
  d <- blobs(2000, centers, sd = 1, seed = 5)
  fit <- gmm_fit(d$x, k = 5, seed = 2)
  expect_identical(fit$stop_reason, "converged")
  # One fitted component per true cluster, each holding all of its points.
  tab <- table(fit$classification, d$truth)
  expect_true(all(rowSums(tab > 0) == 1L) && all(colSums(tab > 0) == 1L))
  expect_lt(max(abs(fit$means[order(fit$means[, 2], fit$means[, 1]), ] -
                      centers[order(centers[, 2], centers[, 1]), ])), 0.2)
})

test_that("k-means starts warn of nothing, have the same bits on any thread count and follow the seed", {
  # Enough points that seven threads get seven workers (each takes about 2^20 coordinates of a pass).
  d <- blobs(400000, rbind(c(0, 0, 0), c(1.5, 0, 0), c(0, 1.5, 0), c(0, 0, 1.5), c(1, 1, 1), c(-1, 1, 0), c(2, 2, 2)),
             sd = 1, seed = 9)
  set.seed(1)
  one <- quorvel:::qv_kmeans(d$x, 7L, max_iter = 8L, threads = 1L)
  for (threads in c(2L, 3L, 7L)) {
    set.seed(1)
    expect_identical(quorvel:::qv_kmeans(d$x, 7L, max_iter = 8L, threads = threads), one,
                     label = sprintf("%d threads", threads))
  }
  # A crowded k-means problem on many points: the one warning is the cap's,
  # which the caller asked for; the starts add none.
  warned <- list()
  withCallingHandlers(gmm_fit(d$x[1:100000, ], k = 7, seed = 3, control = quorvel_control(max_iter = 2, tol = 0, min_iter = 0),
                              verbose = 0),
                      warning = function(w) { warned[[length(warned) + 1L]] <<- w; invokeRestart("muffleWarning") })
  expect_length(warned, 1L)
  expect_s3_class(warned[[1]], "quorvel_convergence_warning")
  # The same seed, the same start: an HMM from the labels the seed gives equals the seeded fit.
  m <- hmm_model(rep(1 / 3, 3), matrix(c(0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.1, 0.1, 0.8), 3),
                 means = rbind(c(0, 0), c(4, 0), c(0, 4)), covariances = array(diag(2), c(2, 2, 3)))
  x <- simulate(m, 400, seed = 21)$x
  set.seed(4)
  labels <- quorvel:::kmeans_labels(x, 3L, "states")
  a <- hmm_fit(x, k = 3, seed = 4)
  b <- hmm_fit(x, init = labels)
  expect_identical(comparable_fit(b)[c("means", "covariances", "transitions", "loglik")],
                   comparable_fit(a)[c("means", "covariances", "transitions", "loglik")])
})

test_that("too few distinct points for k is the input error it always was", {
  x <- cbind(rep(1:2, 10), rep(c(5, 7), 10))
  expect_input_error(quorvel:::kmeans_labels(x, 3L), "`k` = 3: k-means could not start (fewer than 3 distinct points)")
})

test_that("a fit reports the time of its starts beside that of its iterations", {
  fit <- gmm_fit(faithful, k = 1:3, seed = 1)
  expect_named(fit$timing, c("starts", "iterations"))
  expect_true(all(fit$timing >= 0))
  expect_output(print(summary(fit)), "Time: starts [0-9.]+ s, iterations [0-9.]+ s")
  h <- hmm_fit(as.matrix(faithful), k = 2, seed = 1)
  expect_named(h$timing, c("starts", "iterations"))
  expect_output(print(summary(h)), "Time: starts [0-9.]+ s, iterations [0-9.]+ s")
})
