# The shared corpus of real DICOM files with reference readings lives beside
# the checkout (../shared/corpus). Tests that use it skip when it is absent,
# so a user's checkout still passes; QUARNEL_CORPUS points elsewhere.
corpus_dir <- function() {
  candidates <- c(Sys.getenv("QUARNEL_CORPUS"),
                  test_path("..", "..", "..", "shared", "corpus"))
  found <- candidates[nzchar(candidates) & dir.exists(file.path(candidates, "files"))]
  if (length(found)) normalizePath(found[[1]]) else NULL
}

skip_if_no_corpus <- function() {
  skip_if(is.null(corpus_dir()), "the shared corpus is not beside this checkout")
  skip_if_not_installed("jsonlite")
}

corpus_files <- function() {
  sort(list.files(file.path(corpus_dir(), "files")))
}

corpus_path <- function(name) {
  file.path(corpus_dir(), "files", name)
}

corpus_bytes <- function(name) {
  path <- corpus_path(name)
  readBin(path, "raw", file.size(path))
}

# The reference reading of one file, as nested lists (no simplification, so
# that a one-element value stays a list like a longer one).
corpus_expected <- function(name) {
  jsonlite::fromJSON(file.path(corpus_dir(), "expected", paste0(name, ".json")),
                     simplifyVector = FALSE)
}
