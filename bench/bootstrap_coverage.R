# Coverage of quorvel_bootstrap()'s percentile intervals: data simulated from a
# known model again and again, each fitted, bootstrapped and its intervals
# checked against the true parameters. Slow (not part of the test command).
#
#   R_LIBS=build/rlib Rscript bench/bootstrap_coverage.R [sims] [B] [cores]
#
# Prints, for a mixture and an HMM, the share of intervals (every free
# parameter of every simulation) that hold the truth, and each kind's.
suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
sims <- if (length(args) >= 1) as.integer(args[1]) else 100L
B <- if (length(args) >= 2) as.integer(args[2]) else 200L
cores <- if (length(args) >= 3) as.integer(args[3]) else 1L
level <- 0.95

# The true parameters, flattened as the bootstrap names its free ones.
truth_of <- function(boot, params) {
  d <- colnames(boot$draws[[1]])
  flat <- unlist(lapply(params, as.vector), use.names = FALSE)
  all <- character(0)
  for (nm in names(params)) {
    v <- params[[nm]]
    dims <- if (is.null(dim(v))) length(v) else dim(v)
    idx <- as.matrix(expand.grid(lapply(dims, seq_len)))
    all <- c(all, sprintf("%s[%s]", nm, apply(idx, 1L, paste, collapse = ",")))
  }
  stats::setNames(flat, all)[d]
}

run <- function(label, truth, simulate_fit) {
  hits <- list()
  failed <- 0L
  for (s in seq_len(sims)) {
    r <- simulate_fit(s)
    boot <- suppressWarnings(quorvel_bootstrap(r$fit, B = B, seed = 1000 + s, cores = cores, threads = 1))
    ci <- confint(boot, level = level)
    t <- truth_of(boot, truth)
    hits[[s]] <- data.frame(parameter = rownames(ci), hit = ci[, 1] <= t & t <= ci[, 2])
    failed <- failed + boot$failed$count
  }
  all <- do.call(rbind, hits)
  kind <- sub("\\[.*$", "", all$parameter)
  cat(sprintf("%s: %d simulations, B = %d, %d intervals: %.1f%% cover the truth (nominal %.0f%%); failed replicates %d\n",
              label, sims, B, nrow(all), 100 * mean(all$hit), 100 * level, failed))
  print(round(100 * tapply(all$hit, kind, mean), 1))
}

# A two-component mixture in two dimensions, 400 observations.
gm <- list(weights = c(0.4, 0.6), means = rbind(c(0, 0), c(3, 2)),
           covariances = array(c(1, 0.3, 0.3, 0.8, 0.6, -0.2, -0.2, 1.2), c(2, 2, 2)))
gtrue <- gmm_model(gm$weights, gm$means, gm$covariances)
run("gmm (k = 2, p = 2, n = 400)", gm, function(s) {
  set.seed(s)
  comp <- sample.int(2, 400, replace = TRUE, prob = gm$weights)
  x <- t(vapply(comp, function(k) gm$means[k, ] + drop(rnorm(2) %*% chol(gm$covariances[, , k])), numeric(2)))
  list(fit = gmm_fit(x, k = 2, init = gtrue))
})

# A two-state HMM in one dimension, 10 sequences of 60 steps.
hm <- hmm_model(c(0.5, 0.5), rbind(c(0.85, 0.15), c(0.25, 0.75)), means = c(0, 2.5), covariances = c(1, 0.6))
htruth <- list(init_probs = unname(hm$init_probs), transitions = unname(hm$transitions), means = unname(hm$means),
               covariances = unname(hm$covariances))
run("hmm (k = 2, p = 1, 10 sequences of 60 steps)", htruth, function(s) {
  x <- do.call(rbind, lapply(1:10, function(i) simulate(hm, 60, seed = 100 * s + i)$x))
  list(fit = hmm_fit(x, k = 2, lengths = rep(60, 10), init = hm))
})
