# One walk over a data set and its nested items gives the rows that the
# printing methods, dicom_tree() and as.data.frame() show: one row per
# element and, for the listings, one per sequence item.

# Rows of `dataset`, nested items included, in file order (each
# sequence's items and their elements right after the sequence), as a list
# of columns:
#   kind    "element" or "item"
#   depth   0 for the top level, +1 inside each item
#   path    tags and item numbers from the top, "00081140/1/00081150"
#   name    the element's name in its data set, its tag as "00081150"
#           ("" for item rows)
#   tag     the element's tag number (NA for item rows)
#   vr      the element's VR ("" for item rows)
#   value   the value as text (the item number for item rows)
#   object  the value as stored (NULL for item rows)
#   type    typeof() the value
# At most `limit` rows are made, so that printing a large tree is quick;
# `items = FALSE` leaves the item rows out.
#
# The walk and most texts are made in C++ (src/tree_rows.cpp); the texts
# that need R's number formatting or a description are made here, on whole
# vectors.
walk_elements <- function(dataset, limit = Inf, items = TRUE, max_depth = Inf) {
  rows <- tree_rows(dataset = dataset, limit = limit, items = items, max_depth = max_depth)
  todo <- rows$todo
  rows$todo <- NULL
  if (length(todo)) rows$value[todo] <- value_texts(rows$object[todo], rows$vr[todo], rows$type[todo])
  rows
}

# The elements of several data sets (a plain list of dicom_dataset) as
# vectors: their tag names ("00100010"), tag numbers, VRs and values, and
# which data set each comes from.
level_fields <- function(datasets) {
  # Reading names with attr() also gives the counts without dispatching
  # length() on each data set.
  names_of <- lapply(datasets, attr, "names")
  elements <- unlist(datasets, recursive = FALSE, use.names = FALSE)
  fields <- element_fields(elements, tags = TRUE)
  fields$names <- unlist(names_of, use.names = FALSE) %||% character()
  fields$owner <- rep.int(seq_along(datasets), lengths(names_of))
  fields
}

# The item counts of values of SQ elements (sequences, or NULL when empty).
item_counts <- function(values) {
  # unclass first: length() dispatched on each classed sequence would cost
  # more than everything else done per sequence.
  lengths(lapply(values, unclass))
}

element_tag <- function(element) {
  .subset2(element, "group") * 65536 + .subset2(element, "element")
}

# Values as one line of text each: multiple values joined with backslashes
# as DICOM writes them; binary data, sequences and fragments described.
value_texts <- function(values, vrs, type = vapply(values, typeof, "")) {
  out <- character(length(values))
  n <- lengths(values)
  for (kind in c("character", "double", "integer")) {
    at <- which(type == kind & n > 0L)
    if (!length(at)) next
    flat <- unlist(values[at], use.names = FALSE)
    flat <- if (kind == "character") enc2utf8(flat) else if (kind == "double") format_numbers(flat) else as.character(flat)
    out[at] <- collapse_runs(flat, n[at])
  }
  bytes <- type == "raw"
  out[bytes] <- count_text(n[bytes], "byte")
  sequences <- which(type == "list" & vrs == "SQ")
  out[sequences] <- count_text(item_counts(values[sequences]), "item")
  for (k in which(type == "list" & vrs != "SQ")) out[k] <- described_value(values[[k]])
  out
}

value_text <- function(value) value_texts(list(value), if (inherits(value, "dicom_sequence")) "SQ" else "")

# Consecutive runs of `sizes` (each at least 1) of `x` joined with
# backslashes.
collapse_runs <- function(x, sizes) {
  if (all(sizes == 1L)) return(x)
  join_runs(x = x, sizes = sizes)
}

# Encapsulated fragments and pixel data left on disk.
described_value <- function(value) {
  if (inherits(value, "dicom_deferred")) return(as.character(value))
  if (inherits(value, "dicom_encapsulated")) {
    fragments <- .subset2(value, "fragments")
    return(sprintf("<encapsulated: %s, %s>", count_text(length(fragments), "fragment", brackets = FALSE),
                   count_text(sum(lengths(fragments)), "byte", brackets = FALSE)))
  }
  count_text(length(value), "value")
}

format_numbers <- function(x) {
  out <- as.character(x)
  whole <- !is.na(x) & is.finite(x) & x == trunc(x) & abs(x) < 1e15
  out[whole] <- sprintf("%.0f", x[whole])
  out
}

count_text <- function(n, what, brackets = TRUE) {
  number <- sprintf("%.0f", n)
  # formatC() costs a lot per call, even on no numbers; only large counts
  # need its commas.
  large <- n >= 1000
  if (any(large)) number[large] <- formatC(as.double(n[large]), format = "f", digits = 0, big.mark = ",")
  text <- sprintf("%s %s%s", number, what, ifelse(n == 1, "", "s"))
  if (brackets) paste0("<", text, ">") else text
}

# Keyword of each tag, or the dictionary's name where there is none
# ("Private Creator", "Private tag data", "Unknown").
tag_labels <- function(tags) {
  info <- dict_lookup_tags(tags = tags)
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
