# The data set and sequence reader: headers, VR resolution, lengths,
# sequences, items, delimiters and the state carried between elements.

first <- function(e = ELE) elem(0x00080016, "UI", "1.23", e)  # starts every bare stream

test_that("the result objects have the documented shape", {
  got <- parse_bytes(c(first(), elem(0x00100010, "PN", "Doe^J"),
                 sq(0x00081111, open_item(elem(0x00081150, "UI", "1.2 ")))))
  ds <- got$dataset
  expect_s3_class(ds, "dicom_dataset")
  expect_identical(names(ds), c("00080016", "00100010", "00081111"))
  el <- .subset2(ds, "00100010")
  expect_identical(names(attributes(el)), c("names", "class"))
  expect_identical(unclass(el), list(group = 16L, element = 16L, vr = "PN", value = "Doe^J"))
  expect_identical(class(el), "dicom_element")
  seq <- .subset2(ds, "00081111")
  expect_identical(names(attributes(seq)), c("names", "undefined_length", "class"))
  expect_identical(attr(seq, "undefined_length"), TRUE)
  expect_s3_class(seq$value, "dicom_sequence")
  expect_null(names(seq$value))
  expect_identical(names(attributes(seq$value)), "class")
  expect_identical(value_of(seq$value[[1]], "00081150"), "1.2")
  empty <- parse_bytes(first())$meta
  expect_identical(attributes(empty), list(names = character(), class = "dicom_dataset"))
  # Vectors shared between elements are copied, not changed, when R code
  # alters one of them.
  el <- .subset2(ds, "00080016")
  el$vr[1] <- "X"
  class(el)[1] <- "other"
  expect_identical(.subset2(seq$value[[1]], "00081150")$vr, "UI")
  expect_identical(class(.subset2(seq$value[[1]], "00081150")), "dicom_element")
  # The mark itself: R shows a not-mutable vector at the top reference
  # count. A group number used by one element only would otherwise count 1.
  marked <- function(v) grepl("REF(65535)", capture.output(.Internal(inspect(v)))[1], fixed = TRUE)
  lone <- .subset2(parse_bytes(elem(0x00091001, "LO", "A ", ILE))$dataset, "00091001")
  expect_true(all(vapply(unclass(lone)[c("group", "element", "vr")], marked, NA)))
  expect_false(marked(.subset2(lone, "value")))
})

test_that("1 to 3 bytes left end the data set silently, 4 to 7 with a warning", {
  base <- elem(0x00080016, "UI", raw())
  got <- parse_bytes(c(base, raw(2)))
  expect_length(got$dataset, 1)
  expect_null(value_of(got$dataset, "00080016"))
  expect_identical(got$warnings, character())
  got <- parse_bytes(c(base, raw(5)))
  expect_length(got$dataset, 1)
  expect_identical(got$warnings, "Trailing bytes at end of data set ignored")
})

test_that("explicit headers take their length form from the VR code", {
  # OB: tag, "OB", 2 reserved bytes, 32-bit length.
  got <- parse_bytes(c(first(), hex("09 00 01 10"), txt("OB"), hex("00 00 02 00 00 00 AA BB")))
  expect_identical(value_of(got$dataset, "00091001"), hex("AA BB"))
  # US: tag, "US", 16-bit length; FFFFH is an ordinary length.
  got <- parse_bytes(c(first(), hex("09 00 01 10"), txt("US"), hex("FF FF"), as.raw(rep(1, 65535))))
  expect_identical(value_of(got$dataset, "00091001"), rep(257L, 32767))
  expect_null(attr(.subset2(got$dataset, "00091001"), "undefined_length"))
})

test_that("unknown or missing explicit VR codes are read as the issue says", {
  # Two upper-case letters: 16-bit length, kept as UN.
  got <- parse_bytes(c(first(), elem(0x00091001, "XY", as.raw(1:4)), elem(0x00100010, "PN", "A ")))
  expect_identical(.subset2(got$dataset, "00091001")$vr, "UN")
  expect_identical(value_of(got$dataset, "00091001"), as.raw(1:4))
  expect_identical(got$warnings, "Unknown VR 'XY' for tag 00091001; value kept as UN")
  # An unknown code on a standard tag still gets the dictionary's VR.
  got <- parse_bytes(c(first(), elem(0x00280010, "QQ", us(512))))
  expect_identical(.subset2(got$dataset, "00280010")[c("vr", "value")], list(vr = "US", value = 512L))
  # Anything else: the implicit layout, a 32-bit length at offset 4 (here
  # 6, whose first two bytes 06 00 stand where a VR code would).
  got <- parse_bytes(c(first(), hex("09 00 01 10 06 00 00 00"), as.raw(1:6)))
  expect_identical(value_of(got$dataset, "00091001"), as.raw(1:6))
  expect_identical(got$warnings, "Tag 00091001 has no explicit VR; read as implicit VR")
  # "ab" 00 00 is the length 00006261H, cut at the end of the stream.
  got <- parse_bytes(c(first(), hex("09 00 01 10"), txt("ab"), hex("00 00"), as.raw(1:6)))
  expect_identical(value_of(got$dataset, "00091001"), as.raw(1:6))
  expect_identical(got$warnings, c("Tag 00091001 has no explicit VR; read as implicit VR",
                                   "Value of tag 00091001 runs past end of file; truncated"))
})

test_that("explicit UN takes the dictionary VR of a known tag", {
  got <- parse_bytes(c(first(), elem(0x00090010, "UN", "ACME "), elem(0x00091001, "UN", as.raw(1:2)),
                 elem(0x00280010, "UN", us(256))))
  expect_identical(.subset2(got$dataset, "00280010")$vr, "US")
  expect_identical(value_of(got$dataset, "00280010"), 256L)
  expect_identical(.subset2(got$dataset, "00091001")$vr, "UN")
  expect_identical(value_of(got$dataset, "00091001"), as.raw(1:2))
  expect_identical(.subset2(got$dataset, "00090010")[c("vr", "value")], list(vr = "LO", value = "ACME"))
  # A defined-length UN of a sequence tag holds implicit little endian items.
  items <- item(elem(0x00081150, "UI", "1.2 ", ILE))
  got <- parse_bytes(c(first(), elem(0x00081111, "UN", items), elem(0x00100010, "PN", "B ")))
  el <- .subset2(got$dataset, "00081111")
  expect_identical(el$vr, "SQ")
  expect_identical(value_of(el$value[[1]], "00081150"), "1.2")
  expect_identical(value_of(got$dataset, "00100010"), "B")
  expect_identical(got$warnings, character())
})

test_that("an undefined-length UN is an implicit little endian sequence in any stream", {
  for (e in list(ELE, EBE)) {
    inner <- open_item(elem(0x00100010, "PN", "Doe ", ILE), elem(0x00280010, "US", us(3), ILE), e = ILE)
    bytes <- c(first(e), elem(0x00091001, "UN", c(inner, seq_end(ILE)), e, length = UNDEFINED),
               elem(0x00100020, "LO", "after ", e))
    got <- parse_bytes(bytes)
    el <- .subset2(got$dataset, "00091001")
    expect_identical(el$vr, "SQ")
    expect_identical(attr(el, "undefined_length"), TRUE)
    expect_identical(value_of(el$value[[1]], "00280010"), 3L)
    expect_identical(value_of(got$dataset, "00100020"), "after")   # flags restored
    expect_identical(got$little_endian, !e$big)
  }
})

test_that("implicit VR resolves multi-VR dictionary entries", {
  pixels <- elem(0x7FE00010, NULL, as.raw(1:4), ILE)
  smallest <- elem(0x00280106, NULL, us(65535), ILE)
  got <- parse_bytes(part10(c(smallest, pixels), ts = "1.2.840.10008.1.2"))
  expect_identical(.subset2(got$dataset, "7FE00010")$vr, "OW")
  expect_identical(.subset2(got$dataset, "00280106")[c("vr", "value")], list(vr = "US", value = 65535L))
  pr1 <- elem(0x00280103, NULL, us(1), ILE)
  got <- parse_bytes(part10(c(pr1, smallest, elem(0x00281200, NULL, us(1), ILE)), ts = "1.2.840.10008.1.2"))
  expect_identical(.subset2(got$dataset, "00280106")[c("vr", "value")], list(vr = "SS", value = -1L))
  expect_identical(.subset2(got$dataset, "00281200")$vr, "US")   # "US or SS or OW"
  # Pixel Representation holds for the rest of the stream, items included.
  got <- parse_bytes(part10(c(pr1, sq(0x00089215, open_item(smallest, e = ILE), e = ILE)),
                      ts = "1.2.840.10008.1.2"))
  item1 <- .subset2(got$dataset, "00089215")$value[[1]]
  expect_identical(.subset2(item1, "00280106")$vr, "SS")
  # With an encapsulated syntax, implicit Pixel Data is OB (the probe switches
  # the VR mode because the data set has no explicit VR).
  frags <- c(item(), item(as.raw(1:2)), seq_end())
  got <- parse_bytes(part10(c(smallest, elem(0x7FE00010, NULL, frags, ILE, length = UNDEFINED)),
                      ts = "1.2.840.10008.1.2.4.50"))
  expect_identical(got$warnings, "Expected explicit VR, but found implicit VR - using implicit VR for reading")
  expect_identical(.subset2(got$dataset, "7FE00010")$vr, "OB")
  expect_s3_class(value_of(got$dataset, "7FE00010"), "dicom_encapsulated")
})

test_that("a character set set inside an item stays inside it", {
  latin <- c(txt("Caf"), as.raw(0xE9))
  utf8 <- c(txt("Caf"), as.raw(c(0xC3, 0xA9)))
  bytes <- c(elem(0x00080005, "CS", "ISO_IR 100"),
             sq(0x00081111, open_item(elem(0x00080005, "CS", "ISO_IR 192"), elem(0x00100010, "PN", utf8)),
                open_item(elem(0x00100010, "PN", latin))),
             elem(0x00100010, "PN", latin))
  got <- parse_bytes(bytes)
  items <- value_of(got$dataset, "00081111")
  expect_identical(Encoding(value_of(items[[1]], "00100010")), "UTF-8")
  expect_identical(Encoding(value_of(items[[2]], "00100010")), "latin1")
  expect_identical(Encoding(value_of(got$dataset, "00100010")), "latin1")
  # An empty Specific Character Set brings back the default repertoire.
  got <- parse_bytes(c(elem(0x00080005, "CS", "ISO_IR 192"), elem(0x00080005, "CS", raw()),
                 elem(0x00100010, "PN", latin)))
  expect_identical(Encoding(value_of(got$dataset, "00100010")), "latin1")
})

test_that("sequences of both length forms read their items and skip strays", {
  for (e in list(ELE, EBE, ILE, IBE)) {
    a <- elem(0x00081150, "UI", "1.2 ", e)
    b <- elem(0x00081155, "UI", "3.4 ", e)
    # Inside a sequence every header is read in the implicit layout.
    stray <- elem(0x00100010, NULL, "XX", list(implicit = TRUE, big = e$big))
    for (undefined in c(TRUE, FALSE)) {
      label <- paste(if (e$implicit) "implicit" else "explicit", if (e$big) "big" else "little",
                     if (undefined) "undefined" else "defined")
      bytes <- c(first(e), sq(0x00081111, item(a, e = e), stray, open_item(a, b, e = e), item(e = e),
                             e = e, undefined = undefined),
                 elem(0x00100020, "LO", "end ", e))
      got <- parse_bytes(bytes)
      items <- value_of(got$dataset, "00081111")
      expect_length(items, 3)
      expect_identical(lapply(items, names), list("00081150", c("00081150", "00081155"), character()),
                       label = label)
      expect_identical(value_of(items[[2]], "00081155"), "3.4", label = label)
      expect_identical(value_of(got$dataset, "00100020"), "end", label = label)
      expect_identical(got$warnings, "Expected an item tag in a sequence but found 00100010", label = label)
    }
  }
})

test_that("delimiters end data sets where the reader meets them", {
  a <- elem(0x00081150, "UI", "1.2 ")
  b <- elem(0x00081155, "UI", "3.4 ")
  # An item without its delimiter ends at a sequence delimiter, and the
  # sequence reads on: the next item, up to the next sequence delimiter.
  content <- c(item(a, length = UNDEFINED), seq_end(), item(b), seq_end())
  bytes <- c(first(), elem(0x00081111, "SQ", content, length = UNDEFINED), elem(0x00100010, "PN", "P "))
  got <- parse_bytes(bytes)
  expect_identical(lapply(value_of(got$dataset, "00081111"), names), list("00081150", "00081155"))
  expect_identical(value_of(got$dataset, "00100010"), "P")
  expect_identical(got$warnings, character())
  # ...and a delimiter at the top level ends the data set, silently.
  got <- parse_bytes(c(first(), seq_end(), elem(0x00100010, "PN", "P ")))
  expect_identical(names(got$dataset), "00080016")
  expect_identical(got$warnings, character())
})

test_that("stray item tags in a data set are skipped by their length", {
  for (length in list(4, UNDEFINED)) {
    content <- if (identical(length, 4)) as.raw(1:4) else raw()
    got <- parse_bytes(c(first(), item(content, length = length), elem(0x00100010, "PN", "P ")))
    expect_identical(names(got$dataset), c("00080016", "00100010"))
    expect_identical(got$warnings, "Unexpected item tag in data set skipped")
  }
})

test_that("lengths past the end of the stream are cut, with the documented warnings", {
  got <- parse_bytes(c(first(), elem(0x00100010, "PN", "Doe", length = 10)))
  expect_identical(value_of(got$dataset, "00100010"), "Doe")
  expect_identical(got$warnings, "Value of tag 00100010 runs past end of file; truncated")
  a <- elem(0x00081150, "UI", "1.2 ")
  got <- parse_bytes(c(first(), sq(0x00081111, item(a, length = 100), undefined = FALSE)))
  expect_identical(value_of(value_of(got$dataset, "00081111")[[1]], "00081150"), "1.2")
  expect_identical(got$warnings, "Sequence item runs past end of file")
  # A defined-length sequence is cut silently.
  got <- parse_bytes(c(first(), elem(0x00081111, "SQ", item(a), length = 1000)))
  expect_length(value_of(got$dataset, "00081111"), 1)
  expect_identical(got$warnings, character())
  # A 32-bit length field that is not there ends the parse.
  expect_error(parse_bytes(c(first(), hex("09 00 01 10"), txt("OB"), hex("00 00 01 00"))),
               "^Unexpected end of file at byte 20$", class = "Rcpp::exception")
})

test_that("stop_at_pixel_data ends the innermost enclosing range", {
  pixels <- elem(0x7FE00010, "OW", as.raw(1:4))
  after <- elem(0x7FE10010, "OB", as.raw(1:2))
  got <- parse_bytes(c(first(), pixels, after), stop_at_pixel_data = TRUE)
  expect_identical(names(got$dataset), "00080016")
  got <- parse_bytes(c(first(), pixels, after), stop_at_pixel_data = FALSE)
  expect_identical(names(got$dataset), c("00080016", "7FE00010", "7FE10010"))
  # Icon Image Sequence with a defined-length item: only that item ends.
  icon <- item(elem(0x00280010, "US", us(8)), pixels, elem(0x00280011, "US", us(8)))
  got <- parse_bytes(c(first(), sq(0x00880200, icon, item(elem(0x00280010, "US", us(9)))), pixels, after),
               stop_at_pixel_data = TRUE)
  items <- value_of(got$dataset, "00880200")
  expect_identical(lapply(items, names), list("00280010", "00280010"))
  expect_identical(names(got$dataset), c("00080016", "00880200"))
  # In an undefined-length item of an undefined-length sequence it ends everything.
  got <- parse_bytes(c(first(), sq(0x00880200, open_item(pixels), open_item(elem(0x00280010, "US", us(9)))),
                 after), stop_at_pixel_data = TRUE)
  expect_length(value_of(got$dataset, "00880200"), 1)
  expect_identical(names(got$dataset), c("00080016", "00880200"))
})

test_that("repeated tags all appear, under the same name", {
  got <- parse_bytes(c(first(), elem(0x00100010, "PN", "A "), elem(0x00100010, "PN", "B ")))
  expect_identical(names(got$dataset), c("00080016", "00100010", "00100010"))
  expect_identical(got$dataset[[3]]$value, "B")
})

test_that("nesting deeper than the limit stops with an error naming it", {
  nest <- function(levels) {
    inner <- elem(0x00100010, "PN", "deep")
    for (i in seq_len(levels)) inner <- sq(0x00081111, open_item(inner))
    inner
  }
  got <- parse_bytes(c(first(), nest(256)))
  depth <- 0
  x <- got$dataset
  while (!is.null(.subset2(x, "00081111"))) {
    x <- value_of(x, "00081111")[[1]]
    depth <- depth + 1
  }
  expect_identical(depth, 256)
  expect_identical(value_of(x, "00100010"), "deep")
  expect_error(parse_bytes(c(first(), nest(257))),
               "^Sequences are nested more than 256 levels deep, the limit of this reader$",
               class = "Rcpp::exception")
  # Far deeper input stops the same way instead of exhausting the C stack.
  deep <- c(rep(list(c(tag_bytes(0x00081111), txt("SQ"), raw(2), u32(UNDEFINED),
                       tag_bytes(0xFFFEE000), u32(UNDEFINED))), 100000))
  expect_error(parse_bytes(c(first(), unlist(deep))), "levels deep", class = "Rcpp::exception")
})

test_that("nothing inside a defined-length item or sequence is read past its end", {
  a <- elem(0x00081150, "UI", "1.2 ")
  # A value running past its item's end is cut there; the next item starts
  # where its own header is.
  long_value <- c(tag_bytes(0x00091001), txt("OB"), raw(2), u32(1000), as.raw(1:4))
  got <- parse_bytes(c(first(), sq(0x00081111, item(long_value), item(a), undefined = FALSE)))
  items <- value_of(got$dataset, "00081111")
  expect_identical(value_of(items[[1]], "00091001"), as.raw(1:4))
  expect_identical(value_of(items[[2]], "00081150"), "1.2")
  expect_identical(got$warnings,
                   "Value of tag 00091001 runs past the end of the sequence or item holding it; truncated")
  # Four to seven bytes left at the end of an item are its trailing bytes.
  got <- parse_bytes(c(first(), sq(0x00081111, item(a, as.raw(1:5)), item(a), undefined = FALSE)))
  expect_identical(lapply(value_of(got$dataset, "00081111"), names), list("00081150", "00081150"))
  expect_identical(got$warnings, "Trailing bytes at end of data set ignored")
  # An item longer than its defined-length sequence ends with the sequence.
  got <- parse_bytes(c(first(), elem(0x00081111, "SQ", item(a, length = 100), length = 20),
                 elem(0x00100010, "PN", "P ")))
  expect_identical(value_of(value_of(got$dataset, "00081111")[[1]], "00081150"), "1.2")
  expect_identical(value_of(got$dataset, "00100010"), "P")
  expect_identical(got$warnings, "Sequence item runs past the end of the sequence or item holding it")
})

test_that("lengths that lie cannot make the reader revisit bytes without end", {
  # Each level: a sequence of length 8 (just an item header) whose item
  # claims the rest of the file. Stepping back to each sequence's end after
  # reading its item would double the work per level (2^30 here).
  level <- c(tag_bytes(0x00081111), txt("SQ"), raw(2), u32(8), tag_bytes(0xFFFEE000), u32(0xFFFFFFF0))
  got <- parse_bytes(c(first(), rep(level, 30), elem(0x00100010, "PN", "END ")))
  expect_length(got$dataset, 32)
  expect_identical(value_of(got$dataset, "00100010"), "END")
  expect_identical(unique(got$warnings), "Sequence item runs past the end of the sequence or item holding it")
  # Many items whose values claim the rest of the file: each value stops at
  # its item's end, so the result grows with the file, not its square.
  one <- item(c(tag_bytes(0x00091001), txt("OB"), raw(2), u32(0xFFFFFFF0)), length = 12)
  got <- parse_bytes(c(first(), elem(0x00081111, "SQ", rep(one, 2000))))
  values <- lapply(value_of(got$dataset, "00081111"), value_of, "00091001")
  expect_length(values, 2000)
  expect_true(all(vapply(values, is.null, logical(1))))
})
