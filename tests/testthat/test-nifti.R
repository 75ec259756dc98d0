# write_nifti(): the file holds the volume's voxels and its RAS affine, and
# agrees with dcm2niix converting the same files, compared voxel by voxel
# in world coordinates (dcm2niix flips the row axis; we keep DICOM's order).

# For each voxel of `ours`, the voxel of `theirs` at the same place in the
# patient: the largest distance between the two places (mm) and whether
# their values agree.
match_in_world <- function(ours, theirs) {
  a <- RNifti::xform(ours, useQuaternionFirst = FALSE)
  b <- RNifti::xform(theirs, useQuaternionFirst = FALSE)
  d <- dim(ours)
  ijk <- t(as.matrix(expand.grid(seq_len(d[1]) - 1, seq_len(d[2]) - 1, seq_len(d[3]) - 1)))
  world <- a %*% rbind(ijk, 1)
  found <- round(solve(b, world)[1:3, , drop = FALSE])
  inside <- all(found >= 0 & found < dim(theirs)[1:3])
  distance <- max(abs(b %*% rbind(found, 1) - world))
  same <- inside && identical(as.numeric(as.array(theirs)[t(found + 1)]), as.numeric(as.array(ours)[t(ijk + 1)]))
  list(distance = distance, inside = inside, same_values = same)
}

test_that("write_nifti() writes the voxels, spacing, qform and sform of the volume", {
  skip_if_not_installed("RNifti")
  dir <- withr::local_tempdir()
  orientation <- oblique_orientation()
  write_series(dir, stack_positions(4, orientation), orientation, rows = 6, columns = 8, intercept = -1024)
  v <- read_dicom_volume(dir)
  path <- write_nifti(v, file.path(dir, "out.nii.gz"))
  back <- RNifti::readNifti(path)
  expect_equal(as.vector(as.array(back)), as.vector(v$voxels))
  expect_equal(dim(back), c(8, 6, 4))
  expect_equal(RNifti::pixdim(back), v$spacing, tolerance = 1e-6)
  sform <- RNifti::xform(back, useQuaternionFirst = FALSE)
  qform <- RNifti::xform(back, useQuaternionFirst = TRUE)
  expect_equal(unclass(sform)[1:4, 1:4], v$affine_ras, tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(unclass(qform)[1:4, 1:4], v$affine_ras, tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(RNifti::niftiHeader(back)$sform_code, 2)
  expect_equal(RNifti::niftiHeader(back)$qform_code, 1)
  expect_error(write_nifti(list(), tempfile()), class = "quarnel_argument_error")
})

test_that("a colour volume is written as RGB24 voxels with the volume's affine", {
  skip_if_not_installed("RNifti")
  dir <- withr::local_tempdir()
  write_series(dir, stack_positions(3), extra = sample_extra("rgb"))
  v <- read_dicom_volume(dir)
  back <- RNifti::readNifti(write_nifti(v, file.path(dir, "rgb.nii.gz")))
  expect_equal(RNifti::niftiHeader(back)$datatype, 128)
  expect_equal(dim(back), c(8, 8, 3))
  for (channel in 1:3) {
    expect_equal(as.vector(RNifti::channels(back, c("red", "green", "blue")[channel])),
                 as.vector(v$voxels[, , , channel]))
  }
  expect_equal(unclass(RNifti::xform(back, useQuaternionFirst = FALSE))[1:4, 1:4], v$affine_ras,
               tolerance = 1e-6, ignore_attr = TRUE)
  v$voxels[1] <- 300L
  expect_error(write_nifti(v, file.path(dir, "wide.nii")), "8-bit samples", class = "quarnel_unsupported_error")
})

test_that("a single slice is written as a one-slice image with the slice's affine", {
  skip_if_not_installed("RNifti")
  v <- read_dicom_volume(quarnel_example("CT_small.dcm"))
  path <- write_nifti(v, withr::local_tempfile(fileext = ".nii.gz"))
  back <- RNifti::readNifti(path)
  expect_equal(as.vector(as.array(back)), as.vector(v$voxels))
  expect_equal(unname(RNifti::xform(back, useQuaternionFirst = FALSE)[, 4]), unname(v$affine_ras[, 4]),
               tolerance = 1e-5)
})

test_that("write_nifti() agrees with dcm2niix on axial, sagittal, coronal, oblique and tilted series", {
  skip_if_not_installed("RNifti")
  skip_if(!nzchar(Sys.which("dcm2niix")), "dcm2niix is not installed")
  cases <- list(
    list(name = "axial", orientation = c(1, 0, 0, 0, 1, 0), shear = 0),
    list(name = "sagittal", orientation = c(0, 1, 0, 0, 0, -1), shear = 0),
    list(name = "coronal", orientation = c(1, 0, 0, 0, 0, -1), shear = 0),
    list(name = "oblique", orientation = oblique_orientation(), shear = 0),
    # One row of shift per slice, so that the sheared grids meet exactly.
    list(name = "tilted", orientation = c(1, 0, 0, 0, 1, 0), shear = 0.5)
  )
  for (case in cases) {
    dir <- withr::local_tempdir()
    series <- file.path(dir, "series")
    write_series(series, stack_positions(5, case$orientation, shear = case$shear), case$orientation,
                 rows = 6, columns = 8, modality = "CT", intercept = -1024)
    v <- suppressWarnings(read_dicom_volume(series))
    ours <- RNifti::readNifti(write_nifti(v, file.path(dir, "ours.nii")))
    system2("dcm2niix", c("-f", "theirs", "-z", "n", "-o", shQuote(dir), shQuote(series)), stdout = FALSE, stderr = FALSE)
    # Under tilt dcm2niix also writes a resampled "_Tilt_1" file; the plain
    # one keeps the slices as acquired, like ours.
    theirs <- RNifti::readNifti(file.path(dir, "theirs.nii"))
    matched <- match_in_world(ours, theirs)
    expect_true(matched$inside, info = case$name)
    expect_lt(matched$distance, 1e-4)
    expect_true(matched$same_values, info = case$name)
  }
})
