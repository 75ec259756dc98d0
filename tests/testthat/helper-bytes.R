# A small writer of DICOM element bytes, so that each parser test reads like
# the byte layout it feeds in (PS3.5 §7.1: tag, VR, length form, value).
#
# An encoding is a byte order and a VR mode; the four of them:
ILE <- list(implicit = TRUE, big = FALSE)   # implicit VR little endian
ELE <- list(implicit = FALSE, big = FALSE)  # explicit VR little endian
EBE <- list(implicit = FALSE, big = TRUE)   # explicit VR big endian
IBE <- list(implicit = TRUE, big = TRUE)    # implicit VR big endian

UNDEFINED <- 0xFFFFFFFF

`%||%` <- function(a, b) if (is.null(a)) b else a
LONG_LENGTH_VRS <- c("OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN",
                     "UR", "UT", "SV", "UV")

# Unsigned numbers of `width` bytes each, in the given byte order.
uint <- function(x, width, big = FALSE) {
  one <- function(v) {
    bytes <- as.raw((v %/% 256^(seq_len(width) - 1)) %% 256)
    if (big) rev(bytes) else bytes
  }
  unlist(lapply(x, one), use.names = FALSE) %||% raw()
}
u16 <- function(x, e = ELE) uint(x, 2, e$big)
u32 <- function(x, e = ELE) uint(x, 4, e$big)

# Fixed-width numbers as a value: us(1:3), fl(1.5, e = EBE) ...
us <- function(..., e = ELE) u16(c(...), e)
ul <- function(..., e = ELE) u32(c(...), e)
ieee <- function(x, size, e) {
  writeBin(as.numeric(x), raw(), size = size, endian = if (e$big) "big" else "little")
}
fl <- function(..., e = ELE) ieee(c(...), 4, e)
fd <- function(..., e = ELE) ieee(c(...), 8, e)

# Text as bytes: txt("A\\B"); \x escapes give any byte (txt("caf\xe9")).
txt <- function(x) charToRaw(x)

hex <- function(x) as.raw(strtoi(strsplit(x, " ")[[1]], 16L))

tag_bytes <- function(tag, e = ELE) c(u16(tag %/% 65536, e), u16(tag %% 65536, e))

# One data element. `vr` is written only in explicit encodings (any two
# bytes: a code, "ab", or raw(2)); `length` defaults to the value's length
# (UNDEFINED for FFFFFFFFH); `form` forces "short" (16-bit) or "long"
# (reserved bytes + 32-bit) explicit lengths.
elem <- function(tag, vr, value = raw(), e = ELE, length = NULL, form = NULL) {
  if (is.character(value)) value <- txt(value)
  if (is.null(length)) length <- length(value)
  if (e$implicit) return(c(tag_bytes(tag, e), u32(length, e), value))
  vr_bytes <- if (is.character(vr)) txt(vr) else vr
  if (is.null(form)) form <- if (is.character(vr) && vr %in% LONG_LENGTH_VRS) "long" else "short"
  len <- if (form == "long") c(raw(2), u32(length, e)) else u16(length, e)
  c(tag_bytes(tag, e), vr_bytes, len, value)
}

# Items and delimiters always have the 8-byte implicit layout.
item <- function(..., e = ELE, length = NULL) {
  content <- c(raw(), ...)
  c(tag_bytes(0xFFFEE000, e), u32(length %||% length(content), e), content)
}
item_end <- function(e = ELE) c(tag_bytes(0xFFFEE00D, e), u32(0, e))
seq_end <- function(e = ELE) c(tag_bytes(0xFFFEE0DD, e), u32(0, e))

# An undefined-length item holding `...`, closed by its delimiter.
open_item <- function(..., e = ELE) c(item(..., e = e, length = UNDEFINED), item_end(e))

# A sequence element with its items, of undefined length (closed by the
# Sequence Delimitation Item) or defined length.
sq <- function(tag, ..., e = ELE, undefined = TRUE) {
  items <- c(raw(), ...)
  if (undefined) {
    elem(tag, "SQ", c(items, seq_end(e)), e, length = UNDEFINED)
  } else {
    elem(tag, "SQ", items, e)
  }
}

# A Part 10 stream: preamble, "DICM", meta group in explicit VR little
# endian with the given transfer syntax (NULL: none), then `dataset` bytes.
part10 <- function(dataset = raw(), ts = "1.2.840.10008.1.2.1", prefix = "preamble",
                   meta = raw()) {
  if (!is.null(ts)) {
    uid <- txt(ts)
    if (length(uid) %% 2) uid <- c(uid, as.raw(0))
    meta <- c(meta, elem(0x00020010, "UI", uid))
  }
  head <- switch(prefix, preamble = c(raw(128), txt("DICM")), dicm = txt("DICM"), none = raw())
  c(head, elem(0x00020001, "OB", as.raw(c(0, 1))), meta, dataset)
}

# Parse with force, so bare data sets of any first group are read.
parse_bytes <- function(bytes, stop_at_pixel_data = FALSE, force = TRUE) {
  parse_dicom_raw(raw = bytes, stop_at_pixel_data = stop_at_pixel_data, force = force)
}

# The value of the first element named `tag` ("00100010") of a data set.
value_of <- function(dataset, tag) .subset2(dataset, tag)$value

# Values decoded from one element written in `e` (explicit by default);
# returns list(value, vr, warnings).
decode_one <- function(vr, value, e = ELE, tag = 0x00091001, prelude = raw()) {
  bytes <- c(elem(0x00080016, "UI", "1.23", e), prelude, elem(tag, vr, value, e))
  result <- parse_bytes(bytes)
  element <- result$dataset[[length(result$dataset)]]
  list(value = element$value, vr = element$vr, warnings = result$warnings)
}

# The zlib stream of a raw DEFLATE stream (header 78 9C, Adler-32 trailer),
# so that base R's memDecompress() can inflate it independently.
zlib_wrap <- function(deflated, original) {
  a <- (1 + cumsum(as.numeric(original))) %% 65521
  b <- sum(a) %% 65521
  if (!length(original)) a <- 1
  c(as.raw(c(0x78, 0x9C)), deflated, u16(b, EBE), u16(a[length(a)], EBE))
}
