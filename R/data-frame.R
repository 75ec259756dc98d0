#' A DICOM data set as a data frame
#'
#' One row per element, in file order, with the elements of sequence items
#' right after their sequence.
#'
#' @param x An object read by [read_dicom()].
#' @param row.names,optional Not used.
#' @param nested If `FALSE`, only the elements of the top level.
#' @param meta If `TRUE`, the file meta information elements come first.
#' @param ... Not used.
#' @return A data frame with the columns `path` (tags and item numbers from
#'   the top level, as in `"00081140/1/00081150"`), `depth` (0 at the top
#'   level), `tag` (eight hexadecimal digits), `keyword`, `name`, `vr` and
#'   `value` (the value as text; multiple values joined with backslashes,
#'   binary data, sequences and fragments described).
#' @export
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' df <- as.data.frame(x)
#' head(df)
#' df[df$depth > 0, c("path", "keyword", "value")]
as.data.frame.dicom <- function(x, row.names = NULL, optional = FALSE, ..., nested = TRUE, meta = FALSE) {
  max_depth <- if (nested) Inf else 0
  parts <- list(walk_elements(.subset2(x, "dataset"), items = FALSE, max_depth = max_depth))
  if (meta) parts <- c(list(walk_elements(.subset2(x, "meta"), items = FALSE)), parts)
  rows <- lapply(names(parts[[1]]), function(col) unlist(lapply(parts, .subset2, col), use.names = FALSE))
  names(rows) <- names(parts[[1]])
  info <- dict_lookup_tags(rows$tag)
  data.frame(path = rows$path, depth = rows$depth, tag = format_tag(rows$tag),
             keyword = info$keyword, name = info$name, vr = rows$vr, value = rows$value,
             stringsAsFactors = FALSE)
}
