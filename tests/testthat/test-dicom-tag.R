test_that("dicom_tag() accepts numbers, both tag texts and keywords", {
  got <- dicom_tag(c("PatientName", "(7FE0,0010)", "00280010", "(0028, 0011)", "7fe00010", NA))
  expect_named(got, c("tag", "vr", "vm", "name", "keyword", "retired"))
  expect_identical(got$tag, c("00100010", "7FE00010", "00280010", "00280011", "7FE00010", NA))
  expect_identical(got$keyword, c("PatientName", "PixelData", "Rows", "Columns", "PixelData", NA))
  expect_identical(dicom_tag(c(0x00100020, 0x00091001))$name, c("Patient ID", "Private tag data"))
  expect_identical(dicom_tag_number(c("Rows", "(0028,0011)", "FFFEE0DD")),
                   c(2621456, 2621457, 4294893789))
  expect_identical(dicom_tag_number(NA), NA_real_)
})

test_that("dicom_dictionary() shows tags as hexadecimal text", {
  dict <- dicom_dictionary()
  expect_identical(nrow(dict), 5091L)
  expect_identical(dict$tag[c(1, 5091)], c("00000000", "FFFEE0DD"))
  expect_identical(dicom_tag_number(dict$tag), .Call("_quarnel_dict_table", PACKAGE = "quarnel")$tag)
})

test_that("bad tags give errors naming the bad value", {
  expect_snapshot(error = TRUE, {
    dicom_tag("(0010,001G)")
    dicom_tag(c("PatientName", "PatientsNmae", "Foo"))
    dicom_tag(1.5)
    dicom_tag(-1)
    dicom_tag(list(1))
  })
})
