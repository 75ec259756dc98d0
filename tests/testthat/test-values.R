test_that("dates, times and date-times read the standard forms and the old ones", {
  cases <- list(
    list(what = "DA", got = dicom_date("20240131"), expected = as.Date("2024-01-31")),
    list(what = "old DA with dots", got = dicom_date("1997.04.24"), expected = as.Date("1997-04-24")),
    list(what = "DA padded", got = dicom_date(" 20240131 "), expected = as.Date("2024-01-31")),
    list(what = "DA, only the second padded", got = dicom_date(c("20240131", "20240201 ")),
         expected = as.Date(c("2024-01-31", "2024-02-01"))),
    list(what = "DA too short", got = dicom_date("2024"), expected = as.Date(NA)),
    list(what = "DA not a day", got = dicom_date("20240231"), expected = as.Date(NA)),
    list(what = "DA leap days by the century rule", got = dicom_date(c("20240229", "17000229", "16000229")),
         expected = as.Date(c("2024-02-29", NA, "1600-02-29"))),
    list(what = "DA with a letter inside", got = dicom_date("2024013a"), expected = as.Date(NA)),
    list(what = "TM full", got = as.numeric(dicom_time("101500.25")), expected = 36900.25),
    list(what = "TM hours and minutes", got = as.numeric(dicom_time("1015")), expected = 36900),
    list(what = "old TM with colons", got = as.numeric(dicom_time("10:15:00")), expected = 36900),
    list(what = "TM nonsense", got = as.numeric(dicom_time("ab")), expected = NA_real_),
    list(what = "TM seconds without minutes", got = as.numeric(dicom_time("4457.400")), expected = NA_real_),
    list(what = "TM with an empty fraction", got = as.numeric(dicom_time("101500.")), expected = 36900),
    list(what = "TM ending in a tab", got = as.numeric(dicom_time("1015\t")), expected = 36900),
    list(what = "DT with its own offset", got = dicom_datetime("20240131101500.5+0100"),
         expected = as.POSIXct("2024-01-31 09:15:00.5", tz = "UTC")),
    list(what = "DT west of UTC", got = dicom_datetime("202401312300-0130"),
         expected = as.POSIXct("2024-02-01 00:30:00", tz = "UTC")),
    list(what = "DT year only", got = dicom_datetime("2024"), expected = as.POSIXct("2024-01-01", tz = "UTC")),
    list(what = "DT nonsense", got = dicom_datetime("2024x"), expected = as.POSIXct(NA, tz = "UTC"))
  )
  for (case in cases) expect_equal(case$got, case$expected, info = case$what)
})

test_that("date-times of a file take its Timezone Offset From UTC, and DA with TM combine", {
  x <- read_dicom(part10(c(elem(0x00080020, "DA", "20240131"), elem(0x00080030, "TM", "101500"),
                           elem(0x0008002A, "DT", "20240131101500 "), elem(0x00080201, "SH", "+0200"))))
  expect_equal(dicom_datetime(x, "AcquisitionDateTime"), as.POSIXct("2024-01-31 08:15:00", tz = "UTC"))
  expect_equal(dicom_datetime(x, "StudyDate", time = "StudyTime"), as.POSIXct("2024-01-31 08:15:00", tz = "UTC"))
  expect_equal(dicom_date(x, "StudyDate"), as.Date("2024-01-31"))
  expect_identical(dicom_date(x, "ContentDate"), as.Date(character()))
  expect_error(dicom_date(x), "`tag` must name", class = "quarnel_argument_error")
  expect_error(dicom_date(read_dicom(quarnel_example("CT_small.dcm")), "Rows"), "not text",
               class = "quarnel_argument_error")
})

test_that("person names split into groups and components, ages into years", {
  pn <- dicom_person_name(c("Yamada^Tarou=\u5c71\u7530^\u592a\u90ce", "Doe^John^Q^Dr^Jr", "Smith"))
  expect_identical(pn$name, c(1L, 1L, 2L, 3L))
  expect_identical(pn$group, c("alphabetic", "ideographic", "alphabetic", "alphabetic"))
  expect_identical(pn$family, c("Yamada", "\u5c71\u7530", "Doe", "Smith"))
  expect_identical(unlist(pn[3, c("given", "middle", "prefix", "suffix")], use.names = FALSE),
                   c("John", "Q", "Dr", "Jr"))
  expect_identical(pn$given[4], "")
  expect_equal(dicom_age(c("045Y", "006M", "014D", "002W", "45Y", NA)),
               c(45, 0.5, 14 / 365.25, 14 / 365.25, NA, NA))
  x <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
  expect_identical(dicom_age(x, "PatientAge"), 24)
  expect_output(print(summary(x)), "Patient +Lestrade, G\nAge +24 years")
  expect_output(print(summary(x)), "Study date +2017-01-01")
})

test_that("dicom_value() reaches values in nested items by keyword paths or as.data.frame() paths", {
  x <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
  deep <- "SourceImageSequence[1].PurposeOfReferenceCodeSequence[1].CodeMeaning"
  expect_identical(dicom_value(x, deep), "Uncompressed predecessor")
  df <- as.data.frame(x)
  row <- df[df$keyword == "CodeMeaning" & df$depth == 2, ]
  expect_identical(dicom_value(x, row$path), row$value)
  expect_identical(dicom_value(x, "(0008,2112)[1].ReferencedSOPClassUID"), "1.2.840.10008.5.1.4.1.1.7")
  expect_identical(dicom_value(x, "PatientName"), x$PatientName)
  expect_null(dicom_value(x, "SourceImageSequence[2].ReferencedSOPClassUID"))
  expect_null(dicom_value(x, "ReferencedImageSequence[1].ReferencedSOPClassUID"))
  bad <- list("SourceImageSequence.CodeMeaning", "SourceImageSequence[0].CodeMeaning",
              "PatientName[1]", "00082112/1", "")
  for (path in bad) expect_error(dicom_value(x, path), "`path` must", class = "quarnel_argument_error", info = path)
  expect_error(dicom_value(x, "Nonsense[1].CodeMeaning"), "in `path`", class = "quarnel_argument_error")
})

test_that("absent values give empty results", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  expect_identical(nrow(dicom_person_name(x, "PerformingPhysicianName")), 0L)
  expect_identical(dicom_age(x, "PatientComments"), numeric())
  expect_length(dicom_datetime(x, "AcquisitionDateTime"), 0)
})

test_that("the first numbers of elements are taken as as.integer() takes them", {
  element <- function(value) structure(list(group = 0x0028L, element = 0x0010L, vr = "US", value = value),
                                       class = "dicom_element")
  cases <- list(
    list("an integer", 64L, 64L),
    list("the first of several", c(3L, 9L), 3L),
    list("a double, truncated toward zero", -2.9, -2L),
    list("text is no number", "64", NA_integer_),
    list("an empty value", NULL, NA_integer_),
    list("NA", NA_real_, NA_integer_)
  )
  dataset <- structure(lapply(cases, function(case) element(case[[2]])),
                       names = sprintf("0028%04d", seq_along(cases)), class = "dicom_dataset")
  tags <- c(stats::setNames(names(dataset), vapply(cases, `[[`, "", 1)), absent = "00280999")
  expect_identical(first_integers(dataset = dataset, tags = tags),
                   stats::setNames(c(vapply(cases, `[[`, 0L, 3), NA_integer_), names(tags)))
  big <- structure(list("00280010" = element(3e9)), class = "dicom_dataset")
  expect_warning(expect_identical(first_integers(dataset = big, tags = "00280010"), NA_integer_),
                 "coercion to integer range")
})
