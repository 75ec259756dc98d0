# JPEG-LS, JPEG 2000 and 8-bit JPEG through dicom_pixels()'s drivers against
# the codec library's own decode loop on the same codestreams: a C++ loop
# compiled in this run that decodes every frame and writes it, in stored
# order, into a vector of our result's size. Every baseline allocates that
# vector as quarnel allocates its results (allocate_result() in
# src/pixels.cpp: 2 MiB-aligned blocks advised for transparent huge pages
# from 8 MiB up), so the ratios compare decoding and writing, not
# allocation. Ours, the forced batch and the baselines of a workload are
# timed in turn (bench_timed_in_turn), so that none gains from its place in
# the run. Also the peak memory of ours and of the library loop, each in a
# fresh R process: as working memory (the aim) and as the rise of a first
# decode (see fresh_peak_rise_mb). JPEG-LS and JPEG 2000 rows ending
# ", batch" write the decoded frames through the batch of frames instead of
# staging them in the result (the way before); 8-bit JPEG decodes its frames
# side by side and has no batch.
#
#   Rscript bench/codecs.R          (QUARNEL_BENCH_QUICK=true: fewer frames)
#
# Aims (rows marked "(aim ...)"): JPEG-LS and JPEG 2000 within 1.10x of the
# library loop with a peak rise of at most the result plus one frame; 8-bit
# JPEG within 1.15x of libjpeg decoding into bytes and within 1.3x of libjpeg
# plus a widening copy into integers (the raw result of dicom_pixels(raw =
# TRUE) against libjpeg into bytes, the integer one against libjpeg plus the
# widening copy).
suppressMessages(library(quarnel))
source("bench/harness.R")
cat("Rows marked (aim ...) are the aims; the others are context.\n")
bench_record_load("start")

# Seconds (elapsed and CPU) of ours and of a baseline, and their ratios:
# on a loaded machine the CPU ratio is the steadier reading.
record_ratio <- function(workload, baseline, ours, base, aim) {
  bench_record(workload, paste(baseline, "s"), base[["elapsed"]], "s")
  bench_record(workload, "ours s", ours[["elapsed"]], "s")
  bench_record(workload, paste("ours /", baseline), ours[["elapsed"]] / base[["elapsed"]], "x", aim)
  bench_record(workload, paste("ours /", baseline, "(CPU s)"), ours[["cpu"]] / base[["cpu"]], "x", aim)
}

# Rows ", batch": the same decode with frames written through the batch of
# decoded frames (the way before frames were staged in the result).
record_batch <- function(workload, baseline, batch, base) {
  bench_record(workload, "ours s, batch", batch[["elapsed"]], "s")
  bench_record(workload, paste("ours, batch /", baseline), batch[["elapsed"]] / base[["elapsed"]], "x")
  bench_record(workload, paste("ours, batch /", baseline, "(CPU s)"), batch[["cpu"]] / base[["cpu"]], "x")
}

frames <- if (bench_quick) 4L else 12L
jpeg_frames <- if (bench_quick) 20L else 100L
rows <- 512L
columns <- 512L

codec_loops_cache <- file.path(tempdir(), "codec-loops")
bench_source_cpp("bench/codec-loops.cpp", packages = c("charls", "libopenjp2"), cache_dir = codec_loops_cache)
bench_source_cpp("bench/libjpeg.cpp", libs = "-ljpeg")
bench_source_cpp("tests/testthat/fixtures/jpeg-writer.cpp", libs = "-ljpeg")

# A smooth CT-like 12-bit image, a little different in every frame.
base <- outer(seq_len(rows), seq_len(columns), function(r, c) 1024 + 900 * sin(r / 40) * cos(c / 55))
frame_values <- function(k) as.integer(pmax(0, pmin(4095, round(base + 30 * sin(k + base / 300)))))
values <- lapply(seq_len(frames), frame_values)

# 12-bit values of a rows x columns frame (column-major) -> a codestream.
j2k_encode <- function(v, rows, columns) {
  raw <- tempfile(fileext = ".raw")
  out <- tempfile(fileext = ".j2k")
  writeBin(as.integer(t(matrix(v, rows))), raw, size = 2, endian = "big")
  system2("opj_compress", c("-i", raw, "-o", out, "-F", sprintf("%d,%d,1,12,u", columns, rows)), stdout = FALSE)
  readBin(out, "raw", file.size(out))
}
jls <- lapply(values, function(v) jls_encode(as.integer(t(matrix(v, rows))), columns, rows))
j2k <- lapply(values, j2k_encode, rows, columns)
image <- list(rows = rows, columns = columns, samples_per_pixel = 1L, pixel_representation = 0L)
names(jls) <- names(j2k) <- seq_len(frames)
mb <- frames * rows * columns * 4 / 2^20

# The peak rise of one decode in a new R process: a first decode
# (bench_fresh_peak_rise_mb) or the working memory (bench_fresh_working_mb).
# `side` is "ours", "batch" (frames through the batch of decoded frames
# rather than staged in the result: option quarnel.batch_frames, the way
# before) or "library loop".
#
# A first decode (`working = FALSE`) also pays once a process: the codec
# library's code paged in from disk and the heap grown for its first
# allocations. The working memory (`working = TRUE`) is the peak rise of a
# decode after one of a single frame, so that it counts every page this
# decode allocates and touches, and not the library's code.
fresh_peak_rise_mb <- function(kind, codestreams, side, working) {
  input <- tempfile(fileext = ".rds")
  saveRDS(list(kind = kind, codestreams = codestreams, image = image), input)
  decode <- if (side == "library loop") {
    sprintf("function(s) %s_library_loop(s, %dL, %dL)", c(jpeg_ls = "jls", jpeg2000 = "j2k")[[kind]],
            rows, columns)
  } else {
    "function(s) quarnel:::decode_codec_frames(w$kind, s, w$image)"
  }
  setup <- c(
    sprintf('options(quarnel.batch_frames = %s)', side == "batch"),
    sprintf('w <- readRDS("%s")', input),
    sprintf('decode <- %s', decode),
    if (side == "library loop") {
      sprintf('bench_source_cpp("bench/codec-loops.cpp", packages = c("charls", "libopenjp2"), cache_dir = "%s")',
              codec_loops_cache)
    })
  if (working) {
    bench_fresh_working_mb("decode(w$codestreams)", "decode(w$codestreams[1])", setup)
  } else {
    bench_fresh_peak_rise_mb("decode(w$codestreams)", setup)
  }
}

for (codec in list(list("jpeg_ls", jls, jls_library_loop), list("jpeg2000", j2k, j2k_library_loop))) {
  ours <- function() quarnel:::decode_codec_frames(codec[[1]], codec[[2]], image)
  library_loop <- function() codec[[3]](codec[[2]], rows, columns)
  stopifnot(identical(as.vector(aperm(ours()[, , , 1], c(3, 2, 1))), library_loop()))
  workload <- sprintf("%s %d x 512x512 12-bit", codec[[1]], frames)
  t <- bench_timed_in_turn(list(library_loop = library_loop, ours = ours,
                                batch = function() bench_with_batch_frames(ours())))
  record_ratio(workload, "library loop", t$ours, t$library_loop, "<= 1.10")
  record_batch(workload, "library loop", t$batch, t$library_loop)
  for (side in c("ours", "batch", "library loop")) {
    label <- if (side == "batch") "ours, batch" else side
    bench_record(workload, paste(label, "working memory (fresh process)"),
                 fresh_peak_rise_mb(codec[[1]], codec[[2]], side, working = TRUE), "MiB",
                 if (side == "ours") sprintf("<= %.1f (result + one frame)", mb * (1 + 1 / frames)) else "")
    if (side != "batch") {
      bench_record(workload, paste(label, "peak rise, first decode (fresh process)"),
                   fresh_peak_rise_mb(codec[[1]], codec[[2]], side, working = FALSE), "MiB")
    }
  }
}

# 8-bit greyscale JPEG: CT-like frames, quality 90, as bench/pixels.R makes them.
jpeg <- lapply(seq_len(jpeg_frames), function(k) {
  write_test_jpeg(as.raw(pmin(255L, frame_values(k) %/% 16L)), rows, columns, 1L, 90L, "grey",
                  TRUE, FALSE, 1L, 1L)
})
names(jpeg) <- seq_len(jpeg_frames)
total <- jpeg_frames * rows * columns
ours_jpeg <- function(as_raw = FALSE) {
  decode <- if (as_raw) quarnel:::decode_jpeg_raw_frames else quarnel:::decode_jpeg_frames
  decode(frame_data = jpeg, rows = rows, columns = columns, samples_per_pixel = 1L,
         photometric = "MONOCHROME2", subsampled_422 = FALSE, to_rgb = FALSE, codec_rgb = FALSE)
}
stopifnot(identical(as.vector(aperm(ours_jpeg()[, , , 1], c(3, 2, 1))), libjpeg_loop(jpeg, total, TRUE)),
          identical(as.vector(aperm(ours_jpeg(TRUE)[, , , 1], c(3, 2, 1))), libjpeg_loop(jpeg, total, FALSE)))
workload <- sprintf("JPEG 8-bit %d x 512x512 grey", jpeg_frames)
# Bytes against bytes (dicom_pixels(raw = TRUE)), integers against integers,
# each pair timed in turn on its own: a run that follows one of the same
# size reuses the pages that one just gave back, which are quicker to touch
# here than others, so sides of other sizes between them would favour
# whichever side more often follows a side of its own size.
raw_pair <- bench_timed_in_turn(list(bytes = function() libjpeg_loop(jpeg, total, FALSE),
                                     ours = function() ours_jpeg(TRUE)))
int_pair <- bench_timed_in_turn(list(widen = function() libjpeg_loop(jpeg, total, TRUE),
                                     ours = ours_jpeg))
record_ratio(paste(workload, "raw result"), "libjpeg into bytes", raw_pair$ours, raw_pair$bytes, "<= 1.15")
record_ratio(workload, "libjpeg + widening copy", int_pair$ours, int_pair$widen, "<= 1.3")
bench_record_load("end")
bench_save("codecs")
