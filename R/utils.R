# Helpers shared across the package: conditions, argument checks and small
# operators.

# Every error the package raises has a class under `quarnel_error`: argument
# errors `quarnel_argument_error`, files that cannot be read
# `quarnel_read_error`, pixel data that cannot be decoded
# `quarnel_pixel_error`, syntaxes without a decoder
# `quarnel_unsupported_error`. Messages are whole sentences ending in a full
# stop, naming the user's argument or the file.
stop_quarnel <- function(message, class, parent = NULL, ...) {
  stop(structure(class = c(class, "quarnel_error", "error", "condition"),
                 list(message = message, call = NULL, parent = parent, ...)))
}

stop_argument <- function(message) stop_quarnel(message, "quarnel_argument_error")

# Runs a decoder and turns its failure (an Rcpp exception) into a pixel
# error that names the file; the package's own errors pass unchanged.
with_pixel_errors <- function(x, expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "quarnel_error")) stop(e)
    stop_quarnel(sprintf("Can't decode the pixel data of %s: %s.", .subset2(x, "source"),
                         sub("[.]$", "", conditionMessage(e))),
                 "quarnel_pixel_error", parent = e)
  })
}

check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop_argument(sprintf("`%s` must be TRUE or FALSE.", arg))
  }
}

check_dicom <- function(x, arg = deparse(substitute(x))) {
  if (!inherits(x, "dicom")) {
    stop_argument(sprintf("`%s` must be a DICOM object from read_dicom(), not %s.", arg, class(x)[1]))
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a
