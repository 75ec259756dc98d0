#' Write a volume as a NIfTI-1 file
#'
#' Writes the voxels of a volume (see [read_dicom_volume()]) with the voxel spacing and both the
#' qform and the sform set from the volume's affine, turned from DICOM's
#' LPS patient axes to NIfTI's RAS axes (the x and y axes change sign). The
#' voxel order is kept: i runs along the columns, j along the rows and k
#' along the slices. Under gantry tilt the sform keeps the sheared affine,
#' which a qform (a rotation) cannot hold; the qform then gives the nearest
#' rotation. A colour volume is written as an RGB image (datatype RGB24),
#' one voxel per column, row and slice.
#'
#' Needs the RNifti package.
#'
#' @param volume A volume from [read_dicom_volume()].
#' @param path The file to write; a name ending in ".nii.gz" is compressed.
#' @return `path`, invisibly.
#' @export
#' @examplesIf requireNamespace("RNifti", quietly = TRUE)
#' ct <- read_dicom_volume(quarnel_example("CT_small.dcm"))
#' path <- write_nifti(ct, tempfile(fileext = ".nii.gz"))
#' RNifti::niftiHeader(path)$sform_code
#' RNifti::xform(RNifti::readNifti(path))
write_nifti <- function(volume, path) {
  if (!inherits(volume, "dicom_volume")) {
    stop_argument(sprintf("`volume` must be a volume from read_dicom_volume(), not %s.", class(volume)[1]))
  }
  if (!is.character(path) || length(path) != 1 || is.na(path)) stop_argument("`path` must be a single file path.")
  if (!requireNamespace("RNifti", quietly = TRUE)) {
    stop_quarnel("write_nifti() needs the RNifti package: install.packages(\"RNifti\").",
                 "quarnel_unsupported_error")
  }
  voxels <- .subset2(volume, "voxels")
  colour <- isTRUE(volume$colour)
  if (colour && (anyNA(voxels) || any(voxels < 0 | voxels > 255))) {
    stop_quarnel("write_nifti() writes colour volumes of 8-bit samples (NIfTI RGB24); this one holds values outside 0 to 255.",
                 "quarnel_unsupported_error")
  }
  # Colour: the channels (the last dimension) become one RGB24 voxel.
  image <- RNifti::asNifti(if (colour) RNifti::rgbArray(voxels, max = 255) else voxels)
  # pixdim first: setting it later rescales the transforms already set. A
  # single slice is stored as a 2-D image, whose pixdim has two entries; the
  # slice spacing stays in the transforms.
  spacing <- c(volume$spacing, rep(1, max(length(dim(voxels)) - 3, 0)))
  RNifti::pixdim(image) <- spacing[seq_along(dim(image))]
  RNifti::pixunits(image) <- c("mm", "s")
  # Codes 1 (scanner) for the qform and 2 (aligned to the scanner) for the
  # sform, as converters from DICOM write them.
  RNifti::qform(image) <- structure(volume$affine_ras, code = 1L)
  RNifti::sform(image) <- structure(volume$affine_ras, code = 2L)
  datatype <- if (colour) "rgb24" else nifti_datatype(voxels)
  tryCatch(RNifti::writeNifti(image, path, datatype = datatype),
                      error = function(e) {
                        stop_quarnel(sprintf("Can't write '%s': %s", path, conditionMessage(e)),
                                     "quarnel_write_error", parent = e)
                      })
  invisible(path)
}

# The smallest integer type that holds whole-numbered voxels exactly; other
# values stay double.
nifti_datatype <- function(voxels) {
  if (!length(voxels) || anyNA(voxels)) return("auto")
  limits <- range(voxels)
  whole <- is.integer(voxels) || all(voxels == trunc(voxels))
  if (whole && limits[1] >= -32768 && limits[2] <= 32767) "int16"
  else if (whole && limits[1] >= -2^31 + 1 && limits[2] <= 2^31 - 1) "int32"
  else "double"
}
