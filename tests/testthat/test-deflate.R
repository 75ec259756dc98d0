# Raw DEFLATE output, checked by inflating it with base R's own zlib reader
# (memDecompress) after wrapping it in a zlib header and trailer.

inflate_with_r <- function(deflated, original) {
  memDecompress(zlib_wrap(deflated, original), "gzip")
}

test_that("an empty input gives the smallest final block", {
  expect_identical(deflate_raw(raw()), as.raw(c(0x03, 0x00)))
})

test_that("deflate_raw output inflates back to the input", {
  set.seed(20240611)
  inputs <- list(
    one = as.raw(7),
    text = charToRaw(strrep("DICOM deflated explicit VR little endian ", 500)),
    noise = as.raw(sample(0:255, 300000, replace = TRUE)),   # output needs many rounds
    ramp = as.raw(rep(0:255, 20000))
  )
  for (name in names(inputs)) {
    x <- inputs[[name]]
    # The wrapper adds the zlib header: a stream that had its own would not
    # inflate.
    expect_identical(inflate_with_r(deflate_raw(x), x), x, label = name)
  }
  expect_gt(length(deflate_raw(inputs$noise)), 65536)
})

test_that("numbers are coerced to raw by the call interface", {
  expect_identical(deflate_raw(c(1, 2, 3)), deflate_raw(as.raw(1:3)))
})
