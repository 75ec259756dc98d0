# Character-set cases are written with the element writer of helper-bytes.R
# and go through the real parser, so that they meet its splitting, trimming
# and encoding marks exactly as a file would.

# Text value bytes from pieces: character pieces byte for byte (escape
# sequences written as "\033$B"), raw pieces as they are, padded with a
# space to an even length (PS3.5 §7.1.1).
text_value <- function(...) {
  bytes <- unlist(lapply(list(...), function(p) if (is.raw(p)) p else txt(p)), use.names = FALSE)
  if (length(bytes) %% 2) c(bytes, txt(" ")) else bytes
}

# The data set parsed from a bare stream of element bytes. The parser may
# warn only about the tags in `warned_tags`, once each, which guards the
# bytes built here (its wording is the parser's business).
parse_elements <- function(..., warned_tags = character()) {
  parsed <- parse_bytes(c(raw(), ...))
  expect_length(parsed$warnings, length(warned_tags))
  for (i in seq_along(warned_tags)) expect_match(parsed$warnings[i], warned_tags[i], fixed = TRUE)
  parsed$dataset
}

# The converted value of (0010,0010) written with `vr` under Specific
# Character Set `charset` (NULL: no (0008,0005) element), with the problems.
convert_one <- function(charset, vr, value) {
  head <- if (!is.null(charset)) elem(0x00080005, "CS", text_value(charset))
  out <- dataset_to_utf8(parse_elements(head, elem(0x00100010, vr, text_value(value))))
  list(value = .subset2(out$dataset, "00100010")$value, problems = out$problems)
}

# TRUE when every non-ASCII string is marked UTF-8.
all_utf8_marked <- function(x) {
  wide <- grepl("[^\001-\177]", x, useBytes = TRUE)
  all(Encoding(x)[wide] == "UTF-8")
}
