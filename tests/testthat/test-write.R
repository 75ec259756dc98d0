# Corpus files that read without problems, each read -> written -> read in
# its own syntax and in the four uncompressed ones.
readable_corpus <- function() {
  files <- corpus_files()
  objects <- lapply(files, function(name) {
    tryCatch(read_dicom(corpus_path(name), force = TRUE), warning = function(w) NULL, error = function(e) NULL)
  })
  names(objects) <- files
  Filter(Negate(is.null), objects)
}

# Compressed pixel data that quarnel can't decode can only be written in its
# own syntax; these are refused for the uncompressed ones.
has_fragments <- function(x) {
  tryCatch(inherits(quarnel:::pixel_data_value(x), "dicom_encapsulated"), quarnel_error = function(e) FALSE)
}
undecodable <- function(x) {
  tryCatch({ dicom_pixels(x); FALSE }, quarnel_error = function(e) TRUE)
}

test_that("every readable corpus file round-trips in its own syntax and the four uncompressed ones", {
  skip_if_no_corpus()
  dir <- withr::local_tempdir()
  for (name in names(objects <- readable_corpus())) {
    x <- objects[[name]]
    compressed <- has_fragments(x)
    for (syntax in c(own = NA, SYNTAXES)) {
      label <- sprintf("%s written in %s", name, if (is.na(syntax)) "its own syntax" else syntax)
      path <- file.path(dir, "out.dcm")
      unlink(path)
      to_native <- compressed && !is.na(syntax)
      if (to_native && undecodable(x)) {
        expect_error(write_dicom(x, path, transfer_syntax = syntax), class = "quarnel_write_error", label = label)
        expect_false(file.exists(path), label = label)
        next
      }
      write_dicom(x, path, transfer_syntax = if (is.na(syntax)) NULL else syntax)
      y <- expect_no_warning(read_dicom(path), message = label)
      own <- if (nzchar(x$transfer_syntax)) x$transfer_syntax else quarnel:::target_syntax(x, NULL)$uid
      expect_identical(y$TransferSyntaxUID, if (is.na(syntax)) own else unname(syntax), label = label)
      implicit <- identical(unname(syntax), SYNTAXES[["ile"]]) || (is.na(syntax) && isTRUE(x$implicit_vr))
      before <- flatten_dataset(loaded_dataset(x), x$little_endian, implicit)
      after <- flatten_dataset(loaded_dataset(y), y$little_endian, implicit)
      if (to_native) {
        # decoded pixels replace the fragments; the image description follows
        changed <- c("7FE00010", "7FE00001", "7FE00002", "00280004", "00280006", "00282110")
        before <- before[!names(before) %in% changed]
        after <- after[!names(after) %in% changed]
        expect_identical(unclass(dicom_pixels(y, rgb = FALSE, mask = FALSE))[seq_along(dicom_pixels(y))],
                         unclass(dicom_pixels(x, rgb = FALSE, mask = FALSE))[seq_along(dicom_pixels(x))], label = label)
      }
      # text that did not fit its character set went to UTF-8
      charsets <- grep("(^|/)00080005$", names(after), value = TRUE)
      to_utf8 <- charsets[after[charsets] == "CS ISO_IR 192"]
      before <- before[!names(before) %in% to_utf8]
      after <- after[!names(after) %in% to_utf8]
      expect_identical(after, before, label = label)
    }
  }
})

# The data set bytes of a file: after the preamble, the prefix and the
# file meta information (explicit VR little endian elements of group 0002).
dataset_bytes <- function(bytes) {
  start <- if (length(bytes) >= 132 && identical(bytes[129:132], charToRaw("DICM"))) 132
           else if (identical(bytes[1:4], charToRaw("DICM"))) 4 else 0
  while (identical(bytes[start + 1:2], as.raw(c(0x02, 0x00)))) {
    long <- rawToChar(bytes[start + 5:6]) %in% c("OB", "OW", "UN", "SQ", "UT", "UC", "UR")
    start <- start + if (long) 12 + readBin(bytes[start + 9:12], "integer", size = 4, endian = "little")
                     else 8 + readBin(bytes[start + 7:8], "integer", size = 2, signed = FALSE, endian = "little")
  }
  if (start == 0) bytes else bytes[-seq_len(start)]
}

test_that("written in its own syntax, a well-formed file keeps its data set bytes, or the table says why", {
  skip_if_no_corpus()
  ds_text <- "DS and IS values are written in their shortest form (\"5.000000\" becomes \"5\")"
  group_lengths <- "group length elements are left out"
  why <- c(
    "chrH31.dcm" = "ISO 2022 text with code extensions is written in UTF-8 (ISO_IR 192)",
    "chrSQEncoding.dcm" = "ISO 2022 text of an item with its own character set is written in UTF-8",
    "CR-MONO1-10-chest" = group_lengths,
    "CT_small.dcm" = ds_text,
    "emri_small_jpeg_2k_lossless_too_short.dcm" = "the missing sequence delimiter is written and the odd-length fragment padded",
    "ExplVR_BigEnd.dcm" = group_lengths,
    "GH1146.dcm" = paste(ds_text, group_lengths, sep = "; "),
    "GH177_D_CLUNIE_CT1_IVRLE_BigEndian_undefined_length.dcm" = ds_text,
    "IM00001.fragmented_no_bot_jpeg_baseline.50.dcm" = ds_text,
    "image_dfl.dcm" = "the deflated stream is made again at zlib's default level",
    "JPEG2000.dcm" = ds_text,
    "JPEGBaseline_1s_1f_u_08_08.dcm" = ds_text,
    "JPEGExtended_3s_1f_u_08_08.dcm" = group_lengths,
    "JPEGLossless_1s_1f_i_16_16_bad.dcm" = paste(ds_text, "text padded with NUL is padded with a space", sep = "; "),
    "JPGExtended.dcm" = ds_text,
    "liver_1frame.dcm" = ds_text,
    "liver_nonbyte_aligned.dcm" = ds_text,
    "liver_rle.dcm" = ds_text,
    "meta_missing_tsyntax.dcm" = "an odd-length value is padded to even length",
    "MR_small.dcm" = ds_text,
    "MR_small_bigendian.dcm" = ds_text,
    "MR_small_jpeg_ls_lossless.dcm" = ds_text,
    "MR_small_padded.dcm" = paste(ds_text, "bytes after the pixel data are dropped", sep = "; "),
    "MR_small_RLE.dcm" = ds_text,
    "nested_priv_SQ.dcm" = "an odd-length value is padded to even length",
    "NM-MONO2-16-13x-heart" = group_lengths,
    "parametric_map_float.dcm" = ds_text,
    "rtdose.dcm" = ds_text,
    "rtstruct.dcm" = ds_text,
    "rtdose_rle.dcm" = paste(ds_text, "known tags stored as UN are written with their dictionary VR", sep = "; "),
    "SC_rgb_dcmtk_+eb+cy+np.dcm" = ds_text,
    "SC_rgb_rle_2frame.dcm" = ds_text,
    "SC_ybr_full_422_uncompressed.dcm" = ds_text,
    "UN_sequence.dcm" = "an undefined-length UN sequence is written as SQ",
    "US-PAL-8-10x-echo" = paste(ds_text, group_lengths, sep = "; "),
    "wave_dfl" = paste(ds_text, "the deflated stream is made again at zlib's default level", sep = "; "),
    "waveform_ecg.dcm" = ds_text
  )
  dir <- withr::local_tempdir()
  objects <- readable_corpus()
  for (name in names(objects)) {
    path <- file.path(dir, name)
    write_dicom(objects[[name]], path)
    same <- identical(dataset_bytes(readBin(path, "raw", file.size(path))), dataset_bytes(corpus_bytes(name)))
    # a file in the table must still differ, so that the table stays true
    expect_identical(same, !name %in% names(why), label = name)
  }
})

test_that("items keep their own defined or undefined length through editing, de-identification and writing", {
  # sequences of both forms, each holding items of both forms, one nested
  mixed <- function(e) {
    c(sq(0x00081115, e = e, undefined = FALSE,
         item(elem(0x00081150, "UI", "1.2.34", e = e), e = e),
         open_item(elem(0x00081155, "UI", "1.2.56", e = e),
                   sq(0x00081199, e = e,
                      item(elem(0x00081150, "UI", "1.2.78", e = e), e = e),
                      open_item(elem(0x00081155, "UI", "1.2.90", e = e), e = e)), e = e)),
      sq(0x00081140, e = e,
         open_item(elem(0x00081155, "UI", "1.2.12", e = e), e = e),
         item(elem(0x00081150, "UI", "1.2.14", e = e), e = e)))
  }
  dir <- withr::local_tempdir()
  source <- file.path(dir, "mixed.dcm")
  writeBin(part10(mixed(ELE)), source)
  x <- read_dicom(source)
  forms <- function(x) {
    vapply(list(x$ReferencedSeriesSequence[[1]], x$ReferencedSeriesSequence[[2]],
                x$ReferencedSeriesSequence[[2]]$ReferencedSOPSequence[[1]],
                x$ReferencedSeriesSequence[[2]]$ReferencedSOPSequence[[2]],
                x$ReferencedImageSequence[[1]], x$ReferencedImageSequence[[2]]),
           function(item) attr(item, "undefined_length"), NA)
  }
  expect_identical(forms(x), c(FALSE, TRUE, FALSE, TRUE, TRUE, FALSE))
  # each syntax writes the same layout as the bytes built for it
  for (case in list(list(NULL, ELE), list(SYNTAXES[["ile"]], ILE), list(SYNTAXES[["ebe"]], EBE))) {
    path <- file.path(dir, "out.dcm")
    write_dicom(x, path, transfer_syntax = case[[1]], overwrite = TRUE)
    expect_identical(dataset_bytes(readBin(path, "raw", file.size(path))), mixed(case[[2]]),
                     label = case[[1]] %||% "own syntax")
  }
  # an element added to an item (which reorders it) and de-identification
  # leave the forms alone; items made in R take their sequence's form
  x$ReferencedImageSequence[[1]]$ReferencedSOPClassUID <- "1.2.16"
  x$OtherPatientIDsSequence <- list(list(PatientID = "P1"))
  y <- suppressWarnings(dicom_deidentify(x, secret = "s"))
  z <- read_dicom(write_dicom(y, file.path(dir, "deid.dcm")))
  expect_identical(forms(z), forms(x))
  expect_null(z$OtherPatientIDsSequence)
  z <- read_dicom(write_dicom(x, file.path(dir, "edited.dcm")))
  expect_identical(forms(z), forms(x))
  expect_true(attr(z$OtherPatientIDsSequence[[1]], "undefined_length"))
})

test_that("dcmdump and pydicom read what we write, to the values we read", {
  skip_if_no_corpus()
  skip_if_no_dcmdump()
  skip_if_no_pydicom()
  dir <- withr::local_tempdir()
  objects <- readable_corpus()
  pairs <- list()
  for (name in names(objects)) {
    for (syntax in c(own = NA, SYNTAXES)) {
      path <- file.path(dir, sprintf("%s.%s.dcm", name, if (is.na(syntax)) "own" else names(SYNTAXES)[SYNTAXES == syntax]))
      ok <- tryCatch({ write_dicom(objects[[name]], path, transfer_syntax = if (is.na(syntax)) NULL else syntax); TRUE },
                     quarnel_write_error = function(e) FALSE)
      if (!ok) next
      output <- suppressWarnings(system2("dcmdump", c("-q", shQuote(path)), stdout = TRUE, stderr = TRUE))
      expect_false(any(grepl("^E:", output)), label = paste("dcmdump of", basename(path)))
      pairs[[length(pairs) + 1]] <- c(corpus_path(name), path)
    }
  }
  # pydicom reads the written file and the original; every element of the
  # original (group lengths aside) must read to the same value.
  script <- test_path("fixtures", "pydicom-compare.py")
  list_file <- file.path(dir, "pairs.tsv")
  writeLines(vapply(pairs, paste, "", collapse = "\t"), list_file)
  result <- system2(pydicom_python(), c(shQuote(script), shQuote(list_file)), stdout = TRUE, stderr = FALSE)
  expect_identical(result[length(result)], sprintf("%d files, 0 differ", length(pairs)), info = paste(result, collapse = "\n"))
})

test_that("files are never overwritten silently, and a failed write leaves nothing behind", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  dir <- withr::local_tempdir()
  path <- file.path(dir, "ct.dcm")
  write_dicom(x, path)
  before <- readBin(path, "raw", file.size(path))
  err <- tryCatch(write_dicom(x, path), quarnel_write_error = function(e) e)
  expect_s3_class(err, "quarnel_write_error")
  expect_identical(conditionMessage(err), sprintf("Can't write '%s': the file exists; use overwrite = TRUE to replace it.", path))
  expect_identical(err$path, path)
  expect_error(write_dicom(x, file.path(dir, "no", "such.dcm")), "the folder .* does not exist", class = "quarnel_write_error")
  # pixel data that can't be encoded: the error names the path, no file or temporary file stays
  broken <- quarnel:::set_object_field(x, "dataset", quarnel:::put_element(x$dataset, "00280010",
    structure(list(group = 0x28L, element = 0x10L, vr = "US", value = list(1)), class = "dicom_element")))
  expect_error(write_dicom(broken, file.path(dir, "broken.dcm")), "Can't write '.*broken.dcm'", class = "quarnel_write_error")
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), "ct.dcm")
  write_dicom(x, path, overwrite = TRUE)
  expect_identical(readBin(path, "raw", file.size(path)), before)
})

test_that("the file meta information is made from the data set", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))
  x$SOPInstanceUID <- "1.2.3.4.5"
  path <- withr::local_tempfile(fileext = ".dcm")
  write_dicom(x, path, transfer_syntax = "1.2.840.10008.1.2")
  bytes <- readBin(path, "raw", file.size(path))
  expect_identical(bytes[1:128], raw(128))
  expect_identical(rawToChar(bytes[129:132]), "DICM")
  y <- read_dicom(path)
  expect_identical(y$MediaStorageSOPInstanceUID, "1.2.3.4.5")
  expect_identical(y$MediaStorageSOPClassUID, x$SOPClassUID)
  expect_identical(y$TransferSyntaxUID, "1.2.840.10008.1.2")
  expect_identical(y$ImplementationClassUID, "2.25.7740519543750577317508667663359878815.1")
  expect_match(y$ImplementationVersionName, "^QUARNEL_")
  expect_identical(y$FileMetaInformationVersion, as.raw(c(0, 1)))
  # the group length counts the bytes up to the data set
  meta_end <- 144 + y$FileMetaInformationGroupLength
  expect_identical(bytes[meta_end + 1:4], as.raw(c(0x08, 0x00, 0x05, 0x00)))
})

test_that("text stays in its character set when it fits, and becomes UTF-8 when it does not", {
  x <- read_dicom(quarnel_example("CT_small.dcm"))       # ISO_IR 100
  path <- withr::local_tempfile(fileext = ".dcm")
  x$PatientName <- "M\u00fcller^Ren\u00e9"
  write_dicom(x, path)
  bytes <- readBin(path, "raw", file.size(path))
  expect_true(length(grepRaw(iconv("M\u00fcller^Ren\u00e9", "UTF-8", "latin1", toRaw = TRUE)[[1]], bytes, fixed = TRUE)) == 1)
  expect_identical(read_dicom(path)$SpecificCharacterSet, "ISO_IR 100")
  expect_identical(read_dicom(path)$PatientName, "M\u00fcller^Ren\u00e9")

  x$PatientName <- "\u5c71\u7530^\u592a\u90ce"
  write_dicom(x, path, overwrite = TRUE)
  y <- read_dicom(path)
  expect_identical(y$SpecificCharacterSet, "ISO_IR 192")
  expect_identical(y$PatientName, "\u5c71\u7530^\u592a\u90ce")
})

test_that("compressed pixel data is kept as read, or decoded for an uncompressed syntax", {
  x <- read_dicom(quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm"))
  dir <- withr::local_tempdir()
  same <- read_dicom(write_dicom(x, file.path(dir, "same.dcm")))
  expect_identical(quarnel:::pixel_data_value(same), quarnel:::pixel_data_value(x))
  native <- read_dicom(write_dicom(x, file.path(dir, "native.dcm"), transfer_syntax = "1.2.840.10008.1.2.1"))
  expect_identical(c(dicom_pixels(native)), c(dicom_pixels(x)))
  expect_identical(native$LossyImageCompression, "01")
  expect_error(write_dicom(x, file.path(dir, "j2k.dcm"), transfer_syntax = "1.2.840.10008.1.2.4.90"),
               class = "quarnel_argument_error")
  rle <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  big <- read_dicom(write_dicom(rle, file.path(dir, "big.dcm"), transfer_syntax = "1.2.840.10008.1.2.2"))
  expect_identical(dicom_pixels(big), dicom_pixels(rle))
  expect_null(big$LossyImageCompression)
})
