# quorvel demonstration on real data: a mixture on faithful, LDA and QDA on iris,
# a hidden Markov model on the geyser eruptions in time order.
suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[1] else "demo-output"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- function(name) file.path(out_dir, name)

cat("== Gaussian mixture on faithful (eruption length and waiting time), K chosen by BIC ==\n")
mix <- gmm_fit(faithful, k = 1:6, n_init = 3, seed = 2026)
print(summary(mix))
grDevices::png(png_file("faithful-mixture.png"), width = 900, height = 700, res = 110)
plot(mix, faithful)
invisible(grDevices::dev.off())
grDevices::png(png_file("faithful-bic.png"), width = 900, height = 650, res = 110)
plot(mix, what = "BIC")
invisible(grDevices::dev.off())

cat("\n== Discriminant analysis on iris: train on 100 flowers, test on the other 50 ==\n")
set.seed(2026)
train <- sample(nrow(iris), 100)
lda <- lda_fit(Species ~ ., iris[train, ])
qda <- qda_fit(Species ~ ., iris[train, ])
print(summary(qda))
for (fit in list(LDA = lda, QDA = qda)) {
  pred <- predict(fit, iris[-train, ], type = "class")
  method <- if (inherits(fit, "quorvel_lda")) "LDA" else "QDA"
  cat(sprintf("\n%s confusion table on the held-out flowers (accuracy %.3f):\n", method,
              mean(pred == iris$Species[-train])))
  print(table(observed = iris$Species[-train], predicted = pred))
}
grDevices::png(png_file("iris-lda.png"), width = 900, height = 700, res = 110)
plot(lda, iris[train, ], newdata = iris[-train, ], dims = c("Petal.Length", "Petal.Width"),
     main = "LDA on iris: 100 training flowers (filled), 50 held out (open)")
invisible(grDevices::dev.off())
grDevices::png(png_file("iris-qda.png"), width = 900, height = 700, res = 110)
plot(qda, iris[train, ], newdata = iris[-train, ], dims = c("Petal.Length", "Petal.Width"),
     main = "QDA on iris: 100 training flowers (filled), 50 held out (open)")
invisible(grDevices::dev.off())

cat("\n== Hidden Markov model on MASS::geyser: 299 eruptions in time order (waiting, then duration) ==\n")
geyser <- as.matrix(MASS::geyser[, c("waiting", "duration")])
hmm <- hmm_fit(geyser, k = 2, n_init = 5, seed = 2026)
print(summary(hmm))
states <- hmm_decode(hmm, geyser)
cat("\nDecoded states (Viterbi):\n")
print(table(state = states))
cat("\nHow often each decoded state follows the other:\n")
print(table(from = head(states, -1), to = tail(states, -1)))
grDevices::png(png_file("geyser-hmm.png"), width = 1100, height = 750, res = 110)
plot(hmm, geyser, window = 100, main = "Old Faithful (MASS::geyser): the first 100 eruptions by decoded state")
invisible(grDevices::dev.off())

cat("\nPlots written to", normalizePath(out_dir), ":\n")
cat(paste0("  ", list.files(out_dir, pattern = "[.]png$"), collapse = "\n"), "\n")
