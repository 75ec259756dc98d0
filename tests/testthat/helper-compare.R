# Comparison of a reading (a parse result, or a file read by read_dicom())
# with a reference reading of the corpus, and the one table of the ways our
# reading differs from the reference on purpose.

deliberate_differences <- data.frame(
  kind = c("empty PN", "blank text", "PN trailing =", "charset left as bytes", "stray item",
           "encapsulated without delimiter"),
  reason = c(
    "a zero-length value is NULL for every VR; the reference makes an empty person name",
    "a value of nothing but padding keeps one empty string; the reference reports no value",
    "a PN keeps the component groups it stores; the reference drops an empty last group ('=')",
    "strings in character sets other than Latin-1/UTF-8 stay as their bytes for the R layer to convert",
    "an item tag where an element should be is skipped with a warning; the reference lists it as a broken element",
    "fragments that end with the file, without a delimiter, are kept with a problem; the reference drops the Pixel Data"
  )
)

# Warnings our reader gives on the corpus; every other file gives none.
expected_warnings <- list(
  "3gb-bulk-data-truncated" = "Value of tag 7FE00010 runs past end of file; truncated",
  "badVR.dcm" = "Invalid IS value '1A' kept as character",
  "emri_small_jpeg_2k_lossless_too_short.dcm" = paste(
    "Encapsulated pixel data ends without its Sequence Delimitation Item;",
    "frames after the last fragment read may be missing"),
  "GH179A.dcm" = c("Tag 00280120 has no explicit VR; read as implicit VR",
                   "Value of tag 00280120 runs past end of file; truncated"),
  "GH364.dcm" = "Unexpected item tag in data set skipped",
  "no_preamble_dicm_in_data" = "Value of tag 31410008 runs past end of file; truncated",
  "rtplan_truncated.dcm" = c("Sequence item runs past end of file", "Sequence item runs past end of file",
                             "Value of tag 300A012C runs past end of file; truncated")
)

# The comparison: lists every difference between a parse result and a
# reference reading (expected/<file>.json, see the corpus README) as one
# row: where it is, what kind it is, and both sides.

TEXT_VRS <- c("AE", "AS", "CS", "DA", "DT", "TM", "PN", "UI", "SH", "LO", "UC", "LT", "ST", "UT", "UR")
NUMBER_VRS <- c("US", "SS", "UL", "SL", "SV", "UV", "FL", "FD", "IS", "DS")

difference <- function(path, kind, ours, theirs) {
  short <- function(x) {
    text <- paste(format(x), collapse = " ")
    if (nchar(text, "bytes") > 120) paste0(substr(text, 1, 117), "...") else text
  }
  data.frame(path = path, kind = kind, ours = short(ours), theirs = short(theirs))
}

no_differences <- function() {
  data.frame(path = character(), kind = character(), ours = character(), theirs = character())
}

sha256 <- function(x) digest::digest(x, "sha256", serialize = FALSE)

# Reference numbers: numbers, or "NaN", "Inf", "-Inf" as texts.
as_reference_number <- function(x) {
  vapply(x, function(v) {
    if (is.character(v)) switch(v, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf, NA_real_) else as.numeric(v)
  }, numeric(1))
}

compare_value <- function(path, vr, ours, expected, other_charset) {
  value <- expected$value
  binary <- !(vr %in% c(TEXT_VRS, NUMBER_VRS, "AT"))
  if (binary && identical(value, list())) value <- list(length = 0L, sha256 = sha256(raw()))
  if (is.list(value) && !is.null(value$sha256)) {
    ours_raw <- if (is.raw(ours)) ours else raw()
    if (length(ours_raw) != value$length || sha256(ours_raw) != value$sha256) {
      return(difference(path, "binary value", sprintf("%d bytes %s", length(ours_raw), class(ours)[1]),
                        sprintf("%d bytes", value$length)))
    }
    return(no_differences())
  }
  if (is.list(value) && !is.null(value$offsets)) return(compare_encapsulated(path, ours, value))
  if (vr %in% TEXT_VRS) return(compare_text(path, ours, expected, other_charset))
  if (vr == "AT") {
    if (!identical(ours %||% character(), unlist(value) %||% character())) {
      return(difference(path, "AT value", ours, unlist(value)))
    }
    return(no_differences())
  }
  if (vr %in% NUMBER_VRS) {
    numbers <- vapply(value, function(v) !is.character(v) || v %in% c("NaN", "Inf", "-Inf"), logical(1))
    if (!all(numbers)) {
      if (!identical(as.character(ours %||% character()), as.character(unlist(value)))) {
        return(difference(path, paste(vr, "text value"), ours, unlist(value)))
      }
      return(no_differences())
    }
    want <- as_reference_number(value)
    got <- as.numeric(ours %||% numeric())
    same <- length(got) == length(want) &&
      all(ifelse(is.na(want), is.na(got), !is.na(got) & got == want))
    if (!same) return(difference(path, paste(vr, "number value"), ours, unlist(value)))
    return(no_differences())
  }
  difference(path, "unhandled VR", vr, "")
}

# Text is compared as UTF-8 strings; in a character set other than Latin-1
# and UTF-8 our strings are the stored bytes, so they are compared with the
# reference's raw_hex (trailing padding removed) instead.
compare_text <- function(path, ours, expected, other_charset) {
  theirs <- unlist(expected$value) %||% character()
  if (is.raw(ours)) return(difference(path, "text kept as raw", ours, theirs))
  # Text decoded by read_dicom() matches whatever the character set.
  if (identical(enc2utf8(ours %||% character()), enc2utf8(theirs))) return(no_differences())
  if (other_charset && !is.null(expected$raw_hex)) {
    stored <- hex_bytes(expected$raw_hex)
    while (length(stored) && stored[length(stored)] %in% as.raw(c(0, 32))) stored <- stored[-length(stored)]
    joined <- Reduce(function(a, b) c(a, charToRaw("\\"), b), lapply(ours, charToRaw))
    if (identical(joined, stored)) return(difference(path, "charset left as bytes", ours, theirs))
    return(difference(path, "text bytes", ours, theirs))
  }
  ours <- enc2utf8(ours %||% character())
  theirs <- enc2utf8(theirs)
  if (identical(ours, theirs)) return(no_differences())
  if (identical(theirs, "") && length(ours) == 0) {
    return(difference(path, "empty PN", ours, theirs))
  }
  if (length(theirs) == 0 && all(ours == "")) return(difference(path, "blank text", ours, theirs))
  if (identical(expected$vr, "PN") && identical(sub("=+$", "", ours), theirs)) {
    return(difference(path, "PN trailing =", ours, theirs))
  }
  difference(path, "text value", ours, theirs)
}

hex_bytes <- function(x) {
  as.raw(strtoi(substring(x, seq(1, nchar(x) - 1, 2), seq(2, nchar(x), 2)), 16L))
}

compare_encapsulated <- function(path, ours, theirs) {
  if (!inherits(ours, "dicom_encapsulated")) return(difference(path, "encapsulated", class(ours), "encapsulated"))
  out <- no_differences()
  if (!identical(ours$offsets, as.numeric(unlist(theirs$offsets)) %||% double())) {
    out <- rbind(out, difference(path, "offsets", ours$offsets, unlist(theirs$offsets)))
  }
  lengths <- vapply(ours$fragments, length, numeric(1))
  sums <- vapply(ours$fragments, sha256, character(1))
  if (!identical(lengths, as.numeric(unlist(theirs$fragment_lengths)) %||% numeric()) ||
      !identical(sums, unlist(theirs$fragment_sha256) %||% character())) {
    out <- rbind(out, difference(path, "fragments", lengths, unlist(theirs$fragment_lengths)))
  }
  out
}

compare_element <- function(path, ours, expected, other_charset) {
  out <- no_differences()
  if (!identical(ours$vr, expected$vr)) {
    out <- rbind(out, difference(path, "vr", ours$vr, expected$vr))
  }
  ours_undefined <- isTRUE(attr(ours, "undefined_length"))
  if (!is.null(expected$undefined_length) && ours_undefined != expected$undefined_length) {
    out <- rbind(out, difference(path, "undefined length", ours_undefined, expected$undefined_length))
  }
  if (identical(ours$vr, "SQ")) {
    return(rbind(out, compare_items(path, ours$value, expected, other_charset)))
  }
  rbind(out, compare_value(path, expected$vr, ours$value, expected, other_charset))
}

compare_items <- function(path, ours, expected, other_charset) {
  theirs <- expected$value
  if (!is.list(theirs) || !is.null(names(theirs))) {
    return(difference(path, "sequence expected", class(ours), class(theirs)))
  }
  if (length(ours) != length(theirs)) {
    return(difference(path, "item count", length(ours), length(theirs)))
  }
  out <- no_differences()
  for (i in seq_along(theirs)) {
    out <- rbind(out, compare_dataset(paste0(path, "/", i), ours[[i]], theirs[[i]], other_charset))
  }
  out
}

# Is a Specific Character Set value one whose strings we leave as bytes?
is_other_charset <- function(terms) {
  terms <- terms[!terms %in% c("", "ISO_IR 6", "ISO 2022 IR 6")]
  length(terms) > 0 && !("ISO_IR 192" %in% terms) &&
    !all(terms %in% c("ISO_IR 100", "ISO 2022 IR 100"))
}

compare_dataset <- function(path, ours, theirs, other_charset = FALSE) {
  ours <- ours %||% list()
  tags <- names(ours) %||% character()
  # The reference keeps only the last of repeated tags.
  keep <- !duplicated(tags, fromLast = TRUE)
  out <- no_differences()
  if (!all(keep)) out <- difference(path, "repeated tag", unique(tags[!keep]), "")
  ours <- ours[keep]
  tags <- tags[keep]
  if (!is.null(.subset2(ours, "00080005"))) {
    other_charset <- is_other_charset(as.character(.subset2(ours, "00080005")$value))
  }
  their_tags <- vapply(theirs, function(e) e$tag, character(1))
  for (i in which(!their_tags %in% tags)) {
    kind <- if (startsWith(their_tags[i], "FFFE")) "stray item" else "missing element"
    out <- rbind(out, difference(paste0(path, "/", their_tags[i]), kind, "", their_tags[i]))
  }
  for (tag in setdiff(tags, their_tags)) {
    kind <- if (tag == "7FE00010" && inherits(.subset2(ours, tag)$value, "dicom_encapsulated")) {
      "encapsulated without delimiter"
    } else {
      "extra element"
    }
    out <- rbind(out, difference(paste0(path, "/", tag), kind, tag, ""))
  }
  common <- intersect(their_tags, tags)
  if (!identical(common, intersect(tags, their_tags))) {
    out <- rbind(out, difference(path, "element order", tags, their_tags))
  }
  for (tag in common) {
    out <- rbind(out, compare_element(paste0(path, "/", tag), .subset2(ours, tag),
                                      theirs[[match(tag, their_tags)]], other_charset))
  }
  out
}

compare_reading <- function(result, expected) {
  framing <- expected$framing
  out <- no_differences()
  ours <- list(has_meta = result$has_meta, transfer_syntax = result$transfer_syntax,
               little_endian = result$little_endian, implicit_vr = result$implicit_vr,
               deflated = result$deflated, encapsulated = result$encapsulated)
  for (field in names(ours)) {
    if (!is.null(framing[[field]]) && !identical(ours[[field]], framing[[field]])) {
      out <- rbind(out, difference(field, "framing", ours[[field]], framing[[field]]))
    }
  }
  if (!is.null(expected$meta)) out <- rbind(out, compare_dataset("meta", result$meta, expected$meta))
  if (!is.null(expected$dataset)) out <- rbind(out, compare_dataset("dataset", result$dataset, expected$dataset))
  out
}
