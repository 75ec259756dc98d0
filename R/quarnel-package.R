#' quarnel: read DICOM medical image files
#'
#' Reads DICOM files into nested R lists, decodes their pixel data into R
#' arrays, assembles folders of slices into volumes, edits, writes and
#' de-identifies files, and answers questions about the DICOM data
#' dictionary. The byte-level work is done in C++. `vignette("quarnel")`
#' walks through it all with the sample files.
#'
#' @section Reading a file:
#' * [read_dicom()] reads a path or a raw vector; pixel data read from a
#'   path stays on disk until it is wanted. [is_dicom()] tells DICOM files
#'   apart by their first bytes; [quarnel_example()] gives the sample files.
#' * `print()`, [summary()][summary.dicom()], [dicom_tree()] and `str()`
#'   show what was read; [dicom_problems()] lists what was wrong with the
#'   file.
#' * `x$PatientName`, `x[["(0028,0010)"]]` and `x[c("Rows", "Columns")]`
#'   get values and elements ([dicom-access]); [dicom_element()] tells an
#'   absent element from an empty one; [dicom_value()] reaches into nested
#'   sequences by a path.
#'
#' @section Values as R values:
#' * [dicom_date()], [dicom_time()], [dicom_datetime()], [dicom_age()] and
#'   [dicom_person_name()] read dates, times, ages and names.
#' * [as.data.frame()][as.data.frame.dicom()] gives one row per element with
#'   each value as text and as an R value, or one row per item of a
#'   sequence: the table of ROIs, frames or measurements.
#'
#' @section Pixels and images:
#' * [dicom_pixels()] decodes frames into an array (frames, rows, columns,
#'   samples), palette colour images through their palette on request, and
#'   gives frames that fail to decode as `NA` with `broken = "na"`;
#'   [dicom_codecs()] lists the compressed syntaxes this build decodes.
#' * [dicom_overlays()] returns the overlay planes as logical arrays.
#' * [dicom_modality_lut()] and [dicom_window()] apply the rescale or
#'   Modality LUT and the VOI window or LUT to any array;
#'   [dicom_real_world()] maps stored values to the quantity they measure,
#'   with its units (Real World Value Mapping).
#' * [plot()][plot.dicom()], [image()][image.dicom()] and
#'   [as.raster()][as.raster.dicom()] show a frame windowed and with its
#'   pixel aspect ratio, with its overlays on request.
#'
#' @section Many files and volumes:
#' * [dicom_scan()] reads the headers of every file under a folder into a
#'   data frame ([scan_fields()] chooses the columns); [dicom_series()]
#'   groups them into checked series; [read_dicomdir()] reads a DICOMDIR.
#' * [read_dicom_volume()] assembles a series into a 3-D volume with its
#'   geometry; [write_nifti()] writes it as NIfTI.
#'
#' @section Editing, writing and de-identifying:
#' * [dicom_set()] and `x$Keyword <- value` edit elements ([dicom-edit]);
#'   [write_dicom()] writes Part 10 files.
#' * [dicom_deidentify()] and [dicom_deidentify_files()] apply the Basic
#'   Application Level Confidentiality Profile; [dicom_uid_map()] keeps the
#'   replaced UIDs consistent across files; [dicom_safe_private()] lists the
#'   private attributes the profile's option may keep.
#'
#' @section The data dictionary:
#' [dicom_tag()] looks tags and keywords up, [dicom_tag_number()] turns them
#' into numbers, and [dicom_dictionary()] gives the whole dictionary as a
#' data frame.
#'
#' @section Errors and warnings:
#' Every error has a class under `quarnel_error`: `quarnel_argument_error`
#' (an argument is wrong; the message names it), `quarnel_read_error` (the
#' file cannot be read, or changed after its header was read),
#' `quarnel_pixel_error` (pixel data cannot be decoded),
#' `quarnel_unsupported_error` (a transfer syntax this build does not
#' decode), `quarnel_volume_error` (files that do not make one volume) and
#' `quarnel_write_error`. A file that can be read in part gives
#' one warning of class `quarnel_warning` and everything that could be read.
#'
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' x
#' dim(dicom_pixels(x))
#' @keywords internal
#' @useDynLib quarnel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
