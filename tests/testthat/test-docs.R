# The help pages as a user meets them: ?quorvel names every function, the
# examples run without warnings, and printed calls read as typed.

test_that("?quorvel names every exported function", {
  db <- tools::Rd_db("quorvel")
  skip_if(!length(db), "the installed package has no help pages")
  page <- db[[grep("^quorvel-package[.]Rd$", names(db))]]
  text <- paste(utils::capture.output(tools::Rd2txt(page, options = list(underline_titles = FALSE))), collapse = " ")
  for (name in getNamespaceExports("quorvel")) {
    expect(grepl(sprintf("%s()", name), text, fixed = TRUE), sprintf("?quorvel does not name %s()", name))
  }
})

test_that("the sequence classifier's example fits without warnings", {
  skip_if(!length(tools::Rd_db("quorvel")), "the installed package has no help pages")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (topic in c("hmm_classifier", "plot.quorvel_hmm_classifier", "predict.quorvel_hmm_classifier")) {
    expect_no_warning(utils::capture.output(utils::example(topic, package = "quorvel", character.only = TRUE,
                                                           echo = FALSE, ask = FALSE)), message = topic)
  }
})

test_that("printed calls are one line with single spaces, however the call was written", {
  fit <- gmm_classifier(Species ~ .,
                        iris,         k = 1:2,
                        n_init = 1,
                        seed = 1, covariance = c("full", "diag", "spherical", "tied"), validation = 0.2)
  out <- utils::capture.output(print(summary(fit)))
  line <- grep("^Call: ", out, value = TRUE)
  expect_length(line, 1L)
  expect_false(grepl("  ", line, fixed = TRUE))
  expect_match(line, "validation = 0.2, n_init = 1, seed = 1)", fixed = TRUE)
  lda <- lda_fit(Species ~ Sepal.Length + Sepal.Width + Petal.Length + Petal.Width, iris, shrinkage = 0.1,
                 prior = c(setosa = 0.2, versicolor = 0.3, virginica = 0.5))
  out <- utils::capture.output(print(summary(lda)))
  line <- grep("^Call: ", out, value = TRUE)
  expect_length(line, 1L)
  expect_false(grepl("  ", line, fixed = TRUE))
  expect_gt(nchar(line), 120)
})
