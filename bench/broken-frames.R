# dicom_pixels(broken = "na") on the corpus file whose JPEG frames 14, 28,
# ..., 112 and 126-140 (23 of 140) fail to decode, against the floor of the
# same approach in the same run: decoding each of the 140 frames on its own,
# keeping the failures, and allocating a result of the same size. Putting
# the good frames in place should cost little beside that.
# From the package root, with the package installed:
#   Rscript bench/broken-frames.R
# The corpus is found at ../shared/corpus, or where QUARNEL_CORPUS says.
suppressPackageStartupMessages(library(quarnel))
source("bench/harness.R")

corpus <- Sys.getenv("QUARNEL_CORPUS", "../shared/corpus")
path <- file.path(corpus, "files", "multiframe.dcm")
if (!file.exists(path)) {
  cat("The corpus file", path, "is absent; nothing was measured.\n")
  quit(status = 0)
}
x <- read_dicom(path)
n <- as.integer(x$NumberOfFrames)
shape <- c(n, x$Rows, x$Columns, x$SamplesPerPixel)
workload <- sprintf("%d JPEG frames, 23 broken, as NA", n)

bench_record_load("start")
ours <- function() suppressWarnings(dicom_pixels(x, broken = "na"))
floor_of_approach <- function() {
  pieces <- lapply(seq_len(n), function(k) tryCatch(dicom_pixels(x, frames = k), error = function(e) e))
  array(NA_integer_, shape)
}
invisible(ours())  # warm the file cache
timed_ours <- bench_timed(ours())
timed_floor <- bench_timed(floor_of_approach())
bench_record(workload, "ours, elapsed", timed_ours[["elapsed"]], "s")
bench_record(workload, "ours, CPU", timed_ours[["cpu"]], "s")
bench_record(workload, "frames one by one + result, elapsed", timed_floor[["elapsed"]], "s")
bench_record(workload, "frames one by one + result, CPU", timed_floor[["cpu"]], "s")
bench_record(workload, "ours / one by one (elapsed)", timed_ours[["elapsed"]] / timed_floor[["elapsed"]], "x", "<= 1.5")
bench_record(workload, "ours / one by one (CPU)", timed_ours[["cpu"]] / timed_floor[["cpu"]], "x", "<= 1.5")
bench_record_load("end")
cat("Rows marked (aim ...) are aims; the others are figures.\n")
bench_save("broken-frames")
