test_that("dicom_pixels() picks frames, drops, rescales and masks as asked", {
  mr <- read_dicom(quarnel_example("emri_small.dcm"))
  all_frames <- dicom_pixels(mr)
  expect_identical(dim(all_frames), c(10L, 64L, 64L, 1L))
  picked <- dicom_pixels(mr, frames = c(3, 1, 3))
  expect_identical(picked, all_frames[c(3, 1, 3), , , , drop = FALSE])
  one <- dicom_pixels(mr, frames = 2, drop = TRUE)
  expect_identical(one, all_frames[2, , , 1])
  # 12 bits stored in 16: masking keeps the low 12 bits
  expect_true(all(all_frames < 4096))

  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  stored <- dicom_pixels(ct)
  hu <- dicom_pixels(ct, rescale = TRUE)
  expect_type(hu, "double")
  expect_identical(hu, stored * ct$RescaleSlope + ct$RescaleIntercept)
})

test_that("compressed frames come out like native ones", {
  rle <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  expect_identical(dim(dicom_pixels(rle)), c(1L, 64L, 64L, 1L))
  jpeg <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
  expect_identical(dim(dicom_pixels(jpeg, drop = TRUE)), c(100L, 100L))
})

test_that("YBR data becomes RGB unless asked to stay as stored", {
  skip_if_no_corpus()
  x <- read_dicom(corpus_path("SC_ybr_full_422_uncompressed.dcm"))
  stored <- dicom_pixels(x, rgb = FALSE)
  rgb <- dicom_pixels(x)
  expect_identical(attr(stored, "photometric_interpretation"), "YBR_FULL")
  expect_identical(attr(rgb, "photometric_interpretation"), "RGB")
  expect_identical(unclass(rgb)[1:4], as.vector(ybr_to_rgb_array(stored))[1:4])
  # the first band of the test pattern is red (Y 76, Cb 85, Cr 255 gives 254)
  expect_identical(stored[1, 1, 1, ], c(76L, 85L, 255L))
  expect_identical(rgb[1, 1, 1, ], c(254L, 0L, 0L))
})

test_that("what cannot be decoded gives clear errors", {
  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  header <- read_dicom(quarnel_example("CT_small.dcm"), stop_at_pixel_data = TRUE)
  expect_snapshot(error = TRUE, transform = function(x) gsub(dirname(quarnel_example("CT_small.dcm")), "<dir>", x, fixed = TRUE), {
    dicom_pixels(ct, frames = 2)
    dicom_pixels(ct, frames = 1.5)
    dicom_pixels(header)
    dicom_pixels(ct, rgb = NA)
  })
  no_rows <- ct
  no_rows$Rows <- NULL
  expect_error(dicom_pixels(no_rows), "Rows \\(0028,0010\\) is missing", class = "quarnel_pixel_error")
})

test_that("frames are found with the offset tables, or one fragment per frame", {
  x <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  frame <- dicom_pixels(x)
  stream <- x[["PixelData"]]$fragments[[1]]
  # two frames; the first split over two fragments
  fragments <- list(stream[1:100], stream[-(1:100)], stream)
  starts <- c(0, 8 + 100 + 8 + length(stream) - 100)
  with_frames <- function(offsets, extended = NULL) {
    ds <- unclass(x$dataset)
    ds[["7FE00010"]]$value <- x[["PixelData"]]
    ds[["7FE00010"]]$value$fragments <- fragments
    ds[["7FE00010"]]$value$offsets <- offsets
    ds[["00280008"]] <- structure(list(group = 0x28L, element = 8L, vr = "IS", value = 2L),
                                  class = "dicom_element")
    if (!is.null(extended)) {
      words <- as.vector(rbind(extended, 0))
      ds[["7FE00001"]] <- structure(list(group = 0x7FE0L, element = 1L, vr = "OV",
                                         value = writeBin(as.integer(words), raw(), size = 4)),
                                    class = "dicom_element")
    }
    quarnel:::set_object_field(x, "dataset", structure(ds, class = "dicom_dataset"))
  }
  both <- frame[c(1, 1), , , , drop = FALSE]
  expect_identical(dicom_pixels(with_frames(starts)), both)
  expect_identical(dicom_pixels(with_frames(numeric(), extended = starts)), both)
  # The extended table wins over a valid basic table that cuts the frames
  # elsewhere: fragment 1 alone, then fragments 2 and 3, whose first has no
  # RLE header. The basic table alone is used, and gives no such frames.
  other <- c(0, 8 + 100)
  from_basic <- tryCatch(dicom_pixels(with_frames(other)), quarnel_pixel_error = conditionMessage)
  expect_false(identical(from_basic, both))
  expect_identical(dicom_pixels(with_frames(other, extended = starts)), both)
  # a basic table that points nowhere is dropped for the extended one
  expect_identical(dicom_pixels(with_frames(c(1, 2), extended = starts)), both)
  expect_error(dicom_pixels(with_frames(numeric())), "3 fragments for 2 frames", class = "quarnel_pixel_error")
})
