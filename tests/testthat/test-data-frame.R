# A small structure set: two ROI contour items that hold different
# attributes, a one-item sequence in each (flattened into columns), a
# contour sequence of two items in the first (kept as a list column), items
# whose elements are not in tag order, and elements after the sequence, so
# that file order, typing and the wide form all show.
roi_file <- function() {
  code <- function(value) sq(0x300600B0, item(elem(0x00080100, "SH", value)))
  contours <- sq(0x30060040, item(elem(0x30060046, "IS", "4 ")), item(elem(0x30060046, "IS", "5 ")))
  rois <- sq(0x30060039,
             item(elem(0x3006002A, "IS", "255\\0\\0 "), elem(0x30060084, "IS", "1 "), code("A1"), contours),
             item(elem(0x30060084, "IS", "2 "), elem(0x30060085, "SH", "Lung"), elem(0x00091010, "LO", "pv"),
                  code("B2")))
  part10(c(elem(0x00080005, "CS", "ISO_IR 100"), elem(0x00080008, "CS", "ORIGINAL\\PRIMARY"),
           elem(0x00080020, "DA", "20240131"), elem(0x00080021, "DA", ""),
           elem(0x00080030, "TM", "101500"), elem(0x0008002A, "DT", "20240131101500"),
           elem(0x00080201, "SH", "+0200"), elem(0x00100010, "PN", "M\xfcller^Eva"),
           elem(0x00181063, "DS", "33.3"), elem(0x00280010, "US", us(4)), rois,
           elem(0x00400254, "LO", "after"), elem(0x7FE00010, "OB", as.raw(1:4))))
}

test_that("the long form lists every element in file order with its value as text and as an R value", {
  path <- withr::local_tempfile(fileext = ".dcm")
  writeBin(roi_file(), path)
  x <- read_dicom(path)
  df <- as.data.frame(x)
  expect_named(df, c("path", "depth", "tag", "keyword", "name", "vr", "value", "typed"))
  expect_identical(nrow(df), quarnel:::count_elements(x$dataset))
  # Items' elements right after their sequence, nested ones after theirs,
  # and the elements after the sequence last.
  expect_identical(df$path[11:23], c(
    "30060039", "30060039/1/3006002A", "30060039/1/30060084", "30060039/1/300600B0",
    "30060039/1/300600B0/1/00080100", "30060039/1/30060040", "30060039/1/30060040/1/30060046",
    "30060039/1/30060040/2/30060046", "30060039/2/30060084", "30060039/2/30060085",
    "30060039/2/00091010", "30060039/2/300600B0", "30060039/2/300600B0/1/00080100"))
  expect_identical(df$depth[11:17], c(0L, 1L, 1L, 1L, 2L, 1L, 2L))
  expect_identical(df$keyword[nrow(df) - 1], "PerformedProcedureStepDescription")
  for (k in which(df$depth > 0 & df$vr != "SQ")) expect_identical(dicom_value(x, df$path[k]), df$typed[[k]])

  typed <- stats::setNames(df$typed, df$path)
  cases <- list(
    list(what = "text, converted to UTF-8", path = "00100010", typed = "M\u00fcller^Eva", value = "M\u00fcller^Eva"),
    list(what = "several values", path = "00080008", typed = c("ORIGINAL", "PRIMARY"), value = "ORIGINAL\\PRIMARY"),
    list(what = "a date", path = "00080020", typed = as.Date("2024-01-31"), value = "20240131"),
    list(what = "an empty value", path = "00080021", typed = NULL, value = ""),
    list(what = "a time of day", path = "00080030", typed = as.difftime(36900, units = "secs"), value = "101500"),
    list(what = "a date-time in the file's offset", path = "0008002A",
         typed = as.POSIXct("2024-01-31 08:15:00", tz = "UTC"), value = "20240131101500"),
    list(what = "a decimal string", path = "00181063", typed = 33.3, value = "33.3"),
    list(what = "a binary number", path = "00280010", typed = 4L, value = "4"),
    list(what = "several integer strings", path = "30060039/1/3006002A", typed = c(255L, 0L, 0L), value = "255\\0\\0"),
    list(what = "a sequence", path = "30060039", typed = NULL, value = "<2 items>"),
    list(what = "pixel data, left on disk", path = "7FE00010", typed = NULL, value = "<4 bytes>")
  )
  for (case in cases) {
    expect_identical(typed[[case$path]], case$typed, info = case$what)
    expect_identical(df$value[df$path == case$path], case$value, info = case$what)
  }
  expect_true(inherits(dicom_element(x, "PixelData")$value, "dicom_deferred"))

  top <- as.data.frame(x, nested = FALSE)
  expect_identical(top$tag, names(x$dataset))
  with_meta <- as.data.frame(x, meta = TRUE)
  expect_identical(with_meta$tag[seq_along(x$meta)], names(x$meta))
  expect_identical(with_meta[-seq_along(x$meta), "path"], df$path)
  expect_error(as.data.frame(x, nested = NA), "`nested` must be TRUE or FALSE", class = "quarnel_argument_error")
})

test_that("the long form of a data set without elements has its columns, typed", {
  df <- as.data.frame(read_dicom(part10(), stop_at_pixel_data = TRUE))
  expect_identical(nrow(df), 0L)
  expect_identical(vapply(df, class, ""), c(path = "character", depth = "integer", tag = "character",
                                            keyword = "character", name = "character", vr = "character",
                                            value = "character", typed = "list"))
})

test_that("a sequence gives one row per item, its nested one-item sequences flattened", {
  x <- read_dicom(roi_file())
  rois <- as.data.frame(x$ROIContourSequence)
  expect_identical(nrow(rois), 2L)
  expect_named(rois, c("00091010", "ROIDisplayColor", "ContourSequence", "ReferencedROINumber",
                       "ROIObservationLabel", "ROIPhysicalPropertiesSequence.CodeValue"))
  expect_identical(rois$ReferencedROINumber, c(1L, 2L))
  expect_identical(rois$ROIObservationLabel, c(NA, "Lung"))
  expect_identical(rois[["00091010"]], c(NA, "pv"))
  expect_identical(rois$ROIDisplayColor, list(c(255L, 0L, 0L), NULL))
  expect_identical(rois$ROIPhysicalPropertiesSequence.CodeValue, c("A1", "B2"))
  # A nested sequence of several items stays a sequence, a table in its turn.
  expect_s3_class(rois$ContourSequence[[1]], "dicom_sequence")
  expect_null(rois$ContourSequence[[2]])
  expect_identical(as.data.frame(rois$ContourSequence[[1]])$NumberOfContourPoints, c(4L, 5L))

  kept <- as.data.frame(x$ROIContourSequence, flatten = FALSE)
  expect_s3_class(kept$ROIPhysicalPropertiesSequence[[2]], "dicom_sequence")

  one <- as.data.frame(x$dataset)
  expect_identical(nrow(one), 1L)
  expect_identical(one$StudyDate, as.Date("2024-01-31"))
  expect_identical(one$SeriesDate, as.Date(NA))
  expect_identical(one$ImageType, list(c("ORIGINAL", "PRIMARY")))
  expect_s3_class(one$StudyTime, "difftime")
  expect_identical(one$PixelData, list(NULL))
})

test_that("the listing limit cuts the same rows as the whole listing, wherever it falls", {
  x <- read_dicom(roi_file())
  whole <- quarnel:::walk_elements(x$dataset)
  for (limit in c(1, 11, 12, 14, 17, 20, 26)) {
    cut <- quarnel:::walk_elements(x$dataset, limit = limit)
    expect_identical(cut, lapply(whole, `[`, seq_len(limit)), info = limit)
  }
})

# The rows of a tree as a plain recursive walk in R makes them, one element
# at a time, with each value's text made by paste().
reference_rows <- function(dataset, items = TRUE, depth = 0L, prefix = "") {
  rows <- list()
  for (k in seq_along(unclass(dataset))) {
    element <- unclass(dataset)[[k]]
    name <- names(dataset)[k]
    value <- element$value
    path <- paste0(prefix, name)
    rows[[length(rows) + 1L]] <- list(kind = "element", depth = depth, path = path, name = name,
                                      tag = element$group * 65536 + element$element, vr = element$vr,
                                      value = reference_text(value, element$vr), object = value, type = typeof(value))
    if (element$vr != "SQ" || !is.list(value)) next
    for (i in seq_along(unclass(value))) {
      item_path <- paste0(path, "/", i)
      if (items) rows[[length(rows) + 1L]] <- list(kind = "item", depth = depth + 1L, path = item_path, name = "",
                                                   tag = NA_real_, vr = "", value = as.character(i), object = NULL,
                                                   type = "NULL")
      rows <- c(rows, reference_rows(unclass(value)[[i]], items, depth + 1L, paste0(item_path, "/")))
    }
  }
  rows
}

reference_text <- function(value, vr) {
  counted <- function(n, what) sprintf("<%s %s%s>", format(n, big.mark = ",", scientific = FALSE), what,
                                       if (n == 1) "" else "s")
  if (is.raw(value)) return(counted(length(value), "byte"))
  if (is.list(value) && vr == "SQ") return(counted(length(unclass(value)), "item"))
  if (inherits(value, "dicom_deferred")) return(as.character(value))
  if (is.list(value) || !length(value)) return(if (is.list(value)) NA_character_ else "")
  text <- if (is.double(value)) quarnel:::format_numbers(value) else enc2utf8(as.character(value))
  if (length(text) == 1) text else paste(text, collapse = "\\")
}

# walk_elements() columns from the reference rows, first `limit` of them.
reference_columns <- function(dataset, limit = Inf, items = TRUE) {
  rows <- reference_rows(dataset, items)
  rows <- rows[seq_len(min(limit, length(rows)))]
  columns <- c("kind", "depth", "path", "name", "tag", "vr", "value", "object", "type")
  out <- lapply(stats::setNames(columns, columns), function(column) lapply(rows, `[[`, column))
  out$object <- lapply(rows, function(row) row$object)
  lapply(out, function(column) if (identical(column, out$object)) column else unlist(column) %||% character())
}

test_that("the walk gives the rows and texts of a plain recursive walk, on every corpus file", {
  skip_if_no_corpus()
  for (name in corpus_files()) {
    x <- suppressWarnings(read_dicom(corpus_path(name)))
    for (setting in list(list(Inf, TRUE), list(Inf, FALSE), list(7, TRUE), list(60, TRUE))) {
      rows <- walk_elements(x$dataset, limit = setting[[1]], items = setting[[2]])
      expected <- reference_columns(x$dataset, setting[[1]], setting[[2]])
      for (column in setdiff(names(expected), "object")) {
        expect_identical(rows[[column]], as(expected[[column]], class(rows[[column]])),
                         info = paste(name, column, setting[[1]], setting[[2]]))
      }
      expect_identical(rows$object, expected$object, info = name)
    }
  }
})

test_that("value texts keep R's forms for marks, NAs, counts and descriptions", {
  latin1 <- "M\xfcller"
  Encoding(latin1) <- "latin1"
  bytes <- "\xfc"
  Encoding(bytes) <- "bytes"
  encapsulated <- structure(list(offsets = numeric(), fragments = list(raw(3), raw(1000))),
                            class = "dicom_encapsulated")
  cases <- list(
    list("Latin-1 text converted to UTF-8", "PN", latin1, "M\u00fcller"),
    list("Latin-1 among several, joined in UTF-8", "LO", c("a", latin1), "a\\M\u00fcller"),
    list("UTF-8 and ASCII joined", "LO", c("\u00e9", "b"), "\u00e9\\b"),
    list("bytes kept as bytes", "LO", c(bytes, "b"), paste(c(bytes, "b"), collapse = "\\")),
    list("one NA integer stays NA", "US", NA_integer_, NA_character_),
    list("NA among integers reads NA", "US", c(1L, NA), "1\\NA"),
    list("NA among doubles reads NA", "DS", c(1.5, NA), "1.5\\NA"),
    list("whole and fractional doubles", "DS", c(-250, 0.625, 1e20), "-250\\0.625\\1e+20"),
    list("one byte", "OB", as.raw(1), "<1 byte>"),
    list("no bytes", "OB", raw(), "<0 bytes>"),
    list("thousands grouped", "OB", raw(12345), "<12,345 bytes>"),
    list("an empty sequence", "SQ", structure(list(), class = "dicom_sequence"), "<0 items>"),
    list("fragments described", "OB", encapsulated, "<encapsulated: 2 fragments, 1,003 bytes>"),
    list("an empty value", "LO", NULL, ""),
    list("another type", "UN", TRUE, "")
  )
  dataset <- structure(lapply(seq_along(cases), function(k) {
    structure(list(group = 0x0009L, element = 0x1000L + k, vr = cases[[k]][[2]], value = cases[[k]][[3]]),
              class = "dicom_element")
  }), names = sprintf("0009%04X", 0x1000L + seq_along(cases)), class = "dicom_dataset")
  rows <- walk_elements(dataset)
  for (k in seq_along(cases)) expect_identical(rows$value[k], cases[[k]][[4]], info = cases[[k]][[1]])
})
