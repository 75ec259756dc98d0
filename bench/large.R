# Issue 12 workloads: large native files read frames only when wanted,
# results without needless page faults, JPEG frames, and a CT series, each
# against pydicom (`dcmread(...).pixel_array`, NumPy, Pillow) and the plain
# baselines in the same run. From the package root, with quarnel installed:
#   Rscript bench/large.R
# QUARNEL_BENCH_QUICK=true makes the workloads ten times smaller.
suppressPackageStartupMessages(library(quarnel))
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")
cat("Rows marked (aim ...) are the aims; the others are context.\n")

bench_source_cpp("bench/widen.cpp")

# Ours and pydicom (bench_pydicom_side()) in turn: median elapsed seconds of
# the two. Fewer rounds than the default: every round starts pydicom and
# warms it up.
in_turn_with_pydicom <- function(ours, pydicom) {
  t <- bench_timed_in_turn(list(ours = ours, pydicom = pydicom), reps = 3L)
  c(ours = t$ours[["elapsed"]], pydicom = t$pydicom[["elapsed"]])
}

# 1. A native multi-frame file of about 250 MB: 500 frames of 512 x 512
#    16-bit samples.
frames <- round(500 * scale)
bench_record_load("start")
frame_mb <- 512 * 512 * 4 / 2^20            # one frame of the integer result
big <- write_frames_file(file.path(work, "frames.dcm"), frames)
file_mb <- file.size(big) / 2^20
t <- in_turn_with_pydicom(function() dicom_pixels(read_dicom(big)), bench_pydicom_side(big))
ours_all <- t[["ours"]]
peer_all <- t[["pydicom"]]
bench_record(sprintf("native %.0f MB, %d frames", file_mb, frames), "ours / pydicom", ours_all / peer_all, "x", "<= 1")
bench_record(sprintf("native %.0f MB, %d frames", file_mb, frames), "ours", ours_all, "s")
bench_record(sprintf("native %.0f MB, %d frames", file_mb, frames), "pydicom", peer_all, "s")
rise <- bench_peak_rise_mb(function() dicom_pixels(read_dicom(big)))
result_mb <- frames * frame_mb
bench_record("native, all frames", "peak rise - result", rise - result_mb, "MiB",
             sprintf("<= one frame (%.0f MiB)", frame_mb))
rise10 <- bench_peak_rise_mb(function() dicom_pixels(read_dicom(big), frames = round(seq(1, frames, length.out = 10))))
bench_record("native, 10 frames spread over the file", "peak rise", rise10, "MiB",
             sprintf("<= 11 frames (%.0f MiB)", 11 * frame_mb))

# decode_native against the widening copy, bytes in memory, same allocation.
bytes <- readBin(big, "raw", file.size(big))
value <- bytes[-seq_len(length(bytes) - frames * 512 * 512 * 2)]
rm(bytes)
x_raw <- read_dicom(readBin(big, "raw", file.size(big)))
t <- bench_timed_in_turn(list(
  decode = function() quarnel:::decode_native(value, 512L, 512L, 1L, 16L, 16L, 1L, 0L, 0L,
                                              seq_len(frames) - 1L, TRUE, FALSE, FALSE, TRUE),
  widen = function() widen_copy(value),
  view = function() dicom_pixels(x_raw)))
bench_record("decode_native, bytes in memory", "ours / widening copy",
             t$decode[["elapsed"]] / t$widen[["elapsed"]], "x", "<= 2")
bench_record("dicom_pixels of a raw vector (in place)", "ours / widening copy",
             t$view[["elapsed"]] / t$widen[["elapsed"]], "x", "")
rm(value, x_raw)
unlink(big)

# 2. 100 greyscale JPEG Baseline frames of 512 x 512, written by pydicom
#    with Pillow's encoder.
jpeg_path <- file.path(work, "jpeg.dcm")
jpeg_frames <- round(100 * scale)
system2("/usr/bin/python3", c("-c", shQuote(sprintf('
import io, numpy as np, pydicom
from PIL import Image
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import generate_uid
y, x = np.mgrid[0:512, 0:512]
frames = []
for f in range(%d):
    a = (128 + 100 * np.sin(x / (9 + f %% 7)) * np.cos(y / 13)).astype(np.uint8)
    b = io.BytesIO(); Image.fromarray(a).save(b, format="JPEG", quality=90); frames.append(b.getvalue())
ds = Dataset(); ds.file_meta = FileMetaDataset()
ds.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.50"
ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
ds.file_meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID = generate_uid()
ds.Rows = ds.Columns = 512; ds.SamplesPerPixel = 1; ds.PhotometricInterpretation = "MONOCHROME2"
ds.BitsAllocated = ds.BitsStored = 8; ds.HighBit = 7; ds.PixelRepresentation = 0
ds.NumberOfFrames = len(frames); ds.PixelData = encapsulate(frames); ds["PixelData"].VR = "OB"
ds.is_little_endian = True; ds.is_implicit_VR = False
ds.save_as("%s", write_like_original=False)', jpeg_frames, jpeg_path))))
t <- in_turn_with_pydicom(function() dicom_pixels(read_dicom(jpeg_path)), bench_pydicom_side(jpeg_path))
ours_jpeg <- t[["ours"]]
peer_jpeg <- t[["pydicom"]]
bench_record(sprintf("JPEG, %d frames 512 x 512", jpeg_frames), "ours / pydicom+Pillow", ours_jpeg / peer_jpeg, "x", "<= 2")
bench_record(sprintf("JPEG, %d frames 512 x 512", jpeg_frames), "ours", ours_jpeg, "s")

# 3. A CT series of 300 slices: every file read and its pixels decoded.
paths <- write_ct_series(file.path(work, "series"), round(300 * scale))
t <- in_turn_with_pydicom(function() lapply(lapply(paths, read_dicom), dicom_pixels), bench_pydicom_side(
  file.path(work, "series"), c("import sys, glob, pydicom", "files = sorted(glob.glob(sys.argv[1] + '/*.dcm'))"),
  "a = [pydicom.dcmread(f).pixel_array for f in files]"))
ours_series <- t[["ours"]]
peer_series <- t[["pydicom"]]
bench_record(sprintf("CT series, %d files", length(paths)), "ours / pydicom", ours_series / peer_series, "x", "<= 0.5")
bench_record(sprintf("CT series, %d files", length(paths)), "ours", ours_series, "s")
bench_record(sprintf("CT series, %d files", length(paths)), "pydicom", peer_series, "s")
# Slices are carved from shared regions: what they take beyond their own size.
series_rise <- bench_peak_rise_mb(function() lapply(lapply(paths, read_dicom), dicom_pixels))
bench_record(sprintf("CT series, %d files", length(paths)), "peak rise / slices' size",
             series_rise / (length(paths) * frame_mb), "x")
unlink(paths)

bench_record_load("end")
bench_save("large")
