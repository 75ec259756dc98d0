# Header scans of many files: dicom_scan() on one core and on two
# background workers, against DCMTK's dcmdump stopping before the pixel
# data over the same files, the plain reading of each file's first bytes,
# and read_parsed() alone (what reading one header costs before the scan's
# own work). Then 10^4 small files, for the estimate of a 10^7-file scan.
# From the package root, with the package installed:
#   Rscript bench/scan.R
# QUARNEL_BENCH_QUICK=true makes the workloads ten times smaller.
#
# The machine is shared, so each figure is given as elapsed time (what a
# user waits) and, for work in this process, as CPU time (user + system),
# which other developers' load disturbs less.
suppressPackageStartupMessages(library(quarnel))
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")

# Median CPU seconds (user + system) of this process for `expr`.
cpu_time <- function(expr, reps = bench_reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    started <- proc.time()
    eval(expr, env)
    used <- proc.time() - started
    used[["user.self"]] + used[["sys.self"]]
  }, numeric(1)))
}

record_rate <- function(workload, what, files, seconds, aim = "") {
  bench_record(workload, what, files / seconds, "files/s", aim)
}

# 1. A CT series of 512 x 512 slices.
n <- round(300 * scale)
paths <- cached_ct_series("scan-ct", n)
workload <- sprintf("header scan, %d CT files 512x512", n)

future::plan(future::sequential)
invisible(dicom_scan(paths))  # warm caches
t_one <- bench_time(dicom_scan(paths))
c_one <- cpu_time(dicom_scan(paths))
record_rate(workload, "ours, 1 core, elapsed", n, t_one, ">= 10000")
record_rate(workload, "ours, 1 core, CPU", n, c_one, ">= 10000")

t_parsed <- bench_time(for (p in paths) quarnel:::read_parsed(p, stop_at_pixel_data = TRUE))
c_parsed <- cpu_time(for (p in paths) quarnel:::read_parsed(p, stop_at_pixel_data = TRUE))
record_rate(workload, "read_parsed() alone, elapsed", n, t_parsed)
record_rate(workload, "read_parsed() alone, CPU", n, c_parsed)

# The plain baseline: open each file and read its first 16 KiB, which hold
# the whole header.
first_bytes <- function() for (p in paths) {
  con <- file(p, "rb")
  readBin(con, "raw", 16384)
  close(con)
}
t_bytes <- bench_time(first_bytes())
record_rate(workload, "first 16 KiB of each file, elapsed", n, t_bytes)

if (nzchar(Sys.which("dcmdump"))) {
  t_dcmdump <- bench_time(system2("dcmdump", c("-q", "+sb", "7fe0,0010", paths), stdout = FALSE))
  record_rate(workload, "dcmdump +sb 7fe0,0010, elapsed", n, t_dcmdump)
  bench_record(workload, "ours / dcmdump (rate)", t_dcmdump / t_one, "x", ">= 2.3")
}

future::plan(future::multisession, workers = 2)
invisible(dicom_scan(paths))  # start the workers and warm them
t_two <- bench_time(dicom_scan(paths))
record_rate(workload, "ours, 2 workers, elapsed", n, t_two)
bench_record(workload, "2 workers / 1 core (rate)", t_one / t_two, "x", ">= 1.7")

# 2. 10^4 files: 100 distinct CT headers with 64 x 64 pixel data, copied to
# 10^4 names (the header is what a scan reads, so the pixel size does not
# matter).
many <- round(1e4 * scale)
many_dir <- file.path(work, "scan-many")
if (length(list.files(many_dir)) != many) {
  unlink(many_dir, recursive = TRUE)
  dir.create(many_dir)
  templates <- vapply(seq_len(100), function(i) {
    path <- file.path(many_dir, sprintf("t%03d.dcm", i))
    writeBin(part10(c(ct_header(i), elem(0x7FE00010, "OW", ct_pixels(1, 64, 64, seed = i)))), path)
    path
  }, "")
  targets <- file.path(many_dir, sprintf("f%05d.dcm", seq_len(many)))
  invisible(file.copy(rep_len(templates, many), targets))
  unlink(templates)
}
many_paths <- list.files(many_dir, full.names = TRUE)
workload <- sprintf("header scan, %d CT headers", many)

future::plan(future::sequential)
invisible(dicom_scan(many_paths))
t_many_one <- bench_time(scan <- dicom_scan(many_paths), reps = 3)
record_rate(workload, "ours, 1 core, elapsed", many, t_many_one)
future::plan(future::multisession, workers = 2)
invisible(dicom_scan(many_paths))
t_many_two <- bench_time(dicom_scan(many_paths), reps = 3)
record_rate(workload, "ours, 2 workers, elapsed", many, t_many_two)
future::plan(future::sequential)

row_bytes <- as.numeric(utils::object.size(scan)) / many
bench_record(workload, "result size per row", row_bytes, "bytes")
t_list <- bench_time(list.files(many_dir, full.names = TRUE), reps = 3)
bench_record(workload, "listing the folder, per file", 1e6 * t_list / many, "us")
t_info <- bench_time(file.info(many_paths, extra_cols = FALSE), reps = 3)
bench_record(workload, "file.info (stat) per file", 1e6 * t_info / many, "us")

# The 10^7-file estimate: per-file time on one worker from this run, spread
# over W workers, plus one batchtools job per chunk of 1000 files.
per_file <- t_many_one / many
for (workers in c(50, 200)) {
  hours <- 1e7 * per_file / workers / 3600
  bench_record("estimate, 10^7 files", sprintf("hours on %d workers (compute only)", workers), hours, "h")
}
bench_record("estimate, 10^7 files", "result in memory", row_bytes * 1e7 / 2^30, "GiB")

bench_save("scan")
