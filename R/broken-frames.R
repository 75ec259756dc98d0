# Frames that fail to decode, kept as NA when the user asks for it
# (dicom_pixels(broken = "na")): the others are returned, and one warning
# lists the broken ones.

broken_choice <- function(broken) {
  choices <- c("error", "na")
  if (identical(broken, choices)) return("error")
  if (!is.character(broken) || length(broken) != 1 || !broken %in% choices) {
    stop_argument('`broken` must be "error" or "na".')
  }
  broken
}

# `decode(wanted)` decodes 0-based frames into a (frames, rows, columns,
# samples) array. When the frames fail together, each is decoded on its
# own: those that fail become NA, and the first error of each is reported
# by the file's frame number. Errors other than pixel errors (a changed
# file, an unsupported syntax) still stop.
decode_or_na <- function(x, wanted, decode, raw) {
  whole <- tryCatch(decode(wanted), quarnel_pixel_error = function(e) e)
  if (!inherits(whole, "error") || length(wanted) == 1) {
    if (inherits(whole, "error")) stop(whole)
    return(whole)
  }
  pieces <- lapply(wanted, function(frame) tryCatch(decode(frame), quarnel_pixel_error = function(e) e))
  failed <- vapply(pieces, inherits, NA, "error")
  if (all(failed)) stop(whole)
  if (raw) {
    stop_argument(sprintf("`raw = TRUE` can't hold the missing values of the %s of %s that fail to decode; use `raw = FALSE`.",
                          count_text(sum(failed), "frame", brackets = FALSE), .subset2(x, "source")))
  }
  template <- pieces[[which(!failed)[1]]]
  # Frames are the fastest dimension of the result: each frame is copied
  # whole into a column of a (values per frame, frames) matrix, which one
  # transpose turns into the result (writing frames as rows of the result
  # directly strides through all of it once per frame).
  by_frame <- matrix(template[NA_integer_], length(template), length(wanted))
  for (k in which(!failed)) by_frame[, k] <- pieces[[k]]
  values <- t(by_frame)
  dim(values) <- c(length(wanted), dim(template)[-1])
  attr(values, "photometric_interpretation") <- attr(template, "photometric_interpretation")
  numbers <- wanted[failed] + 1L
  reasons <- vapply(pieces[failed], conditionMessage, "")
  warn_quarnel(sprintf("%s of %s failed to decode and %s NA: %s. The first failure: %s",
                       count_text(length(numbers), "frame", brackets = FALSE), .subset2(x, "source"),
                       if (length(numbers) == 1) "is" else "are", frame_ranges(numbers), reasons[[1]]),
               frames = numbers, reasons = reasons)
  values
}

# "14, 28, 126-140": frame numbers with runs shortened.
frame_ranges <- function(numbers) {
  runs <- split(numbers, cumsum(c(1, diff(numbers) != 1)))
  paste(vapply(runs, function(run) if (length(run) > 2) paste0(run[1], "-", run[length(run)])
                                   else paste(run, collapse = ", "), ""), collapse = ", ")
}
