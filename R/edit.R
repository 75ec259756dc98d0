#' Change, add and remove elements of a DICOM data set
#'
#' `x$Keyword <- value`, `x[["(gggg,eeee)"]] <- value` and `dicom_set()`
#' change the element of the data set (adding it when absent, in tag
#' order); `x[["Keyword"]] <- NULL` and `dicom_set(x, tag, NULL)` remove it.
#' The same works on the items of sequences, and changes made to an item
#' reach the object it came from: `x$ReferencedImageSequence[[1]]$ReferencedSOPInstanceUID <- uid`.
#'
#' Values are R values: numbers for the numeric VRs (US, SS, UL, SL, FL,
#' FD, SV, UV, and IS and DS, which may also be given as text), character
#' vectors in UTF-8 for text (one string per value; the backslash that
#' separates values in a file is never typed), raw vectors for binary VRs
#' (OB, OW, UN, ...), tags (keywords or "(gggg,eeee)") for AT, and for a
#' sequence a list of items, each a data set or a named list of
#' `Keyword = value`. A zero-length value (`character()`, `""`, `NULL` in
#' a list) sets an empty element, as the Type 2 attributes allow.
#'
#' Every value is checked against its VR before anything changes: the
#' number of values against the dictionary's value multiplicity, the length
#' of each value, its characters, the form of dates, times and UIDs, the
#' range of integers. A value that fails is an error of class
#' `quarnel_argument_error` naming the tag, and the object is unchanged.
#' Fields of the object itself (`dataset`, `meta`, `source`, ...) cannot be
#' assigned; the file meta information (group 0002) and group lengths are
#' made again by [write_dicom()] and cannot be set either.
#'
#' @param x An object read by [read_dicom()], or a data set (an item of a
#'   sequence).
#' @param tag A keyword (`"PatientName"`) or a tag as text (`"(0010,0010)"`,
#'   `"00100010"`).
#' @param value The new value; `NULL` removes the element.
#' @param vr The value representation. Needed for private tags and tags the
#'   dictionary does not know; for a tag with more than one VR in the
#'   dictionary ("US or SS") it picks one; otherwise it must agree with the
#'   dictionary.
#' @param creator For a private tag (odd group, element 1000H and above):
#'   the Private Creator text to reserve its block with when the data set
#'   has no creator for that block yet.
#' @param i,name As for `[[` and `$`.
#' @return `x` with the element changed.
#' @name dicom-edit
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' x$PatientName <- "Doe^Jane"
#' x[["(0010,0030)"]] <- "19700101"        # Patient's Birth Date
#' x$PatientName
#' x$OtherPatientIDs <- NULL                # removed
#' x <- dicom_set(x, "(0009,1001)", "study 7", vr = "LO", creator = "MY LAB")
#' x[["(0009,0010)"]]                       # the creator that reserves the block
#' x$ReferencedImageSequence[[1]]$ReferencedSOPInstanceUID <- "1.2.3.4"
#' x$ReferencedImageSequence[[1]]$ReferencedSOPInstanceUID
#' try(x$StudyDate <- "2004-01-19")         # refused: dates are YYYYMMDD
NULL

#' @rdname dicom-edit
#' @export
dicom_set <- function(x, tag, value, vr = NULL, creator = "QUARNEL") {
  if (!inherits(x, c("dicom", "dicom_dataset"))) {
    stop_argument(sprintf("`x` must be a DICOM object from read_dicom() or a data set, not %s.", class(x)[1]))
  }
  if (!is.null(vr) && (!is.character(vr) || length(vr) != 1 || !vr %in% vr_rules$vr)) {
    stop_argument("`vr` must be one value representation code such as \"LO\" or \"US\".")
  }
  if (!is.character(creator) || length(creator) != 1 || is.na(creator)) {
    stop_argument("`creator` must be a single string.")
  }
  number <- edit_tag_number(tag)
  if (inherits(x, "dicom")) {
    return(set_object_field(x, "dataset", set_element(.subset2(x, "dataset"), number, value, vr, creator)))
  }
  set_element(x, number, value, vr, creator)
}

#' @rdname dicom-edit
#' @export
`$<-.dicom` <- function(x, name, value) assign_element(x, name, value)

#' @rdname dicom-edit
#' @export
`[[<-.dicom` <- function(x, i, value) assign_element(x, i, value)

#' @rdname dicom-edit
#' @export
`$<-.dicom_dataset` <- function(x, name, value) assign_element(x, name, value)

#' @rdname dicom-edit
#' @export
`[[<-.dicom_dataset` <- function(x, i, value) assign_element(x, i, value)

#' @rdname dicom-edit
#' @export
`[[<-.dicom_sequence` <- function(x, i, value) {
  if (!is.numeric(i) || length(i) != 1 || is.na(i) || i < 1 || i != trunc(i) || i > length(x) + 1) {
    stop_argument(sprintf("Items of a sequence are replaced by their number, from 1 to %d.", length(x) + 1))
  }
  items <- unclass(x)
  if (is.null(value)) items <- items[-i] else items[[i]] <- as_item(value, "the sequence item")
  structure(items, class = "dicom_sequence")
}

#' @rdname dicom-edit
#' @export
`$<-.dicom_sequence` <- function(x, name, value) {
  stop_argument(sprintf("A sequence holds items, not elements: set `%s` on an item, as in x$Sequence[[1]]$%s <- value.",
                        name, name))
}

assign_element <- function(x, name, value) {
  if (!is.character(name) || length(name) != 1 || is.na(name)) {
    stop_argument("Elements are set by keyword or tag text, as in x$PatientName <- value or x[[\"(0010,0010)\"]] <- value; use dicom_set() for private tags.")
  }
  if (inherits(x, "dicom") && name %in% names(unclass(x))) {
    stop_argument(sprintf(paste0("`%s` is a field of the DICOM object, not an element, and can't be assigned. ",
                                 "Set elements with x$Keyword <- value, x[[\"(gggg,eeee)\"]] <- value or dicom_set()."),
                          name))
  }
  dicom_set(x, name, value)
}

# Replaces one field of a classed list without dispatching on its class.
set_object_field <- function(x, field, value) {
  cl <- oldClass(x)
  x <- unclass(x)
  x[[field]] <- value
  class(x) <- cl
  x
}

edit_tag_number <- function(tag) {
  if (length(tag) != 1 || is.na(tag)) stop_argument("`tag` must be a single keyword or tag text.")
  number <- tag_numbers(tag, "tag")
  group <- number %/% 65536
  label <- tag_label(number)
  if (group == 0x0002) {
    stop_argument(sprintf("Can't set %s: the file meta information (group 0002) is made by write_dicom().", label))
  }
  if (number %% 65536 == 0) {
    stop_argument(sprintf("Can't set %s: group lengths are computed by write_dicom(), or left out.", label))
  }
  if (group == 0xFFFE) stop_argument(sprintf("Can't set %s: items and delimiters are not elements.", label))
  number
}

# "PatientName (0010,0010)", or the bare tag when it has no keyword.
tag_label <- function(tag) {
  keyword <- dict_lookup_tags(tags = tag)$keyword
  if (!is.na(keyword) && nzchar(keyword)) sprintf("%s %s", keyword, format_tag_parens(tag)) else format_tag_parens(tag)
}

stop_value <- function(tag, why) {
  stop_argument(sprintf("Can't set %s: %s. The object is unchanged.", tag_label(tag), why))
}

# ---- Data sets -------------------------------------------------------------

# `dataset` with the element of `tag` set to `value` (removed for NULL),
# the private creator of its block added when it has none.
set_element <- function(dataset, tag, value, vr = NULL, creator = "QUARNEL") {
  key <- format_tag(tag)
  old <- .subset2(dataset, key)
  if (is.null(value)) {
    if (is.null(old)) return(dataset)
    return(dataset_like(unclass(dataset)[names(dataset) != key], dataset))
  }
  vr <- element_vr(tag, vr, .subset2(old, "vr"))
  element <- structure(list(group = as.integer(tag %/% 65536), element = as.integer(tag %% 65536),
                            vr = vr, value = checked_value(tag, vr, value)),
                       class = "dicom_element")
  if (!is.null(old) && isTRUE(attr(old, "undefined_length"))) attr(element, "undefined_length") <- TRUE
  if (is.null(old) && vr == "SQ") attr(element, "undefined_length") <- TRUE
  dataset <- put_element(dataset, key, element)
  creator_tag <- private_creator_tag(tag)
  if (!is.na(creator_tag) && is.null(.subset2(dataset, format_tag(creator_tag)))) {
    dataset <- set_element(dataset, creator_tag, checked_value(creator_tag, "LO", creator), "LO")
  }
  dataset
}

# Puts `element` in place of the element named `key`, or inserts it in tag
# order, as data sets are stored.
put_element <- function(dataset, key, element) {
  put_elements(dataset, stats::setNames(list(element), key))
}

# Puts each of the named `elements` in place of the element of its name, or
# inserts it; keys are eight upper-case hexadecimal digits, so their order
# in the C locale is tag order.
put_elements <- function(dataset, elements) {
  old <- unclass(dataset)
  keys <- names(old) %||% character()
  at <- match(names(elements), keys)
  old[at[!is.na(at)]] <- elements[!is.na(at)]
  if (anyNA(at)) {
    old <- c(old, elements[is.na(at)])
    old <- old[order(names(old), method = "radix")]
  }
  dataset_like(old, dataset)
}

# `elements` as a data set that keeps the length form (defined or
# undefined) the item `like` was read with.
dataset_like <- function(elements, like) {
  structure(elements, class = "dicom_dataset", undefined_length = attr(like, "undefined_length", exact = TRUE))
}

# The tag of the Private Creator that reserves the block of a private tag
# (gggg,xxee) -> (gggg,00xx), PS3.5 §7.8.1; NA for other tags.
private_creator_tag <- function(tag) {
  group <- tag %/% 65536
  element <- tag %% 65536
  if (group %% 2 == 0 || element < 0x1000) return(NA_real_)
  group * 65536 + element %/% 256
}

is_private_creator <- function(tag) {
  group <- tag %/% 65536
  element <- tag %% 65536
  group %% 2 == 1 && element >= 0x10 && element <= 0xFF
}

# The VR to store: the one asked for, the element's own, or the
# dictionary's; private and unknown tags need one.
element_vr <- function(tag, asked, existing) {
  if (is_private_creator(tag)) {
    if (!is.null(asked) && asked != "LO") stop_value(tag, sprintf("a private creator has VR LO, not %s", asked))
    return("LO")
  }
  known <- dict_lookup_tags(tags = tag)$vr
  choices <- if (is.na(known) || known %in% c("UN", "NONE", "")) character() else strsplit(known, " or ", fixed = TRUE)[[1]]
  if (!is.null(asked)) {
    if (length(choices) && !asked %in% choices) {
      stop_value(tag, sprintf("its VR is %s, not %s", known, asked))
    }
    return(asked)
  }
  if (!is.null(existing) && (existing != "UN" || !length(choices))) return(existing)
  if (!length(choices)) {
    stop_value(tag, "the dictionary has no VR for it; give one with dicom_set(x, tag, value, vr = \"LO\")")
  }
  choices[[1]]
}

# ---- Values ----------------------------------------------------------------

# What each VR accepts (PS3.5 §6.2, Table 6.2-1): the one place per-VR
# rules of edits live.
#   kind:       text, number, binary, tag or sequence
#   max_chars:  longest value in characters (for PN, of each component group)
#   multi:      values are separated by backslashes in the file, so one may
#               hold none (single-valued texts may hold any character)
#   repertoire: default (ISO 646 graphic characters), extended (any
#               character the Specific Character Set can hold), or single
#               (extended, with the control characters of formatted text)
#   pattern:    form every value must have
#   low, high:  range of numbers; whole: integers only
#   width:      bytes per binary unit
vr_rules <- local({
  text <- function(vr, max_chars, repertoire = "default", pattern = NA_character_, multi = TRUE) {
    data.frame(vr = vr, kind = "text", max_chars = max_chars, multi = multi, repertoire = repertoire,
               pattern = pattern, low = NA_real_, high = NA_real_, whole = FALSE, width = NA_integer_)
  }
  number <- function(vr, low, high, whole, max_chars = NA_real_) {
    data.frame(vr = vr, kind = "number", max_chars = max_chars, multi = TRUE, repertoire = "default",
               pattern = NA_character_, low = low, high = high, whole = whole, width = NA_integer_)
  }
  other <- function(vr, kind, width = NA_integer_) {
    data.frame(vr = vr, kind = kind, max_chars = NA_real_, multi = FALSE, repertoire = "default",
               pattern = NA_character_, low = NA_real_, high = NA_real_, whole = FALSE, width = width)
  }
  time <- "([01][0-9]|2[0-3])([0-5][0-9]([0-5][0-9](\\.[0-9]{1,6})?)?)?"
  date <- "[0-9]{4}(0[1-9]|1[0-2])(0[1-9]|[12][0-9]|3[01])"
  rbind(
    text("AE", 16, pattern = "^[^\\\\]*$"),
    text("AS", 4, pattern = "^[0-9]{3}[DWMY]$"),
    other("AT", "tag"),
    text("CS", 16, pattern = "^[A-Z0-9 _]*$"),
    text("DA", 8, pattern = paste0("^", date, "$")),
    number("DS", -Inf, Inf, FALSE, max_chars = 16),
    text("DT", 26, pattern = paste0("^[0-9]{4}((0[1-9]|1[0-2])((0[1-9]|[12][0-9]|3[01])(", time, ")?)?)?([+-][01][0-9][0-5][0-9])?$")),
    number("FL", -.Machine$double.xmax, .Machine$double.xmax, FALSE),
    number("FD", -Inf, Inf, FALSE),
    number("IS", -2^31, 2^31 - 1, TRUE, max_chars = 12),
    text("LO", 64, "extended"),
    text("LT", 10240, "single", multi = FALSE),
    other("OB", "binary", 1L),
    other("OD", "binary", 8L),
    other("OF", "binary", 4L),
    other("OL", "binary", 4L),
    other("OV", "binary", 8L),
    other("OW", "binary", 2L),
    text("PN", 64, "extended", pattern = "^[^=]*(=[^=]*){0,2}$"),
    text("SH", 16, "extended"),
    number("SL", -2^31, 2^31 - 1, TRUE),
    other("SQ", "sequence"),
    number("SS", -2^15, 2^15 - 1, TRUE),
    text("ST", 1024, "single", multi = FALSE),
    number("SV", -2^63, 2^63, TRUE),
    text("TM", 14, pattern = paste0("^", time, "$")),
    text("UC", Inf, "extended"),
    text("UI", 64, pattern = "^(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))*$"),
    number("UL", 0, 2^32 - 1, TRUE),
    other("UN", "binary", 1L),
    text("UR", Inf, pattern = "^[^ ]*$", multi = FALSE),
    number("US", 0, 2^16 - 1, TRUE),
    text("UT", Inf, "single", multi = FALSE),
    number("UV", 0, 2^64, TRUE)
  )
})

# The value to store for `value` as `vr`, or an error naming the tag.
checked_value <- function(tag, vr, value) {
  rule <- vr_rules[match(vr, vr_rules$vr), ]
  stored <- switch(rule$kind,
    text = checked_text(tag, rule, value),
    number = checked_numbers(tag, rule, value),
    binary = checked_binary(tag, rule, value),
    tag = checked_tags(tag, value),
    sequence = checked_sequence(tag, value)
  )
  if (rule$kind %in% c("text", "number", "tag")) check_multiplicity(tag, length(stored))
  stored
}

checked_text <- function(tag, rule, value) {
  if (!is.character(value)) stop_value(tag, sprintf("a %s value must be character, not %s", rule$vr, class(value)[1]))
  if (anyNA(value)) stop_value(tag, "values can't be NA")
  if (!length(value) || identical(value, "")) return(NULL)
  if (!rule$multi && length(value) > 1) stop_value(tag, sprintf("a %s element holds one value, not %d", rule$vr, length(value)))
  value <- enc2utf8(value)
  bad_utf8 <- !validUTF8(value)
  if (any(bad_utf8)) stop_value(tag, sprintf("\"%s\" is not valid text", value[bad_utf8][1]))
  allowed <- switch(rule$repertoire,
    default = "^[ -~]*$",
    extended = "^[^\001-\032\034-\037\177]*$",
    single = "^[^\001-\010\013\016-\032\034-\037\177]*$")
  fits <- grepl(allowed, value, perl = TRUE) & (!rule$multi | !grepl("\\", value, fixed = TRUE))
  if (!all(fits)) {
    why <- if (rule$multi && any(grepl("\\", value[!fits], fixed = TRUE))) {
      "a backslash separates values in DICOM; give several values as a character vector"
    } else if (rule$repertoire == "default") {
      sprintf("%s values may hold only the ASCII letters, digits, spaces and punctuation", rule$vr)
    } else {
      sprintf("%s values may not hold control characters", rule$vr)
    }
    stop_value(tag, sprintf("\"%s\" has a character it may not hold: %s", value[!fits][1], why))
  }
  if (!is.na(rule$pattern)) {
    bad <- !grepl(rule$pattern, value, perl = TRUE) & nzchar(value)
    if (rule$vr == "DA") bad <- bad | (nzchar(value) & is.na(as.Date(value, "%Y%m%d")))
    if (any(bad)) stop_value(tag, sprintf("\"%s\" is not a valid %s value (%s)", value[bad][1], rule$vr, vr_form[[rule$vr]]))
  }
  units <- if (rule$vr == "PN") unlist(strsplit(value, "=", fixed = TRUE)) else value
  long <- nchar(units, type = "chars") > rule$max_chars
  if (any(long)) {
    stop_value(tag, sprintf("\"%s\" is %d characters long; a %s value holds at most %d%s", units[long][1],
                            nchar(units[long][1], type = "chars"), rule$vr, rule$max_chars,
                            if (rule$vr == "PN") " per component group" else ""))
  }
  if (rule$vr == "PN") {
    components <- lengths(regmatches(units, gregexpr("\\^", units)))
    if (any(components > 4)) stop_value(tag, "a person name has at most five components separated by \"^\"")
  }
  value
}

# How the VRs with a form write their values, for messages.
vr_form <- c(
  AE = "no backslash", AS = "three digits and D, W, M or Y, as \"045Y\"", CS = "upper-case letters, digits, spaces and underscores",
  DA = "a date written YYYYMMDD", DT = "YYYYMMDDHHMMSS.FFFFFF&ZZXX, leaving out parts from the right",
  PN = "at most three component groups separated by \"=\"", TM = "a time written HHMMSS.FFFFFF, leaving out parts from the right",
  UI = "numbers separated by dots, no leading zeros", UR = "no spaces"
)

checked_numbers <- function(tag, rule, value) {
  if (is.character(value) && rule$vr %in% c("IS", "DS")) {
    if (anyNA(value)) stop_value(tag, "values can't be NA")
    number <- suppressWarnings(as.numeric(trimws(value)))
    if (anyNA(number)) stop_value(tag, sprintf("\"%s\" is not a number", value[is.na(number)][1]))
    value <- number
  }
  if (!is.numeric(value) || is.factor(value)) {
    stop_value(tag, sprintf("a %s value must be numeric, not %s", rule$vr, class(value)[1]))
  }
  if (!length(value)) return(NULL)
  if (anyNA(value)) stop_value(tag, "values can't be NA")
  if (any(value < rule$low | value > rule$high)) {
    stop_value(tag, sprintf("%s is outside the range of %s, %s to %s", format(value[value < rule$low | value > rule$high][1]),
                            rule$vr, format(rule$low, scientific = FALSE), format(rule$high, scientific = FALSE)))
  }
  if (rule$whole && any(value != trunc(value))) {
    stop_value(tag, sprintf("%s is not a whole number, as %s values are", format(value[value != trunc(value)][1]), rule$vr))
  }
  if (rule$vr == "DS") {
    text <- decimal_strings(x = as.double(value))
    if (any(nchar(text) > rule$max_chars)) {
      stop_value(tag, sprintf("%s can't be written in the 16 characters of a DS value", format(value[nchar(text) > 16][1], digits = 17)))
    }
  }
  if (rule$vr %in% c("US", "SS", "SL") || (rule$vr == "IS" && all(abs(value) <= .Machine$integer.max))) {
    return(as.integer(value))
  }
  as.double(value)
}

checked_binary <- function(tag, rule, value) {
  if (!is.raw(value)) stop_value(tag, sprintf("a %s value must be a raw vector, not %s", rule$vr, class(value)[1]))
  if (length(value) %% rule$width != 0) {
    stop_value(tag, sprintf("a %s value is a whole number of %d-byte units, not %d bytes", rule$vr, rule$width, length(value)))
  }
  if (!length(value)) NULL else value
}

checked_tags <- function(tag, value) {
  if (!length(value)) return(NULL)
  numbers <- tryCatch(dicom_tag_number(value), error = function(e) stop_value(tag, sub("[.]$", "", conditionMessage(e))))
  if (anyNA(numbers)) stop_value(tag, "values can't be NA")
  format_tag(numbers)
}

checked_sequence <- function(tag, value) {
  if (inherits(value, "dicom_sequence")) return(value)
  if (!is.list(value) || inherits(value, c("dicom_dataset", "dicom_element", "dicom"))) {
    stop_value(tag, "a sequence is a list of items, each a data set or a named list of Keyword = value")
  }
  items <- lapply(seq_along(value), function(k) as_item(value[[k]], sprintf("item %d of %s", k, tag_label(tag))))
  structure(items, class = "dicom_sequence")
}

# A sequence item from a data set or a named list of Keyword = value.
as_item <- function(item, what) {
  if (inherits(item, "dicom_dataset")) return(item)
  if (!is.list(item) || inherits(item, c("dicom", "dicom_element")) || (length(item) && is.null(names(item)))) {
    stop_argument(sprintf("Can't set %s: an item is a data set or a named list of Keyword = value.", what))
  }
  dataset <- structure(stats::setNames(list(), character()), class = "dicom_dataset")
  for (name in names(item)) {
    if (!is.null(item[[name]])) dataset <- set_element(dataset, edit_tag_number(name), item[[name]])
  }
  dataset
}

# Value multiplicity of the dictionary ("1", "1-3", "2-2n", "1-n"), PS3.5
# §6.4; private and unknown tags have none to check.
check_multiplicity <- function(tag, n) {
  if (n == 0) return(invisible())
  vm <- dict_lookup_tags(tags = tag)$vm
  if (is.na(vm) || !nzchar(vm)) return(invisible())
  parts <- strsplit(vm, "-", fixed = TRUE)[[1]]
  low <- as.numeric(parts[1])
  high <- parts[length(parts)]
  if (grepl("^[0-9]*n$", high)) {
    step <- if (high == "n") 1 else as.numeric(sub("n$", "", high))
    fits <- n >= low && (n - low) %% step == 0
  } else {
    fits <- n >= low && n <= as.numeric(high)
  }
  if (!fits) stop_value(tag, sprintf("it takes %s value%s (VM %s), not %d", vm_text(vm), if (vm == "1") "" else "s", vm, n))
}

vm_text <- function(vm) {
  if (vm == "1-n") return("one or more")
  if (grepl("^[0-9]+$", vm)) return(vm)
  sub("-", " to ", vm)
}
