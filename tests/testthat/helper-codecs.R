# The codec fixtures (fixtures/codecs, made by tools/make-codec-fixtures.sh)
# all hold one formula of (frame, row, column, sample), recomputed here.

codec_fixture <- function(name) test_path("fixtures", "codecs", name)

codec_formula <- function(frames, rows, columns, samples, bits, signed = FALSE) {
  index <- arrayInd(seq_len(frames * rows * columns * samples), c(frames, rows, columns, samples)) - 1
  value <- (index[, 1] * 53 + index[, 2] * 29 + index[, 3] * 7 + index[, 4] * 101) %% 2^bits
  if (signed) value <- value - 2^(bits - 1)
  array(as.integer(value), c(frames, rows, columns, samples))
}

# The formula image of a fixture: its sizes from the data set, its bit depth
# `bits` (the codestream's, where that differs from Bits Stored).
codec_expected <- function(x, bits = x[["BitsStored"]], signed = x[["PixelRepresentation"]] == 1) {
  codec_formula(x[["NumberOfFrames"]] %||% 1L, x[["Rows"]], x[["Columns"]], x[["SamplesPerPixel"]],
                bits, signed)
}

skip_without_codec <- function(kind) {
  codecs <- dicom_codecs()
  skip_if_not(codecs$available[codecs$kind == kind], paste("this build has no", kind, "decoder"))
}

# A copy of a file (in a temporary file) with one element of the main data
# set (explicit VR little endian, short length form, found by its tag and
# VR) given a new value: `value` as raw bytes, padded to even length.
patched_copy <- function(path, tag, vr, value) {
  bytes <- readBin(path, "raw", file.size(path))
  if (length(value) %% 2) value <- c(value, if (vr %in% c("IS", "DS", "UI")) charToRaw(" ") else as.raw(0))
  key <- c(as.raw(strtoi(substring(tag, c(3, 1, 7, 5), c(4, 2, 8, 6)), 16L)), charToRaw(vr))
  hits <- which(vapply(seq_len(length(bytes) - 5), function(i) all(bytes[i:(i + 5)] == key), logical(1)))
  at <- hits[length(hits)]  # the data set's, after any of the file meta
  old <- readBin(bytes[at + 6:7], "integer", size = 2, signed = FALSE, endian = "little")
  path <- tempfile(fileext = ".dcm")
  writeBin(c(bytes[seq_len(at + 5)], writeBin(length(value), raw(), size = 2, endian = "little"),
             value, bytes[-seq_len(at + 7 + old)]), path)
  path
}

us_bytes <- function(n) writeBin(as.integer(n), raw(), size = 2, endian = "little")

# The single frame of an HTJ2K fixture as OpenJPH's ojph_expand decodes it
# (grey, unsigned), as a pixel array.
ojph_expanded <- function(x) {
  codestream <- tempfile(fileext = ".j2c")
  writeBin(x[["PixelData"]]$fragments[[1]], codestream)
  pgm <- tempfile(fileext = ".pgm")
  system2("ojph_expand", c("-i", codestream, "-o", pgm), stdout = FALSE, stderr = FALSE)
  rows <- x[["Rows"]]
  columns <- x[["Columns"]]
  wide <- x[["BitsStored"]] > 8
  bytes <- utils::tail(readBin(pgm, "raw", file.size(pgm)), rows * columns * if (wide) 2 else 1)
  values <- if (wide) readBin(bytes, "integer", rows * columns, size = 2, signed = FALSE, endian = "big")
            else as.integer(bytes)
  array(matrix(values, rows, columns, byrow = TRUE), c(1L, rows, columns, 1L))
}
