# The routines are called through .Call by their registered names, so these
# tests also cover the registration table.
lookup <- function(tags) .Call("_quarnel_dict_lookup_tags", tags, PACKAGE = "quarnel")
keyword_tag <- function(keywords) .Call("_quarnel_dict_keyword_to_tag", keywords, PACKAGE = "quarnel")
whole_table <- function() .Call("_quarnel_dict_table", PACKAGE = "quarnel")

test_that("the table has the registry's rows, types and counts", {
  table <- whole_table()
  expect_s3_class(table, "data.frame")
  expect_named(table, c("tag", "vr", "vm", "name", "keyword", "retired"))
  expect_identical(vapply(table, typeof, ""),
                   c(tag = "double", vr = "character", vm = "character", name = "character",
                     keyword = "character", retired = "logical"))
  expect_identical(attr(table, "row.names"), seq_len(5091))
  expect_false(is.unsorted(table$tag, strictly = TRUE))
  expect_true(all(table$tag >= 0))
  expect_identical(table[1, "name"], "Command Group Length")
  last <- table[5091, ]
  expect_identical(list(last$tag, last$vr, last$name),
                   list(4294893789, "NONE", "Sequence Delimitation Item"))
  group <- table$tag %/% 65536
  expect_identical(c(sum(group == 0), sum(group == 2), sum(group == 4)), c(46L, 22L, 19L))
  expect_identical(sum(table$retired), 423L)
  expect_false(any(group %% 2 == 1))
  expect_identical(table$tag[table$tag %% 65536 == 0], c(0, 131072))
  expect_identical(sum(table$keyword != ""), 5085L)
  expect_false(anyDuplicated(table$keyword[table$keyword != ""]) > 0)
  expect_setequal(unique(table$vm),
                  c("1", "1-n", "3", "2", "1-2", "4", "2-2n", "6", "2-n", "16", "1-3",
                    "3-3n", "1-8", "9", "4-5", "2-4", "1-32", "1-99", "3-n", "6-n"))
  multi <- table(table$vr[grepl(" or ", table$vr)])
  expect_identical(as.vector(multi[c("US or SS", "OB or OW", "US or OW", "US or SS or OW")]),
                   c(25L, 7L, 1L, 1L))
})

test_that("telling rows come back verbatim", {
  table <- whole_table()
  row_of <- function(tag) {
    r <- table[table$tag == tag, c("vr", "vm", "name", "keyword", "retired")]
    unlist(lapply(r, as.character))
  }
  telling <- list(
    list(0x00000001, c("UL", "1", "Command Length to End", "CommandLengthToEnd", "TRUE")),
    list(0x00080005, c("CS", "1-n", "Specific Character Set", "SpecificCharacterSet", "FALSE")),
    list(0x00080202, c("OB", "1", "Retired-blank", "", "TRUE")),
    list(0x00180061, c("DS", "1", "", "", "TRUE")),
    list(0x00280106, c("US or SS", "1", "Smallest Image Pixel Value", "SmallestImagePixelValue", "FALSE")),
    list(0x00280400, c("LO", "1", "Transform Label", "TransformLabel", "TRUE")),
    list(0x7FE00010, c("OB or OW", "1", "Pixel Data", "PixelData", "FALSE"))
  )
  for (case in telling) {
    expect_identical(unname(row_of(case[[1]])), case[[2]], label = sprintf("row %08X", case[[1]]))
  }
})

test_that("texts with the micro sign are marked UTF-8 and others are left ASCII", {
  table <- whole_table()
  micro <- table$name[table$tag %in% c(0x00181153, 0x00188150, 0x00188151)]
  expect_identical(micro, c("Exposure in \u00b5As", "Exposure Time in \u00b5S",
                            "X-Ray Tube Current in \u00b5A"))
  expect_identical(Encoding(micro), rep("UTF-8", 3))
  expect_identical(charToRaw(micro[1])[13:14], as.raw(c(0xC2, 0xB5)))
  expect_identical(Encoding(lookup(0x00181153)$name), "UTF-8")
  expect_identical(unique(Encoding(table$name[!table$tag %in% c(0x00181153, 0x00188150, 0x00188151)])),
                   "unknown")
})

test_that("dict_lookup_tags answers every kind of tag", {
  cases <- data.frame(
    tag = c(1048592, 1048592.9, 4296015888, 0, -0.5, 131072, 0x60000000, 589840, 589823 + 4096,
            593921, -1, 589823, 1610612752, 1610612754, 2622464, 2622480, 2145386512,
            4294893789, 0x00090000 + 0xFF, 0x00090000 + 0x0F, 0x00090100, 0x60010010,
            0x60FE3000, 0x5000200C, 0x7F000010, 0x10000015, 0x10100004, 0x00203101,
            0x00280106, 0x00281200, 0x00283006, 0x7FE00001, 0xFFFEE000, 0x0008FFFF),
    vr = c("PN", "PN", "PN", "UL", "UL", "UL", "UL", "LO", "UN",
           "UN", "UN", "UN", "US", "US", "LO", "US", "OB or OW",
           "NONE", "LO", "UN", "UN", "LO",
           "OB or OW", "OB or OW", "OB or OW", "US", "US", "CS",
           "US or SS", "US or SS or OW", "US or OW", "OV", "NONE", "UN"),
    name = c("Patient's Name", "Patient's Name", "Patient's Name", "Command Group Length",
             "Command Group Length", "File Meta Information Group Length", "Group Length",
             "Private Creator", "Private tag data", "Private tag data", "Private tag data",
             "Unknown", "Overlay Rows", "Overlay Planes", "Transform Label",
             "Rows For Nth Order Coefficients", "Pixel Data", "Sequence Delimitation Item",
             "Private Creator", "Private tag data", "Private tag data", "Private Creator",
             "Overlay Data", "Audio Sample Data", "Variable Pixel Data", "Shift Table Triplet", "Zonal Map",
             "Source Image IDs", "Smallest Image Pixel Value", "Gray Lookup Table Data",
             "LUT Data", "Extended Offset Table", "Item", "Unknown"),
    retired = c(FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                FALSE, FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, FALSE,
                FALSE, FALSE, FALSE, FALSE, FALSE,
                FALSE, TRUE, TRUE, TRUE, TRUE, TRUE,
                FALSE, TRUE, FALSE, FALSE, FALSE, FALSE),
    stringsAsFactors = FALSE
  )
  got <- lookup(cases$tag)
  expect_named(got, c("vr", "vm", "name", "keyword", "retired"))
  expect_identical(got$vr, cases$vr)
  expect_identical(got$name, cases$name)
  expect_identical(got$retired, cases$retired)
  fixed <- got$name %in% c("Group Length", "Private Creator", "Private tag data", "Unknown")
  expect_true(all(got$keyword[fixed] == ""))
  expect_identical(unique(got$vm[fixed & got$name != "Unknown"]), "1")
  expect_true(all(is.na(got$vm[got$name == "Unknown"])))
  expect_identical(got[1, "keyword"], "PatientName")
  expect_identical(got[1, "vm"], "1")
  expect_identical(lookup(0x00180061)[, c("name", "keyword", "retired")],
                   data.frame(name = "", keyword = "", retired = TRUE))
})

test_that("values with no whole-number tag give the all-NA row", {
  got <- lookup(c(NA, NaN, Inf, -Inf, 2^63, -2^63, 1e300, 2^63 - 2048))
  na_row <- is.na(got$vr) & is.na(got$vm) & is.na(got$name) & is.na(got$keyword) & is.na(got$retired)
  expect_identical(na_row, c(rep(TRUE, 7), FALSE))
  expect_identical(typeof(got$retired), "logical")
  empty <- lookup(numeric())
  expect_identical(dim(empty), c(0L, 5L))
  expect_named(empty, c("vr", "vm", "name", "keyword", "retired"))
})

test_that("keywords map to tags byte for byte and round-trip the table", {
  table <- whole_table()
  with_keyword <- table[table$keyword != "", ]
  expect_identical(keyword_tag(with_keyword$keyword), with_keyword$tag)
  expect_identical(keyword_tag(c("PatientName", "CommandGroupLength", "Item")),
                   c(1048592, 0, 4294893568))
  misses <- c("OverlayRows", "CurveData", "", NA, "patientname", " PatientName", "PatientName ")
  expect_identical(keyword_tag(misses), rep(NA_real_, length(misses)))
  expect_null(names(keyword_tag(c(a = "PatientName"))))
})

test_that("the committed table source is what the generator makes now", {
  root <- test_path("..", "..")
  generator <- file.path(root, "tools", "make-dictionary.R")
  skip_if_not(file.exists(generator), "the package sources are not beside the tests")
  env <- new.env()
  sys.source(generator, envir = env)
  fresh <- env$dictionary_source(file.path(root, "tools", "dictionary", "elements.tsv"),
                                 file.path(root, "tools", "dictionary", "patterns.tsv"))
  committed <- readLines(file.path(root, "src", "dictionary_table.cpp"))
  expect_identical(committed, fresh)
})
