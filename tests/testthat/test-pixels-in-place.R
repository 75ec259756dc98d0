# Frames staged in the result's own memory and rearranged in place, against
# an R reference and against the batch path (option quarnel.batch_frames),
# through the RLE and JPEG drivers, which both write through FrameBatch.

with_batch_frames <- function(code) {
  old <- options(quarnel.batch_frames = TRUE)
  on.exit(options(old))
  code
}

# Small results stage through a scratch of up to 1 MiB, in one unit; with no
# such allowance the scratch stays within one result frame, so that small
# frames take many units.
with_frame_scratch <- function(code) {
  old <- options(quarnel.staging_scratch_bytes = 0)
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
  # guards, with the scratch kept within one frame. Units are the bands of
  # stored rows whose column blocks swap places; heads are the columns left
  # over from the blocks.
  cases <- read.table(header = TRUE, text = "
    frames rows columns samples bits stored signed mask guards
    1      5    7       1       16   12     1      1    one_frame_one_unit
    1      1    9       1       16   12     1      1    one_row
    2      4    6       1       8    8      0      0    two_frames_one_unit
    12     9    209     1       16   12     1      1    units_across_frames_heads_vector_kernel
    17     6    300     1       8    6      1      1    units_of_17_rows_signed_bytes
    500    1    4003    1       16   16     1      0    unit_per_frame_blocks_of_8_heads
    3      4    64      1       32   32     1      0    more_units_than_frames_same_width
    9      4    90      1       32   32     1      0    unit_per_frame_same_width
    6      7    33      1       32   32     0      0    unsigned_32bit_as_doubles
    4      4    64      1       32   20     1      1    masked_32bit
    3      5    7       1       16   16     0      0    no_unit_fits_batch
    20     30   4       1       16   16     0      0    narrow_frames_batch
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
    in_place <- with_frame_scratch(decode())
    batch <- with_batch_frames(decode())
    expect_equal(as.vector(in_place), as.vector(made$reference), label = cs$guards)
    expect_identical(dim(in_place), dim(made$reference), label = cs$guards)
    expect_same_array(in_place, batch, cs$guards)
    expect_same_array(decode(), batch, paste(cs$guards, "(scratch of 1 MiB)"))
  }
})

test_that("frame subsets in any order come out the same staged in the result or batched", {
  # fixture, codec: two-frame files of each library-backed codec
  cases <- list(
    list("jls_2f_1s_16_12u_line.dcm", "jpeg_ls"),
    list("jls_2f_1s_8_8u_near2.dcm", "jpeg_ls"),
    list("j2k_2f_1s_8_8u.dcm", "jpeg2000"),
    list("htj2k_2f_1s_8_8u.dcm", "jpeg2000"),
    list("jxl_2f_1s_8_8u.dcm", "jpeg_xl")
  )
  for (case in cases) {
    if (!dicom_codecs()$available[dicom_codecs()$kind == case[[2]]]) next
    x <- read_dicom(codec_fixture(case[[1]]))
    all <- with_batch_frames(dicom_pixels(x))
    for (frames in list(c(2L, 1L), 2L, c(1L, 1L))) {
      label <- paste(case[[1]], paste(frames, collapse = ","))
      expected <- all[frames, , , , drop = FALSE]
      expect_same_array(dicom_pixels(x, frames = frames), expected, label)
      expect_same_array(with_frame_scratch(dicom_pixels(x, frames = frames)), expected, label)
    }
  }
})
