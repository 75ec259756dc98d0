#' Show a DICOM image
#'
#' `plot()` draws one frame with the right aspect ratio (from Pixel Spacing
#' (0028,0030), or Imager Pixel Spacing), greyscale images through
#' [dicom_modality_lut()] and [dicom_window()] (the file's window or VOI LUT,
#' or the range of the values) and MONOCHROME1 images inverted, colour images
#' as RGB, palette colour images through their palette (with its alpha
#' channel when it has one). For enhanced
#' multi-frame images the pixel spacing and the window of the frame shown
#' come from its functional groups. `image()` draws a frame with
#' [graphics::image()]: greyscale images windowed the same way on a colour
#' scale of your choice, palette colour images as their stored indices on
#' the scale of the palette's own colours (so they look as `plot()` shows
#' them); RGB images have no one value per pixel to draw and are refused.
#' `as.raster()` gives the frame as a raster for [graphics::rasterImage()] or
#' [grid::grid.raster()].
#'
#' A frame whose pixel data can't be decoded gives an error of class
#' `quarnel_pixel_error` naming the frame (its field `frame`); the other
#' frames of the file are still shown, and `dicom_pixels(x, broken = "na")`
#' gives all the frames that decode.
#'
#' @param x An object read by [read_dicom()]; for `plot()` and
#'   `as.raster()` also the raw array of `dicom_pixels(raw = TRUE)`, shown
#'   as stored (0 black to 255 white, or RGB), without windowing.
#' @param frame The frame to show, counted from 1.
#' @param window `NULL` to use the file's windowing, or a numeric
#'   `c(center, width)` applied to the rescaled values.
#' @param overlays `TRUE` to draw the image's overlays ([dicom_overlays()])
#'   lying on the frame in yellow, or a colour to draw them in.
#' @param col Colours for `image()`: by default grey from black to white,
#'   or for palette colour images the palette's colours.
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
as.raster.dicom <- function(x, frame = 1, window = NULL, overlays = FALSE, ...) {
  shown <- display_frame(x, frame)
  values <- shown$values
  if (shown$samples == 1) {
    level <- dicom_window(values, x, frame = frame, window = window)
    if (shown$photometric == "MONOCHROME1") level <- 1 - level
    colours <- grey_colours(level)
  } else {
    top <- shown$top
    sample <- function(s) pmin(pmax(values[, , s], 0), top)
    # A palette's fourth channel is alpha (PS3.3 C.7.9).
    colours <- grDevices::rgb(sample(1), sample(2), sample(3), alpha = if (shown$samples >= 4) sample(4),
                              maxColorValue = top)
  }
  colours <- matrix(colours, nrow = shown$rows, ncol = shown$columns)
  colour <- overlay_colour(overlays)
  if (!is.na(colour)) colours <- draw_overlays(colours, x, frame, colour)
  grDevices::as.raster(colours)
}

#' @rdname dicom-plot
#' @importFrom graphics plot
#' @export
plot.dicom <- function(x, frame = 1, window = NULL, main = NULL, overlays = FALSE, ...) {
  raster <- as.raster(x, frame = frame, window = window, overlays = overlays)
  draw_raster(raster, physical_extent(x, nrow(raster), ncol(raster), frame), main)
  invisible(x)
}

# Draws a raster filling a height x width extent, with square units.
draw_raster <- function(raster, extent, main) {
  old <- graphics::par(mar = c(0.5, 0.5, if (is.null(main)) 0.5 else 2, 0.5))
  on.exit(graphics::par(old))
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, extent[2]), ylim = c(0, extent[1]), asp = 1, xaxs = "i", yaxs = "i")
  graphics::rasterImage(raster, 0, 0, extent[2], extent[1], interpolate = FALSE)
  if (!is.null(main)) graphics::title(main = main)
}

# The raw arrays of dicom_pixels(raw = TRUE) hold 8-bit values as stored:
# shown 0 black to 255 white (or as RGB), without windowing, in square
# pixels (the array has no pixel spacing). 1-bit masks are shown 0 black,
# 1 white.
#' @rdname dicom-plot
#' @export
as.raster.dicom_raw_pixels <- function(x, frame = 1, ...) {
  d <- dim(x)
  if (length(d) == 2) d <- c(1L, d, 1L)
  if (length(frame) != 1) stop_argument("`frame` must be a single frame number.")
  frame <- frame_indices(frame, d[1], "frame") + 1L
  plane <- function(s) as.integer(.subset(x, frame + d[1] * (seq_len(d[2] * d[3]) - 1L) + d[1] * d[2] * d[3] * (s - 1L)))
  white <- 2^(attr(x, "bits") %||% 8L) - 1
  colours <- if (d[4] >= 3) grDevices::rgb(plane(1), plane(2), plane(3), maxColorValue = white)
             else grDevices::grey(plane(1) / white)
  grDevices::as.raster(matrix(colours, d[2], d[3]))
}

#' @rdname dicom-plot
#' @export
plot.dicom_raw_pixels <- function(x, frame = 1, main = NULL, ...) {
  raster <- as.raster(x, frame = frame)
  draw_raster(raster, c(nrow(raster), ncol(raster)), main)
  invisible(x)
}

#' @rdname dicom-plot
#' @importFrom graphics image
#' @export
image.dicom <- function(x, frame = 1, window = NULL, col = NULL, ...) {
  shown <- display_frame(x, frame, palette = FALSE)
  if (shown$photometric == "PALETTE COLOR") {
    # The stored indices on a scale of the palette's own colours, one colour
    # per entry.
    palette <- palette_tables(x)
    entries <- length(palette$tables$red)
    z <- palette_index(shown$values, palette)
    zlim <- c(-0.5, entries - 0.5)
    col <- col %||% palette_colours(palette)
  } else if (shown$samples == 1) {
    z <- dicom_window(shown$values, x, frame = frame, window = window)
    if (shown$photometric == "MONOCHROME1") z <- 1 - z
    zlim <- c(0, 1)
    col <- col %||% grDevices::grey.colors(256, 0, 1)
  } else {
    stop_argument(sprintf("`x` is an %s image, but image() draws one value per pixel on a colour scale (greyscale and palette colour images); plot() shows %s images.",
                          shown$photometric, shown$photometric))
  }
  extent <- physical_extent(x, shown$rows, shown$columns, frame)
  # image() puts the first row at the bottom; DICOM rows run top to bottom.
  graphics::image(x = seq(0, extent[2], length.out = shown$columns + 1),
                  y = seq(0, extent[1], length.out = shown$rows + 1),
                  z = t(z[shown$rows:1, , drop = FALSE]), col = col, zlim = zlim,
                  asp = 1, axes = FALSE, xlab = "", ylab = "", ...)
  invisible(x)
}

# One frame as rows x columns (x samples) values: greyscale data through
# the modality transform, so that windows are in the file's units; palette
# colour through its palette, or as its stored indices with `palette =
# FALSE`. `top` is full intensity of colour samples. A frame that fails to
# decode gives an error naming it.
display_frame <- function(x, frame, palette = TRUE) {
  if (length(frame) != 1) stop_argument("`frame` must be a single frame number.")
  pixel_element(x)
  image <- image_attributes(x)
  frame_indices(frame, image$frames, "frame")
  greyscale <- image$samples_per_pixel == 1 && image$photometric != "PALETTE COLOR"
  values <- tryCatch(dicom_pixels(x, frames = frame, rgb = TRUE, rescale = greyscale, drop = FALSE),
                     quarnel_pixel_error = function(e) stop_frame_not_shown(x, frame, image$frames, e))
  photometric <- attr(values, "photometric_interpretation") %||% image$photometric
  top <- max(255, 2^image$bits_stored - 1)
  if (palette && photometric == "PALETTE COLOR") {
    tables <- palette_tables(x)
    values <- palette_pixels(x, values, raw = FALSE, palette = tables)
    photometric <- "RGB"
    top <- palette_top(tables)
  }
  samples <- dim(values)[4]
  list(values = if (samples == 1) matrix(values, image$rows, image$columns)
                else array(values, c(image$rows, image$columns, samples)),
       rows = image$rows, columns = image$columns, samples = samples, photometric = photometric, top = top)
}

# The error of a frame that can't be decoded names the frame the user asked
# for and, in a multi-frame file, the way to get the frames that decode.
stop_frame_not_shown <- function(x, frame, frames, e) {
  reason <- sub("[.]$", "", conditionMessage(e$parent %||% e))
  hint <- if (frames > 1) ' Other frames may still decode: dicom_pixels(x, broken = "na") gives them all, with NA for those that fail.' else ""
  stop_quarnel(sprintf("Can't show frame %d of %s: its pixel data can't be decoded (%s).%s",
                       as.integer(frame), .subset2(x, "source"), reason, hint),
               "quarnel_pixel_error", parent = e, frame = as.integer(frame))
}

# Grey levels 0..1 as colours; values missing (frames that did not decode)
# show black.
grey_colours <- function(level) {
  level[is.na(level)] <- 0
  grDevices::grey(level)
}

# The colour overlays are drawn in, NA for none.
overlay_colour <- function(overlays) {
  if (isTRUE(overlays)) return("#FFFF00")
  if (isFALSE(overlays)) return(NA_character_)
  if (is.character(overlays) && length(overlays) == 1 && !is.na(overlays)) {
    return(tryCatch(grDevices::rgb(t(grDevices::col2rgb(overlays)), maxColorValue = 255),
                    error = function(e) stop_argument("`overlays` must be TRUE, FALSE or a colour.")))
  }
  stop_argument("`overlays` must be TRUE, FALSE or a colour.")
}

# Height and width in millimetres where the pixel spacing is known (for
# enhanced images, from the frame's Pixel Measures), else in pixels.
physical_extent <- function(x, rows, columns, frame = 1) {
  spacing <- frame_value(x, "PixelSpacing", "PixelMeasuresSequence", frame)
  if (!is.numeric(spacing) || length(spacing) < 2) spacing <- x[["ImagerPixelSpacing"]]
  if (!is.numeric(spacing) || length(spacing) < 2 || anyNA(spacing[1:2]) || any(spacing[1:2] <= 0)) {
    spacing <- c(1, 1)
  }
  c(rows * spacing[1], columns * spacing[2])
}
