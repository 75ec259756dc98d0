#' Scan folders of DICOM files
#'
#' Reads the header of every file under `path` (files, folders or a mix)
#' and returns one row per file with the attributes needed to sort files
#' into patients, studies, series and volumes. Only headers are read:
#' reading stops at the pixel data, and a file that does not start like
#' DICOM is dismissed from its first bytes. A file that cannot be read is a
#' row with its error, never an abort. Text is in UTF-8, converted from the
#' file's Specific Character Set as [read_dicom()] converts it.
#'
#' @section Parallel work:
#' The files are read through [future.apply::future_lapply()] in chunks,
#' one per worker, so [future::plan()] decides where: in this session by
#' default, in background sessions with `plan(multisession)`, or on the
#' machines of a cluster (`plan(cluster)`, future.batchtools). The result
#' is the same, row for row, whatever the plan. Progress is reported
#' through progressr: wrap the call in [progressr::with_progress()] or call
#' [progressr::handlers()]`(global = TRUE)` to see it.
#'
#' Before `plan(multisession)` or `plan(cluster)`, set
#' `options(socketOptions = "no-delay")`:
#' ```
#' options(socketOptions = "no-delay")
#' future::plan(future::multisession, workers = 2)
#' scan <- dicom_scan("archive")
#' ```
#' The background sessions talk to this one over sockets. parallelly makes
#' the workers' ends send at once, but this session's ends follow that
#' option when `plan()` opens them, and without it every call waits about
#' 40 ms on delayed acknowledgements (two futures that do nothing took
#' ~65 ms instead of ~15 ms on our test machine). Set after `plan()`, the
#' option changes nothing until the next `plan()`. quarnel never sets it:
#' it is yours, and it touches every socket the session opens; it says once
#' a session when it is unset under such a plan. If you hold your own
#' cluster, also say
#' `plan(cluster, workers = cl, gc = FALSE)`, or each call collects garbage
#' in the workers.
#'
#' Even then each call pays a few tens of milliseconds to start its
#' futures one by one and to take in their results, and this session binds
#' the results: a few hundred headers (about 15 ms on one core) are read
#' faster with `plan(sequential)`, and two workers pay off from a few
#' thousand files or for work heavier than a header scan, such as
#' [dicom_deidentify_files()].
#'
#' @param path Paths of files or folders.
#' @param recursive If `TRUE`, files in sub-folders are scanned too.
#' @param fields More attributes to add as columns, by keyword
#'   (`"StudyDescription"`) or tag (`"(0018,0087)"`, `"00180087"`); the
#'   column is named as given.
#' @param chunk_size Files per chunk of work; by default one chunk per
#'   worker of the plan, at most 10,000 files each (1000 in this session).
#' @return A data frame of class `dicom_scan`, one row per file, in the
#'   order of `path` (files of a folder sorted by name), with the columns
#'   `path`, `is_dicom` (`FALSE` for a file that is not DICOM), `error` (why
#'   the file could not be read, `NA` when it could), `problems` (what was
#'   wrong in a file that could still be read, as [dicom_problems()] gives
#'   it, joined by "; "), `TransferSyntaxUID`,
#'   and one column per attribute of [scan_fields]: numbers are integer or
#'   double columns, dates `Date` columns, multi-valued numbers (positions,
#'   orientations, spacings) list columns, text values with their items
#'   joined by a backslash, and missing values `NA` (`NULL` in list
#'   columns).
#' @seealso [dicom_series()] groups the rows into series.
#' @export
#' @examples
#' scan <- dicom_scan(system.file("extdata", package = "quarnel"))
#' scan[, c("path", "Modality", "Rows", "Columns", "NumberOfFrames")]
#' scan$PixelSpacing
dicom_scan <- function(path, recursive = TRUE, fields = NULL, chunk_size = NULL) {
  check_flag(recursive)
  check_scan_paths(path)
  columns <- scan_columns(fields)
  # Packing the text costs more than it saves when nothing is sent.
  pack <- !inherits(future::plan(), "sequential")
  if (length(path) >= checked_where_scanned) {
    # Many given paths are nearly always files: each chunk checks its own
    # where it scans them, so the caller does not stat them one by one
    # (serially, ~3 us each here, far more on a network file system)
    # before any worker starts. A folder or a missing path among them
    # sends the scan back to the caller's check, which lists the folders
    # (the chunks' scans are then lost: a rare case for so many paths).
    chunks <- map_files(path, scan_files, columns = columns, given = TRUE, pack = pack, chunk_size = chunk_size,
                        per_chunk = TRUE)
    if (!any(vapply(chunks, is.null, NA))) return(scan_frame(path, chunks, columns))
  }
  files <- scan_paths(path, recursive)
  chunks <- map_files(files, scan_files, columns = columns, pack = pack, chunk_size = chunk_size, per_chunk = TRUE)
  scan_frame(files, chunks, columns)
}

# From this many given paths on, they are checked where they are scanned:
# below it, the caller's stats cost less than a round trip to the workers.
checked_where_scanned <- 1000

#' @rdname dicom_scan
#' @format `scan_fields`: the keywords of the attributes every scan reads.
#' @export
scan_fields <- c("SOPClassUID", "SOPInstanceUID", "PatientID", "StudyInstanceUID", "StudyDate",
                 "SeriesInstanceUID", "SeriesNumber", "SeriesDescription", "FrameOfReferenceUID",
                 "Modality", "AcquisitionNumber", "InstanceNumber", "ImagePositionPatient",
                 "ImageOrientationPatient", "PixelSpacing", "SliceThickness", "Rows", "Columns",
                 "NumberOfFrames")

check_scan_paths <- function(path) {
  if (!is.character(path) || !length(path) || anyNA(path)) {
    stop_argument("`path` must be paths of files or folders.")
  }
}

# Whether each path is a folder: one stat per path, NA for a missing one.
path_is_folder <- function(path) file.info(path, extra_cols = FALSE)$isdir

# The scan of a chunk of files as it goes back to the caller, with `pack`
# its text packed (see pack_scan()). For `given` paths, NULL when one of them is a folder or
# missing: the scan opens each path anyway and makes a folder or a missing
# path a row with its read error, so only those rows are looked at again (a
# stat of every path cost ~3 us a file, a tenth of its scan).
scan_files <- function(paths, columns, given = FALSE, pack = TRUE) {
  scan <- scan_chunk(paths, columns)
  if (given) {
    folder <- path_is_folder(paths[!is.na(scan$error)])
    if (anyNA(folder) || any(folder)) return(NULL)
  }
  if (pack) pack_scan(scan) else scan
}

# A chunk's text columns (UIDs, dates, the transfer syntax, errors) as
# their distinct values and each row's index into them, where values
# repeat. A series repeats most of its text in every row, and R writes,
# sends and reads back every string in full: 1.7 MB for 5000 rows rather
# than 1 MB, and taking in the results was most of what two workers lost
# to one core (bench/scan.R). scan_frame() binds either form.
pack_scan <- function(scan) {
  pack <- function(x) {
    if (!is.character(x)) return(x)
    levels <- unique(x)
    if (2 * length(levels) > length(x)) x else list(levels = levels, index = match(x, levels))
  }
  scan[scan_text_columns] <- lapply(scan[scan_text_columns], pack)
  scan$values <- lapply(scan$values, pack)
  scan
}

scan_text_columns <- c("error", "problems", "TransferSyntaxUID")

# The files under `path`: files as given, folders listed (sorted by name).
scan_paths <- function(path, recursive) {
  folder <- path_is_folder(path)
  missing <- is.na(folder)
  if (any(missing)) {
    stop_argument(sprintf("`path` names no file or folder: '%s'.", path[missing][[1]]))
  }
  if (!any(folder)) return(path)
  listed <- as.list(path)
  listed[folder] <- lapply(path[folder], list_folder_files, recursive = recursive)
  unlist(listed, use.names = FALSE) %||% character()
}

# A recursive listing leaves sub-folders out by itself; a flat one lists
# them, so only it needs to tell them from files.
list_folder_files <- function(folder, recursive) {
  files <- list.files(folder, recursive = recursive, full.names = TRUE, all.files = TRUE, no.. = TRUE)
  if (!recursive) files <- files[!dir.exists(files)]
  sort(files, method = "radix")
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
  entry <- dict_lookup_tags(tags = strtoi(key, 16L))
  data.frame(name = names, key = key, type = column_type(entry$vr, entry$vm), stringsAsFactors = FALSE)
}

# How the values of a VR and value multiplicity become a column: integer,
# double, Date, text, or a list of numeric vectors.
column_type <- function(vr, vm) {
  vr[is.na(vr)] <- "UN"
  # "US or SS": the values are numbers either way.
  vr <- sub(" or .*", "", vr)
  single <- !is.na(vm) & vm == "1"
  type <- ifelse(vr %in% c("IS", "US", "SS", "UL", "SL"), "integer",
          ifelse(vr %in% c("DS", "FL", "FD", "SV", "UV"), "double",
          ifelse(vr == "DA", "date", "text")))
  ifelse(type %in% c("integer", "double") & !single, "numbers", type)
}

# The scan of one chunk of files as compact columns (see scan_headers()):
# headers are parsed in C++ and only the scan's attributes become R values;
# the files that path leaves (unreadable ones, text to convert to UTF-8) are
# read by scan_file(). With `direct = FALSE` every file is read by
# scan_file(), the plain way through read_parsed(), which the direct path
# must equal.
scan_chunk <- function(paths, columns, direct = TRUE) {
  scan <- scan_headers(paths = paths, tags = tag_numbers(columns$key, "fields"), types = columns$type,
                       read_file = function(path) scan_file(path, columns$key), direct = direct)
  own <- scan$read_error
  scan$error[own] <- read_error_message(describe_source(paths[own]), scan$error[own])
  scan$read_error <- NULL
  scan
}

# The header values of one file, in the order of `tags` (NULL where
# absent), with text in UTF-8 as read_dicom() gives it. A file that cannot
# be read gives its error and whether it starts like DICOM at all.
scan_file <- function(path, tags) {
  tryCatch({
    parsed <- tryCatch(read_parsed(path, stop_at_pixel_data = TRUE), quarnel_read_error = function(e) e)
    if (inherits(parsed, "error")) {
      return(list(error = conditionMessage(parsed), is_dicom = is_dicom(path)))
    }
    text <- dataset_to_utf8(.subset2(parsed, "dataset"))
    meta <- .subset2(parsed, "meta")
    values <- lapply(tags, function(tag) {
      .subset2(.subset2(if (startsWith(tag, "0002")) meta else text$dataset, tag), "value")
    })
    list(values = values, transfer_syntax = .subset2(parsed, "transfer_syntax"),
         problems = c(.subset2(parsed, "warnings"), text$problems))
  }, error = function(e) list(error = conditionMessage(e), is_dicom = FALSE))
}

# The data frame of chunks of columns (packed or not), bound once.
scan_frame <- function(files, chunks, columns) {
  if (!length(chunks)) chunks <- list(scan_chunk(character(), columns))
  bind <- function(get) do.call(c, lapply(chunks, get))
  out <- list(path = files, is_dicom = bind(function(k) k$is_dicom))
  for (name in scan_text_columns) out[[name]] <- bind_text(lapply(chunks, `[[`, name))
  for (j in seq_len(nrow(columns))) {
    get <- function(k) k$values[[j]]
    out[[columns$name[j]]] <- switch(columns$type[j], text = bind_text(lapply(chunks, get)),
                                     date = bind_text(lapply(chunks, get), dicom_date), bind(get))
  }
  structure(out, class = c("dicom_scan", "data.frame"), row.names = .set_row_names(length(files)))
}

# One text column from the chunks' parts, packed (pack_scan()) or plain,
# with `parse` applied once to each distinct value.
bind_text <- function(parts, parse = identity) {
  packed <- lapply(parts, function(part) if (is.list(part)) part else list(levels = part, index = seq_along(part)))
  levels <- lapply(packed, `[[`, "levels")
  offsets <- cumsum(c(0L, lengths(levels)))[seq_along(packed)]
  index <- unlist(Map(function(part, offset) part$index + offset, packed, offsets), use.names = FALSE)
  parse(unlist(levels, use.names = FALSE) %||% character())[index %||% integer()]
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
