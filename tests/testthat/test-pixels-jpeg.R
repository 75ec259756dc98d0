# The damage loop below is also the memory check of the JPEG driver. From the
# package root, under AddressSanitizer and UndefinedBehaviorSanitizer:
#   bash tools/sanitize.sh /tmp/rlib-asan -e 'testthat::test_dir("tests/testthat",
#     filter = "pixels", package = "quarnel", load_package = "installed",
#     stop_on_failure = TRUE)'
# and under valgrind's leak check (expect "definitely lost: 0 bytes"):
#   R -d "valgrind --leak-check=full" --vanilla -e 'testthat::test_file(
#     "tests/testthat/test-pixels-jpeg.R", package = "quarnel", load_package = "installed")'

jpeg <- function(frames, rows, columns, samples = 1L, photometric = "MONOCHROME2",
                 subsampled = FALSE, to_rgb = FALSE, codec_rgb = FALSE, as_raw = FALSE) {
  decode <- if (as_raw) decode_jpeg_raw_frames else decode_jpeg_frames
  decode(frame_data = frames, rows = rows, columns = columns, samples_per_pixel = samples,
         photometric = photometric, subsampled_422 = subsampled, to_rgb = to_rgb, codec_rgb = codec_rgb)
}

# Smooth test images: a greyscale ramp and colour bands (red, green, blue,
# white) whose YCbCr values are far from their RGB values.
grey_ramp <- function(rows, columns, offset = 0L) {
  outer(seq_len(rows), seq_len(columns), function(r, c) (offset + 3L * r + 2L * c) %% 256L)
}
colour_bands <- function(rows = 16L, columns = 32L) {
  band <- (seq_len(columns) - 1L) %/% (columns %/% 4L) + 1L
  palette <- rbind(c(255, 0, 0), c(0, 255, 0), c(0, 0, 255), c(255, 255, 255))
  array(palette[rep(band, each = rows), ], c(rows, columns, 3L))
}
# rows x columns x components array -> interleaved row-major bytes
stored_order <- function(image) as.raw(aperm(image, c(3, 2, 1)))

test_that("fragment_starts_soi marks fragments that begin with FF D8", {
  fragments <- list(as.raw(c(0xFF, 0xD8, 0xFF, 0xE0)), as.raw(c(0xFF, 0xD8)),
                    as.raw(0xFF), raw(0), as.raw(c(0xD8, 0xFF)))
  expect_identical(fragment_starts_soi(fragments), c(TRUE, TRUE, FALSE, FALSE, FALSE))
  expect_identical(fragment_starts_soi(list()), logical(0))
})

test_that("greyscale frames decode in order, near their source, attribute untouched", {
  a <- grey_ramp(24L, 40L)
  b <- grey_ramp(24L, 40L, offset = 100L)
  frames <- list(write_jpeg(as.raw(t(a)), 24L, 40L, quality = 100L),
                 write_jpeg(as.raw(t(b)), 24L, 40L, quality = 100L))
  # More frames than are unpacked in one batch.
  order <- c(2L, 1L, 2L, 2L, 1L, 2L, 1L)
  x <- jpeg(frames[order], 24L, 40L, photometric = "MONOCHROME1", to_rgb = TRUE)
  expect_identical(dim(x), c(7L, 24L, 40L, 1L))
  expect_identical(attr(x, "photometric_interpretation"), "MONOCHROME1")
  expect_lte(max(abs(x[2, , , 1] - a)), 2)
  expect_lte(max(abs(x[1, , , 1] - b)), 2)
  for (f in 3:7) expect_identical(x[f, , , ], x[match(order[f], order), , , ])
  empty <- jpeg(list(), 24L, 40L, 3L, photometric = "YBR_FULL")
  expect_identical(dim(empty), c(0L, 24L, 40L, 3L))
  expect_identical(attr(empty, "photometric_interpretation"), "YBR_FULL")
})

test_that("the first frame settles the colour space, and RGB comes from us or the codec", {
  image <- colour_bands()
  pixels <- stored_order(image)
  streams <- list(
    jfif = write_jpeg(pixels, 16L, 32L, 3L, 95L),
    jfif_422 = write_jpeg(pixels, 16L, 32L, 3L, 95L, h_sampling = c(2L, 1L, 1L)),
    adobe = write_jpeg(pixels, 16L, 32L, 3L, 95L, jfif = FALSE, adobe = TRUE),
    rgb_ids = write_jpeg(pixels, 16L, 32L, 3L, 95L, colour = "rgb", jfif = FALSE,
                         ids = utf8ToInt("RGB")),
    plain = write_jpeg(pixels, 16L, 32L, 3L, 95L, jfif = FALSE)
  )
  cases <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
    stream   photometric  subsampled to_rgb codec_rgb attribute     values
    jfif     RGB          FALSE      FALSE  FALSE     YBR_FULL      ycbcr
    jfif_422 RGB          TRUE       FALSE  FALSE     YBR_FULL_422  ycbcr
    jfif     YBR_FULL_422 FALSE      FALSE  FALSE     YBR_FULL_422  ycbcr
    jfif     RGB          FALSE      TRUE   FALSE     RGB           rgb
    jfif     RGB          FALSE      TRUE   TRUE      RGB           rgb
    adobe    YBR_FULL     FALSE      FALSE  FALSE     RGB           rgb
    rgb_ids  YBR_FULL     FALSE      FALSE  FALSE     RGB           rgb
    plain    YBR_ICT      FALSE      TRUE   FALSE     YBR_ICT       ycbcr
    plain    YBR_FULL     FALSE      TRUE   FALSE     RGB           rgb
  ")
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    x <- jpeg(list(streams[[case$stream]]), 16L, 32L, 3L, case$photometric,
              case$subsampled, case$to_rgb, case$codec_rgb)
    label <- paste(case, collapse = " ")
    expect_identical(attr(x, "photometric_interpretation"), case$attribute, label = label)
    as_rgb <- if (case$values == "rgb") x else ybr_to_rgb_array(x)
    # Chroma upsampling blends neighbouring bands; compare inside the bands.
    inside <- (seq_len(32L) - 1L) %% 8L %in% 2:5
    expect_lte(max(abs(as_rgb[1, , inside, ] - image[, inside, ])), 12, label = label)
  }
  # Our conversion is exactly ybr_to_rgb_array of the unconverted frame.
  ycbcr <- jpeg(list(streams$jfif), 16L, 32L, 3L, "YBR_FULL")
  rgb <- jpeg(list(streams$jfif), 16L, 32L, 3L, "YBR_FULL", to_rgb = TRUE)
  expect_identical(as.vector(rgb), as.vector(ybr_to_rgb_array(ycbcr)))
})

test_that("a raw result holds the integer result's values and colour space", {
  grey <- lapply(0:2, function(k) write_jpeg(as.raw(t(grey_ramp(24L, 40L, offset = 50L * k))), 24L, 40L))
  colour <- write_jpeg(stored_order(colour_bands()), 16L, 32L, 3L, 95L)
  # frames, rows, columns, samples, photometric, to_rgb; 70 grey frames are
  # more than one batch of a raw result (a cache line of frames) and a part.
  cases <- list(
    list(grey[rep_len(c(3L, 1L, 2L), 70L)], 24L, 40L, 1L, "MONOCHROME2", FALSE),
    list(list(colour, colour), 16L, 32L, 3L, "YBR_FULL", FALSE),  # as coded
    list(list(colour, colour), 16L, 32L, 3L, "YBR_FULL", TRUE)    # made RGB by us
  )
  for (case in cases) {
    decode <- function(as_raw) jpeg(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]], to_rgb = case[[6]],
                                    as_raw = as_raw)
    values <- decode(FALSE)
    storage.mode(values) <- "raw"
    expect_identical(decode(TRUE), values, label = paste(length(case[[1]]), case[[5]], case[[6]]))
  }
})

test_that("frames decoded side by side, in groups and bands of rows, are each as decoded alone", {
  # 300 frames are more than are decoded side by side at once, so they go in
  # two groups, a band of one row of every frame at a time; 11 rows and 35
  # columns leave partial blocks of rows, columns and frames.
  streams <- lapply(0:4, function(k) write_jpeg(as.raw(t(grey_ramp(11L, 35L, offset = 37L * k))), 11L, 35L))
  order <- rep_len(c(1L, 4L, 2L, 5L, 3L, 3L, 1L), 300L)
  alone <- lapply(streams, function(s) jpeg(list(s), 11L, 35L)[1, , , 1])
  for (as_raw in c(FALSE, TRUE)) {
    x <- jpeg(streams[order], 11L, 35L, as_raw = as_raw)
    expect_identical(dim(x), c(300L, 11L, 35L, 1L))
    for (f in c(1:9, 149:152, 290:300)) {
      expected <- alone[[order[f]]]
      if (as_raw) storage.mode(expected) <- "raw"
      expect_identical(x[f, , , 1], expected, label = sprintf("frame %d (raw %s)", f, as_raw))
    }
  }
  # A bad frame in the second group is named by the file's frame number.
  frames <- streams[order]
  frames[[290]] <- write_jpeg(as.raw(t(grey_ramp(8L, 8L))), 8L, 8L)
  names(frames) <- 1000 + seq_along(frames)
  expect_error(jpeg(frames, 11L, 35L), "^JPEG frame 1290 is 8x8x1 but the data set says 11x35x1$")
})

test_that("every frame's size is checked from its header, before libjpeg starts decoding it", {
  # Frame 2's header gives another size and names a quantisation table that
  # is not there, which only starting the decode would find out. Starting a
  # forged progressive frame of 60000 x 60000 took 42 s and 6.9 GB, as
  # starting one takes in all of its scans.
  stream <- write_jpeg(as.raw(t(grey_ramp(16L, 16L))), 16L, 16L)
  forged <- stream
  sof <- marker_end(forged, 0xC0)
  forged[sof + 4:7] <- as.raw(c(0, 64, 0, 64))
  dqt <- marker_end(forged, 0xDB)
  forged[dqt + 3L] <- as.raw(0x03)
  expect_error(jpeg(list(stream, forged), 16L, 16L),
               "^JPEG frame 2 is 64x64x1 but the data set says 16x16x1$")
})

test_that("damaged, truncated, empty and 12-bit codestreams fail cleanly or decode", {
  stream <- write_jpeg(as.raw(t(grey_ramp(24L, 40L))), 24L, 40L)
  small <- write_jpeg(as.raw(t(grey_ramp(8L, 8L))), 8L, 8L)
  huge <- stream
  sof <- marker_end(stream, 0xC0)
  huge[sof + 4:7] <- as.raw(c(0xFF, 0xDC, 0xFF, 0xDC))  # 65500 x 65500
  cases <- list(
    list(raw(0), "^JPEG decoding failed for frame 2: Empty input file$"),
    list(with_precision(stream, 12L), paste0(
      "^JPEG decoding failed for frame 2: Only 8-bit JPEG is supported ",
      "\\(this codestream has 12-bit precision\\)$")),
    list(replace(stream, 1:2, as.raw(0)), "^JPEG decoding failed for frame 2: Not a JPEG file"),
    list(small, "^JPEG frame 2 is 8x8x1 but the data set says 24x40x1$"),
    list(huge, "^JPEG frame 2 is 65500x65500x1 but the data set says 24x40x1$"),
    # cut half way through the entropy-coded data
    list(stream[seq_len((marker_end(stream, 0xDA) + length(stream)) %/% 2)], NA)
  )
  for (case in cases) {
    if (is.na(case[[2]])) {
      expect_identical(dim(jpeg(list(stream, case[[1]]), 24L, 40L)), c(2L, 24L, 40L, 1L))
    } else {
      expect_error(jpeg(list(stream, case[[1]]), 24L, 40L), case[[2]])
    }
  }
  # Seeded damage: every outcome is a full-size array or one of the two errors.
  set.seed(11)
  outcomes <- character(0)
  for (i in 1:300) {
    damaged <- stream
    if (i %% 2) {
      damaged <- damaged[seq_len(sample.int(length(damaged), 1))]
    } else {
      at <- sample.int(length(damaged), 3)
      damaged[at] <- as.raw(sample.int(256L, 3) - 1L)
    }
    result <- tryCatch(dim(jpeg(list(damaged), 24L, 40L)),
                       error = function(e) conditionMessage(e))
    ok <- identical(result, c(1L, 24L, 40L, 1L)) ||
      grepl("^JPEG decoding failed for frame 1: |^JPEG frame 1 is ", result[1])
    if (!ok) fail(paste("unexpected outcome:", result))
    outcomes <- c(outcomes, if (is.character(result)) "error" else "decoded")
  }
  expect_setequal(unique(outcomes), c("decoded", "error"))
})

test_that("messages name the file's frame, and forged sizes fail before any allocation", {
  skip_if_no_corpus()
  # The 14th codestream of this file is smaller than the image.
  x <- read_dicom(corpus_path("multiframe.dcm"))
  expect_error(dicom_pixels(x, frames = c(13, 14)), class = "quarnel_pixel_error",
               "multiframe.dcm': JPEG frame 14 is 240x55x3 but the data set says 240x240x3\\.$")
  expect_error(dicom_pixels(x, frames = 14), class = "quarnel_pixel_error",
               "multiframe.dcm': JPEG frame 14 is 240x55x3 but the data set says 240x240x3\\.$")
  # Rows and Columns patched to 65535: the first header disagrees, before a
  # result of 65535 x 65535 x 3 is allocated.
  forged <- read_dicom(corpus_path("SC_rgb_small_odd_jpeg.dcm"))
  forged[["Rows"]] <- 65535L
  forged[["Columns"]] <- 65535L
  expect_error(dicom_pixels(forged), class = "quarnel_pixel_error",
               "JPEG frame 1 is 3x3x3 but the data set says 65535x65535x3\\.$")
})
