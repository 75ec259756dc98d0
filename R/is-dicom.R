#' Which files are DICOM
#'
#' Tells DICOM files from others by their first bytes only: a 128-byte
#' preamble followed by "DICM" (PS3.10 §7.1), a bare "DICM" prefix, or a
#' data set without a prefix whose first element is of group 0002 or 0008
#' and reads sensibly. These are the files [read_dicom()] reads without
#' `force = TRUE`. Nothing beyond the first 132 bytes is read, so a file
#' that starts well may still fail to read.
#'
#' @param paths Paths of files.
#' @param force If `TRUE`, also count files that start with a plausible
#'   data element of another group (old ACR-NEMA files), which
#'   `read_dicom(force = TRUE)` reads.
#' @return A logical vector, one per path, `FALSE` for paths that are
#'   missing, unreadable or directories.
#' @export
#' @examples
#' files <- c(quarnel_example("CT_small.dcm"), system.file("DESCRIPTION", package = "quarnel"))
#' is_dicom(files)
is_dicom <- function(paths, force = FALSE) {
  if (!is.character(paths)) stop_argument("`paths` must be a character vector of file paths.")
  check_flag(force)
  kinds <- vapply(paths, start_kind_of_file, 0L, USE.NAMES = FALSE)
  kinds %in% if (force) 1:4 else 1:3
}

# The routine's start kind of one file (0 when it cannot be read).
start_kind_of_file <- function(path) {
  size <- if (is.na(path)) NA else file.size(path)
  if (is.na(size) || dir.exists(path) || file.access(path, 4L) != 0L) return(0L)
  head <- readBin(path, "raw", n = min(size, dicom_prefix_bytes))
  dicom_start_kind(head = head, size = size)
}

# A 128-byte preamble and the 4 bytes "DICM".
dicom_prefix_bytes <- 132
