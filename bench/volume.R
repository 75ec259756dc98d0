# A 300-slice 512 x 512 CT series to a Hounsfield-unit volume:
# read_dicom_volume() against pydicom reading every file and stacking
# pixel_array * slope + intercept with NumPy, in the same run, and against
# the plain baseline of allocating and filling a volume of the same size
# from each file's bytes. Peak memory is compared with the volume plus two
# slices.
# From the package root, with the package installed:
#   Rscript bench/volume.R
# QUARNEL_BENCH_QUICK=true makes the series ten times shorter.
suppressPackageStartupMessages(library(quarnel))
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")

n <- round(300 * scale)
dir <- file.path(work, "volume-ct")
paths <- cached_ct_series("volume-ct", n)
workload <- sprintf("%d CT slices 512x512 to HU", n)
volume_mb <- n * 512 * 512 * 8 / 2^20
slice_mb <- 512 * 512 * 8 / 2^20

bench_record_load("start")
future::plan(future::sequential)
invisible(read_dicom_volume(dir))  # warm caches
timed_ours <- bench_timed(read_dicom_volume(dir))
t_ours <- timed_ours[["elapsed"]]
bench_record(workload, "ours, elapsed", t_ours, "s")
bench_record(workload, "ours, CPU", timed_ours[["cpu"]], "s")

# Baseline: one preallocated double volume filled slice by slice from the
# stored samples read with readBin (no header parse, no sorting).
baseline <- function() {
  v <- array(0, c(512, 512, n))
  for (k in seq_len(n)) {
    con <- file(paths[k], "rb")
    size <- file.size(paths[k])
    bytes <- readBin(con, "raw", size)
    close(con)
    v[, , k] <- readBin(bytes[(size - 524287):size], "integer", n = 262144, size = 2, endian = "little") - 1024
  }
  v
}
timed_base <- bench_timed(baseline())
t_base <- timed_base[["elapsed"]]
bench_record(workload, "baseline (readBin + fill), elapsed", t_base, "s")
bench_record(workload, "baseline (readBin + fill), CPU", timed_base[["cpu"]], "s")

if (file.exists("/usr/bin/python3")) {
  t_py <- bench_python("
import sys, time, glob, statistics
import numpy as np
import pydicom
paths = sorted(glob.glob(sys.argv[1] + '/*.dcm'))
def run():
    ds = [pydicom.dcmread(p) for p in paths]
    ds.sort(key=lambda d: float(d.ImagePositionPatient[2]))
    return np.stack([d.pixel_array * float(d.RescaleSlope) + float(d.RescaleIntercept) for d in ds], axis=-1)
run()
times, cpu = [], []
for i in range(int(sys.argv[2])):
    t, c = time.perf_counter(), time.process_time()
    v = run()
    times.append(time.perf_counter() - t); cpu.append(time.process_time() - c); del v
print(statistics.median(times)); print(statistics.median(cpu))
", dir, bench_reps, lines = 2)
  bench_record(workload, "pydicom + NumPy, elapsed", t_py[1], "s")
  bench_record(workload, "pydicom + NumPy, CPU", t_py[2], "s")
  bench_record(workload, "ours / pydicom (elapsed)", t_ours / t_py[1], "x", "<= 1")
  bench_record(workload, "ours / pydicom (CPU)", timed_ours[["cpu"]] / t_py[2], "x", "<= 1")
}
bench_record(workload, "ours / baseline (elapsed)", t_ours / t_base, "x")
bench_record(workload, "ours / baseline (CPU)", timed_ours[["cpu"]] / timed_base[["cpu"]], "x")

rise <- bench_peak_rise_mb(function() read_dicom_volume(dir))
bench_record(workload, "peak memory rise", rise, "MiB", sprintf("<= %.0f", volume_mb + 2 * slice_mb))
# The first volume of a fresh session: memory that R frees but has not yet
# collected (the parse of every header) counts here, where a warm session
# reuses what earlier calls left.
fresh <- bench_fresh_peak_rise_mb(sprintf("read_dicom_volume('%s')", dir))
bench_record(workload, "peak memory rise, first volume of a fresh session", fresh, "MiB")
bench_record(workload, "volume size", volume_mb, "MiB")

bench_record_load("end")
bench_save("volume")
