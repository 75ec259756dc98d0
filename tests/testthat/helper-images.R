# Small images holding the display transforms, written by
# tools/make-image-fixtures.py.
image_fixture <- function(name) test_path("fixtures", "images", name)

# pydicom's own transforms of `cases` (columns path, what, index; see
# fixtures/pydicom-images.py), each as a vector in pydicom's (C) order.
pydicom_images <- function(cases) {
  tsv <- withr::local_tempfile(fileext = ".tsv")
  json <- withr::local_tempfile(fileext = ".json")
  utils::write.table(cases[c("path", "what", "index")], tsv, sep = "\t", quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  status <- system2(pydicom_python(), c(test_path("fixtures", "pydicom-images.py"), tsv, json))
  if (status != 0) stop("pydicom-images.py failed")
  found <- jsonlite::fromJSON(json, simplifyVector = TRUE)
  lapply(paste(cases$path, cases$what, cases$index, sep = "|"), function(key) found[[key]]$values)
}

# An array of ours in pydicom's element order: its (frames, rows, columns,
# samples) dimensions with the last running fastest, a single frame's and a
# single sample's dimension dropped as pydicom drops them.
in_c_order <- function(values) as.vector(aperm(values, rev(seq_along(dim(values)))))

# MR_small_RLE's one frame repeated, with frames 2 and 4 broken: a fragment
# too short for an RLE header, and a cut segment.
rle_with_broken_frames <- function() {
  x <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  stream <- x[["PixelData"]]$fragments[[1]]
  ds <- unclass(x$dataset)
  ds[["7FE00010"]]$value <- x[["PixelData"]]
  ds[["7FE00010"]]$value$fragments <- list(stream, as.raw(1:10), stream, stream[1:200])
  ds[["7FE00010"]]$value$offsets <- NULL
  ds[["00280008"]] <- structure(list(group = 0x28L, element = 8L, vr = "IS", value = 4L), class = "dicom_element")
  parts <- unclass(x)
  parts$dataset <- structure(ds, class = "dicom_dataset")
  structure(parts, class = "dicom")
}
