# Text values are written as bytes, parsed by the real parser and then
# converted; expected texts use \u escapes. The Japanese, Korean and Chinese
# cases are the examples of PS3.5 Annexes H to K.

h <- function(...) as.raw(c(...))

expect_converted <- function(case, got) {
  expect_identical(got$value, case$expected, label = case$label)
  expect_true(all_utf8_marked(got$value), label = paste(case$label, "marked UTF-8"))
}

# One table of text values written under a character set: the bytes
# stored with a VR, the text expected and the problems expected (none
# unless the row names one).
undecodable <- function(charset) {
  sprintf("Value of tag 00100010 has bytes not valid in character set '%s'; kept as <xx> escapes", charset)
}
jis_pn <- "=\033$B;3ED\033(J^\033$BB@O:\033(J=\033$B$d$^$@\033(J^\033$B$?$m$&\033(J"
yamada <- "\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046"

charset_cases <- list(
  # sets without code extensions
    list(label = "Latin-1", charset = "ISO_IR 100", vr = "PN",
         bytes = text_value("Buc^J", h(0xe9), "r", h(0xf4), "me"), expected = "Buc^J\u00e9r\u00f4me"),
    list(label = "Latin-2", charset = "ISO_IR 101", vr = "PN",
         bytes = text_value("Wa", h(0xb3, 0xea), "sa"), expected = "Wa\u0142\u0119sa"),
    list(label = "Latin-3", charset = "ISO_IR 109", vr = "LO", bytes = h(0xa6), expected = "\u0124"),
    list(label = "Latin-4", charset = "ISO_IR 110", vr = "LO", bytes = h(0xa1), expected = "\u0104"),
    list(label = "Latin-5", charset = "ISO_IR 148", vr = "PN",
         bytes = text_value("K", h(0xfd), "z", h(0xfd), "l"), expected = "K\u0131z\u0131l"),
    list(label = "Latin-9", charset = "ISO_IR 203", vr = "LO", bytes = h(0xa4), expected = "\u20ac"),
    list(label = "Cyrillic", charset = "ISO_IR 144", vr = "PN",
         bytes = h(0xbb, 0xee, 0xda, 0xe1, 0xd5, 0xdc, 0xd1, 0xe3, 0xe0, 0xd3),
         expected = "\u041b\u044e\u043a\u0441\u0435\u043c\u0431\u0443\u0440\u0433"),
    list(label = "Arabic", charset = "ISO_IR 127", vr = "PN",
         bytes = h(0xe2, 0xc8, 0xc7, 0xe6, 0xea, 0x5e, 0xe4, 0xe6, 0xd2, 0xc7, 0xd1),
         expected = "\u0642\u0628\u0627\u0646\u064a^\u0644\u0646\u0632\u0627\u0631"),
    list(label = "Greek", charset = "ISO_IR 126", vr = "PN",
         bytes = h(0xc4, 0xe9, 0xef, 0xed, 0xf5, 0xf3, 0xe9, 0xef, 0xf2),
         expected = "\u0394\u03b9\u03bf\u03bd\u03c5\u03c3\u03b9\u03bf\u03c2"),
    list(label = "Hebrew", charset = "ISO_IR 138", vr = "PN",
         bytes = h(0xf9, 0xf8, 0xe5, 0xef, 0x5e, 0xe3, 0xe1, 0xe5, 0xf8, 0xe4),
         expected = "\u05e9\u05e8\u05d5\u05df^\u05d3\u05d1\u05d5\u05e8\u05d4"),
    list(label = "Thai", charset = "ISO_IR 166", vr = "SH",
         bytes = h(0xb9, 0xd2, 0xc1, 0xca, 0xa1, 0xd8, 0xc5),
         expected = "\u0e19\u0e32\u0e21\u0e2a\u0e01\u0e38\u0e25"),
    list(label = "JIS X 0201", charset = "ISO_IR 13", vr = "PN",
         bytes = h(0xd4, 0xcf, 0xc0, 0xde, 0x5e, 0xc0, 0xdb, 0xb3),
         expected = "\uff94\uff8f\uff80\uff9e^\uff80\uff9b\uff73"),
    list(label = "GB18030 (Annex J)", charset = "GB18030", vr = "PN",
         bytes = text_value("Wang^XiaoDong=", h(0xcd, 0xf5), "^", h(0xd0, 0xa1, 0xb6, 0xab), "="),
         expected = "Wang^XiaoDong=\u738b^\u5c0f\u4e1c="),
    list(label = "GB18030 four-byte", charset = "GB18030", vr = "LO",
         bytes = h(0x81, 0x30, 0x87, 0x33, 0x81, 0x32, 0xce, 0x39), expected = "\u00c5\u0e01"),
    list(label = "GBK", charset = "GBK", vr = "PN",
         bytes = text_value("Wang^XiaoDong=", h(0xcd, 0xf5), "^", h(0xd0, 0xa1, 0xb6, 0xab)),
         expected = "Wang^XiaoDong=\u738b^\u5c0f\u4e1c"),
    list(label = "UTF-8", charset = "ISO_IR 192", vr = "PN",
         bytes = text_value("Wang^XiaoDong=", h(0xe7, 0x8e, 0x8b), "^", h(0xe5, 0xb0, 0x8f, 0xe6, 0x9d, 0xb1)),
         expected = "Wang^XiaoDong=\u738b^\u5c0f\u6771"),
    list(label = "no Specific Character Set", charset = NULL, vr = "LO",
         bytes = text_value("Caf", h(0xe9)), expected = "Caf\u00e9"),
    list(label = "LT keeps its backslash", charset = "ISO_IR 100", vr = "LT",
         bytes = text_value("a\\b", h(0xe9), "\r\nc"), expected = "a\\b\u00e9\r\nc"),
    list(label = "multi-valued Latin-1", charset = "ISO_IR 100", vr = "LO",
         bytes = text_value("A", h(0xe9), "\\B\\", h(0xe9)), expected = c("A\u00e9", "B", "\u00e9")),
  # ISO 2022 escape sequences switch G0 and G1 within a value
    list(label = "Annex H, JIS X 0208", charset = "\\ISO 2022 IR 87", vr = "PN",
         bytes = "Yamada^Tarou=\033$B;3ED\033(B^\033$BB@O:\033(B=\033$B$d$^$@\033(B^\033$B$?$m$&\033(B",
         expected = paste0("Yamada^Tarou=", yamada)),
    list(label = "Annex H, JIS X 0201 in G1 with JIS X 0208",
         charset = "ISO 2022 IR 13\\ISO 2022 IR 87", vr = "PN",
         bytes = text_value(h(0xd4, 0xcf, 0xc0, 0xde), "^", h(0xc0, 0xdb, 0xb3), jis_pn),
         expected = paste0("\uff94\uff8f\uff80\uff9e^\uff80\uff9b\uff73=", yamada)),
    list(label = "JIS X 0212", charset = "ISO 2022 IR 6\\ISO 2022 IR 159", vr = "LO",
         bytes = "A\033$(D0!\033(BB", expected = "A\u4e02B"),
    list(label = "Annex I, KS X 1001", charset = "\\ISO 2022 IR 149", vr = "PN",
         bytes = text_value("Hong^Gildong=\033$)C", h(0xfb, 0xf3), "^\033$)C", h(0xd1, 0xce, 0xd4, 0xd7),
                            "=\033$)C", h(0xc8, 0xab), "^\033$)C", h(0xb1, 0xe6, 0xb5, 0xbf)),
         expected = "Hong^Gildong=\u6d2a^\u5409\u6d1e=\ud64d^\uae38\ub3d9"),
    list(label = "Annex I, KS X 1001 in lines of LT", charset = "\\ISO 2022 IR 149", vr = "LT",
         bytes = text_value("\033$)CThe first line includes ", h(0xc7, 0xd1, 0xb1, 0xdb), ".\r\n",
                            "\033$)CThe second line includes ", h(0xc7, 0xd1, 0xb1, 0xdb), ", too.\r\n",
                            "The third line"),
         expected = paste0("The first line includes \ud55c\uae00.\r\n",
                           "The second line includes \ud55c\uae00, too.\r\nThe third line")),
    list(label = "Annex K, GB 2312", charset = "\\ISO 2022 IR 58", vr = "PN",
         bytes = text_value("Zhang^XiaoDong=\033$)A", h(0xd5, 0xc5), "^\033$)A", h(0xd0, 0xa1, 0xb6, 0xab), "="),
         expected = "Zhang^XiaoDong=\u5f20^\u5c0f\u4e1c="),
    list(label = "Latin-1 in G1, then Greek", charset = "ISO 2022 IR 100\\ISO 2022 IR 126", vr = "LO",
         bytes = text_value("Caf", h(0xe9), " \033-F", h(0xc4, 0xe9)), expected = "Caf\u00e9 \u0394\u03b9"),
    list(label = "G1 without escapes in a multi-valued value", charset = "ISO 2022 IR 100", vr = "LO",
         bytes = text_value("A", h(0xe9), "\\", h(0xe9)), expected = c("A\u00e9", "\u00e9")),
    list(label = "a value of nothing but an escape sequence", charset = "\\ISO 2022 IR 87", vr = "LO",
         bytes = "\033$B", expected = ""),
    list(label = "a JIS pair that looks like ^ and = is no delimiter", charset = "\\ISO 2022 IR 87",
         vr = "PN", bytes = "\033$B$^$=\033(B", expected = "\u307e\u305d"),
    list(label = "^ resets nothing outside PN", charset = "\\ISO 2022 IR 149", vr = "LO",
         bytes = text_value("\033$)C", h(0xfb, 0xf3), "^", h(0xd1, 0xce)), expected = "\u6d2a^\u5409"),
  # bytes that cannot be decoded are kept as escapes with a problem
    list(label = "invalid UTF-8", charset = "ISO_IR 192", vr = "PN",
         bytes = text_value("Jos", h(0xc3), "("), expected = "Jos<c3>(",
         problem = undecodable("ISO_IR 192")),
    list(label = "GB18030 lead byte at the end", charset = "GB18030", vr = "LO",
         bytes = text_value("A", h(0x81)), expected = "A<81>",
         problem = undecodable("GB18030")),
    list(label = "JIS X 0208 pair without a character", charset = "\\ISO 2022 IR 87", vr = "PN",
         bytes = "\033$B;3/!\033(B", expected = "\u5c71<2f><21>",
         problem = undecodable("\\ISO 2022 IR 87")),
    list(label = "GR byte with no G1 set", charset = "\\ISO 2022 IR 87", vr = "LO",
         bytes = text_value("Caf", h(0xe9)), expected = "Caf<e9>",
         problem = undecodable("\\ISO 2022 IR 87")),
    list(label = "unknown escape sequence", charset = "\\ISO 2022 IR 87", vr = "LO",
         bytes = "A\033(ZB", expected = "A<1b>(ZB",
         problem = undecodable("\\ISO 2022 IR 87")),
    list(label = "G1 is reset at ^ in PN", charset = "\\ISO 2022 IR 149", vr = "PN",
         bytes = text_value("\033$)C", h(0xfb, 0xf3), "^", h(0xd1, 0xce)), expected = "\u6d2a^<d1><ce>",
         problem = undecodable("\\ISO 2022 IR 149")),
    list(label = "G1 is reset at CR LF", charset = "\\ISO 2022 IR 149", vr = "LT",
         bytes = text_value("\033$)C", h(0xc7, 0xd1), "\r\n", h(0xc7, 0xd1)), expected = "\ud55c\r\n<c7><d1>",
         problem = undecodable("\\ISO 2022 IR 149")),
    list(label = "ISO 2022 value ending inside an escape sequence", charset = "\\ISO 2022 IR 87", vr = "LO",
         bytes = "AB\033$", expected = "AB<1b>$", problem = undecodable("\\ISO 2022 IR 87")),
    list(label = "ISO 2022 value ending in a bare ESC", charset = "\\ISO 2022 IR 87", vr = "LO",
         bytes = "ABC\033", expected = "ABC<1b>", problem = undecodable("\\ISO 2022 IR 87")),
    list(label = "ISO 2022 value ending three bytes into a four-byte escape", charset = "\\ISO 2022 IR 87",
         vr = "LO", bytes = "A\033$(", expected = "A<1b>$(", problem = undecodable("\\ISO 2022 IR 87")),
    list(label = "invalid UTF-8 in CS", charset = "ISO_IR 192", vr = "CS",
         bytes = text_value("A", h(0xb2)), expected = "A<b2>", problem = undecodable("ISO_IR 192")),
    list(label = "invalid UTF-8 in UI", charset = "ISO_IR 192", vr = "UI",
         bytes = text_value("1.2", h(0xff)), expected = "1.2<ff>", problem = undecodable("ISO_IR 192")),
    list(label = "invalid UTF-8 in AE", charset = "ISO_IR 192", vr = "AE",
         bytes = text_value("AE", h(0xc3)), expected = "AE<c3>", problem = undecodable("ISO_IR 192")),
    list(label = "invalid UTF-8 in DA", charset = "ISO_IR 192", vr = "DA",
         bytes = text_value("2024", h(0xe9), "01"), expected = "2024<e9>01", problem = undecodable("ISO_IR 192")),
  # unknown and misspelt defined terms are read with a problem
    list(label = "unknown", charset = "ISO_IR 999", vr = "LO",
         bytes = text_value("Caf", h(0xe9)), expected = "Caf\u00e9",
         problem = "Unknown Specific Character Set 'ISO_IR 999'; text read as Latin-1"),
    list(label = "hyphen", charset = "ISO-IR 144", vr = "PN", bytes = h(0xbb, 0xee),
         expected = "\u041b\u044e", problem = "Specific Character Set 'ISO-IR 144' read as 'ISO_IR 144'"),
    list(label = "multi-byte set without ISO 2022", charset = "ISO_IR 87", vr = "PN",
         bytes = "\033$B;3ED\033(B", expected = "\u5c71\u7530",
         problem = "Specific Character Set 'ISO_IR 87' read as 'ISO 2022 IR 87'"),
    list(label = "unknown term with bytes outside ASCII", charset = "ISO_IR 1\xb2", vr = "LO",
         bytes = text_value("Caf", h(0xe9)), expected = "Caf\u00e9",
         problem = "Unknown Specific Character Set 'ISO_IR 1<b2>'; text read as Latin-1")
)

test_that("text values decode to UTF-8 under their character set, or keep escapes with a problem", {
  for (case in charset_cases) {
    got <- convert_one(case$charset, case$vr, case$bytes)
    expect_converted(case, got)
    expect_identical(got$problems, case$problem %||% character(), label = case$label)
    expect_true(all(validUTF8(got$problems)), label = case$label)
  }
})

test_that("a 5CH byte inside a multi-byte character does not split the value", {
  cases <- list(
    # 81H 5CH is one GBK character; the parser cut it and the next real backslash.
    list(label = "GBK", charset = "GBK", vr = "LO",
         bytes = text_value("A", h(0x81, 0x5c), "\\B"), expected = c("A\u4e57", "B")),
    list(label = "GB18030, empty items kept", charset = "GB18030", vr = "SH",
         bytes = text_value(h(0x81, 0x5c), "\\\\B\\"), expected = c("\u4e57", "", "B", "")),
    # JIS X 0208 2/4 5/12 is one hiragana.
    list(label = "JIS X 0208", charset = "\\ISO 2022 IR 87", vr = "PN",
         bytes = "\033$B$\\\033(B\\X", expected = c("\u307c", "X"))
  )
  for (case in cases) expect_converted(case, convert_one(case$charset, case$vr, case$bytes))
})

test_that("an item's own character set applies to it and its children only", {
  cyrillic <- h(0xbb, 0xee, 0xda, 0xe1, 0xd5, 0xdc, 0xd1, 0xe3, 0xe0, 0xd3)
  cyrillic_text <- "\u041b\u044e\u043a\u0441\u0435\u043c\u0431\u0443\u0440\u0433"
  parsed <- parse_elements(
    elem(0x00080005, "CS", text_value("ISO_IR 100")),
    elem(0x00100010, "PN", text_value("J", h(0xe9), "r", h(0xf4), "me")),
    sq(0x00081115),
    sq(0x0040A730,
       open_item(elem(0x00080005, "CS", text_value("ISO_IR 144")),
                 elem(0x0040A160, "UT", cyrillic),
                 sq(0x0040A730, open_item(elem(0x0040A160, "UT", cyrillic)))),
       open_item(elem(0x0040A160, "UT", cyrillic))),
    sq(0x0040A731, open_item(elem(0x0040A160, "UT", text_value("o", h(0xf9))))),
    elem(0x00104000, "LT", text_value("fin ", h(0xe9))))
  out <- dataset_to_utf8(parsed)$dataset
  items <- .subset2(out, "0040A730")$value
  expect_identical(.subset2(out, "00100010")$value, "J\u00e9r\u00f4me")
  expect_identical(.subset2(items[[1]], "0040A160")$value, cyrillic_text)
  expect_identical(.subset2(.subset2(items[[1]], "0040A730")$value[[1]], "0040A160")$value, cyrillic_text)
  # A sibling item and the rest of the parent keep the parent's Latin-1.
  expect_identical(.subset2(items[[2]], "0040A160")$value, iconv(rawToChar(cyrillic), "latin1", "UTF-8"))
  expect_identical(.subset2(.subset2(out, "0040A731")$value[[1]], "0040A160")$value, "o\u00f9")
  expect_identical(.subset2(out, "00104000")$value, "fin \u00e9")
  expect_identical(.subset2(out, "00081115"), .subset2(parsed, "00081115"))
  # Structure and attributes survive the rewrite.
  expect_identical(lapply(out, class), lapply(parsed, class))
  expect_identical(attributes(.subset2(out, "0040A730")), attributes(.subset2(parsed, "0040A730")))
  expect_identical(attributes(items[[1]]), attributes(.subset2(parsed, "0040A730")$value[[1]]))
})


test_that("what the character set does not govern is left as the parser made it", {
  ascii <- parse_elements(elem(0x00080005, "CS", text_value("ISO_IR 144")),
                          elem(0x00100010, "PN", text_value("Doe^John")),
                          sq(0x0040A730, open_item(elem(0x0040A160, "UT", text_value("plain")))))
  expect_identical(dataset_to_utf8(ascii), list(dataset = ascii, problems = character()))

  parsed <- parse_elements(
    elem(0x00080005, "CS", text_value("ISO_IR 144")),
    elem(0x00080060, "CS", text_value("M", h(0xe9))),      # default repertoire only
    elem(0x00100010, "LO", text_value("A", h(0), "B")),    # holds 00H: a raw value
    elem(0x00100020, "LO", text_value(h(0xbb))),
    warned_tags = "00100010")
  out <- dataset_to_utf8(parsed)
  expect_identical(.subset2(out$dataset, "00080060"), .subset2(parsed, "00080060"))
  expect_identical(Encoding(.subset2(out$dataset, "00080060")$value), "latin1")
  expect_identical(.subset2(out$dataset, "00100010")$value, h(0x41, 0, 0x42, 0x20))
  expect_identical(.subset2(out$dataset, "00100020")$value, "\u041b")
  empty <- structure(list(), names = character(), class = "dicom_dataset")
  expect_identical(dataset_to_utf8(empty), list(dataset = empty, problems = character()))
})

# ---- the shared corpus --------------------------------------------------

# Where our decoded strings legitimately differ from the reference reading.
# Each kind is a predicate on (ours, reference, vr) with its reason.
charset_corpus_differences <- list(
  empty_value = list(
    reason = "a zero-length value is NULL and a value of only padding one empty string; the reference gives [''] or []",
    applies = function(ours, ref, vr) all(c(ours, ref) == "")),
  pn_trailing_group = list(
    reason = "the reference drops an empty last component group of a PN ('A=B=' becomes 'A=B')",
    applies = function(ours, ref, vr) vr == "PN" && identical(sub("=+$", "", ours), ref))
)

# Our governed-VR values against the reference, element by element (by
# tag within each data set; the reference keeps the last of repeated tags),
# recursing into items. One row per compared value: whether it is non-ASCII,
# and for a difference the kind that explains it ("none" when no kind does).
compare_corpus_text <- function(ours, reference, file, path = "") {
  rows <- list()
  tags <- vapply(reference, `[[`, "", "tag")
  for (tag in intersect(names(ours), tags)) {
    element <- .subset2(ours, tag)
    ref <- reference[[utils::tail(which(tags == tag), 1)]]
    if (element$vr == "SQ" && identical(ref$vr, "SQ")) {
      for (j in seq_len(min(length(element$value), length(ref$value))))
        rows <- c(rows, list(compare_corpus_text(element$value[[j]], ref$value[[j]], file,
                                                 sprintf("%s%s/%d/", path, tag, j))))
    } else if (element$vr %in% charset_vrs && is.null(ref$error)) {
      value <- if (is.null(element$value)) character() else element$value
      expected <- as.character(unlist(ref$value))
      kind <- if (identical(value, expected) && all_utf8_marked(value)) NA_character_
        else c(names(Filter(function(k) k$applies(value, expected, element$vr),
                            charset_corpus_differences)), "none")[1]
      rows <- c(rows, list(data.frame(file = file, where = paste0(path, tag),
                                      wide = any(grepl("[^\001-\177]", value)), kind = kind)))
    }
  }
  do.call(rbind, rows)
}

test_that("decoded corpus strings match the reference readings", {
  skip_if_no_corpus()
  compared <- list()
  problems <- list()
  for (name in corpus_files()) {
    expected <- corpus_expected(name)
    if (is.null(expected$dataset)) next
    parsed <- tryCatch(parse_dicom_raw(raw = corpus_bytes(name), stop_at_pixel_data = FALSE, force = TRUE), error = function(e) NULL)
    if (is.null(parsed)) next
    converted <- dataset_to_utf8(parsed$dataset)
    compared[[name]] <- compare_corpus_text(converted$dataset, expected$dataset, name)
    if (length(converted$problems)) problems[[name]] <- converted$problems
  }
  compared <- do.call(rbind, compared)
  unexplained <- compared[compared$kind %in% "none", ]
  expect_identical(nrow(unexplained), 0L,
                   info = paste(unexplained$file, unexplained$where, collapse = "; "))
  # The files with non-ASCII text all took part, and matched.
  expect_setequal(unique(compared$file[compared$wide]),
                  c("chrFren.dcm", "chrH31.dcm", "chrSQEncoding.dcm", "chrX1.dcm",
                    "MR-SIEMENS-DICOM-WithOverlays.dcm"))
  # Every listed kind still occurs, so the table holds no stale excuses.
  expect_setequal(unique(stats::na.omit(compared$kind)), names(charset_corpus_differences))
  # The one misspelt term (IM00001's "ISO-IR 100") governs only ASCII text,
  # so nothing needed decoding there and no problem is raised.
  expect_identical(problems, list())
})

test_that("values with invalid UTF-8 under ISO_IR 192 print, list and warn in valid UTF-8", {
  bytes <- part10(c(elem(0x00080005, "CS", text_value("ISO_IR 192")),
                    elem(0x00080060, "CS", text_value("M", h(0xb2))),
                    elem(0x00200013, "IS", text_value(h(0xb2), "1"))))
  expect_warning(read_dicom(bytes), class = "quarnel_warning")
  x <- suppressWarnings(read_dicom(bytes))
  expect_identical(x$Modality, "M<b2>")
  expect_true(all(validUTF8(dicom_problems(x))))
  expect_gt(sum(nchar(dicom_problems(x))), 0)
  expect_match(paste(capture.output(print(x)), collapse = "\n"), "Modality +CS M<b2>")
  expect_match(paste(capture.output(dicom_tree(x)), collapse = "\n"), "InstanceNumber +IS <b2>1")
})
