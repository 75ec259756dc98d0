# Two builds of the package, A and B, taking turns on the many-file
# workloads (a header scan of 10^4 files and the de-identification of a
# 300-slice CT series), each turn a fresh R session of the same layout: one
# core, then two multisession workers (socketOptions "no-delay", warm).
# On a shared machine one run of each says little; turns taken in
# alternation see the same moments of its load. Every turn is recorded,
# with the medians per build.
# From the package root:
#   Rscript bench/parallel-ab.R <library of A> <library of B> [turns]
# Without libraries both builds are the installed package: the spread of
# an A/A comparison is the noise a change must beat.
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")

args <- commandArgs(TRUE)
libraries <- if (length(args) >= 2) normalizePath(args[1:2]) else rep("", 2)
turns <- if (length(args) >= 3) as.integer(args[3]) else if (bench_quick) 2L else 4L

series <- file.path(work, "ab-series")
if (length(list.files(series)) != round(300 * scale)) {
  unlink(series, recursive = TRUE)
  write_ct_series(series, round(300 * scale))
}
many_dir <- dirname(cached_header_copies("ab-many", round(1e4 * scale))[[1]])

# One turn: medians of warm calls, elapsed and CPU (user + system) of this
# session and, on two workers, of the workers too.
turn_script <- '
options(socketOptions = "no-delay")
suppressPackageStartupMessages(library(quarnel))
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")
args <- commandArgs(TRUE)
series <- args[1]; many <- list.files(args[2], full.names = TRUE); out <- args[3]
deid <- function() {
  unlink(out, recursive = TRUE)
  stopifnot(all(dicom_deidentify_files(series, out, secret = "bench key")$ok))
}
scan <- function() invisible(dicom_scan(many))
timed <- function(f, reps, pids) {
  f()
  runs <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    before <- bench_worker_cpu(pids)
    elapsed <- system.time(f())[["elapsed"]]
    c(elapsed, bench_worker_cpu(pids) - before)
  }, numeric(2))
  apply(runs, 1, stats::median)
}
future::plan("sequential")
me <- Sys.getpid()
figures <- c(timed(scan, 5, me), timed(deid, 3, me))
future::plan("multisession", workers = 2)
deid()
pids <- plan_worker_pids()
figures <- c(figures, timed(scan, 5, c(me, pids)), timed(deid, 3, c(me, pids)))
cat(figures, sep = "\\n")
'
script <- tempfile(fileext = ".R")
writeLines(turn_script, script)
measures <- c("scan 1 core, s", "scan 1 core CPU, s", "de-identify 1 core, s", "de-identify 1 core CPU, s",
              "scan 2 workers, s", "scan 2 workers CPU, s", "de-identify 2 workers, s",
              "de-identify 2 workers CPU, s")
one_turn <- function(library) {
  env <- if (nzchar(library)) paste0("R_LIBS=", library) else character()
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, series, many_dir, file.path(work, "ab-out")),
                 stdout = TRUE, env = env)
  as.numeric(utils::tail(out, length(measures)))
}

bench_record_load("start")
results <- list(A = list(), B = list())
for (k in seq_len(turns)) {
  for (build in c("A", "B")) {
    figures <- one_turn(libraries[[if (build == "A") 1 else 2]])
    results[[build]][[k]] <- figures
    label <- sprintf("build %s, turn %d", build, k)
    for (j in seq_along(measures)) bench_record(label, measures[j], figures[j], "")
    bench_record(label, "scan 1 core / 2 workers", figures[1] / figures[5], "x")
    bench_record(label, "de-identify 1 core / 2 workers", figures[3] / figures[7], "x")
  }
}
for (build in c("A", "B")) {
  m <- apply(do.call(rbind, results[[build]]), 2, stats::median)
  label <- sprintf("build %s, median of %d turns", build, turns)
  for (j in seq_along(measures)) bench_record(label, measures[j], m[j], "")
}
ratio_of <- function(j) {
  vapply(seq_len(turns), function(k) results$B[[k]][j] / results$A[[k]][j], 0)
}
for (j in seq_along(measures)) {
  bench_record("B / A, median of the turns' ratios", measures[j], stats::median(ratio_of(j)), "x")
}
bench_record("libraries", paste("A:", libraries[1], "B:", libraries[2]), turns, "turns")
bench_record_load("end")
bench_save("parallel-ab")
