# Header scans of many files: dicom_scan() on one core and on two
# background workers, against DCMTK's dcmdump and pydicom stopping before
# the pixel data over the same files, the plain reading of each file's first
# bytes, and the plain reading of each header through read_parsed() (the
# path the direct scan must equal). Then 10^4 small files, for the estimate
# of a 10^7-file scan.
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

record_rate <- function(workload, what, files, seconds, aim = "") {
  bench_record(workload, what, files / seconds, "files/s", aim)
}

record_timed <- function(workload, what, files, t, aim = "") {
  record_rate(workload, paste0(what, ", elapsed"), files, t[["elapsed"]])
  record_rate(workload, paste0(what, ", CPU"), files, t[["cpu"]], aim)
}

bench_record_load("start")

# 1. A CT series of 512 x 512 slices.
n <- round(300 * scale)
paths <- cached_ct_series("scan-ct", n)
workload <- sprintf("header scan, %d CT files 512x512", n)

future::plan(future::sequential)
invisible(dicom_scan(paths))  # warm caches
t_one <- bench_timed(dicom_scan(paths))
record_timed(workload, "ours, 1 core", n, t_one, ">= 10000")
columns <- quarnel:::scan_columns(NULL)
t_plain <- bench_timed(quarnel:::scan_chunk(paths, columns, direct = FALSE))
record_timed(workload, "plain reading (read_parsed + UTF-8), 1 core", n, t_plain)
bench_record(workload, "ours / plain reading (CPU rate)", t_plain[["cpu"]] / t_one[["cpu"]], "x")

# The plain baseline: open each file and read its first 16 KiB, which hold
# the whole header.
first_bytes <- function() for (p in paths) {
  con <- file(p, "rb")
  readBin(con, "raw", 16384)
  close(con)
}
record_timed(workload, "first 16 KiB of each file (R)", n, bench_timed(first_bytes()))

if (nzchar(Sys.which("dcmdump"))) {
  t_dcmdump <- bench_timed(system2("dcmdump", c("-q", "+sb", "7fe0,0010", paths), stdout = FALSE))
  record_timed(workload, "dcmdump +sb 7fe0,0010", n, t_dcmdump)
  bench_record(workload, "ours / dcmdump (CPU rate)", t_dcmdump[["cpu"]] / t_one[["cpu"]], "x", ">= 2.3")
}

# pydicom reading each header up to the pixel data, timed inside Python.
pydicom_script <- "
import sys, time, statistics, pydicom
paths = [l.strip() for l in open(sys.argv[1])]
for p in paths: pydicom.dcmread(p, stop_before_pixels=True)
wall, cpu = [], []
for _ in range(int(sys.argv[2])):
    w, c = time.perf_counter(), time.process_time()
    for p in paths: pydicom.dcmread(p, stop_before_pixels=True)
    wall.append(time.perf_counter() - w); cpu.append(time.process_time() - c)
print(statistics.median(wall)); print(statistics.median(cpu))
"
list_file <- tempfile()
writeLines(paths, list_file)
py <- bench_python(pydicom_script, list_file, bench_reps, lines = 2)
if (length(py) == 2) {
  record_rate(workload, "pydicom stop_before_pixels, elapsed", n, py[1])
  record_rate(workload, "pydicom stop_before_pixels, CPU", n, py[2])
  bench_record(workload, "ours / pydicom (CPU rate)", py[2] / t_one[["cpu"]], "x")
}

future::plan(future::multisession, workers = 2)
invisible(dicom_scan(paths))  # start the workers and warm them
t_two <- bench_timed(dicom_scan(paths))
record_rate(workload, "ours, 2 workers, elapsed", n, t_two[["elapsed"]])
bench_record(workload, "2 workers / 1 core (elapsed rate)", t_one[["elapsed"]] / t_two[["elapsed"]], "x", ">= 1.7")
future::plan(future::sequential)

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
invisible(scan <- dicom_scan(many_paths))
t_many_one <- bench_timed(dicom_scan(many_paths), reps = 3)
record_timed(workload, "ours, 1 core", many, t_many_one)
future::plan(future::multisession, workers = 2)
invisible(dicom_scan(many_paths))
t_many_two <- bench_timed(dicom_scan(many_paths), reps = 3)
record_rate(workload, "ours, 2 workers, elapsed", many, t_many_two[["elapsed"]])
bench_record(workload, "2 workers / 1 core (elapsed rate)", t_many_one[["elapsed"]] / t_many_two[["elapsed"]],
             "x", ">= 1.7")
# Where the time of 2 workers goes: the chunks dicom_scan() sends, each
# timed inside its worker (its CPU and elapsed time), against the elapsed
# time the caller waits for both.
inside_workers <- function(paths) {
  chunks <- split(paths, ceiling(seq_along(paths) / ceiling(length(paths) / 2)))
  futures <- lapply(chunks, function(chunk) future::future({
    started <- proc.time()
    quarnel:::scan_chunk(chunk, columns)
    used <- proc.time() - started
    c(elapsed = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
  }, globals = list(chunk = chunk, columns = columns)))
  do.call(rbind, lapply(futures, future::value))
}
waited <- system.time(inside <- inside_workers(many_paths))[["elapsed"]]
record_rate(workload, "2 workers, CPU inside the workers", many, sum(inside[, "cpu"]))
record_rate(workload, "2 workers, slower worker's own elapsed", many, max(inside[, "elapsed"]))
record_rate(workload, "2 workers, elapsed the caller waits", many, waited)
future::plan(future::sequential)

row_bytes <- as.numeric(utils::object.size(scan)) / many
bench_record(workload, "result size per row", row_bytes, "bytes")
t_list <- bench_time(list.files(many_dir, full.names = TRUE), reps = 3)
bench_record(workload, "listing the folder, per file", 1e6 * t_list / many, "us")
t_info <- bench_time(file.info(many_paths, extra_cols = FALSE), reps = 3)
bench_record(workload, "file.info (stat) per file", 1e6 * t_info / many, "us")

# The 10^7-file estimate: per-file CPU time on one worker from this run,
# spread over W workers (compute only: no scheduler or file-system waits).
per_file <- t_many_one[["cpu"]] / many
for (workers in c(50, 200)) {
  hours <- 1e7 * per_file / workers / 3600
  bench_record("estimate, 10^7 files", sprintf("hours on %d workers (compute only)", workers), hours, "h")
}
bench_record("estimate, 10^7 files", "result in memory", row_bytes * 1e7 / 2^30, "GiB")
bench_record_load("end")

bench_save("scan")
