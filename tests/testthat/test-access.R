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
  expect_error(x[["PatientNmae"]], "Unknown DICOM keyword in `i`: \"PatientNmae\"", class = "quarnel_argument_error")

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
  expect_error(dicom_element(x, "(0028,0011)x"), "Invalid DICOM tag in `tag`: \"\\(0028,0011\\)x\"")
  expect_error(dicom_element(list(), "Rows"), "must be a DICOM object")
})

test_that("a dicom object is a list of its parts to str(), lapply() and numeric indices", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  expect_identical(x[[1]], .subset2(x, 1))
  expect_identical(x[[which(names(x) == "dataset")]], x$dataset)
  expect_identical(names(lapply(x, class)), names(x))
  out <- capture.output(str(x))
  expect_match(out[1], "^<dicom> '.*CT_small.dcm': 258 elements in the data set, 8 elements of file meta")
  # every part shown under its own name, and only the parts
  expect_identical(sub("^ \\$ ([a-z_]+) *:.*", "\\1", grep("^ \\$ ", out, value = TRUE)), names(x))
  # elements by position stay reachable in the data set
  expect_identical(x$dataset[[1]]$vr, "CS")
})

test_that("[ keeps elements by keyword or tag, [[ refuses several", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  kept <- x[c("Rows", "(0010,0010)", "PatientComments", "TransferSyntaxUID")]
  expect_s3_class(kept, "dicom_dataset")
  # absent PatientAge left out; meta elements found in the meta group
  expect_identical(names(kept), c("00280010", "00100010", "00020010"))
  expect_identical(kept$PatientName, x$PatientName)
  expect_identical(names(x$dataset[c("Columns", "PatientComments", "00280010")]), c("00280011", "00280010"))
  expect_identical(x[2:3], unclass(x)[2:3])
  expect_error(x[[c("Rows", "Columns")]], "`i` must be a single keyword or tag, not 2 of them",
               class = "quarnel_argument_error")
  expect_error(x$dataset[[c("Rows", "Columns")]], "`i` must be a single", class = "quarnel_argument_error")
  expect_error(x[c("Rows", "Nonsense")], "Unknown DICOM keyword in `i`: \"Nonsense\"",
               class = "quarnel_argument_error")
})

test_that("$ completion offers the keywords present and the object's parts", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  offered <- utils::.DollarNames(x, "^Pat")
  expect_identical(offered, c("PatientName", "PatientID", "PatientBirthDate", "PatientSex", "PatientAge",
                              "PatientWeight", "PatientPosition"))
  expect_true(all(c("TransferSyntaxUID", "dataset", "Rows") %in% utils::.DollarNames(x, "")))
  item <- x$OtherPatientIDsSequence[[1]]
  expect_setequal(utils::.DollarNames(item, ""), c("PatientID", "TypeOfPatientID"))
})

test_that("absent and empty elements are both NULL through $, told apart by dicom_element()", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  expect_null(x$AccessionNumber)
  expect_null(x$PatientComments)
  empty <- dicom_element(x, "AccessionNumber")
  expect_s3_class(empty, "dicom_element")
  expect_null(empty$value)
  expect_null(dicom_element(x, "PatientComments"))
})
