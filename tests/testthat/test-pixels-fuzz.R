# A short seeded run of the pixel decoders' mutation fuzzer in tools/ (the
# long runs, under the sanitizers, are described there). Every input must
# decode to an array of the attributes' size or fail with a decoder's error.

test_that("mutated codestreams and forged attributes decode or fail cleanly", {
  script <- test_path("..", "..", "tools", "fuzz-pixels.R")
  skip_if_not(file.exists(script), "tools/fuzz-pixels.R is not in this checkout")
  source(test_path("..", "..", "tools", "fuzz-mutations.R"), local = environment())
  source(script, local = environment())
  # Codecs whose seeds are all in the corpus run only where it is.
  reports <- fuzz_pixels(150, seed = 20240612, codecs = names(pixel_codecs),
                         corpus_dir = corpus_dir(), fixtures_dir = test_path("fixtures"))
  for (name in names(reports)) {
    r <- reports[[name]]
    expect_identical(length(r$failures), 0L,
                     label = paste(name, paste(capture.output(str(r$failures)), collapse = "\n")))
    # Both paths are reached: some inputs decode, some fail, and enough get
    # past the header checks into the decoding loop (JPEG-LS rarely decodes
    # damaged coded data to the end, but it decodes it until the damage).
    expect_gt(r$outcomes[["decoded"]], 0, label = name)
    expect_gt(r$reached_decoding, 10, label = name)
    expect_gt(sum(startsWith(names(r$outcomes), "error:")), 0, label = name)
  }
})
