# Expects a classed input error whose message mentions `pattern`.
expect_input_error <- function(expr, pattern) {
  err <- expect_error(expr, class = "quorvel_input_error")
  expect_match(conditionMessage(err), pattern, fixed = TRUE)
  invisible(err)
}

# The CMake build of the library, when the test run names one.
cmake_library <- function() {
  path <- Sys.getenv("QUORVEL_CMAKE_LIB")
  if (!nzchar(path) || !file.exists(path)) return(NULL)
  path
}

has_pkg <- function(pkg) requireNamespace(pkg, quietly = TRUE)
