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
# The documented way to run on background sessions: this session's ends of
# the sockets to them send without waiting (Nagle's algorithm off), set
# before plan() opens them. parallelly sets it only in the workers.
options(socketOptions = "no-delay")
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

# 2. 10^4 files: 100 distinct CT headers with 64 x 64 pixel data, copied to
# 10^4 names (the header is what a scan reads, so the pixel size does not
# matter).
many <- round(1e4 * scale)
many_paths <- cached_header_copies("scan-many", many)
many_dir <- dirname(many_paths[[1]])
many_workload <- sprintf("header scan, %d CT headers", many)

invisible(scan <- dicom_scan(many_paths))
t_many_one <- bench_timed(dicom_scan(many_paths), reps = 3)
record_timed(many_workload, "ours, 1 core", many, t_many_one)
# The caller's own share, which no worker takes: binding the chunks'
# columns into one data frame, and unserialising what the workers send.
# (Given paths are not stat-ed one by one: the scan opens each anyway, and
# only the rows that failed are looked at again. A stat of each, timed
# here, is what that saves.)
t_paths <- bench_time(quarnel:::path_is_folder(many_paths), reps = 3)
halves <- unname(split(many_paths, rep(1:2, each = ceiling(many / 2))[seq_len(many)]))
# The chunks as workers send them back (text packed).
many_chunks <- lapply(halves, quarnel:::scan_files, columns = columns)
t_bind <- bench_time(quarnel:::scan_frame(many_paths, many_chunks, columns), reps = 3)
sent <- lapply(many_chunks, serialize, connection = NULL)
t_unserialize <- bench_time(lapply(sent, unserialize), reps = 3)
bench_record(many_workload, "stat of each given path (no longer taken)", 1e6 * t_paths / many, "us/file")
bench_record(many_workload, "caller's share: binding the columns", 1e6 * t_bind / many, "us/file")
bench_record(many_workload, "caller's share: unserialising results", 1e6 * t_unserialize / many, "us/file")
bench_record(many_workload, "result sent per file", sum(lengths(sent)) / many, "bytes")
# The one-core run binds too, but sends nothing.
shared <- t_many_one[["elapsed"]] - t_bind
bench_record(many_workload, "best 2 workers can give, caller's share kept (Amdahl)",
             t_many_one[["elapsed"]] / (t_bind + t_unserialize + shared / 2), "x")

# Two background sessions, started once and held as a user holds a plan.
# The first call after plan() pays for loading the package in the workers;
# it is recorded apart, and the timed calls run on warm workers.
t_plan <- system.time(future::plan(future::multisession, workers = 2))[["elapsed"]]
t_first <- system.time(dicom_scan(paths))[["elapsed"]]
bench_record("2 workers (multisession)", "plan() seconds", t_plan, "s")
bench_record("2 workers (multisession)", "first dicom_scan() after plan(), seconds", t_first, "s")
# The floor under any call through future: two futures that do nothing.
empty_futures <- function() {
  future.apply::future_lapply(1:2, function(i) NULL, future.globals = list(), future.seed = NULL)
}
t_nothing <- bench_time(empty_futures(), reps = 20)
bench_record("2 workers (multisession)", "future_lapply() of 2 empty futures", 1000 * t_nothing, "ms")

invisible(dicom_scan(paths))
t_two <- bench_timed(dicom_scan(paths))
record_rate(workload, "ours, 2 workers, elapsed", n, t_two[["elapsed"]])
bench_record(workload, "2 workers / 1 core (elapsed rate)", t_one[["elapsed"]] / t_two[["elapsed"]], "x", ">= 1.7")

pids <- plan_worker_pids()
invisible(dicom_scan(many_paths))
t_many_two <- bench_timed(dicom_scan(many_paths), reps = 3, workers = pids)
record_rate(many_workload, "ours, 2 workers, elapsed", many, t_many_two[["elapsed"]])
# The caller's own CPU during those calls: it runs on the cores the two
# workers need.
t_many_caller <- bench_timed(dicom_scan(many_paths), reps = 3)
bench_record(many_workload, "2 workers: the caller's CPU per call", 1000 * t_many_caller[["cpu"]], "ms")
# Cores our three processes used while the call ran: 2 when both workers
# computed all along; less when they waited (the round trip, the caller's
# share) or another process took a core.
bench_record(many_workload, "2 workers: CPU (caller + workers) / elapsed", t_many_two[["cpu"]] / t_many_two[["elapsed"]], "cores")
# CPU of the caller and both workers against one core's: the work that
# going through two workers adds (1 when none), which load disturbs less.
bench_record(many_workload, "2 workers CPU (caller + workers) / 1 core CPU", t_many_two[["cpu"]] / t_many_one[["cpu"]], "x")
bench_record(many_workload, "2 workers / 1 core (elapsed rate)", t_many_one[["elapsed"]] / t_many_two[["elapsed"]],
             "x", ">= 1.7")
# Where the time of 2 workers goes: the scan's own chunks through
# map_files(), each stamped in its worker when it starts and ends (and its
# CPU there), against the caller's clock: launching the futures, the
# workers' scans, taking in the results, binding them. Medians of 5 calls.
stamped <- function(paths, columns) {
  started <- Sys.time()
  cpu <- proc.time()
  scan <- quarnel:::scan_files(paths, columns, given = TRUE)
  used <- proc.time() - cpu
  list(scan = scan, started = started, ended = Sys.time(), cpu = used[["user.self"]] + used[["sys.self"]])
}
since <- function(from, to) 1000 * as.numeric(difftime(to, from, units = "secs"))
timeline <- replicate(5, {
  launched <- Sys.time()
  chunks <- quarnel:::map_files(many_paths, stamped, columns = columns, per_chunk = TRUE)
  back <- Sys.time()
  quarnel:::scan_frame(many_paths, lapply(chunks, `[[`, "scan"), columns)
  bound <- Sys.time()
  started <- do.call(c, lapply(chunks, `[[`, "started"))
  ended <- do.call(c, lapply(chunks, `[[`, "ended"))
  c(first_start = since(launched, min(started)), last_start = since(launched, max(started)),
    slower = max(since(started, ended)), cpu = sum(vapply(chunks, `[[`, 0, "cpu")),
    back = since(max(ended), back), bind = since(back, bound), total = since(launched, bound))
})
timeline <- apply(timeline, 1, stats::median)
bench_record(many_workload, "2 workers: call to the first worker's start", timeline[["first_start"]], "ms")
bench_record(many_workload, "2 workers: call to the second worker's start", timeline[["last_start"]], "ms")
bench_record(many_workload, "2 workers: the slower worker's scan", timeline[["slower"]], "ms")
record_rate(many_workload, "2 workers, CPU inside the workers", many, timeline[["cpu"]])
bench_record(many_workload, "2 workers: last worker's end to the results in the caller", timeline[["back"]], "ms")
bench_record(many_workload, "2 workers: binding the results", timeline[["bind"]], "ms")
bench_record(many_workload, "2 workers: whole call", timeline[["total"]], "ms")
# The same floor on sessions started while the option was unset, as a user
# who has not set it gets them: each call waits on delayed acknowledgements.
# (plan() keeps running workers when asked for the same plan again, so the
# sequential plan in between makes it start new ones.)
options(socketOptions = NULL)
future::plan(future::sequential)
future::plan(future::multisession, workers = 2)
invisible(empty_futures())
t_nothing_nagle <- bench_time(empty_futures(), reps = 20)
bench_record("2 workers (multisession)", "future_lapply() of 2 empty futures, socketOptions unset at plan()",
             1000 * t_nothing_nagle, "ms")
options(socketOptions = "no-delay")
future::plan(future::sequential)

row_bytes <- as.numeric(utils::object.size(scan)) / many
bench_record(many_workload, "result size per row", row_bytes, "bytes")
t_list <- bench_time(list.files(many_dir, full.names = TRUE), reps = 3)
bench_record(many_workload, "listing the folder, per file", 1e6 * t_list / many, "us")
# A batchtools job is a fresh R session: its start and the package's load.
t_session <- bench_time(system2(file.path(R.home("bin"), "Rscript"),
                                c("-e", shQuote("suppressPackageStartupMessages(library(quarnel))"))), reps = 3)
bench_record("estimate, 10^7 files", "R session start + library(quarnel)", t_session, "s")

# The 10^7-file estimate for future.batchtools, from this run (see
# bench/README.md). Each job is a fresh R session that scans its chunk:
# map_files() gives plans without a fixed worker count chunks of 10^4
# files; dicom_scan(chunk_size = 1e5) makes ten times fewer jobs. Workers
# share the scan and the job starts; the caller alone lists the folders,
# unserialises every job's result and binds them (serial: it bounds the
# gain however many workers there are) and holds the whole result.
# Scheduler queueing and a shared file system's metadata server are not
# measured here.
files_total <- 1e7
per_file <- t_many_one[["cpu"]] / many
bench_record("estimate, 10^7 files", "scan CPU per file, one worker", 1e6 * per_file, "us")
for (chunk in c(1e4, 1e5)) {
  jobs <- files_total / chunk
  for (workers in c(50, 200)) {
    # Jobs run in rounds of `workers`; each job starts a session, then scans.
    spread <- ceiling(jobs / workers) * (t_session + chunk * per_file)
    bench_record("estimate, 10^7 files", sprintf("%g jobs of %g files on %d workers: scan and job starts",
                                                 jobs, chunk, workers), spread / 60, "min")
  }
}
serial_per_file <- (t_list + t_unserialize + t_bind) / many
bench_record("estimate, 10^7 files", "caller alone: listing, unserialising, binding",
             files_total * serial_per_file / 60, "min")
bench_record("estimate, 10^7 files", "result sent back", sum(lengths(sent)) / many * files_total / 2^30, "GiB")
bench_record("estimate, 10^7 files", "result in memory", row_bytes * files_total / 2^30, "GiB")
bench_record_load("end")

bench_save("scan")
