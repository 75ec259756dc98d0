# The R code of an earlier revision against this checkout's, call by
# call in one session on the same two workers: the 10^4-header scan and
# the 300-slice de-identification, on one core and on two multisession
# workers (socketOptions "no-delay"). Each pair of calls sees the same
# moment of a shared machine's load, which separate sessions taking turns
# (bench/parallel-ab.R) do not; it compares changes to the package's R
# code only (the installed compiled code serves both).
# From the package root, with the package installed:
#   Rscript bench/parallel-calls.R [revision] [pairs]
# The revision defaults to HEAD~1. Its R/scan.R, R/utils.R and
# R/deidentify.R, and this checkout's, are each sourced over the installed
# package's namespace, so that both run as sourced code alike (the
# installed functions are byte-compiled, sourced ones compiled on use).
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")
options(socketOptions = "no-delay")
suppressPackageStartupMessages(library(quarnel))

args <- commandArgs(TRUE)
revision <- if (length(args) >= 1) args[1] else "HEAD~1"
pairs <- if (length(args) >= 2) as.integer(args[2]) else if (bench_quick) 3L else 10L

sourced <- function(read) {
  env <- new.env(parent = asNamespace("quarnel"))
  for (file in c("R/utils.R", "R/scan.R", "R/deidentify.R")) {
    eval(parse(text = read(file), keep.source = FALSE), envir = env)
  }
  env
}
earlier <- sourced(function(file) system2("git", c("show", paste0(revision, ":", file)), stdout = TRUE))
current <- sourced(readLines)

series <- file.path(work, "calls-series")
if (length(list.files(series)) != round(300 * scale)) {
  unlink(series, recursive = TRUE)
  invisible(write_ct_series(series, round(300 * scale)))
}
many_paths <- cached_header_copies("calls-many", round(1e4 * scale))
out <- file.path(work, "calls-out")
stopifnot(identical(earlier$dicom_scan(many_paths[1:500]), current$dicom_scan(many_paths[1:500])))

workloads <- list(
  scan = function(code) invisible(code$dicom_scan(many_paths)),
  deidentify = function(code) {
    unlink(out, recursive = TRUE)
    stopifnot(all(code$dicom_deidentify_files(series, out, secret = "bench key")$ok))
  }
)
builds <- list(earlier = earlier, current = current)

# Elapsed, CPU of this session and of the workers `pids`, of one call.
one_call <- function(workload, code, pids) {
  gc(FALSE)
  before <- c(bench_worker_cpu(Sys.getpid()), bench_worker_cpu(pids))
  elapsed <- system.time(workload(code))[["elapsed"]]
  used <- c(bench_worker_cpu(Sys.getpid()), bench_worker_cpu(pids)) - before
  c(elapsed = elapsed, caller = used[[1]], cpu = sum(used))
}

compare <- function(layout, pids) {
  for (name in names(workloads)) {
    for (code in builds) one_call(workloads[[name]], code, pids)  # warm both
    # The pairs alternate which goes first, so that neither always follows
    # the other (the previous call's 150 MB of files still being written
    # out, for one).
    runs <- sapply(seq_len(pairs), function(k) {
      order <- if (k %% 2) names(builds) else rev(names(builds))
      lapply(builds[order], function(code) one_call(workloads[[name]], code, pids))[names(builds)]
    })
    for (build in names(builds)) {
      figures <- apply(do.call(rbind, runs[build, ]), 2, stats::median)
      label <- sprintf("%s, %s, %s", name, layout, build)
      bench_record(label, "elapsed, median", figures[["elapsed"]], "s")
      bench_record(label, "CPU (caller + workers), median", figures[["cpu"]], "s")
      bench_record(label, "the caller's CPU, median", figures[["caller"]], "s")
    }
    ratio <- vapply(seq_len(pairs), function(k) runs["current", k][[1]][["elapsed"]] / runs["earlier", k][[1]][["elapsed"]], 0)
    label <- sprintf("%s, %s, current / earlier", name, layout)
    bench_record(label, "elapsed, median of the pairs' ratios", stats::median(ratio), "x")
    bench_record(label, "pairs where the current call was faster", sum(ratio < 1), sprintf("of %d", pairs))
  }
}

bench_record_load("start")
future::plan("sequential")
compare("1 core", integer())
future::plan("multisession", workers = 2)
pids <- plan_worker_pids()
compare("2 workers", pids)
future::plan("sequential")
bench_record("earlier revision", system2("git", c("rev-parse", "--short", revision), stdout = TRUE), pairs, "pairs")
bench_record_load("end")
bench_save("parallel-calls")
