# De-identifying and writing a 300-file CT series: dicom_deidentify_files()
# on one and on two workers, against pydicom doing the same work (dcmread,
# remove_private_tags, blank the profile's attributes, save_as), in one run.
# From the package root, with the package installed:
#   Rscript bench/deidentify.R
suppressPackageStartupMessages(library(quarnel))
# The documented way to run on background sessions: this session's ends of
# the sockets to them send without waiting (Nagle's algorithm off), set
# before plan() or makeClusterPSOCK() opens them.
options(socketOptions = "no-delay")
source("tests/testthat/helper-bytes.R")
source("bench/workloads.R")
source("bench/harness.R")

slices <- round(300 * scale)
from <- file.path(work, "series")
paths <- write_ct_series(from, slices)
out <- file.path(work, "deid")

run <- function(workers) {
  unlink(out, recursive = TRUE)
  report <- dicom_deidentify_files(from, out, secret = "bench key")
  stopifnot(all(report$ok))
}

# Minor page faults of the processes `pids` so far (first touches of
# memory they had not used), from /proc (Linux).
minor_faults <- function(pids) {
  sum(vapply(pids, function(pid) {
    as.numeric(strsplit(sub("^.*[)] ", "", readLines(sprintf("/proc/%d/stat", pid))), " ")[[1]][[8]])
  }, 0))
}
# Faults per file of one warm call: each file (~129 pages of 4 KiB) read,
# de-identified and written without fresh memory gives ~0.
faults_per_file <- function(pids) {
  before <- minor_faults(pids)
  run(2)
  (minor_faults(pids) - before) / slices
}

bench_record_load("start")
profile <- system.file("deid", "confidentiality-profile.tsv", package = "quarnel")
# pydicom doing the same work, one process per round: the round runs it
# once to warm up, then once timed (bench_python_side).
peer_setup <- sprintf('
import glob, os, shutil, warnings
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
', profile, from, out)
future::plan("sequential")
# Ours on one core and pydicom in turn, so that both see the same moments
# of a shared machine (its speed drifts by half from minute to minute).
one_core <- bench_timed_in_turn(list(quarnel = function() run(1), pydicom = bench_python_side(peer_setup, "once()")),
                                reps = 3)
t_one <- one_core$quarnel
t_peer <- one_core$pydicom
faults_one <- faults_per_file(Sys.getpid())

# Two background sessions, as a user holds them: plan() once, then many
# calls. The first call after plan() pays for starting the sessions and
# loading the package in them; it is recorded apart, and the timed calls
# run on warm workers.
t_plan <- system.time(future::plan("multisession", workers = 2))[["elapsed"]]
t_first <- system.time(run(2))[["elapsed"]]
run(2)
# The floor under any call through future: two futures that do nothing.
t_nothing <- bench_time(future.apply::future_lapply(1:2, function(i) NULL, future.globals = list(),
                                                    future.seed = NULL), reps = 20)
pids <- plan_worker_pids()

faults_two <- faults_per_file(unlist(pids))
t_caller <- bench_timed(run(2), reps = 3)

# The same work split in two halves straight onto two sessions, without
# future: what two workers give before any scheduling layer.
cluster <- parallelly::makeClusterPSOCK(2)
cluster_pids <- unlist(parallel::clusterCall(cluster, Sys.getpid))
invisible(parallel::clusterEvalQ(cluster, suppressPackageStartupMessages(library(quarnel))))
halves <- split(file.path(from, list.files(from)), rep(1:2, length.out = slices))
one_half <- function(files, from, out) {
  for (f in files) quarnel:::deidentify_one(f, from = from, root = out, secret = "bench key", options = list(),
                                            layout = "same", transfer_syntax = NULL, overwrite = FALSE)
}
plain_two <- function() {
  unlink(out, recursive = TRUE)
  dir.create(out)
  parallel::clusterApply(cluster, halves, one_half, from = from, out = normalizePath(out))
}
# Turn about, so that both see the same moments of a shared machine.
turns <- replicate(5, c(bench_timed(run(2), reps = 1, workers = unlist(pids)),
                        bench_timed(plain_two(), reps = 1, workers = cluster_pids)))
t_two <- apply(turns[1:2, ], 1, stats::median)
t_plain_two <- apply(turns[3:4, ], 1, stats::median)
# plan(cluster) over a held cluster collects garbage on the worker after
# every future (its gc = TRUE default; multisession's is FALSE), and
# future's calls for it carry its internal state each way: shown for users
# who hold their own cluster.
future::plan("cluster", workers = cluster)
run(2)
t_cluster_gc <- bench_timed(run(2), reps = 3, workers = cluster_pids)
future::plan("cluster", workers = cluster, gc = FALSE)
run(2)
t_cluster <- bench_timed(run(2), reps = 3, workers = cluster_pids)
future::plan("sequential")
parallel::stopCluster(cluster)

label <- sprintf("%d CT slices 512 x 512", slices)
bench_record(label, "quarnel 1 worker seconds", t_one[["elapsed"]], "s")
bench_record(label, "quarnel 1 worker CPU seconds", t_one[["cpu"]], "s")
bench_record(label, "pydicom seconds", t_peer[["elapsed"]], "s")
bench_record(label, "pydicom CPU seconds", t_peer[["cpu"]], "s")
bench_record(label, "quarnel 1 worker / pydicom", t_one[["elapsed"]] / t_peer[["elapsed"]], "x", "< 1")
bench_record(label, "quarnel 1 worker / pydicom, CPU", t_one[["cpu"]] / t_peer[["cpu"]], "x", "< 1")
bench_record(label, "multisession 2: plan() seconds", t_plan, "s")
bench_record(label, "multisession 2: first call seconds", t_first, "s")
bench_record(label, "multisession 2: future_lapply() of 2 empty futures", 1000 * t_nothing, "ms")
bench_record(label, "multisession 2: warm call seconds", t_two[["elapsed"]], "s")
bench_record(label, "multisession 2: warm call CPU seconds", t_two[["cpu"]], "s")
bench_record(label, "multisession 2: the caller's CPU seconds per call", t_caller[["cpu"]], "s")
bench_record(label, "minor page faults per file, 1 worker", faults_one, "faults")
bench_record(label, "minor page faults per file, 2 workers (in the workers)", faults_two, "faults")
bench_record(label, "multisession 2: CPU (caller + workers) / elapsed", t_two[["cpu"]] / t_two[["elapsed"]], "cores")
bench_record(label, "1 worker / 2 workers (multisession, warm)", t_one[["elapsed"]] / t_two[["elapsed"]], "x", ">= 1.7")
bench_record(label, "2 sessions without future seconds", t_plain_two[["elapsed"]], "s")
bench_record(label, "2 sessions without future CPU seconds", t_plain_two[["cpu"]], "s")
bench_record(label, "1 worker / 2 sessions without future", t_one[["elapsed"]] / t_plain_two[["elapsed"]], "x")
# What the future layer adds to two workers: 1 when it adds nothing.
bench_record(label, "2 workers (multisession) / 2 sessions without future", t_two[["elapsed"]] / t_plain_two[["elapsed"]], "x")
# The same in CPU time (caller and workers), which the machine's load
# disturbs less: the work future adds.
bench_record(label, "2 workers (multisession) / 2 sessions without future, CPU", t_two[["cpu"]] / t_plain_two[["cpu"]], "x")
bench_record(label, "plan(cluster) of a held cluster, gc = TRUE (default), seconds", t_cluster_gc[["elapsed"]], "s")
bench_record(label, "plan(cluster) of a held cluster, gc = FALSE, seconds", t_cluster[["elapsed"]], "s")
bench_record_load("end")
bench_save("deidentify")
