# dicom_codecs(), the errors for syntaxes this build or any build cannot
# decode, and the configure script's view of the libraries.

test_that("dicom_codecs() has one row per decoder kind, with the versions built with", {
  codecs <- dicom_codecs()
  expect_setequal(codecs$kind, unique(quarnel:::transfer_syntaxes$pixels))
  expect_identical(sum(codecs$syntaxes), nrow(quarnel:::transfer_syntaxes))
  expect_identical(is.na(codecs$install), codecs$available | is.na(codecs$library))
  expect_false(any(codecs$available[codecs$kind %in% c("video", "jpip")]))
  expect_true(all(codecs$available[codecs$kind %in% c("native", "encapsulated_native", "deflate_frames", "rle", "jpeg")]))
  # The versions are those of the headers compiled against, which pkg-config
  # reports for the libraries installed here.
  skip_if(!nzchar(Sys.which("pkg-config")), "pkg-config is not installed")
  for (row in list(c("zlib", "zlib"), c("CharLS", "charls"), c("OpenJPEG", "libopenjp2"), c("libjxl", "libjxl"))) {
    version <- codecs$version[match(row[[1]], codecs$library)]
    if (is.na(version)) next
    installed <- system2("pkg-config", c("--modversion", row[[2]]), stdout = TRUE)
    expect_identical(version, installed, label = row[[1]])
  }
  expect_match(codecs$version[codecs$library %in% "libjpeg"], "^\\d+\\.\\d+")
})

test_that("a syntax whose library this build lacks names the package to install", {
  x <- read_dicom(codec_fixture("jls_1f_1s_8_8u_line.dcm"))
  missing <- c(zlib = "1.2.13", libjpeg = "2.1.5", CharLS = "", OpenJPEG = "", libjxl = "")
  cases <- list(c("jpeg_ls", "CharLS", "libcharls-dev"), c("jpeg2000", "OpenJPEG", "libopenjp2-7-dev"),
                c("jpeg_xl", "libjxl", "libjxl-dev"))
  for (case in cases) {
    expect_error(quarnel:::require_codec(x, case[[1]], versions = missing),
                 sprintf("needs %s, which this build of quarnel lacks. Install it \\(Debian: apt-get install %s\\)",
                         case[[2]], case[[3]]),
                 class = "quarnel_unsupported_error")
  }
  expect_null(quarnel:::require_codec(x, "jpeg_ls", versions = c(CharLS = "2.4.1")))
  expect_null(quarnel:::require_codec(x, "rle", versions = missing))
})

test_that("video and JPIP syntaxes name themselves and say what to do", {
  fixture <- codec_fixture("jxl_2f_1s_8_8u.dcm")  # its syntax UID is as long as these
  cases <- list(
    c("1.2.840.10008.1.2.4.100", "MPEG2 Main Profile / Main Level \\(1.2.840.10008.1.2.4.100\\): it is a video stream.*ffmpeg"),
    c("1.2.840.10008.1.2.4.204", "JPIP HTJ2K Referenced \\(1.2.840.10008.1.2.4.204\\): the pixel data is not in the file.*Pixel Data Provider URL \\(0028,7FE0\\)")
  )
  for (case in cases) {
    bytes <- readBin(fixture, "raw", file.size(fixture))
    at <- grepRaw("1.2.840.10008.1.2.4.110", bytes, fixed = TRUE)
    bytes[at - 1 + seq_len(23)] <- charToRaw(case[[1]])
    path <- tempfile(fileext = ".dcm")
    writeBin(bytes, path)
    expect_error(dicom_pixels(read_dicom(path)), case[[2]], class = "quarnel_unsupported_error")
  }
})

test_that("configure builds without an optional library, or with its switch off", {
  skip_on_cran()
  root <- test_path("..", "..")
  skip_if(!file.exists(file.path(root, "configure")), "not run from a source checkout")
  copy <- tempfile()
  dir.create(copy)
  file.copy(file.path(root, c("configure", "src")), copy, recursive = TRUE)
  run <- function(env) {
    output <- withr::with_dir(copy, system2("sh", "configure", env = env, stdout = TRUE, stderr = TRUE))
    list(output = output, makevars = readLines(file.path(copy, "src", "Makevars")))
  }
  off <- run(c("QUARNEL_DISABLE_CHARLS=1", "QUARNEL_DISABLE_OPENJPEG=1", "QUARNEL_DISABLE_JXL=1"))
  expect_true(any(grepl("CharLS: disabled by QUARNEL_DISABLE_CHARLS", off$output)))
  expect_false(any(grepl("QUARNEL_HAVE_", off$makevars)))
  # Without pkg-config's knowledge, OpenJPEG's headers (in a versioned
  # directory) are not found: the build goes on without it.
  empty <- tempfile()
  dir.create(empty)
  blind <- run(c(paste0("PKG_CONFIG_LIBDIR=", empty), paste0("PKG_CONFIG_PATH=", empty)))
  expect_true(any(grepl("OpenJPEG not found: its syntaxes will not decode \\(Debian: apt-get install libopenjp2-7-dev\\)",
                        blind$output)))
  expect_false(any(grepl("QUARNEL_HAVE_OPENJPEG", blind$makevars)))
})
