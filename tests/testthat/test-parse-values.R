# Value decoding by VR: each case is one explicit VR little endian element
# (tag (0009,1001), the VR written in the header) after a first UI element.

nul <- as.raw(0)

# One case: the VR, the value bytes, the R value expected with no warning,
# and what the case guards.
value_case <- function(vr, bytes, want, guards) {
  list(vr = vr, bytes = bytes, want = want, guards = guards)
}

expect_decoded_quietly <- function(cases) {
  for (case in cases) {
    got <- decode_one(case$vr, case$bytes)
    label <- paste0(case$vr, " ", deparse(case$bytes), " (", case$guards, ")")
    expect_identical(got$value, case$want, label = label)
    expect_identical(got$warnings, character(), label = label)
  }
}

test_that("text values are trimmed and split by the rules of their VR", {
  cases <- list(
    value_case("CS", "DERIVED\\PRIMARY ", c("DERIVED", "PRIMARY"), "split at backslashes, trailing pad gone"),
    value_case("CS", " A\\B", c(" A", "B"), "leading space stays"),
    value_case("CS", "A \\B ", c("A ", "B"), "only the whole value loses pads"),
    value_case("CS", "  ", "", "blank is one empty string"),
    value_case("UI", c(txt("1.2.840.10008.1.2"), nul), "1.2.840.10008.1.2", "UI loses its NUL pad"),
    value_case("PN", "Doe^J\\\\", c("Doe^J", "", ""), "pads gone, empty items kept"),
    value_case("PN", "a\\", c("a", ""), "trailing empty item kept"),
    value_case("LO", "abc \\def ", c("abc", "def"), "every item loses its pads"),
    value_case("SH", c(txt("x"), nul, txt("\\y")), c("x", "y"), "NUL pads trimmed from each item"),
    value_case("LO", " lead", " lead", "leading space of LO stays"),
    value_case("LT", "one\\two ", "one\\two", "no split for LT/ST/UT/UR"),
    value_case("UT", "a\\b\\", "a\\b\\", "UT keeps backslashes"),
    value_case("UR", "http://x/ ", "http://x/", "UR loses its trailing pad"),
    value_case("AE", " NODE1  ", "NODE1", "AE trims spaces at both ends"),
    value_case("AE", "A \\ B", c("A", "B"), "AE items trimmed at both ends"),
    value_case("AE", "    ", "", "blank AE is one empty string")
  )
  expect_decoded_quietly(cases)
})

test_that("a zero length gives NULL for every VR but SQ", {
  for (vr in c("AE", "CS", "PN", "LT", "IS", "DS", "US", "SL", "FD", "AT", "OB", "UN", "UV")) {
    expect_null(decode_one(vr, raw())$value, label = vr)
  }
  expect_identical(unclass(decode_one("SQ", raw())$value), list())
  for (vr in c("IS", "DS")) {
    expect_null(decode_one(vr, c(txt("  "), nul, nul))$value, label = vr)
  }
})

test_that("IS and DS become integers, doubles or, when invalid, text", {
  cases <- list(
    value_case("DS", "1.5\\2e3 ", c(1.5, 2000), "two DS items, exponent form"),
    value_case("DS", "1.5\\ \\2", c(1.5, NA, 2), "blank item is NA"),
    value_case("DS", c(txt(" 3.25"), nul), 3.25, "leading space and NUL pad"),
    value_case("DS", "inf", Inf, "strtod's forms: infinity"),
    value_case("DS", "-0x10", -16, "strtod's forms: hexadecimal"),
    value_case("DS", "1e400", Inf, "overflow is Inf"),
    value_case("IS", "12\\ 34", c(12L, 34L), "two IS items, inner space"),
    value_case("IS", "1.0", 1L, "whole decimal is an integer"),
    value_case("IS", "7\\\\8", c(7L, NA, 8L), "empty IS item is NA"),
    value_case("IS", "2147483647", 2147483647L, "largest integer"),
    value_case("IS", "2.5", 2.5, "fraction becomes a double"),
    value_case("IS", "3000000000", 3e9, "beyond integer range becomes a double"),
    value_case("IS", "-2147483648", -2147483648, "would be R's NA as integer"),
    value_case("IS", "1\\nan", c(1, NaN), "NaN item")
  )
  expect_decoded_quietly(cases)

  got <- decode_one("DS", "1.5\\abc")
  expect_identical(got$value, c("1.5", "abc"))
  expect_identical(got$warnings, "Invalid DS value '1.5\\abc' kept as character")
  # The items keep their inner spaces; the warning quotes the trimmed value.
  got <- decode_one("IS", " 7 \\x ")
  expect_identical(got$value, c("7 ", "x"))
  expect_identical(got$warnings, "Invalid IS value '7 \\x' kept as character")
  got <- decode_one("IS", "1A")
  expect_identical(got$value, "1A")
  expect_identical(got$warnings, "Invalid IS value '1A' kept as character")
  # The problem text is valid UTF-8 whatever bytes the value holds.
  got <- decode_one("IS", "\xb21\t")
  expect_identical(got$warnings, "Invalid IS value '<b2>1<09>' kept as character")
  expect_true(validUTF8(got$warnings))
})

test_that("binary numbers follow the stream byte order", {
  for (e in list(ELE, EBE)) {
    order <- if (e$big) "big endian" else "little endian"
    expect_identical(decode_one("US", us(1, 65535, e = e), e)$value, c(1L, 65535L), label = order)
    expect_identical(decode_one("SS", us(1, 65535, e = e), e)$value, c(1L, -1L), label = order)
    expect_identical(decode_one("UL", ul(4294967295, 7, e = e), e)$value, c(4294967295, 7), label = order)
    expect_identical(decode_one("SL", ul(4294967295, 2, e = e), e)$value, c(-1L, 2L), label = order)
    expect_identical(decode_one("FL", fl(1.5, -2, e = e), e)$value, c(1.5, -2), label = order)
    expect_identical(decode_one("FD", fd(pi, -1e300, e = e), e)$value, c(pi, -1e300), label = order)
    expect_identical(decode_one("AT", c(u16(0x0010, e), u16(0x0020, e)), e)$value, "00100020", label = order)
    expect_identical(decode_one("UV", uint(2^32 + 1, 8, e$big), e)$value, 2^32 + 1, label = order)
    expect_identical(decode_one("SV", uint(c(254, rep(255, 7)), 1)[if (e$big) 8:1 else 1:8], e)$value, -2, label = order)
    # Bulk data comes back as stored, never swapped.
    expect_identical(decode_one("OW", hex("01 02 03 04"), e)$value, hex("01 02 03 04"), label = order)
  }
  expect_identical(decode_one("SL", hex("00 00 00 80"))$value, NA_integer_)
  expect_identical(decode_one("UV", as.raw(rep(255, 8)))$value, 2^64)
  expect_identical(decode_one("SV", as.raw(rep(255, 8)))$value, -1)
  expect_identical(decode_one("SV", hex("00 00 00 00 00 00 00 80"))$value, -2^63)
  # The element's top bit does not spread into the group.
  expect_identical(decode_one("AT", hex("28 00 10 91"))$value, "00289110")
})

test_that("a remainder shorter than one number is dropped", {
  expect_identical(decode_one("US", hex("01 00 02"))$value, 1L)
  expect_identical(decode_one("US", hex("01"))$value, integer())
  expect_identical(decode_one("AT", hex("10 00"))$value, character())
  expect_identical(decode_one("FD", as.raw(1:7))$value, double())
  expect_identical(decode_one("UL", as.raw(1:7))$value, 67305985)
})

test_that("strings are marked Latin-1 unless the character set is ISO_IR 192", {
  charset <- function(term) elem(0x00080005, "CS", term)
  latin <- c(txt("Caf"), as.raw(0xE9))
  utf8 <- c(txt("Caf"), as.raw(c(0xC3, 0xA9)))
  expect_identical(Encoding(decode_one("PN", latin)$value), "latin1")
  for (term in c("ISO_IR 100", "ISO_IR 144", "\\ISO 2022 IR 100", "ISO 2022 IR 87\\ISO 2022 IR 100",
                 "ISO_IR 100\\ISO 2022 IR 87", "")) {
    got <- decode_one("PN", latin, prelude = charset(term))$value
    expect_identical(Encoding(got), "latin1", label = term)
    expect_identical(enc2utf8(got), "Caf\u00e9", label = term)
  }
  for (term in c("ISO_IR 192", "ISO_IR 192\\ISO_IR 100", "ISO_IR 100\\ISO_IR 192")) {
    got <- decode_one("PN", utf8, prelude = charset(term))$value
    expect_identical(Encoding(got), "UTF-8", label = term)
    expect_identical(got, "Caf\u00e9", label = term)
  }
  expect_identical(Encoding(decode_one("LO", "plain", prelude = charset("ISO_IR 192"))$value), "unknown")
})

test_that("a text value holding a NUL byte is kept as raw with one warning", {
  bad <- c(txt("Doe"), nul, txt("^J"))
  bytes <- c(elem(0x00100010, "PN", bad), elem(0x00100020, "LO", "ID7 "))
  got <- parse_bytes(bytes)
  expect_identical(value_of(got$dataset, "00100010"), bad)
  expect_identical(.subset2(got$dataset, "00100010")$vr, "PN")
  expect_identical(got$warnings, "Value of tag 00100010 holds a NUL byte; kept as raw")
  expect_identical(value_of(got$dataset, "00100020"), "ID7")   # parsing goes on

  # AE loses spaces only, so a NUL pad stays and sends the value to raw.
  ae <- c(txt("NODE"), nul, nul)
  got <- decode_one("AE", ae)
  expect_identical(got$value, ae)
  expect_identical(got$warnings, "Value of tag 00091001 holds a NUL byte; kept as raw")
  # An invalid number holding a NUL gives only that warning, not a text
  # warning that could not hold the value either.
  ds <- c(txt("1"), nul, txt("5\\2 "))
  got <- decode_one("DS", ds)
  expect_identical(got$value, ds)
  expect_identical(got$warnings, "Value of tag 00091001 holds a NUL byte; kept as raw")
})

test_that("a VR the decoder does not type comes back as raw", {
  for (vr in c("OB", "OD", "OF", "OL", "OV", "UN")) {
    expect_identical(decode_one(vr, as.raw(1:4))$value, as.raw(1:4), label = vr)
  }
})
