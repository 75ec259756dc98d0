# One walk over a data set and its nested items gives the rows that the
# printing methods, dicom_tree() and as.data.frame() show: one row per
# element and, for the listings, one per sequence item.

# Rows of `dataset`, nested items included, as a list of columns:
#   kind   "element" or "item"
#   depth  0 for the top level, +1 inside each item
#   path   tags and item numbers from the top, "00081140/1/00081150"
#   tag    the element's tag number (NA for item rows)
#   vr     the element's VR ("" for item rows)
#   value  the value as text (the item number for item rows)
# At most `limit` rows are made, so that printing a large tree is quick;
# `items = FALSE` leaves the item rows out.
walk_elements <- function(dataset, limit = Inf, items = TRUE, max_depth = Inf) {
  rows <- list()
  add <- function(kind, depth, path, tag, vr, value) {
    if (length(rows) >= limit) return(FALSE)
    rows[[length(rows) + 1L]] <<- list(kind, depth, path, tag, vr, value)
    TRUE
  }
  visit <- function(ds, depth, prefix) {
    for (k in seq_along(ds)) {
      el <- .subset2(ds, k)
      tag <- element_tag(el)
      path <- paste0(prefix, format_tag(tag))
      value <- .subset2(el, "value")
      if (!add("element", depth, path, tag, .subset2(el, "vr"), value_text(value))) return(FALSE)
      if (inherits(value, "dicom_sequence") && depth < max_depth) {
        for (j in seq_along(value)) {
          item_path <- paste0(path, "/", j)
          if (items && !add("item", depth + 1L, item_path, NA_real_, "", as.character(j))) return(FALSE)
          if (!visit(.subset2(value, j), depth + 1L, paste0(item_path, "/"))) return(FALSE)
        }
      }
    }
    TRUE
  }
  visit(dataset, 0L, "")
  # The empty columns give each column its type when there are no rows.
  empty <- list(kind = character(), depth = integer(), path = character(),
                tag = numeric(), vr = character(), value = character())
  Map(function(column, k) c(column, unlist(lapply(rows, .subset2, k), use.names = FALSE)),
      empty, seq_along(empty))
}

element_tag <- function(element) {
  .subset2(element, "group") * 65536 + .subset2(element, "element")
}

# A value as one line of text: multiple values joined with backslashes as
# DICOM writes them; binary data, sequences and fragments described.
value_text <- function(value) {
  if (is.null(value)) return("")
  if (inherits(value, "dicom_sequence")) return(count_text(length(value), "item"))
  if (inherits(value, "dicom_encapsulated")) {
    fragments <- .subset2(value, "fragments")
    bytes <- sum(lengths(fragments))
    return(sprintf("<encapsulated: %s, %s>", count_text(length(fragments), "fragment", brackets = FALSE),
                   count_text(bytes, "byte", brackets = FALSE)))
  }
  if (is.raw(value)) return(count_text(length(value), "byte"))
  if (is.double(value)) value <- format_numbers(value)
  paste(enc2utf8(as.character(value)), collapse = "\\")
}

format_numbers <- function(x) {
  out <- as.character(x)
  whole <- !is.na(x) & is.finite(x) & x == trunc(x) & abs(x) < 1e15
  out[whole] <- sprintf("%.0f", x[whole])
  out
}

count_text <- function(n, what, brackets = TRUE) {
  text <- sprintf("%s %s%s", format(n, big.mark = ",", scientific = FALSE), what, if (n == 1) "" else "s")
  if (brackets) paste0("<", text, ">") else text
}

# Keyword of each tag, or the dictionary's name where there is none
# ("Private Creator", "Private tag data", "Unknown").
tag_labels <- function(tags) {
  info <- dict_lookup_tags(tags)
  label <- info$keyword
  no_keyword <- !is.na(label) & label == ""
  label[no_keyword] <- info$name[no_keyword]
  label[is.na(label)] <- ""
  label
}

# "(0010,0010)" for the listings.
format_tag_parens <- function(tags) {
  hex <- format_tag(tags)
  paste0("(", substr(hex, 1, 4), ",", substr(hex, 5, 8), ")")
}

# The lines of a listing of `rows` (from walk_elements), fitted to `width`.
format_rows <- function(rows, width = getOption("width")) {
  if (!length(rows$kind)) return(character())
  # Items sit one step in from their sequence, their elements two.
  is_item <- rows$kind == "item"
  indent <- strrep("  ", 2L * rows$depth - is_item)
  labels <- tag_labels(rows$tag)
  label_width <- min(max(nchar(labels[!is_item], type = "width"), 0L), 32L)
  head <- paste0(indent, format_tag_parens(rows$tag), " ",
                 formatC(truncate_text(labels, label_width), width = -label_width), " ",
                 formatC(rows$vr, width = -2))
  lines <- paste0(head, " ", truncate_text(rows$value, pmax(width - nchar(head, type = "width") - 1L, 10L)))
  lines[is_item] <- paste0(indent[is_item], "Item ", rows$value[is_item])
  sub(" +$", "", lines)
}

truncate_text <- function(text, width) {
  width <- rep_len(width, length(text))
  long <- nchar(text, type = "width") > width
  text[long] <- paste0(substr(text[long], 1, width[long] - 3L), "...")
  text
}
