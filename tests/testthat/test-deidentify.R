# A CT slice with identifying text planted in every kind of place: top
# level, sequences three deep, private elements, person names in other
# groups, dates, UIDs that other files reference, overlay comments.
planted_ct <- function() {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  x$PatientName <- "PLANTEDNAME^ALICE"
  x$PatientID <- "PLANTEDID0001"
  x$OtherPatientIDsSequence <- list(list(PatientID = "PLANTEDOTHERID", IssuerOfPatientID = "PLANTEDISSUER"))
  x$PatientBirthDate <- "19610415"
  x$StudyDate <- "20200315"
  x$ContentDate <- "20200316"
  x$InstitutionName <- "PLANTED GENERAL HOSPITAL"
  x$InstitutionAddress <- "1 PLANTEDSTREET, PLANTEDTOWN"
  x$ReferringPhysicianName <- "PLANTEDREFERRER^BOB"
  x$OperatorsName <- "PLANTEDOPERATOR^CAROL"
  x$RequestingPhysician <- "PLANTEDREQUESTER^DAN"          # (0032,1032)
  x$StudyDescription <- "PLANTEDSTUDYDESC"
  x$PatientComments <- "PLANTEDCOMMENT lives at 1 Planted Street"
  # three levels of sequences, with names and UIDs at the bottom
  x$RequestAttributesSequence <- list(list(
    RequestedProcedureID = "PLANTEDREQID",
    ScheduledProtocolCodeSequence = list(list(
      CodeValue = "X1", CodingSchemeDesignator = "99LOCAL", CodeMeaning = "protocol",
      ProtocolContextSequence = list(list(
        ValueType = "PNAME", ConceptNameCodeSequence = list(list(CodeValue = "X2", CodingSchemeDesignator = "99LOCAL", CodeMeaning = "who")),
        PersonName = "PLANTEDDEEP^ERIN", ContentCreatorName = "PLANTEDCREATOR^FRED"))))))
  x$SourceImageSequence <- list(list(ReferencedSOPClassUID = "1.2.840.10008.5.1.4.1.1.2",
                                     ReferencedSOPInstanceUID = "1.2.3.4.5.6.7.8.9.1000"))
  # private elements, one a sequence holding a name
  x <- dicom_set(x, "(0033,1001)", "PLANTEDPRIVATE", vr = "LO", creator = "PLANTED CREATOR")
  x <- dicom_set(x, "(0033,1002)", list(list(PatientName = "PLANTEDPRIVATESQ^GINA")), vr = "SQ")
  # overlay with its comment
  x <- dicom_set(x, "(6000,0010)", 2L)
  x <- dicom_set(x, "(6000,0011)", 2L)
  x <- dicom_set(x, "(6000,0100)", 1L)
  x <- dicom_set(x, "(6000,4000)", "PLANTEDOVERLAYCOMMENT")
  x <- dicom_set(x, "(6000,3000)", as.raw(c(1, 0)), vr = "OW")
  x
}

planted_strings <- c("PLANTED", "Planted", "ALICE", "19610415", "20200315", "20200316")

# UIDs of a data set other than the standard's own (SOP classes, syntaxes).
instance_uids <- function(dataset) {
  uids <- character()
  quarnel:::map_elements(dataset, function(element) {
    if (identical(element$vr, "UI") && is.character(element$value)) uids <<- c(uids, element$value)
    element
  })
  unique(uids[!startsWith(uids, "1.2.840.10008.")])
}

test_that("after de-identification no planted string or original UID is left in the written bytes", {
  x <- planted_ct()
  original_uids <- unique(c(instance_uids(x$dataset), instance_uids(x$meta), x$MediaStorageSOPInstanceUID))
  expect_gt(length(original_uids), 3)
  y <- suppressWarnings(dicom_deidentify(x, secret = "test secret"))
  dir <- withr::local_tempdir()
  for (syntax in c(NA, SYNTAXES[c("ile", "ebe")])) {
    path <- file.path(dir, paste0("deid-", syntax, ".dcm"))
    write_dicom(y, path, transfer_syntax = if (is.na(syntax)) NULL else syntax)
    bytes <- readBin(path, "raw", file.size(path))
    for (text in c(planted_strings, original_uids, "test secret")) {
      expect_length(grepRaw(charToRaw(text), bytes, fixed = TRUE, all = TRUE), 0)
    }
    z <- read_dicom(path)
    expect_identical(z$PatientIdentityRemoved, "YES")
    expect_identical(z$DeidentificationMethodCodeSequence[[1]]$CodeValue, "113100")
    expect_true(all(grepl("^2[.]25[.][0-9]+$", instance_uids(z$dataset))))
    expect_identical(z$MediaStorageSOPInstanceUID, z$SOPInstanceUID)
  }
  # the pixels are those of the original
  expect_identical(dicom_pixels(y), dicom_pixels(x))
  # nothing private is left, and the deep sequence lost its names
  expect_false(any(strtoi(substr(names(y$dataset), 1, 4), 16L) %% 2 == 1))
  expect_null(y[["(6000,4000)"]])
  counts <- attr(y, "deidentification")
  expect_true(all(counts[c("removed", "emptied", "replaced")] > 0))
})

test_that("new UIDs are the same across files and runs with one secret, and references follow them", {
  x <- planted_ct()
  mr <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  mr$ReferencedImageSequence <- list(list(ReferencedSOPClassUID = x$SOPClassUID,
                                          ReferencedSOPInstanceUID = x$SOPInstanceUID))
  map <- dicom_uid_map()
  a <- suppressWarnings(dicom_deidentify(x, secret = "k1", uid_map = map))
  b <- suppressWarnings(dicom_deidentify(mr, secret = "k1", uid_map = map))
  expect_identical(b$ReferencedImageSequence[[1]]$ReferencedSOPInstanceUID, a$SOPInstanceUID)
  expect_identical(b$ReferencedImageSequence[[1]]$ReferencedSOPClassUID, x$SOPClassUID)
  again <- suppressWarnings(dicom_deidentify(x, secret = "k1"))
  expect_identical(again$SOPInstanceUID, a$SOPInstanceUID)
  other <- suppressWarnings(dicom_deidentify(x, secret = "k2"))
  expect_false(other$SOPInstanceUID == a$SOPInstanceUID)
  expect_lte(nchar(a$SOPInstanceUID), 64)
  # the hash is HMAC-SHA256 made a version 8 UUID, as Python's hmac module
  # computes it: short keys, keys longer than a SHA-256 block, non-ASCII keys
  known <- c("k" = "2.25.303690553855236205327334342362457053151",
             "long secret long secret long secret long secret long secret long secret long secret long secret long secret long secret " =
               "2.25.128655638087107871447300013772438911859",
             "\u00e9" = "2.25.134918313234874205755413716986450547923")
  for (secret in names(known)) {
    y <- suppressWarnings(dicom_deidentify(x, secret = secret))
    expect_identical(y$StudyInstanceUID, known[[secret]], label = secret)
  }
  # the map holds every replacement, and a map given again wins over the hash
  pairs <- as.data.frame(map)
  expect_identical(pairs$replacement[pairs$original == x$SOPInstanceUID], a$SOPInstanceUID)
  reused <- suppressWarnings(dicom_deidentify(x, secret = "k2", uid_map = dicom_uid_map(pairs)))
  expect_identical(reused$SOPInstanceUID, a$SOPInstanceUID)
})

test_that("options change the actions as the profile's table says", {
  x <- planted_ct()
  deid <- function(...) suppressWarnings(dicom_deidentify(x, secret = "s", ...))
  cases <- list(
    # what it guards, the options, the keyword, the value expected
    list("basic: a name is emptied (Z)", list(), "PatientName", NULL),
    list("basic: a Type 1-or-2 date gets a dummy (Z/D)", list(), "ContentDate", "19000101"),
    list("basic: a study date is emptied", list(), "StudyDate", NULL),
    list("basic: X/Z/D settles on a dummy, valid for any type", list(), "InstitutionName", "ANONYMOUS"),
    list("basic: X removes", list(), "InstitutionAddress", NULL),
    list("retain UIDs keeps them", list(retain_uids = TRUE), "SOPInstanceUID", x$SOPInstanceUID),
    list("full dates kept", list(retain_long_full_dates = TRUE), "StudyDate", "20200315"),
    list("modified dates shifted", list(retain_long_modified_dates = TRUE, date_shift = -15), "StudyDate", "20200229"),
    list("institution identity kept", list(retain_institution_identity = TRUE), "InstitutionName", "PLANTED GENERAL HOSPITAL"),
    list("descriptors cleaned, not kept", list(clean_descriptors = TRUE), "StudyDescription", "ANONYMOUS")
  )
  for (case in cases) {
    y <- do.call(deid, case[[2]])
    expect_identical(y[[case[[3]]]], case[[4]], label = case[[1]])
  }
  y <- deid(retain_long_modified_dates = TRUE, date_shift = 10)
  expect_identical(y$LongitudinalTemporalInformationModified, "MODIFIED")
  expect_identical(y$DeidentificationMethod, c("Basic Application Confidentiality Profile",
                                               "Retain Longitudinal Temporal Information Modified Dates Option"))
  # safe private elements stay with their creator when listed
  y <- deid(retain_safe_private = TRUE, safe_private = data.frame(creator = "PLANTED CREATOR", tag = "(0033,xx01)"))
  expect_identical(y[["(0033,1001)"]], "PLANTEDPRIVATE")
  expect_identical(y[["(0033,0010)"]], "PLANTED CREATOR")
  expect_null(y[["(0033,1002)"]])
  expect_error(dicom_deidentify(x, secret = ""), class = "quarnel_argument_error")
})

test_that("the standard's safe private attributes are kept under their own creator, all other private ones removed", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  x <- dicom_set(x, "(0019,1023)", 1.5, vr = "DS", creator = "GEMS_ACQU_01")
  x <- dicom_set(x, "(0019,1001)", "PLANTED", vr = "LO")
  x <- dicom_set(x, "(0019,1123)", 2.5, vr = "DS", creator = "NOT GEMS")
  x <- dicom_set(x, "(0043,1027)", "1.375:1", vr = "SH", creator = "GEMS_PARM_01")
  x <- dicom_set(x, "(2001,105F)", list(list(PatientName = "PLANTED^NAME", SliceThickness = 3)), vr = "SQ",
                 creator = "Philips Imaging DD 001")
  kept <- suppressWarnings(dicom_deidentify(x, secret = "s", retain_safe_private = TRUE))
  gone <- suppressWarnings(dicom_deidentify(x, secret = "s"))
  cases <- list(
    # tag, kept under the option, what it guards
    list("(0019,1023)", TRUE, "a listed attribute under its creator"),
    list("(0019,0010)", TRUE, "the creator of a block with a kept attribute"),
    list("(0019,1001)", FALSE, "an unlisted attribute of a listed creator"),
    list("(0019,1123)", FALSE, "a listed element number under another creator"),
    list("(0019,0011)", FALSE, "the creator of a block with nothing kept"),
    list("(0043,1027)", TRUE, "a listed text attribute"),
    list("(2001,105F)", TRUE, "a listed private sequence")
  )
  for (case in cases) {
    expect_identical(!is.null(kept[[case[[1]]]]), case[[2]], label = case[[3]])
    expect_null(gone[[case[[1]]]], label = paste(case[[3]], "without the option"))
  }
  expect_identical(kept[["(0019,1023)"]], 1.5)
  # a kept sequence is still de-identified inside
  expect_null(kept[["(2001,105F)"]][[1]]$PatientName)
  expect_identical(kept[["(2001,105F)"]][[1]]$SliceThickness, 3)
  expect_identical(kept$DeidentificationMethodCodeSequence[[2]]$CodeValue, "113111")
  expect_setequal(names(dicom_safe_private()), c("tag", "creator", "vr", "vm", "meaning"))
})

test_that("burned-in annotation, when possible, gives a warning", {
  x <- planted_ct()
  expect_warning(dicom_deidentify(x, secret = "s"), "Burned In Annotation \\(0028,0301\\) of .* is absent", class = "quarnel_warning")
  x$BurnedInAnnotation <- "NO"
  expect_no_warning(dicom_deidentify(x, secret = "s"))
  x$BurnedInAnnotation <- "YES"
  expect_warning(dicom_deidentify(x, secret = "s"), "is \"YES\"", class = "quarnel_warning")
})

test_that("a folder is de-identified file by file, bad files reported, names kept inside the output", {
  from <- withr::local_tempdir()
  to <- file.path(withr::local_tempdir(), "out")
  dir.create(file.path(from, "a b", "c"), recursive = TRUE)
  file.copy(quarnel_example("CT_small.dcm"), file.path(from, "a b", "c", "ct.dcm"))
  file.copy(quarnel_example("MR_small_RLE.dcm"), file.path(from, "mr.dcm"))
  writeLines("not dicom", file.path(from, "notes.txt"))
  map <- dicom_uid_map()
  report <- dicom_deidentify_files(from, to, secret = "s", uid_map = map)
  expect_identical(report$source, c("a b/c/ct.dcm", "mr.dcm", "notes.txt"))
  expect_identical(report$ok, c(TRUE, TRUE, FALSE))
  expect_identical(report$target[1:2], c(file.path("a_b", "c", "ct.dcm"), "mr.dcm"))
  expect_match(report$message[3], "notes.txt")
  expect_match(report$message[1], "Burned In Annotation")
  y <- read_dicom(file.path(to, report$target[1]))
  expect_identical(y$PatientIdentityRemoved, "YES")
  expect_identical(y$SOPInstanceUID, suppressWarnings(dicom_deidentify(read_dicom(quarnel_example("CT_small.dcm")), secret = "s"))$SOPInstanceUID)
  expect_true(y$SOPInstanceUID %in% as.data.frame(map)$replacement)

  by_uid <- dicom_deidentify_files(from, file.path(to, "uid"), secret = "s", layout = "uid")
  expect_identical(by_uid$target[1], file.path(y$StudyInstanceUID, y$SeriesInstanceUID, paste0(y$SOPInstanceUID, ".dcm")))
  # names built from paths never leave the output folder
  expect_identical(quarnel:::safe_relative_path("../../etc/passwd"), file.path("_", "_", "etc", "passwd"))
  expect_identical(quarnel:::safe_relative_path("/abs/./x"), file.path("abs", "_", "x"))
  evil <- read_dicom(quarnel_example("CT_small.dcm"))
  evil <- quarnel:::set_object_field(evil, "dataset", quarnel:::put_element(evil$dataset, "0020000D",
    structure(list(group = 0x20L, element = 0x0DL, vr = "UI", value = "../../x"), class = "dicom_element")))
  expect_identical(dirname(dirname(quarnel:::uid_relative_path(evil))), "unknown")
})

test_that("a folder de-identified in background sessions gives the same report and bytes, in order", {
  skip_on_cran()
  from <- withr::local_tempdir()
  to <- withr::local_tempdir()
  file.copy(quarnel_example("CT_small.dcm"), file.path(from, "a.dcm"))
  writeLines("not dicom", file.path(from, "b.txt"))
  file.copy(quarnel_example("MR_small_RLE.dcm"), file.path(from, "c.dcm"))
  file.copy(quarnel_example("CT_small.dcm"), file.path(from, "d.dcm"))
  # An option and a shared UID map travel to the workers with the work.
  run <- function(out) {
    map <- dicom_uid_map()
    report <- dicom_deidentify_files(from, file.path(to, out), secret = "s", uid_map = map, retain_patient_characteristics = TRUE)
    list(report = report, map = as.data.frame(map),
         bytes = lapply(file.path(to, out, report$target[report$ok]), function(f) readBin(f, "raw", file.size(f))))
  }
  here <- run("here")
  withr::local_options(socketOptions = "no-delay")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  there <- run("there")
  expect_identical(there$report, here$report)
  expect_identical(there$map, here$map)
  expect_identical(read_dicom(file.path(to, "there", "a.dcm"))$PatientSex, "O")  # the option reached the workers
  expect_identical(there$bytes, here$bytes)
  expect_identical(here$report$ok, c(TRUE, FALSE, TRUE, TRUE))
  expect_identical(here$report$target[c(1, 3, 4)], c("a.dcm", "c.dcm", "d.dcm"))
})
