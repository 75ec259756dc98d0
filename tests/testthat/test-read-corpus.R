# What a user gets from read_dicom() and dicom_pixels() on every corpus file,
# against the reference readings: the element tree with its strings decoded
# from their character sets, the problems, and the pixel figures. The
# deliberate differences are the one table of helper-compare.R; the pixels
# not compared are the table of helper-pixels.R.

read_corpus_file <- function(name, expected) {
  withCallingHandlers(
    read_dicom(corpus_path(name), force = isTRUE(expected$framing$read_with_force)),
    quarnel_warning = function(w) invokeRestart("muffleWarning")
  )
}

# The Pixel Data value stays in the file until it is wanted; the comparison
# walks the values, so it is read first.
with_pixel_data_read <- function(x) {
  at <- match("7FE00010", names(x$dataset))
  if (is.na(at)) return(x)
  dataset <- unclass(x$dataset)
  dataset[[at]]["value"] <- list(x[["PixelData"]])
  fields <- unclass(x)
  fields$dataset <- structure(dataset, class = "dicom_dataset")
  structure(fields, class = class(x))
}

test_that("read_dicom() reads every corpus file as its reference says, strings decoded", {
  skip_if_no_corpus()
  skip_if_not_installed("digest")
  for (name in corpus_files()) {
    expected <- corpus_expected(name)
    x <- with_pixel_data_read(read_corpus_file(name, expected))
    differences <- compare_reading(x, expected)
    # Decoded strings leave nothing in the stored bytes of another set.
    unexplained <- differences[!differences$kind %in% setdiff(deliberate_differences$kind, "charset left as bytes"), ]
    expect_identical(nrow(unexplained), 0L,
                     label = paste(name, paste(capture.output(print(unexplained)), collapse = "\n")))
    expect_identical(dicom_problems(x), expected_warnings[[name]] %||% character(), label = name)
    strings <- unlist(rapply(unclass(x$dataset), function(v) v, classes = "character", how = "unlist"))
    expect_true(all(validUTF8(strings)), label = paste(name, "strings are valid UTF-8"))
  }
})

# dicom_pixels() refuses what the decoders cannot do before trying, naming
# the transfer syntax: no corpus file any more.
refused_by_syntax <- character()

test_that("dicom_pixels() gives the reference figures for every corpus file", {
  skip_if_no_corpus()
  skip_if_not_installed("digest")
  compared <- character()
  for (name in corpus_files()) {
    expected <- corpus_expected(name)
    if (is.null(expected$pixel)) next
    x <- read_corpus_file(name, expected)
    # As stored: no colour conversion, no masking, always the 4-d array.
    pixels <- function() dicom_pixels(x, rgb = FALSE, mask = FALSE, drop = FALSE)
    outcome <- not_compared[[name]]
    if (name %in% names(refused_by_syntax)) {
      expect_error(pixels(), refused_by_syntax[[name]], class = "quarnel_unsupported_error", label = name)
      next
    }
    if (!is.null(outcome)) {
      if (is.na(outcome[[1]])) {
        expect_error(pixels(), label = paste(name, "has no pixels to decode"))
      } else if (outcome[[1]] == "decodes") {
        p <- expected$pixel
        expect_identical(dim(pixels()), c(1L, p$rows, p$columns, p$samples_per_pixel), label = name)
      } else {
        expect_error(pixels(), outcome[[1]], label = name)
      }
      next
    }
    reference <- reference_figures(expected)
    got <- pixel_figures(pixels(), float = grepl("float", reference$dtype))
    expect_identical(got$shape, as.integer(unlist(reference$shape)), label = name)
    expect_equal(got[c("min", "max", "sum")], reference[c("min", "max", "sum")], tolerance = 0, label = name)
    expect_identical(got$sha256, reference$sha256, label = name)
    compared <- c(compared, name)
  }
  expect_gte(length(compared), 30)
})
