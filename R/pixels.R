#' Pixel values of a DICOM image
#'
#' Decodes the pixel data of a file read by [read_dicom()] into an array,
#' choosing the decoder from the transfer syntax and the image attributes:
#' native data of 1 to 64 bits in either byte order (planar or interleaved,
#' Float and Double Float Pixel Data included), YBR_FULL_422, RLE Lossless,
#' JPEG Baseline and Extended (8- and 12-bit; 12-bit colour comes back as
#' stored, without YCbCr to RGB conversion), JPEG Lossless, JPEG-LS, JPEG
#' 2000 and High-Throughput JPEG 2000, JPEG XL, and uncompressed frames in
#' fragments, as stored or deflated. [dicom_codecs()] tells which of the
#' optional libraries this build has.
#'
#' Compressed frames are assembled from the fragments with the Extended
#' Offset Table (7FE0,0001) when present, otherwise the Basic Offset Table,
#' otherwise one fragment per frame, otherwise (JPEG) the fragments where a
#' codestream starts.
#'
#' @param x An object read by [read_dicom()].
#' @param frames Frame numbers to decode, counted from 1; `NULL` for all.
#' @param rgb If `TRUE`, colour data stored as YCbCr (YBR_FULL,
#'   YBR_FULL_422) is converted to RGB; if `FALSE` it is returned as stored.
#' @param rescale If `TRUE`, apply the modality transform of each frame
#'   with [dicom_modality_lut()]: value * Rescale Slope (0028,1053) + Rescale
#'   Intercept (0028,1052), or the Modality LUT, giving doubles (for CT,
#'   Hounsfield units).
#' @param mask If `TRUE`, keep only the Bits Stored (0028,0101) low bits of
#'   each sample (sign-extended for signed data); the bits above may hold
#'   overlays or garbage. If `FALSE`, samples are their whole Bits Allocated
#'   container.
#' @param drop If `TRUE` and the result is one frame with one sample per
#'   pixel, return a rows x columns matrix. (This copies the frame, which
#'   the array form does not.)
#' @param raw If `TRUE`, return 1-bit or 8-bit unsigned data as a raw array
#'   (class `dicom_raw_pixels`), a quarter of the memory of integers: worth
#'   it for large 8-bit images (ultrasound and video frames, photographs,
#'   8-bit CR) and 1-bit masks (values 0 and 1) that are kept in memory, shown with [plot()] or [as.raster()], or
#'   passed on as bytes. Arithmetic needs integers, so leave it `FALSE` when
#'   the values are computed with. Native data is read straight into the raw
#'   array; other data is decoded and then narrowed.
#' @param palette If `TRUE`, PALETTE COLOR images come back as RGB (or RGBA)
#'   through their palette, whole or segmented (PS3.3 C.7.9): integers in
#'   the range of the palette's entries, 8 or 16 bits. Other images are not
#'   affected, and `rescale` does not apply to palette images.
#' @param broken What frames that fail to decode do: `"error"` stops with
#'   the error; `"na"` returns the other frames and the broken ones as `NA`,
#'   with one warning (class `quarnel_warning`, its `frames` field holding
#'   their numbers) listing them. A file where no wanted frame decodes still
#'   fails.
#' @return An integer array (double for 32-bit unsigned, 64-bit and float
#'   data, and after `rescale`; raw with `raw = TRUE`) with dimensions
#'   frames, rows, columns, samples per pixel; or a rows x columns matrix
#'   (see `drop`). Where the
#'   colour space of the values differs from the file's Photometric
#'   Interpretation (after YBR to RGB conversion, or as a JPEG codestream
#'   turned out to hold it), the attribute `photometric_interpretation`
#'   names it.
#' @export
#' @examples
#' ct <- read_dicom(quarnel_example("CT_small.dcm"))
#' hu <- dicom_pixels(ct, rescale = TRUE, drop = TRUE)
#' dim(hu)
#' range(hu)
#'
#' mr <- read_dicom(quarnel_example("emri_small.dcm"))
#' dim(dicom_pixels(mr, frames = 1:2))
#'
#' rle <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
#' dicom_pixels(rle)[1, 1:3, 1:3, 1]
#'
#' # 8-bit data in a quarter of the memory
#' jpeg <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
#' small <- dicom_pixels(jpeg, raw = TRUE)
#' typeof(small)
#' plot(small)
dicom_pixels <- function(x, frames = NULL, rgb = TRUE, rescale = FALSE, mask = TRUE, drop = FALSE, raw = FALSE,
                         palette = FALSE, broken = c("error", "na")) {
  check_dicom(x)
  check_flag(rgb)
  check_flag(rescale)
  check_flag(mask)
  check_flag(drop)
  check_flag(raw)
  check_flag(palette)
  broken <- broken_choice(broken)
  pixel <- pixel_element(x)
  image <- image_attributes(x)
  if (raw) check_raw_result(x, image, rescale)
  storage <- pixel_storage(x)
  check_frame_count(x, image)
  wanted <- frame_indices(frames, image$frames)
  decode <- function(wanted) with_pixel_errors(x, switch(storage,
    native = decode_native_pixels(x, pixel, image, wanted, mask, raw),
    rle = decode_rle_pixels(x, pixel, image, wanted, mask),
    jpeg = decode_jpeg_pixels(x, pixel, image, wanted, rgb, raw),
    jpeg_lossless = decode_jpeg_lossless_codestreams(encapsulated_frames(x, pixel, image, wanted, jpeg = TRUE),
                                                     image, mask),
    jpeg_ls = , jpeg2000 = , jpeg_xl = decode_codec_pixels(x, pixel, image, wanted, storage),
    encapsulated_native = , deflate_frames = decode_fragment_native_pixels(x, pixel, image, wanted, mask, storage),
    stop_undecodable(x)
  ))
  values <- if (broken == "na") decode_or_na(x, wanted, decode, raw) else decode(wanted)
  # Results of the routines come back shared (the generated call wrappers
  # keep a reference), so R would copy a whole array to change its
  # attributes: they are set only where the colour space changed.
  photometric <- attr(values, "photometric_interpretation") %||% image$photometric
  if (rgb && photometric %in% c("YBR_FULL", "YBR_FULL_422") && image$samples_per_pixel == 3) {
    values <- ybr_to_rgb_array(x = values)
    attr(values, "photometric_interpretation") <- "RGB"
  }
  if (palette && photometric == "PALETTE COLOR") values <- palette_pixels(x, values, raw)
  else if (rescale) values <- dicom_modality_lut(values, x, frame = wanted + 1L)
  if (raw) {
    if (!is.raw(values)) storage.mode(values) <- "raw"
    class(values) <- raw_pixels_class
    # 1-bit masks hold 0 and 1: the display needs to know 1 is white.
    if (image$bits_allocated == 1) attr(values, "bits") <- 1L
  }
  if (drop && length(wanted) == 1 && image$samples_per_pixel == 1) {
    attributes(values) <- c(list(dim = c(image$rows, image$columns)),
                            if (raw) list(class = raw_pixels_class, bits = attr(values, "bits")))
  }
  values
}

# Raw arrays carry a class so that plot() and as.raster() know them from
# other raw data; subsetting drops it, as for any array.
raw_pixels_class <- "dicom_raw_pixels"

#' @export
print.dicom_raw_pixels <- function(x, ...) {
  print(unclass(x), ...)
  invisible(x)
}

# The value of the pixel data element: raw bytes for native data, a
# `dicom_encapsulated` list for compressed data, read from the file now when
# it was left there. Every user of pixel bytes (decoders, the writer) takes
# them from here.
pixel_data_value <- function(x) load_deferred(.subset2(pixel_element(x), "value"))

# The pixel data element: Pixel Data, or Float / Double Float Pixel Data.
pixel_element <- function(x) {
  dataset <- .subset2(x, "dataset")
  for (tag in c("7FE00010", "7FE00008", "7FE00009")) {
    element <- .subset2(dataset, tag)
    if (!is.null(element)) return(element)
  }
  stop_no_pixel_data(x)
}

# The one message for a file without pixel data, whoever asks for pixels.
stop_no_pixel_data <- function(x) {
  stop_quarnel(sprintf("%s has no pixel data: no Pixel Data (7FE0,0010), nor Float or Double Float Pixel Data.",
                       .subset2(x, "source")), "quarnel_pixel_error")
}

# The image attributes the decoders need (PS3.3 C.7.6.3), with the
# standard's defaults where an optional one is absent.
image_attributes <- function(x, required = TRUE) {
  dataset <- .subset2(x, "dataset")
  n <- first_integers(dataset = dataset, tags = image_number_tags)
  missing <- is.na(n[c("Rows", "Columns", "BitsAllocated")])
  if (any(missing)) {
    if (!required) return(NULL)
    keyword <- names(which(missing))[1]
    stop_quarnel(sprintf("Can't decode the pixel data of %s: %s %s is missing or not a number.",
                         .subset2(x, "source"), keyword, format_tag_parens(dicom_tag_number(keyword))),
                 "quarnel_pixel_error")
  }
  n[is.na(n)] <- c(SamplesPerPixel = 1L, BitsStored = n[["BitsAllocated"]], PixelRepresentation = 0L,
                   PlanarConfiguration = 0L, NumberOfFrames = 1L)[names(n)[is.na(n)]]
  photometric <- first_text(.subset2(.subset2(dataset, "00280004"), "value"))
  list(
    rows = n[["Rows"]],
    columns = n[["Columns"]],
    samples_per_pixel = n[["SamplesPerPixel"]],
    bits_allocated = n[["BitsAllocated"]],
    bits_stored = n[["BitsStored"]],
    pixel_representation = n[["PixelRepresentation"]],
    planar_configuration = n[["PlanarConfiguration"]],
    frames = max(n[["NumberOfFrames"]], 1L),
    # CS values keep leading spaces; trimws() is slow, so only when needed.
    photometric = if (is.na(photometric)) "MONOCHROME2"
                  else if (startsWith(photometric, " ")) trimws(photometric) else photometric
  )
}

image_number_tags <- c(Rows = "00280010", Columns = "00280011", SamplesPerPixel = "00280002",
                       BitsAllocated = "00280100", BitsStored = "00280101",
                       PixelRepresentation = "00280103", PlanarConfiguration = "00280006",
                       NumberOfFrames = "00280008")

# Number of Frames against the pixel data really there, before anything is
# sized from it: a native frame takes its bytes (the last one may be cut
# short), an encapsulated frame at least one fragment.
check_frame_count <- function(x, image) {
  # Sizes only: a value still in its file is not read for this.
  value <- .subset2(pixel_element(x), "value")
  deferred <- inherits(value, "dicom_deferred")
  encapsulated <- inherits(value, "dicom_encapsulated") || (deferred && !is.null(.subset2(value, "starts")))
  fragments <- if (!encapsulated) NULL else if (deferred) .subset2(value, "starts") else .subset2(value, "fragments")
  bytes <- if (deferred) .subset2(value, "length") else length(value)
  room <- if (encapsulated) {
    length(fragments)
  } else if (native_frame_bits(image) > 0) {
    ceiling(bytes * 8 / native_frame_bits(image))
  } else {
    Inf
  }
  if (image$frames > room) {
    stop_quarnel(sprintf("Can't decode the pixel data of %s: Number of Frames (0028,0008) is %d, but the pixel data holds at most %s (it has %s).",
                         .subset2(x, "source"), image$frames, count_text(room, "frame", brackets = FALSE),
                         if (encapsulated) count_text(room, "fragment", brackets = FALSE)
                         else count_text(bytes, "byte", brackets = FALSE)),
                 "quarnel_pixel_error")
  }
}

# 0-based frame numbers for the decoders; `arg` is the user's argument.
frame_indices <- function(frames, available, arg = "frames") {
  if (is.null(frames)) return(seq_len(available) - 1L)
  if (!is.numeric(frames) || anyNA(frames) || any(frames != trunc(frames))) {
    stop_argument(sprintf("`%s` must be whole frame numbers, counted from 1.", arg))
  }
  bad <- frames < 1 | frames > available
  if (any(bad)) {
    stop_argument(sprintf("`%s` holds %s, but the image has %s (frames are counted from 1).",
                          arg, format(frames[bad][[1]]), count_text(available, "frame", brackets = FALSE)))
  }
  as.integer(frames) - 1L
}

decode_native_pixels <- function(x, pixel, image, wanted, mask, raw = FALSE) {
  value <- .subset2(pixel, "value")
  if (read_where_stored(x, pixel, image)) {
    return(decode_stored_native(value, image, wanted, .subset2(x, "little_endian"), mask, raw))
  }
  bytes <- load_deferred(value) %||% raw()
  if (!is.raw(bytes)) {
    stop_quarnel(sprintf("The pixel data of %s is encapsulated, but the transfer syntax %s stores it uncompressed.",
                         .subset2(x, "source"), transfer_syntax_label(.subset2(x, "transfer_syntax"))),
                 "quarnel_pixel_error")
  }
  little_endian <- .subset2(x, "little_endian")
  float_bits <- c("7FE00008" = 32L, "7FE00009" = 64L)[format_tag(element_tag(pixel))]
  if (!is.na(float_bits)) {
    return(decode_native(pixel_data = bytes, rows = image$rows, columns = image$columns,
                         samples_per_pixel = image$samples_per_pixel, bits_allocated = float_bits,
                         bits_stored = float_bits, pixel_representation = 0L,
                         planar_configuration = image$planar_configuration, reserved = 0L,
                         frame_indices = wanted, little_endian = little_endian, swap_byte_pairs = FALSE,
                         float_data = TRUE, mask_to_bits_stored = FALSE))
  }
  if (image$photometric == "YBR_FULL_422" && image$bits_allocated == 8) {
    values <- decode_ybr422(pixel_data = bytes, rows = image$rows, columns = image$columns, frame_indices = wanted)
    attr(values, "photometric_interpretation") <- "YBR_FULL"
    return(values)
  }
  # 8-bit samples in big-endian OW words arrive with each pair of bytes
  # exchanged (PS3.5 §A.3).
  swap_pairs <- image$bits_allocated == 8 && !little_endian && identical(.subset2(pixel, "vr"), "OW")
  decode_native(pixel_data = bytes, rows = image$rows, columns = image$columns,
                samples_per_pixel = image$samples_per_pixel, bits_allocated = image$bits_allocated,
                bits_stored = image$bits_stored, pixel_representation = image$pixel_representation,
                planar_configuration = image$planar_configuration, reserved = 0L, frame_indices = wanted,
                little_endian = little_endian, swap_byte_pairs = swap_pairs, float_data = FALSE,
                mask_to_bits_stored = mask)
}

# Native pixel data (not fragments), loaded or left where it is stored.
native_value <- function(value) {
  is.raw(value) || (inherits(value, "dicom_deferred") && is.null(.subset2(value, "starts")))
}

# Where a native value's bytes are: `source` (a file's path or a raw vector)
# of `size` bytes, from `offset` for `length` bytes. A file is checked to be
# as it was when its header was read.
stored_location <- function(value) {
  if (is.raw(value)) return(list(source = value, size = length(value), offset = 0, length = length(value)))
  origin <- .subset2(value, "origin")
  check_unchanged(origin)
  list(source = origin$path %||% origin$bytes, size = origin$size,
       offset = .subset2(value, "offset"), length = .subset2(value, "length"))
}

# Native samples of 1 bit or whole bytes left in their file or raw vector are
# read where they lie, only the wanted frames (decode_native_stored());
# YBR_FULL_422 and pair-swapped bytes are read whole and decoded in memory.
read_where_stored <- function(x, pixel, image) {
  value <- .subset2(pixel, "value")
  inherits(value, "dicom_deferred") && native_value(value) &&
    image$bits_allocated %in% c(1L, 8L, 16L, 24L, 32L, 40L, 48L, 56L, 64L) &&
    !(image$photometric == "YBR_FULL_422" && image$bits_allocated == 8) &&
    !(image$bits_allocated == 8 && !.subset2(x, "little_endian") && identical(.subset2(pixel, "vr"), "OW"))
}

decode_stored_native <- function(value, image, wanted, little_endian, mask, raw) {
  stored <- stored_location(value)
  decode_native_stored(source = stored$source, size = stored$size, offset = stored$offset, length = stored$length,
                       rows = image$rows, columns = image$columns,
                       samples_per_pixel = image$samples_per_pixel, bits_allocated = image$bits_allocated,
                       bits_stored = image$bits_stored, pixel_representation = image$pixel_representation,
                       planar_configuration = image$planar_configuration, frame_indices = wanted,
                       little_endian = little_endian, float_data = FALSE, mask_to_bits_stored = mask,
                       as_raw = raw)
}

# A raw array holds 8-bit unsigned samples, unscaled.
check_raw_result <- function(x, image, rescale) {
  if (rescale) stop_argument("`raw = TRUE` can't be used with `rescale = TRUE`: rescaled values are doubles.")
  if (!image$bits_allocated %in% c(1L, 8L) || image$pixel_representation != 0) {
    stop_argument(sprintf("`raw = TRUE` needs 1-bit or 8-bit unsigned samples, but %s has Bits Allocated %d%s.",
                          .subset2(x, "source"), image$bits_allocated,
                          if (image$pixel_representation != 0) " and signed samples" else ""))
  }
}

decode_rle_pixels <- function(x, pixel, image, wanted, mask) {
  decode_rle_frames(frame_data = encapsulated_frames(x, pixel, image, wanted), rows = image$rows,
                    columns = image$columns, samples_per_pixel = image$samples_per_pixel,
                    bits_allocated = image$bits_allocated, bits_stored = image$bits_stored,
                    pixel_representation = image$pixel_representation, mask_to_bits_stored = mask)
}

decode_jpeg_pixels <- function(x, pixel, image, wanted, rgb, raw) {
  decode_jpeg_codestreams(encapsulated_frames(x, pixel, image, wanted, jpeg = TRUE), image, rgb, raw)
}

# JPEG Baseline and Extended codestreams: 8-bit ones through libjpeg, 12-bit
# ones (Extended only) through our own decoder, as the first codestream's
# precision says. Both turn YCbCr into RGB as IJG's code does when `rgb`.
decode_jpeg_codestreams <- function(frames, image, rgb, raw = FALSE) {
  if (length(frames) && identical(jpeg_precision(codestream = frames[[1]]), 12L)) {
    to_rgb <- rgb && image$photometric %in% c("YBR_FULL", "YBR_FULL_422")
    values <- decode_jpeg12_frames(frame_data = frames, rows = image$rows, columns = image$columns,
                                   samples_per_pixel = image$samples_per_pixel, ycbcr_to_rgb = to_rgb)
    if (!to_rgb && image$photometric == "YBR_FULL_422") attr(values, "photometric_interpretation") <- "YBR_FULL"
    return(values)
  }
  decode <- if (raw) decode_jpeg_raw_frames else decode_jpeg_frames
  decode(frame_data = frames, rows = image$rows, columns = image$columns,
         samples_per_pixel = image$samples_per_pixel, photometric = image$photometric,
         subsampled_422 = image$photometric == "YBR_FULL_422", to_rgb = rgb, codec_rgb = rgb)
}

decode_jpeg_lossless_codestreams <- function(frames, image, mask) {
  decode_jpeg_lossless_frames(frame_data = frames, rows = image$rows, columns = image$columns,
                              samples_per_pixel = image$samples_per_pixel, bits_stored = image$bits_stored,
                              pixel_representation = image$pixel_representation, mask_to_bits_stored = mask)
}

# The codestreams of the wanted frames (0-based), named by the file's own
# frame numbers, which the decoders' messages give. Every decoder of
# encapsulated data takes its codestreams from here.
encapsulated_frames <- function(x, pixel, image, wanted, jpeg = FALSE) {
  stats::setNames(assemble_frames(x, pixel, image$frames, jpeg, wanted), wanted + 1L)
}

# One codestream per wanted frame (0-based; all by default) from the
# fragments of encapsulated pixel data (PS3.5 §A.4): the offset tables give
# the position of each frame's first fragment item, counted from the first
# fragment item. Fragments left in the file are read only for the wanted
# frames.
assemble_frames <- function(x, pixel, n_frames, jpeg, wanted = seq_len(n_frames) - 1L) {
  encapsulated <- .subset2(pixel, "value")
  in_file <- inherits(encapsulated, "dicom_deferred") && !is.null(.subset2(encapsulated, "starts"))
  if (!in_file) encapsulated <- load_deferred(encapsulated)
  if (!in_file && !inherits(encapsulated, "dicom_encapsulated")) {
    stop_quarnel(sprintf("The pixel data of %s is not encapsulated, but the transfer syntax %s compresses it.",
                         .subset2(x, "source"), transfer_syntax_label(.subset2(x, "transfer_syntax"))),
                 "quarnel_pixel_error")
  }
  sizes <- if (in_file) .subset2(encapsulated, "lengths") else lengths(.subset2(encapsulated, "fragments"))
  fragments_at <- function(k) {
    if (!in_file) return(.subset2(encapsulated, "fragments")[k])
    read_ranges(.subset2(encapsulated, "origin"), .subset2(encapsulated, "starts")[k], sizes[k])
  }
  count <- length(sizes)
  item_starts <- cumsum(c(0, 8 + sizes))[seq_len(count)]
  from_offsets <- function(offsets) {
    if (length(offsets) != n_frames) return(NULL)
    first <- match(offsets, item_starts)
    if (anyNA(first) || is.unsorted(first, strictly = TRUE)) NULL else first
  }
  starts <- from_offsets(extended_offsets(x)) %||%
    from_offsets(.subset2(encapsulated, "offsets")) %||%
    (if (count == n_frames) seq_len(count)) %||%
    (if (jpeg) which(fragment_starts_soi(fragments = fragments_at(seq_len(count))))) %||%
    (if (n_frames == 1 && count) 1L)
  if (length(starts) < n_frames) {
    stop_quarnel(sprintf("Can't find the frames of %s: %s for %s.", .subset2(x, "source"),
                         count_text(count, "fragment", brackets = FALSE),
                         count_text(n_frames, "frame", brackets = FALSE)),
                 "quarnel_pixel_error")
  }
  starts <- starts[seq_len(n_frames)]
  ends <- c(starts[-1] - 1L, count)
  pieces <- lapply(wanted + 1L, function(k) seq.int(starts[k], ends[k]))
  needed <- unique(unlist(pieces))
  fragments <- fragments_at(needed)
  lapply(pieces, function(k) {
    at <- match(k, needed)
    if (length(at) == 1) fragments[[at]] else do.call(c, fragments[at])
  })
}

# Extended Offset Table (7FE0,0001): 64-bit unsigned little-endian offsets.
extended_offsets <- function(x) {
  bytes <- .subset2(.subset2(.subset2(x, "dataset"), "7FE00001"), "value")
  if (!is.raw(bytes) || length(bytes) < 8) return(NULL)
  words <- readBin(bytes, "integer", n = length(bytes) %/% 4, size = 4, endian = "little")
  words <- ifelse(words < 0, words + 2^32, words)
  words[c(TRUE, FALSE)] + 2^32 * words[c(FALSE, TRUE)]
}
