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

quick <- identical(Sys.getenv("QUARNEL_BENCH_QUICK"), "true")
scale <- if (quick) 0.1 else 1
work <- file.path(tempdir(), "quarnel-bench")
dir.create(work, showWarnings = FALSE)

# Median elapsed seconds of `times` runs of `expr`, each after a gc.
timed <- function(expr, times = 5) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(times), function(i) {
    gc(FALSE)
    started <- proc.time()[["elapsed"]]
    eval(expr, env)
    proc.time()[["elapsed"]] - started
  }, numeric(1)))
}

report <- function(what, value, aim) cat(sprintf("%-58s %12s   aim %s\n", what, value, aim))

# ---------------------------------------------------------------------------
# Workloads

# 16-bit CT-like samples: smooth anatomy plus noise, little endian.
ct_pixels <- function(frames, rows = 512, columns = 512, seed = 1) {
  set.seed(seed)
  x <- rep(seq_len(columns), each = rows)
  y <- rep(seq_len(rows), columns)
  body <- ifelse((x - columns / 2)^2 + (y - rows / 2)^2 < (0.4 * rows)^2, 1040, -1000)
  out <- vector("list", frames)
  for (f in seq_len(frames)) {
    v <- body + 60 * sin(x / (17 + f %% 5)) * cos(y / 23) + rnorm(rows * columns, sd = 12)
    v <- pmin(pmax(round(v), -32768), 32767)
    out[[f]] <- writeBin(as.integer(v), raw(), size = 2, endian = "little")
  }
  unlist(out, use.names = FALSE)
}

# A UID value, NUL-padded to even length.
uid <- function(...) {
  u <- charToRaw(paste0("1.2.826.0.1.3680043.10.1170.", paste(..., sep = ".")))
  if (length(u) %% 2) c(u, as.raw(0)) else u
}
even <- function(s) if (nchar(s, "bytes") %% 2) paste0(s, " ") else s

# About 150 header elements of a CT slice, varying with the slice number.
ct_header <- function(i) {
  s <- function(tag, vr, text) elem(tag, vr, even(text))
  fixed <- c(
    s(0x00080005, "CS", "ISO_IR 100"), s(0x00080008, "CS", "ORIGINAL\\PRIMARY\\AXIAL"),
    elem(0x00080016, "UI", uid(1, 2)), elem(0x00080018, "UI", uid(3, i)),
    s(0x00080020, "DA", "20240611"), s(0x00080030, "TM", "101500.000000"),
    s(0x00080060, "CS", "CT"), s(0x00080070, "LO", "ACME MEDICAL"),
    s(0x00100010, "PN", "Doe^Jane^^^"), s(0x00100020, "LO", "ID0001"),
    s(0x00180050, "DS", "0.625"), s(0x00180060, "DS", "120"),
    s(0x00200013, "IS", as.character(i)),
    s(0x00200032, "DS", sprintf("-250.000\\-250.000\\%.3f", -i * 0.625)),
    s(0x00200037, "DS", "1.000000\\0.000000\\0.000000\\0.000000\\1.000000\\0.000000"),
    s(0x00201041, "DS", sprintf("%.3f", -i * 0.625)),
    elem(0x00280002, "US", us(1)), s(0x00280004, "CS", "MONOCHROME2"),
    elem(0x00280010, "US", us(512)), elem(0x00280011, "US", us(512)),
    s(0x00280030, "DS", "0.488281\\0.488281"), elem(0x00280100, "US", us(16)),
    elem(0x00280101, "US", us(16)), elem(0x00280102, "US", us(15)), elem(0x00280103, "US", us(1)),
    s(0x00281050, "DS", "40\\400"), s(0x00281051, "DS", "400\\1500"),
    s(0x00281052, "DS", "-1024"), s(0x00281053, "DS", "1")
  )
  # Private elements fill the header to about 150 elements, as scanners do.
  private <- lapply(seq_len(121), function(k) {
    tag <- 0x00430000 + 0x1000 + k
    switch(k %% 6 + 1,
           s(tag, "DS", sprintf("%.4f", (i * 7 + k) / 13)),
           s(tag, "IS", as.character(i * k)),
           s(tag, "LO", sprintf("PARAM_%03d", k)),
           elem(tag, "SS", us(k)),
           elem(tag, "FD", fd(i / k)),
           s(tag, "CS", "YES"))
  })
  c(fixed, elem(0x00430010, "LO", "ACME_PRIVATE"), unlist(private))
}

# A header-heavy data set: chains of sequences 10 levels deep, each level
# an item with ten elements, half of them DS or IS.
header_heavy <- function(chains) {
  level_elements <- function(c, d) {
    c(elem(0x00081150, "UI", uid(c, d)), elem(0x00181020, "LO", even(sprintf("SW %d.%d", c, d))),
      elem(0x00080100, "SH", even(sprintf("C%04d", c))), elem(0x00280010, "US", us(d)),
      elem(0x00189328, "FD", fd(c + d / 10)),
      elem(0x00180050, "DS", even(sprintf("%.5f", c / (d + 3)))),
      elem(0x00200032, "DS", even(sprintf("%.3f\\%.3f\\%.3f", -c, d * 1.5, c * d / 7))),
      elem(0x00201041, "DS", even(sprintf("%.2f", c * 0.625))),
      elem(0x00200013, "IS", even(as.character(c * 10 + d))),
      elem(0x00200012, "IS", even(as.character(d))))
  }
  chain <- function(c) {
    inner <- level_elements(c, 10)
    for (d in 9:1) inner <- c(level_elements(c, d), sq(0x00081115, item(inner), undefined = d %% 2 == 0))
    inner
  }
  unlist(lapply(seq_len(chains), function(c) sq(0x00400275, open_item(chain(c)))), use.names = FALSE)
}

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
big_path <- file.path(work, "frames.dcm")
frame_bytes <- ct_pixels(8)
pixels <- rep(frame_bytes, length.out = frames * 512 * 512 * 2)
writeBin(part10(c(ct_header(1), elem(0x00280008, "IS", even(as.character(frames))),
                  elem(0x7FE00010, "OW", raw(), length = length(pixels)))), big_path)
con <- file(big_path, "ab"); writeBin(pixels, con); close(con)
rm(pixels)
size <- file.size(big_path)
read_seconds <- timed(readBin(big_path, "raw", size))
bytes <- readBin(big_path, "raw", size)
parse_seconds <- timed(parse_dicom_raw(bytes, FALSE, FALSE))
rm(bytes)
cat(sprintf("\n%.0f MB native file: readBin %.3f s, parse %.3f s\n", size / 1e6, read_seconds, parse_seconds))
report("native frames: parse time / readBin time", sprintf("%.2f", parse_seconds / read_seconds), "<= 1.5")
report("native frames: peak memory / file size (fresh process)", sprintf("%.2f", vm_hwm_ratio(big_path)), "<= 2.2")
unlink(big_path)

# ---------------------------------------------------------------------------
# 2. Header-heavy data set

heavy <- part10(header_heavy(round(455 * scale)))
elements <- count_elements(parse_dicom_raw(heavy, FALSE, FALSE)$dataset)
heavy_seconds <- timed(parse_dicom_raw(heavy, FALSE, FALSE), times = 7)
cat(sprintf("\nheader-heavy: %d elements, %d bytes, parse %.4f s\n", elements, length(heavy), heavy_seconds))
report("header-heavy: elements per second", sprintf("%.2e", elements / heavy_seconds), ">= 2e6")

# ---------------------------------------------------------------------------
# 3. A series of CT slices read from disk

slices <- round(300 * scale)
series_dir <- file.path(work, "series")
dir.create(series_dir, showWarnings = FALSE)
slice_pixels <- ct_pixels(4)
paths <- file.path(series_dir, sprintf("slice%03d.dcm", seq_len(slices)))
for (i in seq_len(slices)) {
  px <- slice_pixels[(i %% 4) * 524288 + seq_len(524288)]
  writeBin(part10(c(ct_header(i), elem(0x7FE00010, "OW", px))), paths[i])
}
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
  read_full = slices / timed(read_series(FALSE)),
  read_stop = slices / timed(read_series(TRUE)),
  read_only = slices / timed(read_only()),
  read_heads = slices / timed(read_heads()),
  parse_full = slices / timed(parse_only(FALSE)),
  parse_stop = slices / timed(parse_only(TRUE))
)
rm(in_memory)
cat(sprintf("\nseries: %d slices of %d elements (%.0f bytes each)\n", slices, elements_per_slice,
            file.size(paths[1])))
report("series: files/s, readBin + full parse", sprintf("%.0f", rates[["read_full"]]), ">= 5000")
report("series: files/s, readBin + stop_at_pixel_data", sprintf("%.0f", rates[["read_stop"]]), ">= 10000")
report("series: files/s, readBin alone (floor of the two above)", sprintf("%.0f", rates[["read_only"]]), "")
report("series: files/s, first 64 KiB read + stop_at_pixel_data", sprintf("%.0f", rates[["read_heads"]]), ">= 10000")
report("series: files/s, parse alone (bytes in memory), full", sprintf("%.0f", rates[["parse_full"]]), "")
report("series: files/s, parse alone, stop_at_pixel_data", sprintf("%.0f", rates[["parse_stop"]]), "")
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
ours <- timed(deflate_raw(ct32), times = 5)
theirs <- timed(zlib_deflate_raw(ct32), times = 5)
cat(sprintf("\ndeflate %.0f MB: deflate_raw %.3f s, zlib %.3f s (output identical)\n",
            length(ct32) / 1e6, ours, theirs))
report("deflate_raw time / zlib time", sprintf("%.3f", ours / theirs), "<= 1.05")
