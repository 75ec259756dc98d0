test_that("the library registers its routines under the package prefix, and nothing else", {
  routines <- getDLLRegisteredRoutines("quarnel")$.Call
  expected <- c(dict_lookup_tags = 1L, dict_keyword_to_tag = 1L, dict_table = 0L,
                parse_dicom_raw = 3L, deflate_raw = 1L, decode_native = 14L, decode_ybr422 = 4L,
                ybr_to_rgb_array = 1L, decode_jpeg_frames = 8L, decode_rle_frames = 8L,
                fragment_starts_soi = 1L)
  counts <- vapply(routines, function(r) r$numParameters, 0L)
  names(counts) <- names(routines)
  expect_identical(counts[paste0("_quarnel_", names(expected))],
                   setNames(unname(expected), paste0("_quarnel_", names(expected))))
  expect_true(all(startsWith(names(routines), "_quarnel_")))
  dll <- getLoadedDLLs()[["quarnel"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
})

test_that("arguments are converted as Rcpp converts them, or refused with its message", {
  lookup <- function(x) .Call("_quarnel_dict_lookup_tags", x, PACKAGE = "quarnel")
  keyword_tag <- function(x) .Call("_quarnel_dict_keyword_to_tag", x, PACKAGE = "quarnel")
  # integers, logicals and raw bytes are coerced to doubles
  expect_identical(lookup(1048592L)$name, "Patient's Name")
  expect_identical(lookup(as.raw(0))$name, "Command Group Length")
  expect_identical(lookup(NA)$name, NA_character_)
  # numbers become character through as.character, so they simply miss
  expect_identical(keyword_tag(1), NA_real_)
  expect_identical(keyword_tag(as.name("Rows")), 2621456)
  expect_error(lookup(NULL), "Not compatible with requested type: [type=NULL; target=double].",
               fixed = TRUE)
  expect_error(lookup("00100010"),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
  expect_error(keyword_tag(list("Rows")), "Not compatible with STRSXP: [type=list].", fixed = TRUE)
  expect_error(.Call("_quarnel_dict_table", 1, PACKAGE = "quarnel"), "expecting 0")
})

test_that("errors from C++ reach R as conditions of the exception's class", {
  err <- tryCatch(.Call("_quarnel_dict_lookup_tags", NULL, PACKAGE = "quarnel"),
                  error = identity)
  cls <- class(err)
  expect_identical(cls[1], "Rcpp::not_compatible")
  expect_identical(tail(cls, 2), c("error", "condition"))
  expect_true("call" %in% names(err))
})
