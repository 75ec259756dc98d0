# Every corpus file whose reading has pixel figures is decoded from the Pixel
# Data the parser returns and matched with the reference: pydicom's decoding,
# or DCMTK's where pydicom had none. Files without figures are listed below
# with what we do instead and why.

rle_syntax <- "1.2.840.10008.1.2.5"
# JPEG Baseline and Extended (8 and 12 bits), and Lossless (Process 14)
jpeg_syntaxes <- c("1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51")
lossless_syntaxes <- c("1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70")
native_syntaxes <- c("", "1.2.840.10008.1.2", "1.2.840.10008.1.2.1",
                     "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99")

# Frames of a JPEG value: a codestream starts at every fragment that begins
# with SOI, and runs over the fragments up to the next one.
jpeg_codestreams <- function(fragments) {
  frame <- pmax(cumsum(fragment_starts_soi(fragments)), 1L)
  unname(lapply(split(fragments, frame), function(parts) unlist(parts, use.names = FALSE)))
}

decode_corpus_pixels <- function(parsed, pixel) {
  element <- .subset2(parsed$dataset, pixel$element)
  value <- element$value
  frames <- if (is.null(pixel$number_of_frames)) 1L else pixel$number_of_frames
  syntax <- parsed$transfer_syntax
  kind <- transfer_syntaxes$pixels[match(syntax, transfer_syntaxes$uid)]
  if (kind %in% c("jpeg_ls", "jpeg2000", "jpeg_xl")) {
    codestreams <- if (frames == 1) list(unlist(value$fragments, use.names = FALSE)) else value$fragments
    return(decode_codec_frames(kind, codestreams, list(
      rows = pixel$rows, columns = pixel$columns, samples_per_pixel = pixel$samples_per_pixel,
      pixel_representation = pixel$pixel_representation)))
  }
  if (identical(syntax, rle_syntax)) {
    return(decode_rle_frames(frame_data = value$fragments, rows = pixel$rows, columns = pixel$columns,
                             samples_per_pixel = pixel$samples_per_pixel,
                             bits_allocated = pixel$bits_allocated, bits_stored = pixel$bits_stored,
                             pixel_representation = pixel$pixel_representation,
                             mask_to_bits_stored = FALSE))
  }
  if (syntax %in% lossless_syntaxes) {
    return(decode_jpeg_lossless_frames(frame_data = jpeg_codestreams(value$fragments), rows = pixel$rows,
                                       columns = pixel$columns, samples_per_pixel = pixel$samples_per_pixel,
                                       bits_stored = pixel$bits_stored,
                                       pixel_representation = pixel$pixel_representation,
                                       mask_to_bits_stored = FALSE))
  }
  if (syntax %in% jpeg_syntaxes && identical(jpeg_precision(codestream = value$fragments[[1]]), 12L)) {
    return(decode_jpeg12_frames(frame_data = jpeg_codestreams(value$fragments), rows = pixel$rows,
                                columns = pixel$columns, samples_per_pixel = pixel$samples_per_pixel))
  }
  if (syntax %in% jpeg_syntaxes) {
    photometric <- pixel$photometric_interpretation
    return(decode_jpeg_frames(frame_data = jpeg_codestreams(value$fragments), rows = pixel$rows,
                              columns = pixel$columns, samples_per_pixel = pixel$samples_per_pixel,
                              photometric = photometric, subsampled_422 = identical(photometric, "YBR_FULL_422"),
                              to_rgb = FALSE, codec_rgb = FALSE))
  }
  if (identical(pixel$photometric_interpretation, "YBR_FULL_422")) {
    return(decode_ybr422(pixel_data = value, rows = pixel$rows, columns = pixel$columns,
                         frame_indices = seq_len(frames) - 1L))
  }
  float <- pixel$element != "7FE00010"
  decode_native(pixel_data = value, rows = pixel$rows, columns = pixel$columns,
                samples_per_pixel = pixel$samples_per_pixel, bits_allocated = pixel$bits_allocated,
                bits_stored = pixel$bits_stored %||% pixel$bits_allocated,
                pixel_representation = pixel$pixel_representation %||% 0L,
                planar_configuration = pixel$planar_configuration %||% 0L,
                reserved = 0L, frame_indices = seq_len(frames) - 1L, little_endian = parsed$little_endian,
                swap_byte_pairs = !parsed$little_endian && pixel$bits_allocated == 8L && element$vr == "OW",
                float_data = float, mask_to_bits_stored = FALSE)
}

test_that("corpus pixels match the reference figures exactly", {
  skip_if_no_corpus()
  skip_if_not_installed("digest")
  checked <- character(0)
  for (name in corpus_files()) {
    expected <- corpus_expected(name)
    pixel <- expected$pixel
    outcome <- not_compared[[name]]
    if (is.null(pixel) && is.null(outcome)) next
    parsed <- parse_dicom_raw(corpus_bytes(name), FALSE, TRUE)
    reference <- reference_figures(expected)
    if (!is.null(outcome)) {
      if (is.na(outcome[[1]])) {
        expect_null(reference, label = paste(name, "reference figures"))
      } else if (endsWith(outcome[[1]], ".dcm")) {
        # The same image stored another way: that file's reference figures.
        same <- reference_figures(corpus_expected(outcome[[1]]))
        # Its problems are pinned by the corpus read test; here only the pixels count.
        x <- suppressWarnings(read_dicom(corpus_path(name)), classes = "quarnel_warning")
        got <- pixel_figures(dicom_pixels(x), float = FALSE)
        expect_identical(got[c("shape", "sha256")],
                         list(shape = as.integer(unlist(same$shape)), sha256 = same$sha256), label = name)
      } else if (outcome[[1]] == "decodes") {
        x <- decode_corpus_pixels(parsed, pixel)
        expect_identical(dim(x), c(1L, pixel$rows, pixel$columns, pixel$samples_per_pixel),
                         label = name)
      } else {
        expect_error(decode_corpus_pixels(parsed, pixel), outcome[[1]], label = name)
      }
      next
    }
    expect_false(is.null(reference), label = paste(name, "has reference figures"))
    x <- decode_corpus_pixels(parsed, pixel)
    got <- pixel_figures(x, float = grepl("float", reference$dtype))
    want <- list(shape = as.integer(unlist(reference$shape)), min = reference$min,
                 max = reference$max, sum = reference$sum, sha256 = reference$sha256)
    expect_identical(got$shape, want$shape, label = name)
    expect_equal(got[c("min", "max", "sum")], want[c("min", "max", "sum")], label = name,
                 tolerance = 0)
    expect_identical(got$sha256, want$sha256, label = name)
    checked <- c(checked, name)
  }
  # All decoder kinds are among the checked files.
  expect_true(all(c("SC_rgb_rle_2frame.dcm", "liver_nonbyte_aligned.dcm",
                    "IM00001.fragmented_no_bot_jpeg_baseline.50.dcm",
                    "SC_ybr_full_422_uncompressed.dcm", "parametric_map_float.dcm",
                    "ExplVR_BigEnd.dcm", "JPEGLossless_1s_1f_i_16_16_bad.dcm",
                    "JPGExtended.dcm") %in% checked))
})
