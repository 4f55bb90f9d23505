# QDAtest through .C on iris, against MASS::qda with the model computed in R.
source("helper.R")
suppressPackageStartupMessages(library(MASS))

X <- as.matrix(iris[, 1:4]); y <- as.integer(iris$Species)
N <- nrow(X); p <- ncol(X); K <- 3L
mu <- t(sapply(1:K, function(k) colMeans(X[y == k, ])))
sigma_inv <- array(0, c(K, p, p)); score_const <- numeric(K)
for (k in 1:K) {
  S <- cov(X[y == k, ])
  sigma_inv[k, , ] <- solve(S)
  score_const[k] <- log(mean(y == k)) - 0.5 * as.numeric(determinant(S)$modulus)
}
r <- qv("QDAtest", as.double(X), as.double(mu), as.double(sigma_inv), as.double(score_const),
        as.integer(N), as.integer(p), as.integer(K), labels = integer(N))
want <- as.integer(predict(qda(X, iris$Species))$class)
qv_check("labels agree with MASS::qda on iris", identical(r$labels, want))
qv_check("labels lie in 1..K", all(r$labels %in% 1:K))

# A held-out split: train on two thirds, classify the rest.
set.seed(1)
train <- sample(N, 100)
mu2 <- t(sapply(1:K, function(k) colMeans(X[train, ][y[train] == k, ])))
for (k in 1:K) {
  S <- cov(X[train, ][y[train] == k, ])
  sigma_inv[k, , ] <- solve(S)
  score_const[k] <- log(mean(y[train] == k)) - 0.5 * as.numeric(determinant(S)$modulus)
}
test <- setdiff(seq_len(N), train)
r2 <- qv("QDAtest", as.double(X[test, ]), as.double(mu2), as.double(sigma_inv), as.double(score_const),
         as.integer(length(test)), as.integer(p), as.integer(K), labels = integer(length(test)))
want2 <- as.integer(predict(qda(X[train, ], iris$Species[train]), X[test, ])$class)
qv_check("held-out labels agree with MASS::qda", identical(r2$labels, want2))

# The observation equal to a class mean scores that class's constant; with K = 1 every label is 1.
one <- qv("QDAtest", as.double(X[1:5, ]), as.double(mu[1, , drop = FALSE]),
          as.double(sigma_inv[1, , , drop = FALSE]), as.double(0), 5L, as.integer(p), 1L,
          labels = integer(5))
qv_check("one class labels everything 1", identical(one$labels, rep(1L, 5)))

# N = 0: labels untouched (a zero-length X arrives as a valid pointer).
z <- qv("QDAtest", double(0), as.double(mu), as.double(sigma_inv), as.double(score_const),
        0L, as.integer(p), as.integer(K), labels = c(9L))
qv_check("no observations leaves labels as they were", identical(z$labels, 9L))
qv_done()
