# The benchmark harness every script in bench/ uses: medians of repeated
# runs, peak-memory rises, peers run side by side, and one TSV of results
# per run in bench/results/.
#
#   source("bench/harness.R")
#   t <- bench_time(dicom_pixels(x))               # median seconds
#   bench_record("native 250 MB", "ours / pydicom", t / t_peer, "x", "<= 1")
#   bench_save("pixels")                           # bench/results/pixels-<stamp>.tsv
#
# QUARNEL_BENCH_QUICK=true makes workloads smaller (scripts read
# `bench_quick`) and repeats each timing three times instead of five.

bench_quick <- identical(Sys.getenv("QUARNEL_BENCH_QUICK"), "true")
bench_reps <- if (bench_quick) 3L else 5L
bench_rows <- new.env(parent = emptyenv())
bench_rows$table <- data.frame(workload = character(), measure = character(), value = numeric(),
                               unit = character(), aim = character(), stringsAsFactors = FALSE)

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

# CPU seconds used so far by this process and by the worker processes
# `workers` (their pids), from /proc (Linux): the machine is shared, so the
# CPU time says what the work cost where elapsed time also counts waiting
# for a core.
bench_cpu_seconds <- function(workers = integer()) {
  ticks <- vapply(workers, function(pid) {
    parts <- strsplit(sub("^.*[)] ", "", readLines(sprintf("/proc/%d/stat", pid))), " ")[[1]]
    as.numeric(parts[[12]]) + as.numeric(parts[[13]])
  }, 0)
  sum(proc.time()[c("user.self", "sys.self")]) + sum(ticks) / 100
}

# Median elapsed and CPU seconds of `reps` calls of `f`, each after a gc.
bench_time_cpu <- function(f, workers = integer(), reps = bench_reps) {
  runs <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    cpu <- bench_cpu_seconds(workers)
    started <- proc.time()[["elapsed"]]
    f()
    c(proc.time()[["elapsed"]] - started, bench_cpu_seconds(workers) - cpu)
  }, numeric(2))
  c(elapsed = stats::median(runs[1, ]), cpu = stats::median(runs[2, ]))
}

# The one-minute load average, to record beside timings.
bench_load <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]])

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

# Median seconds a peer takes, from a Python script run with Debian's
# python3 (pydicom, NumPy). The script prints one number: its own median
# seconds, timed inside the script so interpreter start-up is excluded.
bench_python <- function(script, ...) {
  file <- tempfile(fileext = ".py")
  writeLines(script, file)
  out <- system2("/usr/bin/python3", c(file, ...), stdout = TRUE)
  as.numeric(utils::tail(out, 1))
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
