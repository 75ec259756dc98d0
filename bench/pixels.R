# Speed and memory of the pixel decoders, as ratios to plain baselines
# measured in the same run. From the package root, with quarnel installed:
#   Rscript bench/pixels.R
# Workloads are generated here, deterministically. Times are medians of
# `reps` runs; each run allocates its result afresh, like the baselines.
# Ours and the baselines of a workload are timed in turn
# (bench_timed_in_turn), so that none gains from its place in the run.
# Peak memory is the rise of the process's peak resident set over the call,
# against the size of the result array. Rows ending ", batch" write decoded
# frames through the batch of frames instead of staging them in the result
# (the way before), timed in turn with ours in the same run.
suppressPackageStartupMessages(library(quarnel))
source("bench/harness.R")
cat("Rows marked (aim ...) are the aims; the others are context.\n")
reps <- 5L

bench_source_cpp("bench/libjpeg.cpp", libs = "-ljpeg")
bench_source_cpp(code = '
#include <Rcpp.h>
#include <vector>

// PackBits encoder for the RLE workload: replicate runs of 3 or more equal
// bytes, literal runs otherwise.
static void encode_segment(const unsigned char* in, size_t n, size_t stride,
                           std::vector<unsigned char>& out) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && in[(i + run) * stride] == in[i * stride]) ++run;
    if (run >= 3) {
      out.push_back((unsigned char) (257 - run));
      out.push_back(in[i * stride]);
      i += run;
      continue;
    }
    size_t start = i, len = 0;
    while (i < n && len < 128) {
      size_t same = 1;
      while (i + same < n && same < 3 && in[(i + same) * stride] == in[i * stride]) ++same;
      if (same >= 3) break;
      ++i; ++len;
    }
    out.push_back((unsigned char) (len - 1));
    for (size_t k = 0; k < len; ++k) out.push_back(in[(start + k) * stride]);
  }
}

// One RLE frame of little-endian interleaved samples of n bytes.
// [[Rcpp::export]]
Rcpp::RawVector rle_encode_frame(Rcpp::RawVector frame, int samples, int n) {
  const size_t stride = (size_t) samples * n, pixels = frame.size() / stride;
  std::vector<unsigned char> out(64, 0);
  const int segments = samples * n;
  out[0] = segments;
  for (int k = 0; k < segments; ++k) {
    const size_t offset = out.size();
    for (int b = 0; b < 4; ++b) out[4 * (k + 1) + b] = (offset >> (8 * b)) & 0xFF;
    const int byte = (k / n) * n + (n - 1 - k % n);
    encode_segment(RAW(frame) + byte, pixels, stride, out);
  }
  return Rcpp::RawVector(out.begin(), out.end());
}
')
bench_source_cpp("tests/testthat/fixtures/jpeg-writer.cpp", libs = "-ljpeg")
bench_source_cpp("bench/widen.cpp")

median_time <- function(f) bench_time(f(), reps = reps)
peak_rise_mb <- bench_peak_rise_mb

result_mb <- function(x) as.numeric(object.size(x)) / 2^20

# CT-like 16-bit frames: a smooth disc with mild noise, different per frame.
ct_frames <- function(frames, size = 512L) {
  set.seed(42)
  grid <- outer(seq_len(size), seq_len(size), function(r, c) (r - size / 2)^2 + (c - size / 2)^2)
  body <- ifelse(grid < (0.4 * size)^2, 1000L, 0L)
  lapply(seq_len(frames), function(k) {
    body + as.integer(40 * sin(grid / (500 + 10 * k))) + sample.int(8L, size * size, TRUE)
  })
}

report <- function(name, value, unit, aim = "") {
  bench_record("pixels", name, value, unit, aim)
}

# Peak rise over the result, in result frames above the result.
report_memory <- function(name, f, frames) {
  x <- f()
  size <- result_mb(x)
  rm(x)
  rise <- peak_rise_mb(f)
  report(paste0(name, ": peak rise / result"), rise / size, "x")
  report(paste0(name, ": peak rise above the result"), (rise - size) / (size / frames), "frames", "<= 1")
}

bench_record_load("start")

# --- native: 100 frames of 512 x 512 16-bit --------------------------------
frames16 <- ct_frames(100L)
native_bytes <- writeBin(unlist(lapply(frames16, function(m) as.vector(t(m)))), raw(),
                         size = 2, endian = "little")
decode_all_native <- function() {
  quarnel:::decode_native(pixel_data = native_bytes, rows = 512L, columns = 512L,
                          samples_per_pixel = 1L, bits_allocated = 16L, bits_stored = 16L,
                          pixel_representation = 0L, planar_configuration = 0L, reserved = 0L,
                          frame_indices = 0:99, little_endian = TRUE, swap_byte_pairs = FALSE,
                          float_data = FALSE, mask_to_bits_stored = FALSE)
}
t <- bench_timed_in_turn(list(native = decode_all_native, widen = function() widen_copy(native_bytes)), reps)
t_native <- t$native[["elapsed"]]
t_widen <- t$widen[["elapsed"]]
report("native 100x512x512 16-bit: time / widening copy", t_native / t_widen, "x", "<= 2")
report("native: decode seconds", t_native, "s")
report("native: widening copy seconds", t_widen, "s")
report_memory("native", decode_all_native, 100)

# --- RLE: 100 frames 16-bit greyscale and 50 frames 8-bit RGB ----------------
rle16 <- lapply(frames16, function(m) {
  rle_encode_frame(writeBin(as.vector(t(m)), raw(), size = 2, endian = "little"), 1L, 2L)
})
rgb_frames <- lapply(seq_len(50), function(k) {
  m <- frames16[[k]]
  as.raw(c(rbind(as.vector(t(m)) %% 256L, as.vector(t(m)) %/% 8L %% 256L,
                 (as.vector(t(m)) + k) %% 256L)))
})
rle_rgb <- lapply(rgb_frames, rle_encode_frame, samples = 3L, n = 1L)
decode_rle16 <- function() quarnel:::decode_rle_frames(
  frame_data = rle16, rows = 512L, columns = 512L, samples_per_pixel = 1L, bits_allocated = 16L,
  bits_stored = 16L, pixel_representation = 0L, mask_to_bits_stored = FALSE)
decode_rle_rgb <- function() quarnel:::decode_rle_frames(
  frame_data = rle_rgb, rows = 512L, columns = 512L, samples_per_pixel = 3L, bits_allocated = 8L,
  bits_stored = 8L, pixel_representation = 0L, mask_to_bits_stored = FALSE)
stopifnot(identical(decode_rle16(), decode_all_native()))
for (w in list(list("RLE 100x512x512 16-bit", decode_rle16, 2),
               list("RLE 50x512x512 RGB 8-bit", decode_rle_rgb, 1))) {
  x <- w[[2]]()
  size <- result_mb(x)
  both <- bench_timed_with_batch(w[[2]], reps)
  t <- both$ours[["elapsed"]]
  t_batch <- both$batch[["elapsed"]]
  report(paste0(w[[1]], ": result MB/s"), size / t, "MB/s", ">= 500")
  report(paste0(w[[1]], ": seconds"), t, "s")
  report(paste0(w[[1]], ": seconds, batch"), t_batch, "s")
  report(paste0(w[[1]], ": decoded samples MB/s"), length(x) * w[[3]] / 2^20 / t, "MB/s")
  rm(x)
  report_memory(w[[1]], w[[2]], if (w[[3]] == 2) 100 else 50)
}

# The same RLE frames as files, from file to array, against pydicom's
# dcmread(...).pixel_array (its RLE handler, NumPy). pydicom writes the files,
# so both read what an independent writer made. The two run in turn, pydicom
# in a process of its own each round.
rle_file_seconds <- function(frames, samples, bits) {
  dir <- tempfile("rle")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  for (k in seq_along(frames)) writeBin(frames[[k]], file.path(dir, sprintf("frame%04d.bin", k)))
  path <- file.path(dir, "rle.dcm")
  bench_python(c(
    "import sys, glob",
    "from pydicom.dataset import Dataset, FileMetaDataset",
    "from pydicom.encaps import encapsulate",
    "from pydicom.uid import RLELossless, generate_uid",
    "folder, path, samples, bits = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])",
    "frames = [open(f, 'rb').read() for f in sorted(glob.glob(folder + '/frame*.bin'))]",
    "meta = FileMetaDataset()",
    "meta.TransferSyntaxUID = RLELossless",
    "meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'",
    "meta.MediaStorageSOPInstanceUID = generate_uid()",
    "ds = Dataset()",
    "ds.file_meta = meta",
    "ds.is_little_endian, ds.is_implicit_VR = True, False",
    "ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID",
    "ds.Rows, ds.Columns, ds.NumberOfFrames, ds.SamplesPerPixel = 512, 512, len(frames), samples",
    "ds.PhotometricInterpretation = 'RGB' if samples == 3 else 'MONOCHROME2'",
    "if samples == 3: ds.PlanarConfiguration = 0",
    "ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, bits, bits - 1, 0",
    "ds.PixelData = encapsulate(frames)",
    "ds['PixelData'].is_undefined_length = True",
    "ds['PixelData'].VR = 'OB'",
    "ds.save_as(path, write_like_original=False)"), dir, path, samples, bits)
  stopifnot(identical(dim(dicom_pixels(read_dicom(path))), c(length(frames), 512L, 512L, as.integer(samples))))
  t <- bench_timed_in_turn(list(ours = function() dicom_pixels(read_dicom(path)), pydicom = bench_pydicom_side(path)), reps)
  c(ours = t$ours[["elapsed"]], pydicom = t$pydicom[["elapsed"]])
}
for (w in list(list("RLE 100x512x512 16-bit", rle16, 1L, 16L),
               list("RLE 50x512x512 RGB 8-bit", rle_rgb, 3L, 8L))) {
  t <- rle_file_seconds(w[[2]], w[[3]], w[[4]])
  report(paste0(w[[1]], " file: time / pydicom"), t[["ours"]] / t[["pydicom"]], "x", "<= 1")
  report(paste0(w[[1]], " file: pydicom seconds"), t[["pydicom"]], "s")
}

# --- JPEG: 100 greyscale and 50 RGB frames of 512 x 512 ---------------------
jpeg_grey <- lapply(frames16, function(m) {
  write_test_jpeg(as.raw(as.vector(t(m)) %/% 5L %% 256L), 512L, 512L, 1L, 90L, "grey",
                  TRUE, FALSE, 1L, 1L)
})
jpeg_rgb <- lapply(rgb_frames, function(p) {
  write_test_jpeg(p, 512L, 512L, 3L, 90L, "ycbcr", TRUE, FALSE, 1:3, c(2L, 1L, 1L))
})
for (w in list(list("JPEG 100x512x512 grey", jpeg_grey, 1L),
               list("JPEG 50x512x512 RGB (4:2:2)", jpeg_rgb, 3L))) {
  streams <- w[[2]]; samples <- w[[3]]
  ours <- function() {
    quarnel:::decode_jpeg_frames(frame_data = streams, rows = 512L, columns = 512L,
                                 samples_per_pixel = samples, photometric = "YBR_FULL",
                                 subsampled_422 = FALSE, to_rgb = FALSE, codec_rgb = FALSE)
  }
  bytes <- length(streams) * 512 * 512 * samples
  base <- function() libjpeg_loop(streams, bytes, FALSE)
  stopifnot(identical(as.vector(aperm(ours(), c(4, 3, 2, 1))), as.integer(base())))
  t <- bench_timed_in_turn(list(ours = ours, base = base,
                                base_int = function() libjpeg_loop(streams, bytes, TRUE)), reps)
  t_ours <- t$ours[["elapsed"]]
  t_base <- t$base[["elapsed"]]
  t_base_int <- t$base_int[["elapsed"]]
  report(paste0(w[[1]], ": time / libjpeg"), t_ours / t_base, "x", "<= 1.15")
  report(paste0(w[[1]], ": time / libjpeg into int"), t_ours / t_base_int, "x", "")
  report(paste0(w[[1]], ": seconds"), t_ours, "s")
  report(paste0(w[[1]], ": libjpeg into raw seconds"), t_base, "s")
  report(paste0(w[[1]], ": libjpeg into a result-sized int vector seconds"), t_base_int, "s")
  report_memory(w[[1]], ours, length(streams))
}

# --- 1-bit: 100 frames of 512 x 512, against NumPy's unpackbits -------------
# pydicom unpacks 1-bit data with numpy.unpackbits into 8-bit samples; the
# same-size 8-bit decode shows what the frames-fastest integer result costs
# by itself. All run in turn, NumPy in a process of its own each round.
bit_bytes <- as.raw(sample.int(256L, 100L * 512L * 512L / 8L, TRUE) - 1L)
byte_samples <- as.raw(sample.int(2L, 100L * 512L * 512L, TRUE) - 1L)
decode_bits <- function(bytes, bits) {
  quarnel:::decode_native(pixel_data = bytes, rows = 512L, columns = 512L, samples_per_pixel = 1L,
                          bits_allocated = bits, bits_stored = bits, pixel_representation = 0L,
                          planar_configuration = 0L, reserved = 0L, frame_indices = 0:99,
                          little_endian = TRUE, swap_byte_pairs = FALSE, float_data = FALSE,
                          mask_to_bits_stored = FALSE)
}
bits_file <- tempfile(fileext = ".bin")
writeBin(bit_bytes, bits_file)
# The raw result of 1-bit data (dicom_pixels(raw = TRUE)) is the size of
# NumPy's.
bits_as_raw <- function() {
  quarnel:::decode_native_stored(source = bit_bytes, size = length(bit_bytes), offset = 0,
                                 length = length(bit_bytes), rows = 512L, columns = 512L,
                                 samples_per_pixel = 1L, bits_allocated = 1L, bits_stored = 1L,
                                 pixel_representation = 0L, planar_configuration = 0L,
                                 frame_indices = 0:99, little_endian = TRUE, float_data = FALSE,
                                 mask_to_bits_stored = TRUE, as_raw = TRUE)
}
stopifnot(identical(as.vector(bits_as_raw()), as.raw(decode_bits(bit_bytes, 1L))))
t <- bench_timed_in_turn(list(bits = function() decode_bits(bit_bytes, 1L), bits_raw = bits_as_raw,
                              bytes = function() decode_bits(byte_samples, 8L),
                              unpackbits = bench_python_side(
                                "import sys, numpy as np; b = np.fromfile(sys.argv[1], dtype=np.uint8)",
                                "a = np.unpackbits(b, bitorder='little').reshape(100, 512, 512)", bits_file)),
                         reps)
t_unpackbits <- t$unpackbits[["elapsed"]]
t_bits <- t$bits[["elapsed"]]
t_bits_raw <- t$bits_raw[["elapsed"]]
t_bytes <- t$bytes[["elapsed"]]
report("1-bit 100x512x512: seconds", t_bits, "s")
report("1-bit 100x512x512: time / NumPy unpackbits", t_bits / t_unpackbits, "x", "<= 3")
report("1-bit 100x512x512 as raw: time / NumPy unpackbits", t_bits_raw / t_unpackbits, "x", "<= 3")
report("8-bit 100x512x512 (same result): time / NumPy unpackbits", t_bytes / t_unpackbits, "x")

# --- what fresh memory costs on this machine --------------------------------
t_alloc <- median_time(function() {
  x <- integer(100 * 512 * 512)
  x
})
report("first touch of a 100 MB integer vector (integer(n), zero-filled)", t_alloc, "s")
bench_record_load("end")
bench_save("pixels")
