# map_files(): the many-file engine under every scan.

test_that("map_files() keeps the order and each file's error, whatever the chunk size", {
  paths <- c("a", "bad", "c", "d", "bad2")
  work <- function(path, suffix) {
    if (startsWith(path, "bad")) stop("no good: ", path)
    paste0(path, suffix)
  }
  for (chunk_size in c(1, 2, 5, 100)) {
    results <- map_files(paths, work, suffix = "!", chunk_size = chunk_size)
    expect_length(results, 5)
    expect_identical(results[c(1, 3, 4)], list("a!", "c!", "d!"))
    failed <- results[c(2, 5)]
    expect_true(all(vapply(failed, inherits, TRUE, "error")))
    expect_identical(vapply(failed, `[[`, "", "path"), c("bad", "bad2"))
    expect_identical(conditionMessage(failed[[2]]), "no good: bad2")
  }
  expect_identical(map_files(character(), work), list())
})

test_that("map_files() reports progress per chunk, silently unless asked", {
  # progressr signals nothing outside interactive sessions unless enabled.
  withr::local_options(progressr.enable = TRUE)
  steps <- 0
  withCallingHandlers(
    map_files(as.character(1:7), identity, chunk_size = 3),
    progression = function(p) if (p$type == "update") steps <<- steps + p$amount
  )
  expect_equal(steps, 7)
  expect_silent(map_files(as.character(1:7), identity, chunk_size = 3))
})

test_that("map_files() checks its arguments", {
  expect_error(map_files(1:3, identity), class = "quarnel_argument_error")
  expect_error(map_files("a", "identity"), class = "quarnel_argument_error")
  expect_error(map_files("a", identity, chunk_size = 0), class = "quarnel_argument_error")
})

test_that("map_files() gives the same results in background sessions", {
  skip_on_cran()
  skip_if_not_installed("future")
  work <- function(path) if (path == "x") stop("bad file") else nchar(path)
  paths <- c("one", "x", "three", "four", "x", "six")
  local <- map_files(paths, work, chunk_size = 2)
  oplan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oplan), add = TRUE)
  remote <- map_files(paths, work, chunk_size = 2)
  expect_identical(lapply(remote, function(r) if (inherits(r, "error")) conditionMessage(r) else r),
                   lapply(local, function(r) if (inherits(r, "error")) conditionMessage(r) else r))
})
