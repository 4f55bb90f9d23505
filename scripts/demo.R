# quorvel demonstration: classify iris with the library's QDA classifier.
suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "demo-output"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

cat("== QDA on iris (model estimated in R, classification by the library) ==\n")
X <- as.matrix(iris[, 1:4]); y <- as.integer(iris$Species)
N <- nrow(X); p <- ncol(X); K <- nlevels(iris$Species)
mu <- t(sapply(1:K, function(k) colMeans(X[y == k, ])))
sigma_inv <- array(0, c(K, p, p)); score_const <- numeric(K)
for (k in 1:K) {
  S <- cov(X[y == k, ])
  sigma_inv[k, , ] <- solve(S)
  score_const[k] <- log(mean(y == k)) - 0.5 * as.numeric(determinant(S)$modulus)
}
r <- .C("QDAtest", as.double(X), as.double(mu), as.double(sigma_inv), as.double(score_const),
        as.integer(N), as.integer(p), as.integer(K), labels = integer(N), PACKAGE = "quorvel")
pred <- factor(levels(iris$Species)[r$labels], levels = levels(iris$Species))
print(table(observed = iris$Species, predicted = pred))
cat(sprintf("training accuracy: %.3f\n", mean(pred == iris$Species)))
