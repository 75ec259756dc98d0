# Parser and raw deflate benchmarks. Every workload is generated here,
# deterministically, and every figure is a ratio or a rate measured in this
# run against a plain baseline (readBin, zlib itself), so the numbers can be
# compared across machines.
#
# From the package root, with the package installed:
#   Rscript bench/parse.R
# QUARNEL_BENCH_QUICK=true makes the workloads ten times smaller.

suppressPackageStartupMessages(library(quarnel))
parse_dicom_raw <- quarnel:::parse_dicom_raw
deflate_raw <- quarnel:::deflate_raw
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")


count_elements <- function(ds) {
  sum(vapply(ds, function(el) {
    1 + if (inherits(el$value, "dicom_sequence")) sum(vapply(el$value, count_elements, numeric(1))) else 0
  }, numeric(1)))
}

vm_hwm_ratio <- function(path) {
  # Peak resident memory of reading and parsing in a fresh R process, above
  # what the process held before reading, relative to the file size.
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(quarnel));",
    "status <- function(f) as.numeric(sub('.*:\\\\s*([0-9]+) kB', '\\\\1', grep(f, readLines('/proc/self/status'), value = TRUE))) * 1024;",
    "before <- status('VmRSS'); x <- readBin('%s', 'raw', file.size('%s'));",
    "r <- quarnel:::parse_dicom_raw(x, FALSE, FALSE); cat((status('VmHWM') - before) / file.size('%s'))"),
    path, path, path)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE))
}

# ---------------------------------------------------------------------------
# 1. A 250 MB file of 16-bit native frames

frames <- round(477 * scale)
big_path <- write_frames_file(file.path(work, "frames.dcm"), frames)
size <- file.size(big_path)
read_seconds <- bench_time(readBin(big_path, "raw", size))
bytes <- readBin(big_path, "raw", size)
parse_seconds <- bench_time(parse_dicom_raw(bytes, FALSE, FALSE))
rm(bytes)
cat(sprintf("\n%.0f MB native file: readBin %.3f s, parse %.3f s\n", size / 1e6, read_seconds, parse_seconds))
bench_record("native frames", "parse time / readBin time", parse_seconds / read_seconds, "", "<= 1.5")
bench_record("native frames", "peak memory / file size (fresh process)", vm_hwm_ratio(big_path), "", "<= 2.2")
unlink(big_path)

# ---------------------------------------------------------------------------
# 2. Header-heavy data set

heavy <- part10(header_heavy(round(455 * scale)))
elements <- count_elements(parse_dicom_raw(heavy, FALSE, FALSE)$dataset)
heavy_seconds <- bench_time(for (i in 1:10) parse_dicom_raw(heavy, FALSE, FALSE), reps = 5) / 10
cat(sprintf("\nheader-heavy: %d elements, %d bytes, parse %.4f s\n", elements, length(heavy), heavy_seconds))
bench_record("header-heavy", "elements per second", elements / heavy_seconds, "", ">= 2e6")

# ---------------------------------------------------------------------------
# 3. A series of CT slices read from disk

slices <- round(300 * scale)
series_dir <- file.path(work, "series")
paths <- write_ct_series(series_dir, slices)
read_series <- function(stop) {
  for (p in paths) parse_dicom_raw(readBin(p, "raw", file.size(p)), stop, FALSE)
}
read_only <- function() for (p in paths) readBin(p, "raw", file.size(p))
# With stop_at_pixel_data a reader needs only the bytes before Pixel Data;
# here the first 64 KiB, which hold every header of this series.
read_heads <- function() for (p in paths) parse_dicom_raw(readBin(p, "raw", 65536), TRUE, FALSE)
in_memory <- lapply(paths, function(p) readBin(p, "raw", file.size(p)))
parse_only <- function(stop) for (b in in_memory) parse_dicom_raw(b, stop, FALSE)
elements_per_slice <- length(parse_dicom_raw(in_memory[[1]], FALSE, FALSE)$dataset)
rates <- c(
  read_full = slices / bench_time(read_series(FALSE)),
  read_stop = slices / bench_time(read_series(TRUE)),
  read_only = slices / bench_time(read_only()),
  read_heads = slices / bench_time(read_heads()),
  parse_full = slices / bench_time(parse_only(FALSE)),
  parse_stop = slices / bench_time(parse_only(TRUE))
)
rm(in_memory)
cat(sprintf("\nseries: %d slices of %d elements (%.0f bytes each)\n", slices, elements_per_slice,
            file.size(paths[1])))
bench_record("series", "files/s, readBin + full parse", rates[["read_full"]], "", ">= 5000")
bench_record("series", "files/s, readBin + stop_at_pixel_data", rates[["read_stop"]], "", ">= 10000")
bench_record("series", "files/s, readBin alone (floor of the two above)", rates[["read_only"]], "", "")
bench_record("series", "files/s, first 64 KiB read + stop_at_pixel_data", rates[["read_heads"]], "", ">= 10000")
bench_record("series", "files/s, parse alone (bytes in memory), full", rates[["parse_full"]], "", "")
bench_record("series", "files/s, parse alone, stop_at_pixel_data", rates[["parse_stop"]], "", "")
unlink(series_dir, recursive = TRUE)

# ---------------------------------------------------------------------------
# 4. deflate_raw against zlib's own raw deflate at the same settings

Sys.setenv(PKG_LIBS = "-lz")
Rcpp::sourceCpp(code = '
#include <Rcpp.h>
#include <zlib.h>
// zlib itself: one deflate call over the whole input into a buffer of
// deflateBound bytes, then a copy of the result into an R vector.
// [[Rcpp::export]]
Rcpp::RawVector zlib_deflate_raw(Rcpp::RawVector input) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> out(deflateBound(&s, input.size()));
  s.next_in = RAW(input);
  s.avail_in = input.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  deflate(&s, Z_FINISH);
  Rcpp::RawVector result(out.begin(), out.begin() + s.total_out);
  deflateEnd(&s);
  return result;
}', verbose = FALSE)

ct32 <- ct_pixels(round(64 * scale), seed = 2)
stopifnot(identical(deflate_raw(ct32), zlib_deflate_raw(ct32)))
# Alternate the two, so that a busy moment of the machine hits both alike.
runs <- replicate(5, c(ours = bench_time(deflate_raw(ct32), reps = 1),
                       theirs = bench_time(zlib_deflate_raw(ct32), reps = 1)))
ours <- median(runs["ours", ])
theirs <- median(runs["theirs", ])
cat(sprintf("\ndeflate %.0f MB: deflate_raw %.3f s, zlib %.3f s (output identical)\n",
            length(ct32) / 1e6, ours, theirs))
bench_record("deflate_raw time / zlib time", "", ours / theirs, "", "<= 1.05")

bench_save("parse")
