# Small writer of explicit VR little endian data sets, so that character-set
# cases go through the real parser and meet its splitting, trimming and
# encoding marks exactly as a file would.

# Bytes from pieces: character pieces are taken byte for byte (escape
# sequences can be written as "\033$B"), raw pieces as they are.
text_bytes <- function(...) {
  unlist(lapply(list(...), function(p) if (is.raw(p)) p else charToRaw(p)),
         use.names = FALSE)
}

le16 <- function(x) as.raw(c(x %% 256, x %/% 256))
le32 <- function(x) c(le16(x %% 65536), le16(x %/% 65536))

tag_bytes <- function(tag) {
  c(le16(strtoi(substr(tag, 1, 4), 16L)), le16(strtoi(substr(tag, 5, 8), 16L)))
}

# One element, its value padded with a space to an even length; UC, UR and
# UT have the 32-bit length form (PS3.5 §7.1.2). `tag` is "GGGGEEEE".
text_element <- function(tag, vr, value) {
  value <- text_bytes(value)
  if (length(value) %% 2) value <- c(value, as.raw(0x20))
  length_field <- if (vr %in% c("UC", "UR", "UT")) c(as.raw(c(0, 0)), le32(length(value)))
    else le16(length(value))
  c(tag_bytes(tag), charToRaw(vr), length_field, value)
}

# A sequence of undefined length whose items (each a raw vector of
# elements) have undefined length and end with delimitation items.
sequence_element <- function(tag, ...) {
  items <- lapply(list(...), function(body)
    c(le16(0xFFFE), le16(0xE000), le32(0xFFFFFFFF), body,
      le16(0xFFFE), le16(0xE00D), le32(0)))
  c(tag_bytes(tag), charToRaw("SQ"), as.raw(c(0, 0)), le32(0xFFFFFFFF), unlist(items),
    le16(0xFFFE), le16(0xE0DD), le32(0))
}

# The data set parsed from a bare stream of element bytes; the parser's
# warnings must be the ones expected, which guards the bytes built here.
parse_elements <- function(..., warnings = character()) {
  parsed <- parse_dicom_raw(c(raw(), ...), FALSE, TRUE)
  expect_identical(parsed$warnings, warnings)
  parsed$dataset
}

# The converted value of a one-element data set under Specific Character
# Set `charset` (NULL: no (0008,0005) element), with the problems.
convert_one <- function(charset, vr, value, tag = "00100010") {
  head <- if (!is.null(charset)) text_element("00080005", "CS", charset)
  out <- dataset_to_utf8(parse_elements(head, text_element(tag, vr, value)))
  list(value = out$dataset[[tag]]$value, problems = out$problems)
}

# TRUE when every non-ASCII string is marked UTF-8.
all_utf8_marked <- function(x) {
  wide <- grepl("[^\001-\177]", x, useBytes = TRUE)
  all(Encoding(x)[wide] == "UTF-8")
}
