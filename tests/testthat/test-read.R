ct_path <- function() quarnel_example("CT_small.dcm")

test_that("read_dicom() reads a path or a raw vector into a dicom object", {
  from_path <- read_dicom(ct_path())
  bytes <- readBin(ct_path(), "raw", file.size(ct_path()))
  from_raw <- read_dicom(bytes)
  expect_s3_class(from_path, "dicom")
  # Pixel Data stays in the file or the vector until it is wanted.
  pixels <- match("7FE00010", names(from_path$dataset))
  expect_identical(from_path$dataset[-pixels], from_raw$dataset[-pixels])
  expect_identical(from_path[["PixelData"]], from_raw[["PixelData"]])
  expect_identical(from_path[["PixelData"]], parse_dicom_raw(bytes, FALSE, FALSE)$dataset[["7FE00010"]])
  expect_identical(from_path$transfer_syntax, "1.2.840.10008.1.2.1")
  expect_true(from_path$has_meta)
  expect_s3_class(from_path$meta, "dicom_dataset")
  expect_identical(dicom_problems(from_path), character())
  expect_match(from_raw$source, "raw vector of 39206 bytes")
})

test_that("stop_at_pixel_data leaves the pixel data out", {
  header <- read_dicom(ct_path(), stop_at_pixel_data = TRUE)
  full <- read_dicom(ct_path())
  expect_null(header[["PixelData"]])
  expect_identical(length(full[["PixelData"]]), 128L * 128L * 2L)
  before_pixels <- seq_len(match("7FE00010", names(full$dataset)) - 1L)
  expect_identical(header$dataset, full$dataset[before_pixels])
})

test_that("problems become one quarnel_warning and stay reachable", {
  bytes <- readBin(ct_path(), "raw", file.size(ct_path()))
  cut <- bytes[seq_len(length(bytes) - 1000)]
  expect_warning(x <- read_dicom(cut), class = "quarnel_warning")
  expect_identical(dicom_problems(x), "Value of tag 7FE00010 runs past end of file; truncated")
  # nothing is lost: the pixel data keeps every byte up to the cut
  expect_lt(length(x[["PixelData"]]), 32768L)
  expect_identical(tail(x[["PixelData"]], 100), tail(cut, 100))
  warning <- tryCatch(read_dicom(cut), warning = identity)
  expect_match(conditionMessage(warning), "^1 problem while reading")
  expect_identical(warning$problems, dicom_problems(x))
})

test_that("unreadable input gives clear errors naming it", {
  dir <- withr::local_tempdir()
  not_dicom <- file.path(dir, "notes.txt")
  writeLines(c("just some text", "nothing else"), not_dicom)
  expect_snapshot(error = TRUE, transform = function(x) gsub(dir, "<dir>", x, fixed = TRUE), {
    read_dicom(file.path(dir, "missing.dcm"))
    read_dicom(dir)
    read_dicom(not_dicom)
    read_dicom(as.raw(1:3))
    read_dicom(42)
    read_dicom(ct_path(), force = NA)
  })
  expect_error(read_dicom(file.path(dir, "missing.dcm")), class = "quarnel_read_error")
})

test_that("force = TRUE reads a stream without prefix", {
  bytes <- readBin(ct_path(), "raw", file.size(ct_path()))
  # the data set alone, without preamble and meta group, starts with (0008,0005)
  meta_end <- 132 + 12 + readBin(bytes[141:144], "integer", size = 4, endian = "little")
  bare <- bytes[-seq_len(meta_end)]
  x <- read_dicom(bare)
  expect_false(x$has_meta)
  expect_true(x$guessed_encoding)
  expect_identical(x$PatientName, read_dicom(ct_path())$PatientName)
})

test_that("quarnel_example() lists the samples and refuses others", {
  expect_setequal(quarnel_example(), c("CT_small.dcm", "emri_small.dcm", "JPEGBaseline_1s_1f_u_08_08.dcm",
                                       "MR_small_RLE.dcm"))
  expect_true(file.exists(quarnel_example("MR_small_RLE.dcm")))
  expect_error(quarnel_example("nope.dcm"), "names no sample file (\"nope.dcm\")", fixed = TRUE, class = "quarnel_argument_error")
})

test_that("byte ranges of a raw vector are cut exactly, and ranges outside it refused", {
  bytes <- as.raw(0:99)
  expect_identical(raw_ranges(bytes = bytes, starts = c(0, 98, 10, 50), lengths = c(3, 2, 0, 1)),
                   list(as.raw(0:2), as.raw(98:99), raw(), as.raw(50)))
  for (range in list(c(99, 2), c(-1, 1), c(0, NA))) {
    expect_error(raw_ranges(bytes = bytes, starts = range[1], lengths = range[2]), "outside the 100 bytes")
  }
})

test_that("pixel data read by a relative path is found after the working directory changes", {
  dir <- withr::local_tempdir()
  file.copy(quarnel_example("MR_small_RLE.dcm"), file.path(dir, "mr.dcm"))
  x <- withr::with_dir(dir, read_dicom("mr.dcm"))
  expect_identical(dicom_pixels(x), dicom_pixels(read_dicom(quarnel_example("MR_small_RLE.dcm"))))
  expect_identical(x$source, "'mr.dcm'")
})
