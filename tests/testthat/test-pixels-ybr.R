# One pixel per row of a (Y, Cb, Cr) matrix, through ybr_to_rgb_array.
convert_pixels <- function(ycbcr) {
  x <- array(as.integer(ycbcr), c(nrow(ycbcr), 1L, 1L, 3L))
  matrix(ybr_to_rgb_array(x), ncol = 3)
}

test_that("YCbCr converts to RGB with rounding, clamping and the fixed constants", {
  cases <- rbind(
    # Y, Cb, Cr, R, G, B
    c(128, 128, 128, 128, 128, 128),
    c(0, 128, 128, 0, 0, 0),
    c(255, 128, 128, 255, 255, 255),
    c(76, 85, 255, 254, 0, 0),     # green about 0.60, blue about 0.30 before the floor
    c(255, 0, 0, 76, 255, 28),     # green above 255, clamped
    c(0, 255, 0, 0, 48, 225),
    c(-40, 128, 128, 0, 0, 0),     # out-of-range inputs are clamped after conversion
    c(400, 128, 128, 255, 255, 255)
  )
  expect_equal(convert_pixels(cases[, 1:3]), unname(cases[, 4:6]))
})

test_that("every 8-bit YCbCr triple converts exactly as single-precision steps", {
  # With fused multiply-adds 42 of the 2^24 triples come out one higher (for
  # example green of (0, 178, 78)); a build that fuses fails here.
  grid <- expand.grid(cb = 0:255, cr = 0:255)
  first_mismatch <- NULL
  for (y in 0:255) {
    got <- convert_pixels(cbind(y, grid$cb, grid$cr))
    bad <- which(rowSums(got != ycbcr_reference(y, grid$cb, grid$cr)) > 0)
    if (length(bad)) {
      first_mismatch <- c(y = y, cb = grid$cb[bad[1]], cr = grid$cr[bad[1]])
      break
    }
  }
  expect_null(first_mismatch)
})

test_that("ybr_to_rgb_array converts the first three planes of a copy", {
  x <- array(c(128L, 0L, 128L, 128L, 128L, 128L, 99L, 99L), c(2L, 1L, 1L, 4L))
  attr(x, "photometric_interpretation") <- "YBR_FULL"
  before <- x
  y <- ybr_to_rgb_array(x)
  expect_identical(x, before)
  expect_identical(y[, 1, 1, ], rbind(c(128L, 128L, 128L, 99L), c(0L, 0L, 0L, 99L)))
  expect_identical(attr(y, "photometric_interpretation"), "YBR_FULL")
})

test_that("ybr_to_rgb_array refuses what it cannot read safely", {
  cases <- list(
    list(1:9, "Not compatible with requested type: \\[type=NULL; target=integer\\]"),
    list(matrix(1:9, 3), "needs a dim of at least 3 entries, not 2"),
    list(array(1:8, c(2L, 2L, 2L)), "needs at least 24 values \\(3 planes of 8\\), not 8")
  )
  for (case in cases) expect_error(ybr_to_rgb_array(case[[1]]), case[[2]])
})

test_that("YBR_FULL_422 groups give two pixels that share Cb and Cr", {
  row <- as.raw(c(10, 11, 100, 200, 12, 13, 101, 201))
  x <- decode_ybr422(row, 1L, 4L, 0L)
  expect_identical(dim(x), c(1L, 1L, 4L, 3L))
  expect_identical(x[1, 1, , ], cbind(10:13, c(100L, 100L, 101L, 101L),
                                      c(200L, 200L, 201L, 201L)))
  # Frames of 2 x 2 pixels (8 bytes), picked and repeated.
  frames <- as.raw(c(1:8, 21:28, 41:48))
  x <- decode_ybr422(frames, 2L, 2L, c(2L, 0L, 2L))
  expect_identical(x[1, 2, 2, ], c(46L, 47L, 48L))
  expect_identical(x[2, 1, 1, ], c(1L, 3L, 4L))
  expect_identical(x[3, , , ], x[1, , , ])
  expect_identical(dim(decode_ybr422(raw(0), 2L, 2L, integer(0))), c(0L, 2L, 2L, 3L))
})

test_that("YBR_FULL_422 refuses short data, negative frames and odd columns", {
  frames <- as.raw(1:16)
  expect_error(decode_ybr422(frames[-16], 2L, 2L, 1L), "^Pixel data is shorter than expected$")
  expect_error(decode_ybr422(frames, 2L, 2L, -1L), "frame_indices holds -1 at position 1")
  # With an odd count the last group of a row would reach into the next row.
  expect_error(decode_ybr422(as.raw(1:6), 1L, 3L, 0L),
               "YBR_FULL_422 data needs an even number of columns, not 3")
  # A frame too large for R is refused even when no frame is asked for.
  expect_error(decode_ybr422(raw(0), 2^30, 2^30, integer(0)), "too large for R")
})
