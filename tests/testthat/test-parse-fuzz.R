# A short seeded run of the mutation fuzzer in tools/ (the long runs, under
# the sanitizers, are described there). Every mutated input must give a
# well-formed result or one of the parser's own errors.

test_that("mutated streams give results or the parser's own errors", {
  script <- test_path("..", "..", "tools", "fuzz-parser.R")
  skip_if_not(file.exists(script), "tools/fuzz-parser.R is not in this checkout")
  source(test_path("..", "..", "tools", "fuzz-mutations.R"), local = environment())
  source(script, local = environment())
  corpus <- if (is.null(corpus_dir())) list() else corpus_seeds(corpus_dir())
  report <- fuzz_parser(300, seed = 20240611, corpus = corpus)
  expect_identical(report$parses, 1200L)
  expect_identical(length(report$failures), 0L, label = paste(capture.output(str(report$failures)), collapse = "\n"))
  # The run reaches results and several kinds of error, not one path only.
  expect_gt(report$outcomes[["result"]], 600)
  expect_gte(sum(startsWith(names(report$outcomes), "error:")), 3)
})
