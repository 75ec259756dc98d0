#' Read a DICOM file
#'
#' Reads a DICOM file (a Part 10 file with preamble and "DICM" prefix, a
#' stream with a bare "DICM" prefix, or a bare data set) in any of the
#' standard encodings: implicit or explicit VR little endian, explicit VR big
#' endian and deflated. Compressed pixel data is kept as its fragments until
#' [dicom_pixels()] decodes it.
#'
#' Problems that do not stop the reading (a value cut short by the end of the
#' file, an unknown VR code, a value that is not a valid number, ...) are
#' collected; `read_dicom()` gives one warning of class `quarnel_warning`
#' with their count and the first few, and [dicom_problems()] returns all of
#' them.
#'
#' Text values are returned in UTF-8, converted from the character set that
#' Specific Character Set (0008,0005) names, in nested items too.
#'
#' @param file Path to a DICOM file, or a raw vector holding one.
#' @param stop_at_pixel_data If `TRUE`, stop reading at the Pixel Data
#'   element (7FE0,0010): faster when only the header is wanted.
#' @param force If `TRUE`, read a file that has no "DICM" prefix and does
#'   not start with the groups a DICOM data set starts with (old ACR-NEMA
#'   files, for example). Bytes that do not start with a data element at
#'   all are refused even so; [is_dicom()] tells such files apart.
#' @return An object of class `dicom`: a list with the file meta information
#'   (`meta`), the data set (`dataset`), the transfer syntax and encoding
#'   flags, and the problems met. Get values with `x[["PatientName"]]`,
#'   `x$PatientName`, `x[["00100010"]]` or `x[["(0010,0010)"]]`; see
#'   [dicom_element()], [dicom_tree()], [as.data.frame.dicom()] and
#'   [dicom_pixels()].
#' @export
#' @examples
#' ct <- read_dicom(quarnel_example("CT_small.dcm"))
#' ct
#' ct$PatientName
#' ct[["(0028,0010)"]]
#'
#' # only the header
#' read_dicom(quarnel_example("CT_small.dcm"), stop_at_pixel_data = TRUE)
read_dicom <- function(file, stop_at_pixel_data = FALSE, force = FALSE) {
  check_flag(stop_at_pixel_data)
  check_flag(force)
  source <- describe_source(file)
  new_dicom(read_parsed(file, source, stop_at_pixel_data, force), source)
}

# The one way files are read: the parse result of a path or raw vector,
# before its text is converted to UTF-8. Every reader of files (read_dicom(),
# folder scans, the writer) goes through here, so that header-only reads and
# deferred pixel data behave alike everywhere.
read_parsed <- function(file, source = describe_source(file), stop_at_pixel_data = FALSE,
                        force = FALSE) {
  bytes <- read_bytes(file)
  tryCatch(
    parse_dicom_raw(bytes, stop_at_pixel_data, force),
    error = function(e) stop_quarnel(sprintf("Can't read %s: %s", source, conditionMessage(e)),
                                     class = "quarnel_read_error", parent = e)
  )
}

#' Problems met while reading a DICOM file
#'
#' @param x An object read by [read_dicom()].
#' @return A character vector with one text per problem, in the order in
#'   which they were met; empty when there were none.
#' @export
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' dicom_problems(x)
dicom_problems <- function(x) {
  check_dicom(x)
  .subset2(x, "problems")
}

#' Paths of the sample DICOM files that come with quarnel
#'
#' The samples are small real files from public test data (see the file
#' `COPYRIGHTS` of the installed package, `system.file("COPYRIGHTS", package = "quarnel")`): a CT slice, a multi-frame MR
#' series, an RLE Lossless MR image and a JPEG Baseline image.
#'
#' @param file Name of a sample file; `NULL` lists them all.
#' @return The full path of the file, or the names of all samples.
#' @export
#' @examples
#' quarnel_example()
#' quarnel_example("CT_small.dcm")
quarnel_example <- function(file = NULL) {
  dir <- system.file("extdata", package = "quarnel")
  if (is.null(file)) return(list.files(dir))
  path <- file.path(dir, file)
  if (length(file) != 1 || !file.exists(path)) {
    stop_argument(sprintf("`file` names no sample file (\"%s\"); the samples are: %s.",
                          paste(file, collapse = ", "), paste(list.files(dir), collapse = ", ")))
  }
  path
}

new_dicom <- function(parsed, source) {
  text <- dataset_to_utf8(parsed$dataset)
  parsed$dataset <- text$dataset
  problems <- c(parsed$warnings, text$problems)
  parsed$warnings <- NULL
  x <- structure(c(parsed, list(problems = problems, source = source)), class = "dicom")
  if (length(problems)) warn_problems(problems, source)
  x
}

warn_problems <- function(problems, source, shown = 3) {
  n <- length(problems)
  listed <- paste0("* ", utils::head(problems, shown), collapse = "\n")
  more <- if (n > shown) sprintf("\n... and %d more.", n - shown) else ""
  message <- sprintf("%d problem%s while reading %s:\n%s%s\nSee dicom_problems() for all of them.",
                     n, if (n == 1) "" else "s", source, listed, more)
  warning(structure(class = c("quarnel_warning", "warning", "condition"),
                    list(message = message, call = NULL, problems = problems)))
}

read_bytes <- function(file) {
  if (is.raw(file)) return(file)
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    stop_argument("`file` must be a single path or a raw vector.")
  }
  size <- file.size(file)
  if (is.na(size)) stop_quarnel(sprintf("Can't read '%s': no such file.", file), "quarnel_read_error")
  if (dir.exists(file)) stop_quarnel(sprintf("Can't read '%s': it is a directory.", file), "quarnel_read_error")
  if (file.access(file, 4L) != 0L) stop_quarnel(sprintf("Can't read '%s': permission denied.", file), "quarnel_read_error")
  readBin(file, "raw", n = size)
}

describe_source <- function(file) {
  if (is.raw(file)) sprintf("a raw vector of %.0f bytes", length(file)) else sprintf("'%s'", file)
}
