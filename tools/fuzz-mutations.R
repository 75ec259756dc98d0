# Mutations shared by the fuzzers in tools/ (fuzz-parser.R, fuzz-pixels.R):
# byte-level damage that knows nothing of the format, and the driver that
# applies a few weighted mutations in a row. Each fuzzer adds the mutations
# that know its format.

put <- function(x, at, bytes) {
  at <- at[at + length(bytes) <= length(x)]
  if (length(at)) x[at[1] + seq_along(bytes)] <- bytes
  x
}

pick <- function(v, k = 1) if (length(v) <= 1) v else sample(v, min(k, length(v)))

interesting_length <- function(x, width) {
  choices <- c(0, 1, 2, 3, 7, 8, 12, 255, 256, 65535, length(x), length(x) / 2, 2^width - 1, 2^width - 2,
               sample.int(min(2^width - 1, 1e6), 1))
  if (width == 16) choices <- choices[choices < 65536]
  floor(sample(choices, 1))
}

flip_bits <- function(x) {
  if (!length(x)) return(x)
  at <- sample.int(length(x), sample(1:16, 1), replace = TRUE)
  x[at] <- as.raw(bitwXor(as.integer(x[at]), 2L^sample(0:7, length(at), replace = TRUE)))
  x
}

# Anywhere, or (more often) within the last tenth, where the content is.
cut_short <- function(x) {
  n <- length(x)
  keep <- if (runif(1) < 0.3) sample(0:n, 1) else n - sample(0:(n %/% 10 + 1), 1)
  x[seq_len(max(keep, 0))]
}

splice_chunk <- function(x) {
  if (length(x) < 16) return(x)
  from <- sample.int(length(x) - 8, 1)
  chunk <- x[from:min(length(x), from + sample.int(512, 1))]
  at <- sample.int(length(x), 1)
  c(x[seq_len(at)], chunk, x[-seq_len(at)])
}

# One to three mutations drawn by weight from `mutations` (a named list of
# functions of the bytes), applied in turn. Returns the bytes and the names
# of what was applied, for the failure report.
mutate_with <- function(x, mutations, weights) {
  applied <- character()
  for (i in seq_len(sample(1:3, 1, prob = c(0.6, 0.3, 0.1)))) {
    name <- sample(names(mutations), 1, prob = weights)
    x <- mutations[[name]](x)
    applied <- c(applied, name)
  }
  list(bytes = x, applied = applied)
}

