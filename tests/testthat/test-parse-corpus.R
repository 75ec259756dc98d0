# Every file of the shared corpus against its reference reading (framing
# flags, transfer syntax and the element tree; see helper-compare.R for the
# comparison and the table of deliberate differences).

test_that("every corpus file reads as its reference says, up to the listed differences", {
  skip_if_no_corpus()
  skip_if_not_installed("digest")
  found <- list()
  for (name in corpus_files()) {
    expected <- corpus_expected(name)
    # Force only where the reference toolkit needed it too.
    result <- parse_dicom_raw(raw = corpus_bytes(name), stop_at_pixel_data = FALSE,
                              force = isTRUE(expected$framing$read_with_force))
    differences <- compare_reading(result, expected)
    unexplained <- differences[!differences$kind %in% deliberate_differences$kind, ]
    expect_identical(nrow(unexplained), 0L,
                     label = paste(name, paste(capture.output(print(unexplained)), collapse = "\n")))
    found[[name]] <- differences$kind
    expect_identical(result$warnings, expected_warnings[[name]] %||% character(), label = name)
  }
  unused <- setdiff(deliberate_differences$kind, unlist(found))
  expect_identical(unused, character(), label = "kinds of difference the corpus no longer shows")
})

test_that("stop_at_pixel_data reads a prefix of the full data set on every corpus file", {
  skip_if_no_corpus()
  for (name in corpus_files()) {
    bytes <- corpus_bytes(name)
    full <- names(parse_dicom_raw(raw = bytes, stop_at_pixel_data = FALSE, force = TRUE)$dataset)
    stopped <- names(parse_dicom_raw(raw = bytes, stop_at_pixel_data = TRUE, force = TRUE)$dataset)
    expect_identical(stopped, head(full, length(stopped)), label = name)
    expect_false("7FE00010" %in% stopped, label = name)
    if ("7FE00010" %in% full) expect_identical(stopped, head(full, match("7FE00010", full) - 1), label = name)
  }
})
