test_that("values are found by keyword, tag text and $", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  expect_identical(x[["PatientName"]], "CompressedSamples^CT1")
  expect_identical(x$PatientName, x[["PatientName"]])
  expect_identical(x[["00100010"]], x[["PatientName"]])
  expect_identical(x[["(0010,0010)"]], x[["PatientName"]])
  expect_identical(x[["Rows"]], 128L)
  expect_identical(x[["PixelSpacing"]], c(0.661468, 0.661468))
  # meta group elements come from the meta group
  expect_identical(x[["TransferSyntaxUID"]], "1.2.840.10008.1.2.1")
  # the object's own fields stay reachable
  expect_identical(x$transfer_syntax, "1.2.840.10008.1.2.1")
  # absent gives NULL, unknown keywords an error
  expect_null(x[["PatientBirthName"]])
  expect_null(x$PatientComments)
  expect_error(x[["PatientNmae"]], "Unknown DICOM keyword: \"PatientNmae\"")
  expect_identical(x[[1]]$vr, "CS")
})

test_that("sequence items are data sets indexed the same way", {
  x <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
  sequences <- names(Filter(function(el) inherits(el$value, "dicom_sequence"), unclass(x$dataset)))
  expect_true(length(sequences) > 0)
  items <- x[[sequences[1]]]
  expect_s3_class(items, "dicom_sequence")
  first <- items[[1]]
  expect_s3_class(first, "dicom_dataset")
  tag <- names(first)[1]
  expect_identical(first[[tag]], .subset2(.subset2(first, 1), "value"))
})

test_that("dicom_element() gives the whole element", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  rows <- dicom_element(x, "Rows")
  expect_s3_class(rows, "dicom_element")
  expect_identical(unclass(rows)[c("group", "element", "vr", "value")],
                   list(group = 40L, element = 16L, vr = "US", value = 128L))
  expect_identical(dicom_element(x, 0x00280010), rows)
  expect_error(dicom_element(x, "(0028,0011)x"), "Invalid DICOM tag: \"\\(0028,0011\\)x\"")
  expect_error(dicom_element(list(), "Rows"), "must be a DICOM object")
})
