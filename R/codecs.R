# The decoders of compressed pixel data and the libraries behind them: which
# this build has, and the decoding of the syntaxes whose libraries are
# optional (JPEG-LS, JPEG 2000, JPEG XL) or that hold native frames in
# fragments (encapsulated uncompressed, deflated frames).

# One row per decoder kind of `transfer_syntaxes$pixels`: what it decodes,
# the library doing it (`version` names its entry in
# codec_library_versions(); NA for quarnel's own code) and the Debian package
# that provides it.
codec_table <- data.frame(
  kind = c("native", "encapsulated_native", "deflate_frames", "rle", "jpeg", "jpeg_lossless",
           "jpeg_ls", "jpeg2000", "jpeg_xl", "video", "jpip"),
  name = c("Native (uncompressed)", "Encapsulated uncompressed", "Deflated image frames",
           "RLE Lossless", "JPEG Baseline and Extended", "JPEG Lossless", "JPEG-LS",
           "JPEG 2000 and HTJ2K", "JPEG XL", "MPEG-2, H.264 and HEVC video", "JPIP (pixel data held elsewhere)"),
  library = c(NA, NA, "zlib", NA, "libjpeg", NA, "CharLS", "OpenJPEG", "libjxl", NA, NA),
  debian = c(NA, NA, "zlib1g-dev", NA, "libjpeg-dev", NA, "libcharls-dev", "libopenjp2-7-dev",
             "libjxl-dev", NA, NA),
  # quarnel's own decoders, and kinds no decoder here handles.
  builtin = c(TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE),
  stringsAsFactors = FALSE
)

#' Pixel data decoders of this build
#'
#' Lists each kind of pixel data [dicom_pixels()] may meet, whether this
#' build of quarnel decodes it, and the library (and its version at build
#' time) that does. zlib and libjpeg are always there; CharLS (JPEG-LS),
#' OpenJPEG (JPEG 2000 and High-Throughput JPEG 2000) and libjxl (JPEG XL)
#' are found when the package is installed, and a build without one names
#' the Debian package to install before reinstalling quarnel.
#'
#' @return A data frame with one row per kind of pixel data: `kind` (the
#'   decoder kind), `name`, `available` (logical), `library` (`NA` for
#'   quarnel's own decoders), `version` (the library's version this build was
#'   compiled with; `NA` when absent), `install` (the Debian package that
#'   provides a missing library, otherwise `NA`) and `syntaxes` (how many
#'   transfer syntaxes it covers).
#' @export
#' @examples
#' codecs <- dicom_codecs()
#' codecs[, c("name", "available", "library", "version")]
#' # Syntaxes this build cannot decode, and what to install:
#' codecs[!codecs$available, c("name", "install")]
dicom_codecs <- function() {
  versions <- codec_library_versions()
  version <- unname(versions[codec_table$library])
  version[!nzchar(version)] <- NA_character_
  available <- codec_table$builtin | !is.na(version)
  data.frame(
    kind = codec_table$kind,
    name = codec_table$name,
    available = available,
    library = codec_table$library,
    version = version,
    install = ifelse(available, NA_character_, codec_table$debian),
    syntaxes = as.integer(table(factor(transfer_syntaxes$pixels, levels = codec_table$kind))),
    stringsAsFactors = FALSE
  )
}

# Stops with an unsupported-syntax error unless this build (whose library
# versions are `versions`) decodes `kind`.
require_codec <- function(x, kind, versions = codec_library_versions()) {
  codec <- codec_table[match(kind, codec_table$kind), ]
  if (codec$builtin || nzchar(versions[[codec$library]])) return(invisible())
  stop_quarnel(sprintf(paste0("Can't decode the pixel data of %s: transfer syntax %s needs %s, which this ",
                              "build of quarnel lacks. Install it (Debian: apt-get install %s) and ",
                              "reinstall quarnel; dicom_codecs() lists what this build decodes."),
                       .subset2(x, "source"), transfer_syntax_label(.subset2(x, "transfer_syntax")),
                       codec$library, codec$debian),
               "quarnel_unsupported_error")
}

decode_codec_pixels <- function(x, pixel, image, wanted, kind) {
  require_codec(x, kind)
  decode_codec_frames(kind, encapsulated_frames(x, pixel, image, wanted), image)
}

# The frames' codestreams of one of the libraries' syntaxes -> pixel array.
decode_codec_frames <- function(kind, frames, image) {
  decoder <- switch(kind, jpeg_ls = decode_jpeg_ls_frames, jpeg2000 = decode_jpeg2000_frames,
                    jpeg_xl = decode_jpeg_xl_frames)
  decoder(frame_data = frames, rows = image$rows, columns = image$columns,
          samples_per_pixel = image$samples_per_pixel, pixel_representation = image$pixel_representation)
}

# Native frames held in fragments, as stored (encapsulated uncompressed) or
# each deflated (PS3.5 §A.4.11, §A.4.13), through the native decoder.
decode_fragment_native_pixels <- function(x, pixel, image, wanted, mask, kind) {
  require_codec(x, kind)
  frames <- encapsulated_frames(x, pixel, image, wanted)
  size <- native_frame_bytes(image)
  frames <- if (kind == "deflate_frames") {
    bytes <- inflate_frames(frame_data = frames, frame_bytes = size)
    lapply(seq_along(frames) - 1, function(k) bytes[k * size + seq_len(size)])
  } else {
    fragment_native_frames(x, frames, size)
  }
  # A frame of whole bytes continues where the last one ends; frames of
  # single bits that end inside a byte are decoded one at a time.
  if (size * 8 != native_frame_bits(image) && length(frames) > 1) {
    return(bind_frames(lapply(frames, decode_native_frames, x, pixel, image, mask)))
  }
  decode_native_frames(unlist(frames, use.names = FALSE), x, pixel, image, mask)
}

native_frame_bits <- function(image) {
  as.double(image$rows) * image$columns * image$samples_per_pixel * image$bits_allocated *
    if (image$photometric == "YBR_FULL_422") 2 / 3 else 1
}

native_frame_bytes <- function(image) ceiling(native_frame_bits(image) / 8)

# Each frame's bytes, without the padding that makes a fragment's length
# even; a frame too short for the image is an error naming it.
fragment_native_frames <- function(x, frames, size) {
  short <- lengths(frames) < size
  if (any(short)) {
    stop_quarnel(sprintf("Can't decode the pixel data of %s: frame %s holds %d bytes, but a frame of the image needs %s.",
                         .subset2(x, "source"), names(frames)[short][[1]], lengths(frames)[short][[1]],
                         format(size, scientific = FALSE)),
                 "quarnel_pixel_error")
  }
  lapply(frames, function(f) if (length(f) == size) f else f[seq_len(size)])
}

# Native bytes of consecutive frames -> pixel array, through the decoder of
# native Pixel Data, with a stand-in element holding the bytes.
decode_native_frames <- function(bytes, x, pixel, image, mask) {
  count <- if (native_frame_bits(image) > 0) floor(length(bytes) * 8 / native_frame_bits(image)) else 1
  stand_in <- pixel
  stand_in$value <- bytes
  stand_in$vr <- "OB"
  decode_native_pixels(x, stand_in, image, seq_len(count) - 1L, mask)
}

# Pixel arrays of one frame each, frames first -> one array.
bind_frames <- function(arrays) {
  first <- arrays[[1]]
  out <- array(first[0], c(length(arrays), dim(first)[-1]))
  for (k in seq_along(arrays)) out[k, , , ] <- arrays[[k]]
  attr(out, "photometric_interpretation") <- attr(first, "photometric_interpretation")
  out
}

# The error for pixel data no decoder here handles, saying what to do.
stop_undecodable <- function(x) {
  kind <- pixel_storage(x)
  advice <- switch(kind,
    video = paste0("it is a video stream: take the fragments (x[[\"PixelData\"]]$fragments), join them ",
                   "into one file and decode it with a video decoder such as ffmpeg."),
    jpip = paste0("the pixel data is not in the file but held by a JPIP server, at the address in ",
                  "Pixel Data Provider URL (0028,7FE0): fetch it from there."),
    paste0("dicom_codecs() lists what this build decodes. The compressed fragments are still in ",
           "the data set: x[[\"PixelData\"]]$fragments.")
  )
  stop_quarnel(sprintf("Can't decode pixel data of transfer syntax %s: %s",
                       transfer_syntax_label(.subset2(x, "transfer_syntax")), advice),
               "quarnel_unsupported_error")
}
