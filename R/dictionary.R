#' Look up tags in the DICOM data dictionary
#'
#' `dicom_tag()` describes tags: their value representation (VR), value
#' multiplicity (VM), name, keyword and whether the standard has retired
#' them. Tags without a row of their own are still described: group length
#' tags, private tags, repeating-group tags such as the overlay group
#' (60xx,eeee), and tags the dictionary does not know ("Unknown", VM `NA`).
#'
#' `dicom_tag_number()` gives the numeric tag (group * 65536 + element) of
#' tags written as text or as keywords.
#'
#' @param x Tags to look up, in any of these forms, mixed freely in a
#'   character vector:
#'   * a number, group * 65536 + element (`1048592` is (0010,0010));
#'   * text `"(0010,0010)"`, `"0010,0010"` or `"00100010"` (hexadecimal,
#'     either case);
#'   * a keyword such as `"PatientName"` (case-sensitive).
#'
#'   `NA` gives a row of `NA`.
#' @return `dicom_tag()`: a data frame with one row per element of `x` and
#'   the columns `tag` (eight upper-case hexadecimal digits, group first),
#'   `vr`, `vm`, `name`, `keyword` and `retired` (logical).
#'   `dicom_tag_number()`: a double vector of tags.
#' @seealso [dicom_dictionary()] for the whole table.
#' @export
#' @examples
#' dicom_tag(c("PatientName", "(7FE0,0010)", "00280010"))
#' dicom_tag(c(0x00100020, 0x00091001))
#' dicom_tag("(6002,3000)")   # a repeating-group (overlay) tag
#' dicom_tag_number(c("Rows", "(0028,0011)"))
dicom_tag <- function(x) {
  tags <- dicom_tag_number(x)
  info <- dict_lookup_tags(tags = tags)
  data.frame(tag = format_tag(tags), info, stringsAsFactors = FALSE)
}

#' @rdname dicom_tag
#' @export
dicom_tag_number <- function(x) tag_numbers(x, "x")

# Tag numbers of `x`, whose errors name the user's argument `arg`.
tag_numbers <- function(x, arg) {
  if (is.numeric(x)) return(check_tag_numbers(x, arg))
  if (is.logical(x) && all(is.na(x))) return(rep(NA_real_, length(x)))
  if (!is.character(x)) {
    stop_argument(sprintf("`%s` must be numeric tags or character tags or keywords, not %s.", arg, class(x)[1]))
  }
  # Keywords first: one hash lookup each, and the common case when values
  # are read by keyword.
  tags <- dict_keyword_to_tag(keywords = x)
  as_text <- is.na(tags) & !is.na(x)
  if (any(as_text)) {
    hex <- tag_hex_digits(x[as_text])
    tags[as_text] <- key_tags(hex)
    unresolved <- is.na(hex)
    if (any(unresolved)) stop_unresolved(x[as_text][unresolved], arg)
  }
  tags
}

#' The DICOM data dictionary
#'
#' The whole registry of standard DICOM data elements compiled into the
#' package (PS3.6 Tables 6-1, 7-1 and 8-1, and the command fields of PS3.7),
#' one row per tag in ascending order. Repeating-group entries such as
#' (60xx,0010) are not rows of this table; [dicom_tag()] still answers for
#' them.
#'
#' @return A data frame with the columns `tag` (eight upper-case
#'   hexadecimal digits), `vr`, `vm`, `name`, `keyword` and `retired`
#'   (logical).
#' @export
#' @examples
#' dict <- dicom_dictionary()
#' nrow(dict)
#' head(dict[!dict$retired, ])
#' dict[grepl("Window", dict$name), c("tag", "keyword", "vr")]
dicom_dictionary <- function() {
  table <- dict_table()
  table$tag <- format_tag(table$tag)
  table
}

# Eight hexadecimal digits for each text written as a tag, NA for the rest.
tag_hex_digits <- function(text) {
  text <- trimws(text)
  m <- regmatches(text, regexec("^\\(?([0-9A-Fa-f]{4}),\\s*([0-9A-Fa-f]{4})\\)?$", text))
  hex <- vapply(m, function(parts) if (length(parts) == 3) paste0(parts[2], parts[3]) else NA_character_, "")
  plain <- grepl("^[0-9A-Fa-f]{8}$", text)
  hex[plain] <- text[plain]
  toupper(hex)
}

stop_unresolved <- function(bad, arg) {
  looks_like_keyword <- grepl("^[A-Za-z][A-Za-z0-9]*$", bad)
  first <- bad[[1]]
  what <- if (looks_like_keyword[[1]]) "Unknown DICOM keyword" else "Invalid DICOM tag"
  more <- if (length(bad) > 1) sprintf(" (and %d more)", length(bad) - 1) else ""
  stop_argument(sprintf("%s in `%s`: \"%s\"%s. Write tags as \"(0010,0010)\", \"00100010\" or a keyword such as \"PatientName\".",
                        what, arg, first, more))
}

check_tag_numbers <- function(x, arg) {
  x <- as.double(x)
  bad <- !is.na(x) & (x < 0 | x > 4294967295 | x != trunc(x))
  if (any(bad)) {
    stop_argument(sprintf("Invalid DICOM tag in `%s`: %s. Numeric tags are whole numbers from 0 to 4294967295 (group * 65536 + element).",
                          arg, format(x[bad][[1]], digits = 15)))
  }
  x
}

# Tag numbers of element names ("00100010").
key_tags <- function(keys) {
  strtoi(substr(keys, 1, 4), 16L) * 65536 + strtoi(substr(keys, 5, 8), 16L)
}

# Keywords of element names; "" for private and unknown tags.
key_keywords <- function(keys) {
  keywords <- dict_lookup_tags(tags = key_tags(keys))$keyword
  keywords[is.na(keywords)] <- ""
  keywords
}

# Eight upper-case hexadecimal digits, group first; NA stays NA.
format_tag <- function(tags) {
  out <- sprintf("%04X%04X", as.integer(tags %/% 65536), as.integer(tags %% 65536))
  out[is.na(tags)] <- NA_character_
  out
}
