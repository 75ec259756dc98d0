#' Show a DICOM image
#'
#' `plot()` draws one frame with the right aspect ratio (from Pixel Spacing
#' (0028,0030), or Imager Pixel Spacing), greyscale images windowed from
#' Window Center / Window Width (or the range of the values) and MONOCHROME1
#' images inverted, colour images as RGB. `image()` draws a greyscale frame
#' with [graphics::image()] and a colour palette of your choice.
#' `as.raster()` gives the frame as a raster for [graphics::rasterImage()] or
#' [grid::grid.raster()].
#'
#' @param x An object read by [read_dicom()].
#' @param frame The frame to show, counted from 1.
#' @param window `NULL` to use the file's windowing, or a numeric
#'   `c(center, width)` applied to the rescaled values.
#' @param col Colours for `image()`.
#' @param main Title.
#' @param ... Passed on to [graphics::image()] by `image()`; not used by
#'   the others.
#' @return `as.raster()`: a raster object. `plot()` and `image()`: `x`,
#'   invisibly.
#' @name dicom-plot
#' @examples
#' ct <- read_dicom(quarnel_example("CT_small.dcm"))
#' plot(ct)
#' plot(ct, window = c(40, 400))
#' image(ct, col = hcl.colors(64, "Inferno"))
#' r <- as.raster(ct)
#' dim(r)
NULL

#' @rdname dicom-plot
#' @importFrom grDevices as.raster
#' @export
as.raster.dicom <- function(x, frame = 1, window = NULL, ...) {
  shown <- display_frame(x, frame)
  values <- shown$values
  if (shown$samples == 1) {
    level <- voi_levels(x, values, window)
    if (shown$photometric == "MONOCHROME1") level <- 1 - level
    colours <- grDevices::grey(level)
  } else {
    top <- max(255, 2^shown$bits_stored - 1)
    colours <- grDevices::rgb(pmin(pmax(values[, , 1], 0), top), pmin(pmax(values[, , 2], 0), top),
                              pmin(pmax(values[, , 3], 0), top), maxColorValue = top)
  }
  grDevices::as.raster(matrix(colours, nrow = shown$rows, ncol = shown$columns))
}

#' @rdname dicom-plot
#' @importFrom graphics plot
#' @export
plot.dicom <- function(x, frame = 1, window = NULL, main = NULL, ...) {
  raster <- as.raster(x, frame = frame, window = window)
  extent <- physical_extent(x, nrow(raster), ncol(raster))
  old <- graphics::par(mar = c(0.5, 0.5, if (is.null(main)) 0.5 else 2, 0.5))
  on.exit(graphics::par(old))
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, extent[2]), ylim = c(0, extent[1]), asp = 1, xaxs = "i", yaxs = "i")
  graphics::rasterImage(raster, 0, 0, extent[2], extent[1], interpolate = FALSE)
  if (!is.null(main)) graphics::title(main = main)
  invisible(x)
}

#' @rdname dicom-plot
#' @importFrom graphics image
#' @export
image.dicom <- function(x, frame = 1, window = NULL, col = grDevices::grey.colors(256, 0, 1), ...) {
  shown <- display_frame(x, frame)
  if (shown$samples != 1) {
    stop_argument("`x` must be a greyscale image for image(); plot() shows colour images.")
  }
  values <- shown$values
  limits <- window_range(window %||% file_window(x) %||% value_window(values))
  clipped <- pmin(pmax(values, limits[1]), limits[2])
  extent <- physical_extent(x, shown$rows, shown$columns)
  # image() puts the first row at the bottom; DICOM rows run top to bottom.
  graphics::image(x = seq(0, extent[2], length.out = shown$columns + 1),
                  y = seq(0, extent[1], length.out = shown$rows + 1),
                  z = t(clipped[shown$rows:1, , drop = FALSE]), col = col, zlim = limits,
                  asp = 1, axes = FALSE, xlab = "", ylab = "", ...)
  invisible(x)
}

# One frame as rows x columns (x samples) values, modality rescale applied
# to greyscale data so that windows are in the file's units.
display_frame <- function(x, frame) {
  if (length(frame) != 1) stop_argument("`frame` must be a single frame number.")
  pixel_element(x)
  image <- image_attributes(x)
  frame_indices(frame, image$frames, "frame")
  greyscale <- image$samples_per_pixel == 1
  values <- dicom_pixels(x, frames = frame, rgb = TRUE, rescale = greyscale, drop = FALSE)
  photometric <- attr(values, "photometric_interpretation") %||% image$photometric
  if (photometric == "PALETTE COLOR") {
    warn_quarnel("Palette colour images are shown as their palette indices, in grey.")
  }
  list(values = if (greyscale) matrix(values, image$rows, image$columns)
                else array(values, c(image$rows, image$columns, image$samples_per_pixel)),
       rows = image$rows, columns = image$columns, samples = image$samples_per_pixel,
       photometric = photometric, bits_stored = image$bits_stored)
}

# c(center, width) from Window Center / Window Width, first values.
file_window <- function(x) {
  center <- x[["WindowCenter"]]
  width <- x[["WindowWidth"]]
  if (!is.numeric(center) || !is.numeric(width) || !length(center) || !length(width)) return(NULL)
  if (is.na(center[[1]]) || is.na(width[[1]]) || width[[1]] <= 0) return(NULL)
  c(center[[1]], width[[1]])
}

value_window <- function(values) {
  limits <- range(values[is.finite(values)])
  if (!all(is.finite(limits))) limits <- c(0, 1)
  width <- limits[2] - limits[1]
  c((limits[1] + limits[2]) / 2, if (width > 0) width else 1)
}

window_range <- function(window) {
  if (!is.numeric(window) || length(window) != 2 || anyNA(window) || window[2] <= 0) {
    stop_argument("`window` must be c(center, width) with a positive width.")
  }
  window[1] + c(-0.5, 0.5) * window[2]
}

# Grey levels 0..1 of a frame under the VOI window (PS3.3 C.11.2.1.2): the
# given one, the file's, or else the range of the values. Without a window
# the whole range is spread from black to white, so two-valued (binary)
# images show black and white. The LINEAR function assumes integer values
# and a width of at least 1; real-valued data, narrow windows and files that
# ask for it take LINEAR_EXACT, which has neither limit.
voi_levels <- function(x, values, window = NULL) {
  given <- window %||% file_window(x)
  window <- given %||% value_window(values)
  function_name <- first_text(x[["VOILUTFunction"]])
  exact <- is.null(given) || identical(function_name, "LINEAR_EXACT") ||
    any(values != trunc(values), na.rm = TRUE)
  window_levels(values, window, exact)
}

window_levels <- function(values, window, exact = FALSE) {
  window_range(window)
  center <- window[1]
  width <- window[2]
  level <- if (exact || width < 1) (values - center) / width + 0.5
           else (values - (center - 0.5)) / (width - 1) + 0.5
  level[!is.finite(level)] <- 0
  pmin(pmax(level, 0), 1)
}

# Height and width in millimetres where the pixel spacing is known, else in
# pixels.
physical_extent <- function(x, rows, columns) {
  spacing <- x[["PixelSpacing"]]
  if (!is.numeric(spacing) || length(spacing) < 2) spacing <- x[["ImagerPixelSpacing"]]
  if (!is.numeric(spacing) || length(spacing) < 2 || anyNA(spacing[1:2]) || any(spacing[1:2] <= 0)) {
    spacing <- c(1, 1)
  }
  c(rows * spacing[1], columns * spacing[2])
}
