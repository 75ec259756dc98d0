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
  "value cut short by the end of the file" = head(part10(c(first, native_pixels)), -20)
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
