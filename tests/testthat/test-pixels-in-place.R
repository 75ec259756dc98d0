# Frames staged in the result's own memory and rearranged in place, against
# an R reference and against the batch path (option quarnel.batch_frames),
# through the RLE and JPEG drivers, which both write through FrameBatch.

with_batch_frames <- function(code) {
  old <- options(quarnel.batch_frames = TRUE)
  on.exit(options(old))
  code
}

# identical() in two parts: waldo fails to print the differences of large
# arrays.
expect_same_array <- function(actual, expected, label) {
  expect_identical(attributes(actual), attributes(expected), label = label)
  expect_identical(as.vector(actual), as.vector(expected), label = label)
}

# Random stored samples of n bytes (every bit set at random, so masking and
# sign extension show) as one raw vector per frame, and the values the
# result must hold, frames x rows x columns x samples.
random_frames <- function(frames, rows, columns, samples, n, stored, signed, mask) {
  bytes <- lapply(seq_len(frames), function(f) {
    as.raw(sample.int(256L, rows * columns * samples * n, replace = TRUE) - 1L)
  })
  width <- if (mask) stored else 8 * n
  values <- vapply(bytes, function(b) {
    m <- matrix(as.numeric(b), nrow = n)
    u <- colSums(m * 256^(seq_len(n) - 1))
    u <- u %% 2^width
    if (signed) u <- ifelse(u >= 2^(width - 1), u - 2^width, u)
    u
  }, numeric(rows * columns * samples))
  # values: sample-fastest within a pixel, then columns, then rows; frames last
  reference <- aperm(array(values, c(samples, columns, rows, frames)), c(4, 3, 2, 1))
  list(bytes = bytes, reference = reference)
}

test_that("frames rearranged in the result match the reference and the batch path", {
  # frames, rows, columns, samples, bits, stored, signed, mask: what the row
  # guards. Units are the bands of stored rows whose column blocks swap
  # places; heads are the columns left over from the blocks.
  cases <- read.table(header = TRUE, text = "
    frames rows columns samples bits stored signed mask guards
    1      5    7       1       16   12     1      1    one_frame_one_unit
    1      1    9       1       16   12     1      1    one_row
    2      4    6       1       8    8      0      0    two_frames_one_unit
    3      5    7       1       16   16     0      0    three_frames_one_unit
    12     9    209     1       16   12     1      1    units_across_frames_heads_vector_kernel
    17     6    300     1       8    6      1      1    units_of_17_rows_signed_bytes
    500    1    4003    1       16   16     1      0    unit_per_frame_blocks_of_8_heads
    3      4    64      1       32   32     1      0    more_units_than_frames_same_width
    9      4    85      1       32   32     1      0    same_width_values_with_heads
    6      7    33      1       32   32     0      0    unsigned_32bit_as_doubles
    5      3    27      1       32   20     1      1    masked_32bit
    20     30   4       1       16   16     0      0    too_few_columns_batch
    16     5    20      1       16   16     0      0    scratch_too_large_batch
    7      6    5       3       8    8      0      0    colour_batch
    4      6    5       3       16   10     1      1    colour_16bit_batch
  ")
  set.seed(42)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    n <- cs$bits %/% 8L
    made <- random_frames(cs$frames, cs$rows, cs$columns, cs$samples, n, cs$stored,
                          cs$signed == 1L, cs$mask == 1L)
    frames <- lapply(made$bytes, function(b) rle_frame(rle_segments_of(b, cs$samples, n)))
    decode <- function() {
      decode_rle_frames(frame_data = frames, rows = cs$rows, columns = cs$columns,
                        samples_per_pixel = cs$samples, bits_allocated = cs$bits,
                        bits_stored = cs$stored, pixel_representation = cs$signed,
                        mask_to_bits_stored = cs$mask == 1L)
    }
    in_place <- decode()
    batch <- with_batch_frames(decode())
    expect_equal(as.vector(in_place), as.vector(made$reference), label = cs$guards)
    expect_identical(dim(in_place), dim(made$reference), label = cs$guards)
    expect_same_array(in_place, batch, cs$guards)
  }
})

test_that("a raw JPEG result rearranged in place matches the batch and the integer result", {
  ramp <- function(offset) outer(seq_len(16L), seq_len(633L), function(r, c) (offset + 3L * r + 2L * c) %% 256L)
  streams <- lapply(0:2, function(k) write_jpeg(as.raw(t(ramp(40L * k))), 16L, 633L))
  # 70 frames of 633 columns: blocks of 9 columns and heads of 3
  frames <- streams[rep_len(c(2L, 3L, 1L), 70L)]
  decode <- function(decoder) {
    decoder(frame_data = frames, rows = 16L, columns = 633L, samples_per_pixel = 1L,
            photometric = "MONOCHROME2", subsampled_422 = FALSE, to_rgb = FALSE, codec_rgb = FALSE)
  }
  raw_in_place <- decode(decode_jpeg_raw_frames)
  expect_same_array(raw_in_place, with_batch_frames(decode(decode_jpeg_raw_frames)), "raw")
  values <- decode(decode_jpeg_frames)
  expect_same_array(values, with_batch_frames(decode(decode_jpeg_frames)), "integers")
  storage.mode(values) <- "raw"
  expect_same_array(raw_in_place, values, "raw against integers")
  # each frame is one of the three streams, decoded alone
  alone <- lapply(streams, function(s) decode_jpeg_frames(
    frame_data = list(s), rows = 16L, columns = 633L, samples_per_pixel = 1L,
    photometric = "MONOCHROME2", subsampled_422 = FALSE, to_rgb = FALSE, codec_rgb = FALSE))
  for (f in c(1L, 2L, 3L, 70L)) {
    expect_identical(as.integer(raw_in_place[f, , , 1]), as.integer(alone[[c(2L, 3L, 1L)[(f - 1L) %% 3L + 1L]]][1, , , 1]),
                     label = paste("frame", f))
  }
})
