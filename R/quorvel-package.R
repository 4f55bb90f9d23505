#' quorvel: Gaussian models in exact native code
#'
#' Gaussian mixtures by EM ([gmm_fit()], [gmm_model()]), hidden Markov models
#' with Gaussian emissions ([hmm_fit()], [hmm_model()], [hmm_posterior()],
#' [hmm_decode()]), and linear and quadratic discriminant analysis
#' ([lda_fit()], [qda_fit()]), and classifiers built from them
#' ([gmm_classifier()], [hmm_classifier()]); training settings in
#' [quorvel_control()]. Every number a model computes comes from the package's native
#' library, whose arithmetic order is fixed: results are reproducible bit for
#' bit. The R functions check their input, call the library and present the
#' results.
#'
#' The functions, by task:
#'
#' - Gaussian mixtures: [gmm_fit()] fits them by EM (covariance families
#'   `"full"`, `"diag"`, `"spherical"`, `"tied"`, the number of components by
#'   BIC), [gmm_model()] makes one from its parameters; `predict()`,
#'   `fitted()`, `logLik()`, `BIC()`, `simulate()`, `summary()` and `plot()`
#'   as in [predict.quorvel_gmm()], [simulate.quorvel_gmm()],
#'   [plot.quorvel_gmm()].
#' - Hidden Markov models with Gaussian emissions: [hmm_fit()] (Baum-Welch
#'   over one or several sequences, with case weights, held parameters and
#'   structural zeros such as [hmm_left_right()]'s), [hmm_model()]; [hmm_posterior()] (state
#'   posteriors, smoothed or filtered, and log-likelihood), [hmm_decode()] (Viterbi path),
#'   [hmm_emissions()] (log emission densities), [hmm_forecast()] (the states
#'   and observations of the steps after each sequence); `predict()`, `logLik()`,
#'   `simulate()`, `summary()` and `plot()` as in [predict.quorvel_hmm()],
#'   [logLik.quorvel_hmm()], [simulate.quorvel_hmm()], [plot.quorvel_hmm()].
#'   With `emission =`, categorical columns, Poisson counts and data frames of
#'   mixed columns ([hmm_emission], [plot.quorvel_hmm_emission()]).
#' - Discriminant analysis: [lda_fit()] and [qda_fit()], with `predict()`,
#'   `coef()`, `summary()` and `plot()` as in [predict.quorvel_lda()],
#'   [plot.quorvel_qda()].
#' - Generative classifiers: [gmm_classifier()] (one mixture per class) and
#'   [hmm_classifier()] (one hidden Markov model per class of sequences), with
#'   `predict()`, `summary()` and `plot()` as in
#'   [predict.quorvel_gmm_classifier()], [predict.quorvel_hmm_classifier()],
#'   [plot.quorvel_gmm_classifier()], [plot.quorvel_hmm_classifier()];
#'   [confusion_table()] scores any of the classifiers on labelled data.
#' - MAP estimation: [quorvel_prior()], mclust's conjugate prior on the
#'   Gaussian components and states and Dirichlet priors on the weights,
#'   initial probabilities and transitions, for the fits' `map` argument.
#' - Uncertainty: [quorvel_bootstrap()] (parametric or nonparametric
#'   bootstrap of a mixture, an HMM or a classifier's class fits, over cores
#'   or a cluster with the serial bits), with `vcov()`, `confint()`,
#'   `summary()` and `plot()` as in [confint.quorvel_bootstrap()].
#' - Settings and interrupts: [quorvel_control()] (tolerances, iteration
#'   caps, progress), [quorvel_last_interrupt()] (the parameters of a fit
#'   ended by Ctrl-C). Threads come from each function's `threads` argument,
#'   by default from `getOption("quorvel.threads")` or half the CPUs the
#'   process may run on.
#'
#' Exponentials and logarithms: the package computes with its own correctly
#' rounded `exp` and `log` (each result the double nearest the exact value),
#' so a fit has the same bits on every machine and CPU (x86-64 with or
#' without AVX or FMA, aarch64, any operating system's C library), with any
#' number of threads, and in the workers of `cores` and `cluster`.
#' `options(quorvel.math = "platform")` makes the package compute with the
#' C library's `exp` and `log` (and LAPACK for full covariances) instead,
#' as the library's exported routines
#' (`GMMlearnR`, `HMMlearnR` and the others that `.C` can call) always do:
#' then the package's fits have those routines' bits, which follow the
#' platform's maths library (glibc, for one, picks its functions by CPU). The
#' option is read at each call and passed to a cluster's workers;
#' `"own"` (or unset) is the default, any other value is refused with a
#' `quorvel_input_error`. The two differ in last bits where
#' the C library's result is not the correctly rounded one (about one
#' argument in 4000 for glibc's `exp`), in the rounding of a full covariance's
#' inverse and determinant, and in what those bits change later. By default a
#' full covariance is factorised by the package's own LU factorisation, which
#' gives the same bits with any LAPACK (the README's section on
#' reproducibility says what is identical where).
#'
#' Bad input is answered with an error of class `quorvel_input_error` (a
#' `quorvel_error`) whose message names the argument. A fit that the library
#' stops with a non-zero status signals a `quorvel_status_error` with a
#' subclass per reason (`quorvel_singular_covariance`, `quorvel_zero_density`,
#' `quorvel_empty_component`), carrying the status and the parameters as the
#' library left them. A fit or model that is not finite (densities that under-
#' or overflow at an extreme scale of the data, nearly collinear columns) is
#' never returned: it signals `quorvel_nonfinite_loglik` (mixtures, HMMs) or
#' `quorvel_nonfinite_model` (LDA, QDA), also `quorvel_status_error`s.
#'
#' A call that cannot have the memory it needs signals
#' `quorvel_memory_error` (a `quorvel_error`) with `bytes`, the block the
#' library could not allocate (NaN when unknown), or `needed`, what R knew the
#' call would take before making it; everything the library took is released
#' and the caller's objects are unchanged.
#'
#' @examples
#' mix <- gmm_fit(faithful, k = 1:3, seed = 1)
#' mix
#' qda <- qda_fit(Species ~ ., iris)
#' mean(predict(qda, iris, type = "class") == iris$Species)
#' # The same fit with the C library's exp and log: equal to rounding.
#' own <- gmm_fit(faithful, k = 2, seed = 1)
#' old <- options(quorvel.math = "platform")
#' platform <- gmm_fit(faithful, k = 2, seed = 1)
#' options(old)
#' all.equal(own$means, platform$means)
#' @keywords internal
#' @useDynLib quorvel, .registration = TRUE, .fixes = "C_"
#' @importFrom stats predict logLik nobs fitted coef simulate na.fail
"_PACKAGE"
