#' Modality and VOI transforms of pixel values
#'
#' The two greyscale steps between stored pixel values and what is shown
#' (PS3.3 C.11): `dicom_modality_lut()` turns stored values into the
#' modality's units (Hounsfield units for CT, Gy for RT Dose) and
#' `dicom_window()` turns those into grey levels from 0 (black) to 1 (white).
#' They work on any numeric array, so a slice cut from a volume, or a frame
#' decoded earlier, is windowed as its file would be. The parameters come from
#' a file read by [read_dicom()], or are given explicitly; given ones win.
#'
#' `dicom_modality_lut()` applies, in this order of preference, the Modality
#' LUT Sequence (0028,3000), or Rescale Slope (0028,1053) and Rescale
#' Intercept (0028,1052). RT Dose files scale by Dose Grid Scaling
#' (3004,000E) as well. Values are returned unchanged when there is nothing
#' to apply.
#'
#' `dicom_window()` applies the VOI LUT Sequence (0028,3010) or the window
#' from Window Center (0028,1050) and Window Width (0028,1051) with the VOI
#' LUT Function (0028,1056): `"LINEAR"`, `"LINEAR_EXACT"` or `"SIGMOID"`
#' (PS3.3 C.11.2.1.2 and C.11.2.1.3). `LINEAR` is defined for integer values
#' and widths of at least 1, so real-valued data and narrower windows take
#' `LINEAR_EXACT` unless `fun` asks otherwise. Without any window the range of
#' the values is spread from black to white (so a two-valued image shows black
#' and white). MONOCHROME1 images are not inverted here: `1 - level` is
#' white for their lowest values, as `plot()` shows them.
#'
#' For enhanced multi-frame images the parameters of each frame are taken
#' from its Per-Frame Functional Groups (5200,9230), else the Shared
#' Functional Groups (5200,9229) (the Pixel Value Transformation and Frame
#' VOI LUT macros), else the top level of the data set.
#'
#' @param values A numeric array: a frame, a slice, a volume, or the
#'   (frames, rows, columns, samples) array of [dicom_pixels()].
#' @param x An object read by [read_dicom()] to take the parameters from, or
#'   `NULL` when they are all given.
#' @param frame The frame whose parameters apply, counted from 1. When
#'   `values` holds several frames along its first dimension, one frame
#'   number per frame.
#' @param slope,intercept Rescale slope and intercept; either replaces the
#'   file's.
#' @param lut A lookup table given explicitly: a list with `data` (the
#'   entries), `first` (the value mapped to the first entry, default 0) and,
#'   for `dicom_window()`, `bits` (bits per entry, by default enough for the
#'   largest entry). Values below `first` take the first entry, values past
#'   the end the last.
#' @param window `c(center, width)`, replacing the file's window.
#' @param fun The VOI LUT function, `"LINEAR"`, `"LINEAR_EXACT"` or
#'   `"SIGMOID"`; by default the file's.
#' @param which Which of the file's alternative windows or VOI LUTs to use.
#' @return `dicom_modality_lut()`: the values in the modality's units
#'   (doubles), the same shape as `values`. `dicom_window()`: grey levels
#'   from 0 to 1, the same shape as `values`.
#' @seealso [plot()][dicom-plot], which shows frames through these functions.
#' @name dicom-lut
#' @examples
#' ct <- read_dicom(quarnel_example("CT_small.dcm"))
#' stored <- dicom_pixels(ct, drop = TRUE)
#' hu <- dicom_modality_lut(stored, ct)
#' range(hu)
#'
#' # the file's window, then a bone window, then a soft sigmoid
#' grey <- dicom_window(hu, ct)
#' summary(as.vector(grey))
#' bone <- dicom_window(hu, window = c(500, 2000))
#' soft <- dicom_window(hu, window = c(40, 400), fun = "SIGMOID")
#' plot(as.raster(matrix(grDevices::grey(soft), nrow(hu))))
#'
#' # explicit parameters, no file needed
#' dicom_modality_lut(c(0, 1000, 2000), slope = 1, intercept = -1024)
#' dicom_window(c(-1000, 0, 40, 240, 1000), window = c(40, 400))
NULL

#' @rdname dicom-lut
#' @export
dicom_modality_lut <- function(values, x = NULL, frame = 1, slope = NULL, intercept = NULL, lut = NULL) {
  check_values(values)
  check_optional_number(slope)
  check_optional_number(intercept)
  explicit_lut <- if (!is.null(lut)) lut_from_list(lut)
  parameters <- function(f) {
    transform <- modality_transform(x, f)
    table <- explicit_lut %||% if (is.null(slope) && is.null(intercept)) transform$lut
    if (!is.null(table)) return(list(lut = table))
    list(slope = slope %||% transform$slope, intercept = intercept %||% transform$intercept)
  }
  per_frame(values, x, frame, parameters, function(v, p) {
    if (!is.null(p$lut)) apply_lut(v, p$lut) else v * p$slope + p$intercept
  })
}

#' @rdname dicom-lut
#' @export
dicom_window <- function(values, x = NULL, frame = 1, window = NULL, fun = NULL, lut = NULL, which = 1) {
  check_values(values)
  if (!is.null(window)) window_range(window)
  if (!is.null(fun) && !(is.character(fun) && length(fun) == 1 && fun %in% voi_functions)) {
    stop_argument(sprintf("`fun` must be one of %s.", paste0('"', voi_functions, '"', collapse = ", ")))
  }
  check_which(which)
  explicit_lut <- if (!is.null(lut)) lut_from_list(lut)
  # LINEAR assumes integer values; the check runs once over all frames.
  real_valued <- any(values != trunc(values), na.rm = TRUE)
  whole_range <- NULL
  parameters <- function(f) {
    voi <- if (is.null(window) && is.null(explicit_lut)) voi_transform(x, f, which)
    table <- explicit_lut %||% voi$lut
    if (!is.null(table)) return(list(lut = table))
    given <- window %||% voi$window
    name <- fun %||% voi$fun %||% "LINEAR"
    if (is.null(fun) && name == "LINEAR" && (is.null(given) || real_valued || given[2] < 1)) name <- "LINEAR_EXACT"
    # Without any window the range of all the values given is shown, the
    # same for every frame.
    if (is.null(given)) given <- whole_range <<- whole_range %||% value_window(values)
    list(window = given, fun = name)
  }
  per_frame(values, x, frame, parameters, function(v, p) {
    if (!is.null(p$lut)) apply_lut(v, p$lut) / lut_top(p$lut) else window_levels(v, p$window, p$fun)
  })
}

voi_functions <- c("LINEAR", "LINEAR_EXACT", "SIGMOID")

# Grey levels 0..1 under a window (PS3.3 C.11.2.1.2.1 LINEAR, C.11.2.1.3.1
# SIGMOID, C.11.2.1.3.2 LINEAR_EXACT), from output range 0 to 1.
window_levels <- function(values, window, fun) {
  window_range(window)
  center <- window[1]
  width <- window[2]
  if (fun == "SIGMOID") {
    level <- 1 / (1 + exp(-4 * (values - center) / width))
  } else {
    if (fun == "LINEAR") {
      if (width < 1) stop_argument("The LINEAR VOI function needs a window width of at least 1; use \"LINEAR_EXACT\".")
      center <- center - 0.5
      width <- width - 1
    }
    level <- (values - center) / width + 0.5
    level[which(values <= center - width / 2)] <- 0
    level[which(values > center + width / 2)] <- 1
  }
  level[is.na(values)] <- NA
  level
}

# c(center, width) spanning the finite values exactly, or 0..1 when there
# are none.
value_window <- function(values) {
  finite <- values[is.finite(values)]
  limits <- if (length(finite)) range(finite) else c(0, 1)
  width <- limits[2] - limits[1]
  c((limits[1] + limits[2]) / 2, if (width > 0) width else 1)
}

window_range <- function(window) {
  if (!is.numeric(window) || length(window) != 2 || anyNA(window) || window[2] <= 0) {
    stop_argument("`window` must be c(center, width) with a positive width.")
  }
  window[1] + c(-0.5, 0.5) * window[2]
}

# Applies `transform(values, parameters)` with the parameters of each frame,
# `parameters(frame)`. With several frames, frame k is the k-th slice along
# the first dimension, and its elements are every n-th of the array (R
# stores the first dimension fastest), so no slicing by rank is needed;
# frames sharing their parameters (the usual case) are transformed at once.
per_frame <- function(values, x, frame, parameters, transform) {
  if (!is.null(x)) check_dicom(x)
  frame_indices(frame, if (is.null(x)) Inf else image_frame_count(x), "frame")
  n <- length(frame)
  if (n > 1 && (is.null(dim(values)) || dim(values)[1] != n)) {
    stop_argument(sprintf("`frame` has %d frame numbers, so the first dimension of `values` must be %d.", n, n))
  }
  distinct <- unique(frame)
  settings <- lapply(distinct, parameters)
  kinds <- unique(settings)
  if (length(kinds) == 1) return(keep_shape(transform(values, kinds[[1]]), values))
  kind_of_frame <- vapply(settings, function(s) Position(function(k) identical(k, s), kinds), 1L)[match(frame, distinct)]
  result <- keep_shape(rep(NA_real_, length(values)), values)
  for (k in seq_along(kinds)) {
    at <- rep_len(kind_of_frame == k, length(values))
    result[at] <- transform(as.double(values[at]), kinds[[k]])
  }
  result
}

keep_shape <- function(result, values) {
  attributes(result) <- attributes(values)
  result
}

image_frame_count <- function(x) {
  frames <- x[["NumberOfFrames"]]
  if (is.numeric(frames) && length(frames) && !is.na(frames[[1]]) && frames[[1]] >= 1) as.integer(frames[[1]]) else 1L
}

check_values <- function(values) {
  if (!is.numeric(values)) stop_argument(sprintf("`values` must be a numeric array, not %s.", class(values)[1]))
}

check_optional_number <- function(value, arg = deparse(substitute(value))) {
  if (!is.null(value) && !(is.numeric(value) && length(value) == 1 && is.finite(value))) {
    stop_argument(sprintf("`%s` must be a single finite number.", arg))
  }
}

# --- Parameters of one frame -------------------------------------------

# The value of `keyword` for one frame of an enhanced image: from the
# frame's item of the Per-Frame Functional Groups Sequence, else the Shared
# Functional Groups Sequence, within the functional group macro `macro`
# (PS3.3 C.7.6.16); else from the top level of the data set.
frame_value <- function(x, keyword, macro, frame = 1) {
  for (sequence in frame_groups(x, macro, frame)) {
    value <- .subset2(sequence, 1)[[keyword]]
    if (!is.null(value)) return(value)
  }
  x[[keyword]]
}

# The sequences `macro` holding a frame's functional group: in the frame's
# Per-Frame Functional Groups item, then in the Shared one, as far as they
# hold it with at least one item.
frame_groups <- function(x, macro, frame = 1) {
  found <- list()
  for (groups in c("PerFrameFunctionalGroupsSequence", "SharedFunctionalGroupsSequence")) {
    items <- x[[groups]]
    item <- if (groups == "SharedFunctionalGroupsSequence") 1 else frame
    if (!is.list(items) || length(items) < item) next
    sequence <- .subset2(items, item)[[macro]]
    if (is.list(sequence) && length(sequence)) found[[length(found) + 1]] <- sequence
  }
  found
}

# The modality transform of one frame (PS3.3 C.11.1): a LUT, or slope and
# intercept. RT Dose keeps its scale in Dose Grid Scaling (PS3.3 C.8.8.3).
modality_transform <- function(x, frame) {
  if (is.null(x)) return(list(lut = NULL, slope = 1, intercept = 0))
  items <- x[["ModalityLUTSequence"]]
  lut <- if (is.list(items) && length(items)) lut_from_item(x, .subset2(items, 1), "ModalityLUTSequence")
  dose <- first_number(x[["DoseGridScaling"]], 1)
  list(lut = lut,
       slope = first_number(frame_value(x, "RescaleSlope", "PixelValueTransformationSequence", frame), 1) * dose,
       intercept = first_number(frame_value(x, "RescaleIntercept", "PixelValueTransformationSequence", frame), 0) * dose)
}

# The VOI transform of one frame (PS3.3 C.11.2): the `which`-th VOI LUT, or
# the `which`-th window and the VOI LUT function.
voi_transform <- function(x, frame, which) {
  if (is.null(x)) return(list())
  items <- x[["VOILUTSequence"]]
  if (is.list(items) && length(items) >= which) {
    return(list(lut = lut_from_item(x, .subset2(items, which), "VOILUTSequence")))
  }
  center <- frame_value(x, "WindowCenter", "FrameVOILUTSequence", frame)
  width <- frame_value(x, "WindowWidth", "FrameVOILUTSequence", frame)
  fun <- first_text(frame_value(x, "VOILUTFunction", "FrameVOILUTSequence", frame))
  fun <- if (!is.na(fun) && trimws(fun) %in% voi_functions) trimws(fun)
  window <- if (is.numeric(center) && is.numeric(width) && length(center) >= which && length(width) >= which) {
    c(center[[which]], width[[which]])
  }
  if (anyNA(window) || (length(window) && window[2] <= 0)) window <- NULL
  list(window = window, fun = fun)
}

# --- Lookup tables -------------------------------------------------------

# A LUT (PS3.3 C.11.1.1.1): entries, the stored value mapped to the first
# entry, and bits per entry.
new_lut <- function(data, first, bits) list(data = as.double(data), first = first, bits = bits)

# The LUT of an item of the Modality or VOI LUT Sequence. The descriptor's
# first mapped value is US or SS as the pixel data is unsigned or signed
# (PS3.3 C.11.1.1.1); the parser reads it as US, so a signed image's
# negative value is turned back. LUT Data may be OW, in the file's byte
# order, or US.
lut_from_item <- function(x, item, sequence) {
  descriptor <- item[["LUTDescriptor"]]
  data <- item[["LUTData"]]
  if (!is.numeric(descriptor) || length(descriptor) < 3 || anyNA(descriptor[1:3]) || is.null(data) || !length(data)) {
    stop_quarnel(sprintf("The %s of %s has no usable LUT Descriptor (0028,3002) and LUT Data (0028,3006).",
                         sequence, .subset2(x, "source")), "quarnel_pixel_error")
  }
  entries <- if (descriptor[[1]] == 0) 65536 else descriptor[[1]]
  data <- lut_words(data, entries, isTRUE(.subset2(x, "little_endian")))
  new_lut(data, descriptor_first(x, descriptor[[2]]), descriptor[[3]])
}

descriptor_first <- function(x, first) {
  signed <- identical(first_number(x[["PixelRepresentation"]], 0), 1)
  if (signed && first >= 32768) first - 65536 else first
}

# Entries of LUT data: raw bytes holding exactly `entries` bytes are 8-bit
# entries, otherwise 16-bit words in the file's byte order; US values are
# the entries themselves.
lut_words <- function(data, entries, little_endian) {
  if (!is.raw(data)) return(as.double(data))
  if (length(data) == entries) return(as.double(as.integer(data)))
  readBin(data, "integer", n = length(data) %/% 2, size = 2, signed = FALSE,
          endian = if (little_endian) "little" else "big")
}

lut_from_list <- function(lut) {
  if (!is.list(lut) || !is.numeric(lut$data) || !length(lut$data) || anyNA(lut$data) ||
      !(is.null(lut$first) || (is.numeric(lut$first) && length(lut$first) == 1 && is.finite(lut$first))) ||
      !(is.null(lut$bits) || (is.numeric(lut$bits) && length(lut$bits) == 1 && lut$bits >= 1))) {
    stop_argument("`lut` must be a list with numeric `data`, and optionally a number `first` and a number `bits`.")
  }
  new_lut(lut$data, lut$first %||% 0, lut$bits %||% NA_real_)
}

# Values below the first mapped value take the first entry, values past the
# last entry the last one (PS3.3 C.11.1.1.1).
apply_lut <- function(values, lut) {
  at <- pmin(pmax(floor(values) - lut$first, 0), length(lut$data) - 1) + 1
  lut$data[at]
}

# The largest entry value a LUT's bits allow: what white is after a VOI LUT.
# Some files declare more bits than their entries use or fewer than they
# need; the entries decide when the declared count cannot hold them.
lut_top <- function(lut) {
  needed <- ceiling(log2(max(lut$data, 1) + 1))
  bits <- if (is.na(lut$bits) || lut$bits < needed) needed else lut$bits
  2^bits - 1
}

# `which`, the number of a window, LUT or mapping, counted from 1.
check_which <- function(which) {
  if (!is.numeric(which) || length(which) != 1 || is.na(which) || which < 1 || which != trunc(which)) {
    stop_argument("`which` must be a single whole number, counted from 1.")
  }
}
