test_that("overlays from Overlay Data agree with pydicom's overlay_array()", {
  skip_if_no_pydicom()
  skip_if_not_installed("jsonlite")
  cases <- data.frame(stringsAsFactors = FALSE, rbind(
    c("overlay_multiframe.dcm", "6000", "two 4 x 3 frames packed without padding, the second from mid-byte"),
    c("overlay_multiframe.dcm", "6002", "one OB frame")
  ))
  names(cases) <- c("file", "group", "guards")
  cases$path <- image_fixture(cases$file)
  if (!is.null(corpus_dir())) {
    cases <- rbind(cases, data.frame(file = "MR-SIEMENS-DICOM-WithOverlays.dcm", group = "6000",
                                     guards = "a 484 x 484 graphics overlay of a scanner",
                                     path = corpus_path("MR-SIEMENS-DICOM-WithOverlays.dcm")))
  }
  cases$what <- "overlay"
  cases$index <- strtoi(cases$group, 16L)
  expected <- pydicom_images(cases)
  for (k in seq_len(nrow(cases))) {
    overlay <- dicom_overlays(read_dicom(cases$path[k]))[[cases$group[k]]]
    expect_identical(as.numeric(in_c_order(overlay$bits)), expected[[k]], label = cases$guards[k])
  }
})

test_that("overlays say where they lie, in frames and pixels", {
  x <- read_dicom(image_fixture("overlay_multiframe.dcm"))
  all <- dicom_overlays(x)
  expect_named(all, c("6000", "6002"))
  expect_identical(all[["6000"]]$frames, 2:3)
  expect_identical(dim(all[["6000"]]$bits), c(2L, 4L, 3L))
  expect_identical(all[["6000"]]$origin, c(2L, 3L))
  expect_identical(all[["6000"]][c("type", "label", "description")], list(type = "G", label = "MARKS", description = NA_character_))
  expect_identical(all[["6002"]]$frames, 1L)
  expect_identical(all[["6002"]]$type, "R")
  # asking for image frame 3 gives the overlay frame on it, and none of the single-frame overlay
  third <- dicom_overlays(x, frames = 3)
  expect_identical(third[["6000"]]$bits, all[["6000"]]$bits[2, , , drop = FALSE])
  expect_identical(third[["6002"]]$frames, integer())
  expect_identical(dicom_overlays(read_dicom(quarnel_example("CT_small.dcm"))), setNames(list(), character()))
  # OW words of a big-endian file hold the same bits once in the right byte order
  big <- dicom_overlays(read_dicom(image_fixture("overlay_big_endian.dcm")))
  expect_identical(big[["6000"]], all[["6000"]])
})

test_that("overlays in the high bits of the pixel data are read from them, and leave the image alone", {
  x <- read_dicom(image_fixture("overlay_high_bits.dcm"))
  overlay <- dicom_overlays(x)[["6000"]]
  # the fixture marks (frame + 2 row + column) mod 3 == 0, counted from 0
  index <- arrayInd(seq_len(2 * 6 * 5), c(2, 6, 5)) - 1
  expect_identical(overlay$bits, array((index[, 1] + 2 * index[, 2] + index[, 3]) %% 3 == 0, c(2, 6, 5)))
  expect_identical(overlay$frames, 1:2)
  expect_lt(max(dicom_pixels(x)), 4096)
  expect_identical(dicom_overlays(x, frames = 2)[["6000"]]$bits, overlay$bits[2, , , drop = FALSE])
})

test_that("plot() draws the overlays of the frame shown", {
  x <- read_dicom(image_fixture("overlay_multiframe.dcm"))
  plain <- as.matrix(as.raster(x, frame = 2))
  marked <- as.matrix(as.raster(x, frame = 2, overlays = "red"))
  bits <- dicom_overlays(x)[["6000"]]$bits[1, , ]
  # overlay 6000 at row 2, column 3; 6002 lies on frame 1 only
  expected <- plain
  expected[2:5, 3:5][bits] <- "#FF0000"
  expect_identical(marked, expected)
  first <- as.matrix(as.raster(x, frame = 1, overlays = TRUE))
  # 6002 is a row of 4 from column 5 of a 7-column image: clipped at the edge
  expect_identical(first[2, 5:7], rep("#FFFF00", 3))
  expect_error(as.raster(x, overlays = "no such colour"), "^`overlays` must be TRUE, FALSE or a colour",
               class = "quarnel_argument_error")
})

test_that("short overlay data and overlays the pixel data can't hold are reported", {
  x <- read_dicom(image_fixture("overlay_multiframe.dcm"))
  short <- dicom_set(x, "60003000", as.raw(c(0xff, 0)), vr = "OW")
  expect_warning(bits <- dicom_overlays(short)[["6000"]]$bits, "holds 16 of the 24 bits", class = "quarnel_warning")
  expect_identical(sum(bits), 8L)
  high <- read_dicom(image_fixture("overlay_high_bits.dcm"))
  expect_error(dicom_overlays(dicom_set(high, "60000102", 16L, vr = "US")), "lies in bit 16 of the pixel data",
               class = "quarnel_pixel_error")
})
