# Fits ended by an interrupt, under valgrind: the learner returns by itself
# from inside its passes, so every native allocation is freed by its owner and
# the leak check of this process finds nothing of the fits. Run by run.sh with
# the package installed from the tarball.
library(quorvel)
# The shell puts the sleeper in the background and returns at once (a signal
# that came while R waited for a shell would be lost).
interrupt_in <- function(after) system(sprintf("(sleep %g; kill -INT %d) &", after, Sys.getpid()))
endless <- quorvel_control(tol = 0, min_iter = 1e6, max_iter = 1e6)
check <- function(ok, what) if (!isTRUE(ok)) { cat("FAILED:", what, "\n"); quit(status = 1) }

set.seed(1)
x <- matrix(rnorm(4e4), ncol = 2)
init <- list(weights = c(0.3, 0.3, 0.4), means = rbind(c(-1, 0), c(1, 0), c(0, 1)),
             covariances = array(diag(2), c(2, 2, 3)))
interrupt_in(3)
e <- tryCatch(gmm_fit(x, k = 3, init = init, validation = x[1:1000, ], control = endless, verbose = 1),
              interrupt = function(e) e)
check(inherits(e, "quorvel_interrupted") && e$iterations >= 1, "gmm_fit's interrupt")
cat("gmm_fit interrupted after", e$iterations, "iterations\n")

m <- hmm_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), means = c(0, 3), covariances = c(1, 1))
sim <- simulate(m, 2e4, seed = 2)
hinit <- list(init_probs = c(0.5, 0.5), transitions = matrix(0.5, 2, 2), means = c(1, 2), covariances = c(2, 2))
interrupt_in(3)
h <- tryCatch(hmm_fit(sim$x, k = 2, lengths = rep(100, 200), init = hinit, validation = sim$x[1:500, , drop = FALSE],
                      control = endless, verbose = 1),
              interrupt = function(e) e)
check(inherits(h, "quorvel_interrupted") && h$iterations >= 1, "hmm_fit's interrupt")
cat("hmm_fit interrupted after", h$iterations, "iterations\n")
# And the session goes on.
check(is.finite(gmm_fit(faithful, k = 2, seed = 1, verbose = 0)$loglik), "a fit after the interrupts")
cat("done\n")
