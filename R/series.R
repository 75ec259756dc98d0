#' Group scanned files into series
#'
#' Groups the files of a [dicom_scan()] by Series Instance UID, then splits
#' a series whose files mix image orientations, image sizes or
#' acquisitions (acquisitions with different sets of slice positions), with
#' a warning that says so. Each series is checked as a stack of slices the
#' way [read_dicom_volume()] would assemble it: slices sorted along the
#' slice normal, missing slices, uneven spacing, gantry tilt and repeated
#' positions (which become a fourth dimension when every position repeats
#' equally often).
#'
#' @param x A scan from [dicom_scan()], or paths of files or folders to
#'   scan.
#' @return A data frame of class `dicom_series`, one row per series: `series`
#'   (its number, for `read_dicom_volume(series = )`), `SeriesInstanceUID`,
#'   `split` (why a UID's files were split, else `NA`), `PatientID`,
#'   `StudyInstanceUID`, `Modality`, `SeriesNumber`, `SeriesDescription`,
#'   `files`, `frames` (images in all files), `rows`, `columns`, `slices` (distinct positions), `stacks`
#'   (images per position), `spacing` (between slices, mm), `problems` (the
#'   checks that failed, `NA` when none) and `paths` (a list column, the
#'   files in slice order).
#' @export
#' @examples
#' dir <- tempfile()
#' dir.create(dir)
#' file.copy(quarnel_example("CT_small.dcm"), dir)
#' dicom_series(dir)[, c("series", "Modality", "files", "rows", "columns")]
dicom_series <- function(x) {
  scan <- if (inherits(x, "dicom_scan")) x else dicom_scan(x)
  # Images without a Series Instance UID (which real files always carry)
  # are grouped together rather than dropped.
  usable <- which(is.na(scan$error) & (!is.na(scan$SeriesInstanceUID) | !is.na(scan$Rows)))
  uid <- scan$SeriesInstanceUID[usable]
  uid[is.na(uid)] <- ""
  groups <- split(usable, factor(uid, levels = unique(uid)))
  parts <- unlist(lapply(unname(groups), split_series, scan = scan), recursive = FALSE)
  split_reasons <- vapply(parts, function(p) p$reason %||% NA_character_, "")
  if (any(!is.na(split_reasons))) {
    uids <- unique(scan$SeriesInstanceUID[vapply(parts[!is.na(split_reasons)], function(p) p$rows[1], 0L)])
    warn_quarnel(sprintf("Split %s whose files differ in %s: %s.",
                         paste(length(uids), "series"),
                         paste(unique(split_reasons[!is.na(split_reasons)]), collapse = ", "),
                         paste(uids, collapse = ", ")))
  }
  rows <- lapply(parts, function(p) series_row(scan, p$rows, p$reason))
  out <- do.call(rbind, lapply(rows, function(r) as.data.frame(r[names(r) != "paths"], stringsAsFactors = FALSE)))
  if (is.null(out)) out <- empty_series_frame()
  out <- c(list(series = seq_len(nrow(out))), as.list(out), list(paths = lapply(rows, `[[`, "paths")))
  structure(out, class = c("dicom_series", "data.frame"), row.names = .set_row_names(length(out$series)))
}

# Rows of one Series Instance UID, split by orientation, image size, and
# acquisitions that cover different positions. A list of parts, each with
# its rows and the reason it was split off (NULL when not split).
split_series <- function(rows, scan) {
  keys <- list(
    orientation = vapply(scan$ImageOrientationPatient[rows], vector_key, digits = 3, ""),
    size = paste(scan$Rows[rows], scan$Columns[rows])
  )
  parts <- list(list(rows = rows, reason = NULL))
  for (what in names(keys)) {
    parts <- unlist(lapply(parts, function(p) {
      key <- keys[[what]][match(p$rows, rows)]
      if (length(unique(key)) == 1) return(list(p))
      lapply(unname(split(p$rows, factor(key, levels = unique(key)))),
             function(r) list(rows = r, reason = paste(c(p$reason, what), collapse = ", ")))
    }), recursive = FALSE)
  }
  unlist(lapply(parts, split_acquisitions, scan = scan), recursive = FALSE)
}

# Acquisitions are split apart only when each holds a stack of its own
# (more than one position) and their positions differ; repeated stacks of
# the same positions (dynamic series) stay together as a fourth dimension,
# and one slice per acquisition (sequential CT) is one stack.
split_acquisitions <- function(part, scan) {
  rows <- part$rows
  acquisition <- scan$AcquisitionNumber[rows]
  if (length(unique(acquisition)) < 2) return(list(part))
  position_key <- vapply(scan$ImagePositionPatient[rows], vector_key, digits = 2, "")
  by_acquisition <- split(position_key, factor(acquisition, levels = unique(acquisition)))
  if (any(lengths(lapply(by_acquisition, unique)) < 2)) return(list(part))
  sets <- lapply(by_acquisition, function(k) sort(unique(k)))
  if (all(vapply(sets, identical, TRUE, sets[[1]]))) return(list(part))
  lapply(unname(split(rows, factor(acquisition, levels = unique(acquisition)))),
         function(r) list(rows = r, reason = paste(c(part$reason, "acquisition"), collapse = ", ")))
}

series_row <- function(scan, rows, reason) {
  first <- rows[[1]]
  geometry <- scan_geometry(scan, rows)
  list(
    SeriesInstanceUID = scan$SeriesInstanceUID[first],
    split = reason %||% NA_character_,
    PatientID = scan$PatientID[first],
    StudyInstanceUID = scan$StudyInstanceUID[first],
    Modality = scan$Modality[first],
    SeriesNumber = scan$SeriesNumber[first],
    SeriesDescription = scan$SeriesDescription[first],
    files = length(rows),
    frames = sum(pmax(scan$NumberOfFrames[rows], 1L, na.rm = TRUE)),
    rows = scan$Rows[first],
    columns = scan$Columns[first],
    slices = geometry$slices,
    stacks = geometry$stacks,
    spacing = geometry$spacing,
    problems = if (length(geometry$problems)) paste(geometry$problems, collapse = " ") else NA_character_,
    paths = scan$path[rows[geometry$order]]
  )
}

# The stack geometry of scanned rows; multi-frame files and files without
# positions are counted but not checked here (read_dicom_volume() reads
# their per-frame positions).
scan_geometry <- function(scan, rows) {
  positions <- scan$ImagePositionPatient[rows]
  orientation <- scan$ImageOrientationPatient[rows[[1]]][[1]]
  frames <- scan$NumberOfFrames[rows]
  stackable <- all(lengths(positions) == 3) && length(orientation) == 6 && all(is.na(frames) | frames <= 1)
  if (!stackable) {
    return(list(order = seq_along(rows), slices = NA_integer_, stacks = NA_integer_, spacing = NA_real_,
                problems = character()))
  }
  geometry <- tryCatch(slice_geometry(do.call(rbind, positions), orientation, scan$InstanceNumber[rows]),
                       quarnel_volume_error = function(e) e)
  if (inherits(geometry, "error")) {
    return(list(order = seq_along(rows), slices = NA_integer_, stacks = NA_integer_, spacing = NA_real_,
                problems = conditionMessage(geometry)))
  }
  geometry$problems <- unlist(geometry$problems, use.names = FALSE)
  geometry
}

empty_series_frame <- function() {
  data.frame(SeriesInstanceUID = character(), split = character(), PatientID = character(),
             StudyInstanceUID = character(), Modality = character(), SeriesNumber = integer(),
             SeriesDescription = character(), files = integer(), frames = integer(), rows = integer(), columns = integer(),
             slices = integer(), stacks = integer(), spacing = double(), problems = character(),
             stringsAsFactors = FALSE)
}

# Stack geometry of slices at `positions` (one row each) with one image
# orientation (PS3.3 C.7.6.2.1.1): slices are sorted by their distance along
# the normal, the cross product of the row and column directions, never by
# file name or instance number (which only orders images at one position).
# Returns the order, the slice and stack counts, the spacing, the mean step
# between neighbouring positions (off the normal under gantry tilt), and
# the problems found, each a sentence naming the slices (counted from 1 in
# sorted order).
slice_geometry <- function(positions, orientation, instance = NULL, tolerance = 1e-3) {
  n <- nrow(positions)
  axes <- orientation_axes(orientation)
  distance <- as.vector(positions %*% axes$normal)
  instance <- if (length(instance) == n) instance else rep(NA_integer_, n)
  # Within a tolerance, equal distances are the same position; order() on
  # rounded distances keeps images of one position together.
  order <- order(round(distance / tolerance), instance, seq_len(n))
  sorted <- distance[order]
  starts <- c(TRUE, diff(sorted) > tolerance)
  position <- cumsum(starts)
  counts <- tabulate(position)
  slices <- length(counts)
  problems <- list()
  stacks <- counts[[1]]
  if (any(counts != stacks)) {
    odd <- which(counts != stats::median(counts))
    stop_quarnel(sprintf("Can't stack the slices: positions hold different numbers of images (%s at slice %s, %d elsewhere), so the repeats are not a fourth dimension.",
                         counts[odd[1]], paste(utils::head(odd, 5), collapse = ", "), as.integer(stats::median(counts))),
                 "quarnel_volume_error")
  }
  if (stacks > 1) {
    problems$repeats <- sprintf("Each of the %d positions holds %d images; they form a fourth dimension.", slices, stacks)
  }
  first <- positions[order[starts], , drop = FALSE]
  steps <- diff(sorted[starts])
  spacing <- if (slices > 1) stats::median(steps) else NA_real_
  if (slices > 1) {
    gaps <- which(steps > 1.5 * spacing)
    uneven <- setdiff(which(abs(steps - spacing) > max(0.01 * spacing, tolerance)), gaps)
    if (length(gaps)) {
      problems$gaps <- sprintf("Missing slices: the gap between slices %s is larger than the spacing of %s mm.",
                               slice_pairs(gaps), format(signif(spacing, 4)))
    }
    if (length(uneven)) {
      problems$uneven <- sprintf("Uneven spacing: the step between slices %s differs from the spacing of %s mm.",
                                 slice_pairs(uneven), format(signif(spacing, 4)))
    }
  }
  step <- if (slices > 1) (first[slices, ] - first[1, ]) / (slices - 1) else axes$normal
  along <- sum(step * axes$normal)
  sideways <- sqrt(sum((step - along * axes$normal)^2))
  tilt <- atan2(sideways, abs(along)) * 180 / pi
  if (slices > 1 && sideways > 0.01) {
    problems$tilt <- sprintf("Gantry tilt: slices 1 to %d step %.2f degrees off the slice normal; the affine is sheared to place them.",
                             slices, tilt)
  }
  list(order = order, slice = position, stack = stats::ave(position, position, FUN = seq_along),
       slices = slices, stacks = stacks, spacing = spacing, step = step, tilt = tilt,
       first = first, axes = axes, problems = problems)
}

slice_pairs <- function(k) {
  shown <- paste(sprintf("%d and %d", utils::head(k, 5), utils::head(k, 5) + 1), collapse = ", ")
  if (length(k) > 5) paste(shown, sprintf("and %d more", length(k) - 5)) else shown
}

# Row and column directions (unit length) and the slice normal.
orientation_axes <- function(orientation) {
  if (!is.numeric(orientation) || length(orientation) != 6 || anyNA(orientation)) {
    stop_quarnel("Can't stack the slices: Image Orientation (Patient) (0020,0037) is missing or not six numbers.",
                 "quarnel_volume_error")
  }
  unit <- function(v) v / sqrt(sum(v^2))
  row <- unit(orientation[1:3])
  column <- unit(orientation[4:6])
  normal <- c(row[2] * column[3] - row[3] * column[2],
              row[3] * column[1] - row[1] * column[3],
              row[1] * column[2] - row[2] * column[1])
  list(row = row, column = column, normal = unit(normal))
}

# Numbers as a text key for grouping, rounded so that noise in the last
# digits written does not split a group.
vector_key <- function(v, digits) if (is.numeric(v)) paste(round(v, digits), collapse = " ") else ""

warn_quarnel <- function(message) {
  warning(structure(class = c("quarnel_warning", "warning", "condition"),
                    list(message = message, call = NULL)))
}

#' @export
print.dicom_series <- function(x, ...) {
  cat(sprintf("<dicom_series> %s\n", paste(nrow(x), "series")))
  shown <- intersect(c("series", "Modality", "SeriesNumber", "SeriesDescription", "files", "rows", "columns",
                       "slices", "stacks", "spacing", "problems"), names(x))
  print(as.data.frame(unclass(x)[shown], stringsAsFactors = FALSE), ...)
  invisible(x)
}
