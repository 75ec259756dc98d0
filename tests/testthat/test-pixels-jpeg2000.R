# JPEG 2000 through OpenJPEG. Fixtures: tools/make-codec-fixtures.sh
# (OpenJPEG's opj_compress). The error paths run under valgrind without leaks:
#   R -d "valgrind --leak-check=full" -e 'testthat::test_file("tests/testthat/test-pixels-jpeg2000.R", package = "quarnel", load_package = "installed")'

test_that("JPEG 2000 frames decode to the image that was coded", {
  skip_without_codec("jpeg2000")
  # name, the codestream's precision where it is not Bits Stored, and the
  # photometric_interpretation the result reports (NA: none).
  cases <- list(
    list("j2k_2f_1s_8_8u.dcm", NULL, NA),            # two frames
    list("j2k_1f_1s_16_12u.dcm", NULL, NA),
    list("j2k_1f_1s_16_16s.dcm", NULL, NA),           # signed codestream, signed data set
    list("j2k_1f_1s_16_16u.dcm", NULL, NA),
    list("j2k_1f_1s_16_16u_precision12.dcm", 12, NA), # codestream of 12 bits, Bits Stored 16
    list("j2k_1f_3s_8_8u_rgb.dcm", NULL, NA),         # no colour transform
    list("j2k_1f_3s_8_8u_rct.dcm", NULL, "RGB"),      # YBR_RCT: reversible transform undone
    list("j2k_1f_3s_8_8u_array_transform.dcm", NULL, "RGB")     # array-based multi-component transform (JPEG 2000 extensions)
  )
  for (case in cases) {
    x <- read_dicom(codec_fixture(case[[1]]))
    values <- dicom_pixels(x)
    expect_identical(attr(values, "photometric_interpretation") %||% NA, case[[3]], label = case[[1]])
    attr(values, "photometric_interpretation") <- NULL
    expected <- if (is.null(case[[2]])) codec_expected(x) else codec_expected(x, bits = case[[2]])
    expect_identical(values, expected, label = case[[1]])
  }
})

test_that("frames staged a few at a time land in their own frames", {
  skip_without_codec("jpeg2000")
  skip_if(!nzchar(Sys.which("opj_compress")), "opj_compress is not installed")
  # Frames are staged in 1 or 2 bytes by precision, four or two to a batch:
  # five frames fill a batch and leave a part of one. bits, signed.
  cases <- list(list(8, FALSE), list(12, FALSE), list(16, TRUE))
  for (case in cases) {
    expected <- codec_formula(5, 11, 13, 1, case[[1]], signed = case[[2]])
    frames <- lapply(1:5, function(f) {
      raw <- tempfile(fileext = ".raw")
      codestream <- tempfile(fileext = ".j2k")
      writeBin(as.integer(t(expected[f, , , 1])), raw, size = if (case[[1]] > 8) 2 else 1, endian = "big")
      system2("opj_compress", c("-i", raw, "-o", codestream,
                                "-F", sprintf("13,11,1,%d,%s", case[[1]], if (case[[2]]) "s" else "u"),
                                "-n", "3"),  # few resolutions: the image is small
              stdout = FALSE)
      readBin(codestream, "raw", file.size(codestream))
    })
    image <- list(rows = 11L, columns = 13L, samples_per_pixel = 1L, pixel_representation = as.integer(case[[2]]))
    expect_identical(quarnel:::decode_codec_frames("jpeg2000", frames, image), expected,
                     label = paste(case[[1]], "bits"))
  }
})

test_that("Pixel Representation decides the sign whatever the codestream says", {
  skip_without_codec("jpeg2000")
  # An unsigned 16-bit codestream (of values 32768 and up) in a signed data
  # set: two's complement.
  x <- read_dicom(codec_fixture("j2k_1f_1s_16_16s_unsigned_codestream.dcm"))
  expect_identical(dicom_pixels(x), codec_expected(x))
  expect_true(all(dicom_pixels(x) < 0))
  # A signed 12-bit codestream in an unsigned data set: the 12 low bits.
  x <- read_dicom(codec_fixture("j2k_1f_1s_16_12u_signed_codestream.dcm"))
  coded <- codec_expected(x, signed = TRUE)
  expect_identical(as.vector(dicom_pixels(x)), as.integer(coded %% 2^12))
})

test_that("lossy JPEG 2000 (YBR_ICT) decodes as OpenJPEG's opj_decompress does, as RGB", {
  skip_without_codec("jpeg2000")
  skip_if(!nzchar(Sys.which("opj_decompress")), "opj_decompress is not installed")
  x <- read_dicom(codec_fixture("j2k_1f_3s_8_8u_ict.dcm"))
  values <- dicom_pixels(x)
  expect_identical(attr(values, "photometric_interpretation"), "RGB")
  codestream <- tempfile(fileext = ".j2k")
  writeBin(x[["PixelData"]]$fragments[[1]], codestream)
  ppm <- tempfile(fileext = ".ppm")
  system2("opj_decompress", c("-i", codestream, "-o", ppm), stdout = FALSE, stderr = FALSE)
  bytes <- readBin(ppm, "raw", file.size(ppm))
  pixels <- as.integer(utils::tail(bytes, 11 * 13 * 3))
  expect_identical(as.vector(aperm(values[1, , , ], c(3, 2, 1))), pixels)
})

test_that("High-Throughput JPEG 2000 decodes to the image that was coded", {
  skip_without_codec("jpeg2000")
  # Fixtures from OpenJPH's ojph_compress: name, and the
  # photometric_interpretation the result reports (NA: none).
  cases <- list(
    list("htj2k_2f_1s_8_8u.dcm", NA),      # .201, two frames
    list("htj2k_1f_3s_8_8u_rct.dcm", "RGB") # .202 (RPCL), reversible colour transform undone
  )
  for (case in cases) {
    x <- read_dicom(codec_fixture(case[[1]]))
    values <- dicom_pixels(x)
    expect_identical(attr(values, "photometric_interpretation") %||% NA, case[[2]], label = case[[1]])
    attr(values, "photometric_interpretation") <- NULL
    expect_identical(values, codec_expected(x), label = case[[1]])
  }
})

test_that("lossy High-Throughput JPEG 2000 decodes as OpenJPH's ojph_expand does", {
  skip_without_codec("jpeg2000")
  skip_if(!nzchar(Sys.which("ojph_expand")), "ojph_expand is not installed")
  x <- read_dicom(codec_fixture("htj2k_1f_1s_8_8u_lossy.dcm"))
  values <- dicom_pixels(x)
  expect_gt(max(abs(values - codec_expected(x))), 0)  # it really is lossy
  expect_identical(values, ojph_expanded(x))
})

test_that("High-Throughput JPEG 2000 of more than 8 bits is refused on OpenJPEG 2.5.0, which decodes it wrongly", {
  skip_without_codec("jpeg2000")
  x <- read_dicom(codec_fixture("htj2k_1f_1s_16_16u.dcm"))
  # OpenJPH's own decoder gives back the coded image: the fixture is right.
  if (nzchar(Sys.which("ojph_expand"))) expect_identical(ojph_expanded(x), codec_expected(x))
  codecs <- dicom_codecs()
  if (identical(codecs$version[codecs$kind == "jpeg2000"], "2.5.0")) {
    expect_error(dicom_pixels(x),
                 "JPEG 2000 frame 1 is High-Throughput JPEG 2000 of 16 bits, which OpenJPEG 2.5.0",
                 class = "quarnel_pixel_error")
  } else {
    expect_identical(dicom_pixels(x), codec_expected(x))
  }
})

test_that("corpus JPEG2000.dcm decodes as GDCM decodes it", {
  skip_without_codec("jpeg2000")
  skip_if_no_corpus()
  # (emri_small_jpeg_2k_lossless_too_short.dcm: see the corpus test.)
  skip_if(!nzchar(Sys.which("gdcmconv")), "gdcmconv is not installed")
  native <- tempfile(fileext = ".dcm")
  system2("gdcmconv", c("--raw", shQuote(corpus_path("JPEG2000.dcm")), shQuote(native)),
          stdout = FALSE, stderr = FALSE)
  expect_identical(dicom_pixels(read_dicom(corpus_path("JPEG2000.dcm"))),
                   dicom_pixels(read_dicom(native)))
})

test_that("JPEG 2000 failures give OpenJPEG's reason, the frame and the file", {
  skip_without_codec("jpeg2000")
  path <- patched_copy(codec_fixture("j2k_2f_1s_8_8u.dcm"), "00280011", "US", us_bytes(65535))
  expect_error(dicom_pixels(read_dicom(path)),
               "JPEG 2000 frame 1 is 11x13x1 \\(rows x columns x samples\\) but the data set says 11x65535x1",
               class = "quarnel_pixel_error")
  x <- read_dicom(codec_fixture("j2k_2f_1s_8_8u.dcm"))
  image <- quarnel:::image_attributes(x)
  frames <- quarnel:::encapsulated_frames(x, quarnel:::pixel_element(x), image, 0:1)
  decode <- function(frames) quarnel:::decode_codec_frames("jpeg2000", frames, image)
  cut <- frames
  cut[[2]] <- cut[[2]][1:60]  # inside the main header
  expect_error(decode(cut), "^JPEG 2000 decoding failed for frame 2 while reading the header: ")
  body <- frames
  body[[2]] <- c(body[[2]][1:(length(body[[2]]) - 40)])  # tile data cut short
  expect_error(decode(body), "^JPEG 2000 decoding failed for frame 2 while decoding: ")
  expect_error(decode(list(`5` = as.raw(0:99))), "^JPEG 2000 decoding failed for frame 5 while reading the header: ")
  # The SIZ segment is checked before OpenJPEG reads the header, which for a
  # forged size sets up every tile first (seconds): a codestream of SOC, a
  # SIZ of another width and nothing else fails on the width, not on the
  # missing segments; and a SIZ of 1x1 tiles asks for more tiles than the
  # codestream has bytes for.
  siz <- frames[[1]][1:45]
  wide <- siz
  wide[9:12] <- as.raw(c(0, 8, 0, 13))  # Xsiz 524301
  expect_error(decode(list(`3` = wide)),
               "^JPEG 2000 frame 3 is 11x524301x1 \\(rows x columns x samples\\) but the data set says 11x13x1$")
  tiled <- frames[[1]]
  tiled[c(28, 32)] <- as.raw(1)  # XTsiz = YTsiz = 1
  expect_error(decode(list(tiled)), "^JPEG 2000 frame 1 has 143 tiles, more than its [0-9]+ bytes can hold$")
  expect_identical(dim(decode(list())), c(0L, 11L, 13L, 1L))
})
