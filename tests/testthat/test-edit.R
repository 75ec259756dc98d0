ct <- function() read_dicom(quarnel_example("CT_small.dcm"))

test_that("an assignment changes the element itself, everywhere it is read", {
  x <- ct()
  x$PatientName <- "ANONYMOUS"
  expect_identical(x[["(0010,0010)"]], "ANONYMOUS")
  expect_identical(dicom_element(x, "PatientName")$value, "ANONYMOUS")
  expect_false("PatientName" %in% names(unclass(x)))
  df <- as.data.frame(x)
  expect_identical(df$value[df$tag == "00100010"], "ANONYMOUS")

  x[["(0010,0030)"]] <- "19700101"
  expect_identical(x$PatientBirthDate, "19700101")
  x[["PatientID"]] <- NULL
  expect_null(x$PatientID)
  expect_null(dicom_element(x, "PatientID"))
})

test_that("values are stored as the parser gives them, and new elements go in tag order", {
  x <- ct()
  x$ImagePositionPatient <- c("-1.5", "2", "3e2")
  expect_identical(x$ImagePositionPatient, c(-1.5, 2, 300))
  x$InstanceNumber <- 7
  expect_identical(x$InstanceNumber, 7L)
  x$Rows <- 64
  expect_identical(x$Rows, 64L)
  x$FrameIncrementPointer <- "(0018,1063)"
  expect_identical(x$FrameIncrementPointer, "00181063")
  x$PatientComments <- ""
  expect_null(x$PatientComments)
  expect_false(is.null(dicom_element(x, "PatientComments")))
  tags <- names(unclass(x$dataset))
  expect_identical(tags, sort(tags))
})

test_that("private tags need a VR, and their block gets a creator when it has none", {
  x <- ct()
  expect_error(dicom_set(x, "(0033,1001)", "a"), class = "quarnel_argument_error",
               regexp = "the dictionary has no VR for it")
  x <- dicom_set(x, "(0033,1001)", "a", vr = "LO", creator = "MY LAB")
  expect_identical(x[["(0033,0010)"]], "MY LAB")
  expect_identical(dicom_element(x, "(0033,1001)")$vr, "LO")
  # a block that has its creator keeps it
  x <- dicom_set(x, "(0033,1002)", 5L, vr = "US", creator = "OTHER")
  expect_identical(x[["(0033,0010)"]], "MY LAB")
})

test_that("sequence items are edited in place and the change reaches the object", {
  x <- ct()
  x$ReferencedImageSequence[[1]]$ReferencedSOPInstanceUID <- "1.2.3.4"
  expect_identical(x$ReferencedImageSequence[[1]]$ReferencedSOPInstanceUID, "1.2.3.4")
  x$ReferencedImageSequence[[1]][["ReferencedSOPClassUID"]] <- NULL
  expect_null(x$ReferencedImageSequence[[1]]$ReferencedSOPClassUID)
  n <- length(x$ReferencedImageSequence)
  x$ReferencedImageSequence[[n + 1]] <- list(ReferencedSOPInstanceUID = "1.2.3.5")
  expect_length(x$ReferencedImageSequence, n + 1)
  x$ReferencedImageSequence[[1]] <- NULL
  expect_length(x$ReferencedImageSequence, n)

  expect_null(x$SourceImageSequence)
  x$SourceImageSequence <- list(list(ReferencedSOPInstanceUID = "1.2.3", ReferencedFrameNumber = 2))
  expect_identical(x$SourceImageSequence[[1]]$ReferencedFrameNumber, 2L)
  expect_true(isTRUE(attr(dicom_element(x, "SourceImageSequence"), "undefined_length")))
  # a bad value deep inside is refused like any other
  expect_error(x$SourceImageSequence[[1]]$ReferencedSOPInstanceUID <- "1..2", class = "quarnel_argument_error",
               regexp = "ReferencedSOPInstanceUID \\(0008,1155\\)")
  expect_error(x$SourceImageSequence <- list(list(ReferencedFrameNumber = "x")), class = "quarnel_argument_error")
})

# A refused replacement never reaches the assignment of `x`, so the object
# is unchanged by construction; these cases check what is refused and why.
test_that("refused edits name the tag and say why", {
  cases <- list(
    # what it guards, the edit, the message
    list("wrong type for the VR", function(x) x$PatientName <- 3,
         "Can't set PatientName (0010,0010): a PN value must be character, not numeric. The object is unchanged."),
    list("VR other than the dictionary's", function(x) dicom_set(x, "PatientName", "A", vr = "US"),
         "Can't set PatientName (0010,0010): its VR is PN, not US. The object is unchanged."),
    list("too long", function(x) x$PatientID <- strrep("a", 65),
         paste0("Can't set PatientID (0010,0020): \"", strrep("a", 65), "\" is 65 characters long; a LO value holds at most 64. The object is unchanged.")),
    list("bad date form", function(x) x$StudyDate <- "2004-01-19",
         "Can't set StudyDate (0008,0020): \"2004-01-19\" is not a valid DA value (a date written YYYYMMDD). The object is unchanged."),
    list("date that does not exist", function(x) x$StudyDate <- "20230230",
         "Can't set StudyDate (0008,0020): \"20230230\" is not a valid DA value (a date written YYYYMMDD). The object is unchanged."),
    list("bad time", function(x) x$StudyTime <- "250000",
         "Can't set StudyTime (0008,0030): \"250000\" is not a valid TM value (a time written HHMMSS.FFFFFF, leaving out parts from the right). The object is unchanged."),
    list("bad UID", function(x) x$SOPInstanceUID <- "1.02.3",
         "Can't set SOPInstanceUID (0008,0018): \"1.02.3\" is not a valid UI value (numbers separated by dots, no leading zeros). The object is unchanged."),
    list("too many values", function(x) x$ImagePositionPatient <- c(1, 2, 3, 4),
         "Can't set ImagePositionPatient (0020,0032): it takes 3 values (VM 3), not 4. The object is unchanged."),
    list("values in pairs", function(x) x$PixelSpacing <- 1,
         "Can't set PixelSpacing (0028,0030): it takes 2 values (VM 2), not 1. The object is unchanged."),
    list("integer out of range", function(x) x$Rows <- 70000,
         "Can't set Rows (0028,0010): 70000 is outside the range of US, 0 to 65535. The object is unchanged."),
    list("fraction for an integer VR", function(x) x$Columns <- 1.5,
         "Can't set Columns (0028,0011): 1.5 is not a whole number, as US values are. The object is unchanged."),
    list("backslash inside a value", function(x) x$PatientName <- "a\\b",
         "Can't set PatientName (0010,0010): \"a\\b\" has a character it may not hold: a backslash separates values in DICOM; give several values as a character vector. The object is unchanged."),
    list("lower case in CS", function(x) x$Modality <- "ct",
         "Can't set Modality (0008,0060): \"ct\" is not a valid CS value (upper-case letters, digits, spaces and underscores). The object is unchanged."),
    list("non-ASCII where the default repertoire rules", function(x) x$Modality <- "CT\u00e9",
         "Can't set Modality (0008,0060): \"CT\u00e9\" has a character it may not hold: CS values may hold only the ASCII letters, digits, spaces and punctuation. The object is unchanged."),
    list("control character in a name", function(x) x$PatientName <- "a\nb",
         "Can't set PatientName (0010,0010): \"a\nb\" has a character it may not hold: PN values may not hold control characters. The object is unchanged."),
    list("odd bytes for OW", function(x) dicom_set(x, "(0009,1003)", as.raw(1:3), vr = "OW"),
         "Can't set (0009,1003): a OW value is a whole number of 2-byte units, not 3 bytes. The object is unchanged."),
    list("unparseable DS text", function(x) x$SliceThickness <- "thin",
         "Can't set SliceThickness (0018,0050): \"thin\" is not a number. The object is unchanged."),
    list("a field of the object", function(x) x$dataset <- list(),
         "`dataset` is a field of the DICOM object, not an element, and can't be assigned. Set elements with x$Keyword <- value, x[[\"(gggg,eeee)\"]] <- value or dicom_set()."),
    list("another field", function(x) x[["source"]] <- "elsewhere",
         "`source` is a field of the DICOM object, not an element, and can't be assigned. Set elements with x$Keyword <- value, x[[\"(gggg,eeee)\"]] <- value or dicom_set()."),
    list("file meta information", function(x) x$TransferSyntaxUID <- "1.2.840.10008.1.2",
         "Can't set TransferSyntaxUID (0002,0010): the file meta information (group 0002) is made by write_dicom()."),
    list("group length", function(x) x[["(0008,0000)"]] <- 4,
         "Can't set (0008,0000): group lengths are computed by write_dicom(), or left out."),
    list("unknown keyword", function(x) x$PatientNmae <- "A",
         "Unknown DICOM keyword in `tag`: \"PatientNmae\". Write tags as \"(0010,0010)\", \"00100010\" or a keyword such as \"PatientName\"."),
    list("elements are not set by position", function(x) x[[3]] <- "A",
         "Elements are set by keyword or tag text, as in x$PatientName <- value or x[[\"(0010,0010)\"]] <- value; use dicom_set() for private tags."),
    list("a sequence value that is not a list of items", function(x) x$OtherPatientIDsSequence <- "A1",
         "Can't set OtherPatientIDsSequence (0010,1002): a sequence is a list of items, each a data set or a named list of Keyword = value. The object is unchanged.")
  )
  original <- ct()
  for (case in cases) {
    x <- original
    err <- tryCatch({ case[[2]](x); NULL }, quarnel_argument_error = function(e) e)
    expect_s3_class(err, "quarnel_argument_error")
    expect_identical(conditionMessage(err), case[[3]], label = case[[1]])
  }
})
