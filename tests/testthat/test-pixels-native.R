test_that("one stored sample reads by width, sign, byte order and masking", {
  cases <- list(
    # bytes, bits allocated, bits stored, pixel representation, little endian, mask, value
    list("23F1", 16, 12, 0, TRUE, TRUE, 291),
    list("23F1", 16, 12, 0, TRUE, FALSE, 61731),
    list("F123", 16, 12, 0, FALSE, TRUE, 291),
    list("0008", 16, 12, 1, TRUE, TRUE, -2048),
    list("0008", 16, 12, 1, TRUE, FALSE, 2048),
    list("FFFF", 16, 16, 1, TRUE, FALSE, -1),
    list("FFFF", 16, 16, 1, FALSE, FALSE, -1),
    list("0100", 16, 16, 1, TRUE, FALSE, 1),
    list("0100", 16, 16, 1, FALSE, FALSE, 256),
    list("F8", 8, 4, 1, TRUE, TRUE, -8),
    list("F8", 8, 8, 1, TRUE, FALSE, -8),
    list("FFFFFF", 24, 24, 1, TRUE, FALSE, 16777215),  # 3 bytes: never sign-extended
    list("FFFF8F", 24, 20, 1, TRUE, TRUE, 1048575),
    list("00000080", 32, 32, 0, TRUE, FALSE, 2147483648),
    list("00000080", 32, 32, 1, TRUE, FALSE, NA_integer_),
    list("FFFFFFFF", 32, 31, 1, TRUE, TRUE, -1),
    list("0102030405", 40, 40, 0, FALSE, FALSE, 4328719365),
    list("FFFFFFFFFFFFFFFF", 64, 64, 1, TRUE, FALSE, -1),
    list("FFFFFFFFFFFFFFFF", 64, 64, 0, TRUE, FALSE, 2^64),
    list("0F", 4, 4, 0, TRUE, FALSE, 0),                # under 8 bits: no bytes, value 0
    list("FFFF", 16, 0, 1, TRUE, TRUE, 0),              # no stored bits left
    list("FFFF", 16, 20, 1, TRUE, TRUE, -1)             # more stored than allocated: no mask
  )
  for (case in cases) {
    bytes <- as.raw(strtoi(substring(case[[1]], seq(1, nchar(case[[1]]), 2),
                                     seq(2, nchar(case[[1]]), 2)), 16L))
    n <- case[[2]] %/% 8
    x <- native(bytes, bits = case[[2]], stored = case[[3]], signed = case[[4]],
                little_endian = case[[5]], mask = case[[6]])
    expect_identical(dim(x), c(1L, 1L, 1L, 1L), label = case[[1]])
    expect_equal(x[1], case[[7]], label = paste(case[[1]], case[[2]], case[[3]]))
    double_expected <- n > 4 || (n == 4 && case[[4]] == 0)
    expect_identical(is.double(x), double_expected, label = paste(case[[1]], "type"))
  }
})

test_that("frames land frame-fastest, in requested order, for interleaved and planar data", {
  # Large enough to cross the tiles of the writer in both directions.
  set.seed(4)
  frames <- 3L; rows <- 70L; columns <- 130L; samples <- 3L
  values <- array(sample.int(65536L, frames * rows * columns * samples, TRUE) - 1L,
                  c(frames, rows, columns, samples))
  wanted <- c(2L, 0L, 2L)
  expected <- values[wanted + 1L, , , , drop = FALSE]
  interleaved <- sample_bytes(aperm(values, c(4, 3, 2, 1)), 2, "big")
  planar <- sample_bytes(aperm(values, c(3, 2, 4, 1)), 2, "big")
  expect_identical(native(interleaved, rows, columns, samples, frames = wanted,
                          little_endian = FALSE), expected)
  expect_identical(native(planar, rows, columns, samples, planar = 1L, frames = wanted,
                          little_endian = FALSE), expected)
  # Only the value 1 means planar for integer samples.
  expect_identical(native(interleaved, rows, columns, samples, planar = 2L,
                          frames = wanted, little_endian = FALSE), expected)
})

test_that("no frames gives an empty array without reading anything", {
  x <- native(raw(0), rows = 4L, columns = 5L, samples = 3L, frames = integer(0))
  expect_identical(dim(x), c(0L, 4L, 5L, 3L))
  expect_identical(dim(native(raw(0), 2L, 2L, bits = 1L, frames = integer(0))),
                   c(0L, 2L, 2L, 1L))
})

test_that("1-bit frames are packed bit by bit, least significant bit first", {
  x <- native(as.raw(0x05), rows = 1L, columns = 8L, bits = 1L)
  expect_identical(as.vector(x), c(1L, 0L, 1L, 0L, 0L, 0L, 0L, 0L))
  # 3 x 3 frames take 9 bits: frame 2 starts at bit 9 (byte 1, bit 1).
  bits <- c(rep(0L, 9), 1L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 1L, rep(0L, 6))
  bytes <- packBits(as.integer(bits), "raw")
  x <- native(bytes, rows = 3L, columns = 3L, bits = 1L, frames = c(1L, 0L))
  expect_identical(x[1, , , 1], matrix(c(1L, 0L, 0L, 0L, 0L, 0L, 0L, 0L, 1L), 3, 3, byrow = TRUE))
  expect_identical(sum(x[2, , , ]), 0L)
  # Frame 2 ends at bit 18, in byte 3: two bytes are too few.
  expect_error(native(bytes[1:2], 3L, 3L, bits = 1L, frames = 1L),
               "^Pixel data is shorter than expected$")
  expect_identical(dim(native(bytes[1:3], 3L, 3L, bits = 1L, frames = 1L)), c(1L, 3L, 3L, 1L))
})

test_that("8-bit samples in swapped 16-bit words read from the padded, swapped copy", {
  x <- native(as.raw(c(0x10, 0x20, 0x30)), columns = 3L, bits = 8L, swap = TRUE)
  expect_identical(as.vector(x), c(0x20L, 0x10L, 0L))
  # Frames of odd size straddle word boundaries of the swapped copy.
  bytes <- as.raw(c(0x10, 0x20, 0x30, 0x40, 0x50, 0x60))
  x <- native(bytes, columns = 3L, bits = 8L, swap = TRUE, frames = c(0L, 1L))
  expect_identical(x[, 1, , 1], rbind(c(0x20L, 0x10L, 0x40L), c(0x30L, 0x60L, 0x50L)))
  # With wider samples the flag does nothing.
  expect_identical(native(bytes[1:2], swap = TRUE)[1], 0x2010L)
})

test_that("float samples read as IEEE numbers in either byte order and layout", {
  one <- as.raw(c(0x00, 0x00, 0x80, 0x3F))
  expect_identical(native(one, bits = 32L, float = TRUE)[1], 1)
  expect_equal(native(one, bits = 32L, float = TRUE, little_endian = FALSE)[1],
               4.6006e-41, tolerance = 1e-4)
  values <- c(-1.5, 2^60, 1 / 3, NaN, -Inf, 0)
  x <- native(writeBin(values, raw(), size = 8, endian = "big"), rows = 1L,
              columns = 2L, samples = 3L, bits = 64L, float = TRUE,
              little_endian = FALSE, planar = 2L)  # any non-zero value is planar here
  expect_identical(x[1, 1, , ], matrix(values, 2, 3))
})

test_that("bad frame lists and attributes are refused before any byte is read", {
  frame <- as.raw(1:8)  # one 2 x 2 frame of 16-bit samples
  expect_identical(dim(native(c(frame, frame), 2L, 2L, frames = 1L)), c(1L, 2L, 2L, 1L))
  cases <- list(
    list(list(c(frame, frame[-8]), 2L, 2L, frames = c(0L, 1L)),
         "^Pixel data is shorter than expected for frame 2$"),
    list(list(frame, 2L, 2L, frames = c(0L, -1L)),
         "frame_indices holds -1 at position 2"),
    list(list(frame, 2L, 2L, frames = NA_integer_), "frame_indices holds NA at position 1"),
    list(list(frame, 2L, 2L, bits = 16L, float = TRUE),
         "Float pixel data needs 32- or 64-bit samples, not Bits Allocated 16"),
    list(list(frame, 2L, 2L, bits = 72L), "Bits Allocated 72 is not supported"),
    list(list(frame, -2L, 2L), "rows must not be negative \\(got -2\\)"),
    list(list(frame, 2L^30, 2L^30, samples = 3L, frames = 0:1),
         "too large for R"),
    # A frame of 2^20 x 2^20 samples of 64 bits ends past 2^64 bits long before
    # frame 2147483647: wrapped, the bounds check would pass.
    list(list(frame, 2L^20, 2L^20, bits = 64L, frames = .Machine$integer.max - 1L),
         "Frame 2147483647 of 70368744177664 bits would end beyond 2\\^64 bits")
  )
  for (case in cases) {
    expect_error(do.call(native, case[[1]]), case[[2]], class = "Rcpp::exception")
  }
})

test_that("the six pixel routines are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("quarnel")$.Call
  counts <- c(decode_native = 14L, decode_ybr422 = 4L, ybr_to_rgb_array = 1L,
              decode_jpeg_frames = 8L, decode_rle_frames = 8L, fragment_starts_soi = 1L)
  for (name in names(counts)) {
    expect_identical(routines[[paste0("_quarnel_", name)]]$numParameters, counts[[name]],
                     label = name)
  }
})

test_that("integer samples of one or two bytes transpose exactly, whatever the block shape", {
  # frames stored, rows, columns, samples, planar, frames wanted: each shape
  # meets another part of the writer (blocks are 8 lanes x 8 columns).
  shapes <- list(
    "one frame: rows are the lanes, both extents ragged" = list(1L, 13L, 21L, 1L, 0L, 0L),
    "one frame of several stored"                        = list(3L, 9L, 8L, 1L, 0L, 2L),
    "few frames: partial lanes only"                     = list(5L, 4L, 9L, 1L, 0L, c(4L, 0L, 1L)),
    "9 frames read in place, one lane left over"         = list(9L, 5L, 11L, 1L, 0L, 0:8),
    "16 frames, whole blocks"                            = list(16L, 8L, 16L, 1L, 0L, 15:0),
    "40 frames out of order, staged in row bands"        = list(40L, 3L, 19L, 1L, 0L, c(0:39)[c(40:21, 1:20)]),
    "a row of every frame overflows the stage"           = list(70L, 1L, 4000L, 1L, 0L, 0:69),
    "planar RGB, staged plane by plane"                  = list(20L, 3L, 10L, 3L, 1L, c(19L, 0:18)),
    "interleaved RGB, samples gathered into the stage"   = list(10L, 5L, 12L, 3L, 0L, c(9L, 0:8)),
    "one interleaved RGB frame"                          = list(1L, 9L, 10L, 3L, 0L, 0L)
  )
  # bits allocated, bits stored, signed, little endian, mask
  codings <- list(
    "16-bit, 12 stored, signed" = list(16L, 12L, 1L, TRUE, TRUE),
    "16-bit big endian"         = list(16L, 16L, 0L, FALSE, FALSE),
    "16-bit signed, unmasked"   = list(16L, 12L, 1L, TRUE, FALSE),
    "8-bit, 6 stored, signed"   = list(8L, 6L, 1L, TRUE, TRUE),
    "8-bit unsigned"            = list(8L, 8L, 0L, TRUE, FALSE)
  )
  coded <- function(v, bits, signed) {
    low <- v %% 2^bits
    as.integer(if (signed == 1L) ifelse(low >= 2^(bits - 1), low - 2^bits, low) else low)
  }
  set.seed(12)
  for (shape_name in names(shapes)) {
    s <- shapes[[shape_name]]
    frames <- s[[1]]; rows <- s[[2]]; columns <- s[[3]]; samples <- s[[4]]; wanted <- s[[6]]
    for (coding_name in names(codings)) {
      k <- codings[[coding_name]]
      values <- array(sample.int(2L^k[[1]], frames * rows * columns * samples, TRUE) - 1L,
                      c(frames, rows, columns, samples))
      order <- if (s[[5]] == 1L) c(3, 2, 4, 1) else c(4, 3, 2, 1)
      bytes <- sample_bytes(aperm(values, order), k[[1]] / 8, if (k[[4]]) "little" else "big")
      kept <- if (k[[5]]) k[[2]] else k[[1]]
      expected <- array(coded(values[wanted + 1L, , , , drop = FALSE], kept, k[[3]]),
                        c(length(wanted), rows, columns, samples))
      label <- paste(shape_name, "/", coding_name)
      x <- native(bytes, rows, columns, samples, bits = k[[1]], stored = k[[2]], signed = k[[3]],
                  planar = s[[5]], frames = wanted, little_endian = k[[4]], mask = k[[5]])
      expect_identical(x, expected, label = label)
      if (k[[1]] == 8L && k[[3]] == 0L) {
        from_file <- tempfile()
        writeBin(bytes, from_file)
        as_raw <- decode_native_stored(
          source = from_file, size = length(bytes), offset = 0, length = length(bytes), rows = rows,
          columns = columns, samples_per_pixel = samples, bits_allocated = 8L, bits_stored = k[[2]],
          pixel_representation = 0L, planar_configuration = s[[5]], frame_indices = wanted,
          little_endian = TRUE, float_data = FALSE, mask_to_bits_stored = k[[5]], as_raw = TRUE)
        unlink(from_file)
        storage.mode(expected) <- "raw"
        expect_identical(as_raw, expected, label = paste(label, "as raw, from a file"))
      }
    }
  }
})

test_that("1-bit frames unpack exactly from any bit offset, as integers or raw", {
  # frames stored, rows, columns, frames wanted
  shapes <- list(
    "one frame, rows not a multiple of 8"              = list(1L, 11L, 8L, 0L),
    "9-bit frames begin inside bytes"                  = list(5L, 3L, 3L, c(4L, 1L, 2L)),
    "many ragged frames, staged"                       = list(37L, 5L, 13L, 36:0),
    "a row of every frame overflows the stage"         = list(40L, 2L, 14000L, 0:39),
    "one wide frame whose row overflows the stage"     = list(1L, 2L, 600000L, 0L)
  )
  set.seed(121)
  for (name in names(shapes)) {
    s <- shapes[[name]]
    frames <- s[[1]]; rows <- s[[2]]; columns <- s[[3]]; wanted <- s[[4]]
    values <- array(sample(0:1, frames * rows * columns, TRUE), c(frames, rows, columns, 1L))
    bits <- as.vector(aperm(values, c(4, 3, 2, 1)))
    bytes <- packBits(c(bits, integer((-length(bits)) %% 8)), "raw")
    expected <- values[wanted + 1L, , , , drop = FALSE]
    expect_identical(native(bytes, rows, columns, bits = 1L, frames = wanted), expected, label = name)
    path <- tempfile()
    writeBin(c(as.raw(1:3), bytes), path)
    for (source in list(path, c(as.raw(1:3), bytes))) {
      stored <- decode_native_stored(
        source = source, size = length(bytes) + 3, offset = 3, length = length(bytes), rows = rows,
        columns = columns, samples_per_pixel = 1L, bits_allocated = 1L, bits_stored = 1L,
        pixel_representation = 0L, planar_configuration = 0L, frame_indices = wanted,
        little_endian = TRUE, float_data = FALSE, mask_to_bits_stored = TRUE, as_raw = TRUE)
      raw_expected <- expected
      storage.mode(raw_expected) <- "raw"
      expect_identical(stored, raw_expected, label = paste(name, "as raw from", if (is.raw(source)) "bytes" else "a file"))
    }
    unlink(path)
  }
})

test_that("medium results stay intact while results beside them are freed and made again", {
  # 512 KiB results share memory regions, which are given back when their
  # last result is freed: the results kept must never lie in a region given
  # back, nor be overwritten by later results.
  frame <- sample_bytes(seq_len(256L * 512L) %% 4096L, 2)
  decode <- function() native(frame, 256L, 512L)
  expected <- decode()
  results <- lapply(seq_len(70), function(i) decode())
  results[seq(1, 70, by = 2)] <- list(NULL)
  results[c(6, 40)] <- list(NULL)
  gc()
  again <- lapply(seq_len(40), function(i) decode())
  gc()
  kept <- Filter(Negate(is.null), results)
  expect_length(kept, 33)
  for (x in c(kept, again)) expect_identical(x, expected)
  again[[1]][1] <- -1L
  expect_identical(again[[2]], expected)
})
