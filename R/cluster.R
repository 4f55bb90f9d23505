# Runs spread over the workers of a parallel cluster: the checks that the
# workers can do the work, and the fan-out that qv_lapply() hands them.

# NULL, or a cluster that parallel::parLapply() accepts. Forked processes and
# a cluster are two ways of spreading the same runs: one at a time.
check_cluster <- function(cluster, cores = 1L) {
  if (is.null(cluster)) return(NULL)
  if (is.character(cluster) || is_future_cluster(cluster)) return(check_future_cluster(cluster, cores))
  if (!inherits(cluster, "cluster")) {
    qv_input_error(sprintf("`cluster` must be a cluster from parallel::makeCluster(), not %s",
                           describe_type(cluster)), "cluster")
  }
  if (length(cluster) < 1L) qv_input_error("`cluster` has no workers", "cluster")
  if (cores > 1L) qv_input_error("`cores` and `cluster` both ask for parallel runs: give one of them", "cores")
  cluster
}

# The number of runs that can go at once.
fan_out_width <- function(cores, cluster) {
  if (is.null(cluster)) return(cores)
  if (is_future_cluster(cluster)) return(qv_future_workers())
  length(cluster)
}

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
    list(ok = identical(got, version), why = "", version = got, pid = Sys.getpid(),
         node = Sys.info()[["nodename"]])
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
  # The process of each worker that runs on this machine, NA for the others.
  here <- Sys.info()[["nodename"]]
  invisible(vapply(answers, function(a) if (identical(a$node, here)) as.integer(a$pid) else NA_integer_, 0L))
}

# parLapply over the cluster, results in the order of X. An error inside a run
# comes back as a value and is signalled here with its own class, as it would
# be in a serial run (the first in the order of X).
qv_cluster_lapply <- function(cluster, X, FUN) {
  if (is_future_cluster(cluster)) return(qv_future_lapply(X, FUN))
  pids <- qv_cluster_ready(cluster)
  out <- if (qv_socket_cluster(cluster)) {
    qv_socket_lapply(cluster, X, FUN, pids)
  } else {
    tryCatch(parallel::parLapply(cluster, X, qv_remote_run, FUN), error = function(e)
      qv_cluster_error(sprintf("`cluster`: the workers could not run the fits: %s", conditionMessage(e))))
  }
  for (r in out) if (inherits(r, "quorvel_remote_failure")) stop(r$condition)
  out
}

# parallel's own send and receive of one message to a worker: unexported, but
# the protocol of every socket cluster since R 2.14 (sendCall posts an EXEC,
# recvData reads the VALUE a worker answers with).
qv_parallel_fun <- function(name) get(name, envir = asNamespace("parallel"), inherits = FALSE)

# A cluster whose workers all listen on sockets of this session
# (makeCluster()'s PSOCK clusters), and a parallel that has the functions.
qv_socket_cluster <- function(cluster) {
  inherits(cluster, "SOCKcluster") &&
    all(vapply(cluster, function(node) inherits(node$con, "sockconn"), logical(1))) &&
    all(vapply(c("sendCall", "recvData"), exists, logical(1), envir = asNamespace("parallel"), inherits = FALSE))
}

# parLapply's work with a poll of the sockets every 0.2 s instead of a wait
# that only a worker's answer ends, so that R answers an interrupt between
# polls. Each run goes to the next free worker (the results are those of X's
# order whatever worker ran them). Every message carries the call's tag: an
# answer an earlier, interrupted call left on a connection is read and dropped.
qv_socket_lapply <- function(cluster, X, FUN, pids) {
  send <- qv_parallel_fun("sendCall")
  recv <- qv_parallel_fun("recvData")
  call_id <- .qv_state$cluster_calls <- (if (is.null(.qv_state$cluster_calls)) 0 else .qv_state$cluster_calls) + 1
  n <- length(X)
  out <- vector("list", n)
  busy <- rep(NA_integer_, length(cluster))  # the run each worker has, NA when free
  nxt <- 1L
  done <- 0L
  finished <- FALSE
  on.exit(if (!finished) qv_cluster_stop_runs(cluster, busy, pids, call_id, recv))
  dispatch <- function(w) {
    send(cluster[[w]], qv_remote_run, list(X[[nxt]], FUN), tag = c(call_id, nxt))
    busy[w] <<- nxt
    nxt <<- nxt + 1L
  }
  for (w in seq_along(cluster)) if (nxt <= n) dispatch(w)
  while (done < n) {
    ws <- which(!is.na(busy))
    ready <- socketSelect(lapply(cluster[ws], `[[`, "con"), timeout = 0.2)
    for (w in ws[ready]) {
      msg <- recv(cluster[[w]])
      if (!identical(msg$tag[1], call_id)) next  # an earlier call's late answer
      if (!isTRUE(msg$success)) {  # an error outside the run's own handler
        busy[w] <- NA_integer_
        qv_cluster_error(sprintf("`cluster`: the workers could not run the fits: %s",
                                 paste(as.character(msg$value), collapse = " ")))
      }
      out[msg$tag[2]] <- list(msg$value)
      done <- done + 1L
      busy[w] <- NA_integer_
      if (nxt <= n) dispatch(w)
    }
  }
  finished <- TRUE
  out
}

# After an interrupt (or an error) with runs still out: the workers on this
# machine get an interrupt of their own, which ends their fits within about a
# second, and their answers are read and dropped for up to 5 s, so that the
# cluster is left ready for the next call. Workers on other hosts cannot be
# signalled: they finish their runs, and the next call drops what they send.
qv_cluster_stop_runs <- function(cluster, busy, pids, call_id, recv) {
  out <- which(!is.na(busy))
  if (!length(out)) return(invisible())
  local <- pids[out][!is.na(pids[out])]
  if (length(local) && .Platform$OS.type == "unix") tools::pskill(local, tools::SIGINT)
  until <- Sys.time() + 5
  while (length(out) && Sys.time() < until) {
    ready <- tryCatch(socketSelect(lapply(cluster[out], `[[`, "con"), timeout = 0.2), error = function(e) logical(0))
    if (!length(ready)) break
    for (w in out[ready]) {
      msg <- tryCatch(recv(cluster[[w]]), error = function(e) NULL)
      if (is.null(msg) || identical(msg$tag[1], call_id)) out <- setdiff(out, w)
    }
  }
  invisible()
}

qv_remote_run <- function(x, FUN) {
  tryCatch(FUN(x), error = function(e) structure(list(condition = e), class = "quorvel_remote_failure"))
}

# ---- Runs through the future framework: cluster = "future" -------------------
#
# The runs go to future.apply::future_lapply() and so to whatever
# future::plan() the user has set: multisession, a cluster of hosts, or a
# batch scheduler through future.batchtools. Every start is drawn before the
# fan-out and each run is one independent library computation, so every plan
# gives the serial bits. The plan is read when the runs go out, not when the
# fit is called, so the marker below holds nothing.

.qv_future_packages <- c("future", "future.apply")

is_future_cluster <- function(cluster) inherits(cluster, "quorvel_future_cluster")

check_future_cluster <- function(cluster, cores, packages = .qv_future_packages) {
  if (!is_future_cluster(cluster) && !(length(cluster) == 1L && identical(as.character(cluster), "future"))) {
    qv_input_error(sprintf("`cluster` must be a cluster from parallel::makeCluster() or \"future\" (the runs go to the future::plan() in force), not %s",
                           describe_type(cluster)), "cluster")
  }
  missing <- packages[!vapply(packages, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    qv_abort(sprintf("`cluster = \"future\"` needs the package%s %s: install %s (Debian: %s), or use `cores` or a parallel cluster",
                     if (length(missing) > 1L) "s" else "", paste(missing, collapse = " and "),
                     paste(sprintf("\"%s\"", missing), collapse = " and "),
                     paste(sprintf("r-cran-%s", missing), collapse = ", ")),
             class = c("quorvel_missing_package", "quorvel_input_error"), argument = "cluster", package = missing)
  }
  if (cores > 1L) qv_input_error("`cores` and `cluster` both ask for parallel runs: give one of them", "cores")
  structure(list(), class = "quorvel_future_cluster")
}

# The plan's workers; a scheduler's plan may count them as Inf.
qv_future_workers <- function() {
  n <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (length(n) != 1L || is.na(n) || n < 1) 1 else n
}

# future_lapply over the plan, results in the order of X. No seeds from
# future: the runs draw nothing, or (a classifier's class fits) set the seeds
# drawn for them in this session beforehand, so future's check for runs that
# draw undeclared random numbers is off. As with a cluster,
# an error inside a run comes back as a value and is signalled here with its
# own class; a worker whose package is another version, or that cannot load
# it, gives a quorvel_cluster_error.
qv_future_lapply <- function(X, FUN) {
  version <- as.character(getNamespaceVersion("quorvel"))
  out <- tryCatch(
    future.apply::future_lapply(X, qv_future_run, run = FUN, version = version, future.seed = NULL,
                                future.packages = "quorvel"),
    error = function(e) qv_cluster_error(sprintf(
      "`cluster = \"future\"`: the plan's workers could not run the fits (each needs quorvel %s): %s",
      version, conditionMessage(e))))
  for (r in out) if (inherits(r, "quorvel_remote_failure")) stop(r$condition)
  out
}

# One run on a worker of the plan. A sequential or multicore plan runs it in
# this very process, or a fork of it: the worker mark is put back afterwards,
# so this session does not go on taking itself for a worker.
qv_future_run <- function(x, run, version) {
  got <- as.character(getNamespaceVersion("quorvel"))
  if (!identical(got, version)) {
    return(structure(list(condition = qv_condition(
      sprintf("`cluster = \"future\"`: a worker of the plan (host '%s') has quorvel %s but this session has %s; the runs would not be the same computation: install one version everywhere",
              Sys.info()[["nodename"]], got, version),
      class = c("quorvel_cluster_error", "quorvel_input_error"), argument = "cluster")),
      class = "quorvel_remote_failure"))
  }
  was <- .qv_state$worker
  on.exit(.qv_state$worker <- was)
  qv_remote_run(x, run)
}
