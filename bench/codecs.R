# JPEG-LS, JPEG 2000 and 8-bit JPEG through dicom_pixels()'s drivers against
# the codec library's own decode loop on the same codestreams: a C++ loop
# compiled in this run that decodes every frame and writes it, in stored
# order, into a vector of our result's size. Every baseline allocates that
# vector as quarnel allocates its results (allocate_result() in
# src/pixels.cpp: 2 MiB-aligned blocks advised for transparent huge pages
# from 8 MiB up), so the ratios compare decoding and writing, not
# allocation. Also the peak memory of ours, in a fresh R process. Rows
# ending ", batch" write the decoded frames through the batch of frames
# instead of staging them in the result (the way before).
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
# decoded frames (the way before frames were staged in the result), timed
# in turn with ours (bench_timed_with_batch).
record_batch <- function(workload, baseline, batch, base) {
  bench_record(workload, "ours s, batch", batch[["elapsed"]], "s")
  bench_record(workload, paste("ours, batch /", baseline), batch[["elapsed"]] / base[["elapsed"]], "x")
  bench_record(workload, paste("ours, batch /", baseline, "(CPU s)"), batch[["cpu"]] / base[["cpu"]], "x")
}

frames <- if (bench_quick) 4L else 12L
jpeg_frames <- if (bench_quick) 20L else 100L
rows <- 512L
columns <- 512L

bench_source_cpp(packages = c("charls", "libopenjp2"), libs = "-ljpeg", code = '
#include <Rcpp.h>
#include <R_ext/Rallocators.h>
#include <charls/charls.h>
#include <openjpeg.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <sys/mman.h>
#include <vector>

#include "baselines.h"

// [[Rcpp::export]]
Rcpp::RawVector jls_encode(Rcpp::IntegerVector values, int width, int height) {
  std::vector<uint16_t> pixels(values.begin(), values.end());
  charls::jpegls_encoder encoder;
  encoder.frame_info({static_cast<uint32_t>(width), static_cast<uint32_t>(height), 16, 1});
  std::vector<uint8_t> out(encoder.estimated_destination_size());
  encoder.destination(out);
  out.resize(encoder.encode(pixels));
  return Rcpp::RawVector(out.begin(), out.end());
}

// The library loop: every frame decoded into one buffer, copied into an R
// integer array of frames x rows x columns.
// [[Rcpp::export]]
SEXP jls_library_loop(Rcpp::List frames, int rows, int columns) {
  const R_xlen_t n = static_cast<R_xlen_t>(frames.size()) * rows * columns;
  SEXP out = PROTECT(allocate_like_result(INTSXP, n));
  std::vector<uint16_t> frame(static_cast<size_t>(rows) * columns);
  for (R_xlen_t i = 0; i < frames.size(); ++i) {
    Rcpp::RawVector bytes(frames[i]);
    charls_jpegls_decoder* d = charls_jpegls_decoder_create();
    charls_jpegls_decoder_set_source_buffer(d, RAW(bytes), bytes.size());
    charls_jpegls_decoder_read_header(d);
    charls_jpegls_decoder_decode_to_buffer(d, frame.data(), frame.size() * 2, 0);
    charls_jpegls_decoder_destroy(d);
    int* o = INTEGER(out) + i * frame.size();
    for (size_t k = 0; k < frame.size(); ++k) o[k] = frame[k];
  }
  UNPROTECT(1);
  return out;
}

struct Mem { const uint8_t* p; size_t n, pos; };
static OPJ_SIZE_T rd(void* b, OPJ_SIZE_T k, void* u) { Mem* m = (Mem*) u; if (m->pos >= m->n) return (OPJ_SIZE_T) -1;
  size_t c = std::min(k, m->n - m->pos); std::memcpy(b, m->p + m->pos, c); m->pos += c; return c; }
static OPJ_OFF_T sk(OPJ_OFF_T k, void* u) { Mem* m = (Mem*) u; m->pos += k; return k; }
static OPJ_BOOL sek(OPJ_OFF_T k, void* u) { Mem* m = (Mem*) u; m->pos = k; return OPJ_TRUE; }

// [[Rcpp::export]]
SEXP j2k_library_loop(Rcpp::List frames, int rows, int columns) {
  const R_xlen_t n = static_cast<R_xlen_t>(frames.size()) * rows * columns;
  SEXP out = PROTECT(allocate_like_result(INTSXP, n));
  for (R_xlen_t i = 0; i < frames.size(); ++i) {
    Rcpp::RawVector bytes(frames[i]);
    Mem m{RAW(bytes), (size_t) bytes.size(), 0};
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_stream_t* s = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj_stream_set_user_data(s, &m, nullptr); opj_stream_set_user_data_length(s, m.n);
    opj_stream_set_read_function(s, rd); opj_stream_set_skip_function(s, sk); opj_stream_set_seek_function(s, sek);
    opj_dparameters_t p; opj_set_default_decoder_parameters(&p); opj_setup_decoder(codec, &p);
    opj_image_t* image = nullptr;
    opj_read_header(s, codec, &image); opj_decode(codec, s, image); opj_end_decompress(codec, s);
    std::memcpy(INTEGER(out) + i * rows * columns, image->comps[0].data, sizeof(int) * rows * columns);
    opj_image_destroy(image); opj_stream_destroy(s); opj_destroy_codec(codec);
  }
  UNPROTECT(1);
  return out;
}
')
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

# The peak rise of one decode in a new R process: in this one, memory freed
# by the timed runs is reused without raising the peak.
# With `batch`, frames go through the batch of decoded frames rather than
# being staged in the result (option quarnel.batch_frames; the way before).
fresh_peak_rise_mb <- function(kind, codestreams, batch = FALSE) {
  input <- tempfile(fileext = ".rds")
  saveRDS(list(kind = kind, codestreams = codestreams, image = image), input)
  script <- tempfile(fileext = ".R")
  writeLines(c('suppressMessages(library(quarnel))', 'source("bench/harness.R")',
               sprintf('options(quarnel.batch_frames = %s)', batch),
               sprintf('w <- readRDS("%s")', input),
               'cat(bench_peak_rise_mb(function() quarnel:::decode_codec_frames(w$kind, w$codestreams, w$image)))'),
             script)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE))
}

for (codec in list(list("jpeg_ls", jls, jls_library_loop), list("jpeg2000", j2k, j2k_library_loop))) {
  ours <- function() quarnel:::decode_codec_frames(codec[[1]], codec[[2]], image)
  library_loop <- function() codec[[3]](codec[[2]], rows, columns)
  stopifnot(identical(as.vector(aperm(ours()[, , , 1], c(3, 2, 1))), library_loop()))
  workload <- sprintf("%s %d x 512x512 12-bit", codec[[1]], frames)
  t_lib <- bench_timed(library_loop())
  both <- bench_timed_with_batch(ours)
  t_ours <- both$ours
  t_batch <- both$batch
  record_ratio(workload, "library loop", t_ours, t_lib, "<= 1.10")
  record_batch(workload, "library loop", t_batch, t_lib)
  bench_record(workload, "ours peak rise (fresh process)", fresh_peak_rise_mb(codec[[1]], codec[[2]]), "MiB",
               sprintf("<= %.1f (result + one frame)", mb * (1 + 1 / frames)))
  bench_record(workload, "ours peak rise (fresh process), batch",
               fresh_peak_rise_mb(codec[[1]], codec[[2]], batch = TRUE), "MiB")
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
t_bytes <- bench_timed(libjpeg_loop(jpeg, total, FALSE))
t_widen <- bench_timed(libjpeg_loop(jpeg, total, TRUE))
both <- bench_timed_with_batch(ours_jpeg)
both_raw <- bench_timed_with_batch(function() ours_jpeg(TRUE))
t_ours <- both$ours
t_batch <- both$batch
t_ours_raw <- both_raw$ours
t_batch_raw <- both_raw$batch
# Bytes against bytes (dicom_pixels(raw = TRUE)), integers against integers.
record_ratio(paste(workload, "raw result"), "libjpeg into bytes", t_ours_raw, t_bytes, "<= 1.15")
record_batch(paste(workload, "raw result"), "libjpeg into bytes", t_batch_raw, t_bytes)
record_ratio(workload, "libjpeg + widening copy", t_ours, t_widen, "<= 1.3")
record_batch(workload, "libjpeg + widening copy", t_batch, t_widen)
record_ratio(workload, "libjpeg into bytes", t_ours, t_bytes, "")
bench_record_load("end")
bench_save("codecs")
