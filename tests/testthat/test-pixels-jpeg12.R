# The 12-bit JPEG decoder against DCMTK's decoding of its fixtures (made by
# tools/make-lossless-fixtures.sh), and its failures. The damage cases are
# also the memory check of its error paths. From the package root, under
# valgrind's leak check (expect "definitely lost: 0 bytes"):
#   R -d "valgrind --leak-check=full" --vanilla -e 'testthat::test_file(
#     "tests/testthat/test-pixels-jpeg12.R", package = "quarnel", load_package = "installed")'

jpeg12_fixture <- function(name) test_path("fixtures", "lossless", name)

jpeg12 <- function(frames, rows, columns, samples = 1L) {
  decode_jpeg12_frames(frame_data = frames, rows = rows, columns = columns, samples_per_pixel = samples,
                       ycbcr_to_rgb = FALSE)
}

jpeg12_codestream <- function(name) {
  x <- read_dicom(jpeg12_fixture(name))
  image <- quarnel:::image_attributes(x)
  quarnel:::encapsulated_frames(x, quarnel:::pixel_element(x), image, 0L, jpeg = TRUE)[[1]]
}

test_that("12-bit codestreams decode exactly as DCMTK decodes them", {
  cases <- read.delim(jpeg12_fixture("cases.tsv"), stringsAsFactors = FALSE)
  cases <- cases[cases$kind == "lossy", ]
  expect_gte(nrow(cases), 3)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    x <- read_dicom(jpeg12_fixture(case$file))
    got <- dicom_pixels(x, rgb = FALSE)
    want <- dicom_pixels(read_dicom(jpeg12_fixture(case$source)), rgb = FALSE)
    expect_identical(unclass(got)[seq_along(got)], unclass(want)[seq_along(want)], label = case$what)
    # Subsampled colour comes back upsampled, as YBR_FULL.
    photometric <- attr(got, "photometric_interpretation") %||% x[["PhotometricInterpretation"]]
    expect_identical(photometric, if (case$samples == 3) "YBR_FULL" else "MONOCHROME2", label = case$what)
  }
})

test_that("12-bit YCbCr becomes RGB as DCMTK converts it", {
  # dcmdjpeg +cp: IJG's integer conversion, which differs from the
  # floating-point one of native YBR_FULL in a few samples of these images.
  for (name in c("ext12_rgb12", "ext12_rgb12_444")) {  # 4:2:2 and 4:4:4
    x <- read_dicom(jpeg12_fixture(paste0(name, ".dcm")))
    got <- dicom_pixels(x)
    expect_identical(attr(got, "photometric_interpretation"), "RGB", label = name)
    want <- dicom_pixels(read_dicom(jpeg12_fixture(paste0(name, ".rgb.dcm"))))
    expect_identical(unclass(got)[seq_along(got)], unclass(want)[seq_along(want)], label = name)
    # The conversion reaches both ends of the 12-bit range without wrapping.
    expect_identical(range(got), c(0L, 4095L), label = name)
  }
})

test_that("the codestream's precision picks the decoder", {
  stream <- jpeg12_codestream("ext12_u12.dcm")
  expect_identical(jpeg_precision(stream), 12L)
  expect_identical(jpeg_precision(write_jpeg(as.raw(1:64), 8L, 8L)), 8L)
  expect_identical(jpeg_precision(raw(0)), NA_integer_)
  expect_identical(jpeg_precision(stream[1:20]), NA_integer_)
})

test_that("damaged 12-bit codestreams fail with a message naming the file's frame, or decode", {
  stream <- jpeg12_codestream("ext12_u12.dcm")
  sof <- marker_end(stream, 0xC1)
  sos <- marker_end(stream, 0xDA)
  dqt <- marker_end(stream, 0xDB)
  with_size <- function(h, w) replace(stream, sof + 4:7, as.raw(c(h %/% 256, h %% 256, w %/% 256, w %% 256)))
  entropy_middle <- (sos + length(stream)) %/% 2
  cases <- list(
    # IJG fills what is missing; so do we: the rest of the image is grey.
    list("cut in the entropy-coded data", stream[seq_len(entropy_middle)], NA),
    list("a progressive frame", replace(stream, sof, as.raw(0xC2)),
         "^JPEG decoding failed for frame 7: the codestream is not sequential Huffman-coded JPEG$"),
    list("a later 8-bit frame", replace(stream, sof + 3L, as.raw(8)),
         "^JPEG decoding failed for frame 7: its precision is 8 bits, not 12$"),
    list("a scan that is not sequential", replace(stream, sos + 7L, as.raw(5)),
         "frame 7: a scan is not sequential$"),
    list("no quantisation table", replace(stream, dqt + 3L, as.raw(3)),
         "frame 7: a component uses a quantisation table that is not defined$"),
    list("a bad marker length", replace(stream, dqt + 1:2, as.raw(c(0xFF, 0xF0))),
         "frame 7: a marker segment runs past the end of the codestream$"),
    list("a smaller image", with_size(8, 32), "^JPEG frame 7 is 8x32x1 but the data set says 24x32x1$")
  )
  for (case in cases) {
    frames <- stats::setNames(list(stream, case[[2]]), c("6", "7"))
    if (is.na(case[[3]])) {
      got <- jpeg12(frames, 24L, 32L)
      expect_identical(dim(got), c(2L, 24L, 32L, 1L), label = case[[1]])
      expect_identical(got[2, 24, 32, 1], 2048L, label = case[[1]])
    } else {
      expect_error(jpeg12(frames, 24L, 32L), case[[3]], label = case[[1]])
    }
  }
  expect_error(jpeg12(list(with_size(65535, 65535)), 65535L, 65535L),
               "^JPEG decoding failed for frame 1: its [0-9]+ bytes cannot hold 65535x65535x1 samples$")
})

test_that("dicom_pixels() decodes the corpus's 12-bit file and names a damaged one", {
  skip_if_no_corpus()
  path <- corpus_path("JPGExtended.dcm")
  expect_identical(dim(dicom_pixels(read_dicom(path))), c(1L, 1024L, 256L, 1L))
  bytes <- readBin(path, "raw", file.size(path))
  damaged <- tempfile(fileext = ".dcm")
  on.exit(unlink(damaged))
  sos <- marker_end(bytes, 0xDA)
  writeBin(replace(bytes, sos + 7L, as.raw(5)), damaged)
  expect_error(dicom_pixels(read_dicom(damaged)), class = "quarnel_pixel_error",
               paste0("^Can't decode the pixel data of '.*", basename(damaged),
                      "': JPEG decoding failed for frame 1: a scan is not sequential\\.$"))
})
