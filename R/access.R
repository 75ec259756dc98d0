#' Get values and elements of a DICOM data set
#'
#' `x[["PatientName"]]`, `x$PatientName`, `x[["00100010"]]` and
#' `x[["(0010,0010)"]]` return the value of an element: a character, integer
#' or double vector, a raw vector for binary data, or the items of a
#' sequence, which are data sets that can be indexed the same way.
#' `x[c("PatientName", "Rows")]` keeps the elements named, as a data set.
#' `dicom_element()` returns the whole element (group, element, VR and value,
#' with the attribute `undefined_length` when the length was undefined).
#'
#' Elements of the file meta information (group 0002) are found in the meta
#' group; all others in the data set, at its top level ([dicom_value()]
#' reaches into sequence items). An unknown keyword is an error. A repeated
#' tag gives its first element.
#'
#' @section Absent and empty elements: `$` and `[[` give `NULL` both for an
#'   element the data set does not hold and for one that is present with an
#'   empty value (DICOM's Type 2 elements, such as an empty Patient's Name):
#'   code that only wants a value need not tell them apart. Where the
#'   difference matters, use `dicom_element()`: it gives `NULL` for an
#'   absent element and the element, whose `value` is `NULL`, for an empty
#'   one.
#'
#' @section Numbers as indices: A `dicom` object is a list of its parts
#'   (`meta`, `dataset`, `transfer_syntax`, `problems`, ...; see
#'   [read_dicom()]), and a number indexes those parts as it would in any
#'   list: `x[[1]]` is the part `names(x)[1]`, and `length(x)`, `lapply()`,
#'   `str()` and RStudio's environment pane all see the same parts. Keywords
#'   and tags always reach elements; for the element at a position in the
#'   data set, write `x$dataset[[k]]`. In a data set (`x$dataset`, or an
#'   item of a sequence) a number is the position of an element.
#'
#' @param x An object read by [read_dicom()], or a data set (an item of a
#'   sequence).
#' @param i,name,tag A keyword (`"PatientName"`) or a tag as text
#'   (`"(0010,0010)"`, `"00100010"`); for `dicom_element()` also a number
#'   (group * 65536 + element). For `[[` and `[` on a `dicom` object a
#'   number is a position among its parts (see below); on a data set, a
#'   position among its elements. `[` takes several keywords or tags.
#' @param pattern Used by the completion of `x$` in RStudio and the R
#'   console.
#' @param ... Not used.
#' @return `$` and `[[`: the value of the element, or `NULL`.
#'   `dicom_element()`: the element, or `NULL`. `[` with keywords or tags: a
#'   data set holding the elements found, in the order asked (absent ones
#'   are left out).
#' @name dicom-access
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' x$PatientName
#' x[["(0028,0030)"]]                      # Pixel Spacing
#' x[["TransferSyntaxUID"]]                # from the meta group
#' x[c("PatientName", "Rows", "Columns")]  # a data set of three elements
#'
#' # absent and empty: both NULL through $, told apart by dicom_element()
#' x$AccessionNumber
#' dicom_element(x, "AccessionNumber")     # present, empty value
#' dicom_element(x, "PatientAge")          # absent: NULL
#'
#' # items of a sequence are data sets
#' items <- x$OtherPatientIDsSequence
#' length(items)
#' items[[2]]$PatientID
#' dicom_element(items[[2]], "TypeOfPatientID")
NULL

#' @rdname dicom-access
#' @export
`[[.dicom` <- function(x, i, ...) {
  if (is.numeric(i)) return(.subset2(x, i))
  field_or_value(x, check_index(i), "i")
}

#' @rdname dicom-access
#' @export
`$.dicom` <- function(x, name) field_or_value(x, name, "name")

#' @rdname dicom-access
#' @export
`[[.dicom_dataset` <- function(x, i, ...) {
  if (is.numeric(i)) return(.subset2(x, i))
  element_value(find_element(x, check_index(i), "i"))
}

#' @rdname dicom-access
#' @export
`$.dicom_dataset` <- function(x, name) element_value(find_element(x, name, "name"))

#' @rdname dicom-access
#' @export
`[.dicom` <- function(x, i) {
  if (!is.character(i)) return(unclass(x)[i])
  found <- lapply(i, function(tag) find_element(x, tag, "i"))
  keep <- !vapply(found, is.null, NA)
  structure(found[keep], names = vapply(found[keep], function(e) format_tag(element_tag(e)), ""),
            class = "dicom_dataset")
}

#' @rdname dicom-access
#' @importFrom utils .DollarNames
#' @export
.DollarNames.dicom <- function(x, pattern = "") {
  keywords <- present_keywords(c(names(.subset2(x, "meta")), names(.subset2(x, "dataset"))))
  grep(pattern, c(keywords, names(x)), value = TRUE)
}

#' @rdname dicom-access
#' @export
.DollarNames.dicom_dataset <- function(x, pattern = "") {
  grep(pattern, present_keywords(names(x)), value = TRUE)
}

# The keywords of element names ("00100010"), once each, private and
# unknown tags left out.
present_keywords <- function(keys) {
  keywords <- key_keywords(keys)
  unique(keywords[nzchar(keywords)])
}

# `[[` takes one keyword or tag; a vector is most likely meant for `[`.
check_index <- function(i) {
  if (length(i) != 1) {
    stop_argument(sprintf("`i` must be a single keyword or tag, not %d of them; x[c(...)] keeps several elements.",
                          length(i)))
  }
  i
}

# The object's own fields (dataset, meta, transfer_syntax, ...) come first;
# no DICOM keyword is spelt like them.
field_or_value <- function(x, name, arg = "name") {
  if (name %in% names(x)) return(.subset2(x, name))
  element_value(find_element(x, name, arg))
}

#' @rdname dicom-access
#' @export
dicom_element <- function(x, tag) {
  if (!inherits(x, c("dicom", "dicom_dataset"))) {
    stop_argument(sprintf("`x` must be a DICOM object from read_dicom() or a data set, not %s.", class(x)[1]))
  }
  find_element(x, tag)
}

element_value <- function(element) {
  if (is.null(element)) NULL else load_deferred(.subset2(element, "value"))
}

# The first element with the tag, looked up by name: names are the tags'
# eight hexadecimal digits.
find_element <- function(x, tag, arg = "tag") {
  key <- tag_key(tag, arg)
  elements <- if (inherits(x, "dicom")) .subset2(x, if (startsWith(key, "0002")) "meta" else "dataset") else x
  .subset2(elements, key)
}

# Element names ("00100010") of tags given as keywords, tag texts or
# numbers. Texts are remembered: values are read by the same few keywords
# over and over, and this keeps each look-up to one hash probe.
tag_key <- function(tag, arg = "tag") {
  if (length(tag) != 1 || is.na(tag)) stop_argument(sprintf("`%s` must be a single keyword, tag text or number.", arg))
  remembered <- is.character(tag) && nzchar(tag)
  key <- if (remembered) tag_key_cache[[tag]]
  if (is.null(key)) {
    key <- format_tag(tag_numbers(tag, arg))
    if (remembered) assign(tag, key, envir = tag_key_cache)
  }
  key
}

tag_key_cache <- new.env(parent = emptyenv())

#' @rdname dicom-access
#' @export
`[.dicom_dataset` <- function(x, i) {
  if (is.character(i)) i <- intersect(vapply(i, tag_key, "", arg = "i", USE.NAMES = FALSE), names(x))
  structure(unclass(x)[i], class = "dicom_dataset")
}
