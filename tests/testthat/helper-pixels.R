# Builders for pixel decoder tests: stored sample bytes, RLE frames, JPEG
# codestreams written by libjpeg, and the reference figures of the corpus.

# decode_native with the arguments named, and defaults for a single 16-bit
# little-endian unsigned greyscale frame.
native <- function(bytes, rows = 1L, columns = 1L, samples = 1L, bits = 16L,
                   stored = bits, signed = 0L, planar = 0L, frames = 0L,
                   little_endian = TRUE, swap = FALSE, float = FALSE,
                   mask = FALSE) {
  decode_native(pixel_data = bytes, rows = rows, columns = columns, samples_per_pixel = samples,
                bits_allocated = bits, bits_stored = stored, pixel_representation = signed,
                planar_configuration = planar, reserved = 0L, frame_indices = frames,
                little_endian = little_endian, swap_byte_pairs = swap, float_data = float,
                mask_to_bits_stored = mask)
}

# Integers written as `size`-byte samples.
sample_bytes <- function(values, size, endian = "little") {
  writeBin(as.integer(values), raw(), size = size, endian = endian)
}

# ---------------------------------------------------------------------------
# YCbCr reference: single precision emulated in double. Each product or sum of
# two single-precision numbers here is exact in double, so rounding it to
# single precision afterwards is the single-precision operation itself.
f32 <- function(x) readBin(writeBin(as.double(x), raw(), size = 4), "double", size = 4, n = length(x))

ycbcr_reference <- function(y, cb, cr) {
  y <- f32(y)
  b <- f32(f32(cb) - 128)
  q <- f32(f32(cr) - 128)
  to_byte <- function(x) pmin(pmax(floor(x), 0), 255)
  cbind(
    red = to_byte(f32(f32(f32(q * f32(1.402)) + y) + 0.5)),
    green = to_byte(f32(f32(f32(f32(b * f32(-0.3441363)) + y) +
                              f32(q * f32(-0.7141363))) + 0.5)),
    blue = to_byte(f32(f32(f32(b * f32(1.772)) + y) + 0.5))
  )
}

# ---------------------------------------------------------------------------
# RLE Lossless frames (PS3.5 Annex G).

# PackBits literal runs only: control byte n - 1 before each run of n bytes.
rle_literal_segment <- function(bytes) {
  bytes <- as.raw(bytes)
  runs <- split(bytes, ceiling(seq_along(bytes) / 128))
  unlist(lapply(runs, function(run) c(as.raw(length(run) - 1L), run)), use.names = FALSE)
}

# A frame of the given segments (raw vectors), with a 64-byte header. `count`
# overrides the segment count written in the header.
rle_frame <- function(segments, count = length(segments)) {
  offsets <- 64 + cumsum(c(0, lengths(segments)))[seq_along(segments)]
  header <- c(count, offsets, rep(0, 15 - length(segments)))
  c(writeBin(as.integer(header), raw(), size = 4, endian = "little"),
    unlist(segments, use.names = FALSE))
}

# The segments of one frame of n-byte little-endian interleaved samples:
# segment s * n + j holds byte j, most significant first, of sample s.
rle_segments_of <- function(frame_bytes, samples, n) {
  stride <- samples * n
  lapply(seq_len(stride) - 1L, function(k) {
    byte <- (k %/% n) * n + (n - 1L - k %% n)
    rle_literal_segment(frame_bytes[seq(byte + 1L, length(frame_bytes), by = stride)])
  })
}

# ---------------------------------------------------------------------------
# JPEG codestreams written by libjpeg through a small test-only writer.
jpeg_writer_env <- new.env()

write_jpeg <- function(pixels, rows, columns, components = 1L, quality = 90L,
                       colour = if (components == 1L) "grey" else "ycbcr",
                       jfif = TRUE, adobe = FALSE, ids = seq_len(components),
                       h_sampling = rep(1L, components)) {
  if (is.null(jpeg_writer_env$write)) {
    old <- Sys.getenv("PKG_LIBS", unset = NA)
    Sys.setenv(PKG_LIBS = "-ljpeg")
    on.exit(if (is.na(old)) Sys.unsetenv("PKG_LIBS") else Sys.setenv(PKG_LIBS = old))
    Rcpp::sourceCpp(test_path("fixtures", "jpeg-writer.cpp"), env = jpeg_writer_env)
    jpeg_writer_env$write <- jpeg_writer_env$write_test_jpeg
  }
  jpeg_writer_env$write(as.raw(pixels), rows, columns, components, quality, colour,
                        jfif, adobe, as.integer(ids), as.integer(h_sampling))
}

# Position of the first byte after marker FF xx, or NA.
marker_end <- function(codestream, code) {
  hits <- which(codestream[-length(codestream)] == as.raw(0xFF) &
                  codestream[-1] == as.raw(code))
  if (length(hits)) hits[1] + 1L else NA_integer_
}

# The same codestream with its start-of-frame marker saying `precision` bits
# (and SOF1, the extended process that allows 12 bits).
with_precision <- function(codestream, precision) {
  sof <- marker_end(codestream, 0xC0)
  codestream[sof] <- as.raw(0xC1)
  codestream[sof + 3L] <- as.raw(precision)
  codestream
}

# ---------------------------------------------------------------------------
# The figures of the corpus readings: shape, min, max, sum and the SHA-256 of
# the values as little-endian int64 (float64 for float data) in frame, row,
# column, sample order with the sample fastest.
pixel_figures <- function(x, float = FALSE) {
  ordered <- aperm(x, c(4, 3, 2, 1))
  bytes <- if (float) {
    writeBin(as.vector(ordered), raw(), size = 8, endian = "little")
  } else {
    int64_le_bytes(as.vector(ordered))
  }
  list(shape = dim(x), min = min(x), max = max(x), sum = sum(as.double(x)),
       sha256 = digest::digest(bytes, "sha256", serialize = FALSE))
}

# Little-endian two's complement int64 bytes of integers, or of whole
# doubles below 2^53.
int64_le_bytes <- function(values) {
  words <- function(v) matrix(writeBin(v, raw(), size = 4, endian = "little"), 4)
  if (is.integer(values)) {
    sign <- matrix(rep(as.raw(ifelse(values < 0L, 0xFF, 0x00)), each = 4), 4)
    return(as.vector(rbind(words(values), sign)))
  }
  as_int32 <- function(v) as.integer(ifelse(v >= 2^31, v - 2^32, v))
  low <- values %% 2^32
  high <- ((values - low) / 2^32) %% 2^32
  as.vector(rbind(words(as_int32(low)), words(as_int32(high))))
}

# ---------------------------------------------------------------------------
# The corpus files whose pixels are not compared with reference figures,
# shared by the decoder test and the dicom_pixels() test.
# Files where we or the references cannot decode: what we get, and why.
# Every other file with pixel data has reference figures that must match.
not_compared <- list(
  "3gb-bulk-data-truncated" = list(NA, "Rows, Columns and Bits Allocated are missing"),
  "GH1146.dcm" = list(NA, "Pixel Data is empty (length 0)"),
  "meta_missing_tsyntax.dcm" = list(NA, "no image attributes at all"),
  "nested_priv_SQ.dcm" = list(NA, "no image attributes at all"),
  # JPEG-LS and JPEG 2000: pydicom (without its optional plugins) decodes
  # neither and DCMTK's figures cover RLE and JPEG only. test-pixels-jpegls.R
  # and test-pixels-jpeg2000.R match them with dcmdjpls and gdcmconv.
  "GH364.dcm" = list("decodes", "JPEG-LS: no reference decodes it (DCMTK stops on the data set)"),
  "JLSN_RGB_ILV0.dcm" = list("decodes", "JPEG-LS: no reference figures; decodes as dcmdjpls does"),
  "MR_small_jpeg_ls_lossless.dcm" = list("decodes", "JPEG-LS: no reference figures; decodes as dcmdjpls does"),
  "JPEG2000.dcm" = list("decodes", "JPEG 2000: no reference figures; decodes as gdcmconv does"),
  "emri_small_jpeg_2k_lossless_too_short.dcm" = list(
    "emri_small.dcm", paste("its Pixel Data lacks the sequence delimiter: pydicom drops the element and",
                            "DCMTK stops; we keep the fragments, whose frames are emri_small.dcm's")),
  # pydicom stops on a malformed IS value elsewhere; the pixel data is sound.
  "badVR.dcm" = list("decodes", "pydicom fails on an attribute, not on the pixels"),
  "genFile.dcm" = list("^JPEG decoding failed for frame 1: Not a JPEG file",
                       "the fragment is not a JPEG codestream; both references fail too"),
  "liver_rle.dcm" = list("^RLE: unsupported Bits Allocated 1$",
                         "RLE needs whole bytes per sample; DCMTK refuses it too"),
  "multiframe.dcm" = list("^JPEG frame 14 is 240x55x3 but the data set says 240x240x3$",
                          "one codestream is smaller than the image; DCMTK fills it in")
)

reference_figures <- function(expected) {
  if (isTRUE(expected$pixel$decoded)) return(expected$pixel)
  dcmtk <- expected$dcmtk_pixels
  if (!is.null(dcmtk) && identical(dcmtk$exit_code, 0L)) return(dcmtk)
  NULL
}
