#' Write a DICOM file
#'
#' Writes a DICOM object (read by [read_dicom()], perhaps edited or
#' de-identified) as a DICOM file: a 128-byte preamble of zeros, the
#' "DICM" prefix, file meta information made anew from the data set (Media
#' Storage SOP Class and Instance UIDs, the transfer syntax, and this
#' package's Implementation Class UID and version name), then the data set.
#'
#' The data set can be written in its own transfer syntax or in any of the
#' four uncompressed ones: Implicit VR Little Endian, Explicit VR Little
#' Endian, Explicit VR Big Endian and Deflated Explicit VR Little Endian.
#' Compressed pixel data is written back as read (offset table and
#' fragments) when the syntax is kept; written to an uncompressed syntax it
#' is decoded first (RLE and JPEG; data that was compressed with loss gets
#' Lossy Image Compression (0028,2110) "01"). Binary values change their
#' byte order with the syntax.
#'
#' Text is written in the data set's Specific Character Set (0008,0005)
#' when every character fits it; otherwise the character set becomes
#' "ISO_IR 192" (UTF-8) and the text is written in UTF-8, so that no
#' character is lost. Values are padded to even length as their VR
#' requires; sequences and their items keep the defined or undefined length
#' they were read with (defined lengths are computed again; items made in R
#' take their sequence's form); group length elements are
#' left out, except in the file meta information.
#'
#' The file is written to a temporary file in the same folder and renamed
#' into place when complete, so a failed write never leaves half a file.
#'
#' The Implementation Class UID is `2.25.7740519543750577317508667663359878815.1`:
#' the root `2.25.7740519543750577317508667663359878815` is a UUID-derived
#' root made for this package (PS3.5 §B.2), under which it makes no other
#' UIDs than its own.
#'
#' @param x An object read by [read_dicom()].
#' @param path Path of the file to write.
#' @param transfer_syntax UID of the transfer syntax to write; `NULL` keeps
#'   the object's own (Explicit VR Little Endian when it had none).
#' @param overwrite If `FALSE` (the default), refuse to replace an existing
#'   file.
#' @return `path`, invisibly. Errors are of class `quarnel_write_error` and
#'   name the path.
#' @export
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' x$PatientName <- "Doe^Jane"
#' out <- tempfile(fileext = ".dcm")
#' write_dicom(x, out)
#' read_dicom(out)$PatientName
#'
#' # the same data set in implicit VR little endian
#' write_dicom(x, out, transfer_syntax = "1.2.840.10008.1.2", overwrite = TRUE)
#' read_dicom(out)$TransferSyntaxUID
write_dicom <- function(x, path, transfer_syntax = NULL, overwrite = FALSE) {
  check_dicom(x)
  if (!is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    stop_argument("`path` must be a single file path.")
  }
  check_flag(overwrite)
  target <- target_syntax(x, transfer_syntax)
  if (file.exists(path) && !overwrite) {
    stop_write(path, "the file exists; use overwrite = TRUE to replace it")
  }
  if (dir.exists(path)) stop_write(path, "it is a directory")
  folder <- dirname(path)
  if (!dir.exists(folder)) stop_write(path, sprintf("the folder '%s' does not exist", folder))

  dataset <- tryCatch(dataset_for_writing(x, target),
                      quarnel_error = function(e) stop_write(path, conditionMessage(e), parent = e))
  head <- c(raw(128), charToRaw("DICM"), encode_meta(file_meta(x, dataset, target$uid)))
  swap <- .subset2(x, "little_endian") != target$little_endian
  pixel_unit <- native_sample_bytes(dataset)
  temporary <- tempfile(pattern = ".quarnel-", tmpdir = folder, fileext = ".part")
  on.exit(unlink(temporary), add = TRUE)
  tryCatch({
    if (target$deflated) {
      body <- deflate_raw(encode_dataset(dataset = dataset, little_endian = TRUE, implicit_vr = FALSE,
                                         swap_binary = swap, pixel_unit = pixel_unit))
      # A deflated stream of odd length ends with one NUL byte (PS3.5 §A.5).
      if (length(body) %% 2) body <- c(body, as.raw(0))
      writeBin(c(head, body), temporary)
    } else {
      write_dataset_file(path = temporary, head = head, dataset = dataset,
                         little_endian = target$little_endian, implicit_vr = target$implicit_vr,
                         swap_binary = swap, pixel_unit = pixel_unit)
    }
  }, error = function(e) stop_write(path, sub("[.]$", "", conditionMessage(e)), parent = e))
  if (!file.rename(temporary, path)) stop_write(path, "the finished file could not be moved into place")
  invisible(path)
}

# Bytes of one native pixel sample, by which Pixel Data changes byte order;
# 0 leaves it to the VR (8-bit data, or none).
native_sample_bytes <- function(dataset) {
  bits <- .subset2(.subset2(dataset, "00280100"), "value")
  if (is.numeric(bits) && length(bits) == 1 && !is.na(bits) && bits %in% c(16, 32, 64)) as.integer(bits %/% 8) else 0L
}

stop_write <- function(path, why, parent = NULL) {
  stop_quarnel(sprintf("Can't write '%s': %s.", path, sub("[.]$", "", why)), "quarnel_write_error",
               parent = parent, path = path)
}

# The UID of this package's implementations, under its own root (see
# write_dicom()), and the name of this version.
quarnel_uid_root <- "2.25.7740519543750577317508667663359878815"
implementation_class_uid <- paste0(quarnel_uid_root, ".1")
implementation_version_name <- local({
  name <- NULL
  function() {
    if (is.null(name)) name <<- paste0("QUARNEL_", paste(unlist(utils::packageVersion("quarnel"))[1:3], collapse = "."))
    name
  }
})

# How the data set of each uncompressed syntax is encoded.
native_syntaxes <- data.frame(
  uid = c("1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"),
  little_endian = c(TRUE, TRUE, FALSE, TRUE),
  implicit_vr = c(TRUE, FALSE, FALSE, FALSE),
  deflated = c(FALSE, FALSE, FALSE, TRUE),
  stringsAsFactors = FALSE
)

# The syntax to write: one of the native syntaxes, or the object's own
# compressed one (explicit VR little endian, pixel data kept encapsulated).
target_syntax <- function(x, transfer_syntax) {
  own <- .subset2(x, "transfer_syntax")
  if (!nzchar(own)) {
    own <- native_syntaxes$uid[match(TRUE, native_syntaxes$little_endian == .subset2(x, "little_endian") &
                                       native_syntaxes$implicit_vr == .subset2(x, "implicit_vr") &
                                       !native_syntaxes$deflated)]
  }
  uid <- transfer_syntax %||% own
  if (!is.character(uid) || length(uid) != 1 || is.na(uid)) {
    stop_argument("`transfer_syntax` must be a single transfer syntax UID, or NULL.")
  }
  row <- match(uid, native_syntaxes$uid)
  if (!is.na(row)) return(c(as.list(native_syntaxes[row, ]), list(encapsulated = FALSE)))
  if (uid == own) return(list(uid = uid, little_endian = TRUE, implicit_vr = FALSE, deflated = FALSE, encapsulated = TRUE))
  stop_argument(sprintf(paste0("`transfer_syntax` can be the object's own (%s) or an uncompressed one: %s; ",
                               "quarnel does not compress pixel data."),
                        transfer_syntax_label(own),
                        paste(vapply(native_syntaxes$uid, transfer_syntax_label, ""), collapse = ", ")))
}

# ---- The data set as it is written -----------------------------------------

dataset_for_writing <- function(x, target) {
  dataset <- .subset2(x, "dataset")
  dataset <- with_pixels_for(x, dataset, target)
  text_for_writing(dataset)
}

pixel_tags <- c("7FE00010", "7FE00008", "7FE00009")

# The pixel data element with its bytes loaded (it may still be on disk),
# decoded when compressed data goes to an uncompressed syntax.
with_pixels_for <- function(x, dataset, target) {
  key <- pixel_tags[pixel_tags %in% names(dataset)][1]
  if (is.na(key)) return(dataset)
  element <- .subset2(dataset, key)
  element["value"] <- list(pixel_data_value(x))
  compressed <- inherits(element$value, "dicom_encapsulated")
  if (compressed && !target$encapsulated) {
    return(decoded_pixels(x, dataset, key, element))
  }
  # 16-bit and wider samples in OB would keep their byte order in a big
  # endian file; OW words are swapped (PS3.5 §A.1).
  image <- image_attributes(x, required = FALSE)
  if (!compressed && !target$little_endian && identical(element$vr, "OB") && !is.null(image) &&
      image$bits_allocated > 8) {
    element$vr <- "OW"
  }
  put_element(dataset, key, element)
}

# Compressed pixel data decoded into native frames (PS3.5 §8.1.1): samples
# interleaved, little endian, 1-bit samples packed eight to a byte.
decoded_pixels <- function(x, dataset, key, element) {
  values <- dicom_pixels(x, rgb = FALSE, mask = FALSE)
  image <- image_attributes(x)
  photometric <- attr(values, "photometric_interpretation") %||% image$photometric
  if (photometric == "YBR_FULL_422") photometric <- "YBR_FULL"
  samples <- aperm(values, c(4L, 3L, 2L, 1L))
  bits <- image$bits_allocated
  bytes <- if (bits == 1) {
    packed <- as.logical(samples)
    packBits(c(packed, logical((8 - length(packed) %% 8) %% 8)), "raw")
  } else {
    if (is.double(samples)) samples <- ifelse(samples >= 2^31, samples - 2^32, samples)
    writeBin(as.integer(samples), raw(), size = bits %/% 8, endian = "little")
  }
  element$value <- bytes
  element$vr <- if (bits > 8) "OW" else "OB"
  attr(element, "undefined_length") <- NULL
  dataset <- put_element(dataset, key, element)
  dataset <- dataset_like(unclass(dataset)[!names(dataset) %in% c("7FE00001", "7FE00002")], dataset)
  dataset <- set_element(dataset, 0x00280004, photometric)
  if (image$samples_per_pixel > 1) dataset <- set_element(dataset, 0x00280006, 0L)
  if (.subset2(x, "transfer_syntax") %in% lossy_syntaxes) dataset <- set_element(dataset, 0x00282110, "01")
  dataset
}

# Syntaxes whose pixel data may have lost information to compression: JPEG
# Baseline and Extended, JPEG-LS near-lossless, JPEG 2000 and HTJ2K that
# allow loss, and JPEG XL (a recompressed JPEG was lossy to begin with).
lossy_syntaxes <- paste0("1.2.840.10008.1.2.4.", c("50", "51", "81", "91", "93", "203", "111", "112"))

# Text of the VRs that Specific Character Set governs, ready for the
# encoder: left as UTF-8 strings when the set is ISO_IR 192 or all text is
# ASCII; converted to bytes of the data set's own single-byte set when
# every character fits it; otherwise the set becomes ISO_IR 192.
text_for_writing <- function(dataset) {
  strings <- governed_strings(dataset)
  if (all(Encoding(strings) == "unknown")) return(dataset)
  sets <- charset_values(dataset)
  plans <- lapply(sets, cached_charset_plan)
  encodings <- vapply(plans, function(plan) if (plan$kind == "single") plan$encoding else NA_character_, "")
  if (length(unique(encodings)) == 1 && identical(encodings[[1]], "UTF-8")) return(dataset)
  if (length(unique(encodings)) == 1 && !is.na(encodings[[1]])) {
    encoded <- iconv(strings, "UTF-8", encodings[[1]], toRaw = TRUE)
    if (!any(vapply(encoded, is.null, TRUE))) return(map_elements(dataset, encode_governed(encodings[[1]])))
  }
  map_elements(set_element(dataset, 0x00080005, "ISO_IR 192"), function(element) {
    if (element_tag(element) == 0x00080005) element$value <- "ISO_IR 192"
    element
  })
}

# Every string of the governed VRs, nested items included.
governed_strings <- function(dataset) {
  found <- character()
  map_elements(dataset, function(element) {
    value <- .subset2(element, "value")
    if (is.character(value) && .subset2(element, "vr") %in% charset_vrs) found <<- c(found, value)
    element
  })
  found
}

# The values of (0008,0005) in the data set and its items; the default
# repertoire when there is none.
charset_values <- function(dataset) {
  found <- list(.subset2(.subset2(dataset, "00080005"), "value"))
  map_elements(dataset, function(element) {
    if (element_tag(element) == 0x00080005) found[[length(found) + 1]] <<- .subset2(element, "value")
    element
  })
  unique(found)
}

encode_governed <- function(encoding) {
  function(element) {
    value <- .subset2(element, "value")
    if (is.character(value) && .subset2(element, "vr") %in% charset_vrs) {
      element$value <- iconv(paste(value, collapse = "\\"), "UTF-8", encoding, toRaw = TRUE)[[1]]
    }
    element
  }
}

# `f` applied to every element of a data set, items of sequences first.
map_elements <- function(dataset, f) {
  elements <- unclass(dataset)
  for (k in seq_along(elements)) {
    element <- elements[[k]]
    value <- .subset2(element, "value")
    if (inherits(value, "dicom_sequence")) {
      element$value <- structure(lapply(unclass(value), map_elements, f), class = "dicom_sequence")
    }
    elements[[k]] <- f(element)
  }
  structure(elements, class = "dicom_dataset")
}

# ---- File meta information (PS3.10 §7.1) -----------------------------------

file_meta <- function(x, dataset, uid) {
  old <- .subset2(x, "meta")
  first <- function(key, fallback) {
    value <- .subset2(.subset2(dataset, key), "value") %||% .subset2(.subset2(old, fallback), "value")
    if (is.character(value) && length(value)) value[[1]] else NULL
  }
  sop_class <- first("00080016", "00020002")
  sop_instance <- first("00080018", "00020003")
  # in tag order, as data sets are stored
  meta <- list("00020001" = meta_element(0x00020001, "OB", as.raw(c(0, 1))),
               "00020002" = if (!is.null(sop_class)) meta_element(0x00020002, "UI", sop_class),
               "00020003" = if (!is.null(sop_instance)) meta_element(0x00020003, "UI", sop_instance),
               "00020010" = meta_element(0x00020010, "UI", uid),
               "00020012" = meta_element(0x00020012, "UI", implementation_class_uid),
               "00020013" = meta_element(0x00020013, "SH", implementation_version_name()))
  structure(meta[!vapply(meta, is.null, NA)], class = "dicom_dataset")
}

meta_element <- function(tag, vr, value) {
  structure(list(group = as.integer(tag %/% 65536), element = as.integer(tag %% 65536), vr = vr, value = value),
            class = "dicom_element")
}

# The meta group in explicit VR little endian, led by its group length.
encode_meta <- function(meta) {
  body <- encode_dataset(dataset = meta, little_endian = TRUE, implicit_vr = FALSE, swap_binary = FALSE)
  # The encoder leaves group lengths out, so this one is written here:
  # (0002,0000) UL, length 4.
  group_length <- c(as.raw(c(0x02, 0x00, 0x00, 0x00)), charToRaw("UL"), as.raw(c(0x04, 0x00)),
                    writeBin(length(body), raw(), size = 4, endian = "little"))
  c(group_length, body)
}
