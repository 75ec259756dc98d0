# Series of small slices written as DICOM files, for scans, series checks,
# volume assembly and NIfTI export. Element bytes come from helper-bytes.R.
#
# Each voxel's value says where it belongs: 100 * slice + 10 * row + column
# (all counted from 0, slices in their order along the slice normal), so a
# test sees at once whether a volume came out in the right order.

voxel_code <- function(slice, rows = 8, columns = 8) {
  column <- rep(seq_len(columns) - 1, times = rows)
  row <- rep(seq_len(rows) - 1, each = columns)
  100 * slice + 10 * row + column
}

ds_text <- function(x) {
  text <- paste(formatC(x, digits = 10, format = "g"), collapse = "\\")
  if (nchar(text) %% 2) paste0(text, " ") else text
}
ui_text <- function(x) if (nchar(x) %% 2) c(txt(x), as.raw(0)) else txt(x)
cs_text <- function(x) if (nchar(x) %% 2) paste0(x, " ") else x

# The elements of one slice as a list named by tag number, so that extra
# elements can replace or join them before they are written in tag order.
slice_elements <- function(position, orientation, spacing, rows, columns, values, instance,
                           series_uid, modality, slope, intercept, thickness, acquisition) {
  list(
    "00080016" = elem(0x00080016, "UI", ui_text(if (modality == "CT") "1.2.840.10008.5.1.4.1.1.2" else "1.2.840.10008.5.1.4.1.1.4")),
    "00080018" = elem(0x00080018, "UI", ui_text(paste0(series_uid, ".", instance))),
    "00080020" = elem(0x00080020, "DA", "20240611"),
    "00080030" = elem(0x00080030, "TM", "101500"),
    "00080060" = elem(0x00080060, "CS", cs_text(modality)),
    "0008103E" = elem(0x0008103E, "LO", cs_text("test series")),
    "00100010" = elem(0x00100010, "PN", "Test^Patient"),
    "00100020" = elem(0x00100020, "LO", "P001"),
    "00180050" = elem(0x00180050, "DS", ds_text(thickness)),
    "0020000D" = elem(0x0020000D, "UI", ui_text("1.2.826.0.1.3680043.10.1170.9")),
    "0020000E" = elem(0x0020000E, "UI", ui_text(series_uid)),
    "00200011" = elem(0x00200011, "IS", cs_text("3")),
    "00200012" = elem(0x00200012, "IS", cs_text(as.character(acquisition))),
    "00200013" = elem(0x00200013, "IS", cs_text(as.character(instance))),
    "00200032" = elem(0x00200032, "DS", ds_text(position)),
    "00200037" = elem(0x00200037, "DS", ds_text(orientation)),
    "00200052" = elem(0x00200052, "UI", ui_text("1.2.826.0.1.3680043.10.1170.8")),
    "00280002" = elem(0x00280002, "US", us(1)),
    "00280004" = elem(0x00280004, "CS", "MONOCHROME2 "),
    "00280010" = elem(0x00280010, "US", us(rows)),
    "00280011" = elem(0x00280011, "US", us(columns)),
    "00280030" = elem(0x00280030, "DS", ds_text(spacing)),
    "00280100" = elem(0x00280100, "US", us(16)),
    "00280101" = elem(0x00280101, "US", us(16)),
    "00280102" = elem(0x00280102, "US", us(15)),
    "00280103" = elem(0x00280103, "US", us(1)),
    "00281050" = elem(0x00281050, "DS", ds_text(400)),
    "00281051" = elem(0x00281051, "DS", ds_text(1000)),
    "00281052" = elem(0x00281052, "DS", ds_text(intercept)),
    "00281053" = elem(0x00281053, "DS", ds_text(slope)),
    "7FE00010" = elem(0x7FE00010, "OW", writeBin(as.integer(values), raw(), size = 2, endian = "little"))
  )
}

# The meta group names the SOP class and instance of the data set (their
# values are the element bytes after the 8-byte explicit header), as media
# tools such as dcmmkdir require.
write_elements <- function(path, elements, ts = "1.2.840.10008.1.2.1") {
  elements <- elements[order(names(elements))]
  value <- function(tag) elements[[tag]][-(1:8)]
  meta <- c(elem(0x00020002, "UI", value("00080016")), elem(0x00020003, "UI", value("00080018")))
  writeBin(part10(unlist(elements, use.names = FALSE), ts = ts, meta = meta), path)
  path
}

# Writes one file per row of `positions` into `dir` and returns the paths.
# Slice k (row k) holds voxel_code(k - 1) unless `values` gives a function
# of k; files are named so that their name order is `file_order`, to show
# that sorting never goes by name. `slope`, `intercept` and `extra` (a
# function of k returning a list of elements named by tag) may vary per
# slice.
write_series <- function(dir, positions, orientation = c(1, 0, 0, 0, 1, 0), spacing = c(0.5, 0.8),
                         rows = 8, columns = 8, values = NULL, file_order = NULL,
                         series_uid = "1.2.826.0.1.3680043.10.1170.7", modality = "MR",
                         slope = 1, intercept = 0, thickness = 1, acquisition = 1,
                         extra = NULL, prefix = "slice", ts = "1.2.840.10008.1.2.1") {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  positions <- matrix(positions, ncol = 3)
  n <- nrow(positions)
  file_order <- file_order %||% rev(seq_len(n))
  per_slice <- function(x, k) if (length(x) == n && n > 1) x[[k]] else x
  paths <- file.path(dir, sprintf("%s%03d.dcm", prefix, file_order))
  for (k in seq_len(n)) {
    v <- if (is.null(values)) voxel_code(k - 1, rows, columns) else values(k)
    elements <- slice_elements(positions[k, ], orientation, spacing, rows, columns, v, k,
                               series_uid, modality, per_slice(slope, k), per_slice(intercept, k),
                               thickness, per_slice(acquisition, k))
    if (!is.null(extra)) elements[names(extra(k))] <- extra(k)
    write_elements(paths[k], elements, ts)
  }
  paths
}

# Slice positions along the normal of `orientation` from `origin`, `gap`
# apart, optionally shifted along the column direction per slice (gantry
# tilt).
stack_positions <- function(n, orientation = c(1, 0, 0, 0, 1, 0), origin = c(-10, 20, 30), gap = 1.5,
                            shear = 0) {
  row_dir <- orientation[1:3]
  col_dir <- orientation[4:6]
  normal <- c(row_dir[2] * col_dir[3] - row_dir[3] * col_dir[2],
              row_dir[3] * col_dir[1] - row_dir[1] * col_dir[3],
              row_dir[1] * col_dir[2] - row_dir[2] * col_dir[1])
  t(vapply(seq_len(n) - 1, function(k) origin + k * gap * normal + k * shear * col_dir, numeric(3)))
}

# An enhanced multi-frame image (PS3.3 C.7.6.16): shared pixel measures
# and orientation, per-frame positions and, when given, per-frame rescale.
write_enhanced <- function(path, positions, orientation = c(1, 0, 0, 0, 1, 0), spacing = c(0.5, 0.8),
                           rows = 8, columns = 8, frame_order = seq_len(nrow(positions)),
                           slope = NULL, intercept = NULL) {
  positions <- matrix(positions, ncol = 3)
  n <- nrow(positions)
  shared <- item(
    sq(0x00209116, item(elem(0x00200037, "DS", ds_text(orientation)))),
    sq(0x00289110, item(elem(0x00180050, "DS", ds_text(1)), elem(0x00280030, "DS", ds_text(spacing))))
  )
  # Frame f of the file is slice frame_order[f] of the stack.
  per_frame <- lapply(seq_len(n), function(f) {
    k <- frame_order[f]
    rescale <- if (!is.null(slope)) {
      sq(0x00289145, item(elem(0x00281052, "DS", ds_text(intercept[k])), elem(0x00281053, "DS", ds_text(slope[k]))))
    }
    item(sq(0x00209113, item(elem(0x00200032, "DS", ds_text(positions[k, ])))), rescale)
  })
  pixels <- unlist(lapply(frame_order, function(k) voxel_code(k - 1, rows, columns)))
  elements <- slice_elements(positions[1, ], orientation, spacing, rows, columns, pixels, 1,
                             "1.2.826.0.1.3680043.10.1170.6", "MR", 1, 0, 1, 1)
  elements[c("00200032", "00200037", "00280030", "00180050", "00281052", "00281053")] <- NULL
  elements[["00080016"]] <- elem(0x00080016, "UI", ui_text("1.2.840.10008.5.1.4.1.1.4.1"))
  elements[["00280008"]] <- elem(0x00280008, "IS", cs_text(as.character(n)))
  elements[["52009229"]] <- sq(0x52009229, shared)
  elements[["52009230"]] <- sq(0x52009230, unlist(per_frame))
  write_elements(path, elements)
}

# The same slices RLE-compressed (PS3.5 Annex G), one fragment per frame:
# swaps the stored pixel data of `elements` for its encapsulated form.
rle_pixel_data <- function(values) {
  bytes <- writeBin(as.integer(values), raw(), size = 2, endian = "little")
  frame <- rle_frame(rle_segments_of(bytes, 1L, 2L))
  if (length(frame) %% 2) frame <- c(frame, as.raw(0))
  elem(0x7FE00010, "OB", c(item(), item(frame), seq_end()), length = UNDEFINED)
}

# The expected voxels of `n` slices written by write_series() with their
# slope and intercept: [column, row, slice].
expected_voxels <- function(n, rows = 8, columns = 8, slope = 1, intercept = 0) {
  slope <- rep_len(slope, n)
  intercept <- rep_len(intercept, n)
  array(unlist(lapply(seq_len(n), function(k) voxel_code(k - 1, rows, columns) * slope[k] + intercept[k])),
        c(columns, rows, n))
}

# Orientation of a plane turned by `a` about the z axis and tipped by `b`
# about the new row direction: an oblique slice.
oblique_orientation <- function(a = pi / 7, b = pi / 9) {
  row <- c(cos(a), sin(a), 0)
  column <- c(-sin(a) * cos(b), cos(a) * cos(b), sin(b))
  c(row, column)
}

# Elements that turn a slice of write_series() into `kind`: "uint32" (32-bit
# unsigned samples, the voxel code plus 3e9, past R's integers) or "rgb"
# (8-bit RGB, interleaved; red the voxel code, green and blue fixed
# offsets of it).
sample_extra <- function(kind, rows = 8, columns = 8) function(k) {
  code <- voxel_code(k - 1, rows, columns)
  switch(kind,
    uint32 = list("00280100" = elem(0x00280100, "US", us(32)), "00280101" = elem(0x00280101, "US", us(32)),
                  "00280102" = elem(0x00280102, "US", us(31)), "00280103" = elem(0x00280103, "US", us(0)),
                  "7FE00010" = elem(0x7FE00010, "OW", ul(code + 3e9))),
    rgb = list("00280002" = elem(0x00280002, "US", us(3)), "00280004" = elem(0x00280004, "CS", "RGB "),
               "00280006" = elem(0x00280006, "US", us(0)),
               "00280100" = elem(0x00280100, "US", us(8)), "00280101" = elem(0x00280101, "US", us(8)),
               "00280102" = elem(0x00280102, "US", us(7)), "00280103" = elem(0x00280103, "US", us(0)),
               "7FE00010" = elem(0x7FE00010, "OB", as.raw(rbind(code %% 256, (code + 1) %% 256, (code + 2) %% 256)))))
}

# A legacy multi-frame image: the frames of `n` slices in one file with
# the position of the first only, `gap` mm apart by Spacing Between Slices,
# or, with `temporal`, time points at one position (Frame Increment Pointer
# to Frame Time), or, with `grid_offsets`, RT Dose frames at those offsets
# (Frame Increment Pointer to Grid Frame Offset Vector).
write_legacy_multiframe <- function(path, n, orientation = c(1, 0, 0, 0, 1, 0), origin = c(-10, 20, 30),
                                    gap = 1.5, temporal = FALSE, spacing_element = TRUE, grid_offsets = NULL) {
  pixels <- unlist(lapply(seq_len(n), function(k) voxel_code(k - 1)))
  elements <- slice_elements(origin, orientation, c(0.5, 0.8), 8, 8, pixels, 1,
                             "1.2.826.0.1.3680043.10.1170.5", "MR", 1, 0, 1, 1)
  elements[["00280008"]] <- elem(0x00280008, "IS", cs_text(as.character(n)))
  if (spacing_element) elements[["00180088"]] <- elem(0x00180088, "DS", ds_text(gap))
  if (!spacing_element) elements[["00180050"]] <- NULL
  if (temporal) {
    elements[["00181063"]] <- elem(0x00181063, "DS", ds_text(40))
    elements[["00280009"]] <- elem(0x00280009, "AT", c(us(0x0018), us(0x1063)))
  }
  if (!is.null(grid_offsets)) {
    elements[["3004000C"]] <- elem(0x3004000C, "DS", ds_text(grid_offsets))
    elements[["00280009"]] <- elem(0x00280009, "AT", c(us(0x3004), us(0x000C)))
  }
  write_elements(path, elements)
}
