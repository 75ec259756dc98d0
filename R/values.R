#' Values as R values: dates, times, names, ages and nested paths
#'
#' DICOM keeps dates, times, person names and ages as text. These functions
#' give them as R values:
#' * `dicom_date()`: a `Date` from a DA value ("20240131"; the old form
#'   "2024.01.31" of ACR-NEMA files is read too);
#' * `dicom_time()`: seconds since midnight, as a `difftime`, from a TM value
#'   ("101500.25", "1015", and the old form "10:15:00");
#' * `dicom_datetime()`: a `POSIXct` in UTC from a DT value, or from a DA
#'   value and the TM value named by `time`. The offset from UTC is the
#'   value's own suffix ("&+0100") or else the file's Timezone Offset From
#'   UTC (0008,0201); without either the time is taken as UTC.
#' * `dicom_person_name()`: a PN value split into its component groups
#'   (alphabetic, ideographic, phonetic, separated by "=") and components
#'   (family, given, middle, prefix, suffix, separated by "^"), PS3.5 §6.2.1;
#' * `dicom_age()`: an AS value ("045Y", "006M", "003W", "010D") in years.
#'
#' `dicom_value()` reads a value anywhere in the tree by a path: keywords or
#' tags joined by ".", each sequence followed by its item number in
#' brackets, as in `"SourceImageSequence[1].PurposeOfReferenceCodeSequence[1].CodeMeaning"`,
#' or in the form of the `path` column of [as.data.frame.dicom()]
#' (`"00082112/1/0040A170/1/00080104"`).
#'
#' Values that do not parse become `NA`; a value with several items gives
#' one result per item.
#'
#' @param x An object read by [read_dicom()] or a data set (item); for the
#'   typed readers also a character vector of values as stored.
#' @param tag The keyword or tag of the element to read.
#' @param time For `dicom_datetime()` from a date: the keyword or tag of the
#'   time that goes with it (StudyDate with StudyTime, and so on).
#' @param path A path, see above.
#' @return `dicom_date()`: a `Date` vector; `dicom_time()`: a `difftime` in
#'   seconds; `dicom_datetime()`: a `POSIXct` vector in UTC;
#'   `dicom_person_name()`: a data frame with one row per name and group;
#'   `dicom_age()`: a double vector of years; `dicom_value()`: the value, or
#'   `NULL` when some step of the path is absent.
#' @name dicom-values
#' @examples
#' x <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
#' dicom_date(x, "StudyDate")
#' dicom_time(x, "StudyTime")
#' dicom_datetime(x, "StudyDate", time = "StudyTime")
#' dicom_age(x, "PatientAge")
#' dicom_person_name(x, "ReferringPhysicianName")
#' dicom_value(x, "SourceImageSequence[1].PurposeOfReferenceCodeSequence[1].CodeMeaning")
#'
#' # values given as text
#' dicom_date(c("20240131", "1997.04.24", "2024"))
#' dicom_datetime("20240131101500.5+0100")
#' dicom_person_name("Yamada^Tarou=\u5c71\u7530^\u592a\u90ce")
NULL

#' @rdname dicom-values
#' @export
dicom_date <- function(x, tag = NULL) {
  # ACR-NEMA wrote dates as "yyyy.mm.dd": the reader drops dots and dashes.
  structure(date_days(text = value_text_of(x, tag)), class = "Date")
}

#' @rdname dicom-values
#' @export
dicom_time <- function(x, tag = NULL) {
  structure(time_seconds(text = value_text_of(x, tag)), class = "difftime", units = "secs")
}

#' @rdname dicom-values
#' @export
dicom_datetime <- function(x, tag = NULL, time = NULL) {
  text <- trim_text(value_text_of(x, tag))
  if (!is.null(time)) {
    clock <- value_text_of(x, time)
    text <- paste0(gsub("[.-]", "", text), gsub(":", "", trim_text(clock[seq_along(text)] %|NA|% "")))
  }
  file_offset <- if (inherits(x, c("dicom", "dicom_dataset"))) utc_offset_minutes(x[["TimezoneOffsetFromUTC"]]) else 0
  datetime_values(text, file_offset)
}

# POSIXct in UTC of DT texts, YYYY[MM[DD[HH[MM[SS[.F{1,6}]]]]]][&ZZXX]
# (PS3.5 §6.2); a text without its own offset is `file_offset` minutes east
# of UTC.
datetime_values <- function(text, file_offset = 0) {
  parts <- match_parts(trim_text(text),
                       "^([0-9]{4})([0-9]{2})?([0-9]{2})?([0-9]{6}(\\.[0-9]+)?|[0-9]{2,4})?([+-][0-9]{4})?$")
  or_01 <- function(p) ifelse(nzchar(p), p, "01")
  day <- date_days(text = paste0(parts[, 1], or_01(parts[, 2]), or_01(parts[, 3])))
  clock <- ifelse(nzchar(parts[, 4]), time_seconds(text = parts[, 4]), 0)
  offset <- ifelse(nzchar(parts[, 6]), utc_offsets(parts[, 6]), file_offset)
  seconds <- day * 86400 + clock - offset * 60
  as.POSIXct(seconds, origin = "1970-01-01", tz = "UTC")
}

# The groups of `pattern` matched in each of `text`, as a character matrix
# with a column per group ("" for an optional group that did not take
# part); rows of NA where the text does not match. One perl regexpr() call
# gives every group's place in every text.
match_parts <- function(text, pattern) {
  found <- regexpr(pattern, text, perl = TRUE)
  start <- attr(found, "capture.start")
  end <- start + attr(found, "capture.length") - 1L
  out <- matrix(substring(rep.int(text, ncol(start)), start, end), nrow = length(text), ncol = ncol(start))
  out[is.na(found) | found < 0L, ] <- NA_character_
  out
}

#' @rdname dicom-values
#' @export
dicom_person_name <- function(x, tag = NULL) {
  text <- value_text_of(x, tag)
  # The appended delimiters keep empty trailing parts (strsplit drops them);
  # rep() keeps no values as no values, which paste0() alone would not.
  groups <- strsplit(paste0(text, rep("=", length(text))), "=", fixed = TRUE)
  n_groups <- pmin(lengths(groups), 3L)
  name <- rep(seq_along(text), n_groups)
  group_text <- unlist(Map(function(g, k) g[seq_len(k)], groups, n_groups), use.names = FALSE)
  group_text <- as.character(group_text)
  components <- strsplit(paste0(group_text, rep("^^^^^", length(group_text))), "^", fixed = TRUE)
  part <- function(k) vapply(components, `[`, "", k)
  data.frame(name = name, group = c("alphabetic", "ideographic", "phonetic")[sequence(n_groups)],
             family = part(1), given = part(2), middle = part(3), prefix = part(4), suffix = part(5),
             stringsAsFactors = FALSE)
}

#' @rdname dicom-values
#' @export
dicom_age <- function(x, tag = NULL) {
  parts <- match_parts(trim_text(value_text_of(x, tag)), "^([0-9]{3})([DWMY])$")
  as.numeric(parts[, 1]) / unname(c(D = 365.25, W = 365.25 / 7, M = 12, Y = 1)[parts[, 2]])
}

#' @rdname dicom-values
#' @export
dicom_value <- function(x, path) {
  if (!inherits(x, c("dicom", "dicom_dataset"))) {
    stop_argument(sprintf("`x` must be a DICOM object from read_dicom() or a data set, not %s.", class(x)[1]))
  }
  steps <- path_steps(path)
  node <- x
  for (k in seq_along(steps$items)) {
    items <- element_value(find_element(node, steps$tags[k], "path"))
    if (!inherits(items, "dicom_sequence") || steps$items[k] > length(items)) return(NULL)
    node <- items[[steps$items[k]]]
  }
  element_value(find_element(node, steps$tags[length(steps$tags)], "path"))
}

# The tags of a path and the item number taken after each but the last.
path_steps <- function(path) {
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    stop_argument("`path` must be a single path such as \"SourceImageSequence[1].CodeMeaning\".")
  }
  if (grepl("/", path, fixed = TRUE)) {
    parts <- strsplit(path, "/", fixed = TRUE)[[1]]
    tags <- parts[c(TRUE, FALSE)]
    items <- parts[c(FALSE, TRUE)]
  } else {
    parts <- strsplit(path, ".", fixed = TRUE)[[1]]
    m <- regmatches(parts, regexec("^([^[]+)(\\[([0-9]+)\\])?$", parts))
    ok <- lengths(m) > 0
    tags <- vapply(m[ok], `[`, "", 2)
    items <- vapply(m[ok], `[`, "", 4)
    if (!all(ok) || nzchar(items[length(items)])) items <- NA
    else items <- items[-length(items)]
  }
  items <- suppressWarnings(as.integer(items))
  if (length(items) != length(tags) - 1 || anyNA(items) || any(items < 1)) {
    stop_argument(sprintf(paste("`path` must be keywords or tags joined by \".\", each sequence followed by",
                                "its item number from 1 in brackets, not \"%s\"."), path))
  }
  list(tags = tags, items = items)
}

# The text of a value: `x` itself when it is text, else the value of `tag`
# in the object or data set `x`.
value_text_of <- function(x, tag) {
  if (is.character(x) && is.null(tag)) return(x)
  if (!inherits(x, c("dicom", "dicom_dataset"))) {
    stop_argument(sprintf("`x` must be a DICOM object, a data set or text values, not %s.", class(x)[1]))
  }
  if (is.null(tag)) stop_argument("`tag` must name the element to read.")
  value <- element_value(find_element(x, tag, "tag"))
  if (is.null(value)) return(character())
  if (!is.character(value)) stop_argument(sprintf("`tag` names a value that is not text (%s).", class(value)[1]))
  value
}

# Minutes east of UTC of the first of `text`, "+hhmm" / "-hhmm"; 0 when
# absent or unreadable.
utc_offset_minutes <- function(text) {
  text <- if (is.character(text) && length(text)) text[[1]] else ""
  utc_offsets(text) %|NA|% 0
}

# Minutes east of UTC of "+hhmm" / "-hhmm" texts; NA where unreadable.
utc_offsets <- function(text) {
  parts <- match_parts(trim_text(text), "^([+-])([0-9]{2})([0-9]{2})$")
  ifelse(parts[, 1] == "-", -1, 1) * (as.numeric(parts[, 2]) * 60 + as.numeric(parts[, 3]))
}

`%|NA|%` <- function(a, b) ifelse(is.na(a), b, a)

# trimws(), without its two passes of regular expressions where no text has
# white space at either end (values as the parser gives them): the typed
# readers run on every data frame of a header.
trim_text <- function(text) {
  if (!any(grepl("^[\t\r\n ]|[\t\r\n ]$", text))) return(text)
  trimws(text)
}
