# map_files(): the many-file engine under every scan.

test_that("map_files() keeps the order and each file's error, whatever the chunk size", {
  paths <- c("a", "bad", "c", "d", "bad2")
  work <- function(path, suffix) {
    if (startsWith(path, "bad")) stop("no good: ", path)
    paste0(path, suffix)
  }
  for (chunk_size in c(1, 2, 5, 100)) {
    results <- map_files(paths, work, suffix = "!", chunk_size = chunk_size)
    expect_length(results, 5)
    expect_identical(results[c(1, 3, 4)], list("a!", "c!", "d!"))
    failed <- results[c(2, 5)]
    expect_true(all(vapply(failed, inherits, TRUE, "error")))
    expect_identical(vapply(failed, `[[`, "", "path"), c("bad", "bad2"))
    expect_identical(conditionMessage(failed[[2]]), "no good: bad2")
  }
  expect_identical(map_files(character(), work), list())
})

test_that("map_files() hands whole chunks to the work when asked, in order", {
  paths <- as.character(1:7)
  for (chunk_size in c(1, 3, 7)) {
    chunks <- map_files(paths, function(p) paste(p, collapse = ""), chunk_size = chunk_size, per_chunk = TRUE)
    expect_identical(paste(unlist(chunks), collapse = ""), "1234567")
    expect_length(chunks, ceiling(7 / chunk_size))
  }
})

test_that("map_files() reports progress per chunk, silently unless asked", {
  # progressr signals nothing outside interactive sessions unless enabled.
  withr::local_options(progressr.enable = TRUE)
  steps <- 0
  withCallingHandlers(
    map_files(as.character(1:7), identity, chunk_size = 3),
    progression = function(p) if (p$type == "update") steps <<- steps + p$amount
  )
  expect_equal(steps, 7)
  expect_silent(map_files(as.character(1:7), identity, chunk_size = 3))
})

test_that("map_files() checks its arguments", {
  expect_error(map_files(1:3, identity), class = "quarnel_argument_error")
  expect_error(map_files("a", "identity"), class = "quarnel_argument_error")
  expect_error(map_files("a", identity, chunk_size = 0), class = "quarnel_argument_error")
})

test_that("map_files() gives the same results in background sessions", {
  skip_on_cran()
  skip_if_not_installed("future")
  # The closure's environment goes with it: the workers see `bad`.
  bad <- "x"
  work <- function(path) if (path == bad) stop("bad file") else nchar(path)
  paths <- c("one", "x", "three", "four", "x", "six")
  local <- map_files(paths, work, chunk_size = 2)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  # Without "no-delay" on this session's sockets, map_files() says how to
  # set it, once a session; with it, it says nothing.
  withr::local_options(socketOptions = NULL)
  was_hinted <- hinted$socket_options
  on.exit(hinted$socket_options <- was_hinted, add = TRUE)
  hinted$socket_options <- FALSE
  expect_message(remote <- map_files(paths, work, chunk_size = 2), "socketOptions",
                 class = "quarnel_socket_message")
  expect_no_message(map_files(paths, work, chunk_size = 2))
  hinted$socket_options <- FALSE
  withr::local_options(socketOptions = "no-delay")
  expect_no_message(map_files(paths, work, chunk_size = 2))
  expect_identical(lapply(remote, function(r) if (inherits(r, "error")) conditionMessage(r) else r),
                   lapply(local, function(r) if (inherits(r, "error")) conditionMessage(r) else r))
})

# dicom_scan()

test_that("a scan has one typed row per file, failures as rows with their error", {
  dir <- withr::local_tempdir()
  paths <- write_series(file.path(dir, "series"), stack_positions(3), spacing = c(0.5, 0.8))
  writeLines("not an image", file.path(dir, "notes.txt"))
  # A prefix and nothing after it: DICOM that cannot be read.
  writeBin(c(raw(128), txt("DICM")), file.path(dir, "empty.dcm"))
  # A file cut inside its header: read up to the cut, with a problem.
  whole <- readBin(paths[1], "raw", file.size(paths[1]))
  # The last copy of the series UID is Series Instance UID (0020,000E).
  inside_series_uid <- max(grepRaw("1.2.826.0.1.3680043.10.1170.7", whole, fixed = TRUE, all = TRUE)) + 5
  writeBin(whole[seq_len(inside_series_uid)], file.path(dir, "cut.dcm"))
  # Cut inside the pixel data: the header is whole, and only the header is read.
  writeBin(whole[seq_len(length(whole) - 40)], file.path(dir, "short-pixels.dcm"))
  lone <- withr::local_tempfile(fileext = ".dcm")
  file.copy(paths[2], lone)

  scan <- dicom_scan(c(dir, lone), fields = c("PatientName", "(0028,1053)", "StudyDate", "00280030"))
  expect_s3_class(scan, "dicom_scan")
  expect_equal(basename(scan$path),
               c("cut.dcm", "empty.dcm", "notes.txt", "slice001.dcm", "slice002.dcm", "slice003.dcm", "short-pixels.dcm", basename(lone)))
  expect_equal(scan$is_dicom, c(TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE))
  expect_match(scan$error[2], "empty.dcm.*No data set")
  expect_match(scan$error[3], "DICM")
  expect_equal(which(!is.na(scan$error)), 2:3)
  expect_match(scan$problems[1], "runs past end of file")
  expect_equal(which(!is.na(scan$problems)), 1)
  expect_equal(scan$Modality[1], "MR")
  expect_equal(scan$InstanceNumber, c(NA, NA, NA, 3L, 2L, 1L, 1L, 2L))
  expect_type(scan$Rows, "integer")
  expect_type(scan$SliceThickness, "double")
  expect_s3_class(scan$StudyDate, "Date")
  expect_equal(scan$StudyDate[4], as.Date("2024-06-11"))
  expect_type(scan$ImagePositionPatient, "list")
  expect_equal(scan$ImagePositionPatient[[5]], stack_positions(3)[2, ])
  expect_null(scan$ImagePositionPatient[[3]])
  expect_equal(scan$PixelSpacing[[4]], c(0.5, 0.8))
  expect_equal(scan$`(0028,1053)`[4], 1)
  expect_equal(scan$PatientName[4], "Test^Patient")
  expect_equal(scan$TransferSyntaxUID[4], "1.2.840.10008.1.2.1")
  # A field asked for twice (by tag and as a standard column) is one column.
  expect_equal(sum(names(scan) == "PixelSpacing"), 1)
})

test_that("dicom_scan() checks its arguments", {
  expect_error(dicom_scan(file.path(tempdir(), "no-such-folder")), "no file or folder", class = "quarnel_argument_error")
  expect_error(dicom_scan(quarnel_example("CT_small.dcm"), fields = "NoSuchKeyword"), "NoSuchKeyword", class = "quarnel_argument_error")
  expect_error(dicom_scan(quarnel_example("CT_small.dcm"), recursive = NA), class = "quarnel_argument_error")
})

test_that("many given paths are checked where they are scanned, with the caller's answers for folders and missing paths", {
  skip_on_cran()
  folder <- withr::local_tempdir()
  file.copy(quarnel_example("MR_small_RLE.dcm"), file.path(folder, "mr.dcm"))
  writeLines("not an image", file.path(folder, "notes.txt"))
  files <- rep_len(c(quarnel_example("CT_small.dcm"), quarnel_example("JPEGBaseline_1s_1f_u_08_08.dcm")), checked_where_scanned)
  # A file that fails is a row with its error, not a reason to fall back.
  files[5] <- file.path(folder, "notes.txt")
  columns <- scan_columns(NULL)
  # Each file scanned as the caller's check would hand it on.
  expected_files <- scan_frame(files, list(scan_chunk(files, columns)), columns)
  with_folder <- c(files[-1], folder)
  expected_folder <- scan_frame(scan_paths(with_folder, TRUE), list(scan_chunk(scan_paths(with_folder, TRUE), columns)), columns)
  missing <- file.path(folder, "gone.dcm")
  check <- function() {
    expect_identical(dicom_scan(files, chunk_size = 300), expected_files)
    # A folder in the last chunk: its files take its place, in order.
    expect_identical(dicom_scan(with_folder, chunk_size = 300), expected_folder)
    expect_error(dicom_scan(c(files, missing)), "gone.dcm", class = "quarnel_argument_error")
  }
  check()
  withr::local_options(socketOptions = "no-delay")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  check()
})

test_that("the corpus scans to one row per file, the same in background sessions", {
  skip_if_no_corpus()
  skip_on_cran()
  files <- file.path(corpus_dir(), "files")
  sequential <- dicom_scan(files)
  expect_equal(nrow(sequential), length(list.files(files, recursive = TRUE, all.files = TRUE, no.. = TRUE)))
  expect_true(all(sequential$is_dicom | !is.na(sequential$error)))
  withr::local_options(socketOptions = "no-delay")
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(dicom_scan(files, chunk_size = 7), sequential)
  expect_identical(dicom_scan(files), sequential)
})

# The direct header scan (scan_headers() in C++) against the plain reading
# of each file through read_parsed() and the UTF-8 conversion of
# read_dicom(), which it must equal cell for cell.
scan_both_ways <- function(paths, fields = c("PatientName", "StudyDescription", "SmallestImagePixelValue",
                                             "(0028,1053)", "AcquisitionDate", "WindowCenter")) {
  columns <- scan_columns(fields)
  list(direct = scan_chunk(paths, columns), plain = scan_chunk(paths, columns, direct = FALSE),
       names = columns$name)
}

test_that("the direct header scan equals the plain reading on the corpus and the samples", {
  samples <- list.files(system.file("extdata", package = "quarnel"), full.names = TRUE)
  paths <- c(samples, if (!is.null(corpus_dir())) list.files(file.path(corpus_dir(), "files"), full.names = TRUE,
                                                            recursive = TRUE, all.files = TRUE))
  both <- scan_both_ways(paths)
  for (k in c("is_dicom", "error", "problems", "TransferSyntaxUID")) {
    expect_identical(both$direct[[k]], both$plain[[k]], label = k)
  }
  for (j in seq_along(both$names)) {
    expect_identical(both$direct$values[[j]], both$plain$values[[j]], label = both$names[j])
  }
  expect_true(all(both$direct$is_dicom[seq_along(samples)]))
})

test_that("the direct header scan equals the plain reading on files made to trip it", {
  dir <- withr::local_tempdir()
  base <- list(elem(0x00080060, "CS", "CT"), elem(0x00200013, "IS", "7 "))
  pixels <- elem(0x7FE00010, "OW", raw(64))
  write_case <- function(name, ..., ts = "1.2.840.10008.1.2.1", tail = pixels) {
    writeBin(part10(c(unlist(list(...)), tail), ts = ts), file.path(dir, name))
    file.path(dir, name)
  }
  nested <- function(...) sq(0x00081140, item(...))
  latin1_name <- elem(0x00100010, "PN", text_value("M", as.raw(0xFC), "ller"))
  cases <- c(
    # text in a character set: converted to UTF-8 as read_dicom() converts it
    latin1 = write_case("latin1.dcm", elem(0x00080005, "CS", "ISO_IR 100"), base, latin1_name),
    utf8 = write_case("utf8.dcm", elem(0x00080005, "CS", "ISO_IR 192"), base,
                      elem(0x00100010, "PN", text_value("M", as.raw(c(0xC3, 0xBC)), "ller"))),
    # bytes invalid in the character set, in an element no column asks for
    bad_utf8_nested = write_case("bad-utf8.dcm", elem(0x00080005, "CS", "ISO_IR 192"), base,
                                 nested(elem(0x00081030, "LO", text_value("x", as.raw(0xFF))))),
    # problems met only in values the scan skips
    invalid_ds_nested = write_case("bad-ds.dcm", base, nested(elem(0x00181050, "DS", "1.5x "))),
    nul_text_skipped = write_case("nul.dcm", base, elem(0x00081030, "LO", c(txt("a"), as.raw(0), txt("b")))),
    # the signed VR of an implicit little endian US-or-SS attribute follows Pixel Representation
    implicit_signed = write_case("implicit.dcm", ts = "1.2.840.10008.1.2",
                                 elem(0x00280103, "US", us(1, e = ILE), e = ILE),
                                 elem(0x00280106, "US", us(65535, e = ILE), e = ILE),
                                 tail = elem(0x7FE00010, "OW", raw(64), e = ILE)),
    # a header longer than the first piece read
    long_header = write_case("long.dcm", base, elem(0x00291010, "OB", as.raw(rep(1:255, 400)))),
    no_pixel_data = write_case("no-pixels.dcm", base, tail = NULL),
    deflated = write_case("deflated.dcm", ts = "1.2.840.10008.1.2.1.99",
                          tail = deflate_raw(c(unlist(base), latin1_name, pixels))),
    cut_in_header = file.path(dir, "cut.dcm"),
    prefix_only = file.path(dir, "prefix.dcm"),
    empty = file.path(dir, "empty"),
    not_dicom = file.path(dir, "notes.txt"),
    # Latin-1 read as ISO 8859-1 (80H-9FH are control codes, not Windows-1252)
    latin1_c1 = write_case("latin1-c1.dcm", elem(0x00080005, "CS", "ISO_IR 100"), base,
                           elem(0x00100010, "PN", text_value("A", as.raw(0x8A), "B"))),
    no_charset = write_case("no-charset.dcm", base, latin1_name),
    # Latin-1 with code extensions, and an item with a character set of its own
    iso2022_latin1 = write_case("iso2022.dcm", elem(0x00080005, "CS", "ISO 2022 IR 100"), base, latin1_name),
    nested_charset = write_case("nested-charset.dcm", elem(0x00080005, "CS", "ISO_IR 100"), base, latin1_name,
                                nested(elem(0x00080005, "CS", "ISO_IR 192"),
                                       elem(0x00081030, "LO", text_value("x", as.raw(0xFF)))))
  )
  whole <- readBin(cases[["long_header"]], "raw", file.size(cases[["long_header"]]))
  writeBin(whole[1:70000], cases[["cut_in_header"]])
  writeBin(c(raw(128), txt("DICM")), cases[["prefix_only"]])
  file.create(cases[["empty"]])
  writeLines("not an image", cases[["not_dicom"]])

  both <- scan_both_ways(cases)
  for (k in c("is_dicom", "error", "problems", "TransferSyntaxUID")) {
    expect_identical(both$direct[[k]], both$plain[[k]], label = k)
  }
  for (j in seq_along(both$names)) {
    expect_identical(both$direct$values[[j]], both$plain$values[[j]], label = both$names[j])
  }
  scan <- setNames(both$direct$values, both$names)
  names(both$direct$problems) <- names(cases)
  expect_identical(scan$PatientName[c(1, 2, 9)], rep("M\u00fcller", 3))
  expect_identical(Encoding(scan$PatientName[1]), "UTF-8")
  expect_match(both$direct$problems[["bad_utf8_nested"]], "00081030.*ISO_IR 192")
  expect_match(both$direct$problems[["invalid_ds_nested"]], "Invalid DS value '1.5x'")
  expect_match(both$direct$problems[["nul_text_skipped"]], "00081030 holds a NUL byte")
  expect_identical(scan$SmallestImagePixelValue[6], -1L)
  expect_identical(scan$PatientName[14:15], c("A\u008aB", "M\u00fcller"))
  expect_match(both$direct$problems[["nested_charset"]], "00081030.*ISO_IR 192")
  expect_identical(both$direct$is_dicom, c(rep(TRUE, 11), FALSE, FALSE, rep(TRUE, 4)))
  expect_identical(which(!is.na(both$direct$error)), 11:13)
  expect_match(both$direct$error[13], "notes.txt.*does not start like DICOM")
  expect_identical(which(!is.na(both$direct$values[[which(both$names == "InstanceNumber")]])), c(1:5, 7:10, 14:17))

  # Plain Latin-1 (or no character set) stays on the direct path; other
  # character sets, and items with their own, are handed to the R reading.
  handed <- scan_headers(paths = unname(cases), tags = 0x00100010, types = "text", direct = TRUE,
                         read_file = function(path) list(error = "handed over", is_dicom = FALSE))
  expect_identical(names(cases)[which(handed$error == "handed over")],
                   c("utf8", "bad_utf8_nested", "iso2022_latin1", "nested_charset"))
})
