# Helpers shared across the package: conditions, argument checks and small
# operators.

# Every error the package raises has a class under `quarnel_error`: argument
# errors `quarnel_argument_error`, files that cannot be read
# `quarnel_read_error`, pixel data that cannot be decoded
# `quarnel_pixel_error`, syntaxes without a decoder
# `quarnel_unsupported_error`. Messages are whole sentences ending in a full
# stop, naming the user's argument or the file.
stop_quarnel <- function(message, class, parent = NULL, ...) {
  stop(structure(class = c(class, "quarnel_error", "error", "condition"),
                 list(message = message, call = NULL, parent = parent, ...)))
}

stop_argument <- function(message) stop_quarnel(message, "quarnel_argument_error")

# Warnings have the class `quarnel_warning`; `...` adds fields such as the
# problems or frames they are about.
warn_quarnel <- function(message, ...) {
  warning(structure(class = c("quarnel_warning", "warning", "condition"),
                    list(message = message, call = NULL, ...)))
}

# Runs a decoder and turns its failure (an Rcpp exception) into a pixel
# error that names the file; the package's own errors pass unchanged. A
# calling handler costs less than tryCatch on every call.
with_pixel_errors <- function(x, expr) {
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, "quarnel_error")) return()
    stop_quarnel(sprintf("Can't decode the pixel data of %s: %s.", .subset2(x, "source"),
                         sub("[.]$", "", conditionMessage(e))),
                 "quarnel_pixel_error", parent = e)
  })
}

check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop_argument(sprintf("`%s` must be TRUE or FALSE.", arg))
  }
}

check_dicom <- function(x, arg = deparse(substitute(x))) {
  if (!inherits(x, "dicom")) {
    stop_argument(sprintf("`%s` must be a DICOM object from read_dicom(), not %s.", arg, class(x)[1]))
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The VRs and values of a plain list of dicom_element, and with `tags =
# TRUE` their tag numbers, without a call per element: every element holds
# exactly group, element, vr and value.
element_fields <- function(elements, tags = FALSE) {
  entries <- unlist(elements, recursive = FALSE, use.names = FALSE)
  n <- length(elements)
  field <- function(k) entries[seq.int(k, by = 4L, length.out = n)]
  fields <- list(vrs = unlist(field(3L), use.names = FALSE) %||% character(), values = field(4L))
  if (tags) {
    groups <- unlist(field(1L), use.names = FALSE) %||% numeric()
    fields$tags <- groups * 65536 + (unlist(field(2L), use.names = FALSE) %||% numeric())
  }
  fields
}

# `x` cut into consecutive groups of `sizes` (which may be 0). The group
# numbers are made a factor directly: factor() would sort and match them.
regroup <- function(x, sizes) {
  # Classed vectors (Date, POSIXct) are cut as plain ones and given their
  # attributes back: as.list() and split() would index them one by one.
  if (is.object(x)) return(lapply(regroup(unclass(x), sizes), `attributes<-`, attributes(x)))
  if (all(sizes == 1L)) return(as.list(x))
  groups <- structure(rep.int(seq_along(sizes), sizes),
                      levels = as.character(seq_along(sizes)), class = "factor")
  unname(split(x, groups))
}


# Runs `fun(path, ...)` for each of `paths` and returns the results as a
# list in the order of `paths`. The files are cut into chunks and each chunk
# is one future (future.apply), so the user's future::plan() decides where
# the work runs: in this session, in background sessions or on a cluster.
# The results do not depend on the plan or the chunk size: nothing here
# draws random numbers and chunks are put back in order.
#
# A file whose work fails does not stop the others: its element is the
# error condition (with the file's `path` added), so callers test
# `inherits(result, "error")`. With `per_chunk = TRUE`, `fun(paths, ...)`
# does the work of a whole chunk (and deals with its files' failures) and
# the result is the list of its results, one per chunk in order: the way to
# return compact columns rather than one object per file. Progress is
# reported once per chunk through progressr; nothing is shown unless the
# user asked for it with progressr::handlers() or progressr::with_progress().
map_files <- function(paths, fun, ..., chunk_size = NULL, per_chunk = FALSE) {
  if (!is.character(paths) || anyNA(paths)) stop_argument("`paths` must be a character vector of file paths.")
  if (!is.function(fun)) stop_argument("`fun` must be a function.")
  n <- length(paths)
  if (n == 0) return(list())
  chunk_size <- chunk_size %||% default_chunk_size(n)
  if (!is.numeric(chunk_size) || length(chunk_size) != 1 || is.na(chunk_size) || chunk_size < 1) {
    stop_argument("`chunk_size` must be a whole number of files, at least 1.")
  }
  chunk_size <- min(n, ceiling(chunk_size))
  chunks <- regroup(paths, c(rep.int(chunk_size, n %/% chunk_size), if (n %% chunk_size) n %% chunk_size))
  progress <- progressr::progressor(steps = n)
  work <- if (per_chunk) map_whole_chunk else map_chunk
  results <- if (inherits(future::plan(), "sequential")) {
    # Work planned for this session runs here directly: a future per chunk
    # would cost more than reading the headers of its files.
    lapply(chunks, work, fun = fun, progress = progress, ...)
  } else {
    hint_socket_options()
    # While the caller waits, future asks each worker's socket for an
    # answer for 10 ms at a time (its resolved() timeout) and sleeps 10 ms
    # between rounds; each round costs the caller ~1 ms of CPU, ~0.07 s a
    # call here, taken from the cores the workers need. When every chunk
    # has a worker of its own, none waits for a free worker, so waiting on
    # the first unfinished future's socket until it answers loses nothing
    # (an answer or a progress update wakes it at once). For this call
    # only, and not when the user chose a timeout.
    if (length(chunks) <= future::nbrOfWorkers() && is.null(getOption("future.resolved.timeout"))) {
      old <- options(future.resolved.timeout = blocking_wait_seconds)
      on.exit(options(old), add = TRUE)
    }
    # The globals are given rather than searched for: the search walks the
    # bodies of `work` and `fun` node by node and cost the caller ~0.1 s a
    # call, as much as scanning a thousand headers. Everything the work
    # needs is in its arguments: `fun` is a package function, or a closure
    # made inside a function, which travels with its own environment.
    future.apply::future_lapply(chunks, work, fun = fun, progress = progress, ...,
                                future.seed = NULL, future.scheduling = 1,
                                future.globals = list(), future.packages = "quarnel")
  }
  if (per_chunk) results else unlist(results, recursive = FALSE, use.names = FALSE)
}

# Background sessions of plan(multisession) and plan(cluster) answer over
# sockets whose end in this session sends small writes only after the
# previous one is acknowledged (Nagle's algorithm), unless the
# "socketOptions" option held "no-delay" when plan() opened them: each
# future then waits ~40 ms for a delayed acknowledgement. The option is
# the user's to set, before plan(); this only says so, once a session, when
# it is unset now (set after plan() it is too late, and nothing is said).
hint_socket_options <- function() {
  if (hinted$socket_options || !inherits(future::plan(), "cluster") ||
      "no-delay" %in% getOption("socketOptions")) {
    return(invisible())
  }
  hinted$socket_options <- TRUE
  message(structure(class = c("quarnel_socket_message", "quarnel_message", "message", "condition"), list(
    message = paste0("Calls to background sessions wait ~40 ms each on this session's sockets: set ",
                     "`options(socketOptions = \"no-delay\")` before `future::plan()` to send without ",
                     "waiting (see the \"Parallel work\" section of ?dicom_scan). This is shown once a session.\n"),
    call = NULL)))
}

hinted <- list2env(list(socket_options = FALSE), parent = emptyenv())

# How long one wait on a worker's socket may block before future looks
# again (it wakes at once when the worker answers).
blocking_wait_seconds <- 1

map_whole_chunk <- function(chunk, fun, progress, ...) {
  result <- fun(chunk, ...)
  progress(amount = length(chunk))
  result
}

map_chunk <- function(chunk, fun, progress, ...) {
  results <- lapply(chunk, function(path) {
    tryCatch(fun(path, ...), error = function(e) {
      # The call would carry the closure and its environment back from a
      # worker; the path says where the error belongs.
      e$call <- NULL
      e$path <- path
      e
    })
  })
  progress(amount = length(chunk))
  results
}

# Each future costs the transport of its work and results, so work planned
# elsewhere goes in few large chunks: one per worker, at most `largest`
# files, so that progress still moves on large jobs. Plans without a fixed
# number of workers (batchtools) get chunks of the largest size. Work in
# this session goes in chunks of `paced` files, which only pace progress.
default_chunk_size <- function(n, paced = 1000, largest = 10000) {
  workers <- future::nbrOfWorkers()
  size <- if (inherits(future::plan(), "sequential")) paced
    else if (!is.finite(workers)) largest
    else min(largest, ceiling(n / workers))
  max(1, min(n, size))
}

# The first of a numeric value's numbers, or `default` when it has none.
first_number <- function(value, default) {
  if (is.numeric(value) && length(value) && !is.na(value[[1]])) as.double(value[[1]]) else default
}
