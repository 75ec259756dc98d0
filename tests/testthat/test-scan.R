# map_files(): the many-file engine under every scan.

test_that("map_files() keeps the order and each file's error, whatever the chunk size", {
  paths <- c("a", "bad", "c", "d", "bad2")
  work <- function(path, suffix) {
    if (startsWith(path, "bad")) stop("no good: ", path)
    paste0(path, suffix)
  }
  for (chunk_size in c(1, 2, 5, 100)) {
    results <- map_files(paths, work, suffix = "!", chunk_size = chunk_size)
    expect_length(results, 5)
    expect_identical(results[c(1, 3, 4)], list("a!", "c!", "d!"))
    failed <- results[c(2, 5)]
    expect_true(all(vapply(failed, inherits, TRUE, "error")))
    expect_identical(vapply(failed, `[[`, "", "path"), c("bad", "bad2"))
    expect_identical(conditionMessage(failed[[2]]), "no good: bad2")
  }
  expect_identical(map_files(character(), work), list())
})

test_that("map_files() reports progress per chunk, silently unless asked", {
  # progressr signals nothing outside interactive sessions unless enabled.
  withr::local_options(progressr.enable = TRUE)
  steps <- 0
  withCallingHandlers(
    map_files(as.character(1:7), identity, chunk_size = 3),
    progression = function(p) if (p$type == "update") steps <<- steps + p$amount
  )
  expect_equal(steps, 7)
  expect_silent(map_files(as.character(1:7), identity, chunk_size = 3))
})

test_that("map_files() checks its arguments", {
  expect_error(map_files(1:3, identity), class = "quarnel_argument_error")
  expect_error(map_files("a", "identity"), class = "quarnel_argument_error")
  expect_error(map_files("a", identity, chunk_size = 0), class = "quarnel_argument_error")
})

test_that("map_files() gives the same results in background sessions", {
  skip_on_cran()
  skip_if_not_installed("future")
  work <- function(path) if (path == "x") stop("bad file") else nchar(path)
  paths <- c("one", "x", "three", "four", "x", "six")
  local <- map_files(paths, work, chunk_size = 2)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  remote <- map_files(paths, work, chunk_size = 2)
  expect_identical(lapply(remote, function(r) if (inherits(r, "error")) conditionMessage(r) else r),
                   lapply(local, function(r) if (inherits(r, "error")) conditionMessage(r) else r))
})

# dicom_scan()

test_that("a scan has one typed row per file, failures as rows with their error", {
  dir <- withr::local_tempdir()
  paths <- write_series(file.path(dir, "series"), stack_positions(3), spacing = c(0.5, 0.8))
  writeLines("not an image", file.path(dir, "notes.txt"))
  # A prefix and nothing after it: DICOM that cannot be read.
  writeBin(c(raw(128), txt("DICM")), file.path(dir, "empty.dcm"))
  # A file cut inside its header: read up to the cut, with a problem.
  whole <- readBin(paths[1], "raw", file.size(paths[1]))
  # The last copy of the series UID is Series Instance UID (0020,000E).
  inside_series_uid <- max(grepRaw("1.2.826.0.1.3680043.10.1170.7", whole, fixed = TRUE, all = TRUE)) + 5
  writeBin(whole[seq_len(inside_series_uid)], file.path(dir, "cut.dcm"))
  # Cut inside the pixel data: the header is whole, and only the header is read.
  writeBin(whole[seq_len(length(whole) - 40)], file.path(dir, "short-pixels.dcm"))
  lone <- withr::local_tempfile(fileext = ".dcm")
  file.copy(paths[2], lone)

  scan <- dicom_scan(c(dir, lone), fields = c("PatientName", "(0028,1053)", "StudyDate", "00280030"))
  expect_s3_class(scan, "dicom_scan")
  expect_equal(basename(scan$path),
               c("cut.dcm", "empty.dcm", "notes.txt", "slice001.dcm", "slice002.dcm", "slice003.dcm", "short-pixels.dcm", basename(lone)))
  expect_equal(scan$is_dicom, c(TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE))
  expect_match(scan$error[2], "empty.dcm.*No data set")
  expect_match(scan$error[3], "DICM")
  expect_equal(which(!is.na(scan$error)), 2:3)
  expect_match(scan$problems[1], "runs past end of file")
  expect_equal(which(!is.na(scan$problems)), 1)
  expect_equal(scan$Modality[1], "MR")
  expect_equal(scan$InstanceNumber, c(NA, NA, NA, 3L, 2L, 1L, 1L, 2L))
  expect_type(scan$Rows, "integer")
  expect_type(scan$SliceThickness, "double")
  expect_s3_class(scan$StudyDate, "Date")
  expect_equal(scan$StudyDate[4], as.Date("2024-06-11"))
  expect_type(scan$ImagePositionPatient, "list")
  expect_equal(scan$ImagePositionPatient[[5]], stack_positions(3)[2, ])
  expect_null(scan$ImagePositionPatient[[3]])
  expect_equal(scan$PixelSpacing[[4]], c(0.5, 0.8))
  expect_equal(scan$`(0028,1053)`[4], 1)
  expect_equal(scan$PatientName[4], "Test^Patient")
  expect_equal(scan$TransferSyntaxUID[4], "1.2.840.10008.1.2.1")
  # A field asked for twice (by tag and as a standard column) is one column.
  expect_equal(sum(names(scan) == "PixelSpacing"), 1)
})

test_that("dicom_scan() checks its arguments", {
  expect_error(dicom_scan(file.path(tempdir(), "no-such-folder")), "no file or folder", class = "quarnel_argument_error")
  expect_error(dicom_scan(quarnel_example("CT_small.dcm"), fields = "NoSuchKeyword"), "NoSuchKeyword", class = "quarnel_argument_error")
  expect_error(dicom_scan(quarnel_example("CT_small.dcm"), recursive = NA), class = "quarnel_argument_error")
})

test_that("the corpus scans to one row per file, the same in background sessions", {
  skip_if_no_corpus()
  skip_on_cran()
  files <- file.path(corpus_dir(), "files")
  sequential <- dicom_scan(files)
  expect_equal(nrow(sequential), length(list.files(files, recursive = TRUE, all.files = TRUE, no.. = TRUE)))
  expect_true(all(sequential$is_dicom | !is.na(sequential$error)))
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(dicom_scan(files, chunk_size = 7), sequential)
})
