# What the R layer adds: read_dicom() and dicom_pixels() against the bare
# routines they call (the header parse, the pixel decoders), on the
# workloads of the parser benchmark and on the bundled compressed samples.
# From the package root, with the package installed:
#   Rscript bench/read.R
# QUARNEL_BENCH_QUICK=true makes the workloads ten times smaller.
suppressPackageStartupMessages(library(quarnel))
parse_dicom_raw <- quarnel:::parse_dicom_raw
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")

bench_record_load("start")

# 1. A large native file: 100 frames of 512 x 512 16-bit samples.
frames <- round(100 * scale)
big_path <- write_frames_file(file.path(work, "frames.dcm"), frames)
bare_big <- function() {
  parsed <- parse_dicom_raw(raw = readBin(big_path, "raw", file.size(big_path)),
                            stop_at_pixel_data = FALSE, force = FALSE)
  quarnel:::decode_native(pixel_data = .subset2(parsed$dataset, "7FE00010")$value,
                          rows = 512L, columns = 512L, samples_per_pixel = 1L, bits_allocated = 16L,
                          bits_stored = 16L, pixel_representation = 1L, planar_configuration = 0L,
                          reserved = 0L, frame_indices = seq_len(frames) - 1L, little_endian = TRUE,
                          swap_byte_pairs = FALSE, float_data = FALSE, mask_to_bits_stored = TRUE)
}
layer_big <- function() dicom_pixels(read_dicom(big_path))
t_bare <- bench_time(bare_big())
t_layer <- bench_time(layer_big())
cat(sprintf("\n%.0f MB file: bare %.3f s, read_dicom + dicom_pixels %.3f s\n",
            file.size(big_path) / 1e6, t_bare, t_layer))
bench_record("large file", "R layer time / bare routines", t_layer / t_bare, "", "<= 1.10")
unlink(big_path)

# 2. Small files: CT slices, headers only and whole. The bare side is the
# header parse read_dicom() itself runs (parse_dicom_header, which locates
# Pixel Data without copying it), so the difference is what the R layer adds.
slices <- round(300 * scale)
series_dir <- file.path(work, "series")
paths <- write_ct_series(series_dir, slices)
parse_dicom_header <- quarnel:::parse_dicom_header
# CPU microseconds per file of `f` over `items` (taken again and again up
# to `calls`, so that a run outlasts the CPU clock's millisecond steps): the
# median of runs that alternate with the other measures, so that changes of
# load hit all alike.
per_file <- function(f, items, calls = 3000) {
  items <- rep_len(items, max(calls, length(items)))
  1e6 * bench_timed(for (p in items) f(p), reps = 1)[["cpu"]] / length(items)
}
per_file_all <- function(fs, items, rounds = 2 * bench_reps, calls = 3000) {
  runs <- replicate(rounds, vapply(fs, per_file, 0, items = items, calls = calls))
  apply(runs, 1, stats::median)
}
# The bytes already in memory show what the layer itself adds. From disk,
# the bare side reads the first piece read_dicom() reads (64 KiB, which
# holds these headers) and parses it as a partial buffer.
in_memory <- lapply(paths, function(p) readBin(p, "raw", file.size(p)))
heads <- lapply(in_memory, function(b) b[seq_len(65536)])
header_only <- per_file_all(list(
  bare = function(b) parse_dicom_header(raw = b, partial = FALSE, stop_at_pixel_data = TRUE, force = FALSE),
  layer = function(b) read_dicom(b, stop_at_pixel_data = TRUE)), heads)
whole <- per_file_all(list(
  bare = function(b) parse_dicom_header(raw = b, partial = FALSE, stop_at_pixel_data = FALSE, force = FALSE),
  layer = function(b) read_dicom(b)), in_memory)
disk <- per_file_all(list(
  bare = function(p) parse_dicom_header(raw = readBin(p, "raw", 65536), partial = TRUE,
                                        stop_at_pixel_data = FALSE, force = FALSE),
  layer = function(p) read_dicom(p)), paths, rounds = bench_reps, calls = 300)
rm(in_memory, heads)
cat(sprintf("\n%d CT slices of %.0f bytes (CPU microseconds per file)\n", slices, file.size(paths[1])))
cat(sprintf("  headers in memory:      bare %.0f, read_dicom %.0f\n", header_only[["bare"]], header_only[["layer"]]))
cat(sprintf("  whole files in memory:  bare %.0f, read_dicom %.0f\n", whole[["bare"]], whole[["layer"]]))
cat(sprintf("  whole files from disk:  bare %.0f, read_dicom %.0f\n", disk[["bare"]], disk[["layer"]]))
bench_record("small files, header only, in memory", "added per file (CPU us)",
             header_only[["layer"]] - header_only[["bare"]], "us", "<= 20")
bench_record("small files, whole file, in memory", "added per file (CPU us)",
             whole[["layer"]] - whole[["bare"]], "us", "<= 20")
bench_record("small files from disk", "added per file (CPU us)", disk[["layer"]] - disk[["bare"]], "us", "")
unlink(series_dir, recursive = TRUE)

# 3. The header-heavy data set (about 50,000 nested elements).
heavy <- part10(header_heavy(round(455 * scale)))
t_heavy_bare <- bench_time(parse_dicom_raw(raw = heavy, stop_at_pixel_data = FALSE, force = FALSE))
t_heavy_layer <- bench_time(read_dicom(heavy))
bench_record("header-heavy", "R layer time / bare parse", t_heavy_layer / t_heavy_bare, "", "")

# 4. Single-frame compressed samples: what dicom_pixels() adds per call over
# the bare decoder of the same codestream (frame assembly, attribute
# look-ups, checks), with the fragments held in memory (the object read
# from a raw vector) and read from the file at each call.
compressed <- function(name, decode) {
  path <- quarnel_example(name)
  from_file <- read_dicom(path)
  in_memory <- read_dicom(readBin(path, "raw", file.size(path)))
  frames <- quarnel:::encapsulated_frames(in_memory, quarnel:::pixel_element(in_memory),
                                          quarnel:::image_attributes(in_memory), 0L)
  stopifnot(identical(decode(frames), dicom_pixels(in_memory)))
  n <- 2000
  per_call <- function(f) 1e6 * bench_timed(for (i in seq_len(n)) f(), reps = 1)[["cpu"]] / n
  runs <- replicate(2 * bench_reps, c(bare = per_call(function() decode(frames)),
                                      memory = per_call(function() dicom_pixels(in_memory)),
                                      file = per_call(function() dicom_pixels(from_file))))
  us <- apply(runs, 1, stats::median)
  bench_record(name, "bare decoder per call (CPU us)", us[["bare"]], "us")
  bench_record(name, "dicom_pixels added, in memory (CPU us)", us[["memory"]] - us[["bare"]], "us")
  bench_record(name, "dicom_pixels added, from file (CPU us)", us[["file"]] - us[["bare"]], "us")
}
compressed("MR_small_RLE.dcm", function(f) {
  quarnel:::decode_rle_frames(frame_data = f, rows = 64L, columns = 64L, samples_per_pixel = 1L,
                              bits_allocated = 16L, bits_stored = 16L, pixel_representation = 1L,
                              mask_to_bits_stored = TRUE)
})
compressed("JPEGBaseline_1s_1f_u_08_08.dcm", function(f) {
  quarnel:::decode_jpeg_frames(frame_data = f, rows = 100L, columns = 100L, samples_per_pixel = 1L,
                               photometric = "MONOCHROME2", subsampled_422 = FALSE, to_rgb = TRUE,
                               codec_rgb = TRUE)
})

bench_record_load("end")
bench_save("read")
