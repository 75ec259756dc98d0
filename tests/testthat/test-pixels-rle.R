rle <- function(frames, rows = 2L, columns = 2L, samples = 1L, bits = 8L,
                stored = bits, signed = 0L, mask = FALSE) {
  decode_rle_frames(frames, rows, columns, samples, bits, stored, signed, mask)
}

test_that("segment runs decode as PackBits, cut at the segment end and the pixel count", {
  cases <- list(
    # segment bytes of a 2 x 2 8-bit frame, the four pixels
    list(c(0xFD, 0x07), c(7, 7, 7, 7)),                          # 4 copies of 7
    list(c(0x01, 0x0A, 0x0B, 0x80, 0xFF, 0x0C), c(10, 11, 12, 12)), # literal, no-op, 2 copies
    list(c(0x05, 0x01, 0x02), c(1, 2, 0, 0)),                    # literal asks for 6 bytes
    list(c(0x00, 0x09, 0xFF), c(9, 0, 0, 0)),                    # replicate without its byte
    list(c(0xFC, 0x07, 0x00, 0x08), c(7, 7, 7, 7)),              # 5 copies cut at 4; rest unread
    list(c(0x02, 0x01, 0x02, 0x03, 0x04), c(1, 2, 3, 0)),        # literal of 3, then a lone control
    list(integer(0), c(0, 0, 0, 0))                              # empty segment
  )
  for (case in cases) {
    x <- rle(list(rle_frame(list(as.raw(case[[1]])))))
    expect_identical(as.vector(t(x[1, , , 1])), as.integer(case[[2]]),
                     label = paste(as.raw(case[[1]]), collapse = " "))
  }
})

test_that("16-bit segments hold high bytes, then low bytes", {
  frame <- rle_frame(list(as.raw(c(0xFD, 0x01)), as.raw(c(0xFD, 0x02))))
  expect_identical(as.vector(rle(list(frame), bits = 16L)), rep(258L, 4))
  # signed, masked to 12 bits: 0x0800 is -2048
  frame <- rle_frame(list(as.raw(c(0xFD, 0x08)), as.raw(c(0xFD, 0x00))))
  expect_identical(as.vector(rle(list(frame), bits = 16L, stored = 12L, signed = 1L,
                                 mask = TRUE)), rep(-2048L, 4))
})

test_that("RLE frames give the values of the same samples stored natively", {
  set.seed(7)
  cases <- list(list(samples = 3L, bits = 8L, signed = 0L),
                list(samples = 1L, bits = 16L, signed = 1L),
                list(samples = 3L, bits = 16L, signed = 0L),
                list(samples = 1L, bits = 24L, signed = 0L),
                list(samples = 1L, bits = 32L, signed = 0L),
                list(samples = 2L, bits = 32L, signed = 1L))
  for (case in cases) {
    n <- case$bits %/% 8L
    frame_size <- 5L * 3L * case$samples * n
    # Five frames: more than one batch of frames is unpacked at a time.
    stored <- as.raw(sample.int(256L, 5L * frame_size, TRUE) - 1L)
    frames <- lapply(0:4, function(k) {
      rle_frame(rle_segments_of(stored[k * frame_size + seq_len(frame_size)],
                                case$samples, n))
    })
    x <- rle(frames, 5L, 3L, case$samples, case$bits, signed = case$signed)
    expected <- native(stored, 5L, 3L, case$samples, case$bits, signed = case$signed,
                       frames = 0:4)
    expect_identical(x, expected, label = paste(case, collapse = " "))
    expect_identical(is.double(x), n == 4L && case$signed == 0L)
  }
  expect_identical(dim(rle(list(), 4L, 5L, 3L)), c(0L, 4L, 5L, 3L))
  # Frames of no pixels (a forged Rows or Columns of 0): an empty array,
  # however many frames.
  empty <- rle_frame(list(raw(0), raw(0)))
  for (extent in list(c(0L, 64L), c(64L, 0L))) {
    x <- rle(list(empty, empty, empty), extent[[1]], extent[[2]], 1L, 16L)
    expect_identical(dim(x), c(3L, extent, 1L))
  }
})

test_that("bad RLE frames are refused with the frame number", {
  good <- rle_frame(list(as.raw(c(0xFD, 0x07))))
  offsets <- function(frame, values) {
    frame[5:(4 + 4 * length(values))] <- writeBin(as.integer(values), raw(), size = 4,
                                                   endian = "little")
    frame
  }
  cases <- list(
    list(list(good, good[1:63]), list(), "^RLE frame 2 has no valid header$"),
    list(list(good[1:63]), list(), "^RLE frame 1 has no valid header$"),
    list(list(rle_frame(list(raw(2), raw(2)))), list(samples = 3L),
         "^RLE frame 1 has 2 segments, expected 3$"),
    list(list(rle_frame(list(raw(2)), count = -1)), list(),
         "^RLE frame 1 has 4294967295 segments, expected 1$"),
    list(list(offsets(rle_frame(list(raw(2), raw(2))), c(70, 66))), list(bits = 16L),
         "^RLE segment offsets are invalid$"),   # segment 1 ends before it starts
    list(list(offsets(good, 67)), list(), "^RLE segment offsets are invalid$"),
    list(list(good), list(bits = 12L), "^RLE: unsupported Bits Allocated 12$"),
    list(list("not checked"), list(bits = 64L), "^RLE: unsupported Bits Allocated 64$"),
    list(list(good), list(samples = 4L, bits = 32L),
         "RLE frames of 4 samples of 4 bytes need 16 segments; a header holds at most 15"),
    list(list("text"), list(), "Not compatible with requested type: \\[type=character; target=raw\\]")
  )
  for (case in cases) {
    expect_error(do.call(rle, c(list(case[[1]]), case[[2]])), case[[3]])
  }
  # An offset exactly at the end is an empty last segment, not an error.
  expect_identical(as.vector(rle(list(offsets(good, 66)))), rep(0L, 4))
})
