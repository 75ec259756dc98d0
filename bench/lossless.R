# Speed of the JPEG Lossless decoder: 100 frames of 512 x 512 16-bit CT,
# compressed by DCMTK's dcmcjpeg (first-order prediction, the usual
# syntax .70), decoded by dicom_pixels() and, in the same run, by DCMTK's
# dcmdjpeg (a C++ decoder too), with the native decoding of the same pixels
# as the plain baseline. From the package root, with quarnel installed and
# dcmtk and Debian's python3-pydicom present:
#   Rscript bench/lossless.R
# Writes bench/results/lossless-<time>.tsv.
suppressPackageStartupMessages(library(quarnel))
source("bench/harness.R")
source("bench/workloads.R")
cat("Rows marked (aim ...) are the aims; the others are context.\n")
bench_record_load("start")

frames <- if (bench_quick) 10L else 100L
dir <- file.path(tempdir(), "quarnel-lossless")
dir.create(dir, showWarnings = FALSE)
native_file <- file.path(dir, "ct-native.dcm")
lossless_file <- file.path(dir, "ct-lossless.dcm")
decoded_file <- file.path(dir, "ct-dcmdjpeg.dcm")

# The native file, written by pydicom from CT-like samples, then compressed.
writeBin(ct_pixels(frames), file.path(dir, "ct.raw"))
writeLines(sprintf('
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.2.1"
meta.MediaStorageSOPInstanceUID = generate_uid()
meta.TransferSyntaxUID = ExplicitVRLittleEndian
ds = Dataset()
ds.file_meta = meta
ds.SOPClassUID = meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
ds.Modality = "CT"
ds.Rows = ds.Columns = 512
ds.SamplesPerPixel = 1
ds.PhotometricInterpretation = "MONOCHROME2"
ds.NumberOfFrames = %d
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
ds.PixelData = open("%s", "rb").read()
ds.is_little_endian, ds.is_implicit_VR = True, False
ds.save_as("%s", write_like_original=False)
', frames, file.path(dir, "ct.raw"), native_file), file.path(dir, "write.py"))
system2("/usr/bin/python3", file.path(dir, "write.py"))
system2("dcmcjpeg", c("+e1", native_file, lossless_file))

lossless <- read_dicom(lossless_file)
native <- read_dicom(native_file)
stopifnot(identical(dicom_pixels(lossless), dicom_pixels(native)))
output_mb <- frames * 512 * 512 * 2 / 1e6
workload <- sprintf("lossless CT %d x 512x512x16", frames)

# dcmdjpeg reads the file, decodes and writes the native file; our second
# figure reads the file too (writing is the smaller part of its work). All
# four are timed in turn, dcmdjpeg as a child process (its CPU seconds are
# the child's, plus what starting it costs this process).
t <- bench_timed_in_turn(list(
  ours = function() dicom_pixels(lossless),
  ours_read = function() dicom_pixels(read_dicom(lossless_file)),
  native = function() dicom_pixels(native),
  dcmdjpeg = function() system2("dcmdjpeg", c(lossless_file, decoded_file))))
t_ours <- t$ours[["elapsed"]]
t_read_ours <- t$ours_read[["elapsed"]]
t_native <- t$native[["elapsed"]]
t_dcmtk <- t$dcmdjpeg[["elapsed"]]
# The machine is shared, so elapsed times swing with the load; processor
# seconds swing less.
cpu_ours <- t$ours_read[["cpu"]]
cpu_dcmtk <- t$dcmdjpeg[["cpu"]]
# Peak memory: from the file, the call also reads the compressed frames;
# the working memory (the aim) is that of a data set read from bytes in
# memory, in a new process (bench_fresh_working_mb), above the result.
peak <- bench_peak_rise_mb(function() dicom_pixels(lossless))
result_mb <- frames * 512 * 512 * 4 / 2^20
working <- bench_fresh_working_mb(
  "dicom_pixels(x)", "dicom_pixels(x, frames = 1)",
  sprintf('x <- read_dicom(readBin("%s", "raw", %.0f))', lossless_file, file.size(lossless_file)))

bench_record(workload, "ours, MB/s of 16-bit output", output_mb / t_ours, "MB/s", ">= 150")
bench_record(workload, "ours incl. read_dicom, MB/s", output_mb / t_read_ours, "MB/s", ">= 150")
bench_record(workload, "dcmdjpeg, MB/s", output_mb / t_dcmtk, "MB/s")
bench_record(workload, "ours incl. read / dcmdjpeg", t_read_ours / t_dcmtk, "x", "< 1")
bench_record(workload, "ours / native decode of same pixels", t_ours / t_native, "x")
bench_record(workload, "ours incl. read, MB per CPU second", output_mb / cpu_ours, "MB/s", ">= 150")
bench_record(workload, "dcmdjpeg, MB per CPU second", output_mb / cpu_dcmtk, "MB/s")
bench_record(workload, "ours / dcmdjpeg, CPU seconds", cpu_ours / cpu_dcmtk, "x", "< 1")
bench_record(workload, "compressed frames, MiB", file.size(lossless_file) / 2^20, "MiB")
bench_record(workload, "peak rise from the file / result size", peak / result_mb, "x")
bench_record(workload, "working memory above the result (fresh process)", (working - result_mb) / (result_mb / frames),
             "frames", "<= 1")
bench_record_load("end")
bench_save("lossless")
