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

# Evaluates each case's call among `objects` (an environment) and checks the
# error's class, that its message names `arg` in backticks (and holds
# `message` when given), and that every object in the environment serialises
# to the same bytes afterwards. One expectation per case, saying what failed.
expect_refused <- function(cases, objects) {
  snapshot <- function() lapply(mget(sort(ls(objects)), objects), serialize, connection = NULL)
  for (case in cases) {
    before <- snapshot()
    err <- tryCatch(eval(case$call, objects), error = function(e) e)
    cls <- if (is.null(case$class)) "quorvel_input_error" else case$class
    msg <- if (inherits(err, "error")) conditionMessage(err) else "(no error)"
    problems <- c(
      if (!inherits(err, cls) || !inherits(err, "quorvel_error"))
        sprintf("gave %s, not a %s", paste(class(err), collapse = "/"), cls),
      if (!grepl(sprintf("`%s`", case$arg), msg, fixed = TRUE)) sprintf("does not name `%s`", case$arg),
      if (!is.null(case$message) && !grepl(case$message, msg, fixed = TRUE)) sprintf("lacks \"%s\"", case$message),
      if (!identical(snapshot(), before)) "changed the caller's objects")
    expect(length(problems) == 0L,
           sprintf("%s: %s (message: \"%s\")", paste(deparse(case$call, width.cutoff = 200L), collapse = " "),
                   paste(problems, collapse = "; "), msg))
  }
}

bad <- function(call, arg, message = NULL, class = NULL) {
  list(call = substitute(call), arg = arg, message = message, class = class)
}

# Why results of this process cannot be compared bit for bit with those of
# processes it starts afresh (a PSOCK cluster's workers), or NULL when they
# can. They can everywhere now: every number of a fit comes from the
# package's native code, which computes with its own correctly rounded exp and
# log, and none from R's arithmetic (whose long-double sums valgrind rounds
# otherwise) or the C library's functions (which glibc picks by CPU, and
# valgrind's emulated CPU is another). With options(quorvel.math =
# "platform") the C library's functions come back, and so does the reason:
# under valgrind (tests/valgrind/run.sh sets QUORVEL_VALGRIND; valgrind's
# preloaded library in the process's maps tells a run by hand) this process's
# libm runs on an emulated CPU and the workers' natively.
bits_across_processes <- function() {
  if (!identical(getOption("quorvel.math", "own"), "platform")) return(NULL)
  maps <- "/proc/self/maps"
  vg <- nzchar(Sys.getenv("QUORVEL_VALGRIND")) ||
    (file.exists(maps) && any(grepl("vgpreload", tryCatch(readLines(maps, warn = FALSE), error = function(e) ""))))
  if (vg) "this process runs under valgrind and the PSOCK workers natively, with the C library's exp and log (options(quorvel.math = \"platform\")): their libm may take other paths" else NULL
}

# A fit without what two runs of the same fit never share: the call as written
# and the wall-clock seconds of its starts and iterations (in a classifier's
# per-class fits too).
comparable_fit <- function(fit) {
  fit$call <- NULL
  fit$timing <- NULL
  if (is.list(fit$fits)) fit$fits <- lapply(fit$fits, comparable_fit)
  fit
}
