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
  # One row per tag: the tag, the VR, name and retired flag expected, and
  # what the row guards.
  case <- function(tag, vr, name, retired, guards) {
    data.frame(tag = tag, vr = vr, name = name, retired = retired, guards = guards, stringsAsFactors = FALSE)
  }
  cases <- rbind(
    case(0x00100010, "PN", "Patient's Name", FALSE, "an element of the registry"),
    case(1048592.9, "PN", "Patient's Name", FALSE, "a fraction is dropped"),
    case(4296015888, "PN", "Patient's Name", FALSE, "a number past 32 bits keeps its low 32 bits"),
    case(0x00000000, "UL", "Command Group Length", FALSE, "the command group's length"),
    case(-0.5, "UL", "Command Group Length", FALSE, "a fraction above -1 is tag 0"),
    case(0x00020000, "UL", "File Meta Information Group Length", FALSE, "the meta group's length"),
    case(0x60000000, "UL", "Group Length", FALSE, "the length of any other group"),
    case(0x00090010, "LO", "Private Creator", FALSE, "a private creator"),
    case(0x00090FFF, "UN", "Private tag data", FALSE, "private data below element 1000"),
    case(0x00091001, "UN", "Private tag data", FALSE, "private data of a block"),
    case(-1, "UN", "Private tag data", FALSE, "-1 wraps to FFFFFFFF, an odd group"),
    case(0x0008FFFF, "UN", "Unknown", FALSE, "an even-group element the registry lacks"),
    case(0x60000010, "US", "Overlay Rows", FALSE, "the repeating overlay group 60xx"),
    case(0x60000012, "US", "Overlay Planes", TRUE, "a retired element of 60xx"),
    case(0x00280400, "LO", "Transform Label", TRUE, "a retired element of 0028"),
    case(0x00280410, "US", "Rows For Nth Order Coefficients", TRUE, "the repeating elements 0028,04x0"),
    case(0x7FE00010, "OB or OW", "Pixel Data", FALSE, "an element of two VRs"),
    case(0xFFFEE0DD, "NONE", "Sequence Delimitation Item", FALSE, "a delimiter, which has no VR"),
    case(0x000900FF, "LO", "Private Creator", FALSE, "the last private creator element"),
    case(0x0009000F, "UN", "Private tag data", FALSE, "an element below the private creators"),
    case(0x00090100, "UN", "Private tag data", FALSE, "the first element past the private creators"),
    case(0x60010010, "LO", "Private Creator", FALSE, "a private creator in an odd repeating group"),
    case(0x60FE3000, "OB or OW", "Overlay Data", FALSE, "the last overlay group"),
    case(0x5000200C, "OB or OW", "Audio Sample Data", TRUE, "the retired curve groups 50xx"),
    case(0x7F000010, "OB or OW", "Variable Pixel Data", TRUE, "the retired groups 7Fxx"),
    case(0x10000015, "US", "Shift Table Triplet", TRUE, "the retired elements 1000,xxx5"),
    case(0x10100004, "US", "Zonal Map", TRUE, "the retired groups 1010 to 10FE"),
    case(0x00203101, "CS", "Source Image IDs", TRUE, "the retired elements 0020,31xx"),
    case(0x00280106, "US or SS", "Smallest Image Pixel Value", FALSE, "a VR that follows Pixel Representation"),
    case(0x00281200, "US or SS or OW", "Gray Lookup Table Data", TRUE, "an element of three VRs"),
    case(0x00283006, "US or OW", "LUT Data", FALSE, "LUT data, US or OW"),
    case(0x7FE00001, "OV", "Extended Offset Table", FALSE, "a VR added late (OV)"),
    case(0xFFFEE000, "NONE", "Item", FALSE, "the item tag")
  )
  got <- lookup(cases$tag)
  expect_named(got, c("vr", "vm", "name", "keyword", "retired"))
  for (k in seq_len(nrow(cases))) {
    expect_identical(unlist(got[k, c("vr", "name")]), unlist(cases[k, c("vr", "name")]), info = cases$guards[k])
    expect_identical(got$retired[k], cases$retired[k], info = cases$guards[k])
  }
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
