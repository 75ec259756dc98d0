# Every file of the shared corpus against its reference reading (framing
# flags, transfer syntax and the element tree; see helper-compare.R).
#
# Where our reading differs from the reference toolkit on purpose, the kind
# of difference is listed here once, with the reason. Any other difference
# fails. Not compared at all: the reference's `length` and `vm` fields and
# its per-item `items_undefined_length` (our items do not record their
# length form).
deliberate_differences <- data.frame(
  kind = c("empty PN", "blank text", "PN trailing =", "charset left as bytes", "stray item",
           "encapsulated without delimiter"),
  reason = c(
    "a zero-length value is NULL for every VR; the reference makes an empty person name",
    "a value of nothing but padding keeps one empty string; the reference reports no value",
    "a PN keeps the component groups it stores; the reference drops an empty last group ('=')",
    "strings in character sets other than Latin-1/UTF-8 stay as their bytes for the R layer to convert",
    "an item tag where an element should be is skipped with a warning; the reference lists it as a broken element",
    "fragments that end with the file, without a delimiter, are kept; the reference drops the Pixel Data"
  )
)

# Warnings our reader gives on the corpus; every other file gives none.
expected_warnings <- list(
  "3gb-bulk-data-truncated" = "Value of tag 7FE00010 runs past end of file; truncated",
  "badVR.dcm" = "Invalid IS value '1A' kept as character",
  "GH179A.dcm" = c("Tag 00280120 has no explicit VR; read as implicit VR",
                   "Value of tag 00280120 runs past end of file; truncated"),
  "GH364.dcm" = "Unexpected item tag in data set skipped",
  "no_preamble_dicm_in_data" = "Value of tag 31410008 runs past end of file; truncated",
  "rtplan_truncated.dcm" = c("Sequence item runs past end of file", "Sequence item runs past end of file",
                             "Value of tag 300A012C runs past end of file; truncated")
)

test_that("every corpus file reads as its reference says, up to the listed differences", {
  skip_if_no_corpus()
  skip_if_not_installed("digest")
  found <- list()
  for (name in corpus_files()) {
    expected <- corpus_expected(name)
    # Force only where the reference toolkit needed it too.
    result <- parse_dicom_raw(corpus_bytes(name), FALSE, isTRUE(expected$framing$read_with_force))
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
    full <- names(parse_dicom_raw(bytes, FALSE, TRUE)$dataset)
    stopped <- names(parse_dicom_raw(bytes, TRUE, TRUE)$dataset)
    expect_identical(stopped, head(full, length(stopped)), label = name)
    expect_false("7FE00010" %in% stopped, label = name)
    if ("7FE00010" %in% full) expect_identical(stopped, head(full, match("7FE00010", full) - 1), label = name)
  }
})
