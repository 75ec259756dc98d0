# JPEG XL through libjxl. Fixtures: tools/make-codec-fixtures.sh (libjxl's
# cjxl, from PGM/PPM and from a JPEG made by cjpeg).

test_that("lossless JPEG XL frames decode to the image that was coded", {
  skip_without_codec("jpeg_xl")
  cases <- c(
    "jxl_2f_1s_8_8u.dcm",    # two frames
    "jxl_1f_1s_16_12u.dcm",  # 12-bit values in a 16-bit codestream
    "jxl_1f_1s_16_16u.dcm",  # wider than 8 bits: read back from unit floats
    "jxl_1f_3s_8_8u.dcm"
  )
  for (name in cases) {
    x <- read_dicom(codec_fixture(name))
    values <- dicom_pixels(x)
    if (x[["SamplesPerPixel"]] == 3) {
      expect_identical(attr(values, "photometric_interpretation"), "RGB", label = name)
      attr(values, "photometric_interpretation") <- NULL
    }
    expect_identical(values, codec_expected(x), label = name)
  }
})

test_that("lossy and JPEG-recompressed JPEG XL decode as libjxl's djxl does, as RGB", {
  skip_without_codec("jpeg_xl")
  skip_if(!nzchar(Sys.which("djxl")), "djxl is not installed")
  for (name in c("jxl_1f_3s_8_8u_lossy.dcm", "jxl_1f_3s_8_8u_jpeg.dcm")) {
    x <- read_dicom(codec_fixture(name))
    values <- dicom_pixels(x)
    expect_identical(attr(values, "photometric_interpretation"), "RGB", label = name)
    codestream <- tempfile(fileext = ".jxl")
    writeBin(x[["PixelData"]]$fragments[[1]], codestream)
    ppm <- tempfile(fileext = ".ppm")
    system2("djxl", c(codestream, ppm), stdout = FALSE, stderr = FALSE)
    bytes <- readBin(ppm, "raw", file.size(ppm))
    expect_identical(as.vector(aperm(values[1, , , ], c(3, 2, 1))),
                     as.integer(utils::tail(bytes, 11 * 13 * 3)), label = name)
  }
})

test_that("JPEG XL failures name the frame and refuse a size the data set does not give", {
  skip_without_codec("jpeg_xl")
  path <- patched_copy(codec_fixture("jxl_2f_1s_8_8u.dcm"), "00280010", "US", us_bytes(65535))
  expect_error(dicom_pixels(read_dicom(path)),
               "JPEG XL frame 1 is 11x13x1 \\(rows x columns x samples\\) but the data set says 65535x13x1",
               class = "quarnel_pixel_error")
  x <- read_dicom(codec_fixture("jxl_2f_1s_8_8u.dcm"))
  image <- quarnel:::image_attributes(x)
  frames <- quarnel:::encapsulated_frames(x, quarnel:::pixel_element(x), image, 0:1)
  decode <- function(frames) quarnel:::decode_codec_frames("jpeg_xl", frames, image)
  cut <- frames
  cut[[2]] <- cut[[2]][1:(length(cut[[2]]) %/% 2)]
  expect_error(decode(cut), "^JPEG XL decoding failed for frame 2 while decoding: ")
  expect_error(decode(list(`4` = as.raw(1:50))), "^JPEG XL decoding failed for frame 4 while reading the header: ")
  expect_error(decode(list(raw(0))), "^JPEG XL decoding failed for frame 1 while reading the header: ")
})
