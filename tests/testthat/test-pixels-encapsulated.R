# Native frames in fragments: Encapsulated Uncompressed Explicit VR Little
# Endian (each fragment the frame's bytes) and Deflated Image Frame
# Compression (each fragment the frame's bytes, raw-deflated). Fixtures:
# tools/make-codec-fixtures.sh. Also the check of Number of Frames against
# the pixel data there is.

test_that("frames in fragments decode as the native frames they hold", {
  cases <- c(
    "2f_1s_8_8u",    # odd frame length: each fragment carries a padding byte
    "2f_1s_16_12s",  # signed, masked to Bits Stored
    "1f_3s_8_8u",
    "3f_1s_1_1u"     # 143-bit frames, each starting a fragment of its own
  )
  for (case in cases) {
    for (prefix in c("encaps", "deflate")) {
      name <- sprintf("%s_%s.dcm", prefix, case)
      x <- read_dicom(codec_fixture(name))
      expect_identical(dicom_pixels(x), codec_expected(x), label = name)
      expect_identical(dicom_pixels(x, frames = x[["NumberOfFrames"]] %||% 1L),
                       codec_expected(x)[x[["NumberOfFrames"]] %||% 1L, , , , drop = FALSE],
                       label = paste(name, "last frame"))
    }
  }
})

test_that("frames that do not hold a frame's bytes are refused with the frame number", {
  x <- read_dicom(codec_fixture("encaps_2f_1s_8_8u.dcm"))
  image <- quarnel:::image_attributes(x)
  pixel <- quarnel:::pixel_element(x)
  frames <- quarnel:::encapsulated_frames(x, pixel, image, 0:1)
  short <- frames
  short[[2]] <- short[[2]][1:100]
  expect_error(quarnel:::fragment_native_frames(x, short, 143),
               "frame 2 holds 100 bytes, but a frame of the image needs 143.", class = "quarnel_pixel_error")
  deflate <- function(bytes) memCompress(bytes, "gzip")[-(1:2)]  # zlib stream less its header
  inflate <- function(frames, size = 143) quarnel:::inflate_frames(frame_data = frames, frame_bytes = size)
  good <- deflate(as.raw(1:143))
  expect_identical(inflate(list(good)), as.raw(1:143))
  cases <- list(
    list(list(`1` = good, `2` = deflate(as.raw(1:100))), "^Deflated frame 2 inflates to 100 bytes, not the 143 of a frame$"),
    list(list(deflate(as.raw(1:150))), "^Deflated frame 1 inflates to more than the 143 bytes of a frame$"),
    list(list(`9` = good[1:10]), "^Deflated frame 9 is not a complete Deflate stream"),
    list(list(as.raw(c(0xff, 0xff, 0xff))), "^Deflated frame 1 is not a complete Deflate stream \\(invalid"),
    # Deflate shrinks at most about 1032:1; a larger claim allocates nothing.
    list(list(good), "^Deflated frame 1 of \\d+ bytes cannot hold a frame of 1000000000 bytes$", 1e9)
  )
  for (case in cases) {
    expect_error(inflate(case[[1]], if (length(case) > 2) case[[3]] else 143), case[[2]])
  }
  # One padding byte past the frame is allowed: an encoder padded the frame.
  expect_identical(inflate(list(deflate(as.raw(c(1:143, 0)))))[143], as.raw(143))
})

test_that("Number of Frames beyond the pixel data is refused before anything is allocated", {
  huge <- charToRaw("2147483647")
  path <- patched_copy(codec_fixture("encaps_2f_1s_8_8u.dcm"), "00280008", "IS", huge)
  expect_error(dicom_pixels(read_dicom(path)),
               "Number of Frames \\(0028,0008\\) is 2147483647, but the pixel data holds at most 2 frames \\(it has 2 fragments\\)",
               class = "quarnel_pixel_error")
  path <- patched_copy(quarnel_example("emri_small.dcm"), "00280008", "IS", huge)
  expect_error(dicom_pixels(read_dicom(path), frames = 1),
               "is 2147483647, but the pixel data holds at most 10 frames \\(it has 81,920 bytes\\)",
               class = "quarnel_pixel_error")
  # A last frame cut short still counts: the frames before it decode.
  path <- patched_copy(quarnel_example("emri_small.dcm"), "00280008", "IS", charToRaw("10"))
  expect_identical(dim(dicom_pixels(read_dicom(path), frames = 10)), c(1L, 64L, 64L, 1L))
})
