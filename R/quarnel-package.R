#' quarnel: read DICOM medical image files
#'
#' Reads DICOM files into nested R lists, decodes their pixel data into R
#' arrays and answers questions about the DICOM data dictionary. The
#' byte-level work is done in C++.
#'
#' @keywords internal
#' @useDynLib quarnel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
