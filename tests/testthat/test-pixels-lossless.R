# The JPEG Lossless decoder against its fixtures (made by
# tools/make-lossless-fixtures.sh; see fixtures/lossless/cases.tsv), and its
# failures. The damage cases below are also the memory check of its error
# paths. From the package root, under valgrind's leak check (expect
# "definitely lost: 0 bytes"):
#   R -d "valgrind --leak-check=full" --vanilla -e 'testthat::test_file(
#     "tests/testthat/test-pixels-lossless.R", package = "quarnel", load_package = "installed")'

lossless_cases <- function() {
  cases <- read.delim(test_path("fixtures", "lossless", "cases.tsv"), stringsAsFactors = FALSE)
  cases[cases$kind != "lossy", ]
}
lossless_fixture <- function(name) test_path("fixtures", "lossless", name)
lossless_bytes <- function(name) {
  path <- lossless_fixture(name)
  readBin(path, "raw", file.size(path))
}

# decode_jpeg_lossless_frames with the arguments named; 16-bit unsigned.
lossless <- function(frames, rows, columns, samples = 1L, bits_stored = 16L, signed = 0L,
                     mask = TRUE) {
  decode_jpeg_lossless_frames(frame_data = frames, rows = rows, columns = columns,
                              samples_per_pixel = samples, bits_stored = bits_stored,
                              pixel_representation = signed, mask_to_bits_stored = mask)
}

# The codestream of the first frame of a fixture file.
fixture_codestream <- function(name) {
  x <- read_dicom(lossless_fixture(name))
  image <- quarnel:::image_attributes(x)
  quarnel:::encapsulated_frames(x, quarnel:::pixel_element(x), image, 0L)[[1]]
}

test_that("every fixture decodes to exactly its source's samples", {
  cases <- lossless_cases()
  # Every predictor, signed and unsigned, 1, 3 and 4 samples, restarts,
  # non-interleaved scans, precisions 2 to 16.
  expect_setequal(as.integer(sub("^sv([0-9]).*", "\\1", grep("^sv", cases$file, value = TRUE))), 1:7)
  expect_true(all(c(2L, 16L) %in% cases$bits) && all(c(1L, 3L, 4L) %in% cases$samples))
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    if (case$kind == "codestream") {
      source <- readBin(lossless_fixture(case$source), "integer", size = 2, signed = FALSE,
                        n = file.size(lossless_fixture(case$source)) / 2)
      got <- lossless(list(lossless_bytes(case$file)), case$rows, case$columns, case$samples, case$bits)
      expect_identical(as.vector(aperm(got, c(4, 3, 2, 1))), source, label = case$what)
    } else {
      got <- dicom_pixels(read_dicom(lossless_fixture(case$file)), rgb = FALSE)
      want <- dicom_pixels(read_dicom(lossless_fixture(case$source)), rgb = FALSE)
      expect_identical(dim(got), c(case$frames, case$rows, case$columns, case$samples), label = case$what)
      expect_identical(unclass(got)[seq_along(got)], unclass(want)[seq_along(want)], label = case$what)
    }
  }
})

test_that("signed samples follow Pixel Representation and Bits Stored", {
  stream <- fixture_codestream("sv1_s12.dcm")
  signed <- lossless(list(stream), 24L, 32L, bits_stored = 12L, signed = 1L)
  unsigned <- lossless(list(stream), 24L, 32L, bits_stored = 12L, signed = 0L)
  expect_identical(range(signed), c(-2048L, 2047L))
  expect_true(all(unsigned >= 0L & unsigned < 4096L))
  expect_identical(signed %% 4096L, unsigned)
})

test_that("damaged codestreams fail with a message naming the file's frame", {
  stream <- fixture_codestream("sv4_u16.dcm")
  sof <- marker_end(stream, 0xC3)
  sos <- marker_end(stream, 0xDA)
  dht <- marker_end(stream, 0xC4)
  with_sos_byte <- function(offset, value) replace(stream, sos + offset, as.raw(value))
  # After each marker code: the length (2 bytes), then for SOF the precision,
  # height (2), width (2) and components; for SOS the component count, the
  # component and its tables, predictor, end of selection, point transform.
  with_size <- function(h, w) replace(stream, sof + 4:7, as.raw(c(h %/% 256, h %% 256, w %/% 256, w %% 256)))
  dri <- c(as.raw(c(0xFF, 0xDD, 0x00, 0x04, 0x00, 0x05)))
  cases <- list(
    list("cut in the entropy-coded data", stream[seq_len(sos + 40)],
         "^JPEG Lossless decoding failed for frame 14: the entropy-coded data ends at line [0-9]+ of 24$"),
    list("no SOI", stream[-(1:2)],
         "^JPEG Lossless decoding failed for frame 14: the codestream does not start with SOI$"),
    list("a DCT frame", replace(stream, sof, as.raw(0xC1)),
         "frame 14: the codestream is not Huffman-coded lossless JPEG \\(its frame marker is FFC1\\)$"),
    list("predictor 0", with_sos_byte(6, 0), "frame 14: the scan header gives predictor 0 \\(1 to 7"),
    list("predictor 8", with_sos_byte(6, 8), "frame 14: the scan header gives predictor 8"),
    list("point transform 15 of 16 bits", with_sos_byte(8, 15), NA),
    list("point transform at the precision", replace(with_sos_byte(8, 12), sof + 3L, as.raw(12)),
         "frame 14: the point transform is not below the precision$"),
    list("precision 1", replace(stream, sof + 3L, as.raw(1)),
         "frame 14: the frame header gives a precision of 1 bits$"),
    list("restarts inside a line", c(stream[1:(sof - 2L)], dri, stream[-(1:(sof - 2L))]),
         "frame 14: the restart interval of 5 is not a whole number of lines$"),
    list("an undefined Huffman table", with_sos_byte(5, 0x30),
         "frame 14: a scan uses a Huffman table that is not defined$"),
    # three codes of length 1, the symbol count kept
    list("an overfull Huffman table", replace(stream, dht + 4:19,
                                              as.raw(c(3, rep(0, 14), sum(as.integer(stream[dht + 4:19])) - 3))),
         "frame 14: a Huffman table is invalid$"),
    list("a smaller image", with_size(8, 32), "^JPEG Lossless frame 14 is 8x32x1 but the data set says 24x32x1$"),
    list("empty", raw(0), "frame 14: the codestream does not start with SOI$")
  )
  for (case in cases) {
    frames <- stats::setNames(list(stream, case[[2]]), c("13", "14"))
    if (is.na(case[[3]])) {
      expect_identical(dim(lossless(frames, 24L, 32L)), c(2L, 24L, 32L, 1L), label = case[[1]])
    } else {
      expect_error(lossless(frames, 24L, 32L), case[[3]], label = case[[1]])
    }
  }
  # A header and attributes forged alike cannot cost an allocation: the
  # codestream is too short to hold that many samples.
  huge <- with_size(65535, 65535)
  expect_error(lossless(list(huge), 65535L, 65535L),
               "^JPEG Lossless decoding failed for frame 1: its [0-9]+ bytes cannot hold 65535x65535x1 samples$")
  expect_error(lossless(list(stream), 65535L, 65535L),
               "^JPEG Lossless frame 1 is 24x32x1 but the data set says 65535x65535x1$")
})

test_that("dicom_pixels() reports a damaged file as a pixel error naming it", {
  path <- lossless_fixture("sv1_u16_3f.dcm")
  bytes <- readBin(path, "raw", file.size(path))
  damaged <- tempfile(fileext = ".dcm")
  on.exit(unlink(damaged))
  # The last frame's entropy-coded data is cut short by an early EOI.
  writeBin(replace(bytes, length(bytes) - 20:19, as.raw(c(0xFF, 0xD9))), damaged)
  x <- read_dicom(damaged)
  expect_identical(dim(dicom_pixels(x, frames = 1:2)), c(2L, 16L, 16L, 1L))
  expect_error(dicom_pixels(x, frames = 3), class = "quarnel_pixel_error",
               paste0("^Can't decode the pixel data of '.*", basename(damaged), "': JPEG Lossless decoding ",
                      "failed for frame 3: the entropy-coded data ends at line"))
})
