# as.data.frame() of a data set (one row per element) and of a sequence
# (one row per item), and what read_dicom() adds over the parser, against
# the walk this package used before (one R call per element, taken from git
# history) and against pydicom making the same table from a dataset in the
# same run.
#
# From the package root, with the package installed:
#   Rscript bench/data-frame.R
# QUARNEL_BENCH_QUICK=true makes the workloads ten times smaller.

suppressPackageStartupMessages(library(quarnel))
source("bench/harness.R")
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
ns <- asNamespace("quarnel")

# Earlier versions of the walk and data frame, taken from git history: one
# R call per element ("before"), and the walk in R one nesting level at a
# time ("R per level"), which the walk in C++ replaced.
old_code <- function(commit) {
  env <- new.env(parent = ns)
  for (file in c("R/tree.R", "R/data-frame.R")) {
    code <- system2("git", c("show", paste0(commit, ":", file)), stdout = TRUE)
    eval(parse(text = code), envir = env)
  }
  env
}
old <- old_code("b9c423c")
per_level <- old_code("5b1f134")

# An enhanced multi-frame header: one Per-frame Functional Groups item per
# frame, each with four one-item sequences (frame content, plane position,
# value transformation, VOI window).
per_frame_groups <- function(frames) {
  one <- function(f) {
    content <- item(elem(0x00209156, "US", us(f)), elem(0x00209057, "UL", ul(f)),
                    elem(0x00189074, "DT", even(sprintf("20240611101500.%06d", f))))
    position <- item(elem(0x00200032, "DS", even(sprintf("-250\\-250\\%.3f", f * 0.625))))
    rescale <- item(elem(0x00281052, "DS", "-1024 "), elem(0x00281053, "DS", "1 "),
                    elem(0x00281054, "LO", "HU"))
    window <- item(elem(0x00281050, "DS", "40"), elem(0x00281051, "DS", "400 "))
    item(sq(0x00209111, content), sq(0x00209113, position), sq(0x00289145, rescale),
         sq(0x00289132, window))
  }
  c(elem(0x00080005, "CS", "ISO_IR 100"), elem(0x00080016, "UI", uid(4, 1)),
    elem(0x00100010, "PN", "Doe^Jane"), elem(0x00280008, "IS", even(as.character(frames))),
    sq(0x52009230, unlist(lapply(seq_len(frames), one), use.names = FALSE)))
}

workloads <- list(
  "per-frame functional groups" = part10(per_frame_groups(round(2000 * scale))),
  "sequences 10 deep" = part10(header_heavy(round(455 * scale))),
  "CT slice header" = part10(ct_header(1))
)

peer <- '
import sys, time, statistics, pydicom
path = sys.argv[1]
def table(ds):
    rows = []
    for el in ds.iterall():
        v = el.value
        rows.append((str(el.tag), el.VR, el.keyword, v, str(v)))
    return rows
times = []
for _ in range(5):
    ds = pydicom.dcmread(path)
    t = time.perf_counter(); rows = table(ds); times.append(time.perf_counter() - t)
print(len(rows))
print(statistics.median(times))
'

bench_record_load("start")
for (name in names(workloads)) {
  bytes <- workloads[[name]]
  x <- read_dicom(bytes)
  n <- nrow(as.data.frame(x))
  # Small data sets are timed over many calls, for the clock's resolution.
  k <- max(1L, round(20000 / n))
  ours_timed <- bench_timed(for (i in seq_len(k)) as.data.frame(x)) / k
  before_timed <- bench_timed(for (i in seq_len(k)) old$as.data.frame.dicom(x)) / k
  level_timed <- bench_timed(for (i in seq_len(k)) per_level$as.data.frame.dicom(x)) / k
  ours <- ours_timed[["elapsed"]]
  before <- before_timed[["elapsed"]]
  ours_cpu <- ours_timed[["cpu"]]
  before_cpu <- before_timed[["cpu"]]
  path <- tempfile(fileext = ".dcm")
  writeBin(bytes, path)
  pydicom <- bench_python(peer, path)
  bench_record(name, "elements", n)
  bench_record(name, "as.data.frame per element", ours / n * 1e6, "us", "<= 3")
  bench_record(name, "before, per element", before / n * 1e6, "us")
  bench_record(name, "as.data.frame per element, CPU time", ours_cpu / n * 1e6, "us", "<= 3")
  bench_record(name, "before, per element, CPU time", before_cpu / n * 1e6, "us")
  bench_record(name, "R per level, per element, CPU time", level_timed[["cpu"]] / n * 1e6, "us")
  bench_record(name, "before / ours", before / ours, "x")
  bench_record(name, "R per level / ours, CPU time", level_timed[["cpu"]] / ours_cpu, "x")
  bench_record(name, "pydicom iterall table per element", pydicom / n * 1e6, "us")
  bench_record(name, "ours / pydicom", ours / pydicom, "x")

  # What read_dicom() adds over the header parse it runs, in memory: the
  # character-set pass and the object (bench/read.R has the aim's row). On
  # the large workloads it is lost in the garbage collector's noise of two
  # reads of tens of milliseconds, so only the header gets this row.
  if (n >= 1000) next
  k_read <- max(k, 20L)  # for the CPU clock's millisecond steps
  parse <- bench_timed(for (i in seq_len(k_read)) ns$parse_dicom_header(raw = bytes, partial = FALSE,
                                                                        stop_at_pixel_data = FALSE,
                                                                        force = FALSE)) / k_read
  read <- bench_timed(for (i in seq_len(k_read)) read_dicom(bytes)) / k_read
  bench_record(name, "read_dicom() over the header parse, CPU time", (read[["cpu"]] - parse[["cpu"]]) * 1e6, "us")
}

frames <- read_dicom(workloads[["per-frame functional groups"]])$PerFrameFunctionalGroupsSequence
items <- length(frames)
wide_timed <- bench_timed(as.data.frame(frames))
wide <- wide_timed[["elapsed"]]
wide_cpu <- wide_timed[["cpu"]]
bench_record("per-frame functional groups", "as.data.frame(sequence) per item", wide / items * 1e6, "us")
bench_record("per-frame functional groups", "as.data.frame(sequence) per item, CPU time", wide_cpu / items * 1e6, "us")
bench_record_load("end")
bench_save("data-frame")
