# Files are read header first, in pieces, and Pixel Data stays in the file
# until it is wanted. Whatever the layout, the result must be what parsing
# the whole file in memory gives.

# The parse result with its deferred Pixel Data value read.
with_value_read <- function(parsed) {
  at <- match("7FE00010", names(parsed$dataset))
  if (is.na(at)) return(parsed)
  dataset <- unclass(parsed$dataset)
  dataset[[at]]["value"] <- list(load_deferred(dataset[[at]]$value))
  parsed$dataset <- structure(dataset, class = "dicom_dataset")
  parsed
}

write_temp <- function(bytes) {
  path <- tempfile(fileext = ".dcm")
  writeBin(bytes, path)
  path
}

native_pixels <- elem(0x7FE00010, "OW", as.raw(rep(1:16, 8)))
fragments <- elem(0x7FE00010, "OB", c(item(ul(0)), item(as.raw(1:10)), item(as.raw(11:14)), seq_end()),
                  length = UNDEFINED)
padding <- elem(0xFFFCFFFC, "OB", raw(6))
first <- elem(0x00080016, "UI", "1.23")
# 8 x 8 samples of 16 bits: the 128 bytes of native_pixels
image <- c(elem(0x00280010, "US", us(8)), elem(0x00280011, "US", us(8)), elem(0x00280100, "US", us(16)))
# Fills the stream so that the next element starts at byte `at`.
filler_to <- function(at, before) elem(0x00091010, "OB", raw(at - length(before) - 12))

layouts <- list(
  "header shorter than the first piece" = part10(c(first, native_pixels)),
  "header longer than the first piece" = part10(c(first, elem(0x00091010, "OB", raw(300000)), image,
                                                       native_pixels, padding)),
  "Pixel Data header across the end of the first piece" = local({
    head <- part10(first)
    c(head, filler_to(65536 - 10, head), native_pixels)
  }),
  "encapsulated fragments, then trailing padding" = part10(c(first, fragments, padding), ts = "1.2.840.10008.1.2.5"),
  "icon image Pixel Data in a sequence is read, the image's located" =
    part10(c(sq(0x00880200, open_item(elem(0x7FE00010, "OW", raw(16)))), native_pixels)),
  "no Pixel Data, longer than the first piece" = part10(c(first, elem(0x00091010, "OB", raw(100000)))),
  "deflated, read whole" = part10(deflate_raw(c(first, elem(0x00091010, "OB", as.raw(sample(0:255, 90000, TRUE))),
                                                native_pixels)), ts = "1.2.840.10008.1.2.1.99"),
  "value cut short by the end of the file" = head(part10(c(first, native_pixels)), -20),
  # The value ends past the first piece, so what follows it is read apart.
  "long native value, then trailing padding" = part10(c(first, elem(0x7FE00010, "OW", raw(200000)), padding)),
  "a long value, then an element with a problem" =
    part10(c(first, elem(0x7FE00010, "OW", raw(200000)), elem(0xFFFC0011, "ZZ", raw(4)))),
  "a header problem, a long value and trailing padding" =
    part10(c(first, elem(0x00091011, "ZZ", raw(4)), elem(0x7FE00010, "OW", raw(200000)), padding)),
  "long fragments, then trailing padding" =
    part10(c(first, elem(0x7FE00010, "OB", c(item(ul(0)), item(raw(100000)), item(raw(50000)), seq_end()),
                         length = UNDEFINED), padding), ts = "1.2.840.10008.1.2.5"),
  "long fragments without their delimiter" =
    part10(c(first, elem(0x7FE00010, "OB", c(item(ul(0)), item(raw(100000))), length = UNDEFINED)),
           ts = "1.2.840.10008.1.2.5")
)

test_that("a file read in pieces parses as the whole stream in memory does", {
  for (name in names(layouts)) {
    bytes <- layouts[[name]]
    path <- write_temp(bytes)
    for (stop in c(FALSE, TRUE)) {
      whole <- parse_dicom_raw(bytes, stop_at_pixel_data = stop, force = FALSE)
      label <- paste(name, if (stop) "(header only)" else "")
      expect_identical(with_value_read(read_parsed(path, stop_at_pixel_data = stop)), whole, label = label)
      expect_identical(with_value_read(read_parsed(bytes, stop_at_pixel_data = stop)), whole, label = label)
    }
    unlink(path)
  }
})

test_that("Pixel Data is located, not read, and read again only from an unchanged file", {
  path <- write_temp(layouts[["header longer than the first piece"]])
  x <- read_dicom(path)
  value <- .subset2(.subset2(x$dataset, "7FE00010"), "value")
  expect_s3_class(value, "dicom_deferred")
  expect_identical(x[["PixelData"]], as.raw(rep(1:16, 8)))
  expect_true(any(grepl("PixelData +OW <128 bytes>", format(x))))
  expect_identical(dicom_pixels(x)[1, 1, 1:2, 1], c(513L, 1027L))
  # a changed file is refused, never read as if it were the same
  Sys.sleep(0.01)
  cat("more", file = path, append = TRUE)
  expect_error(x[["PixelData"]], "changed after its header was read", class = "quarnel_read_error")
  expect_error(dicom_pixels(x), "changed after its header was read", class = "quarnel_read_error")
  unlink(path)
  expect_error(quarnel:::pixel_data_value(x), "no longer exists", class = "quarnel_read_error")
})

test_that("a file that is not DICOM is refused from its first bytes", {
  path <- write_temp(as.raw(rep(0xAB, 200000)))
  expect_error(read_dicom(path), "does not start like DICOM", class = "quarnel_read_error")
  unlink(path)
})

test_that("frames read where they are stored match the decoder of bytes in memory", {
  # rows, columns, samples, bits, signed, planar, little endian, frames wanted
  cases <- list(
    "16-bit signed, frames out of order" = list(5L, 7L, 1L, 16L, 1L, 0L, TRUE, c(3L, 0L, 2L)),
    "8-bit RGB, planar"                  = list(4L, 3L, 3L, 8L, 0L, 1L, TRUE, 0:2),
    "8-bit RGB, interleaved, one frame"  = list(4L, 3L, 3L, 8L, 0L, 0L, TRUE, 1L),
    "32-bit unsigned gives doubles"      = list(3L, 2L, 1L, 32L, 0L, 0L, TRUE, 0:3),
    "16-bit big endian, tall frames"     = list(300L, 2L, 1L, 16L, 0L, 0L, FALSE, 0:3),
    "24-bit samples"                     = list(2L, 2L, 1L, 24L, 1L, 0L, TRUE, c(1L, 1L)),
    "more frames than one batch"         = list(3L, 3L, 1L, 8L, 0L, 0L, TRUE, rep(0:3, 9))
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    value <- as.raw(sample(0:255, k[[1]] * k[[2]] * k[[3]] * k[[4]] / 8 * 4, TRUE))
    bytes <- c(as.raw(1:7), value, as.raw(9))  # the value lies inside the stored bytes
    path <- write_temp(bytes)
    stored <- function(source, as_raw = FALSE) {
      decode_native_stored(source = source, size = length(bytes), offset = 7, length = length(value),
                           rows = k[[1]], columns = k[[2]], samples_per_pixel = k[[3]],
                           bits_allocated = k[[4]], bits_stored = k[[4]] - 2L, pixel_representation = k[[5]],
                           planar_configuration = k[[6]], frame_indices = k[[8]], little_endian = k[[7]],
                           float_data = FALSE, mask_to_bits_stored = TRUE, as_raw = as_raw)
    }
    expected <- decode_native(value, k[[1]], k[[2]], k[[3]], k[[4]], k[[4]] - 2L, k[[5]], k[[6]], 0L, k[[8]],
                              k[[7]], FALSE, FALSE, TRUE)
    expect_identical(stored(path), expected, label = paste(name, "from a file"))
    expect_identical(stored(bytes), expected, label = paste(name, "from a raw vector"))
    if (k[[4]] == 8L) {
      storage.mode(expected) <- "raw"
      expect_identical(stored(path, as_raw = TRUE), expected, label = paste(name, "as raw"))
    }
    unlink(path)
  }
})

test_that("frames past the stored value, or a file that shrank, are refused", {
  value <- as.raw(1:32)
  path <- write_temp(value)
  stored <- function(frames, size = 32) {
    decode_native_stored(source = path, size = size, offset = 0, length = 32, rows = 2L, columns = 2L,
                         samples_per_pixel = 1L, bits_allocated = 16L, bits_stored = 16L,
                         pixel_representation = 0L, planar_configuration = 0L, frame_indices = frames,
                         little_endian = TRUE, float_data = FALSE, mask_to_bits_stored = FALSE,
                         as_raw = FALSE)
  }
  expect_identical(dim(stored(3L)), c(1L, 2L, 2L, 1L))
  expect_error(stored(4L), "Pixel data is shorter than expected for frame 5")
  expect_error(stored(0L, size = 40), "changed after its header was read")
  unlink(path)
})

test_that("raw = TRUE gives 8-bit data as a raw array, and refuses other data", {
  jpeg <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
  decoded <- dicom_pixels(jpeg)
  storage.mode(decoded) <- "raw"
  expect_identical(dicom_pixels(jpeg, raw = TRUE), structure(decoded, class = "dicom_raw_pixels"))
  path <- write_temp(part10(c(elem(0x00280010, "US", us(4)), elem(0x00280011, "US", us(2)),
                              elem(0x00280100, "US", us(8)), elem(0x7FE00010, "OB", as.raw(0:15)))))
  native <- read_dicom(path)
  # one frame of 4 rows x 2 columns, stored row by row
  expect_identical(dicom_pixels(native, raw = TRUE),
                   structure(array(as.raw(c(0, 2, 4, 6, 1, 3, 5, 7)), c(1L, 4L, 2L, 1L)), class = "dicom_raw_pixels"))
  # 1-bit data: 3 rows x 5 columns, 15 bits from the first byte's lowest
  bits <- c(1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1)
  mask <- read_dicom(write_temp(part10(c(elem(0x00280010, "US", us(3)), elem(0x00280011, "US", us(5)),
                                         elem(0x00280100, "US", us(1)),
                                         elem(0x7FE00010, "OB", packBits(as.integer(c(bits, 0)), "raw"))))))
  shown <- dicom_pixels(mask, raw = TRUE, drop = TRUE)
  expect_identical(shown, structure(matrix(as.raw(bits), 3, 5, byrow = TRUE), class = "dicom_raw_pixels", bits = 1L))
  # a mask shows 1 as white, not as the darkest grey above black
  expect_identical(as.vector(as.raster(shown)), ifelse(bits == 1, "#FFFFFF", "#000000"))
  expect_identical(attr(dicom_pixels(mask, raw = TRUE), "bits"), 1L)
  expect_identical(dicom_pixels(mask, drop = TRUE), matrix(as.integer(bits), 3, 5, byrow = TRUE))
  expect_error(dicom_pixels(read_dicom(quarnel_example("CT_small.dcm")), raw = TRUE),
               "needs 1-bit or 8-bit unsigned samples",
               class = "quarnel_argument_error")
  expect_error(dicom_pixels(native, raw = TRUE, rescale = TRUE), "rescaled values are doubles",
               class = "quarnel_argument_error")
  unlink(path)
})

test_that("as.raster() and plot() show raw pixel arrays as stored, frame by frame", {
  # two frames of 2 rows x 3 columns: frame 2 is frame 1 inverted
  values <- c(0, 51, 102, 153, 204, 255)
  grey <- structure(array(as.raw(c(rbind(values, 255 - values))), c(2L, 2L, 3L, 1L)),
                    class = "dicom_raw_pixels")
  expect_identical(as.vector(as.raster(grey)), grDevices::grey(values / 255)[c(1, 3, 5, 2, 4, 6)])
  expect_identical(as.vector(as.raster(grey, frame = 2)), grDevices::grey((255 - values) / 255)[c(1, 3, 5, 2, 4, 6)])
  expect_identical(dim(as.raster(grey)), c(2L, 3L))
  expect_error(as.raster(grey, frame = 3), "image has 2 frames", class = "quarnel_argument_error")
  # one RGB frame of 1 x 2 pixels, samples last
  rgb <- structure(array(as.raw(c(255, 0, 0, 255, 0, 0)), c(1L, 1L, 2L, 3L)), class = "dicom_raw_pixels")
  expect_identical(as.vector(as.raster(rgb)), c("#FF0000", "#00FF00"))
  # a dropped matrix is one greyscale frame
  path <- write_temp(part10(c(elem(0x00280010, "US", us(4)), elem(0x00280011, "US", us(2)),
                              elem(0x00280100, "US", us(8)), elem(0x7FE00010, "OB", as.raw(0:7 * 32)))))
  small <- dicom_pixels(read_dicom(path), raw = TRUE, drop = TRUE)
  expect_s3_class(small, "dicom_raw_pixels")
  # stored row by row, as the raster is
  expect_identical(as.vector(as.raster(small)), grDevices::grey(0:7 * 32 / 255))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(small))
  unlink(path)
})
