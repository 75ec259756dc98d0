#' Overlays of a DICOM image
#'
#' Reads the overlay planes of the repeating groups 6000 to 601E (PS3.3
#' C.9.2): bit planes of graphics or regions of interest drawn over the
#' image. Their bits come from Overlay Data (60xx,3000), one bit per pixel
#' packed across frames; or, in older files, from a bit of the pixel data's
#' samples above the bits the image uses (Overlay Bits Allocated
#' (60xx,0100) above 1 and Overlay Bit Position (60xx,0102)). A multi-frame
#' overlay covers Number of Frames in Overlay (60xx,0015) image frames from
#' Image Frame Origin (60xx,0051).
#'
#' @param x An object read by [read_dicom()].
#' @param frames Image frames whose overlays are wanted, counted from 1;
#'   `NULL` for all. Overlays in the pixel data's high bits decode only
#'   these frames.
#' @return A list with one element per overlay, named by its group
#'   (`"6000"`, `"6002"`, ...), each a list of `bits` (a logical array:
#'   overlay frames, rows, columns), `frames` (the image frame each overlay
#'   frame lies on), `origin` (the image row and column of the overlay's
#'   first pixel, counted from 1, Overlay Origin (60xx,0050)), `type` (`"G"`
#'   graphics or `"R"` region of interest), `label`, `description` and
#'   `subtype` (`NA` when absent). An empty list when the image has no
#'   overlays.
#' @seealso [plot()][dicom-plot] draws them with `overlays = TRUE`.
#' @export
#' @examples
#' ct <- read_dicom(quarnel_example("CT_small.dcm"))
#' length(dicom_overlays(ct))
#'
#' # an overlay added to the file: a band across the image
#' bits <- matrix(FALSE, 128, 128)
#' bits[30:40, 20:100] <- TRUE
#' # one bit per pixel along the rows, the first in the lowest bit
#' marked <- ct
#' for (element in list(list("60000010", 128L, "US"), list("60000011", 128L, "US"),
#'                      list("60000040", "G", "CS"), list("60000050", c(1L, 1L), "SS"),
#'                      list("60000100", 1L, "US"), list("60000102", 0L, "US"),
#'                      list("60003000", packBits(as.vector(t(bits))), "OW"))) {
#'   marked <- dicom_set(marked, element[[1]], element[[2]], vr = element[[3]])
#' }
#' overlay <- dicom_overlays(marked)[["6000"]]
#' dim(overlay$bits)
#' sum(overlay$bits)
#' plot(marked, overlays = TRUE)
dicom_overlays <- function(x, frames = NULL) {
  check_dicom(x)
  groups <- overlay_groups(x)
  image <- if (length(groups)) image_attributes(x, required = FALSE)
  image_frames <- if (is.null(image)) 1L else image$frames
  wanted <- frame_indices(frames, image_frames) + 1L
  overlays <- lapply(groups, read_overlay, x = x, image = image, wanted = wanted)
  names(overlays) <- groups
  overlays[!vapply(overlays, is.null, NA)]
}

# Groups 6000, 6002, ..., 601E holding an overlay: Overlay Rows, or Overlay
# Data, present (PS3.3 C.9.2: even groups only).
overlay_groups <- function(x) {
  keys <- names(.subset2(x, "dataset"))
  groups <- unique(substr(keys[startsWith(keys, "60")], 1, 4))
  number <- strtoi(groups, 16L)
  groups <- groups[number <= 0x601E & number %% 2 == 0]
  groups[vapply(groups, function(g) any(paste0(g, c("0010", "3000")) %in% keys), NA)]
}

overlay_number <- function(x, group, element, default = NA_real_) {
  value <- x[[paste0(group, element)]]
  if (is.numeric(value) && length(value) && !is.na(value[[1]])) value else default
}

overlay_text <- function(x, group, element) {
  value <- first_text(x[[paste0(group, element)]])
  if (is.na(value)) value else trimws(value)
}

read_overlay <- function(x, group, image, wanted) {
  rows <- overlay_number(x, group, "0010")[[1]]
  columns <- overlay_number(x, group, "0011")[[1]]
  if (is.na(rows) || is.na(columns) || rows < 1 || columns < 1) {
    warn_quarnel(sprintf("Overlay %s of %s is left out: it has no Overlay Rows (%s,0010) and Overlay Columns (%s,0011).",
                         group, .subset2(x, "source"), group, group), group = group)
    return(NULL)
  }
  count <- max(1, overlay_number(x, group, "0015", 1)[[1]])
  first <- overlay_number(x, group, "0051", 1)[[1]]
  origin <- overlay_number(x, group, "0050", c(1, 1))
  data <- x[[paste0(group, "3000")]]
  from_pixels <- is.null(data) && overlay_number(x, group, "0100", 1)[[1]] > 1
  bits <- if (from_pixels) {
    overlay_from_pixels(x, group, image, wanted, rows, columns)
  } else {
    overlay_from_data(x, group, data, rows, columns, count)
  }
  on_frames <- if (from_pixels) wanted else first + seq_len(count) - 1L
  keep <- if (from_pixels) seq_along(wanted) else which(on_frames %in% wanted)
  list(bits = bits[keep, , , drop = FALSE], frames = as.integer(on_frames[keep]),
       origin = as.integer(origin[1:2]), type = overlay_text(x, group, "0040"),
       label = overlay_text(x, group, "1500"), description = overlay_text(x, group, "0022"),
       subtype = overlay_text(x, group, "0045"))
}

# Overlay Data: one bit per pixel, frame after frame with no padding
# between them, the first pixel in the lowest bit of the first byte (of a
# 16-bit word in the file's byte order for OW, PS3.5 §8.1.2).
overlay_from_data <- function(x, group, data, rows, columns, count) {
  if (!is.raw(data)) data <- raw()
  big_words <- !isTRUE(.subset2(x, "little_endian")) && identical(.subset2(dicom_element(x, paste0(group, "3000")), "vr"), "OW")
  if (big_words && length(data) >= 2) {
    even <- seq_len(length(data) %/% 2) * 2
    data[c(rbind(even, even - 1))] <- data[c(rbind(even - 1, even))]
  }
  needed <- rows * columns * count
  bits <- as.logical(rawToBits(data))
  if (length(bits) < needed) {
    warn_quarnel(sprintf("Overlay Data (%s,3000) of %s holds %d of the %d bits of its overlay; the rest are left unset.",
                         group, .subset2(x, "source"), length(bits), needed), group = group)
    bits <- c(bits, logical(needed - length(bits)))
  }
  # Bits run along a row first: columns, rows, frames; then frames first.
  aperm(array(bits[seq_len(needed)], c(columns, rows, count)), c(3, 2, 1))
}

# An overlay kept in bit `position` of the pixel data's samples, with the
# image's size (PS3.3 C.9.2.1.3 in its older form).
overlay_from_pixels <- function(x, group, image, wanted, rows, columns) {
  position <- overlay_number(x, group, "0102", 0)[[1]]
  if (is.null(image) || image$samples_per_pixel != 1 || position >= image$bits_allocated ||
      rows != image$rows || columns != image$columns) {
    stop_quarnel(sprintf("Overlay %s of %s lies in bit %d of the pixel data, which this image's Bits Allocated (%s) and size don't allow.",
                         group, .subset2(x, "source"), position, if (is.null(image)) "none" else image$bits_allocated),
                 "quarnel_pixel_error")
  }
  values <- dicom_pixels(x, frames = wanted, mask = FALSE)
  array(bitwAnd(as.integer(values), as.integer(2^position)) != 0, dim(values)[1:3])
}

# Marks the overlays lying on `frame` onto a rows x columns matrix of
# colours, each overlay pixel placed from the overlay's origin and clipped
# to the image.
draw_overlays <- function(colours, x, frame, colour) {
  for (overlay in dicom_overlays(x, frames = frame)) {
    if (!length(overlay$frames)) next
    bits <- overlay$bits[1, , , drop = TRUE]
    bits <- matrix(bits, dim(overlay$bits)[2], dim(overlay$bits)[3])
    at <- which(bits, arr.ind = TRUE)
    at[, 1] <- at[, 1] + overlay$origin[1] - 1
    at[, 2] <- at[, 2] + overlay$origin[2] - 1
    inside <- at[, 1] >= 1 & at[, 1] <= nrow(colours) & at[, 2] >= 1 & at[, 2] <= ncol(colours)
    colours[at[inside, , drop = FALSE]] <- colour
  }
  colours
}
