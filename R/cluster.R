# Runs spread over the workers of a parallel cluster: the checks that the
# workers can do the work, and the fan-out that qv_lapply() hands them.

# NULL, or a cluster that parallel::parLapply() accepts. Forked processes and
# a cluster are two ways of spreading the same runs: one at a time.
check_cluster <- function(cluster, cores = 1L) {
  if (is.null(cluster)) return(NULL)
  if (!inherits(cluster, "cluster")) {
    qv_input_error(sprintf("`cluster` must be a cluster from parallel::makeCluster(), not %s",
                           describe_type(cluster)), "cluster")
  }
  if (length(cluster) < 1L) qv_input_error("`cluster` has no workers", "cluster")
  if (cores > 1L) qv_input_error("`cores` and `cluster` both ask for parallel runs: give one of them", "cores")
  cluster
}

# The number of runs that can go at once.
fan_out_width <- function(cores, cluster) if (is.null(cluster)) cores else length(cluster)

qv_cluster_error <- function(message) {
  qv_abort(message, class = c("quorvel_cluster_error", "quorvel_input_error"), argument = "cluster")
}

# Every worker must load this version of the package: a worker without it
# could not unpack the runs, and another version need not compute the same
# fit. The probe lives in the global environment, so sending it needs nothing
# the worker may lack.
qv_cluster_ready <- function(cluster) {
  version <- as.character(getNamespaceVersion("quorvel"))
  probe <- function(version) {
    got <- tryCatch(as.character(getNamespaceVersion(loadNamespace("quorvel"))),
                    error = function(e) e)
    if (inherits(got, "error")) return(list(ok = FALSE, why = conditionMessage(got), version = NA_character_))
    list(ok = identical(got, version), why = "", version = got)
  }
  environment(probe) <- globalenv()
  answers <- tryCatch(parallel::clusterCall(cluster, probe, version), error = function(e)
    qv_cluster_error(sprintf("`cluster`: its workers do not answer (%s); start it again with parallel::makeCluster()",
                             conditionMessage(e))))
  for (i in seq_along(answers)) {
    a <- answers[[i]]
    if (isTRUE(a$ok)) next
    host <- cluster[[i]]$host
    where <- sprintf("worker %d%s", i, if (is.null(host)) "" else sprintf(" (host '%s')", host))
    if (is.na(a$version)) {
      qv_cluster_error(sprintf("`cluster`: %s cannot load the package quorvel (%s); install quorvel %s there, or point the workers at its library with parallel::clusterCall(cluster, .libPaths, \"/path/to/library\")",
                               where, trimws(a$why), version))
    }
    qv_cluster_error(sprintf("`cluster`: %s has quorvel %s but this session has %s; the runs would not be the same computation: install one version everywhere",
                             where, a$version, version))
  }
  invisible(TRUE)
}

# parLapply over the cluster, results in the order of X. An error inside a run
# comes back as a value and is signalled here with its own class, as it would
# be in a serial run (the first in the order of X).
qv_cluster_lapply <- function(cluster, X, FUN) {
  qv_cluster_ready(cluster)
  out <- tryCatch(parallel::parLapply(cluster, X, qv_remote_run, FUN), error = function(e)
    qv_cluster_error(sprintf("`cluster`: the workers could not run the fits: %s", conditionMessage(e))))
  for (r in out) if (inherits(r, "quorvel_remote_failure")) stop(r$condition)
  out
}

qv_remote_run <- function(x, FUN) {
  tryCatch(FUN(x), error = function(e) structure(list(condition = e), class = "quorvel_remote_failure"))
}
