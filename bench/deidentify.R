# De-identifying and writing a 300-file CT series: dicom_deidentify_files()
# on one and on two workers, against pydicom doing the same work (dcmread,
# remove_private_tags, blank the profile's attributes, save_as), in one run.
# From the package root, with the package installed:
#   Rscript bench/deidentify.R
suppressPackageStartupMessages(library(quarnel))
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")

slices <- round(300 * scale)
from <- file.path(work, "series")
paths <- write_ct_series(from, slices)
out <- file.path(work, "deid")

run <- function(workers) {
  unlink(out, recursive = TRUE)
  if (workers == 1) future::plan("sequential") else future::plan("multisession", workers = workers)
  report <- dicom_deidentify_files(from, out, secret = "bench key")
  stopifnot(all(report$ok))
}
t_one <- bench_time(run(1), reps = 3)
run(2)  # start the workers once before timing
t_two <- bench_time(run(2), reps = 3)
future::plan("sequential")

profile <- system.file("deid", "confidentiality-profile.tsv", package = "quarnel")
peer <- sprintf('
import glob, os, shutil, statistics, sys, time, warnings
import pydicom
warnings.simplefilter("ignore")
tags = []
for line in list(open("%s"))[1:]:
    tag = line.split("\\t")[0]
    try:
        tags.append(int(tag[1:5] + tag[6:10], 16))
    except ValueError:
        continue  # repeating groups such as (60xx,3000)
files = sorted(glob.glob("%s/*.dcm"))
out = "%s_py"
def once():
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for f in files:
        ds = pydicom.dcmread(f)
        ds.remove_private_tags()
        for tag in tags:
            if tag in ds and tag >> 16 != 0x0002:
                if ds[tag].VR == "SQ":
                    del ds[tag]
                else:
                    ds[tag].value = None
        ds.save_as(os.path.join(out, os.path.basename(f)))
times = []
for i in range(3):
    t = time.perf_counter(); once(); times.append(time.perf_counter() - t)
print(statistics.median(times))
', profile, from, out)
peer_file <- file.path(work, "peer.py")
writeLines(peer, peer_file)
t_peer <- as.numeric(utils::tail(system2("/usr/bin/python3", peer_file, stdout = TRUE), 1))
label <- sprintf("%d CT slices 512 x 512", slices)
bench_record(label, "quarnel 1 worker seconds", t_one, "s")
bench_record(label, "quarnel 2 workers seconds", t_two, "s")
bench_record(label, "pydicom seconds", t_peer, "s")
bench_record(label, "quarnel 1 worker / pydicom", t_one / t_peer, "x", "< 1")
bench_record(label, "1 worker / 2 workers", t_one / t_two, "x", ">= 1.7")
bench_save("deidentify")
