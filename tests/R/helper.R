# Shared by the host tests: load the built library and call its entries through .C.
# Each script is run as `Rscript test_<area>.R <path to libquorvel.so>`.
options(CBoundsCheck = TRUE, warn = 1)
qv_lib <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(qv_lib) || !file.exists(qv_lib)) stop("usage: Rscript test_<area>.R <path to libquorvel.so>")
qv_dll <- dyn.load(qv_lib)
qv_pkg <- qv_dll[["name"]]

# .C into the loaded library; every argument is passed as given.
qv <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = qv_pkg)

qv_failures <- 0L
qv_check <- function(label, expr) {
  ok <- tryCatch(isTRUE(expr), error = function(e) {
    message("  error: ", conditionMessage(e)); FALSE
  })
  cat(if (ok) "ok  " else "FAIL", label, "\n")
  if (!ok) qv_failures <<- qv_failures + 1L
  invisible(ok)
}
qv_done <- function() {
  if (qv_failures > 0L) {
    cat(qv_failures, "check(s) failed\n")
    quit(status = 1)
  }
  cat("all checks passed\n")
}

# Runs R code in a child Rscript and returns its standard output: printf from
# the library bypasses capture.output(), so printed lines are read this way.
qv_child_output <- function(code) {
  f <- tempfile(fileext = ".R")
  on.exit(unlink(f))
  writeLines(c(sprintf("dyn.load(%s)", deparse(normalizePath(qv_lib))), code), f)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", f), stdout = TRUE, stderr = FALSE)
}
