# Memory: the condition for an allocation the library could not have, and the
# check R makes before a call whose size it knows.

# Bytes as a person reads them (1 kB = 1000 bytes).
qv_format_bytes <- function(bytes) {
  if (!is.finite(bytes)) return("an unknown amount")
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  e <- if (bytes < 1000) 0L else min(length(units) - 1L, floor(log10(bytes) / 3))
  if (e == 0L) sprintf("%.0f bytes", bytes) else sprintf("%.3g %s", bytes / 1000^e, units[e + 1L])
}

# Signalled by the package's registration (src/init.cpp) when a block of
# `bytes` could not be allocated: by then the library has released everything
# it took, and R discards the call's copies of its arguments, so the caller's
# objects are as they were. `bytes` is NaN when the size is not known.
qv_memory_error <- function(bytes, needed = NA_real_, message = NULL) {
  if (is.null(message)) {
    message <- if (is.finite(bytes)) {
      sprintf(paste("not enough memory: the library could not allocate a block of %s (%.0f bytes);",
                    "use fewer points, states or components, or raise the memory limit"),
              qv_format_bytes(bytes), bytes)
    } else {
      "not enough memory: the library could not allocate its working arrays; use less data or raise the memory limit"
    }
  }
  qv_abort(message, class = "quorvel_memory_error", bytes = bytes, needed = needed)
}

# The memory this process can still take, in bytes, as far as Linux tells:
# the room left under its address-space limit (`ulimit -v`), and the
# machine's memory and swap together (arrays the library fills must be
# backed by them). Inf where neither is known, as off Linux. The limit and
# the machine's total are read at most every few seconds (a fit checks before
# each of its calls, an HMM's final pass before each sequence's: reading the
# files each time cost more than some of those calls); the process's own size
# is read on every check that has a limit to compare it with.
.qv_memory_cache <- new.env(parent = emptyenv())

qv_memory_room <- function() {
  now <- qv_clock()
  if (is.null(.qv_memory_cache$read) || now - .qv_memory_cache$read > 5 || now < .qv_memory_cache$read) {
    limits <- tryCatch(readLines("/proc/self/limits", warn = FALSE), error = function(e) character(0))
    line <- grep("^Max address space", limits, value = TRUE)
    lim <- if (length(line) == 1L) {
      suppressWarnings(as.numeric(strsplit(trimws(sub("^Max address space", "", line)), "[[:space:]]+")[[1]][1]))
    } else NA_real_
    info <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character(0))
    kb <- function(name) {
      v <- suppressWarnings(as.numeric(sub(sprintf("^%s:[[:space:]]*([0-9]+).*", name), "\\1",
                                           grep(sprintf("^%s:", name), info, value = TRUE))))
      if (length(v) == 1L && is.finite(v)) v * 1024 else NA_real_
    }
    .qv_memory_cache$limit <- lim
    .qv_memory_cache$total <- kb("MemTotal") + kb("SwapTotal")
    .qv_memory_cache$read <- now
  }
  room <- Inf
  lim <- .qv_memory_cache$limit
  if (is.finite(lim)) {
    status <- tryCatch(readLines("/proc/self/status", warn = FALSE), error = function(e) character(0))
    vm <- suppressWarnings(as.numeric(sub("^VmSize:[[:space:]]*([0-9]+).*", "\\1", grep("^VmSize:", status, value = TRUE))))
    if (length(vm) == 1L && is.finite(vm)) room <- max(0, lim - vm * 1024)
  }
  total <- .qv_memory_cache$total
  if (is.finite(total)) room <- min(room, total)
  room
}

# Refuses a call before it is made when the memory it certainly needs (the
# doubles R allocates for its outputs, the copies .C makes and the library's
# own copies: a lower bound, never an estimate of the peak) cannot fit, with
# the figure and what it is for. A call that might fit is always tried: the
# library then answers a failure with quorvel_memory_error itself. This also
# keeps such calls away from LAPACK, whose allocators may not fail cleanly.
qv_check_memory <- function(doubles, what) {
  needed <- 8 * doubles
  room <- qv_memory_room()
  if (needed > room) {
    qv_memory_error(NA_real_, needed = needed, message = sprintf(
      paste("not enough memory for %s: it needs at least %s, but this process can take only %s more",
            "(its address-space limit, or the machine's memory and swap); use less data or raise the limit"),
      what, qv_format_bytes(needed), qv_format_bytes(room)))
  }
  invisible(TRUE)
}
