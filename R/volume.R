#' Read a series of slices as a 3-D volume
#'
#' Sorts the slices of a series along the slice normal (the cross product of
#' the row and column directions of Image Orientation (Patient)), never by
#' file name or instance number alone, checks that they form a regular
#' stack, and assembles their voxels into one array. Enhanced multi-frame
#' files (one file, positions in the per-frame functional groups) give the
#' same object.
#'
#' The checks, each naming the slices (counted from 1 in sorted order):
#' missing slices (a step larger than 1.5 times the spacing) and uneven
#' spacing are warnings, and the spacing is the median step; gantry tilt
#' (steps off the normal) is a warning, and the affine is sheared so that
#' every voxel lies where the files put it; positions that repeat equally
#' often (time points, echoes) give a fourth dimension, ordered by instance
#' number; repeats of unequal counts, mixed image sizes and mixed
#' orientations are errors. The modality transform is applied per slice
#' (per frame for enhanced files), as [dicom_modality_lut()] applies it to
#' a file: Rescale Slope and Intercept, Dose Grid Scaling, or the Modality
#' LUT; slices that differ in them are still right.
#'
#' Colour images (RGB, or YCbCr decoded to RGB) give a volume with the three
#' channels as its last dimension, holding the stored integers. Legacy
#' multi-frame files (one position for the first frame, no functional
#' groups) are stacked along the slice normal by their Spacing Between
#' Slices, or kept as time points at one position when their frames step in
#' time (Frame Increment Pointer to Frame Time); RT Dose frames are placed
#' by their Grid Frame Offset Vector, and their voxels are in the dose's
#' units (Dose Grid Scaling applied).
#'
#' @param x Paths of files or folders, a scan from [dicom_scan()] or series
#'   from [dicom_series()].
#' @param series Which series to read when `x` holds several: its number in
#'   [dicom_series()] or its Series Instance UID.
#' @param rescale If `TRUE`, voxels are in the modality's units (for CT,
#'   Hounsfield units; `stored value * Rescale Slope + Rescale Intercept`),
#'   as doubles; if `FALSE`, the stored values: integers, or doubles where
#'   R's integers cannot hold them (32-bit unsigned samples, float pixel
#'   data).
#' @return An object of class `dicom_volume`: a list with `voxels` (an array
#'   indexed by column, row and slice, with a fourth dimension for repeated
#'   positions and a last one of three channels for colour),
#'   `spacing` (mm between columns, rows and slices), `origin` (the centre
#'   of the first voxel, LPS mm), `direction` (3 x 3, unit columns: the
#'   row, column and slice directions), `affine` (4 x 4, voxel indices
#'   counted from 0 to LPS mm, as DICOM), `affine_ras` (the same to RAS mm,
#'   as NIfTI), `positions` (the Image Position (Patient) of each slice),
#'   `files` (a slices x stacks matrix of the source of each image), `window`
#'   (centre and width from the first slice, or `NULL`), `window_function`
#'   (its VOI LUT Function when `"SIGMOID"` or `"LINEAR_EXACT"`, else
#'   `NULL`), `voi_lut` (its VOI LUT, a list of `data`, `first` and `bits`
#'   as [dicom_window()] takes it, when it has one instead of a window, else
#'   `NULL`), `modality`,
#'   `series_uid`, `tilt` (degrees), `rescaled` and `colour`.
#' @seealso [write_nifti()]
#' @export
#' @examples
#' ct <- read_dicom_volume(quarnel_example("CT_small.dcm"))
#' ct
#' dim(ct)
read_dicom_volume <- function(x, series = NULL, rescale = TRUE) {
  check_flag(rescale)
  chosen <- choose_series(x, series)
  paths <- chosen$paths
  multiframe <- length(paths) == 1 && isTRUE(chosen$frames > 1)
  layout <- if (multiframe) multiframe_layout(paths) else slice_layout(paths, chosen$scan)
  geometry <- layout$geometry
  for (problem in geometry$problems[setdiff(names(geometry$problems), "repeats")]) warn_quarnel(problem)
  # Colour samples are not rescaled: they stay the stored integers.
  colour <- layout$samples > 1
  rescale <- rescale && !colour
  slots <- slot_sources(layout, geometry, rescale)
  as_double <- rescale || layout$as_double
  failure <- new.env(parent = emptyenv())
  fetch <- function(slot) {
    tryCatch(slots$fetch(slot), error = function(e) {
      failure$error <- e
      stop("stopped")
    })
  }
  voxels <- tryCatch(
    assemble_volume(columns = layout$columns, rows = layout$rows, slices = geometry$slices,
                    stacks = geometry$stacks, samples = layout$samples, as_double = as_double, fetch = fetch),
    error = function(e) {
      if (!is.null(failure$error)) stop(failure$error)
      stop_quarnel(sprintf("Can't assemble the volume: %s.", sub("[.]$", "", conditionMessage(e))),
                   "quarnel_volume_error", parent = e)
    }
  )
  new_dicom_volume(voxels, layout, geometry, slots, rescaled = rescale)
}

# The series to read and its scan rows.
choose_series <- function(x, series) {
  scan <- if (inherits(x, "dicom_scan")) x
  all_series <- if (inherits(x, "dicom_series")) x else {
    if (is.null(scan)) scan <- dicom_scan(x)
    if (!nrow(scan)) stop_argument("`x` holds no files to read a volume from.")
    failed <- !is.na(scan$error)
    if (all(failed)) {
      stop_quarnel(sprintf("Can't read a volume: no file could be read (%s).", scan$error[[1]]),
                   "quarnel_read_error")
    }
    suppressWarnings(dicom_series(scan))
  }
  if (!nrow(all_series)) stop_argument("`x` holds no series to read.")
  row <- if (is.null(series)) {
    if (nrow(all_series) > 1) {
      stop_argument(sprintf("`x` holds %d series; choose one with `series` (a number from 1 to %d or a Series Instance UID): %s.",
                            nrow(all_series), nrow(all_series),
                            paste(utils::head(all_series$SeriesInstanceUID, 5), collapse = ", ")))
    }
    1L
  } else if (is.numeric(series) && length(series) == 1 && series %in% all_series$series) {
    match(series, all_series$series)
  } else if (is.character(series) && length(series) == 1 && series %in% all_series$SeriesInstanceUID) {
    rows <- which(all_series$SeriesInstanceUID == series)
    if (length(rows) > 1) {
      stop_argument(sprintf("`series` \"%s\" was split into series %s; choose one by its number.",
                            series, paste(all_series$series[rows], collapse = ", ")))
    }
    rows
  } else {
    stop_argument(sprintf("`series` must be a series number from 1 to %d or one of the Series Instance UIDs of `x`.",
                          nrow(all_series)))
  }
  list(paths = all_series$paths[[row]], scan = scan, frames = all_series$frames[[row]])
}

# Single-frame slices: geometry from their headers.
slice_layout <- function(paths, scan) {
  rows <- if (!is.null(scan)) match(paths, scan$path)
  if (is.null(scan) || anyNA(rows)) {
    scan <- dicom_scan(paths)
    rows <- seq_along(paths)
  }
  positions <- scan$ImagePositionPatient[rows]
  missing <- which(lengths(positions) != 3)
  if (length(missing)) {
    stop_quarnel(sprintf("Can't stack the slices: %s has no Image Position (Patient) (0020,0032).",
                         paths[missing[1]]), "quarnel_volume_error")
  }
  orientation <- scan$ImageOrientationPatient[rows]
  orientation_key <- vapply(orientation, vector_key, digits = 3, "")
  if (length(unique(orientation_key)) > 1) {
    odd <- which(orientation_key != orientation_key[1])
    stop_quarnel(sprintf("Can't stack the slices: %s has another Image Orientation (Patient) than %s.",
                         paths[odd[1]], paths[1]), "quarnel_volume_error")
  }
  sizes <- paste(scan$Rows[rows], scan$Columns[rows])
  if (length(unique(sizes)) > 1) {
    odd <- which(sizes != sizes[1])
    stop_quarnel(sprintf("Can't stack the slices: %s is %d x %d, but %s is %d x %d; mixed sizes are not stacked.",
                         paths[odd[1]], scan$Rows[rows][odd[1]], scan$Columns[rows][odd[1]],
                         paths[1], scan$Rows[rows][1], scan$Columns[rows][1]),
                 "quarnel_volume_error")
  }
  spacing <- scan$PixelSpacing[rows][[1]]
  c(list(
    geometry = slice_geometry(do.call(rbind, positions), orientation[[1]], scan$InstanceNumber[rows]),
    rows = scan$Rows[rows][1], columns = scan$Columns[rows][1],
    pixel_spacing = if (length(spacing) == 2) spacing else c(1, 1),
    thickness = scan$SliceThickness[rows][1],
    images = lapply(seq_along(paths), function(i) list(path = paths[i], frame = 1L)),
    modality = scan$Modality[rows][1], series_uid = scan$SeriesInstanceUID[rows][1]
  ), voxel_kind(read_image(paths[1], stop_at_pixel_data = TRUE)))
}

# What the first image says about the voxels: `samples` per pixel (3 for
# colour), and `as_double` when the stored values need doubles (32-bit
# unsigned samples, which reach past R's integers, and float pixel data).
voxel_kind <- function(x) {
  info <- image_attributes(x)
  dataset <- .subset2(x, "dataset")
  float <- !is.null(.subset2(dataset, "7FE00008")) || !is.null(.subset2(dataset, "7FE00009"))
  list(samples = info$samples_per_pixel,
       as_double = float || (info$bits_allocated == 32 && info$pixel_representation == 0))
}

# A multi-frame file: enhanced, with functional groups, or legacy, without.
multiframe_layout <- function(path) {
  x <- read_image(path, stop_at_pixel_data = TRUE)
  if (is.null(x[["PerFrameFunctionalGroupsSequence"]])) legacy_layout(path, x) else enhanced_layout(path, x)
}

# RT Dose frames lie where their Grid Frame Offset Vector (3004,000C) says,
# when the Frame Increment Pointer names it (PS3.3 C.8.8.3.2): along the
# normal from the first frame's position when its first offset is 0, else
# at those coordinates along the normal. NULL for other files.
grid_frame_offsets <- function(x, position, normal, frames) {
  offsets <- x[["GridFrameOffsetVector"]]
  if (!any(x[["FrameIncrementPointer"]] %in% "3004000C") || !is.numeric(offsets) ||
      length(offsets) != frames || anyNA(offsets)) {
    return(NULL)
  }
  if (offsets[1] == 0) offsets else offsets - sum(position * normal)
}

# A legacy multi-frame file (multi-frame MR, CT, US and secondary capture
# without functional groups) has one Image Position (Patient), that of its
# first frame. When its Frame Increment Pointer (0028,0009) names Frame Time
# (0018,1063) or Frame Time Vector (0018,1065), the frames are time points
# at that position (a fourth dimension); RT Dose frames lie at their grid
# frame offsets; otherwise they are slices, one Spacing Between Slices
# (0018,0088), or else one Slice Thickness, apart along the slice normal.
legacy_layout <- function(path, x) {
  image <- image_attributes(x)
  position <- x[["ImagePositionPatient"]]
  orientation <- x[["ImageOrientationPatient"]]
  if (length(position) != 3 || length(orientation) != 6) {
    stop_quarnel(sprintf("Can't stack the frames of '%s': it has neither functional groups nor Image Position and Image Orientation (Patient).",
                         path), "quarnel_volume_error")
  }
  normal <- orientation_axes(orientation)$normal
  frames <- seq_len(image$frames)
  offsets <- grid_frame_offsets(x, position, normal, image$frames)
  if (is.null(offsets)) {
    temporal <- any(x[["FrameIncrementPointer"]] %in% c("00181063", "00181065"))
    step <- if (temporal) 0 else as.double(x[["SpacingBetweenSlices"]] %||% x[["SliceThickness"]] %||% NA)[1]
    if (is.na(step) || (!temporal && step <= 0)) {
      stop_quarnel(sprintf("Can't stack the frames of '%s': it has no Spacing Between Slices (0018,0088) or Slice Thickness (0018,0050) to place them by.",
                           path), "quarnel_volume_error")
    }
    offsets <- (frames - 1) * step
  }
  positions <- t(vapply(offsets, function(offset) position + offset * normal, numeric(3)))
  c(list(
    geometry = slice_geometry(positions, orientation, instance = frames),
    rows = image$rows, columns = image$columns, pixel_spacing = x[["PixelSpacing"]] %||% c(1, 1),
    thickness = x[["SliceThickness"]] %||% NA_real_,
    images = lapply(frames, function(f) list(path = path, frame = f)),
    modality = x[["Modality"]] %||% NA_character_, series_uid = x[["SeriesInstanceUID"]] %||% NA_character_
  ), voxel_kind(x))
}

# An enhanced multi-frame file (PS3.3 C.7.6.16): orientation and pixel
# measures from the shared or per-frame functional groups, one position per
# frame from its Plane Position Sequence. Each frame's rescale is taken
# when it is fetched (slot_sources()).
enhanced_layout <- function(path, x) {
  image <- image_attributes(x)
  groups <- length(x[["PerFrameFunctionalGroupsSequence"]])
  if (groups != image$frames) {
    stop_quarnel(sprintf("Can't stack the frames of '%s': it has %d frames but %d per-frame functional groups.",
                         path, image$frames, groups), "quarnel_volume_error")
  }
  frames <- seq_len(image$frames)
  positions <- lapply(frames, function(f) frame_value(x, "ImagePositionPatient", "PlanePositionSequence", f))
  missing <- which(lengths(positions) != 3)
  if (length(missing)) {
    stop_quarnel(sprintf("Can't stack the frames of '%s': frame %d has no Plane Position Sequence.", path, missing[1]),
                 "quarnel_volume_error")
  }
  c(list(
    geometry = slice_geometry(do.call(rbind, positions),
                              frame_value(x, "ImageOrientationPatient", "PlaneOrientationSequence", 1)),
    rows = image$rows, columns = image$columns,
    pixel_spacing = frame_value(x, "PixelSpacing", "PixelMeasuresSequence", 1) %||% c(1, 1),
    thickness = frame_value(x, "SliceThickness", "PixelMeasuresSequence", 1) %||% NA_real_,
    images = lapply(frames, function(f) list(path = path, frame = f)),
    modality = x[["Modality"]] %||% NA_character_, series_uid = x[["SeriesInstanceUID"]] %||% NA_character_
  ), voxel_kind(x))
}

# Which image goes into each slot of the volume (slice fastest), and how
# to fetch it: the file is read when its slot comes (a multi-frame file
# once), its stored bytes read by the C++ assembly from where they lie
# (stored_location(): nothing loaded into R), and anything but plain
# 8/16/32-bit greyscale decoded through dicom_pixels(). With `rescale`,
# voxels are what dicom_modality_lut() gives for the image's frame: plain
# samples are rescaled by the C++ assembly with the slope and intercept of
# modality_transform() (Dose Grid Scaling included), and decoded frames and
# Modality LUTs go through dicom_pixels(rescale = TRUE) itself. The window
# is that of the first slot's frame.
slot_sources <- function(layout, geometry, rescale) {
  slot <- (geometry$stack - 1L) * geometry$slices + geometry$slice
  images <- layout$images[geometry$order][order(slot)]
  voi <- NULL
  current <- new.env(parent = emptyenv())
  read_image_file <- function(path) {
    if (!identical(current$path, path)) {
      current$x <- read_image(path)
      current$path <- path
      current$decoded <- NULL
    }
    current$x
  }
  fetch <- function(k) {
    image <- images[[k]]
    x <- read_image_file(image$path)
    if (k == 1) voi <<- voi_transform(x, image$frame, 1)
    info <- image_attributes(x)
    if (info$rows != layout$rows || info$columns != layout$columns) {
      stop_quarnel(sprintf("Can't stack the slices: %s is %d x %d, but the volume's slices are %d x %d.",
                           .subset2(x, "source"), info$rows, info$columns, layout$rows, layout$columns),
                   "quarnel_volume_error")
    }
    base <- list(slope = 1, intercept = 0, source = NULL, values = NULL)
    # A file decoded for one of its frames is decoded for all of them: the
    # route depends on the file alone.
    if (!is.null(current$decoded)) {
      return(utils::modifyList(base, list(values = current$decoded, frame = image$frame - 1L), keep.null = TRUE))
    }
    transform <- if (rescale) modality_transform(x, image$frame)
    if (is.null(transform$lut) && stored_greyscale(x, info)) {
      frame_bytes <- as.double(info$rows) * info$columns * info$bits_allocated / 8
      stored <- stored_location(.subset2(pixel_element(x), "value"))
      return(utils::modifyList(base, list(
        slope = transform$slope %||% 1, intercept = transform$intercept %||% 0,
        source = stored$source, size = stored$size, offset = stored$offset + (image$frame - 1) * frame_bytes,
        end = stored$offset + stored$length,
        bits_allocated = info$bits_allocated, bits_stored = info$bits_stored,
        signed = info$pixel_representation, little_endian = .subset2(x, "little_endian")
      ), keep.null = TRUE))
    }
    if (info$samples_per_pixel != layout$samples) {
      stop_quarnel(sprintf("Can't stack %s: it has %d samples per pixel, but the volume's first image has %d.",
                           .subset2(x, "source"), info$samples_per_pixel, layout$samples), "quarnel_volume_error")
    }
    current$decoded <- dicom_pixels(x, rescale = rescale)
    utils::modifyList(base, list(values = current$decoded, frame = image$frame - 1L), keep.null = TRUE)
  }
  list(fetch = fetch, files = vapply(images, `[[`, "", "path"), voi = function() voi)
}

# A file as a `dicom` object for its numbers and pixels: its text stays as
# stored, since only numbers are taken from it.
read_image <- function(path, stop_at_pixel_data = FALSE) {
  source <- describe_source(path)
  parsed <- read_parsed(path, source, stop_at_pixel_data = stop_at_pixel_data)
  problems <- parsed$warnings
  parsed$warnings <- NULL
  structure(c(parsed, list(problems = problems, source = source)), class = "dicom")
}

# Native greyscale samples of whole bytes, little or big endian: the C++
# assembly unpacks these itself; others go through dicom_pixels().
stored_greyscale <- function(x, info) {
  !isTRUE(.subset2(x, "encapsulated")) && info$samples_per_pixel == 1 &&
    info$bits_allocated %in% c(8, 16, 32) && !(info$bits_allocated == 32 && info$pixel_representation == 0) &&
    !is.null(.subset2(.subset2(x, "dataset"), "7FE00010")) && native_value(.subset2(pixel_element(x), "value")) &&
    !(info$bits_allocated == 8 && !isTRUE(.subset2(x, "little_endian")))
}

new_dicom_volume <- function(voxels, layout, geometry, slots, rescaled) {
  axes <- geometry$axes
  # PixelSpacing is row spacing (between rows), then column spacing.
  spacing <- c(layout$pixel_spacing[2], layout$pixel_spacing[1],
               if (is.na(geometry$spacing)) layout$thickness %||% 1 else geometry$spacing)
  if (is.na(spacing[3])) spacing[3] <- 1
  origin <- geometry$first[1, ]
  step <- if (geometry$slices > 1) geometry$step else axes$normal * spacing[3]
  affine <- rbind(cbind(axes$row * spacing[1], axes$column * spacing[2], step, origin), c(0, 0, 0, 1))
  dimnames(affine) <- NULL
  structure(list(
    voxels = voxels,
    spacing = spacing,
    origin = origin,
    direction = cbind(row = axes$row, column = axes$column, slice = axes$normal),
    affine = affine,
    affine_ras = lps_to_ras %*% affine,
    positions = unname(geometry$first),
    files = matrix(slots$files, nrow = geometry$slices),
    window = slots$voi()$window,
    window_function = volume_window_function(slots$voi()$fun),
    voi_lut = slots$voi()$lut,
    modality = layout$modality,
    series_uid = layout$series_uid,
    tilt = geometry$tilt,
    rescaled = rescaled,
    colour = layout$samples > 1
  ), class = "dicom_volume")
}

lps_to_ras <- diag(c(-1, -1, 1, 1))

#' @export
dim.dicom_volume <- function(x) dim(.subset2(x, "voxels"))

#' @export
as.array.dicom_volume <- function(x, ...) .subset2(x, "voxels")

#' @export
print.dicom_volume <- function(x, ...) {
  v <- .subset2(x, "voxels")
  range <- if (length(v)) range(v, na.rm = TRUE) else c(NA, NA)
  cat(sprintf("<dicom_volume> %s voxels, %s mm, orientation %s\n", paste(dim(v), collapse = " x "),
              paste(format(signif(x$spacing, 4)), collapse = " x "), orientation_letters(x$direction)))
  cat(sprintf("  modality %s, values %s to %s%s\n", x$modality %||% "?", format(range[1]), format(range[2]),
              if (isTRUE(x$rescaled)) " (rescaled)" else ""))
  cat(sprintf("  origin (LPS mm) %s\n", paste(format(round(x$origin, 3)), collapse = ", ")))
  if (x$tilt > 0.01) cat(sprintf("  gantry tilt %.2f degrees (sheared affine)\n", x$tilt))
  invisible(x)
}

# The LPS letters of the patient direction each voxel axis points to most.
orientation_letters <- function(direction) {
  letters <- rbind(c("L", "R"), c("P", "A"), c("S", "I"))
  paste(apply(direction, 2, function(d) {
    axis <- which.max(abs(d))
    letters[axis, if (d[axis] >= 0) 1 else 2]
  }), collapse = "")
}

#' @export
`[.dicom_volume` <- function(x, i, j, k, ...) {
  v <- .subset2(x, "voxels")
  d <- dim(v)
  pick <- function(index, n) {
    if (missing(index)) return(seq_len(n))
    index <- seq_len(n)[index]
    if (length(index) > 1 && any(diff(index) != 1)) stop_argument("Volume indices must be runs of neighbouring voxels.")
    index
  }
  ii <- pick(i, d[1])
  jj <- pick(j, d[2])
  kk <- pick(k, d[3])
  rest <- rep(list(TRUE), length(d) - 3)
  out <- x
  out$voxels <- do.call(`[`, c(list(v, ii, jj, kk), rest, list(drop = FALSE)))
  shift <- x$affine %*% c(ii[1] - 1, jj[1] - 1, kk[1] - 1, 1)
  out$affine[1:3, 4] <- shift[1:3]
  out$affine_ras <- lps_to_ras %*% out$affine
  out$origin <- as.vector(shift[1:3])
  in_plane <- x$affine[1:3, 1:2] %*% c(ii[1] - 1, jj[1] - 1)
  out$positions <- sweep(x$positions[kk, , drop = FALSE], 2, in_plane, `+`)
  out$files <- x$files[kk, , drop = FALSE]
  out
}

#' Show a volume as three orthogonal slices
#'
#' Draws the three planes of voxels through one point of a volume (see [read_dicom_volume()])
#' side by side: the slice plane (columns across, rows down), then the
#' planes along the rows and along the columns (slices up), each at its
#' true aspect ratio from the voxel spacing.
#'
#' @param x A volume from [read_dicom_volume()].
#' @param point Voxel indices (column, row, slice) of the point; the centre
#'   by default.
#' @param window `c(center, width)` of the grey-level window; by default
#'   the first slice's Window Center and Width with its VOI LUT Function,
#'   or the range of the values. Greyscale planes are windowed by
#'   [dicom_window()], as `plot()` windows a file's frame.
#' @param stack Which image of a fourth dimension to show.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @export
#' @examples
#' ct <- read_dicom_volume(quarnel_example("CT_small.dcm"))
#' plot(ct)
plot.dicom_volume <- function(x, point = NULL, window = NULL, stack = 1, ...) {
  panels <- volume_planes(x, point, window, stack)
  old <- graphics::par(mfrow = c(1, 3), mar = c(0.5, 0.5, 0.5, 0.5))
  on.exit(graphics::par(old))
  for (panel in panels) {
    graphics::plot.new()
    graphics::plot.window(xlim = c(0, panel$width), ylim = c(0, panel$height), asp = 1, xaxs = "i", yaxs = "i")
    graphics::rasterImage(panel$raster, 0, 0, panel$width, panel$height, interpolate = FALSE)
  }
  invisible(x)
}

# The three planes plot() draws: each a raster (rows drawn top down) with
# its width and height in mm. Greyscale goes through dicom_window() as a
# file's frame does: the window given, else the first slice's VOI LUT, or
# its window and VOI LUT function, else the range of all the voxels shown
# black to white.
volume_planes <- function(x, point, window, stack) {
  v <- .subset2(x, "voxels")
  d <- dim(v)
  point <- point %||% ((d[1:3] + 1) %/% 2)
  if (!is.numeric(point) || length(point) != 3 || anyNA(point) || any(point < 1 | point > d[1:3])) {
    stop_argument(sprintf("`point` must be three voxel indices within %s.", paste(d[1:3], collapse = " x ")))
  }
  if (!is.null(window)) window_range(window)
  # One 3-D array per channel: the image of `stack`, and for colour its
  # red, green and blue.
  colour <- isTRUE(x$colour)
  channels <- lapply(seq_len(if (colour) 3 else 1), function(s) {
    index <- c(list(TRUE, TRUE, TRUE), if (length(d) > 3 + colour) list(stack), if (colour) list(s))
    array(do.call(`[`, c(list(v), index)), d[1:3])
  })
  fun <- NULL
  lut <- NULL
  if (!colour && is.null(window)) {
    window <- x$window
    fun <- x$window_function
    lut <- x$voi_lut
    if (is.null(window) && is.null(lut)) {
      window <- value_window(channels[[1]])
      fun <- "LINEAR_EXACT"
    }
  }
  plane_of <- function(a, axis) {
    switch(axis, matrix(a[, , point[3]], d[1], d[2]), matrix(a[, point[2], ], d[1], d[3]),
           matrix(a[point[1], , ], d[2], d[3]))
  }
  spacings <- list(x$spacing[c(1, 2)], x$spacing[c(1, 3)], x$spacing[c(2, 3)])
  brightest <- if (colour) max(255, unlist(channels), na.rm = TRUE)
  lapply(1:3, function(axis) {
    # Raster rows are drawn top down: image rows (j) go down the slice
    # plane, slices go up the other two.
    shown <- lapply(channels, function(a) {
      values <- plane_of(a, axis)
      if (axis == 1) t(values) else t(values)[ncol(values):1, , drop = FALSE]
    })
    colours <- if (colour) {
      grDevices::rgb(shown[[1]], shown[[2]], shown[[3]], maxColorValue = brightest)
    } else {
      grey_colours(dicom_window(shown[[1]], window = window, fun = fun, lut = lut))
    }
    list(raster = grDevices::as.raster(matrix(colours, nrow = nrow(shown[[1]]))),
         width = ncol(shown[[1]]) * spacings[[axis]][1], height = nrow(shown[[1]]) * spacings[[axis]][2])
  })
}

# The VOI LUT function a volume keeps from its first slice: SIGMOID or
# LINEAR_EXACT, or NULL for LINEAR, which dicom_window() then takes as the
# file's frame would (LINEAR_EXACT for real values or narrow windows).
volume_window_function <- function(fun) if (!identical(fun, "LINEAR")) fun
