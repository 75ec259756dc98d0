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
  header <- read_stream(file, source, stop_at_pixel_data, force)
  new_dicom(.subset2(header, "parsed"), source, plain_text = .subset2(header, "plain_text"))
}

# The one way files are read: the parse result of a path or raw vector,
# before its text is converted to UTF-8. Every reader of files (read_dicom(),
# folder scans, the writer) goes through here, so that header-only reads and
# deferred pixel data behave alike everywhere.
#
# A file is read from its start in growing pieces until the parser has
# passed the header and reached the Pixel Data element of the data set, so a
# header costs the bytes of the header, whatever the size of the image. The
# value of Pixel Data is not read: the element holds a `dicom_deferred`
# record of where it lies, which `pixel_data_value()` and `dicom_pixels()`
# read when wanted. A raw vector is parsed the same way, and its deferred
# value is a view into the vector, not a copy.
read_parsed <- function(file, source = describe_source(file), stop_at_pixel_data = FALSE,
                        force = FALSE) {
  .subset2(read_stream(file, source, stop_at_pixel_data, force), "parsed")
}

# read_parsed()'s parse result as `parsed`, with `plain_text`: TRUE when the
# parser met no text that the conversion to UTF-8 could change, so that
# read_dicom() skips that pass.
read_stream <- function(file, source, stop_at_pixel_data, force) {
  origin <- pixel_origin(file, source)
  with_read_errors(source, {
    header <- read_header(origin, stop_at_pixel_data, force)
    if (!is.null(header$pixel) && !stop_at_pixel_data) {
      header$parsed <- with_deferred_pixel_data(header, origin, force)
      header$plain_text <- FALSE  # the elements after the pixel data were not looked at
    }
    header
  })
}

# Parse errors become read errors naming the file; the package's own
# errors pass unchanged. A calling handler costs a third of an exiting one
# (tryCatch), which counts on a read of a small header.
with_read_errors <- function(source, expr) {
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, "quarnel_error")) return()
    stop_quarnel(read_error_message(source, conditionMessage(e)), class = "quarnel_read_error", parent = e)
  })
}

read_error_message <- function(source, why) sprintf("Can't read %s: %s.", source, sub("[.]$", "", why))

# The first piece of a file read for its header, and how much each further
# piece multiplies what was read: a header within the first piece costs one
# read, and a long one a few.
header_first_bytes <- 65536
header_growth <- 4

# Where bytes are read from: a file with the size and modification time it
# had when its header was read, or a raw vector.
pixel_origin <- function(file, source) {
  if (is.raw(file)) return(list(bytes = file, size = length(file)))
  if (!is.character(file) || length(file) != 1 || is.na(file)) {
    stop_argument("`file` must be a single path or a raw vector.")
  }
  state <- file_state(path = path.expand(file))
  if (is.na(state$size)) stop_quarnel(sprintf("Can't read %s: no such file.", source), "quarnel_read_error")
  if (state$directory) stop_quarnel(sprintf("Can't read %s: it is a directory.", source), "quarnel_read_error")
  if (!state$readable) stop_quarnel(sprintf("Can't read %s: permission denied.", source), "quarnel_read_error")
  list(path = absolute_path(file), size = state$size, mtime = state$mtime, source = source)
}

# The path made absolute, so that pixel data is found after a change of
# working directory; an absolute path as it is (normalizePath() costs as
# much as the rest of the checks).
absolute_path <- function(path) {
  if (grepl("^(/|[A-Za-z]:[/\\\\])", path)) path else normalizePath(path)
}

# The header parse: `parsed` (the parse result up to the Pixel Data of the
# data set, or of the whole stream when it has none), `pixel` (where the
# Pixel Data lies) and `bytes` (the bytes parsed, the start of the stream).
read_header <- function(origin, stop_at_pixel_data, force) {
  if (!is.null(origin$bytes)) {
    header <- parse_dicom_header(raw = origin$bytes, partial = FALSE,
                                 stop_at_pixel_data = stop_at_pixel_data, force = force, origin = origin)
    header$bytes <- origin$bytes
    return(header)
  }
  con <- file(origin$path, "rb")
  on.exit(close(con))
  bytes <- raw()
  piece <- header_first_bytes
  repeat {
    wanted <- min(piece, origin$size - length(bytes))
    more <- readBin(con, "raw", n = wanted)
    if (length(more) < wanted) stop_changed(origin)
    bytes <- if (length(bytes)) c(bytes, more) else more
    partial <- length(bytes) < origin$size
    header <- parse_dicom_header(raw = bytes, partial = partial,
                                 stop_at_pixel_data = stop_at_pixel_data, force = force, origin = origin)
    if (header$complete) break
    piece <- length(bytes) * (header_growth - 1)
  }
  header$bytes <- bytes
  header
}

# The header parse with its Pixel Data element in place, holding a deferred
# value. Elements after the pixel data (trailing padding, signatures) are
# read too: the bytes before the Pixel Data and those after its value are
# parsed as one stream, which is what the whole file parses to without the
# pixel data.
with_deferred_pixel_data <- function(header, origin, force) {
  parsed <- header$parsed
  location <- header$pixel
  little_endian <- .subset2(parsed, "little_endian")
  undefined <- is.na(location$length)
  value <- if (undefined) {
    locate_fragments(origin, location$value_offset, little_endian)
  } else {
    locate_native(origin, location$value_offset, location$length)
  }
  header_warnings <- .subset2(parsed, "warnings")
  warnings <- c(header_warnings, value$warnings)
  if (value$end < origin$size) {
    before <- header$bytes[seq_len(location$element_offset)]
    after <- origin_bytes(origin, value$end, origin$size - value$end)
    parsed <- parse_dicom_raw(raw = c(before, after), stop_at_pixel_data = FALSE, force = force)
    # The bytes before the Pixel Data give the header's problems again:
    # only those of the elements after it are new.
    again <- .subset2(parsed, "warnings")
    seen <- seq_along(again) <= length(header_warnings)
    warnings <- c(warnings, if (identical(again[seen], header_warnings)) again[!seen] else again)
  }
  dataset <- .subset2(parsed, "dataset")
  at <- length(.subset2(header$parsed, "dataset"))
  element <- pixel_data_element(location$vr, value$deferred, undefined)
  parsed$dataset <- structure(append(unclass(dataset), list("7FE00010" = element), after = at),
                              class = "dicom_dataset")
  parsed$warnings <- warnings
  parsed
}

# A dicom_element as the parser makes it.
pixel_data_element <- function(vr, value, undefined) {
  element <- list(group = 0x7FE0L, element = 0x0010L, vr = vr, value = value)
  if (undefined) attr(element, "undefined_length") <- TRUE
  structure(element, class = "dicom_element")
}

# A native value: its bytes, cut at the end of the file as the parser cuts
# it, and no value at all when it is empty.
locate_native <- function(origin, offset, length) {
  warnings <- character()
  if (offset + length > origin$size) {
    warnings <- "Value of tag 7FE00010 runs past end of file; truncated"
    length <- max(origin$size - offset, 0)
  }
  deferred <- if (length > 0) new_deferred(origin, offset = offset, length = length)
  list(deferred = deferred, end = offset + length, warnings = warnings)
}

# Encapsulated pixel data (PS3.5 §A.4): the items are walked by their 8-byte
# headers; the Basic Offset Table is read, the fragments are not. The walk
# reads and warns as the parser does for data held in memory.
locate_fragments <- function(origin, offset, little_endian) {
  con <- if (!is.null(origin$path)) file(origin$path, "rb")
  on.exit(if (!is.null(con)) close(con))
  warnings <- character()
  position <- offset
  table <- numeric()
  starts <- lengths <- numeric()
  first <- TRUE
  ended <- FALSE  # by its delimiter, a malformed item or a cut fragment
  while (origin$size >= position + 8) {
    item <- origin_bytes(origin, position, 8, con)
    tag <- item_number(item[1:2], little_endian) * 65536 + item_number(item[3:4], little_endian)
    length <- item_number(item[5:8], little_endian)
    position <- position + 8
    ended <- TRUE
    if (tag == sequence_delimitation_tag) break
    if (tag != item_tag || length == undefined_length) {
      warnings <- c(warnings, sprintf("Malformed encapsulated pixel data at tag %s", format_tag(tag)))
      break
    }
    ended <- FALSE
    if (position + length > origin$size) {
      warnings <- c(warnings, "Pixel data fragment runs past end of file; truncated")
      length <- origin$size - position
      ended <- TRUE
    }
    if (first) {
      table <- item_numbers(origin_bytes(origin, position, length - length %% 4, con), little_endian)
    } else {
      starts <- c(starts, position)
      lengths <- c(lengths, length)
    }
    position <- position + length
    first <- FALSE
  }
  if (!ended) {
    warnings <- c(warnings, paste("Encapsulated pixel data ends without its Sequence Delimitation Item;",
                                  "frames after the last fragment read may be missing"))
  }
  list(deferred = new_deferred(origin, offsets = table, starts = starts, lengths = lengths),
       end = position, warnings = warnings)
}

item_tag <- 0xFFFEE000
sequence_delimitation_tag <- 0xFFFEE0DD
undefined_length <- 0xFFFFFFFF

# Unsigned numbers of 2 or 4 bytes.
item_number <- function(bytes, little_endian) {
  weights <- 256^(seq_along(bytes) - 1)
  sum(as.integer(bytes) * if (little_endian) weights else rev(weights))
}

item_numbers <- function(bytes, little_endian) {
  if (!length(bytes)) return(numeric())
  words <- readBin(bytes, "integer", n = length(bytes) %/% 4, size = 4,
                   endian = if (little_endian) "little" else "big")
  words + ifelse(words < 0, 2^32, 0)
}

# Where a pixel data value lies, in its file or raw vector: one byte range
# for native data; the Basic Offset Table and the fragments' byte ranges for
# encapsulated data.
new_deferred <- function(origin, ...) {
  structure(list(origin = origin, ...), class = "dicom_deferred")
}

# `n` bytes at `offset` of the origin, after checking that a file is still
# the one whose header was read.
origin_bytes <- function(origin, offset, n, con = NULL) {
  if (!is.null(origin$bytes)) return(raw_ranges(bytes = origin$bytes, starts = offset, lengths = n)[[1L]])
  if (is.null(con)) {
    check_unchanged(origin)
    con <- file(origin$path, "rb")
    on.exit(close(con))
  }
  seek(con, offset)
  bytes <- readBin(con, "raw", n = n)
  if (length(bytes) < n) stop_changed(origin)
  bytes
}

check_unchanged <- function(origin) {
  if (is.null(origin$path)) return(invisible())
  state <- file_state(path = origin$path)
  if (is.na(state$size) || state$size != origin$size || state$mtime != origin$mtime) stop_changed(origin)
}

stop_changed <- function(origin) {
  why <- if (file.exists(origin$path)) "it changed after its header was read" else "it no longer exists"
  stop_quarnel(sprintf("Can't read the pixel data of %s: %s. Read the file again.", origin$source, why),
               "quarnel_read_error")
}

# The value a deferred record stands for, read now: raw bytes for native
# data, a `dicom_encapsulated` list as the parser makes it.
load_deferred <- function(value) {
  if (!inherits(value, "dicom_deferred")) return(value)
  origin <- .subset2(value, "origin")
  check_unchanged(origin)
  starts <- .subset2(value, "starts")
  if (is.null(starts)) return(origin_bytes(origin, .subset2(value, "offset"), .subset2(value, "length")))
  fragments <- read_ranges(origin, starts, .subset2(value, "lengths"))
  structure(list(offsets = .subset2(value, "offsets"), fragments = fragments), class = "dicom_encapsulated")
}

# The bytes of several ranges of the origin, one raw vector each.
read_ranges <- function(origin, starts, lengths) {
  if (!is.null(origin$bytes)) return(raw_ranges(bytes = origin$bytes, starts = starts, lengths = lengths))
  check_unchanged(origin)
  con <- file(origin$path, "rb")
  on.exit(close(con))
  lapply(seq_along(starts), function(k) origin_bytes(origin, starts[k], lengths[k], con))
}

#' @export
as.character.dicom_deferred <- function(x, ...) {
  starts <- .subset2(x, "starts")
  if (is.null(starts)) return(count_text(.subset2(x, "length"), "byte"))
  sprintf("<encapsulated: %s, %s>", count_text(length(starts), "fragment", brackets = FALSE),
          count_text(sum(.subset2(x, "lengths")), "byte", brackets = FALSE))
}

#' @export
print.dicom_deferred <- function(x, ...) {
  cat(as.character(x), "\n", sep = "")
  invisible(x)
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

new_dicom <- function(parsed, source, plain_text = FALSE) {
  problems <- parsed$warnings
  if (!plain_text) {
    text <- dataset_to_utf8(parsed$dataset)
    parsed$dataset <- text$dataset
    problems <- c(problems, text$problems)
  }
  parsed$warnings <- NULL
  x <- c(parsed, list(problems = problems, source = source))
  oldClass(x) <- "dicom"  # structure() would cost more than the rest of this function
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

describe_source <- function(file) {
  if (is.raw(file)) sprintf("a raw vector of %.0f bytes", length(file)) else sprintf("'%s'", file)
}
