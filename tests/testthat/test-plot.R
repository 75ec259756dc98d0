test_that("as.raster() windows greyscale frames and keeps the image shape", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  hu <- dicom_pixels(x, rescale = TRUE, drop = TRUE)
  r <- as.matrix(as.raster(x, window = c(0, 200)))
  expect_identical(dim(r), c(128L, 128L))
  # below the window is black, above it white; the raster keeps rows on top
  low <- which(hu <= -101, arr.ind = TRUE)[1, ]
  high <- which(hu >= 101, arr.ind = TRUE)[1, ]
  expect_identical(r[low[1], low[2]], "#000000")
  expect_identical(r[high[1], high[2]], "#FFFFFF")
  expect_error(as.raster(x, window = c(0, -1)), "positive width")
})

test_that("MONOCHROME1 is shown inverted", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  flipped <- x
  flipped$PhotometricInterpretation <- "MONOCHROME1"
  normal <- as.matrix(as.raster(x, window = c(0, 200)))
  inverted <- as.matrix(as.raster(flipped, window = c(0, 200)))
  expect_identical(inverted[normal == "#000000"], rep("#FFFFFF", sum(normal == "#000000")))
})

test_that("plot() uses the pixel spacing for the aspect ratio", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  expect_identical(quarnel:::physical_extent(x, 128, 128), c(128, 128) * 0.661468)
  file <- withr::local_tempfile(fileext = ".png")
  grDevices::png(file)
  plot(x)
  image(x)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
})

test_that("plot() speaks of its own arguments, and of missing pixel data as dicom_pixels() does", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  expect_error(plot(x, frame = 11), "^`frame` holds 11, but the image has 1 frame", class = "quarnel_argument_error")
  expect_error(as.raster(x, frame = 1:2), "^`frame` must be a single frame number", class = "quarnel_argument_error")
  header <- read_dicom(quarnel_example("CT_small.dcm"), stop_at_pixel_data = TRUE)
  from_pixels <- tryCatch(dicom_pixels(header), error = conditionMessage)
  expect_error(plot(header), from_pixels, fixed = TRUE, class = "quarnel_pixel_error")
})

test_that("plot() windows through dicom_window(), with the file's window or the one given", {
  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  mr <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  values <- dicom_pixels(mr, rescale = TRUE, drop = TRUE)
  expect_identical(as.matrix(as.raster(mr)), matrix(grDevices::grey(dicom_window(values, mr)), nrow(values)))
  hu <- dicom_pixels(ct, rescale = TRUE, drop = TRUE)
  expect_identical(as.matrix(as.raster(ct, window = c(0, 1))),
                   matrix(grDevices::grey(dicom_window(hu, window = c(0, 1))), nrow(hu)))
})

# The colours image() hands to the device, as a rows x columns matrix with
# the first row on top, as in a raster: read from the display list, so the
# test sees what is drawn, not what the code meant to draw.
drawn_image <- function(draw) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(draw)
  entries <- grDevices::recordPlot()[[1]]
  call <- Filter(function(e) identical(e[[2]][[1]], graphics:::C_image), entries)[[1]][[2]]
  bins <- call[[4]]
  drawn <- matrix(call[[5]][bins + 1], nrow(bins))
  t(drawn)[ncol(drawn):1, , drop = FALSE]
}

test_that("image() draws what plot() shows: palette colours, and MONOCHROME1 inverted", {
  # palette images on a scale of their own colours, entry by entry
  x <- read_dicom(image_fixture("palette_8bit_words_signed.dcm"))
  expect_identical(drawn_image(image(x)), as.matrix(as.raster(x)))
  segmented <- read_dicom(image_fixture("palette_segmented_16bit.dcm"))
  expect_identical(drawn_image(image(segmented)), as.matrix(as.raster(segmented)))
  # a colour scale of the user's own spreads the entries over it
  drawn <- drawn_image(image(x, col = c("red", "blue")))
  expect_setequal(as.vector(drawn), c("red", "blue"))
  # MONOCHROME1: what plot() shows black, image() draws at the white end
  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  flipped <- ct
  flipped$PhotometricInterpretation <- "MONOCHROME1"
  black <- as.matrix(as.raster(ct, window = c(0, 200))) == "#000000"
  white <- grDevices::grey.colors(256, 0, 1)[256]
  expect_identical(unique(drawn_image(image(flipped, window = c(0, 200)))[black]), white)
  expect_identical(unique(drawn_image(image(ct, window = c(0, 200)))[black]), grDevices::grey.colors(256, 0, 1)[1])
  # RGB has no one value per pixel to put on a scale
  rgb <- read_dicom(part10(c(elem(0x00280002, "US", us(3)), elem(0x00280004, "CS", "RGB "),
                             elem(0x00280006, "US", us(0)), elem(0x00280010, "US", us(2)),
                             elem(0x00280011, "US", us(2)), elem(0x00280100, "US", us(8)),
                             elem(0x00280101, "US", us(8)), elem(0x00280102, "US", us(7)),
                             elem(0x00280103, "US", us(0)), elem(0x7FE00010, "OB", as.raw(1:12)))))
  expect_identical(dim(as.raster(rgb)), c(2L, 2L))
  expect_error(image(rgb), "^`x` is an RGB image, .*plot\\(\\) shows RGB images", class = "quarnel_argument_error")
})

test_that("plot() shows the good frames of a file with broken ones, and names a broken frame", {
  x <- rle_with_broken_frames()
  good <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  expect_identical(as.matrix(as.raster(x, frame = 3)), as.matrix(as.raster(good)))
  file <- withr::local_tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(x, frame = 3))
  # frame 4's decoder error does not name the frame; the message must
  for (show in list(plot, as.raster, image)) {
    e <- expect_error(show(x, frame = 4), class = "quarnel_pixel_error")
    expect_match(conditionMessage(e), "^Can't show frame 4 of '.*MR_small_RLE.dcm': its pixel data can't be decoded \\(RLE .*\\)\\. .*broken = \"na\"")
    expect_identical(e$frame, 4L)
  }
  skip_if_no_corpus()
  multiframe <- read_dicom(corpus_path("multiframe.dcm"))
  expect_identical(as.matrix(as.raster(multiframe, frame = 15)),
                   as.matrix(grDevices::as.raster(dicom_pixels(multiframe, frames = 15)[1, , , ] / 255)))
  expect_error(plot(multiframe, frame = 126), "^Can't show frame 126 of .*: .*JPEG frame 126", class = "quarnel_pixel_error")
})
