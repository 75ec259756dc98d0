test_that("palettes agree with pydicom's apply_color_lut()", {
  skip_if_no_pydicom()
  skip_if_not_installed("jsonlite")
  cases <- data.frame(stringsAsFactors = FALSE, rbind(
    c("palette_segmented_16bit.dcm", "16-bit segments: discrete, linear, indirect; from index 3"),
    c("palette_segmented_8bit.dcm", "8-bit segments as bytes (the SPRING palette)"),
    c("palette_8bit_words_signed.dcm", "8-bit entries in 16-bit words, signed indices from -5")
  ))
  names(cases) <- c("file", "guards")
  cases$path <- image_fixture(cases$file)
  if (!is.null(corpus_dir())) {
    cases <- rbind(cases, data.frame(file = "US-PAL-8-10x-echo", path = corpus_path("US-PAL-8-10x-echo"),
                                     guards = "16-bit palette of a 10-frame RLE ultrasound"))
  }
  cases$what <- "palette"
  cases$index <- 0
  expected <- pydicom_images(cases)
  for (k in seq_len(nrow(cases))) {
    x <- read_dicom(cases$path[k])
    rgb <- dicom_pixels(x, palette = TRUE)
    expect_identical(attr(rgb, "photometric_interpretation"), "RGB", label = cases$guards[k])
    expect_equal(in_c_order(rgb), expected[[k]], label = cases$guards[k])
  }
})

test_that("palette descriptor quirks and byte order give the same colours", {
  # First mapped value -5 written as SS (little endian) and as US 65531 (big endian).
  ss <- read_dicom(image_fixture("palette_8bit_words_signed.dcm"))
  us <- read_dicom(image_fixture("palette_first_mapped_us.dcm"))
  expect_identical(us[["RedPaletteColorLookupTableDescriptor"]][2], 65531L)
  expect_identical(dicom_pixels(us, palette = TRUE), dicom_pixels(ss, palette = TRUE))
  # the same 16 entries as one byte each: the data's length, 16 bytes for 16 entries, says so
  words <- dicom_pixels(ss, palette = TRUE)
  as_bytes <- ss
  for (channel in c("Red", "Green", "Blue")) {
    keyword <- paste0(channel, "PaletteColorLookupTableData")
    entries <- readBin(ss[[keyword]], "integer", n = 16, size = 2, signed = FALSE, endian = "little")
    as_bytes <- dicom_set(as_bytes, keyword, as.raw(entries), vr = "OW")
  }
  expect_identical(dicom_pixels(as_bytes, palette = TRUE), words)
  # declared 8-bit entries in words: full intensity is 255, not 65535
  raster <- as.matrix(as.raster(ss))
  rgb <- dicom_pixels(ss, palette = TRUE)
  expect_identical(raster, matrix(grDevices::rgb(rgb[1, , , 1], rgb[1, , , 2], rgb[1, , , 3], maxColorValue = 255), 4))
  # an alpha channel is a fourth sample, and the raster's transparency
  alpha <- writeBin(as.integer(seq(0, 255, length.out = 16)), raw(), size = 2, endian = "little")
  translucent <- dicom_set(ss, "AlphaPaletteColorLookupTableData", alpha, vr = "OW")
  rgba <- dicom_pixels(translucent, palette = TRUE)
  expect_identical(dim(rgba), c(1L, 4L, 6L, 4L))
  expect_identical(rgba[, , , 1:3], rgb[, , , 1:3])
  expect_identical(as.matrix(as.raster(translucent)),
                   matrix(grDevices::rgb(rgba[1, , , 1], rgba[1, , , 2], rgba[1, , , 3], rgba[1, , , 4], maxColorValue = 255), 4))
  # without `palette` the indices come back; greyscale images ignore it
  expect_identical(dim(dicom_pixels(ss)), c(1L, 4L, 6L, 1L))
  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  expect_identical(dicom_pixels(ct, palette = TRUE), dicom_pixels(ct))
})

test_that("broken palettes fail with a pixel error naming the file", {
  x <- read_dicom(image_fixture("palette_segmented_16bit.dcm"))
  expand <- function(data) quarnel:::expand_segments(data, 16, x, "Red")
  cases <- list(
    list(data = c(1, 4, 100), message = "a linear segment comes first"),
    list(data = c(2, 1, 0, 0), message = "an indirect segment comes first"),
    list(data = c(0, 5, 1, 2), message = "a discrete segment runs past the data"),
    list(data = c(0, 1, 7, 3, 1, 9), message = "unknown segment type 3"),
    list(data = c(0, 1, 7, 2, 1, 3, 0), message = "nest too deep, or point back at themselves")
  )
  for (case in cases) {
    expect_error(expand(case$data), case$message, class = "quarnel_pixel_error", label = case$message)
  }
  # linear segments step from the last entry; a lone trailing item is padding
  expect_equal(expand(c(0, 2, 10, 20, 1, 4, 0, 0)), c(10, 20, 15, 10, 5, 0))
  expect_error(dicom_pixels(x, palette = TRUE, raw = TRUE), "can't be used with `palette = TRUE`",
               class = "quarnel_argument_error")
})
