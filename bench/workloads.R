# Workloads shared by the benchmarks, generated deterministically
# with the element writer of the tests (source tests/testthat/helper-bytes.R
# first).

# QUARNEL_BENCH_QUICK=true makes every workload ten times smaller.
quick <- identical(Sys.getenv("QUARNEL_BENCH_QUICK"), "true")
scale <- if (quick) 0.1 else 1
work <- file.path(tempdir(), "quarnel-bench")
dir.create(work, showWarnings = FALSE)

# 16-bit CT-like samples: smooth anatomy plus noise, little endian.
ct_pixels <- function(frames, rows = 512, columns = 512, seed = 1) {
  set.seed(seed)
  x <- rep(seq_len(columns), each = rows)
  y <- rep(seq_len(rows), columns)
  body <- ifelse((x - columns / 2)^2 + (y - rows / 2)^2 < (0.4 * rows)^2, 1040, -1000)
  out <- vector("list", frames)
  for (f in seq_len(frames)) {
    v <- body + 60 * sin(x / (17 + f %% 5)) * cos(y / 23) + rnorm(rows * columns, sd = 12)
    v <- pmin(pmax(round(v), -32768), 32767)
    out[[f]] <- writeBin(as.integer(v), raw(), size = 2, endian = "little")
  }
  unlist(out, use.names = FALSE)
}

# A UID value, NUL-padded to even length.
uid <- function(...) {
  u <- charToRaw(paste0("1.2.826.0.1.3680043.10.1170.", paste(..., sep = ".")))
  if (length(u) %% 2) c(u, as.raw(0)) else u
}
even <- function(s) if (nchar(s, "bytes") %% 2) paste0(s, " ") else s

# About 150 header elements of a CT slice, varying with the slice number.
ct_header <- function(i) {
  s <- function(tag, vr, text) elem(tag, vr, even(text))
  fixed <- c(
    s(0x00080005, "CS", "ISO_IR 100"), s(0x00080008, "CS", "ORIGINAL\\PRIMARY\\AXIAL"),
    elem(0x00080016, "UI", uid(1, 2)), elem(0x00080018, "UI", uid(3, i)),
    s(0x00080020, "DA", "20240611"), s(0x00080030, "TM", "101500.000000"),
    s(0x00080060, "CS", "CT"), s(0x00080070, "LO", "ACME MEDICAL"),
    s(0x00100010, "PN", "Doe^Jane^^^"), s(0x00100020, "LO", "ID0001"),
    s(0x00180050, "DS", "0.625"), s(0x00180060, "DS", "120"),
    s(0x00200013, "IS", as.character(i)),
    s(0x00200032, "DS", sprintf("-250.000\\-250.000\\%.3f", -i * 0.625)),
    s(0x00200037, "DS", "1.000000\\0.000000\\0.000000\\0.000000\\1.000000\\0.000000"),
    s(0x00201041, "DS", sprintf("%.3f", -i * 0.625)),
    elem(0x00280002, "US", us(1)), s(0x00280004, "CS", "MONOCHROME2"),
    elem(0x00280010, "US", us(512)), elem(0x00280011, "US", us(512)),
    s(0x00280030, "DS", "0.488281\\0.488281"), elem(0x00280100, "US", us(16)),
    elem(0x00280101, "US", us(16)), elem(0x00280102, "US", us(15)), elem(0x00280103, "US", us(1)),
    s(0x00281050, "DS", "40\\400"), s(0x00281051, "DS", "400\\1500"),
    s(0x00281052, "DS", "-1024"), s(0x00281053, "DS", "1")
  )
  # Private elements fill the header to about 150 elements, as scanners do.
  private <- lapply(seq_len(121), function(k) {
    tag <- 0x00430000 + 0x1000 + k
    switch(k %% 6 + 1,
           s(tag, "DS", sprintf("%.4f", (i * 7 + k) / 13)),
           s(tag, "IS", as.character(i * k)),
           s(tag, "LO", sprintf("PARAM_%03d", k)),
           elem(tag, "SS", us(k)),
           elem(tag, "FD", fd(i / k)),
           s(tag, "CS", "YES"))
  })
  c(fixed, elem(0x00430010, "LO", "ACME_PRIVATE"), unlist(private))
}

# A header-heavy data set: chains of sequences 10 levels deep, each level
# an item with ten elements, half of them DS or IS.
header_heavy <- function(chains) {
  level_elements <- function(c, d) {
    c(elem(0x00081150, "UI", uid(c, d)), elem(0x00181020, "LO", even(sprintf("SW %d.%d", c, d))),
      elem(0x00080100, "SH", even(sprintf("C%04d", c))), elem(0x00280010, "US", us(d)),
      elem(0x00189328, "FD", fd(c + d / 10)),
      elem(0x00180050, "DS", even(sprintf("%.5f", c / (d + 3)))),
      elem(0x00200032, "DS", even(sprintf("%.3f\\%.3f\\%.3f", -c, d * 1.5, c * d / 7))),
      elem(0x00201041, "DS", even(sprintf("%.2f", c * 0.625))),
      elem(0x00200013, "IS", even(as.character(c * 10 + d))),
      elem(0x00200012, "IS", even(as.character(d))))
  }
  chain <- function(c) {
    inner <- level_elements(c, 10)
    for (d in 9:1) inner <- c(level_elements(c, d), sq(0x00081115, item(inner), undefined = d %% 2 == 0))
    inner
  }
  unlist(lapply(seq_len(chains), function(c) sq(0x00400275, open_item(chain(c)))), use.names = FALSE)
}

# A file of `frames` 512 x 512 16-bit frames, written header first and the
# samples appended, so the whole file is never held in memory twice.
write_frames_file <- function(path, frames) {
  pixels <- rep(ct_pixels(8), length.out = frames * 512 * 512 * 2)
  writeBin(part10(c(ct_header(1), elem(0x00280008, "IS", even(as.character(frames))),
                    elem(0x7FE00010, "OW", raw(), length = length(pixels)))), path)
  con <- file(path, "ab")
  writeBin(pixels, con)
  close(con)
  path
}

# A series of `slices` CT slices of 512 x 512 16-bit samples in `dir`; the
# paths of the files.
write_ct_series <- function(dir, slices) {
  dir.create(dir, showWarnings = FALSE)
  slice_pixels <- ct_pixels(4)
  paths <- file.path(dir, sprintf("slice%03d.dcm", seq_len(slices)))
  for (i in seq_len(slices)) {
    px <- slice_pixels[(i %% 4) * 524288 + seq_len(524288)]
    writeBin(part10(c(ct_header(i), elem(0x7FE00010, "OW", px))), paths[i])
  }
  paths
}

# The series of `slices` CT slices kept under `name` in the benchmark folder,
# written only when it is not there already; the paths of its files.
cached_ct_series <- function(name, slices) {
  dir <- file.path(work, name)
  if (length(list.files(dir)) != slices) {
    unlink(dir, recursive = TRUE)
    invisible(write_ct_series(dir, slices))
  }
  list.files(dir, full.names = TRUE)
}

# `files` files kept under `name` in the benchmark folder: 100 distinct CT
# headers with 64 x 64 pixel data, copied to `files` names (a scan reads the
# header, so the pixel size does not matter); written only when not there
# already. The paths of the files.
cached_header_copies <- function(name, files) {
  dir <- file.path(work, name)
  if (length(list.files(dir)) != files) {
    unlink(dir, recursive = TRUE)
    dir.create(dir)
    templates <- vapply(seq_len(100), function(i) {
      path <- file.path(dir, sprintf("t%03d.dcm", i))
      writeBin(part10(c(ct_header(i), elem(0x7FE00010, "OW", ct_pixels(1, 64, 64, seed = i)))), path)
      path
    }, "")
    invisible(file.copy(rep_len(templates, files), file.path(dir, sprintf("f%05d.dcm", seq_len(files)))))
    unlink(templates)
  }
  list.files(dir, full.names = TRUE)
}

# The pids of the two background sessions of the current plan, so that
# their CPU time counts: two futures that wait for each other's start land
# on the two sessions.
plan_worker_pids <- function() {
  started <- tempfile()
  unlist(future::value(lapply(1:2, function(i) future::future({
    cat(i, file = paste0(started, i))
    for (tick in 1:1000) if (all(file.exists(paste0(started, 1:2)))) break else Sys.sleep(0.01)
    Sys.getpid()
  }, globals = list(i = i, started = started), seed = NULL))))
}
