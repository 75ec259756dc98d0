# Volumes from generated series: each slice's voxels code their slice, row
# and column (helper-series.R), files are named in reverse of their place
# along the normal, so a wrong sort shows in the values.

geometry_cases <- list(
  # name, orientation, what it guards
  list(name = "axial", orientation = c(1, 0, 0, 0, 1, 0)),         # the common case, normal +z
  list(name = "sagittal", orientation = c(0, 1, 0, 0, 0, -1)),      # normal -x: sort is not by z
  list(name = "coronal", orientation = c(1, 0, 0, 0, 0, -1)),       # normal +y
  list(name = "oblique", orientation = oblique_orientation())       # no axis-aligned direction
)

test_that("slices are sorted along the normal, with spacing and affine from the geometry", {
  for (case in geometry_cases) {
    dir <- withr::local_tempdir()
    positions <- stack_positions(5, case$orientation, gap = 1.5)
    write_series(dir, positions, case$orientation, spacing = c(0.5, 0.8))
    v <- read_dicom_volume(dir)
    axes <- quarnel:::orientation_axes(case$orientation)
    expect_equal(v$voxels, expected_voxels(5), info = case$name)
    expect_equal(v$spacing, c(0.8, 0.5, 1.5), info = case$name)
    expected_affine <- rbind(cbind(axes$row * 0.8, axes$column * 0.5, axes$normal * 1.5, positions[1, ]),
                             c(0, 0, 0, 1))
    expect_equal(v$affine, expected_affine, tolerance = 1e-9, info = case$name)
    expect_equal(v$affine_ras, diag(c(-1, -1, 1, 1)) %*% expected_affine, info = case$name)
    expect_equal(v$positions, unname(positions), info = case$name)
    expect_equal(basename(v$files[, 1]), sprintf("slice%03d.dcm", 5:1), info = case$name)
  }
})

test_that("the stack checks warn or fail naming the slices", {
  ax <- c(1, 0, 0, 0, 1, 0)
  gap_positions <- stack_positions(6)[-4, ]
  uneven_positions <- rbind(c(0, 0, 0), c(0, 0, 1.5), c(0, 0, 3.1), c(0, 0, 4.6), c(0, 0, 6.1))
  cases <- list(
    list(what = "a missing slice", positions = gap_positions,
         message = "Missing slices: the gap between slices 3 and 4 is larger than the spacing of 1.5 mm"),
    list(what = "an uneven step", positions = uneven_positions,
         message = "Uneven spacing: the step between slices 2 and 3 differs"),
    list(what = "gantry tilt", positions = stack_positions(4, shear = 0.4),
         message = "Gantry tilt: slices 1 to 4 step 14.93 degrees off the slice normal")
  )
  for (case in cases) {
    dir <- withr::local_tempdir()
    write_series(dir, case$positions, ax)
    expect_warning(v <- read_dicom_volume(dir), case$message, fixed = TRUE, class = "quarnel_warning")
    # Whatever the problem, each slice's first voxel lies where its file says.
    world <- v$affine %*% rbind(0, 0, seq_len(nrow(case$positions)) - 1, 1)
    if (case$what != "a missing slice" && case$what != "an uneven step") {
      expect_equal(t(world[1:3, ]), unname(case$positions), info = case$what)
    }
    expect_equal(dim(v), c(8, 8, nrow(case$positions)), info = case$what)
  }
})

test_that("repeated positions become a fourth dimension only when they divide evenly", {
  dir <- withr::local_tempdir()
  positions <- stack_positions(3)
  # Two time points: instance numbers 1-3 then 4-6, files in mixed order.
  write_series(dir, rbind(positions, positions), values = function(k) voxel_code(k - 1),
               file_order = c(6, 2, 4, 1, 5, 3))
  v <- read_dicom_volume(dir)
  expect_equal(dim(v), c(8, 8, 3, 2))
  expect_equal(v$voxels[, , , 1], expected_voxels(3))
  expect_equal(v$voxels[, , , 2], expected_voxels(3) + 300)
  expect_equal(dim(v$files), c(3, 2))

  uneven <- withr::local_tempdir()
  write_series(uneven, rbind(positions, positions[2, ]))
  expect_error(read_dicom_volume(uneven), "positions hold different numbers of images (2 at slice 2",
               fixed = TRUE, class = "quarnel_volume_error")
})

test_that("rescale is applied per slice, and rescale = FALSE keeps the stored integers", {
  dir <- withr::local_tempdir()
  slope <- c(1, 2, 1, 0.5)
  intercept <- c(0, -10, 5, -1024)
  write_series(dir, stack_positions(4), slope = slope, intercept = intercept)
  expect_equal(read_dicom_volume(dir)$voxels, expected_voxels(4, slope = slope, intercept = intercept))
  stored <- read_dicom_volume(dir, rescale = FALSE)$voxels
  expect_type(stored, "integer")
  expect_equal(stored, array(as.integer(expected_voxels(4)), c(8, 8, 4)))
})

test_that("a slice with too few pixel bytes fails, never reading what follows its value", {
  dir <- withr::local_tempdir()
  # Slice 2's value holds half its samples, and trailing padding follows it
  # in the file: enough bytes for the slice, none of them pixels.
  short <- function(k) {
    if (k != 2) return(list())
    list("7FE00010" = elem(0x7FE00010, "OW", raw(64)), "FFFCFFFC" = elem(0xFFFCFFFC, "OB", as.raw(rep(7, 256))))
  }
  write_series(dir, stack_positions(3), extra = short)
  expect_error(read_dicom_volume(dir), "too few bytes", class = "quarnel_error")
})

test_that("32-bit unsigned slices keep values past R's integers exactly as doubles", {
  dir <- withr::local_tempdir()
  write_series(dir, stack_positions(3), extra = sample_extra("uint32"))
  stored <- read_dicom_volume(dir, rescale = FALSE)$voxels
  expect_type(stored, "double")
  expect_identical(stored, expected_voxels(3) + 3e9)
  expect_identical(read_dicom_volume(dir)$voxels, expected_voxels(3) + 3e9)
})

test_that("colour slices give a volume with the channels last, not rescaled", {
  dir <- withr::local_tempdir()
  write_series(dir, stack_positions(3), extra = sample_extra("rgb"), slope = 2, intercept = -5)
  v <- read_dicom_volume(dir)
  expect_identical(dim(v), c(8L, 8L, 3L, 3L))
  expect_type(v$voxels, "integer")
  red <- expected_voxels(3) %% 256
  expect_equal(v$voxels[, , , 1], red)
  expect_equal(v$voxels[, , , 3], (expected_voxels(3) + 2) %% 256)
  expect_true(v$colour)
  expect_false(v$rescaled)
  expect_equal(dim(v[2:3, , 2]), c(2, 8, 1, 3))
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_invisible(plot(v, point = c(2, 3, 2)))

  mixed <- withr::local_tempdir()
  write_series(mixed, stack_positions(3), extra = function(k) if (k == 2) sample_extra("rgb")(k) else list())
  expect_error(read_dicom_volume(mixed), "has 1 samples per pixel, but the volume's first image has 3|has 3 samples per pixel, but the volume's first image has 1",
               class = "quarnel_volume_error")
})

test_that("legacy multi-frame files stack by their slice spacing, or in time", {
  orientation <- oblique_orientation()
  positions <- stack_positions(4, orientation, gap = 2)
  plain <- withr::local_tempdir()
  write_series(plain, positions, orientation)
  reference <- unclass(read_dicom_volume(plain))[c("voxels", "affine", "spacing", "positions")]
  legacy <- withr::local_tempfile(fileext = ".dcm")
  write_legacy_multiframe(legacy, 4, orientation, origin = positions[1, ], gap = 2)
  expect_equal(unclass(read_dicom_volume(legacy))[names(reference)], reference)

  write_legacy_multiframe(legacy, 3, temporal = TRUE)
  timed <- read_dicom_volume(legacy)
  expect_equal(dim(timed), c(8, 8, 1, 3))
  expect_equal(timed$voxels[, , 1, 3], expected_voxels(3)[, , 3])

  write_legacy_multiframe(legacy, 3, spacing_element = FALSE)
  expect_error(read_dicom_volume(legacy), "no Spacing Between Slices", class = "quarnel_volume_error")

  # RT Dose frames at their grid frame offsets, which outrank the spacing
  along_normal <- sum(positions[1, ] * quarnel:::orientation_axes(orientation)$normal)
  offset_cases <- list(
    list(guards = "offsets from the first frame, which is at 0", offsets = c(0, 2, 4, 6)),
    list(guards = "offsets as coordinates along the normal", offsets = along_normal + c(0, 2, 4, 6))
  )
  for (case in offset_cases) {
    write_legacy_multiframe(legacy, 4, orientation, origin = positions[1, ], gap = 9, grid_offsets = case$offsets)
    expect_equal(unclass(read_dicom_volume(legacy))[names(reference)], reference, info = case$guards)
  }
})

test_that("the corpus RT Dose file gives a volume of doses placed by its grid frame offsets", {
  skip_if_no_corpus()
  path <- corpus_path("rtdose.dcm")
  x <- read_dicom(path)
  v <- read_dicom_volume(path)
  expect_equal(dim(v), c(x$Columns, x$Rows, 15))
  expect_equal(v$spacing, c(10, 10, 5))
  expect_equal(v$positions[, 3], x$ImagePositionPatient[3] + x$GridFrameOffsetVector)
  # Gy: stored values times Dose Grid Scaling
  expect_equal(v$voxels[, , 15], t(dicom_pixels(x, frames = 15, drop = TRUE)) * x$DoseGridScaling)
})

test_that("compressed slices and enhanced multi-frame files give the same volume", {
  orientation <- oblique_orientation()
  positions <- stack_positions(4, orientation)
  plain <- withr::local_tempdir()
  write_series(plain, positions, orientation, rows = 6, columns = 8)
  reference <- read_dicom_volume(plain)

  rle <- withr::local_tempdir()
  write_series(rle, positions, orientation, rows = 6, columns = 8, ts = "1.2.840.10008.1.2.5",
               extra = function(k) list("7FE00010" = rle_pixel_data(voxel_code(k - 1, 6, 8))))
  expect_equal(unclass(read_dicom_volume(rle))[c("voxels", "affine", "spacing")], unclass(reference)[c("voxels", "affine", "spacing")])

  enhanced <- withr::local_tempdir()
  write_enhanced(file.path(enhanced, "multi.dcm"), positions, orientation, rows = 6, columns = 8,
                 frame_order = c(3, 1, 4, 2), slope = c(1, 1, 1, 1), intercept = c(0, 0, 0, 0))
  expect_equal(unclass(read_dicom_volume(enhanced))[c("voxels", "affine", "spacing", "positions")],
               unclass(reference)[c("voxels", "affine", "spacing", "positions")])
})

test_that("a volume can be subset, printed and turned into an array", {
  dir <- withr::local_tempdir()
  orientation <- c(0, 1, 0, 0, 0, -1)
  write_series(dir, stack_positions(5, orientation), orientation)
  v <- read_dicom_volume(dir)
  part <- v[3:5, 2:4, 2:3]
  expect_equal(as.array(part), as.array(v)[3:5, 2:4, 2:3])
  # The corner voxel keeps its place in the patient.
  expect_equal(part$affine %*% c(0, 0, 0, 1), v$affine %*% c(2, 1, 1, 1))
  expect_equal(part$affine[, 1:3], v$affine[, 1:3])
  expect_equal(part$positions[1, ], as.vector(v$affine %*% c(2, 1, 1, 1))[1:3])
  expect_error(v[c(1, 3), , ], class = "quarnel_argument_error")
  expect_output(print(v), "8 x 8 x 5 voxels, 0.8 x 0.5 x 1.5 mm, orientation PIR")
})

test_that("folders with several series ask which one", {
  dir <- withr::local_tempdir()
  write_series(dir, stack_positions(3), series_uid = "1.2.3.1", prefix = "a")
  write_series(dir, stack_positions(2), series_uid = "1.2.3.2", prefix = "b")
  expect_error(read_dicom_volume(dir), "holds 2 series", class = "quarnel_argument_error")
  expect_equal(dim(read_dicom_volume(dir, series = "1.2.3.2")), c(8, 8, 2))
  expect_equal(dim(read_dicom_volume(dicom_series(dir), series = 1)), c(8, 8, 3))
  expect_error(read_dicom_volume(dir, series = 3), class = "quarnel_argument_error")
  expect_error(read_dicom_volume(withr::local_tempdir()), "^`x` holds no files", class = "quarnel_argument_error")
})

test_that("plot() draws three planes through a point at their true aspect", {
  dir <- withr::local_tempdir()
  write_series(dir, stack_positions(5), spacing = c(0.5, 0.8))
  v <- read_dicom_volume(dir)
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_invisible(plot(v, point = c(2, 3, 4)))
  # The last panel is the column plane: rows across (8 x 0.5 mm), slices up
  # (5 x 1.5 mm), centred in a panel that asp = 1 makes taller.
  usr <- par("usr")
  expect_equal(usr[1:2], c(0, 4))
  expect_equal(mean(usr[3:4]), 3.75)
  expect_invisible(plot(v, window = c(200, 400)))
  expect_error(plot(v, point = c(9, 1, 1)), class = "quarnel_argument_error")
})

test_that("each slice holds what dicom_pixels() gives its file, through the same modality transform", {
  lut_item <- item(elem(0x00283002, "US", us(256, 0, 16)), elem(0x00283006, "US", us((0:255) * 3 + 7)))
  cases <- list(
    list(guards = "per-slice slope and intercept", slope = c(1, 2, 0.5), intercept = c(0, -10, -1024)),
    list(guards = "RT Dose scales by Dose Grid Scaling", slope = c(1, 2, 1),
         extra = function(k) list("3004000E" = elem(0x3004000E, "DS", ds_text(0.001)))),
    list(guards = "a Modality LUT Sequence replaces slope and intercept",
         extra = function(k) list("00283000" = sq(0x00283000, lut_item))),
    list(guards = "compressed slices are rescaled once", slope = c(1, 2, 0.5), intercept = c(0, -10, 5),
         ts = "1.2.840.10008.1.2.5", extra = function(k) list("7FE00010" = rle_pixel_data(voxel_code(k - 1)))),
    list(guards = "rescale = FALSE keeps stored values even where voxels are doubles", slope = 2, intercept = -5,
         extra = sample_extra("uint32"), rescale = FALSE)
  )
  for (case in cases) {
    dir <- withr::local_tempdir()
    write_series(dir, stack_positions(3), slope = case$slope %||% 1, intercept = case$intercept %||% 0,
                 extra = case$extra, ts = case$ts %||% "1.2.840.10008.1.2.1")
    rescale <- case$rescale %||% TRUE
    v <- read_dicom_volume(dir, rescale = rescale)
    for (k in 1:3) {
      file <- read_dicom(v$files[k, 1])
      expect_identical(v$voxels[, , k], t(dicom_pixels(file, rescale = rescale, drop = TRUE)), info = case$guards)
    }
  }
  # the values themselves, for the cases whose parameters alone decide them
  dose <- withr::local_tempdir()
  write_series(dose, stack_positions(2), extra = cases[[2]]$extra)
  expect_equal(read_dicom_volume(dose)$voxels, expected_voxels(2) * 0.001)
  lut <- withr::local_tempdir()
  write_series(lut, stack_positions(3), extra = cases[[3]]$extra)
  expect_equal(read_dicom_volume(lut)$voxels, pmin(expected_voxels(3), 255) * 3 + 7)
})

test_that("enhanced frames take their own rescale from the functional groups", {
  orientation <- c(1, 0, 0, 0, 1, 0)
  positions <- stack_positions(4, orientation)
  dir <- withr::local_tempdir()
  slope <- c(1, 2, 0.5, 3)
  intercept <- c(0, -10, 5, -1024)
  write_enhanced(file.path(dir, "multi.dcm"), positions, orientation, frame_order = c(3, 1, 4, 2),
                 slope = slope, intercept = intercept)
  expect_equal(read_dicom_volume(dir)$voxels, expected_voxels(4, slope = slope, intercept = intercept))
})

test_that("plot() windows a volume's planes as plot() windows the file", {
  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  v <- read_dicom_volume(quarnel_example("CT_small.dcm"))
  planes <- function(...) quarnel:::volume_planes(v, point = c(1, 1, 1), stack = 1, ...)
  # the file's own window, and one given
  expect_identical(as.matrix(planes(window = NULL)[[1]]$raster), as.matrix(as.raster(ct)))
  expect_identical(as.matrix(planes(window = c(0, 200))[[1]]$raster), as.matrix(as.raster(ct, window = c(0, 200))))
  # the first slice's VOI LUT function goes with its window, and its VOI LUT
  # replaces the window
  voi_lut <- sq(0x00283010, item(elem(0x00283002, "US", us(256, 0, 12)), elem(0x00283006, "US", us((0:255) * 16))))
  voi_cases <- list(
    list(guards = "a SIGMOID window", extra = list("00281056" = elem(0x00281056, "CS", "SIGMOID ")),
         kept = "window_function", want = "SIGMOID"),
    list(guards = "a VOI LUT Sequence", extra = list("00283010" = voi_lut), kept = "voi_lut",
         want = list(data = (0:255) * 16, first = 0, bits = 12))
  )
  for (case in voi_cases) {
    dir <- withr::local_tempdir()
    write_series(dir, stack_positions(2), extra = function(k) case$extra)
    vv <- read_dicom_volume(dir)
    first <- read_dicom(vv$files[1, 1])
    expect_identical(as.matrix(quarnel:::volume_planes(vv, c(1, 1, 1), NULL, 1)[[1]]$raster), as.matrix(as.raster(first)),
                     info = case$guards)
    expect_equal(vv[[case$kept]], case$want, info = case$guards)
  }
  expect_error(plot(v, window = c(40, 0)), "positive width", class = "quarnel_argument_error")
})
