# Streams past 2 GiB and 4 GiB, where 32-bit counts would go wrong. They
# need about 9 GB of memory and a few minutes, so they run only when asked:
#   QUARNEL_LARGE_TESTS=true Rscript tools/run-tests.R

skip_unless_large <- function() {
  skip_if_not(identical(Sys.getenv("QUARNEL_LARGE_TESTS"), "true"),
              "set QUARNEL_LARGE_TESTS=true to run the multi-gigabyte tests")
}

# The non-zero bytes of a bare data set of n bytes, as (offset, bytes)
# pieces: a first element, stray items of at most 2 GiB whose zero values
# the reader skips without copying, and `tail` at the very end.
padded_pieces <- function(n, tail) {
  first <- elem(0x00080016, "UI", "1.23")
  pieces <- list(list(at = 0, bytes = first))
  at <- length(first)
  while (at < n - length(tail)) {
    len <- min(n - length(tail) - at - 8, 2^31)
    pieces <- c(pieces, list(list(at = at, bytes = c(tag_bytes(0xFFFEE000), u32(len)))))
    at <- at + 8 + len
  }
  c(pieces, list(list(at = n - length(tail), bytes = tail)))
}

# Writes the pieces into x, content offset i going to x[position(i)].
place <- function(x, pieces, position = function(i) i + 1) {
  for (p in pieces) x[position(p$at + seq_along(p$bytes) - 1)] <- p$bytes
  x
}

test_that("the end-of-file error names offsets past 2 GiB exactly", {
  skip_unless_large()
  n <- 2^31 + 64
  # An OB header whose 32-bit length would start 2 bytes before the end.
  x <- place(raw(n), padded_pieces(n, c(tag_bytes(0x00091001), txt("OB"), raw(4))))
  expect_error(parse_bytes(x), sprintf("^Unexpected end of file at byte %.0f$", n - 2))
})

test_that("deflate_raw and the inflate path handle 4 GiB and more", {
  skip_unless_large()
  n <- 2^32 + 100
  last <- elem(0x00100010, "PN", "Last^Element")
  pieces <- padded_pieces(n, last)
  strays <- rep("Unexpected item tag in data set skipped", length(pieces) - 2)

  squeezed <- deflate_raw(place(raw(n), pieces))
  gc()
  got <- parse_bytes(part10(squeezed, ts = "1.2.840.10008.1.2.1.99"))
  expect_identical(value_of(got$dataset, "00100010"), "Last^Element")
  expect_identical(got$warnings, strays)
  rm(got, squeezed)
  gc()

  # A compressed part of more than 4 GiB: stored blocks (RFC 1951 §3.2.4:
  # a BFINAL/BTYPE byte, LEN, NLEN, then LEN bytes).
  prefix <- part10(ts = "1.2.840.10008.1.2.1.99")
  block <- 65535
  blocks <- ceiling(n / block)
  lens <- c(rep(block, blocks - 1), n - block * (blocks - 1))
  x <- raw(length(prefix) + n + 5 * blocks)
  x[seq_along(prefix)] <- prefix
  starts <- length(prefix) + (seq_len(blocks) - 1) * (block + 5) + 1
  x[starts] <- as.raw(c(rep(0, blocks - 1), 1))
  x[starts + 1] <- as.raw(lens %% 256)
  x[starts + 2] <- as.raw(lens %/% 256)
  x[starts + 3] <- as.raw(255 - lens %% 256)
  x[starts + 4] <- as.raw(255 - lens %/% 256)
  x <- place(x, pieces, function(i) starts[i %/% block + 1] + 5 + i %% block)
  expect_gt(length(x) - length(prefix), 2^32)
  got <- parse_bytes(x)
  expect_identical(value_of(got$dataset, "00100010"), "Last^Element")
  expect_identical(got$warnings, strays)
})
