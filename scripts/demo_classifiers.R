# quorvel demonstration of the generative classifiers on real data: one mixture
# per species of iris against QDA, and one hidden Markov model per stock index
# on windows of daily returns (datasets::EuStockMarkets). Held-out accuracy is
# printed, the plots are written as PNG files.
suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "demo-output"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- function(name) file.path(out_dir, name)

cat("== Mixture classifier on iris: one Gaussian mixture per species, k by BIC; train on 100, test on 50 ==\n")
set.seed(2026)
train <- sample(nrow(iris), 100)
mix <- gmm_classifier(Species ~ ., iris[train, ], k = 1:3, n_init = 3, seed = 2026)
print(summary(mix))
qda <- qda_fit(Species ~ ., iris[train, ])
cat("\nMixture classifier on the held-out flowers:\n")
print(confusion_table(mix, iris[-train, ], iris$Species[-train]))
cat("\nQDA on the same flowers:\n")
print(confusion_table(qda, iris[-train, ], iris$Species[-train]))
grDevices::png(png_file("iris-gmm-classifier.png"), width = 900, height = 700, res = 110)
plot(mix, iris[train, ], dims = c("Petal.Length", "Petal.Width"), newdata = iris[-train, ],
     main = "Mixture classifier: 100 training flowers (filled), 50 held out (open)")
invisible(grDevices::dev.off())

cat("\n== Sequence classifier on EuStockMarkets: which index made a 40-day window of daily returns? ==\n")
# Daily log-returns in percent of DAX, SMI, CAC and FTSE, cut into windows of
# 40 trading days: one sequence per index and window. A third of the windows
# (all four indices of each) are held out, so the test windows are days the
# models never saw. The four markets move together, so this is hard: chance
# is 1 in 4. One state is an i.i.d. Gaussian of the returns; two states let
# calm and turbulent spells alternate. Five random splits show the spread.
returns <- diff(log(EuStockMarkets)) * 100
width <- 40
n_windows <- floor(nrow(returns) / width)
windows <- expand.grid(window = seq_len(n_windows), index = colnames(returns), stringsAsFactors = FALSE)
sequences <- lapply(seq_len(nrow(windows)), function(i) {
  rows <- (windows$window[i] - 1) * width + seq_len(width)
  matrix(returns[rows, windows$index[i]], ncol = 1, dimnames = list(NULL, "return"))
})
set.seed(2026)
splits <- lapply(1:5, function(i) windows$window %in% sample(n_windows, round(n_windows / 3)))
cat(sprintf("%d windows per index: %d sequences for training and %d held out in each split\n\n",
            n_windows, sum(!splits[[1]]), sum(splits[[1]])))
accuracy <- matrix(NA_real_, 2, 5, dimnames = list(states = c("k = 1", "k = 2"), split = 1:5))
for (i in 1:5) {
  test <- splits[[i]]
  for (k in 1:2) {
    fit <- hmm_classifier(sequences[!test], windows$index[!test], k = k, n_init = 3, seed = 2026)
    accuracy[k, i] <- attr(confusion_table(fit, sequences[test], windows$index[test]), "accuracy")
  }
}
cat("Held-out accuracy by split:\n")
print(round(cbind(accuracy, mean = rowMeans(accuracy)), 3))
test <- splits[[1]]
fit <- hmm_classifier(sequences[!test], windows$index[!test], k = 2, n_init = 3, seed = 2026)
cat("\nThe 2-state classifier of split 1:\n")
print(summary(fit))
cat("\n")
print(confusion_table(fit, sequences[test], windows$index[test]))
grDevices::png(png_file("eustocks-hmm-classifier.png"), width = 1100, height = 650, res = 110)
plot(fit, sequences[test], windows$index[test],
     main = "EuStockMarkets, held-out 40-day windows: fit to each index's 2-state HMM")
invisible(grDevices::dev.off())

cat("\n== The same sequence classifier over a two-worker PSOCK cluster ==\n")
cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths()))
spread <- hmm_classifier(sequences[!test], windows$index[!test], k = 2, n_init = 3, seed = 2026, cluster = cl)
parallel::stopCluster(cl)
cat("identical to the serial fit:", identical(spread$fits, fit$fits), "\n")

cat("\nPlots written to", normalizePath(out_dir), ":\n")
cat(paste0("  ", c("iris-gmm-classifier.png", "eustocks-hmm-classifier.png"), collapse = "\n"), "\n")
