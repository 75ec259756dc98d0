#' DICOM data as data frames
#'
#' `as.data.frame()` of an object read by [read_dicom()] gives the long form:
#' one row per element, in file order, with the elements of sequence items
#' right after their sequence. `as.data.frame()` of a sequence gives the
#' wide form: one row per item and a column per attribute, the natural table
#' of the ROIs of a structure set, the frames of an enhanced multi-frame
#' image or the measurements of a report; a single item (a data set) gives
#' one row.
#'
#' The `typed` column of the long form and the columns of the wide form hold
#' values as R values:
#' * numbers (US, SS, UL, SL, FL, FD, DS, IS, UV, SV) as numbers;
#' * text as UTF-8 character strings, in both forms; person names (PN) and
#'   ages (AS) stay text: [dicom_person_name()] and [dicom_age()] read them;
#' * dates (DA) as `Date`, times (TM) as `difftime` seconds since midnight,
#'   date-times (DT) as `POSIXct` in UTC, read as [dicom_date()],
#'   [dicom_time()] and [dicom_datetime()] read them; a value that does not
#'   parse is `NA` (its text is still in `value`);
#' * binary values (OB, OW, UN, ...) as raw vectors;
#' * `NULL` for sequences (their elements are the rows that follow), pixel
#'   data (never loaded here: [dicom_pixels()] decodes it) and empty values.
#'
#' In the wide form a column is a plain vector when every item has at most
#' one value there (`NA` where an item lacks it or holds it empty), and a
#' list column otherwise (multiple values such as ImagePositionPatient, or
#' binary data). A nested sequence that holds at most one item in every item
#' is flattened one level: the attributes of its item become columns named
#' `"<Sequence>.<Keyword>"` (so the per-frame functional groups of an
#' enhanced image give one row per frame with
#' `PlanePositionSequence.ImagePositionPatient` and so on). Other nested
#' sequences stay as a list column of sequences, which `as.data.frame()`
#' turns into tables in their turn. Columns are named by keyword, or by
#' their tag's eight hexadecimal digits when they have none (private tags).
#'
#' @param x An object read by [read_dicom()]; for the wide form a sequence
#'   (`dicom_sequence`, as `x$ROIContourSequence` gives) or one item of a
#'   sequence (`dicom_dataset`).
#' @param row.names,optional Not used.
#' @param nested If `FALSE`, only the elements of the top level.
#' @param meta If `TRUE`, the file meta information elements come first.
#' @param flatten If `FALSE`, nested sequences stay list columns.
#' @param ... Not used.
#' @return The long form: a data frame with the columns `path` (tags and item
#'   numbers from the top level, as in `"00081140/1/00081150"`, the form
#'   [dicom_value()] takes), `depth` (0 at the top level), `tag` (eight
#'   hexadecimal digits), `keyword`, `name`, `vr`, `value` (the value as
#'   text; multiple values joined with backslashes, binary data, sequences
#'   and fragments described) and `typed` (a list of the values as R values,
#'   see above). The wide form: a data frame with one row per item.
#' @name dicom-data-frame
#' @export
#' @examples
#' x <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
#' df <- as.data.frame(x)
#' head(df[, c("path", "keyword", "vr", "value")])
#' df$typed[df$keyword == "StudyDate"]
#' df[df$depth > 0, c("path", "keyword", "value")]
#'
#' # one row per item; the nested code sequence flattened into columns
#' as.data.frame(x$SourceImageSequence)
as.data.frame.dicom <- function(x, row.names = NULL, optional = FALSE, ..., nested = TRUE, meta = FALSE) {
  check_flag(nested)
  check_flag(meta)
  rows <- walk_elements(.subset2(x, "dataset"), items = FALSE, max_depth = if (nested) Inf else 0)
  if (meta) rows <- Map(c, walk_elements(.subset2(x, "meta"), items = FALSE), rows)
  info <- dict_lookup_tags(tags = rows$tag)
  offset <- if ("DT" %in% rows$vr) utc_offset_minutes(x[["TimezoneOffsetFromUTC"]]) else 0
  new_data_frame(list(path = rows$path, depth = rows$depth, tag = rows$name,
                      keyword = info$keyword, name = info$name, vr = rows$vr, value = rows$value,
                      typed = typed_values(rows$object, rows$vr, offset, rows$type)))
}

#' @rdname dicom-data-frame
#' @export
as.data.frame.dicom_sequence <- function(x, row.names = NULL, optional = FALSE, ..., flatten = TRUE) {
  check_flag(flatten)
  items_table(unclass(x), flatten)
}

#' @rdname dicom-data-frame
#' @export
as.data.frame.dicom_dataset <- function(x, row.names = NULL, optional = FALSE, ..., flatten = TRUE) {
  check_flag(flatten)
  items_table(list(x), flatten)
}

# The values of elements as R values (see the help above), converted per VR
# on whole vectors.
typed_values <- function(values, vrs, utc_offset = 0, type = vapply(values, typeof, "")) {
  # Sequences, fragments and pixel data left on disk.
  values[type == "list"] <- list(NULL)
  for (vr in intersect(names(typed_readers), vrs)) {
    at <- which(vrs == vr & type == "character")
    if (!length(at)) next
    flat <- unlist(values[at], use.names = FALSE)
    values[at] <- regroup(typed_readers[[vr]](flat, utc_offset), lengths(values[at]))
  }
  values
}

# Text VRs read into R classes, each a function of the texts and the
# file's offset from UTC in minutes.
typed_readers <- list(
  DA = function(text, utc_offset) dicom_date(text),
  TM = function(text, utc_offset) dicom_time(text),
  DT = function(text, utc_offset) datetime_values(text, utc_offset)
)

# One row per item (a plain list of dicom_dataset), one column per
# attribute, in tag order.
items_table <- function(items, flatten) {
  n <- length(items)
  level <- level_fields(items)
  # An attribute repeated within an item counts once, the first.
  first <- !duplicated(level$owner * 2^32 + level$tags)
  keys <- unique(level$names[first])
  keys <- keys[order(level$tags[first][match(keys, level$names[first])])]
  members <- split(which(first), factor(level$names[first], levels = keys))
  names <- column_names(keys)
  columns <- list()
  for (k in seq_along(keys)) {
    at <- members[[k]]
    vr <- level$vrs[at[1L]]
    name <- names[k]
    rows <- level$owner[at]
    values <- level$values[at]
    if (vr == "SQ") {
      columns <- c(columns, sequence_columns(values, rows, n, name, flatten))
    } else {
      columns[[name]] <- typed_column(values, rows, n, vr)
    }
  }
  new_data_frame(columns, n)
}

# A column of `n` rows holding `values` at `rows`: a vector when each value
# is one number or text, else a list. Date-times are read as UTC: an item
# table does not know the file's offset.
typed_column <- function(values, rows, n, vr) {
  type <- vapply(values, typeof, "")
  counts <- lengths(values)
  present <- counts == 1L
  kinds <- unique(type[present])
  numbers <- all(kinds %in% c("double", "integer"))
  if (all(counts <= 1L) && (numbers || identical(kinds, "character"))) {
    # Every value empty: NA of the type the VR's values have.
    if (!length(kinds)) numbers <- vr %in% vr_rules$vr[vr_rules$kind == "number"]
    out <- rep(if (numbers) NA_integer_ else NA_character_, n)
    out[rows[present]] <- unlist(values[present], use.names = FALSE)
    reader <- typed_readers[[vr]]
    if (is.character(out) && !is.null(reader)) out <- reader(out, 0)
    return(out)
  }
  out <- vector("list", n)
  out[rows] <- typed_values(values, rep.int(vr, length(values)), 0, type)
  out
}

# The columns of a nested sequence: its item's attributes as columns of
# their own when no item holds more than one, else one list column of the
# sequences.
sequence_columns <- function(values, rows, n, name, flatten) {
  counts <- item_counts(values)
  if (flatten && all(counts <= 1L) && any(counts == 1L)) {
    held <- counts == 1L
    inner <- items_table(lapply(values[held], .subset2, 1L), flatten = FALSE)
    where <- match(seq_len(n), rows[held])
    columns <- lapply(inner, function(column) column[where])
    return(stats::setNames(columns, paste0(name, ".", names(inner))))
  }
  out <- vector("list", n)
  out[rows] <- values
  stats::setNames(list(out), name)
}

# Keywords of tag names ("00100010"), or the names themselves for tags
# without a keyword.
column_names <- function(keys) {
  keywords <- key_keywords(keys)
  ifelse(nzchar(keywords), keywords, keys)
}

# A data frame of equal-length columns (lists allowed) without the checks
# and conversions of data.frame().
new_data_frame <- function(columns, n = length(columns[[1L]])) {
  structure(columns, names = names(columns) %||% character(), class = "data.frame",
            row.names = .set_row_names(n))
}
