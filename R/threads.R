# Worker threads inside one library call.
#
# The library splits only sums that are independent of each other, each kept
# in its one-thread order, so every result has the same bits for any number of
# threads: `threads` changes the time a fit takes, never the fit.

# The most threads any call may use: OMP_THREAD_LIMIT when it is set (the
# limit users and schedulers set for a process's threads, honoured although
# the library's threads are not OpenMP's), and 2 under `R CMD check`, whose
# `_R_CHECK_LIMIT_CORES_` asks packages to stay within two cores. OpenMP
# requires a positive whole number; any other value (0, a word) is no limit,
# and the first call that meets a value says so.
qv_thread_limit <- function() {
  limit <- 1024L
  omp <- Sys.getenv("OMP_THREAD_LIMIT", "")
  if (nzchar(omp)) {
    value <- if (grepl("^[[:space:]]*[+]?[0-9]+[[:space:]]*$", omp)) suppressWarnings(as.numeric(omp)) else NA
    if (!is.na(value) && value >= 1) {
      limit <- as.integer(min(limit, value))
    } else if (!identical(qv_threads_state$warned_limit, omp)) {
      qv_threads_state$warned_limit <- omp
      qv_warn(sprintf("OMP_THREAD_LIMIT = \"%s\" is not a positive whole number, so it sets no limit on quorvel's threads (unset it, or give the most threads a process may use)",
                      omp), class = "quorvel_thread_limit_warning", argument = "OMP_THREAD_LIMIT")
    }
  }
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(check) && !identical(toupper(check), "FALSE")) limit <- min(limit, 2L)
  limit
}

# What the package remembers between calls: the OMP_THREAD_LIMIT value it
# last warned about.
qv_threads_state <- new.env(parent = emptyenv())

# The CPUs this process may run on: its affinity mask where the system keeps
# one (taskset, cpusets and batch schedulers narrow it), else every logical
# core parallel::detectCores() sees; NA when neither is known.
qv_usable_cpus <- function() {
  n <- .C("qv_usable_cpus", n = integer(1), PACKAGE = "quorvel")$n
  if (n >= 1L) return(n)
  as.integer(parallel::detectCores())
}

# The default: `getOption("quorvel.threads")` when it is set, else half the
# CPUs the process may run on (at least 1), so that a fit leaves room for the
# rest of the machine, as data.table does by default.
qv_default_threads <- function() {
  opt <- getOption("quorvel.threads")
  if (!is.null(opt)) return(check_whole(opt, "options(quorvel.threads)", lower = 1, upper = 1024))
  n <- qv_usable_cpus()
  if (is.na(n) || n < 2L) 1L else as.integer(n %/% 2L)
}

# How many threads each of `runs` runs gets when they go to `cores` forked
# processes or to the workers of `cluster`: the checked total `threads` shared
# out between the processes that run at once, at least 1 each. A cluster's
# workers are counted as if on one machine, so none is oversubscribed.
threads_per_run <- function(threads, cores, cluster, runs) {
  procs <- fan_out_width(cores, cluster)
  max(1L, as.integer(threads %/% max(1L, min(procs, runs))))
}

# `threads` checked (NULL for the default) and capped by qv_thread_limit().
# With runs spread over `cores` processes, `threads` is shared out between
# them: each run gets threads %/% processes (at least 1), so the processes
# together start no more threads than asked for.
check_threads <- function(threads, cores = 1L) {
  threads <- if (is.null(threads)) qv_default_threads()
             else check_whole(threads, "threads", lower = 1, upper = 1024)
  threads <- min(threads, qv_thread_limit())
  max(1L, as.integer(threads %/% max(1L, cores)))
}
