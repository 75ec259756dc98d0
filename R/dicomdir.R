#' Read the index of a DICOM file set (DICOMDIR)
#'
#' Follows the directory records of a DICOMDIR file (PS3.3 F.3) the way
#' their own links lead: from the first record of the root, along each
#' record's next record, and down to its lower level (patient, study,
#' series, then image or other records that name a file). A link that
#' points to no record is a warning, and the records it would have reached
#' are left out; the rest is still read.
#'
#' @param path The DICOMDIR file, or the folder that holds it.
#' @return A data frame, one row per record that references a file, in the
#'   order of the links: `path` (the full path, from the Referenced File ID
#'   and the DICOMDIR's folder), `exists`, `record_type`, `PatientID`,
#'   `PatientName`, `StudyInstanceUID`, `StudyDate` (a `Date`),
#'   `StudyDescription`, `SeriesInstanceUID`, `Modality`, `SeriesNumber`,
#'   `InstanceNumber`, `SOPClassUID`, `SOPInstanceUID` and
#'   `TransferSyntaxUID` (the referenced file's, as the record gives them).
#' @seealso [dicom_scan()] reads the files themselves.
#' @export
#' @examples
#' # A DICOMDIR made by DCMTK's dcmmkdir over one sample image
#' index <- read_dicomdir(system.file("dicomdir", "DICOMDIR", package = "quarnel"))
#' index[, c("PatientID", "Modality", "SeriesNumber", "InstanceNumber")]
#' x <- read_dicom(index$path[[1]])
#' x$SOPInstanceUID == index$SOPInstanceUID[[1]]
read_dicomdir <- function(path) {
  if (!is.character(path) || length(path) != 1 || is.na(path)) stop_argument("`path` must be a single path.")
  if (dir.exists(path)) path <- file.path(path, "DICOMDIR")
  x <- read_dicom(path)
  records <- x[["DirectoryRecordSequence"]]
  if (is.null(records)) {
    stop_quarnel(sprintf("Can't read '%s' as a DICOMDIR: it has no Directory Record Sequence (0004,1220).", path),
                 "quarnel_read_error")
  }
  starts <- record_offsets(readBin(path, "raw", file.size(path)), length(records))
  walk <- walk_records(records, starts, record_number(x[["OffsetOfTheFirstDirectoryRecordOfTheRootDirectoryEntity"]]))
  if (length(walk$dangling)) {
    warn_quarnel(sprintf("%d link%s of '%s' point%s to no directory record (offset %s); the records below %s are left out.",
                         length(walk$dangling), if (length(walk$dangling) == 1) "" else "s", path,
                         if (length(walk$dangling) == 1) "s" else "", paste(utils::head(walk$dangling, 3), collapse = ", "),
                         if (length(walk$dangling) == 1) "it" else "them"))
  }
  dicomdir_frame(walk$rows, dirname(normalizePath(path)))
}

# The byte offset in the file of each record of the Directory Record
# Sequence, counted from the first byte of the file as the records' links
# count (PS3.10 §8.5): each item starts where the previous one ends.
record_offsets <- function(bytes, n) {
  tag <- as.raw(c(0x04, 0x00, 0x20, 0x12))
  at <- grepRaw(tag, bytes, fixed = TRUE)
  if (!length(at) || n == 0) return(numeric())
  explicit <- identical(rawToChar(bytes[at + 4:5]), "SQ")
  pos <- at + if (explicit) 12 else 8
  starts <- numeric(n)
  u32 <- function(p) sum(as.double(as.integer(bytes[p:(p + 3)])) * 256^(0:3))
  item <- as.raw(c(0xFE, 0xFF, 0x00, 0xE0))
  item_end <- as.raw(c(0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0))
  for (r in seq_len(n)) {
    if (pos + 7 > length(bytes) || !identical(bytes[pos:(pos + 3)], item)) return(starts[seq_len(r - 1)])
    starts[r] <- pos - 1
    length <- u32(pos + 4)
    if (length != 0xFFFFFFFF) {
      pos <- pos + 8 + length
    } else {
      # An item of undefined length ends at its delimiter followed by the
      # next item or the end of the sequence.
      ends <- grepRaw(item_end, bytes, offset = pos + 8, fixed = TRUE, all = TRUE)
      following <- vapply(ends, function(e) {
        next_tag <- bytes[e + 8:11]
        identical(next_tag, item) || identical(next_tag, as.raw(c(0xFE, 0xFF, 0xDD, 0xE0)))
      }, TRUE)
      if (!any(following)) return(starts[seq_len(r)])
      pos <- ends[following][1] + 8
    }
  }
  starts
}

# Follows the links from `first`: each record's next record, and its lower
# level with what it adds to the context (patient, study, series). Returns
# the rows of records that reference a file and the offsets that pointed
# to no record. Every record is visited at most once, so a loop of links
# ends.
walk_records <- function(records, starts, first) {
  rows <- list()
  dangling <- numeric()
  visited <- logical(length(records))
  pending <- list(list(offset = first, context = list()))
  while (length(pending)) {
    job <- pending[[length(pending)]]
    pending[[length(pending)]] <- NULL
    offset <- job$offset
    level <- list()
    while (!is.na(offset) && offset != 0) {
      index <- match(offset, starts)
      if (is.na(index)) {
        dangling <- c(dangling, offset)
        break
      }
      if (visited[index]) break
      visited[index] <- TRUE
      record <- records[[index]]
      context <- c(record_context(record), job$context)
      context <- context[!duplicated(names(context))]
      file_id <- record[["ReferencedFileID"]]
      if (length(file_id)) rows[[length(rows) + 1]] <- c(context, record_file(record, file_id))
      lower <- record_number(record[["OffsetOfReferencedLowerLevelDirectoryEntity"]])
      if (!is.na(lower) && lower != 0) level[[length(level) + 1]] <- list(offset = lower, context = context)
      offset <- record_number(record[["OffsetOfTheNextDirectoryRecord"]])
    }
    # Lower levels are walked in the order of their records.
    pending <- c(pending, rev(level))
  }
  list(rows = rows, dangling = dangling)
}

record_number <- function(v) if (is.numeric(v) && length(v)) as.double(v[[1]]) else NA_real_
record_text <- function(v) if (is.character(v) && length(v)) trimws(v[[1]]) else NA_character_

# What a patient, study or series record passes down to the records below.
record_context <- function(record) {
  type <- record_text(record[["DirectoryRecordType"]])
  switch(type %||% "",
    PATIENT = list(PatientID = record_text(record[["PatientID"]]),
                   PatientName = record_text(record[["PatientName"]])),
    STUDY = list(StudyInstanceUID = record_text(record[["StudyInstanceUID"]]),
                 StudyDate = record_text(record[["StudyDate"]]),
                 StudyDescription = record_text(record[["StudyDescription"]])),
    SERIES = list(SeriesInstanceUID = record_text(record[["SeriesInstanceUID"]]),
                  Modality = record_text(record[["Modality"]]),
                  SeriesNumber = record_number(record[["SeriesNumber"]])),
    list()
  )
}

record_file <- function(record, file_id) {
  list(file_id = paste(trimws(file_id), collapse = "/"),
       record_type = record_text(record[["DirectoryRecordType"]]),
       InstanceNumber = record_number(record[["InstanceNumber"]]),
       SOPClassUID = record_text(record[["ReferencedSOPClassUIDInFile"]]),
       SOPInstanceUID = record_text(record[["ReferencedSOPInstanceUIDInFile"]]),
       TransferSyntaxUID = record_text(record[["ReferencedTransferSyntaxUIDInFile"]]))
}

dicomdir_frame <- function(rows, folder) {
  column <- function(name, missing = NA_character_) {
    vapply(rows, function(r) r[[name]] %||% missing, missing)
  }
  file_id <- column("file_id")
  path <- if (length(file_id)) file.path(folder, file_id) else character()
  data.frame(
    path = path, exists = file.exists(path), record_type = column("record_type"),
    PatientID = column("PatientID"), PatientName = column("PatientName"),
    StudyInstanceUID = column("StudyInstanceUID"), StudyDate = dicom_date(column("StudyDate")),
    StudyDescription = column("StudyDescription"), SeriesInstanceUID = column("SeriesInstanceUID"),
    Modality = column("Modality"), SeriesNumber = as.integer(column("SeriesNumber", NA_real_)),
    InstanceNumber = as.integer(column("InstanceNumber", NA_real_)), SOPClassUID = column("SOPClassUID"),
    SOPInstanceUID = column("SOPInstanceUID"), TransferSyntaxUID = column("TransferSyntaxUID"),
    stringsAsFactors = FALSE
  )
}
