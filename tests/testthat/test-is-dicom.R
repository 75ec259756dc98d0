test_that("is_dicom() tells files by their first bytes, as read_dicom() would read them", {
  dir <- withr::local_tempdir()
  write <- function(name, bytes) {
    path <- file.path(dir, name)
    writeBin(bytes, path)
    path
  }
  ds <- c(elem(0x00080005, "CS", "ISO_IR 100"), elem(0x00100010, "PN", "Doe^J "))
  acr <- elem(0x00280010, "US", us(2), ILE)
  cases <- list(
    list(what = "preamble and DICM", path = quarnel_example("CT_small.dcm"), plain = TRUE, forced = TRUE),
    list(what = "bare DICM", path = write("bare.dcm", c(txt("DICM"), ds)), plain = TRUE, forced = TRUE),
    list(what = "data set of group 0008", path = write("ds.dcm", ds), plain = TRUE, forced = TRUE),
    list(what = "ACR-NEMA style group 0028", path = write("acr", acr), plain = FALSE, forced = TRUE),
    list(what = "text", path = write("README", txt("quarnel reads DICOM\n")), plain = FALSE, forced = FALSE),
    list(what = "shorter than an element header", path = write("tiny", as.raw(8:10)), plain = FALSE, forced = FALSE),
    list(what = "empty file", path = write("empty", raw()), plain = FALSE, forced = FALSE),
    list(what = "missing file", path = file.path(dir, "nope"), plain = FALSE, forced = FALSE),
    list(what = "directory", path = dir, plain = FALSE, forced = FALSE),
    list(what = "NA path", path = NA_character_, plain = FALSE, forced = FALSE)
  )
  paths <- vapply(cases, `[[`, "", "path")
  names <- vapply(cases, `[[`, "", "what")
  expect_identical(setNames(is_dicom(paths), names), setNames(vapply(cases, `[[`, NA, "plain"), names))
  expect_identical(setNames(is_dicom(paths, force = TRUE), names),
                   setNames(vapply(cases, `[[`, NA, "forced"), names))
  # the verdict matches what reading does
  expect_s3_class(read_dicom(paths[[3]]), "dicom")
  expect_error(read_dicom(paths[[4]]), "Use force = TRUE", class = "quarnel_read_error")
  expect_error(read_dicom(paths[[5]], force = TRUE), "does not start like DICOM", class = "quarnel_read_error")
  expect_identical(is_dicom(character()), logical())
  expect_error(is_dicom(1), "`paths` must be", class = "quarnel_argument_error")
})
