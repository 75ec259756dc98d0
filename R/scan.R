#' Scan folders of DICOM files
#'
#' Reads the header of every file under `path` (files, folders or a mix)
#' and returns one row per file with the attributes needed to sort files
#' into patients, studies, series and volumes. Only headers are read:
#' reading stops at the pixel data. A file that cannot be read is a row with
#' its error, never an abort.
#'
#' The files are read through [future.apply::future_lapply()] in chunks, so
#' [future::plan()] decides where: in this session by default, in
#' background sessions with `plan(multisession)`, or on the machines of a
#' cluster (`plan(cluster)`, future.batchtools). The result is the same,
#' row for row, whatever the plan. Progress is reported through progressr:
#' wrap the call in [progressr::with_progress()] or call
#' [progressr::handlers()]`(global = TRUE)` to see it.
#'
#' @param path Paths of files or folders.
#' @param recursive If `TRUE`, files in sub-folders are scanned too.
#' @param fields More attributes to add as columns, by keyword
#'   (`"StudyDescription"`) or tag (`"(0018,0087)"`, `"00180087"`); the
#'   column is named as given.
#' @param chunk_size Files per chunk of work; by default about four chunks
#'   per worker, at most 1000 files each.
#' @return A data frame of class `dicom_scan`, one row per file, in the
#'   order of `path` (files of a folder sorted by name), with the columns
#'   `path`, `is_dicom` (`FALSE` for a file that is not DICOM), `error` (why
#'   the file could not be read, `NA` when it could), `problems` (what was
#'   wrong in a file that could still be read, as [dicom_problems()] gives
#'   it, joined by "; "), `TransferSyntaxUID`,
#'   and one column per attribute of [scan_fields]: numbers are integer or
#'   double columns, dates `Date` columns, multi-valued numbers (positions,
#'   orientations, spacings) list columns, and missing values `NA` (`NULL`
#'   in list columns).
#' @seealso [dicom_series()] groups the rows into series.
#' @export
#' @examples
#' scan <- dicom_scan(system.file("extdata", package = "quarnel"))
#' scan[, c("path", "Modality", "Rows", "Columns", "NumberOfFrames")]
#' scan$PixelSpacing
dicom_scan <- function(path, recursive = TRUE, fields = NULL, chunk_size = NULL) {
  check_flag(recursive)
  files <- scan_paths(path, recursive)
  columns <- scan_columns(fields)
  rows <- map_files(files, scan_file, tags = columns$key, chunk_size = chunk_size)
  scan_frame(files, rows, columns)
}

#' @rdname dicom_scan
#' @format `scan_fields`: the keywords of the attributes every scan reads.
#' @export
scan_fields <- c("SOPClassUID", "SOPInstanceUID", "PatientID", "StudyInstanceUID", "StudyDate",
                 "SeriesInstanceUID", "SeriesNumber", "SeriesDescription", "FrameOfReferenceUID",
                 "Modality", "AcquisitionNumber", "InstanceNumber", "ImagePositionPatient",
                 "ImageOrientationPatient", "PixelSpacing", "SliceThickness", "Rows", "Columns",
                 "NumberOfFrames")

# The files under `path`: files as given, folders listed (sorted by name).
scan_paths <- function(path, recursive) {
  if (!is.character(path) || !length(path) || anyNA(path)) {
    stop_argument("`path` must be paths of files or folders.")
  }
  missing <- !file.exists(path)
  if (any(missing)) {
    stop_argument(sprintf("`path` names no file or folder: '%s'.", path[missing][[1]]))
  }
  listed <- lapply(path, function(p) {
    if (!dir.exists(p)) return(p)
    files <- list.files(p, recursive = recursive, full.names = TRUE, all.files = TRUE, no.. = TRUE)
    sort(files[!dir.exists(files)], method = "radix")
  })
  unlist(listed, use.names = FALSE) %||% character()
}

# One row per column: its name, element key ("00200032") and type.
scan_columns <- function(fields) {
  if (!is.null(fields) && (!is.character(fields) || anyNA(fields))) {
    stop_argument("`fields` must be keywords or tags of attributes.")
  }
  names <- unique(c(scan_fields, fields))
  key <- vapply(names, function(field) {
    tryCatch(tag_key(field), error = function(e) {
      stop_argument(sprintf("`fields` holds \"%s\", which is neither a keyword nor a tag.", field))
    })
  }, "", USE.NAMES = FALSE)
  entry <- dict_lookup_tags(strtoi(key, 16L))
  data.frame(name = names, key = key, type = column_type(entry$vr, entry$vm), stringsAsFactors = FALSE)
}

# How the values of a VR and value multiplicity become a column: integer,
# double, Date, text, or a list of numeric vectors.
column_type <- function(vr, vm) {
  vr[is.na(vr)] <- "UN"
  single <- !is.na(vm) & vm == "1"
  type <- ifelse(vr %in% c("IS", "US", "SS", "UL", "SL"), "integer",
          ifelse(vr %in% c("DS", "FL", "FD", "SV", "UV"), "double",
          ifelse(vr == "DA", "date", "text")))
  ifelse(type %in% c("integer", "double") & !single, "numbers", type)
}

# The header values of one file, in the order of `tags`; NULL where absent.
# A file that cannot be read gives its error and whether it starts like
# DICOM at all.
scan_file <- function(path, tags) {
  parsed <- tryCatch(read_parsed(path, stop_at_pixel_data = TRUE), quarnel_read_error = function(e) e)
  if (inherits(parsed, "error")) {
    return(list(error = conditionMessage(parsed), is_dicom = is_dicom(path)))
  }
  dataset <- .subset2(parsed, "dataset")
  meta <- .subset2(parsed, "meta")
  values <- lapply(tags, function(tag) {
    .subset2(.subset2(if (startsWith(tag, "0002")) meta else dataset, tag), "value")
  })
  list(values = values, transfer_syntax = .subset2(parsed, "transfer_syntax"),
       problems = .subset2(parsed, "warnings"))
}

scan_frame <- function(files, rows, columns) {
  failed <- vapply(rows, function(r) inherits(r, "error") || !is.null(.subset2(r, "error")), TRUE)
  error <- rep(NA_character_, length(rows))
  error[failed] <- vapply(rows[failed], function(r) {
    if (inherits(r, "error")) conditionMessage(r) else .subset2(r, "error")
  }, "")
  is_dicom <- !failed
  is_dicom[failed] <- vapply(rows[failed], function(r) isTRUE(.subset2(r, "is_dicom")), TRUE)
  transfer_syntax <- vapply(rows, function(r) .subset2(r, "transfer_syntax") %||% NA_character_, "")
  transfer_syntax[!nzchar(transfer_syntax)] <- NA_character_
  values <- lapply(rows, function(r) if (inherits(r, "error")) NULL else .subset2(r, "values"))
  problems <- vapply(rows, function(r) {
    p <- if (!inherits(r, "error")) .subset2(r, "problems")
    if (length(p)) paste(p, collapse = "; ") else NA_character_
  }, "")
  out <- list(path = files, is_dicom = is_dicom, error = error, problems = problems,
              TransferSyntaxUID = transfer_syntax)
  for (j in seq_len(nrow(columns))) {
    out[[columns$name[j]]] <- scan_column(lapply(values, .subset2, j), columns$type[j])
  }
  structure(out, class = c("dicom_scan", "data.frame"), row.names = .set_row_names(length(files)))
}

scan_column <- function(values, type) {
  first <- function(v, missing, as) {
    if (length(v) && !is.list(v) && !is.na(v[[1]])) as(v[[1]]) else missing
  }
  switch(type,
    integer = vapply(values, function(v) if (is.numeric(v)) first(v, NA_integer_, as.integer) else NA_integer_, 0L),
    double = vapply(values, function(v) if (is.numeric(v)) first(v, NA_real_, as.double) else NA_real_, 0),
    numbers = lapply(values, function(v) if (is.numeric(v) && length(v)) as.double(v) else NULL),
    date = parse_da(vapply(values, function(v) first(v, NA_character_, as.character), "")),
    text = vapply(values, function(v) {
      if (is.character(v) && length(v)) paste(trimws(v), collapse = "\\") else NA_character_
    }, "")
  )
}

# DA values (PS3.5 §6.2): YYYYMMDD, or the old YYYY.MM.DD.
parse_da <- function(text) {
  as.Date(gsub(".", "", trimws(text), fixed = TRUE), format = "%Y%m%d")
}

#' @export
print.dicom_scan <- function(x, ...) {
  n_failed <- sum(!is.na(x$error %||% NA))
  cat(sprintf("<dicom_scan> %s, %d not read\n", count_text(nrow(x), "file", brackets = FALSE), n_failed))
  shown <- intersect(c("path", "Modality", "SeriesNumber", "InstanceNumber", "Rows", "Columns", "error"), names(x))
  print(utils::head(as.data.frame(unclass(x)[shown], stringsAsFactors = FALSE), 10), ...)
  if (nrow(x) > 10) cat(sprintf("... and %d more rows.\n", nrow(x) - 10))
  invisible(x)
}
