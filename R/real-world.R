#' Real world values of pixels
#'
#' Maps stored pixel values to the quantity they measure through the Real
#' World Value Mapping Sequence (0040,9096) (PS3.3 C.7.6.16.2.11): blood
#' flow in ml/100ml/min, an ADC in mm2/s, a parametric map's feature. The
#' mapping is a line (Real World Value Slope and Intercept) or a lookup
#' table (Real World Value LUT Data), and applies to stored values from its
#' First to its Last Value Mapped; other values give `NA`. It is separate
#' from the modality transform ([dicom_modality_lut()]), which is for
#' display.
#'
#' The mapping is found for each frame as the pixel transforms are: in the
#' frame's Per-Frame Functional Groups (5200,9230), else the Shared
#' Functional Groups (5200,9229), else the top level of the data set.
#'
#' @param x An object read by [read_dicom()].
#' @param values Stored pixel values: the (frames, rows, columns, samples)
#'   array of `dicom_pixels(x)` (without `rescale`), a frame, or any numeric
#'   array of them. `NULL` decodes the frames `frame` of `x`.
#' @param frame The frames whose mappings apply, counted from 1: one per
#'   frame along the first dimension of `values`. By default all frames
#'   when `values` is `NULL`, else frame 1.
#' @param which Which of the mappings in the sequence to apply.
#' @return The real world values (doubles) in the shape of `values`, with
#'   attributes `units` (the Measurement Units Code Sequence's Code Value,
#'   UCUM), `units_meaning` (its Code Meaning), `label` (LUT Label) and
#'   `explanation` (LUT Explanation) of the first frame's mapping; frames
#'   whose mappings are in other units give a warning.
#' @seealso [dicom_modality_lut()] and [dicom_window()] for what is shown.
#' @export
#' @examples
#' # An MR slice with a mapping to an ADC in 10^-6 mm2/s, added to the sample
#' mr <- read_dicom(quarnel_example("emri_small.dcm"))
#' units <- list(list(CodeValue = "um2/s", CodingSchemeDesignator = "UCUM",
#'                    CodeMeaning = "um2/s"))
#' mapping <- list(list(RealWorldValueFirstValueMapped = 0L,
#'                      RealWorldValueLastValueMapped = 4095L,
#'                      RealWorldValueSlope = 0.5, RealWorldValueIntercept = 0,
#'                      LUTLabel = "ADC", MeasurementUnitsCodeSequence = units))
#' mr <- dicom_set(mr, "RealWorldValueMappingSequence", mapping)
#' adc <- dicom_real_world(mr, frame = 1)
#' attr(adc, "units")
#' range(adc)
dicom_real_world <- function(x, values = NULL, frame = NULL, which = 1) {
  check_dicom(x)
  check_which(which)
  if (is.null(values)) {
    frame <- frame %||% seq_len(image_frame_count(x))
    values <- dicom_pixels(x, frames = frame)
  }
  check_values(values)
  frame <- frame %||% 1
  mappings <- list()
  mapping_of <- function(f) {
    mapping <- real_world_mapping(x, f, which)
    mappings[[length(mappings) + 1]] <<- mapping
    mapping
  }
  result <- per_frame(values, x, frame, mapping_of, apply_real_world)
  first <- mappings[[1]]
  units <- unique(vapply(mappings, function(m) m$units, ""))
  if (length(units) > 1) {
    warn_quarnel(sprintf("The real world value mappings of the frames of %s are in different units (%s); the `units` attribute is that of frame %d.",
                         .subset2(x, "source"), paste(units, collapse = ", "), as.integer(frame[[1]])))
  }
  attr(result, "photometric_interpretation") <- NULL
  attributes(result)[c("units", "units_meaning", "label", "explanation")] <-
    first[c("units", "units_meaning", "label", "explanation")]
  result
}

# Stored values in first..last mapped through the line or the table; others
# NA.
apply_real_world <- function(values, mapping) {
  inside <- !is.na(values) & values >= mapping$first & values <= mapping$last
  result <- rep(NA_real_, length(values))
  v <- as.double(values[inside])
  result[inside] <- if (!is.null(mapping$lut)) mapping$lut[floor(v) - mapping$first + 1] else v * mapping$slope + mapping$intercept
  result
}

# The `which`-th mapping of a frame (PS3.3 C.7.6.16.2.11.1). The first and
# last values mapped are US or SS as the pixel data is unsigned or signed,
# read as US by the parser, or FD for float pixel data.
real_world_mapping <- function(x, frame, which) {
  keyword <- "RealWorldValueMappingSequence"
  groups <- frame_groups(x, keyword, frame)
  items <- if (length(groups)) groups[[1]] else x[[keyword]]
  source <- .subset2(x, "source")
  if (!is.list(items) || length(items) < which) {
    stop_quarnel(sprintf("%s has %s in its Real World Value Mapping Sequence (0040,9096) for frame %d.",
                         source, if (!is.list(items) || !length(items)) "no mapping" else
                           sprintf("%d mapping%s, not %d,", length(items), if (length(items) == 1) "" else "s", which),
                         as.integer(frame)), "quarnel_pixel_error")
  }
  item <- .subset2(items, which)
  bad <- function(why) {
    stop_quarnel(sprintf("The real world value mapping %d of %s can't be used: %s.", which, source, why),
                 "quarnel_pixel_error")
  }
  float_first <- item[["DoubleFloatRealWorldValueFirstValueMapped"]]
  float_last <- item[["DoubleFloatRealWorldValueLastValueMapped"]]
  first <- first_number(float_first %||% item[["RealWorldValueFirstValueMapped"]], NA)
  last <- first_number(float_last %||% item[["RealWorldValueLastValueMapped"]], NA)
  if (is.na(first) || is.na(last)) bad("it has no First and Last Value Mapped")
  if (is.null(float_first)) first <- descriptor_first(x, first)
  if (is.null(float_last)) last <- descriptor_first(x, last)
  if (last < first) bad(sprintf("its Last Value Mapped (%s) is below its First (%s)", format(last), format(first)))
  lut <- item[["RealWorldValueLUTData"]]
  slope <- first_number(item[["RealWorldValueSlope"]], NA)
  intercept <- first_number(item[["RealWorldValueIntercept"]], NA)
  if (!is.null(lut) && length(lut)) {
    if (length(lut) != last - first + 1) {
      bad(sprintf("its LUT Data has %d entries for the %s values from %s to %s", length(lut),
                  format(last - first + 1), format(first), format(last)))
    }
    slope <- intercept <- NULL
  } else if (is.na(slope) || is.na(intercept)) {
    bad("it has neither LUT Data nor a Slope and Intercept")
  } else {
    lut <- NULL
  }
  units <- item[["MeasurementUnitsCodeSequence"]]
  code <- if (is.list(units) && length(units)) .subset2(units, 1)
  list(first = first, last = last, lut = if (!is.null(lut)) as.double(lut), slope = slope, intercept = intercept,
       units = first_text(code[["CodeValue"]]), units_meaning = first_text(code[["CodeMeaning"]]),
       label = first_text(item[["LUTLabel"]]), explanation = first_text(item[["LUTExplanation"]]))
}
