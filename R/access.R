#' Get values and elements of a DICOM data set
#'
#' `x[["PatientName"]]`, `x$PatientName`, `x[["00100010"]]` and
#' `x[["(0010,0010)"]]` return the value of an element: a character, integer
#' or double vector, a raw vector for binary data, or the items of a
#' sequence, which are data sets that can be indexed the same way.
#' `dicom_element()` returns the whole element (group, element, VR and value,
#' with the attribute `undefined_length` when the length was undefined).
#'
#' Elements of the file meta information (group 0002) are found in the meta
#' group; all others in the data set, at its top level. An absent element
#' gives `NULL`; an unknown keyword is an error. A repeated tag gives its
#' first element.
#'
#' @param x An object read by [read_dicom()], or a data set (an item of a
#'   sequence).
#' @param i,name,tag A keyword (`"PatientName"`) or a tag as text
#'   (`"(0010,0010)"`, `"00100010"`); for `dicom_element()` also a number
#'   (group * 65536 + element). For `[[`, a number is a position in the data
#'   set, as for any list, and gives the element at that position.
#' @param ... Not used.
#' @details `[` keeps a data set a data set: `x$dataset[1:10]` is the first ten
#'   elements.
#' @return The value of the element, or `NULL`; for `dicom_element()` the
#'   element.
#' @name dicom-access
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' x$PatientName
#' x[["(0028,0030)"]]                      # Pixel Spacing
#' x[["TransferSyntaxUID"]]                # from the meta group
#' items <- x$ReferencedImageSequence
#' length(items)
#' items[[1]]$ReferencedSOPInstanceUID
#' dicom_element(x, "Rows")
NULL

#' @rdname dicom-access
#' @export
`[[.dicom` <- function(x, i, ...) {
  if (is.numeric(i)) return(.subset2(.subset2(x, "dataset"), i))
  field_or_value(x, i)
}

#' @rdname dicom-access
#' @export
`$.dicom` <- function(x, name) field_or_value(x, name)

#' @rdname dicom-access
#' @export
`[[.dicom_dataset` <- function(x, i, ...) {
  if (is.numeric(i)) return(.subset2(x, i))
  element_value(find_element(x, i))
}

#' @rdname dicom-access
#' @export
`$.dicom_dataset` <- function(x, name) element_value(find_element(x, name))

# The object's own fields (dataset, meta, transfer_syntax, ...) come first;
# no DICOM keyword is spelt like them.
field_or_value <- function(x, name) {
  if (name %in% names(x)) return(.subset2(x, name))
  element_value(find_element(x, name))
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
find_element <- function(x, tag) {
  key <- tag_key(tag)
  elements <- if (inherits(x, "dicom")) .subset2(x, if (startsWith(key, "0002")) "meta" else "dataset") else x
  .subset2(elements, key)
}

# Element names ("00100010") of tags given as keywords, tag texts or
# numbers. Texts are remembered: values are read by the same few keywords
# over and over, and this keeps each look-up to one hash probe.
tag_key <- function(tag) {
  if (length(tag) != 1 || is.na(tag)) stop_argument("A tag must be a single keyword, tag text or number.")
  remembered <- is.character(tag) && nzchar(tag)
  key <- if (remembered) tag_key_cache[[tag]]
  if (is.null(key)) {
    key <- format_tag(dicom_tag_number(tag))
    if (remembered) assign(tag, key, envir = tag_key_cache)
  }
  key
}

tag_key_cache <- new.env(parent = emptyenv())

#' @rdname dicom-access
#' @export
`[.dicom_dataset` <- function(x, i) {
  structure(unclass(x)[i], class = "dicom_dataset")
}
