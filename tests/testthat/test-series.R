# dicom_series(): grouping by UID, the splits, and the stack checks per
# series.

test_that("files group by series, split where orientation, size or acquisition differ", {
  dir <- withr::local_tempdir()
  axial <- c(1, 0, 0, 0, 1, 0)
  sagittal <- c(0, 1, 0, 0, 0, -1)
  write_series(dir, stack_positions(4), series_uid = "1.2.1", prefix = "a")
  # One UID holding an axial and a sagittal stack (localisers often do).
  write_series(dir, stack_positions(3), series_uid = "1.2.2", prefix = "b")
  write_series(dir, stack_positions(2, sagittal), sagittal, series_uid = "1.2.2", prefix = "c")
  # One UID holding 8 x 8 and 6 x 6 images.
  write_series(dir, stack_positions(2), series_uid = "1.2.3", prefix = "d")
  write_series(dir, stack_positions(2, origin = c(0, 0, 50)), series_uid = "1.2.3", rows = 6, columns = 6, prefix = "e")
  # Two acquisitions of different positions in one UID: two stacks.
  write_series(dir, stack_positions(3), series_uid = "1.2.4", acquisition = 1, prefix = "f")
  write_series(dir, stack_positions(3, origin = c(0, 0, 100)), series_uid = "1.2.4", acquisition = 2, prefix = "g")
  # Two acquisitions of the same positions (a dynamic series): one series
  # of two stacks.
  write_series(dir, rbind(stack_positions(3), stack_positions(3)), series_uid = "1.2.5",
               acquisition = rep(1:2, each = 3), prefix = "h")
  # One slice per acquisition (sequential CT): one series.
  write_series(dir, stack_positions(3), series_uid = "1.2.6", acquisition = 1:3, prefix = "i")

  expect_warning(series <- dicom_series(dir), "Split 3 series whose files differ in orientation, size, acquisition: 1.2.2, 1.2.3, 1.2.4",
                 fixed = TRUE, class = "quarnel_warning")
  expect_s3_class(series, "dicom_series")
  expect_equal(series$SeriesInstanceUID, c("1.2.1", "1.2.2", "1.2.2", "1.2.3", "1.2.3", "1.2.4", "1.2.4", "1.2.5", "1.2.6"))
  expect_equal(series$split, c(NA, "orientation", "orientation", "size", "size", "acquisition", "acquisition", NA, NA))
  expect_equal(series$files, c(4, 3, 2, 2, 2, 3, 3, 6, 3))
  expect_equal(series$slices, c(4, 3, 2, 2, 2, 3, 3, 3, 3))
  expect_equal(series$stacks, c(1, 1, 1, 1, 1, 1, 1, 2, 1))
  expect_equal(series$rows, c(8, 8, 8, 8, 6, 8, 8, 8, 8))
  expect_equal(series$spacing, rep(1.5, 9))
  expect_equal(series$series, 1:9)
  # Paths come in slice order, not name order.
  expect_equal(basename(series$paths[[1]]), sprintf("a%03d.dcm", 4:1))
  expect_true(all(is.na(series$problems[1:7])))
  expect_match(series$problems[8], "fourth dimension")
})

test_that("a series row carries its stack problems, and unreadable files are left out", {
  dir <- withr::local_tempdir()
  write_series(dir, stack_positions(6)[-3, ], series_uid = "1.2.7")
  writeLines("text", file.path(dir, "readme.txt"))
  series <- dicom_series(dir)
  expect_equal(nrow(series), 1)
  expect_equal(series$files, 5)
  expect_match(series$problems, "Missing slices: the gap between slices 2 and 3")
  expect_equal(nrow(dicom_series(file.path(dir, "readme.txt"))), 0)
})
