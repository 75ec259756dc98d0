# What the R layer adds: read_dicom() and dicom_pixels() against the bare
# routines they call (readBin + parse_dicom_raw, the pixel decoders), on the
# workloads of the parser benchmark and on the bundled compressed samples.
# From the package root, with the package installed:
#   Rscript bench/read.R
# QUARNEL_BENCH_QUICK=true makes the workloads ten times smaller.
suppressPackageStartupMessages(library(quarnel))
parse_dicom_raw <- quarnel:::parse_dicom_raw
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")

# 1. A large native file: 100 frames of 512 x 512 16-bit samples.
frames <- round(100 * scale)
big_path <- write_frames_file(file.path(work, "frames.dcm"), frames)
bare_big <- function() {
  parsed <- parse_dicom_raw(readBin(big_path, "raw", file.size(big_path)), FALSE, FALSE)
  quarnel:::decode_native(.subset2(parsed$dataset, "7FE00010")$value,
                          512L, 512L, 1L, 16L, 16L, 1L, 0L, 0L, seq_len(frames) - 1L,
                          TRUE, FALSE, FALSE, TRUE)
}
layer_big <- function() dicom_pixels(read_dicom(big_path))
t_bare <- bench_time(bare_big())
t_layer <- bench_time(layer_big())
cat(sprintf("\n%.0f MB file: bare %.3f s, read_dicom + dicom_pixels %.3f s\n",
            file.size(big_path) / 1e6, t_bare, t_layer))
bench_record("large file", "R layer time / bare routines", t_layer / t_bare, "", "<= 1.10")
unlink(big_path)

# 2. Small files: CT slices read from disk, headers only and whole.
slices <- round(300 * scale)
series_dir <- file.path(work, "series")
paths <- write_ct_series(series_dir, slices)
per_file <- function(f, items) 1e6 * bench_time(for (p in items) f(p), reps = 7) / length(items)
# From disk, readBin's first touch of fresh memory varies by hundreds of
# microseconds from run to run, more than the R layer costs; the bytes
# already in memory show what the layer itself adds.
in_memory <- lapply(paths, function(p) readBin(p, "raw", file.size(p)))
heads <- lapply(in_memory, function(b) b[seq_len(65536)])
bare_memory <- per_file(function(b) parse_dicom_raw(b, TRUE, FALSE), heads)
layer_memory <- per_file(function(b) read_dicom(b, stop_at_pixel_data = TRUE), heads)
bare_full_memory <- per_file(function(b) parse_dicom_raw(b, FALSE, FALSE), in_memory)
layer_full_memory <- per_file(function(b) read_dicom(b), in_memory)
bare_disk <- per_file(function(p) parse_dicom_raw(readBin(p, "raw", file.size(p)), FALSE, FALSE), paths)
layer_disk <- per_file(function(p) read_dicom(p), paths)
rm(in_memory, heads)
cat(sprintf("\n%d CT slices of %.0f bytes (microseconds per file)\n", slices, file.size(paths[1])))
cat(sprintf("  headers in memory:   bare %.0f, read_dicom %.0f\n", bare_memory, layer_memory))
cat(sprintf("  whole files in memory: bare %.0f, read_dicom %.0f\n", bare_full_memory, layer_full_memory))
cat(sprintf("  whole files from disk: bare %.0f, read_dicom %.0f (noisy)\n", bare_disk, layer_disk))
bench_record("small files, header", "added per file (us)", layer_memory - bare_memory, "us", "<= 20")
bench_record("small files, whole file", "added per file (us)", layer_full_memory - bare_full_memory, "us", "<= 20")
bench_record("small files from disk", "added per file (us, noisy)", layer_disk - bare_disk, "us", "")
unlink(series_dir, recursive = TRUE)

# 3. The header-heavy data set (about 50,000 nested elements).
heavy <- part10(header_heavy(round(455 * scale)))
t_heavy_bare <- bench_time(parse_dicom_raw(heavy, FALSE, FALSE))
t_heavy_layer <- bench_time(read_dicom(heavy))
bench_record("header-heavy", "R layer time / bare parse", t_heavy_layer / t_heavy_bare, "", "")

# 4. Compressed samples: what frame assembly and attribute look-ups add.
compressed <- function(name, decode) {
  x <- read_dicom(quarnel_example(name))
  fragments <- quarnel:::find_element(x, "PixelData")$value$fragments
  n <- 2000
  bare <- 1e6 * bench_time(for (i in seq_len(n)) decode(fragments), reps = 5) / n
  layer <- 1e6 * bench_time(for (i in seq_len(n)) dicom_pixels(x), reps = 5) / n
  bench_record(name, "dicom_pixels added per call (us)", layer - bare, "us", "<= 50")
}
compressed("MR_small_RLE.dcm", function(f) quarnel:::decode_rle_frames(f, 64L, 64L, 1L, 16L, 16L, 1L, TRUE))
compressed("JPEGBaseline_1s_1f_u_08_08.dcm",
           function(f) quarnel:::decode_jpeg_frames(f, 100L, 100L, 1L, "MONOCHROME2", FALSE, TRUE, TRUE))

bench_save("read")
