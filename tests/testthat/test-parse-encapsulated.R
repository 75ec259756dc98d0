# Encapsulated pixel data (PS3.5 §A.4): an undefined-length Pixel Data
# value of items, the first the Basic Offset Table, then one per fragment.

# A JPEG Baseline file whose Pixel Data holds `items`, then `after`.
encapsulated <- function(items, after = raw(), e = ELE) {
  pixels <- elem(0x7FE00010, "OB", items, e, length = UNDEFINED)
  part10(c(elem(0x00280010, "US", us(1, e = e), e), pixels, after),
         ts = if (e$big) "1.2.840.10008.1.2.2" else "1.2.840.10008.1.2.4.50")
}

pixel_value <- function(result) value_of(result$dataset, "7FE00010")

test_that("offsets and fragments come back as the documented object", {
  got <- parse_bytes(encapsulated(c(item(ul(0, 1234)), item(as.raw(1:3)), item(as.raw(9)), seq_end()),
                            after = elem(0x7FE10010, "OB", as.raw(7:8))))
  value <- pixel_value(got)
  expect_identical(attributes(value), list(names = c("offsets", "fragments"), class = "dicom_encapsulated"))
  expect_identical(value$offsets, c(0, 1234))
  expect_identical(value$fragments, list(as.raw(1:3), as.raw(9)))
  expect_identical(.subset2(got$dataset, "7FE00010")$vr, "OB")
  expect_identical(attr(.subset2(got$dataset, "7FE00010"), "undefined_length"), TRUE)
  expect_identical(value_of(got$dataset, "7FE10010"), as.raw(7:8))   # reading goes on after it
  expect_identical(got$warnings, character())
})

test_that("the offset table takes whole 32-bit numbers in the stream byte order", {
  cases <- list(
    list(items = seq_end(), offsets = double(), fragments = list()),
    list(items = c(item(), item(as.raw(1)), item(as.raw(2)), seq_end()),
         offsets = double(), fragments = list(as.raw(1), as.raw(2))),
    list(items = c(item(c(ul(5), hex("AA BB"))), seq_end()), offsets = 5, fragments = list()),
    list(items = c(item(ul(4294967295)), seq_end()), offsets = 4294967295, fragments = list())
  )
  for (case in cases) {
    value <- pixel_value(parse_bytes(encapsulated(case$items)))
    expect_identical(value$offsets, case$offsets)
    expect_identical(value$fragments, case$fragments)
  }
  big <- pixel_value(parse_bytes(encapsulated(c(item(ul(1, 70000, e = EBE), e = EBE), item(as.raw(3), e = EBE),
                                          seq_end(EBE)), e = EBE)))
  expect_identical(big$offsets, c(1, 70000))
  expect_identical(big$fragments, list(as.raw(3)))
})

test_that("malformed item tags end the fragments with a warning", {
  cases <- list(
    list(items = c(item(), item(as.raw(1)), item(length = UNDEFINED), item(as.raw(2)), seq_end()),
         warning = "Malformed encapsulated pixel data at tag FFFEE000"),
    list(items = c(item(), item(as.raw(1)), item_end(), item(as.raw(2)), seq_end()),
         warning = "Malformed encapsulated pixel data at tag FFFEE00D")
  )
  for (case in cases) {
    got <- parse_bytes(encapsulated(case$items))
    expect_identical(pixel_value(got)$fragments, list(as.raw(1)))
    # The data set reader continues just after the bad header, where it
    # finds an item tag, and then a stray delimiter ends the data set.
    expect_identical(got$warnings[1], case$warning)
  }
})

test_that("a fragment cut by the end of the stream keeps its bytes", {
  got <- parse_bytes(encapsulated(c(item(), item(as.raw(1:10), length = 50))))
  expect_identical(pixel_value(got)$fragments, list(as.raw(1:10)))
  expect_identical(got$warnings, "Pixel data fragment runs past end of file; truncated")
})

test_that("fragments running to the end of the file without their delimiter are kept with a problem", {
  missing <- paste("Encapsulated pixel data ends without its Sequence Delimitation Item;",
                   "frames after the last fragment read may be missing")
  cases <- list(
    list(what = "last fragment ends at the end of the file", items = c(item(), item(as.raw(1:4))),
         warnings = missing),
    list(what = "five bytes left, too few for an item header", items = c(item(), item(as.raw(1:4)), as.raw(1:5)),
         warnings = c(missing, "Trailing bytes at end of data set ignored")),
    list(what = "delimited: no problem", items = c(item(), item(as.raw(1:4)), seq_end()), warnings = character())
  )
  for (case in cases) {
    got <- parse_bytes(encapsulated(case$items))
    expect_identical(pixel_value(got)$fragments, list(as.raw(1:4)), info = case$what)
    expect_identical(got$warnings, case$warnings, info = case$what)
  }
})
