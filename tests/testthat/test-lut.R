test_that("modality and VOI transforms agree with pydicom's", {
  skip_if_no_pydicom()
  skip_if_not_installed("jsonlite")
  cases <- data.frame(row.names = NULL, stringsAsFactors = FALSE, rbind(
    c("modality_lut.dcm", "modality", 0, "Modality LUT of US entries, values clipped at both ends"),
    c("modality_lut_ow_big_endian.dcm", "modality", 0, "OW LUT words in a big-endian file"),
    c("voi_lut_signed.dcm", "voi", 0, "VOI LUT from a negative first value (SS), 12-bit OW entries, over a window"),
    c("voi_lut_signed.dcm", "voi", 1, "the second VOI LUT, 8-bit US entries"),
    c("window_linear.dcm", "voi", 0, "LINEAR window on rescaled 12-bit data"),
    c("window_linear.dcm", "voi", 1, "LINEAR window of width 1: a threshold"),
    c("window_linear_exact.dcm", "voi", 0, "LINEAR_EXACT window"),
    c("window_linear_exact.dcm", "voi", 1, "LINEAR_EXACT window of width 1"),
    c("window_sigmoid.dcm", "voi", 0, "SIGMOID"),
    c("window_sigmoid.dcm", "voi", 1, "SIGMOID of width 1")
  ))
  names(cases) <- c("file", "what", "index", "guards")
  cases$path <- image_fixture(cases$file)
  if (!is.null(corpus_dir())) {
    corpus <- data.frame(stringsAsFactors = FALSE, rbind(
      c("CT_small.dcm", "modality", 0, "rescale of signed CT data"),
      c("MR_small.dcm", "voi", 0, "the file's window on signed MR data"),
      c("NM-MONO2-16-13x-heart", "voi", 0, "one window over 13 frames")
    ))
    names(corpus) <- c("file", "what", "index", "guards")
    corpus$path <- corpus_path(corpus$file)
    cases <- rbind(cases, corpus)
  }
  expected <- pydicom_images(cases)
  for (k in seq_len(nrow(cases))) {
    x <- read_dicom(cases$path[k])
    values <- dicom_modality_lut(dicom_pixels(x), x, frame = seq_len(dim(dicom_pixels(x))[1]))
    if (cases$what[k] == "voi") {
      values <- dicom_window(values, x, frame = seq_len(dim(values)[1]), which = as.integer(cases$index[k]) + 1)
    }
    expect_equal(in_c_order(values), expected[[k]], tolerance = 1e-9, label = cases$guards[k])
  }
})

test_that("explicit parameters replace the file's, and windows follow the VOI function the data need", {
  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  cases <- list(
    list(guards = "the file's rescale", got = dicom_modality_lut(c(0, 100), ct), want = c(-1024, -924)),
    list(guards = "a given slope keeps the file's intercept",
         got = dicom_modality_lut(c(0, 100), ct, slope = 2), want = c(-1024, -824)),
    list(guards = "a given LUT replaces the rescale; ends clip",
         got = dicom_modality_lut(c(-5, 3, 4, 5, 99), ct, lut = list(data = c(10, 20, 30), first = 3)),
         want = c(10, 10, 20, 30, 30)),
    list(guards = "a VOI LUT's bits make white",
         got = dicom_window(c(0, 1, 2), lut = list(data = c(0, 511, 1023), bits = 10)), want = c(0, 511, 1023) / 1023),
    list(guards = "two-valued data without a window show black and white",
         got = dicom_window(c(0, 1, 1, 0)), want = c(0, 1, 1, 0)),
    list(guards = "real values under a window narrower than their range are not clamped to width 1",
         got = dicom_window(c(0, 0.25, 0.94), window = c(0.5, 1)), want = c(0, 0.25, 0.94)),
    list(guards = "a window narrower than 1 on real data", got = dicom_window(c(0.1, 0.2, 0.3), window = c(0.2, 0.2)),
         want = c(0, 0.5, 1)),
    list(guards = "integer data under a window keep LINEAR",
         got = dicom_window(c(-200, 40, 300), window = c(40, 400)), want = c(0, 0.5 + 0.5 / 399, 1)),
    list(guards = "LINEAR_EXACT asked for", got = dicom_window(c(-160, 40, 240), window = c(40, 400), fun = "LINEAR_EXACT"),
         want = c(0, 0.5, 1)),
    list(guards = "missing values stay missing", got = dicom_window(c(NA, 0, 10)), want = c(NA, 0, 1)),
    list(guards = "the shape is kept", got = dim(dicom_window(matrix(1:6, 2), window = c(3, 4))), want = c(2L, 3L))
  )
  for (case in cases) expect_equal(case$got, case$want, label = case$guards)
})

test_that("enhanced images take each frame's rescale, window and spacing from the functional groups", {
  x <- read_dicom(image_fixture("enhanced_frames.dcm"))
  stored <- dicom_pixels(x)
  rescaled <- dicom_pixels(x, rescale = TRUE)
  # frame k: slope k, intercept -10 (k - 1); window center 50 + 200 (k - 1), width 40 k
  for (k in 1:3) {
    expect_equal(rescaled[k, , , 1], stored[k, , , 1] * k - 10 * (k - 1))
    one <- dicom_window(rescaled[k, , , 1], x, frame = k)
    expect_equal(one, dicom_window(rescaled[k, , , 1], window = c(50 + 200 * (k - 1), 40 * k)))
    expect_equal(dicom_window(rescaled, x, frame = 1:3)[k, , , 1], one)
    raster <- as.matrix(as.raster(x, frame = k))
    expect_identical(raster, matrix(grDevices::grey(one), 4))
  }
  expect_equal(quarnel:::physical_extent(x, 4, 6, frame = 2), c(4 * 0.5, 6 * 2))
  expect_identical(dicom_pixels(x, frames = 3, rescale = TRUE), rescaled[3, , , , drop = FALSE])
})

test_that("the float parametric map shows its values as grey levels, spaced as its shared functional groups say", {
  skip_if_no_corpus()
  x <- read_dicom(corpus_path("parametric_map_float.dcm"))
  values <- dicom_pixels(x, drop = TRUE)
  # its window, center 0.5 and width 1 under LINEAR, is taken exactly: grey level = value
  expect_equal(dicom_window(values, x), values)
  expect_equal(quarnel:::physical_extent(x, 128, 128), c(128, 128) * 0.661468)
})

test_that("RT Dose values are scaled by Dose Grid Scaling", {
  skip_if_no_corpus()
  x <- read_dicom(corpus_path("rtdose.dcm"))
  expect_equal(dicom_pixels(x, rescale = TRUE), dicom_pixels(x) * x$DoseGridScaling)
})

test_that("the transforms refuse arguments they can't use", {
  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  cases <- list(
    list(call = quote(dicom_window("a")), message = "^`values` must be a numeric array"),
    list(call = quote(dicom_window(1, window = c(1, 0))), message = "^`window` must be c\\(center, width\\)"),
    list(call = quote(dicom_window(1, fun = "CUBIC")), message = "^`fun` must be one of"),
    list(call = quote(dicom_window(1, window = c(1, 0.5), fun = "LINEAR")), message = "width of at least 1"),
    list(call = quote(dicom_window(1, which = 0)), message = "^`which` must be"),
    list(call = quote(dicom_modality_lut(1:4, slope = NA)), message = "^`slope` must be a single finite number"),
    list(call = quote(dicom_modality_lut(1:4, lut = 1:3)), message = "^`lut` must be a list"),
    list(call = quote(dicom_modality_lut(1:4, ct, frame = 2)), message = "^`frame` holds 2, but the image has 1 frame"),
    list(call = quote(dicom_modality_lut(1:4, frame = 1:2)), message = "first dimension of `values` must be 2")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, class = "quarnel_argument_error", label = deparse(case$call))
  }
})
