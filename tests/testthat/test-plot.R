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
