hide_dir <- function(path) function(lines) gsub(dirname(path), "<dir>", lines, fixed = TRUE)

test_that("print() gives a bounded, width-aware listing", {
  path <- quarnel_example("CT_small.dcm")
  x <- read_dicom(path)
  expect_snapshot(print(x, max_n = 8, width = 60), transform = hide_dir(path))
  lines <- format(x, max_n = 40, width = 50)
  listing <- grep("^ *(\\(|Item )", lines, value = TRUE)
  expect_length(listing, 40)
  expect_true(all(nchar(listing, type = "width") <= 50))
})

test_that("sequences are indented under their items, with item counts", {
  path <- quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm")
  x <- read_dicom(path)
  expect_snapshot(dicom_tree(x, width = 80), transform = hide_dir(path))
  sequences <- Filter(function(el) inherits(el$value, "dicom_sequence"), unclass(x$dataset))
  expect_snapshot(print(sequences[[1]]$value, width = 80))
})

test_that("summary() gives the essentials", {
  path <- quarnel_example("emri_small.dcm")
  expect_snapshot(summary(read_dicom(path)), transform = hide_dir(path))
})

test_that("elements print with their tag, keyword and VR", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  expect_snapshot({
    dicom_element(x, "ImageType")
    dicom_element(x, "PixelData")
  })
})

test_that("as.data.frame() has one row per element, nested ones included", {
  x <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
  all_rows <- as.data.frame(x)
  top <- as.data.frame(x, nested = FALSE)
  expect_named(all_rows, c("path", "depth", "tag", "keyword", "name", "vr", "value", "typed"))
  expect_identical(top$tag, names(x$dataset))
  expect_identical(nrow(all_rows), quarnel:::count_elements(x$dataset))
  expect_true(nrow(all_rows) > nrow(top))
  nested <- all_rows[all_rows$depth == 1, ][1, ]
  expect_match(nested$path, "^[0-9A-F]{8}/1/[0-9A-F]{8}$")
  expect_identical(all_rows$value[all_rows$keyword == "Rows"], as.character(x$Rows))
  with_meta <- as.data.frame(x, meta = TRUE)
  expect_identical(with_meta$tag[seq_along(x$meta)], names(x$meta))
})
