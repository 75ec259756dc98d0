# File framing: prefix, file meta information, transfer syntax, the VR
# probe, guessing without a transfer syntax, and deflated data sets.

IMPLICIT_LE <- "1.2.840.10008.1.2"
EXPLICIT_LE <- "1.2.840.10008.1.2.1"
EXPLICIT_BE <- "1.2.840.10008.1.2.2"
DEFLATED <- "1.2.840.10008.1.2.1.99"

pn <- function(e = ELE) elem(0x00100010, "PN", "Doe^J ", e)

flags <- function(result) {
  unlist(result[c("has_meta", "little_endian", "implicit_vr", "encapsulated", "deflated",
                  "guessed_encoding")])
}

test_that("the result list has the documented entries", {
  got <- parse_bytes(part10(pn()), force = FALSE)
  expect_identical(names(got), c("preamble", "meta", "has_meta", "dataset", "transfer_syntax",
                                 "little_endian", "implicit_vr", "encapsulated", "deflated",
                                 "guessed_encoding", "warnings"))
  expect_null(attributes(got)[["class"]])
  expect_identical(got$preamble, raw(128))
  expect_identical(names(got$meta), c("00020001", "00020010"))
  expect_identical(got$transfer_syntax, EXPLICIT_LE)
  expect_identical(value_of(got$dataset, "00100010"), "Doe^J")
  expect_identical(got$warnings, character())
})

test_that("each transfer syntax settles byte order, VR mode and flags", {
  cases <- list(
    list(ts = IMPLICIT_LE, e = ILE, flags = c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE)),
    list(ts = EXPLICIT_LE, e = ELE, flags = c(TRUE, TRUE, FALSE, FALSE, FALSE, FALSE)),
    list(ts = EXPLICIT_BE, e = EBE, flags = c(TRUE, FALSE, FALSE, FALSE, FALSE, FALSE)),
    list(ts = "1.2.840.10008.1.2.4.50", e = ELE, flags = c(TRUE, TRUE, FALSE, TRUE, FALSE, FALSE)),
    list(ts = "1.2.840.10008.1.2.5", e = ELE, flags = c(TRUE, TRUE, FALSE, TRUE, FALSE, FALSE))
  )
  for (case in cases) {
    got <- parse_bytes(part10(pn(case$e), ts = case$ts), force = FALSE)
    expect_identical(unname(flags(got)), case$flags, label = case$ts)
    expect_identical(value_of(got$dataset, "00100010"), "Doe^J", label = case$ts)
    expect_identical(got$transfer_syntax, case$ts)
  }
})

test_that("the prefix may be a preamble with DICM, a bare DICM or nothing", {
  got <- parse_bytes(part10(pn(), prefix = "dicm"), force = FALSE)
  expect_null(got$preamble)
  expect_true(got$has_meta)
  expect_identical(value_of(got$dataset, "00100010"), "Doe^J")
  # Group 0002 at offset 0 needs no prefix.
  got <- parse_bytes(part10(pn(), prefix = "none"), force = FALSE)
  expect_null(got$preamble)
  expect_true(got$has_meta)
  # A bare data set starting with group 0008, in either byte order.
  got <- parse_bytes(c(elem(0x00080005, "CS", "ISO_IR 100"), pn()), force = FALSE)
  expect_identical(unname(flags(got)), c(FALSE, TRUE, FALSE, FALSE, FALSE, TRUE))
  expect_null(got$preamble)
  expect_identical(got$transfer_syntax, "")
  got <- parse_bytes(c(elem(0x00080005, "CS", "ISO_IR 100", EBE), pn(EBE)), force = FALSE)
  expect_identical(unname(flags(got)), c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE))
  expect_identical(value_of(got$dataset, "00100010"), "Doe^J")
  got <- parse_bytes(c(elem(0x00080005, "CS", "ISO_IR 100", ILE), pn(ILE)), force = FALSE)
  expect_identical(unname(flags(got)), c(FALSE, TRUE, TRUE, FALSE, FALSE, TRUE))
})

test_that("streams that are not DICOM are refused unless forced", {
  bare <- pn()
  expect_error(parse_bytes(bare, force = FALSE),
               "^File is missing the 'DICM' prefix. Use force = TRUE to read it anyway.$",
               class = "Rcpp::exception")
  expect_identical(value_of(parse_bytes(bare, force = TRUE)$dataset, "00100010"), "Doe^J")
  expect_error(parse_bytes(as.raw(1:3), force = FALSE), "^File is too small to be DICOM$")
  expect_error(parse_bytes(as.raw(1:3), force = TRUE), "^File is too small to be DICOM$")
  expect_error(parse_bytes(c(raw(128), txt("DICM")), force = FALSE),
               "^No data set found after the file meta information$")
})

test_that("force still refuses bytes that do not start with a data element", {
  refused <- "^File does not start like DICOM: no 'DICM' prefix and no data element at its start$"
  cases <- list(
    list(what = "text", bytes = txt("# quarnel reads DICOM files\n")),
    list(what = "PNG signature", bytes = hex("89 50 4e 47 0d 0a 1a 0a 00 00 00 0d 49 48 44 52")),
    list(what = "even group, implicit length past the end", bytes = c(u16(0x0010), u16(0x0010), u32(1000), txt("Doe^J "))),
    list(what = "group above pixel data", bytes = c(u16(0x8000), u16(0x0010), u32(2), txt("AB")))
  )
  for (case in cases) {
    expect_error(parse_bytes(case$bytes, force = TRUE), refused, class = "Rcpp::exception", info = case$what)
  }
  # ACR-NEMA style: implicit VR, a length that fits, no group 0002 or 0008
  acr <- elem(0x00280010, "US", us(2), ILE)
  expect_identical(value_of(parse_bytes(acr, force = TRUE)$dataset, "00280010"), 2L)
})

test_that("a known transfer syntax with nothing after the meta group is an empty data set", {
  got <- parse_bytes(part10(), force = FALSE)
  expect_true(got$has_meta)
  expect_length(got$dataset, 0)
  expect_s3_class(got$dataset, "dicom_dataset")
  expect_identical(got$warnings, character())
})

test_that("without a usable transfer syntax the encoding is guessed", {
  for (e in list(ILE, ELE, EBE)) {
    # No (0002,0010) at all, then an empty one.
    for (meta in list(NULL, elem(0x00020010, "UI", raw()))) {
      got <- parse_bytes(part10(pn(e), ts = NULL, meta = meta %||% raw()), force = FALSE)
      expect_identical(got$transfer_syntax, "")
      expect_true(got$guessed_encoding)
      expect_identical(c(got$little_endian, got$implicit_vr), c(!e$big, e$implicit))
      expect_identical(value_of(got$dataset, "00100010"), "Doe^J")
    }
  }
})

test_that("the VR probe corrects a transfer syntax that names the wrong VR mode", {
  cases <- list(
    list(e = ELE, ts = IMPLICIT_LE,
         warning = "Expected implicit VR, but found explicit VR - using explicit VR for reading"),
    list(e = ILE, ts = EXPLICIT_LE,
         warning = "Expected explicit VR, but found implicit VR - using implicit VR for reading")
  )
  for (case in cases) {
    got <- parse_bytes(part10(pn(case$e), ts = case$ts))
    expect_identical(got$implicit_vr, case$e$implicit)
    expect_identical(value_of(got$dataset, "00100010"), "Doe^J")
    expect_identical(got$warnings, case$warning)
  }
  # A meta group in implicit VR is read as such.
  meta <- elem(0x00020010, "UI", c(txt(EXPLICIT_LE), as.raw(0)), ILE)
  got <- parse_bytes(c(raw(128), txt("DICM"), meta, pn()))
  expect_identical(.subset2(got$meta, "00020010")$vr, "UI")
  expect_identical(got$transfer_syntax, EXPLICIT_LE)
})

test_that("deflated data sets are inflated and read in explicit VR little endian", {
  content <- c(elem(0x00080005, "CS", "ISO_IR 100"), pn(), elem(0x00091001, "XY", as.raw(1:2)))
  got <- parse_bytes(part10(deflate_raw(content), ts = DEFLATED,
                      meta = elem(0x00020002, "XY", "1.2 ")), force = FALSE)
  expect_identical(unname(flags(got)), c(TRUE, TRUE, FALSE, FALSE, TRUE, FALSE))
  expect_identical(names(got$dataset), c("00080005", "00100010", "00091001"))
  expect_identical(value_of(got$dataset, "00100010"), "Doe^J")
  # The meta group's warnings come first.
  expect_identical(got$warnings, c("Unknown VR 'XY' for tag 00020002; value kept as UN",
                                   "Unknown VR 'XY' for tag 00091001; value kept as UN"))
})

test_that("deflated data sets: errors, cut streams and large expansions", {
  cut_warning <- "Deflated data set ends before the end of its compressed stream; kept what was inflated"
  expect_error(parse_bytes(part10(raw(), ts = DEFLATED)), "^Failed to inflate deflated transfer syntax data$")
  expect_error(parse_bytes(part10(as.raw(c(0xFF, 0xFF, 1:8)), ts = DEFLATED)),
               "^Failed to inflate deflated transfer syntax data$")

  # Cut short: what was inflated is read, with a warning.
  content <- c(pn(), elem(0x00091001, "OB", as.raw(rep(0:255, 40))), elem(0x00100020, "LO", "ID "))
  squeezed <- deflate_raw(content)
  got <- parse_bytes(part10(squeezed[seq_len(length(squeezed) - 4)], ts = DEFLATED))
  expect_identical(value_of(got$dataset, "00100010"), "Doe^J")
  expect_identical(got$warnings[1], cut_warning)

  # A stream that expands far beyond any one output buffer, and a cut
  # stream whose inflated bytes fill 65536 bytes exactly.
  big <- c(pn(), elem(0x00091001, "OB", raw(3e6)), elem(0x00100020, "LO", "ID "))
  got <- parse_bytes(part10(deflate_raw(big), ts = DEFLATED))
  expect_length(value_of(got$dataset, "00091001"), 3e6)
  expect_identical(value_of(got$dataset, "00100020"), "ID")
  expect_identical(got$warnings, character())

  # 65536 bytes in all, cut so that they all inflate but the end of the
  # stream is missing.
  fill <- 65536 - length(pn()) - 12
  exact <- c(pn(), elem(0x00091001, "OB", as.raw(seq_len(fill) %% 251)))
  squeezed <- deflate_raw(exact)
  all_but_the_end <- Filter(function(k) {
    r <- parse_bytes(part10(squeezed[seq_len(k)], ts = DEFLATED))
    identical(r$warnings, cut_warning) && length(value_of(r$dataset, "00091001")) == fill
  }, length(squeezed) - 1:3)
  expect_gt(length(all_but_the_end), 0)
})
