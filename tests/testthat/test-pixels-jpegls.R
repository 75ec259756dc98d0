# JPEG-LS through CharLS. Fixtures: tools/make-codec-fixtures.sh (DCMTK's
# dcmcjpls, and CharLS's own encoder for the HP colour transforms).
# The error paths run under valgrind without leaks:
#   R -d "valgrind --leak-check=full" -e 'testthat::test_file("tests/testthat/test-pixels-jpegls.R", package = "quarnel", load_package = "installed")'

test_that("JPEG-LS frames decode to the image that was coded", {
  skip_without_codec("jpeg_ls")
  cases <- c(
    "jls_1f_1s_8_2u_line.dcm",     # 2 bits, the least JPEG-LS codes
    "jls_1f_1s_8_8u_line.dcm",
    "jls_2f_1s_16_12u_line.dcm",   # two frames of 12 bits
    "jls_1f_1s_16_16u_line.dcm",
    "jls_1f_1s_16_12s_line.dcm",   # signed: Pixel Representation gives the sign
    "jls_1f_1s_16_16s_line.dcm",
    "jls_1f_3s_8_8u_none.dcm",     # interleave mode none: planes one after another
    "jls_1f_3s_8_8u_line.dcm",
    "jls_1f_3s_8_8u_sample.dcm",
    "jls_1f_3s_16_12u_line.dcm"
  )
  for (name in cases) {
    x <- read_dicom(codec_fixture(name))
    values <- dicom_pixels(x)
    expect_identical(values, codec_expected(x), label = name)
  }
})

test_that("HP colour transforms come back as RGB and say so", {
  skip_without_codec("jpeg_ls")
  for (transform in 1:3) {
    name <- sprintf("jls_1f_3s_8_8u_hp%d.dcm", transform)
    x <- read_dicom(codec_fixture(name))
    values <- dicom_pixels(x)
    expect_identical(attr(values, "photometric_interpretation"), "RGB", label = name)
    attr(values, "photometric_interpretation") <- NULL
    expect_identical(values, codec_expected(x), label = name)
  }
})

test_that("near-lossless frames stay within NEAR of the coded image", {
  skip_without_codec("jpeg_ls")
  x <- read_dicom(codec_fixture("jls_2f_1s_8_8u_near2.dcm"))
  error <- abs(dicom_pixels(x) - codec_expected(x))
  expect_lte(max(error), 2)
  expect_gt(max(error), 0)  # it really is the lossy syntax
})

test_that("corpus JPEG-LS files decode as DCMTK's dcmdjpls decodes them", {
  skip_without_codec("jpeg_ls")
  skip_if_no_corpus()
  skip_if(!nzchar(Sys.which("dcmdjpls")), "dcmdjpls is not installed")
  for (name in c("JLSN_RGB_ILV0.dcm", "MR_small_jpeg_ls_lossless.dcm")) {
    native <- tempfile(fileext = ".dcm")
    system2("dcmdjpls", c(shQuote(corpus_path(name)), shQuote(native)), stdout = FALSE, stderr = FALSE)
    expect_identical(dicom_pixels(read_dicom(corpus_path(name))), dicom_pixels(read_dicom(native)),
                     label = name)
  }
})

test_that("a JPEG-LS header that disagrees with the data set is refused before allocation", {
  skip_without_codec("jpeg_ls")
  # 65535 x 65535 would be a 16 GiB result if sized from the data set.
  path <- patched_copy(codec_fixture("jls_1f_1s_16_16u_line.dcm"), "00280010", "US", us_bytes(65535))
  x <- read_dicom(path)
  expect_error(dicom_pixels(x),
               "JPEG-LS frame 1 is 11x13x1 \\(rows x columns x samples\\) but the data set says 65535x13x1",
               class = "quarnel_pixel_error")
  expect_error(dicom_pixels(x), basename(path), fixed = TRUE)
})

test_that("damaged JPEG-LS codestreams fail with CharLS's reason and the file's frame number", {
  skip_without_codec("jpeg_ls")
  x <- read_dicom(codec_fixture("jls_2f_1s_16_12u_line.dcm"))
  image <- quarnel:::image_attributes(x)
  frames <- quarnel:::encapsulated_frames(x, quarnel:::pixel_element(x), image, 0:1)
  decode <- function(frames) quarnel:::decode_codec_frames("jpeg_ls", frames, image)
  end_of_image <- as.raw(c(0xFF, 0xD9))
  expect_error(decode(list(`7` = c(as.raw(1:64), end_of_image))),
               "^JPEG-LS decoding failed for frame 7 while reading the header: ")
  flipped <- frames
  flipped[[2]][length(flipped[[2]]) - 4] <- as.raw(0)  # coded data damaged, header whole
  expect_error(decode(flipped), "^JPEG-LS decoding failed for frame 2 while decoding: ")
  second <- frames[[2]]
  n <- length(second)
  # A codestream cut short stops before CharLS reads it: CharLS 2.4 spends
  # seconds on coded data that run to the end of its buffer (the cut of 20).
  cuts <- list(
    empty = raw(0),
    `inside the header` = second[1:40],
    `inside the coded data` = second[seq_len(n - 20)],
    `marker's first byte left` = second[seq_len(n - 1)]
  )
  for (cut in names(cuts)) {
    expect_error(decode(list(frames[[1]], `2` = cuts[[cut]])),
                 "^JPEG-LS frame 2 is cut short: its codestream does not end with an end-of-image marker$",
                 label = cut)
  }
  # Padding after the end-of-image marker is not part of the codestream.
  padded <- frames
  padded[[2]] <- c(second, raw(4))
  expect_identical(decode(padded), decode(frames))
  eight_bit <- read_dicom(codec_fixture("jls_1f_1s_8_8u_line.dcm"))
  mixed <- frames
  mixed[[2]] <- quarnel:::encapsulated_frames(eight_bit, quarnel:::pixel_element(eight_bit),
                                              quarnel:::image_attributes(eight_bit), 0L)[[1]]
  expect_error(decode(mixed), "^JPEG-LS frame 2 has 8-bit samples but the first frame 16-bit ones$")
})
