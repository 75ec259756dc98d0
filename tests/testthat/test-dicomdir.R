# read_dicomdir() on file sets indexed by DCMTK's dcmmkdir.

# Two series of generated slices in a file set, indexed by dcmmkdir; returns
# the DICOMDIR's path.
make_file_set <- function(dir) {
  for (series in c("SERIESA", "SERIESB")) {
    n <- if (series == "SERIESA") 3 else 2
    paths <- write_series(file.path(dir, series), stack_positions(n), prefix = "IM",
                          series_uid = paste0("1.2.3.", match(series, c("SERIESA", "SERIESB"))))
    file.rename(paths, sub("[.]dcm$", "", paths))
  }
  withr::with_dir(dir, system2("dcmmkdir", c("--recurse", "--invent", "-Pgp", "SERIESA", "SERIESB"),
                               stdout = FALSE, stderr = FALSE))
  file.path(dir, "DICOMDIR")
}

test_that("read_dicomdir() gives one row per referenced file with its patient, study and series", {
  skip_if(!nzchar(Sys.which("dcmmkdir")), "dcmmkdir is not installed")
  dir <- withr::local_tempdir()
  index <- read_dicomdir(make_file_set(dir))
  expect_equal(nrow(index), 5)
  expect_true(all(index$exists))
  expect_equal(index$path, file.path(normalizePath(dir), rep(c("SERIESA", "SERIESB"), c(3, 2)),
                                     sprintf("IM%03d", c(3, 2, 1, 2, 1))))
  expect_equal(index$SeriesInstanceUID, rep(c("1.2.3.1", "1.2.3.2"), c(3, 2)))
  expect_equal(index$PatientID, rep("P001", 5))
  expect_equal(index$StudyDate, rep(as.Date("2024-06-11"), 5))
  expect_equal(index$InstanceNumber, c(1L, 2L, 3L, 1L, 2L))
  expect_equal(index$record_type, rep("IMAGE", 5))
  # The folder finds its DICOMDIR, and the files read as a volume.
  expect_identical(read_dicomdir(dir), index)
  expect_equal(dim(read_dicom_volume(index$path[1:3])), c(8, 8, 3))
})

test_that("a link to nowhere is a warning, and the records it does not reach are left out", {
  skip_if(!nzchar(Sys.which("dcmmkdir")), "dcmmkdir is not installed")
  dir <- withr::local_tempdir()
  path <- make_file_set(dir)
  bytes <- readBin(path, "raw", file.size(path))
  starts <- quarnel:::record_offsets(bytes, 9)
  # The third record is the first series; its link to the next series
  # (0004,1400), "UL" of 4 bytes, is pointed past the end of the file.
  next_link <- c(tag_bytes(0x00041400), txt("UL"), u16(4))
  at <- grepRaw(next_link, bytes, fixed = TRUE, all = TRUE)
  series_link <- at[at > starts[3] + 1][1]
  expect_true(sum(as.integer(bytes[series_link + 8:11]) * 256^(0:3)) %in% starts)
  bytes[series_link + 8:11] <- u32(999999)
  writeBin(bytes, path)
  expect_warning(index <- read_dicomdir(path), "1 link of .* points to no directory record \\(offset 999999\\)",
                 class = "quarnel_warning")
  expect_equal(index$SeriesInstanceUID, rep("1.2.3.1", 3))
})

test_that("read_dicomdir() refuses files that are not a DICOMDIR", {
  dir <- withr::local_tempdir()
  path <- write_series(dir, stack_positions(1))
  expect_error(read_dicomdir(path), "no Directory Record Sequence", class = "quarnel_read_error")
})
