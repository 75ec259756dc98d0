test_that("broken frames come back as NA with one warning naming them, when asked", {
  x <- rle_with_broken_frames()
  good <- dicom_pixels(read_dicom(quarnel_example("MR_small_RLE.dcm")))
  expect_error(dicom_pixels(x), "frame 2", class = "quarnel_pixel_error")
  warnings <- list()
  values <- withCallingHandlers(dicom_pixels(x, broken = "na"), warning = function(w) {
    warnings[[length(warnings) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  expect_length(warnings, 1)
  expect_s3_class(warnings[[1]], "quarnel_warning")
  expect_identical(warnings[[1]]$frames, c(2L, 4L))
  expect_match(conditionMessage(warnings[[1]]), "2 frames of .* failed to decode and are NA: 2, 4\\.")
  expect_identical(dim(values), c(4L, dim(good)[-1]))
  expect_identical(values[c(1, 3), , , , drop = FALSE], good[c(1, 1), , , , drop = FALSE])
  expect_true(all(is.na(values[c(2, 4), , , ])))
  # the frames asked for keep their numbers; good frames alone need no warning
  expect_warning(part <- dicom_pixels(x, frames = 3:4, broken = "na", rescale = TRUE), "1 frame .* is NA: 4\\.")
  expect_equal(part[1, , , ], dicom_pixels(x, frames = 3, rescale = TRUE)[1, , , ])
  expect_no_warning(dicom_pixels(x, frames = c(1, 3), broken = "na"))
  # nothing decodes: the error itself; a single broken frame asked for: its error
  expect_error(dicom_pixels(x, frames = c(2, 4), broken = "na"), "frame 2", class = "quarnel_pixel_error")
  expect_error(dicom_pixels(x, broken = "maybe"), '^`broken` must be "error" or "na"', class = "quarnel_argument_error")
})

test_that("the corpus file with 23 broken frames of 140 gives the other 117", {
  skip_if_no_corpus()
  x <- read_dicom(corpus_path("multiframe.dcm"))
  expect_warning(values <- dicom_pixels(x, broken = "na"), "23 frames .* are NA: 14, 28, 42, 56, 70, 84, 98, 112, 126-140\\.",
                 class = "quarnel_warning")
  missing <- apply(is.na(values), 1, all)
  expect_identical(which(missing), c(seq(14L, 126L, by = 14L), 127:140))
  expect_false(anyNA(values[!missing, , , ]))
  expect_identical(attr(values, "photometric_interpretation"), "RGB")
  expect_identical(values[15, , , ], dicom_pixels(x, frames = 15)[1, , , ])
})
