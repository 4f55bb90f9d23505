# The R package's library and the CMake library give the same bits on the same calls.

same_bits <- function(a, b) identical(a, b, num.eq = FALSE)

test_that("every host entry returns identical bits from both builds", {
  lib <- cmake_library()
  skip_if(is.null(lib), "QUORVEL_CMAKE_LIB does not name a CMake build")
  dll <- dyn.load(lib)
  on.exit(dyn.unload(lib))
  other <- dll[["name"]]
  both <- function(name, ...) {
    list(.C(name, ..., NAOK = TRUE, PACKAGE = "quorvel"), .C(name, ..., NAOK = TRUE, PACKAGE = other))
  }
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
