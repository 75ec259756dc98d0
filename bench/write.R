# Writing a large native file: write_dicom() against writeBin() of a raw
# vector of the same size, both writing to the same folder in one run.
# From the package root, with the package installed:
#   Rscript bench/write.R
suppressPackageStartupMessages(library(quarnel))
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")

# 1. The 250 MB native multi-frame file (500 frames of 512 x 512 16-bit).
frames <- round(500 * scale)
big <- write_frames_file(file.path(work, "frames.dcm"), frames)
x <- read_dicom(big)
# Loaded once, so that both sides only write: the pixel data would
# otherwise be read from disk by the writer and not by writeBin.
pixels <- quarnel:::pixel_data_value(x)
x <- quarnel:::set_object_field(x, "dataset", quarnel:::put_element(x$dataset, "7FE00010",
  structure(list(group = 0x7FE0L, element = 0x10L, vr = "OW", value = pixels), class = "dicom_element")))
bytes <- readBin(big, "raw", file.size(big))
out_ours <- file.path(work, "ours.dcm")
out_plain <- file.path(work, "plain.bin")
out_copy <- file.path(work, "copy.bin")
bench_record_load("start")
# Turn about, each side after removing its previous output outside the
# timing, so that both meet the page cache in the same state.
runs <- lapply(seq_len(bench_reps), function(i) {
  unlink(c(out_plain, out_ours, out_copy))
  c(plain = bench_timed(writeBin(bytes, out_plain), reps = 1),
    ours = bench_timed(write_dicom(x, out_ours), reps = 1),
    copy = bench_timed(file.copy(big, out_copy), reps = 1))
})
median_of <- function(name) stats::median(vapply(runs, `[[`, 0, name))
t_plain <- c(elapsed = median_of("plain.elapsed"), cpu = median_of("plain.cpu"))
t_ours <- c(elapsed = median_of("ours.elapsed"), cpu = median_of("ours.cpu"))
t_copy <- c(elapsed = median_of("copy.elapsed"), cpu = median_of("copy.cpu"))
label <- sprintf("native %.0f MB, %d frames", file.size(big) / 1e6, frames)
bench_record(label, "writeBin seconds", t_plain[["elapsed"]], "s")
bench_record(label, "writeBin CPU seconds", t_plain[["cpu"]], "s")
bench_record(label, "write_dicom seconds", t_ours[["elapsed"]], "s")
bench_record(label, "write_dicom CPU seconds", t_ours[["cpu"]], "s")
bench_record(label, "file.copy of the file seconds", t_copy[["elapsed"]], "s")
bench_record(label, "write_dicom / writeBin", t_ours[["elapsed"]] / t_plain[["elapsed"]], "x", "<= 1.5")
bench_record(label, "write_dicom / file.copy", t_ours[["elapsed"]] / t_copy[["elapsed"]], "x")
bench_record(label, "write_dicom / writeBin, CPU", t_ours[["cpu"]] / t_plain[["cpu"]], "x", "<= 1.5")
bench_record_load("end")
stopifnot(identical(dicom_pixels(read_dicom(out_ours), frames = frames), dicom_pixels(x, frames = frames)))
rm(bytes, pixels, x)
unlink(c(big, out_ours, out_plain, out_copy))

# 2. The same data set in each uncompressed syntax (byte swapping and
# deflating included), on a 20-frame file.
small <- write_frames_file(file.path(work, "small.dcm"), max(2, round(20 * scale)))
y <- read_dicom(small)
for (syntax in c("1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99")) {
  t <- bench_time(write_dicom(y, file.path(work, "syntax.dcm"), transfer_syntax = syntax, overwrite = TRUE))
  bench_record(sprintf("native %.0f MB", file.size(small) / 1e6), paste("seconds in", syntax), t, "s")
}
bench_save("write")
