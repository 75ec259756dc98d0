# A Real World Value Mapping item: a line or a LUT over first..last.
mapping_item <- function(first, last, slope = NULL, intercept = NULL, lut = NULL, units = "ml/100ml/min",
                         label = "CBF") {
  c(list(RealWorldValueFirstValueMapped = first, RealWorldValueLastValueMapped = last,
         LUTLabel = label, LUTExplanation = "test mapping",
         MeasurementUnitsCodeSequence = list(list(CodeValue = units, CodingSchemeDesignator = "UCUM",
                                                  CodeMeaning = paste("in", units)))),
    if (!is.null(lut)) list(RealWorldValueLUTData = lut) else
      list(RealWorldValueSlope = slope, RealWorldValueIntercept = intercept))
}

mapping_attributes <- c("units", "units_meaning", "label", "explanation")

with_mappings <- function(x, ...) dicom_set(x, "RealWorldValueMappingSequence", list(...))

test_that("a mapping's line or LUT applies to the stored values it covers, with its units", {
  mr <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  stored <- dicom_pixels(mr)
  ct <- read_dicom(quarnel_example("CT_small.dcm"))
  ct_stored <- dicom_pixels(ct)
  # a signed image's first value read as US: 65536 - 100 is -100
  cases <- list(
    list(guards = "slope and intercept over the whole range", x = with_mappings(mr, mapping_item(0L, 4095L, 0.25, -3)),
         values = stored, want = stored * 0.25 - 3),
    list(guards = "values outside first..last are NA", x = with_mappings(mr, mapping_item(100L, 500L, 2, 1)),
         values = stored, want = ifelse(stored >= 100 & stored <= 500, stored * 2 + 1, NA)),
    list(guards = "a LUT from its first value", x = with_mappings(mr, mapping_item(10L, 14L, lut = c(1.5, 2, 4, 8, 16))),
         values = c(9, 10, 12, 14, 15), want = c(NA, 1.5, 4, 16, NA)),
    list(guards = "the second mapping when asked", x = with_mappings(mr, mapping_item(0L, 10L, 1, 0), mapping_item(0L, 4095L, -1, 5)),
         which = 2, values = stored, want = 5 - stored),
    list(guards = "signed data: the first value written as US is negative",
         x = with_mappings(ct, mapping_item(65436L, 2000L, 1, 1000)),
         values = ct_stored, want = ifelse(ct_stored >= -100 & ct_stored <= 2000, ct_stored + 1000, NA))
  )
  for (case in cases) {
    got <- dicom_real_world(case$x, case$values, which = case$which %||% 1)
    expect_equal(as.vector(got), as.vector(case$want), label = case$guards)
    expect_identical(dim(got), dim(case$values), label = case$guards)
  }
  # values default to the decoded frames; the units come with them
  x <- cases[[1]]$x
  got <- dicom_real_world(x)
  expect_equal(as.vector(got), as.vector(stored * 0.25 - 3))
  expect_identical(attributes(got)[mapping_attributes],
                   list(units = "ml/100ml/min", units_meaning = "in ml/100ml/min", label = "CBF", explanation = "test mapping"))
})

test_that("each frame of an enhanced image takes its own mapping, else the shared one", {
  # Three 2 x 2 frames of 16-bit values 1..12; frames 1 and 3 carry their
  # own mapping, frame 2 falls back to the shared one.
  rwvm <- function(slope, intercept, units = "ml ") {
    sq(0x00409096, item(sq(0x004008EA, item(elem(0x00080100, "SH", units))),
                        elem(0x00409211, "US", us(100)), elem(0x00409216, "US", us(0)),
                        elem(0x00409224, "FD", fd(intercept)), elem(0x00409225, "FD", fd(slope))))
  }
  enhanced <- function(third_units = "ml ") {
    per_frame <- c(item(rwvm(2, 0)), item(elem(0x00209157, "UL", ul(2))), item(rwvm(3, -1, third_units)))
    read_dicom(part10(c(elem(0x00280002, "US", us(1)), elem(0x00280004, "CS", "MONOCHROME2 "),
                        elem(0x00280008, "IS", "3 "), elem(0x00280010, "US", us(2)), elem(0x00280011, "US", us(2)),
                        elem(0x00280100, "US", us(16)), elem(0x00280101, "US", us(16)), elem(0x00280102, "US", us(15)),
                        elem(0x00280103, "US", us(0)),
                        sq(0x52009229, item(rwvm(10, 5))), sq(0x52009230, per_frame),
                        elem(0x7FE00010, "OW", us(1:12)))))
  }
  x <- enhanced()
  stored <- dicom_pixels(x)
  got <- dicom_real_world(x)
  expect_equal(got[1, , , 1], stored[1, , , 1] * 2)
  expect_equal(got[2, , , 1], stored[2, , , 1] * 10 + 5)
  expect_equal(got[3, , , 1], stored[3, , , 1] * 3 - 1)
  # one frame given alone names its own frame
  expect_equal(dicom_real_world(x, stored[3, , , 1], frame = 3), stored[3, , , 1] * 3 - 1, ignore_attr = mapping_attributes)
  expect_equal(dicom_real_world(x, frame = 2:3), got[2:3, , , , drop = FALSE], ignore_attr = mapping_attributes)
  expect_identical(attr(got, "units"), "ml")
  # frames in other units than the first: said once, the values still given
  expect_warning(mixed <- dicom_real_world(enhanced(third_units = "s ")), "different units \\(ml, s\\)",
                 class = "quarnel_warning")
  expect_equal(mixed, got, ignore_attr = mapping_attributes)
})

test_that("the corpus parametric map's mapping, in its shared functional groups, keeps its float values", {
  skip_if_no_corpus()
  x <- read_dicom(corpus_path("parametric_map_float.dcm"))
  stored <- dicom_pixels(x)
  got <- dicom_real_world(x)
  # the mapping is slope 1, intercept 0 over 0..1, and the values lie in 0..0.94
  expect_equal(as.vector(got), as.vector(stored * 1 + 0))
  expect_identical(attributes(got)[mapping_attributes],
                   list(units = "1", units_meaning = "no units", label = "1", explanation = "feature_001"))
})

test_that("mappings that can't be applied fail naming the file and what is wrong", {
  mr <- read_dicom(quarnel_example("MR_small_RLE.dcm"))
  cases <- list(
    list(x = mr, message = "has no mapping in its Real World Value Mapping Sequence \\(0040,9096\\) for frame 1"),
    list(x = with_mappings(mr, mapping_item(0L, 10L, 1, 0)), which = 2, message = "has 1 mapping, not 2,"),
    list(x = with_mappings(mr, mapping_item(10L, 14L, lut = c(1, 2))),
         message = "its LUT Data has 2 entries for the 5 values from 10 to 14"),
    list(x = with_mappings(mr, mapping_item(10L, 5L, 1, 0)), message = "Last Value Mapped \\(5\\) is below its First \\(10\\)"),
    list(x = with_mappings(mr, mapping_item(0L, 5L)), message = "neither LUT Data nor a Slope and Intercept")
  )
  for (case in cases) {
    expect_error(dicom_real_world(case$x, 1:3, which = case$which %||% 1), case$message, class = "quarnel_pixel_error")
  }
  expect_error(dicom_real_world(mr, 1:3, which = 0), "`which` must be", class = "quarnel_argument_error")
  expect_error(dicom_real_world(mr, "a"), "`values` must be a numeric array", class = "quarnel_argument_error")
})
