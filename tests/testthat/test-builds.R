# The R package's library and the CMake library give the same bits on the same calls.

same_bits <- function(a, b) identical(a, b, num.eq = FALSE)

# The LAPACK files a shared object loads, as the dynamic linker resolves them
# here; NULL where ldd cannot tell (not Linux). A plain libblas is left out: R
# itself loads one, so the package lists it whichever LAPACK it calls.
lapack_files <- function(so) {
  out <- tryCatch(suppressWarnings(system2("ldd", shQuote(so), stdout = TRUE, stderr = FALSE)),
                  error = function(e) NULL)
  if (is.null(out) || !is.null(attr(out, "status"))) return(NULL)
  paths <- sub("^\\s*\\S+ => (\\S+) .*$", "\\1", grep(" => /", out, value = TRUE))
  paths <- unique(normalizePath(paths))
  sort(paths[grepl("lapack|openblas|mkl|blis|atlas|flexiblas", basename(paths), ignore.case = TRUE)])
}

# A caller of one entry in both builds, returning the two results; otherwise
# why the builds cannot be compared. Bits are promised for one LAPACK only: a
# CMake build that found another one (OpenBLAS, say, where R's -llapack is the
# reference) agrees with the package to rounding, not bit for bit.
both_builds <- function() {
  lib <- cmake_library()
  if (is.null(lib)) return("QUORVEL_CMAKE_LIB does not name a CMake build")
  mine <- lapack_files(getLoadedDLLs()[["quorvel"]][["path"]])
  theirs <- lapack_files(lib)
  if (!identical(mine, theirs)) {
    return(sprintf("the CMake build loads %s, the package %s", paste(theirs, collapse = " "),
                   paste(mine, collapse = " ")))
  }
  other <- dyn.load(lib)[["name"]]
  function(name, ...) {
    list(.C(name, ..., NAOK = TRUE, PACKAGE = "quorvel"), .C(name, ..., NAOK = TRUE, PACKAGE = other))
  }
}

test_that("every host entry returns identical bits from both builds", {
  both <- both_builds()
  skip_if(is.character(both), both)
  X <- as.matrix(iris[, 1:4]); N <- 150L; p <- 4L; K <- 3L; y <- as.integer(iris$Species)
  tr <- both("QDAtrain", X, y, N, p, K, 0.05, 0L, double(K), double(K * p), double(K * p * p),
             double(K * p * p), double(K), integer(1), integer(1))
  expect_true(same_bits(tr[[1]], tr[[2]]))
  m <- tr[[1]]
  te <- both("QDAtest", X, m[[9]], m[[11]], m[[12]], N, p, K, integer(N))
  expect_true(same_bits(te[[1]], te[[2]]))
  ld <- both("LDAtrain", X, y, N, p, K, 0, 0L, double(K), double(K * p), double(p * p),
             double(K * (p + 1)), integer(1))
  expect_true(same_bits(ld[[1]], ld[[2]]))
  rs <- both("GMMrespR", X, m[[9]], m[[10]], c(1, 2, 3), N, p, K, double(N * K), double(N),
             integer(1), integer(N))
  expect_true(same_bits(rs[[1]], rs[[2]]))
  em <- both("GMMlearnR", X, X[1:30, ], N, 30L, K, p, m[[9]], m[[10]], m[[8]], 0.01, 1e-8, Inf,
             2L, 25L, 0L, double(K), double(K * p), double(K * p * p), integer(1))
  expect_true(same_bits(em[[1]], em[[2]]))
})

test_that("larger shapes and the HMM entries return identical bits from both builds", {
  both <- both_builds()
  skip_if(is.character(both), both)
  set.seed(20)
  # Odd sizes leave partial blocks of points, columns and states.
  for (shape in list(c(N = 1003, p = 9, K = 5), c(N = 257, p = 1, K = 1), c(N = 515, p = 3, K = 16))) {
    N <- as.integer(shape[["N"]]); p <- as.integer(shape[["p"]]); K <- as.integer(shape[["K"]])
    X <- matrix(rnorm(N * p), N, p) + rep(seq_len(N) %% 3, p)
    mu <- X[seq_len(K) * 3L, , drop = FALSE]
    sigma <- array(0, c(K, p, p))
    for (k in seq_len(K)) sigma[k, , ] <- crossprod(matrix(rnorm(p * p), p)) / p + diag(2, p)
    A <- matrix(runif(K * K), K) + diag(3, K); A <- A / rowSums(A)
    pi <- rep(1 / K, K)
    y <- as.integer(rep_len(seq_len(K), N))
    tr <- both("QDAtrain", X, y, N, p, K, 0.05, 0L, double(K), double(K * p), double(K * p * p),
               double(K * p * p), double(K), integer(1), integer(1))
    expect_true(same_bits(tr[[1]], tr[[2]]))
    m <- tr[[1]]
    te <- both("QDAtest", X, m[[9]], m[[11]], m[[12]], N, p, K, integer(N))
    expect_true(same_bits(te[[1]], te[[2]]))
    ld <- both("LDAtrain", X, y, N, p, K, 0.1, 0L, double(K), double(K * p), double(p * p),
               double(K * (p + 1)), integer(1))
    expect_true(same_bits(ld[[1]], ld[[2]]))
    rs <- both("GMMrespR", X, mu, sigma, pi, N, p, K, double(N * K), double(N), integer(1), integer(N))
    expect_true(same_bits(rs[[1]], rs[[2]]))
    em <- both("GMMlearnR", X, X[1:31, , drop = FALSE], N, 31L, K, p, mu, sigma, pi, 0.01, 0, Inf,
               2L, 4L, 0L, double(K), double(K * p), double(K * p * p), integer(1))
    expect_true(same_bits(em[[1]], em[[2]]))
    ob <- both("HMMobsR", X, pi, A, mu, sigma, N, K, p, double(N * K), integer(1), integer(1))
    expect_true(same_bits(ob[[1]], ob[[2]]))
    fb <- both("HMMfwbkR", X, pi, A, mu, sigma, N, K, p, double(N * K), double(N * K), double(N),
               double(N * K), double((N - 1) * K * K), integer(1))
    expect_true(same_bits(fb[[1]], fb[[2]]))
    len <- as.integer(c(N - 200L, 1L, 199L))
    # .C cannot pass a null pointer: no validation sequences is a count of 0.
    for (nval in c(0L, 2L)) {
      bw <- both("HMMlearnR", X, X[1:40, , drop = FALSE], 3L, nval, len, c(15L, 25L), K, p,
                 pi, A, mu, sigma, 0, Inf, 0L, 3L, 0L, double(K), double(K * K), double(K * p),
                 double(K * p * p), integer(1))
      expect_true(same_bits(bw[[1]], bw[[2]]))
    }
  }
})
