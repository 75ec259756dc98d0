#' Print, format and summarise DICOM objects
#'
#' `print()` shows the source, the transfer syntax, the number of elements
#' and the first `max_n` lines of the element listing: tag, keyword (or
#' name), VR and a short preview of the value, with the elements of sequence
#' items indented under their item. `dicom_tree()` prints the whole listing,
#' file meta information included. `format()` returns the lines `print()`
#' shows; `summary()` gives the essentials of the study and image.
#'
#' @param x,object An object read by [read_dicom()] (or, for `print()` and
#'   `dicom_tree()`, a data set, sequence or element of one).
#' @param max_n Most lines of the element listing to show.
#' @param width Width of the lines, in characters.
#' @param max_depth Deepest level of sequence items to show; 0 shows only
#'   the top level.
#' @param ... Not used.
#' @return `print()` and `dicom_tree()` return `x` invisibly; `format()` a
#'   character vector; `summary()` an object of class `summary.dicom`.
#' @name dicom-print
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' x
#' print(x, max_n = 5)
#' summary(x)
#' dicom_tree(x, max_depth = 0)
NULL

#' @rdname dicom-print
#' @export
format.dicom <- function(x, max_n = 20, width = getOption("width"), ...) {
  dataset <- .subset2(x, "dataset")
  listing <- bounded_listing(dataset, max_n, width, "; dicom_tree() shows them all")
  c(
    sprintf("<dicom> %s", .subset2(x, "source")),
    sprintf("Transfer syntax: %s", transfer_syntax_label(.subset2(x, "transfer_syntax"))),
    sprintf("File meta information: %s; data set: %s (%s at the top level)",
            count_text(length(.subset2(x, "meta")), "element", brackets = FALSE),
            count_text(listing$total, "element", brackets = FALSE),
            format(length(dataset), big.mark = ",")),
    listing$lines,
    problems_line(.subset2(x, "problems"))
  )
}

#' @rdname dicom-print
#' @export
print.dicom <- function(x, max_n = 20, width = getOption("width"), ...) {
  cat(format(x, max_n = max_n, width = width), sep = "\n")
  invisible(x)
}

#' @rdname dicom-print
#' @export
dicom_tree <- function(x, max_depth = Inf, width = getOption("width")) {
  if (inherits(x, "dicom")) {
    cat(format(x, max_n = 0, width = width)[1:2], sep = "\n")
    cat("-- File meta information\n")
    cat(format_rows(walk_elements(.subset2(x, "meta")), width), sep = "\n")
    cat("-- Data set\n")
    cat(format_rows(walk_elements(.subset2(x, "dataset"), max_depth = max_depth), width), sep = "\n")
    cat(problems_line(.subset2(x, "problems")), sep = "\n")
  } else if (inherits(x, "dicom_sequence")) {
    cat(format_sequence(x, max_n = Inf, width = width, max_depth = max_depth), sep = "\n")
  } else {
    cat(format_rows(walk_elements(as_dataset(x), max_depth = max_depth), width), sep = "\n")
  }
  invisible(x)
}

#' @rdname dicom-print
#' @export
print.dicom_dataset <- function(x, max_n = 20, width = getOption("width"), ...) {
  listing <- bounded_listing(x, max_n, width)
  cat(sprintf("<dicom_dataset> %s\n", count_text(listing$total, "element", brackets = FALSE)))
  cat(listing$lines, sep = "\n")
  invisible(x)
}

# The first `max_n` rows of a data set's listing, a line counting the
# elements left out, and the count of all its elements, nested included.
bounded_listing <- function(dataset, max_n, width, hint = "") {
  rows <- walk_elements(dataset, limit = max_n)
  total <- count_elements(dataset)
  rest <- total - sum(rows$kind == "element")
  list(lines = c(format_rows(rows, width),
                 if (rest > 0) sprintf("# ... and %s more elements%s", format(rest, big.mark = ","), hint)),
       total = total)
}

#' @rdname dicom-print
#' @export
print.dicom_sequence <- function(x, max_n = 20, width = getOption("width"), ...) {
  cat(sprintf("<dicom_sequence> %s\n", count_text(length(x), "item", brackets = FALSE)))
  cat(format_sequence(x, max_n = max_n, width = width), sep = "\n")
  invisible(x)
}

#' @rdname dicom-print
#' @export
print.dicom_element <- function(x, ...) {
  tag <- element_tag(x)
  undefined <- isTRUE(attr(x, "undefined_length"))
  cat(sprintf("<dicom_element> %s %s %s%s\n", format_tag_parens(tag), tag_labels(tag), .subset2(x, "vr"),
              if (undefined) " (undefined length)" else ""))
  value <- .subset2(x, "value")
  if (inherits(value, c("dicom_sequence", "dicom_encapsulated")) || is.raw(value) || is.null(value)) {
    cat(value_text(value), "\n", sep = "")
  } else {
    print(value)
  }
  invisible(x)
}

#' @rdname dicom-print
#' @param max.level Deepest level of nesting `str()` shows; by default the
#'   parts of the object and not the elements inside them.
#' @importFrom utils str
#' @export
str.dicom <- function(object, max.level = 1, ...) {
  cat(sprintf("<dicom> %s: %s in the data set, %s of file meta information\n",
              .subset2(object, "source"),
              count_text(length(.subset2(object, "dataset")), "element", brackets = FALSE),
              count_text(length(.subset2(object, "meta")), "element", brackets = FALSE)))
  utils::str(unclass(object), max.level = max.level, give.attr = FALSE, ...)
}

#' @rdname dicom-print
#' @export
summary.dicom <- function(object, ...) {
  image <- image_attributes(object, required = FALSE)
  structure(list(
    source = .subset2(object, "source"),
    transfer_syntax = transfer_syntax_label(.subset2(object, "transfer_syntax")),
    sop_class = first_text(object[["SOPClassUID"]]),
    modality = first_text(object[["Modality"]]),
    patient = summary_name(object),
    age = dicom_age(object, "PatientAge")[1],
    study_date = dicom_date(object, "StudyDate")[1],
    description = first_text(object[["SeriesDescription"]]),
    image = image,
    elements = count_elements(.subset2(object, "dataset")),
    problems = length(.subset2(object, "problems"))
  ), class = "summary.dicom")
}

#' @export
print.summary.dicom <- function(x, ...) {
  field <- function(label, value) if (!is.na(value) && nzchar(value)) cat(sprintf("%-16s%s\n", label, value))
  cat(sprintf("<dicom> %s\n", x$source))
  field("Transfer syntax", x$transfer_syntax)
  field("Modality", x$modality)
  field("Patient", x$patient)
  field("Age", if (!is.na(x$age)) sprintf("%s years", format(round(x$age, 2))) else NA)
  field("Study date", format(x$study_date))
  field("Series", x$description)
  if (!is.null(x$image)) {
    im <- x$image
    field("Image", sprintf("%d x %d, %s, %s, %d-bit (%d stored)%s", im$rows, im$columns,
                           count_text(im$frames, "frame", brackets = FALSE),
                           im$photometric, im$bits_allocated, im$bits_stored,
                           if (im$pixel_representation == 1) ", signed" else ""))
  }
  field("Elements", format(x$elements, big.mark = ","))
  field("Problems", if (x$problems) sprintf("%d (dicom_problems())", x$problems) else "none")
  invisible(x)
}

# "Family, Given" from the alphabetic group of Patient's Name.
summary_name <- function(object) {
  name <- dicom_person_name(object, "PatientName")
  if (!nrow(name)) return(NA_character_)
  parts <- c(name$family[1], trimws(paste(name$prefix[1], name$given[1], name$middle[1], name$suffix[1])))
  paste(parts[nzchar(parts)], collapse = ", ")
}

problems_line <- function(problems) {
  if (length(problems)) sprintf("! %s while reading; see dicom_problems()", count_text(length(problems), "problem", brackets = FALSE))
}

# All elements of a data set, nested ones included.
count_elements <- function(dataset) {
  n <- length(dataset)
  for (k in seq_along(dataset)) {
    value <- .subset2(.subset2(dataset, k), "value")
    if (inherits(value, "dicom_sequence")) {
      for (j in seq_along(value)) n <- n + count_elements(.subset2(value, j))
    }
  }
  n
}

# An element listed like a one-element data set.
as_dataset <- function(x) {
  if (inherits(x, "dicom_dataset")) return(x)
  if (inherits(x, "dicom_element")) return(structure(list(x), names = format_tag(element_tag(x)), class = "dicom_dataset"))
  stop_argument("`x` must be a DICOM object, data set, sequence or element.")
}

# Each item's heading and its elements, one level in.
format_sequence <- function(x, max_n, width, max_depth = Inf) {
  lines <- character()
  for (j in seq_along(x)) {
    if (length(lines) >= max_n) {
      lines <- c(lines, sprintf("# ... %s more", count_text(length(x) - j + 1L, "item", brackets = FALSE)))
      break
    }
    rows <- walk_elements(.subset2(x, j), limit = max_n - length(lines), max_depth = max_depth)
    lines <- c(lines, sprintf("Item %d", j), paste0("    ", format_rows(rows, width - 4L)))
  }
  lines
}

first_text <- function(value) {
  if (is.null(value) || !length(value) || is.raw(value) || is.list(value)) return(NA_character_)
  as.character(value[[1]])
}
