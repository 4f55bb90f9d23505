# LDAtrain and QDAtrain through .C on iris and small fixtures, against R's own
# colMeans/cov/solve and MASS::lda/qda.
source("helper.R")
suppressPackageStartupMessages(library(MASS))
tol <- 1e-12  # independent computations of the same sums (R's colMeans accumulates in long double)

lda_train <- function(X, labels, K, lambda = 0, debug = 0L, prior = double(K),
                      mu = double(K * ncol(X)), sigma = double(ncol(X)^2),
                      coef = double(K * (ncol(X) + 1)), status = -1L) {
  r <- qv("LDAtrain", as.double(X), as.integer(labels), as.integer(nrow(X)), as.integer(ncol(X)),
          as.integer(K), as.double(lambda), as.integer(debug), prior = as.double(prior),
          mu = as.double(mu), sigma = as.double(sigma), coef = as.double(coef),
          status = as.integer(status))
  p <- ncol(X)
  list(prior = r$prior, mu = matrix(r$mu, K), sigma = matrix(r$sigma, p), coef = matrix(r$coef, K),
       status = r$status)
}
qda_train <- function(X, labels, K, lambda = 0, debug = 0L, prior = double(K),
                      mu = double(K * ncol(X)), sigma = double(K * ncol(X)^2),
                      sigma_inv = double(K * ncol(X)^2), score_const = double(K),
                      status = -1L, fail_class = -1L) {
  r <- qv("QDAtrain", as.double(X), as.integer(labels), as.integer(nrow(X)), as.integer(ncol(X)),
          as.integer(K), as.double(lambda), as.integer(debug), prior = as.double(prior),
          mu = as.double(mu), sigma = as.double(sigma), sigma_inv = as.double(sigma_inv),
          score_const = as.double(score_const), status = as.integer(status),
          fail_class = as.integer(fail_class))
  p <- ncol(X)
  list(prior = r$prior, mu = matrix(r$mu, K), sigma = array(r$sigma, c(K, p, p)),
       sigma_inv = array(r$sigma_inv, c(K, p, p)), score_const = r$score_const,
       status = r$status, fail_class = r$fail_class, raw = r)
}
qda_test <- function(X, m) {
  qv("QDAtest", as.double(X), as.double(m$mu), as.double(m$sigma_inv), as.double(m$score_const),
     as.integer(nrow(X)), as.integer(ncol(X)), as.integer(nrow(m$mu)), labels = integer(nrow(X)))$labels
}
close_to <- function(got, want) isTRUE(all.equal(as.vector(got), as.vector(want), tolerance = tol))
class_means <- function(X, y, K) t(sapply(1:K, function(k) colMeans(X[y == k, , drop = FALSE])))
pooled_cov <- function(X, y, K) {
  Reduce(`+`, lapply(1:K, function(k) (sum(y == k) - 1) * cov(X[y == k, , drop = FALSE]))) / (nrow(X) - K)
}

X <- as.matrix(iris[, 1:4]); dimnames(X) <- NULL
y <- as.integer(iris$Species); N <- nrow(X); p <- ncol(X); K <- 3L
props <- as.vector(table(y)) / N

## LDA on iris
l <- lda_train(X, y, K)
qv_check("LDA: status 0", l$status == 0L)
qv_check("LDA: priors are the class proportions", identical(l$prior, props))
qv_check("LDA: means agree with colMeans per class", close_to(l$mu, class_means(X, y, K)))
qv_check("LDA: sigma is the pooled within-class covariance", close_to(l$sigma, pooled_cov(X, y, K)))
W <- l$mu %*% solve(pooled_cov(X, y, K))
qv_check("LDA: weights are sigma^-1 mu_k",
         isTRUE(all.equal(l$coef[, 1:p], W, tolerance = 1e-10)))
qv_check("LDA: constants are -0.5 mu_k' sigma^-1 mu_k + log prior",
         isTRUE(all.equal(l$coef[, p + 1], -0.5 * rowSums(W * l$mu) + log(props), tolerance = 1e-10)))
lda_classes <- function(coef, Xnew) max.col(Xnew %*% t(coef[, 1:ncol(Xnew)]) +
                                              matrix(coef[, ncol(Xnew) + 1], nrow(Xnew), nrow(coef), byrow = TRUE),
                                            ties.method = "first")
want <- as.integer(predict(lda(X, iris$Species, prior = props))$class)
qv_check("LDA: classes from the coefficients agree with MASS::lda", identical(lda_classes(l$coef, X), want))
set.seed(2)
train <- sample(N, 90); test <- setdiff(seq_len(N), train)
l2 <- lda_train(X[train, ], y[train], K)
p2 <- as.vector(table(y[train])) / length(train)
want2 <- as.integer(predict(lda(X[train, ], iris$Species[train], prior = p2), X[test, ])$class)
qv_check("LDA: held-out classes agree with MASS::lda", identical(lda_classes(l2$coef, X[test, ]), want2))

## QDA on iris, then QDAtest on the trained model
q <- qda_train(X, y, K)
qv_check("QDA: status 0 and fail_class unwritten", q$status == 0L && q$fail_class == -1L)
qv_check("QDA: priors are the class proportions", identical(q$prior, props))
qv_check("QDA: means agree with colMeans per class", close_to(q$mu, class_means(X, y, K)))
qv_check("QDA: covariances agree with cov per class",
         all(sapply(1:K, function(k) close_to(q$sigma[k, , ], cov(X[y == k, ])))))
qv_check("QDA: inverses agree with solve",
         all(sapply(1:K, function(k) isTRUE(all.equal(q$sigma_inv[k, , ], solve(cov(X[y == k, ])), tolerance = 1e-10)))))
qv_check("QDA: score constants are log prior - 0.5 log det",
         close_to(q$score_const, log(props) - 0.5 * sapply(1:K, function(k)
           as.numeric(determinant(cov(X[y == k, ]))$modulus))))
qv_check("QDA: QDAtrain then QDAtest agrees with MASS::qda",
         identical(qda_test(X, q), as.integer(predict(qda(X, iris$Species))$class)))
q2 <- qda_train(X[train, ], y[train], K)
qv_check("QDA: held-out classes agree with MASS::qda",
         identical(qda_test(X[test, ], q2),
                   as.integer(predict(qda(X[train, ], iris$Species[train]), X[test, ])$class)))
qv_check("QDA: the classes agree with MASS::qda class by class on a shuffled order", {
  o <- sample(N)
  qo <- qda_train(X[o, ], y[o], K)
  identical(qda_test(X, qo), as.integer(predict(qda(X, iris$Species))$class))
})

## lambda = 1: identities, means as weights, log priors as constants
l1 <- lda_train(X, y, K, lambda = 1)
qv_check("LDA lambda 1: sigma is the identity", all(l1$sigma == diag(p)))
qv_check("LDA lambda 1: weights equal the means", identical(l1$coef[, 1:p], l1$mu))
q1 <- qda_train(X, y, K, lambda = 1)
qv_check("QDA lambda 1: identities and log priors",
         all(q1$sigma == array(rep(diag(p), each = K), c(K, p, p))) &&
           all(q1$sigma_inv == q1$sigma) && identical(q1$score_const, log(q1$prior)))
# Shrinkage between 0 and 1 is (1 - lambda) S + lambda I.
lh <- lda_train(X, y, K, lambda = 0.3)
qv_check("LDA lambda 0.3 shrinks toward the identity", close_to(lh$sigma, 0.7 * pooled_cov(X, y, K) + 0.3 * diag(p)))

## A class with no observations: K = 4 on iris's three
l4 <- lda_train(X, y, 4L)
qv_check("LDA empty class: prior 0 and NaN mean, weights and constant",
         l4$status == 0L && l4$prior[4] == 0 && all(is.nan(l4$mu[4, ])) && all(is.nan(l4$coef[4, ])))
qv_check("LDA empty class still counts in the divisor N - K",
         close_to(l4$sigma, pooled_cov(X, y, K) * (N - 3) / (N - 4)))
q4 <- qda_train(X, y, 4L, mu = rep(-9.5, 4 * p))
qv_check("QDA empty class without shrinkage fails at its index",
         q4$status == 1L && q4$fail_class == 3L && all(q4$mu == -9.5) && identical(q4$prior[1:3], props))
q4s <- qda_train(X, y, 4L, lambda = 0.5)
qv_check("QDA empty class with shrinkage: lambda I and a constant of -Inf",
         q4s$status == 0L && q4s$score_const[4] == -Inf && all(q4s$sigma[4, , ] == 0.5 * diag(p)) &&
           all(is.nan(q4s$mu[4, ])))

## A class with one observation: its covariance is 0/0
one <- c(rep(1L, 50), 2L, rep(3L, 99))
qo1 <- qda_train(X, one, K)
qv_check("QDA one-observation class: constant is the log prior", qo1$score_const[2] == log(1 / N))
qv_check("QDA one-observation class: the others are finite", all(is.finite(qo1$score_const[c(1, 3)])))

## The failing second class: class 2's second coordinate is 0.0 throughout
Xf <- X[y != 3, ]; yf <- y[y != 3]; Xf[yf == 2, 2] <- 0
qf <- qda_train(Xf, yf, 2L, mu = rep(-1.5, 2 * p), sigma = rep(-2.5, 2 * p * p),
                sigma_inv = rep(-3.5, 2 * p * p))
qv_check("QDA second class fails: status 1, fail_class 1", qf$status == 1L && qf$fail_class == 1L)
qv_check("QDA second class fails: prior and score_const written for both classes",
         identical(qf$prior, c(0.5, 0.5)) &&
           close_to(qf$score_const[1], log(0.5) - 0.5 * as.numeric(determinant(cov(Xf[yf == 1, ]))$modulus)) &&
           !is.na(qf$score_const[2]) && qf$score_const[2] != 0)
qv_check("QDA second class fails: mu, sigma, sigma_inv untouched",
         all(qf$mu == -1.5) && all(qf$sigma == -2.5) && all(qf$sigma_inv == -3.5))

## LDA's failing case: a zero column
Xz <- X; Xz[, 3] <- 0
lz <- lda_train(Xz, y, K, mu = rep(-1.5, K * p), coef = rep(-2.5, K * (p + 1)))
qv_check("LDA zero column: status 1, prior and sigma written",
         lz$status == 1L && identical(lz$prior, props) && all(lz$sigma[3, ] == 0) &&
           close_to(lz$sigma[-3, -3], pooled_cov(X, y, K)[-3, -3]))
qv_check("LDA zero column: mu and coef untouched", all(lz$mu == -1.5) && all(lz$coef == -2.5))

## Labels outside 1..K: status 2 and nothing else written (CBoundsCheck guards the ends)
for (bad in list(c(0L, 1L), c(4L, 3L), c(-2147483647L, 2L))) {
  yb <- y; yb[c(1, N)] <- bad
  lb <- lda_train(X, yb, K, prior = rep(-1, K), mu = rep(-1, K * p), sigma = rep(-1, p * p),
                  coef = rep(-1, K * (p + 1)))
  qv_check(sprintf("LDA labels %s: status 2, nothing else written", paste(bad, collapse = ",")),
           lb$status == 2L && all(c(lb$prior, lb$mu, lb$sigma, lb$coef) == -1))
  qb <- qda_train(X, yb, K, prior = rep(-1, K), mu = rep(-1, K * p), sigma = rep(-1, K * p * p),
                  sigma_inv = rep(-1, K * p * p), score_const = rep(-1, K))
  qv_check(sprintf("QDA labels %s: status 2, nothing else written", paste(bad, collapse = ",")),
           qb$status == 2L && qb$fail_class == -1L &&
             all(c(qb$prior, qb$mu, qb$sigma, qb$sigma_inv, qb$score_const) == -1))
}

## K = 0: nothing written at all (every output a one-element sentinel)
l0 <- qv("LDAtrain", as.double(X), as.integer(y), as.integer(N), as.integer(p), 0L, 0, 0L,
         prior = -1, mu = -1, sigma = -1, coef = -1, status = -1L)
qv_check("LDA K = 0 writes nothing", all(unlist(l0[8:12]) == -1))
q0 <- qv("QDAtrain", as.double(X), as.integer(y), as.integer(N), as.integer(p), 0L, 0, 0L,
         prior = -1, mu = -1, sigma = -1, sigma_inv = -1, score_const = -1, status = -1L,
         fail_class = -1L)
qv_check("QDA K = 0 writes nothing", all(unlist(q0[8:14]) == -1))

## Printed lines, read from a child process
call_code <- function(entry, debug) {
  args <- if (entry == "LDAtrain") "double(3), double(12), double(16), double(15), integer(1)" else
    "double(3), double(12), double(48), double(48), double(3), integer(1), integer(1)"
  c("X <- as.matrix(iris[, 1:4])",
    sprintf("invisible(.C(%s, as.double(X), as.integer(iris$Species), 150L, 4L, 3L, 0, %dL, %s, PACKAGE = %s))",
            deparse(entry), debug, args, deparse(qv_pkg)))
}
for (entry in c("LDAtrain", "QDAtrain")) {
  banner <- sprintf("Currently running C version of the %s code", sub("train", ".train", entry))
  qv_check(paste(entry, "debug 0 prints nothing"),
           identical(qv_child_output(call_code(entry, 0L)), character(0)))
  qv_check(paste(entry, "debug 1 prints exactly the banner"),
           identical(qv_child_output(call_code(entry, 1L)), banner))
}
qv_check("QDA one-observation class says the log-determinant failed, whatever debug is",
         identical(qv_child_output(c(
           "X <- as.matrix(iris[, 1:4]); y <- c(rep(1L, 50), 2L, rep(3L, 99))",
           sprintf("invisible(.C('QDAtrain', as.double(X), y, 150L, 4L, 3L, 0, 0L, double(3), double(12), double(48), double(48), double(3), integer(1), integer(1), NAOK = TRUE, PACKAGE = %s))",
                   deparse(qv_pkg)))), "Failed to compute log determinant"))
qv_done()
