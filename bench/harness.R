# The benchmark harness every script in bench/ uses: medians of repeated
# runs, ours, baselines and peers timed in turn, peak-memory rises, and one
# TSV of results per run in bench/results/.
#
#   source("bench/harness.R")
#   t <- bench_timed_in_turn(list(ours = function() dicom_pixels(x),
#                                 pydicom = bench_pydicom_side(path)))
#   bench_record("native 250 MB", "ours / pydicom", t$ours[["elapsed"]] / t$pydicom[["elapsed"]], "x", "<= 1")
#   bench_save("pixels")                           # bench/results/pixels-<stamp>.tsv
#
# QUARNEL_BENCH_QUICK=true makes workloads smaller (scripts read
# `bench_quick`) and repeats each timing three times instead of five.

bench_quick <- identical(Sys.getenv("QUARNEL_BENCH_QUICK"), "true")
bench_reps <- if (bench_quick) 3L else 5L
bench_rows <- new.env(parent = emptyenv())
bench_rows$table <- data.frame(workload = character(), measure = character(), value = numeric(),
                               unit = character(), aim = character(), stringsAsFactors = FALSE)

# Compiles a baseline's C++ (a file in bench/ or `code`) with Rcpp, able to
# include bench/baselines.h, with the compile and link flags of the
# pkg-config `packages` and any other `libs`. Processes that give the same
# `cache_dir` build a file once.
bench_source_cpp <- function(file = NULL, code = NULL, packages = character(), libs = character(),
                             cache_dir = getOption("rcpp.cache.dir", tempdir())) {
  pkg_config <- function(what) if (length(packages)) system2("pkg-config", c(what, packages), stdout = TRUE)
  old <- Sys.getenv(c("PKG_CPPFLAGS", "PKG_LIBS"), unset = NA)
  on.exit(for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
  Sys.setenv(PKG_CPPFLAGS = paste(c(pkg_config("--cflags"), paste0("-I", normalizePath("bench"))), collapse = " "),
             PKG_LIBS = paste(c(pkg_config("--libs"), libs), collapse = " "))
  if (is.null(code)) {
    Rcpp::sourceCpp(file, env = globalenv(), cacheDir = cache_dir)
  } else {
    Rcpp::sourceCpp(code = code, env = globalenv(), cacheDir = cache_dir)
  }
}

# Median elapsed seconds of `reps` evaluations of `expr`, each after a gc.
bench_time <- function(expr, reps = bench_reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    started <- proc.time()[["elapsed"]]
    eval(expr, env)
    proc.time()[["elapsed"]] - started
  }, numeric(1)))
}

# Median elapsed and CPU seconds (user + system, of this process and of the
# child processes it waited for, such as a peer tool) of `expr`: on a
# shared machine the CPU time is what other developers' load disturbs less.
# `workers` are the pids of background sessions (future or parallel
# workers) whose CPU time counts too: they are not children of this one.
bench_timed <- function(expr, reps = bench_reps, workers = integer()) {
  expr <- substitute(expr)
  env <- parent.frame()
  runs <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    started <- proc.time()
    worker_cpu <- bench_worker_cpu(workers)
    eval(expr, env)
    used <- proc.time() - started
    c(elapsed = used[["elapsed"]],
      cpu = sum(used[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE) +
        bench_worker_cpu(workers) - worker_cpu)
  }, numeric(2))
  apply(runs, 1, stats::median)
}

# CPU seconds the processes `pids` have used so far, from /proc (Linux).
bench_worker_cpu <- function(pids) {
  ticks <- vapply(pids, function(pid) {
    parts <- strsplit(sub("^.*[)] ", "", readLines(sprintf("/proc/%d/stat", pid))), " ")[[1]]
    as.numeric(parts[[12]]) + as.numeric(parts[[13]])
  }, 0)
  sum(ticks) / 100
}

# Records the machine's 1-minute load average, `when` ("start", "end").
bench_record_load <- function(when) {
  load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  bench_record("machine", paste("load average (1 min),", when), load, "", sprintf("%d cores", parallel::detectCores()))
}

# Evaluates `expr` with decoded frames written through the batch of frames
# rather than staged in the result (quarnel's option quarnel.batch_frames),
# the way before staging, for before/after rows in one run.
bench_with_batch_frames <- function(expr) {
  old <- options(quarnel.batch_frames = TRUE)
  on.exit(options(old))
  expr
}

# Median elapsed and CPU seconds of each of `sides` (a named list of
# functions), timed one run of each per round, in turn: timing two things one
# after the other in one process favours the first (a second run of the very
# same decode has read 35-60% slower), so the order changes every round. Odd
# rounds run the sides in a rotated order, even rounds the reverse of it, and
# the rotation moves every second round, so over the rounds (a multiple of
# twice the number of sides, at least `reps`) each side runs equally often in
# each place and after each neighbour. A side made by bench_python_side()
# runs in a process of its own and reports its own times. A named list of
# c(elapsed, cpu).
bench_timed_in_turn <- function(sides, reps = bench_reps) {
  n <- length(sides)
  rounds <- 2L * n * ceiling(reps / (2 * n))
  runs <- array(NA_real_, c(2L, n, rounds))
  for (i in seq_len(rounds)) {
    shift <- ((i - 1L) %/% 2L) %% n
    order <- c(seq_len(n), seq_len(n))[shift + seq_len(n)]
    if (i %% 2L == 0L) order <- rev(order)
    for (k in order) {
      runs[, k, i] <- if (inherits(sides[[k]], "bench_self_timed")) sides[[k]]() else bench_timed(sides[[k]](), reps = 1L)
    }
  }
  medians <- lapply(seq_len(n), function(k) apply(runs[, k, , drop = FALSE], 1, stats::median))
  stats::setNames(lapply(medians, stats::setNames, c("elapsed", "cpu")), names(sides))
}

# bench_timed_in_turn() of `f()` as it comes ("ours") and through the batch
# of frames ("batch"): a list of the two.
bench_timed_with_batch <- function(f, reps = bench_reps) {
  bench_timed_in_turn(list(ours = f, batch = function() bench_with_batch_frames(f())), reps)
}

# A side of bench_timed_in_turn() that Debian's python3 runs in a process of
# its own (a peer such as pydicom): after the lines `setup` (imports,
# arguments from sys.argv), the statement `run` runs once untimed, so that
# the process is as warm as ours (lazy imports, freed memory to reuse), then
# once timed inside the script, so interpreter start-up is excluded.
bench_python_side <- function(setup, run, ...) {
  script <- c("import time", setup, run, "e, c = time.perf_counter(), time.process_time()", run,
              "print(time.perf_counter() - e)", "print(time.process_time() - c)")
  args <- c(...)
  structure(function() stats::setNames(bench_python(script, args, lines = 2), c("elapsed", "cpu")),
            class = c("bench_self_timed", "function"))
}

# bench_python_side() of pydicom's dcmread(path).pixel_array, or of another
# `run` over the argument `path`.
bench_pydicom_side <- function(path, setup = "import sys, pydicom",
                               run = "a = pydicom.dcmread(sys.argv[1]).pixel_array") {
  bench_python_side(setup, run, path)
}

# Rise of this process's peak resident set (MiB) while `f()` runs; Linux
# only (it resets the peak through /proc/self/clear_refs).
bench_peak_rise_mb <- function(f) {
  status <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  gc(FALSE)
  writeLines("5", "/proc/self/clear_refs")
  before <- status("VmRSS")
  x <- f()
  rise <- status("VmHWM") - before
  rm(x)
  rise
}

# bench_peak_rise_mb() of `call` (R code, text) in a new R process with
# quarnel and this harness loaded, after the R lines of `setup`: in this
# process, memory freed by earlier runs is reused without raising the peak.
bench_fresh_peak_rise_mb <- function(call, setup = character()) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressMessages(library(quarnel))", 'source("bench/harness.R")', setup,
               sprintf("cat(bench_peak_rise_mb(function() %s))", call)), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(utils::tail(out, 1))
}

# The working memory of `call` (R code, text) in a new R process: the peak
# rise of the call after `warm` (R code: a one-frame decode, which pays what
# a process pays once, such as a codec library's code paged in and the heap
# grown for its first allocations) and after the heap's free memory is given
# back to the system (malloc_trim, bench/trim-heap.cpp), so that every page
# the call allocates and touches counts.
bench_trim_cache <- file.path(tempdir(), "trim-heap")
bench_fresh_working_mb <- function(call, warm, setup = character()) {
  bench_fresh_peak_rise_mb(call, c(
    setup,
    sprintf('bench_source_cpp("bench/trim-heap.cpp", cache_dir = "%s")', bench_trim_cache),
    sprintf("invisible(%s); invisible(gc(FALSE)); invisible(trim_heap())", warm)))
}

# Median seconds a peer takes, from a Python script run with Debian's
# python3 (pydicom, NumPy). The script prints one number: its own median
# seconds, timed inside the script so interpreter start-up is excluded.
# With `lines` > 1 the script's last `lines` numbers (such as its elapsed
# and its CPU seconds).
bench_python <- function(script, ..., lines = 1) {
  file <- tempfile(fileext = ".py")
  writeLines(script, file)
  out <- system2("/usr/bin/python3", c(file, ...), stdout = TRUE)
  as.numeric(utils::tail(out, lines))
}

# Records one figure and prints it.
bench_record <- function(workload, measure, value, unit = "", aim = "") {
  cat(sprintf("%-44s %-30s %10.4g %-6s %s\n", workload, measure, value, unit,
              if (nzchar(aim)) paste0("(aim ", aim, ")") else ""))
  bench_rows$table[nrow(bench_rows$table) + 1L, ] <- list(workload, measure, value, unit, aim)
  invisible(value)
}

# Writes the figures recorded so far to bench/results/<name>-<time>.tsv.
bench_save <- function(name) {
  dir.create("bench/results", showWarnings = FALSE, recursive = TRUE)
  path <- file.path("bench/results", sprintf("%s-%s.tsv", name, format(Sys.time(), "%Y%m%d-%H%M%S")))
  utils::write.table(bench_rows$table, path, sep = "\t", quote = FALSE, row.names = FALSE)
  cat("results written to", path, "\n")
  invisible(path)
}
