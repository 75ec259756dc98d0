# Comparing data sets across a write and a read: every element of a data
# set, nested ones included, as one text per path ("00081140/1/00081155"),
# with the VR and the value in a form that does not depend on the byte
# order or VR mode of the file the data set was read from.

SYNTAXES <- c(ile = "1.2.840.10008.1.2", ele = "1.2.840.10008.1.2.1",
              ebe = "1.2.840.10008.1.2.2", dfl = "1.2.840.10008.1.2.1.99")

# Bytes per unit of the binary VRs whose units change byte order.
SWAP_UNITS <- c(OW = 2L, OF = 4L, OL = 4L, OD = 8L, OV = 8L)

little_endian_units <- function(bytes, vr, little_endian, unit = SWAP_UNITS[vr]) {
  if (little_endian || is.na(unit) || length(bytes) %% unit) return(bytes)
  as.vector(matrix(bytes, nrow = unit)[unit:1, , drop = FALSE])
}

# One text per element. With `implicit`, elements are described as an
# implicit VR reader sees them: VRs from the dictionary ("OB or OW" as OX),
# and elements the dictionary does not know as UN with the bytes they are
# written with.
flatten_dataset <- function(dataset, little_endian, implicit = FALSE, prefix = "") {
  out <- character()
  # native pixel samples change byte order as a whole
  bits <- unclass(dataset)[["00280100"]]$value
  pixel_unit <- if (identical(prefix, "") && isTRUE(bits %in% c(16, 32, 64))) bits %/% 8 else NA
  for (k in seq_along(dataset)) {
    element <- unclass(dataset)[[k]]
    tag <- element$group * 65536 + element$element
    if (element$element == 0) next                      # group lengths
    path <- paste0(prefix, sprintf("%04X%04X", element$group, element$element))
    vr <- element$vr
    value <- element$value
    if (implicit) {
      known <- quarnel::dicom_tag(tag)$vr
      if (known %in% c("OB or OW", "OB", "OW") && vr %in% c("OB", "OW")) vr <- "OX"
      # the reader settles "US or SS" by Pixel Representation: same 16 bits
      if (known == "US or SS" && is.numeric(value)) {
        vr <- "XS"
        value <- value %% 65536
      }
      unknown <- is.na(known) || known %in% c("UN", "")
      if (unknown && !(vr == "SQ" && isTRUE(attr(element, "undefined_length")))) {
        single <- structure(list(element), names = "x", class = "dicom_dataset")
        bytes <- quarnel:::encode_dataset(dataset = single, little_endian = TRUE, implicit_vr = TRUE,
                                           swap_binary = !little_endian)
        vr <- "UN"
        value <- bytes[-(1:8)]
      }
    } else if (vr %in% c("OB", "OW") && tag == 0x7FE00010) {
      vr <- "OX"
    }
    if (inherits(value, "dicom_sequence")) {
      out[path] <- sprintf("SQ %d items", length(value))
      for (j in seq_along(value)) {
        out <- c(out, flatten_dataset(unclass(value)[[j]], little_endian, implicit, paste0(path, "/", j, "/")))
      }
    } else {
      unit <- if (tag == 0x7FE00010 && !is.na(pixel_unit) && element$vr %in% c("OB", "OW")) pixel_unit else SWAP_UNITS[element$vr]
      out[path] <- paste(vr, value_text(value, element$vr, little_endian, unit))
    }
  }
  out
}

value_text <- function(value, vr, little_endian, unit = SWAP_UNITS[vr]) {
  if (is.null(value)) return("")
  if (inherits(value, "dicom_encapsulated")) {
    return(paste(c(format(value$offsets), vapply(value$fragments, function(f) paste(f, collapse = ""), "")),
                 collapse = "|"))
  }
  # an odd-length value gains the padding byte any writer must add
  if (is.raw(value)) {
    if (length(value) %% 2) value <- c(value, as.raw(0))
    return(paste(little_endian_units(value, vr, little_endian, unit), collapse = ""))
  }
  if (is.numeric(value)) return(paste(format(value, digits = 17), collapse = "\\"))
  paste(enc2utf8(value), collapse = "\\")
}

# Writes `x` in `syntax` (NULL: its own) to a temporary file and reads it.
write_and_read <- function(x, syntax = NULL, path = tempfile(fileext = ".dcm")) {
  write_dicom(x, path, transfer_syntax = syntax)
  path
}

skip_if_no_dcmdump <- function() skip_if(!nzchar(Sys.which("dcmdump")), "dcmdump is not installed")

pydicom_python <- function() {
  python <- "/usr/bin/python3"
  if (!file.exists(python)) return(NULL)
  ok <- suppressWarnings(system2(python, c("-c", shQuote("import pydicom")), stdout = FALSE, stderr = FALSE))
  if (ok == 0) python else NULL
}

skip_if_no_pydicom <- function() skip_if(is.null(pydicom_python()), "pydicom is not installed")

# The data set with its pixel data loaded (it stays on disk until wanted).
loaded_dataset <- function(x) {
  ds <- unclass(x$dataset)
  for (key in intersect(c("7FE00010", "7FE00008", "7FE00009"), names(ds))) {
    ds[[key]]["value"] <- list(quarnel:::pixel_data_value(x))
  }
  structure(ds, class = "dicom_dataset")
}
