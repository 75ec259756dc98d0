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
  cut <- frames
  cut[[2]] <- cut[[2]][1:40]
  expect_error(decode(cut), "^JPEG-LS decoding failed for frame 2: ")
  expect_error(decode(list(`7` = as.raw(1:64))), "^JPEG-LS decoding failed for frame 7: ")
  expect_error(decode(list(raw(0))), "^JPEG-LS decoding failed for frame 1: ")
  eight_bit <- read_dicom(codec_fixture("jls_1f_1s_8_8u_line.dcm"))
  mixed <- frames
  mixed[[2]] <- quarnel:::encapsulated_frames(eight_bit, quarnel:::pixel_element(eight_bit),
                                              quarnel:::image_attributes(eight_bit), 0L)[[1]]
  expect_error(decode(mixed), "^JPEG-LS frame 2 has 8-bit samples but the first frame 16-bit ones$")
})
