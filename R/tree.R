# One walk over a data set and its nested items gives the rows that the
# printing methods, dicom_tree() and as.data.frame() show: one row per
# element and, for the listings, one per sequence item.

# Rows of `dataset`, nested items included, in file order (each
# sequence's items and their elements right after the sequence), as a list
# of columns:
#   kind    "element" or "item"
#   depth   0 for the top level, +1 inside each item
#   path    tags and item numbers from the top, "00081140/1/00081150"
#   tag     the element's tag number (NA for item rows)
#   vr      the element's VR ("" for item rows)
#   value   the value as text (the item number for item rows)
#   object  the value as stored (NULL for item rows)
#   type    typeof() the value
# At most `limit` rows are made, so that printing a large tree is quick;
# `items = FALSE` leaves the item rows out.
#
# The tree is read one nesting level at a time, all data sets of a level at
# once, so the number of R calls grows with the depth of the tree, not with
# its elements. Each level's rows are then put in file order from the sizes
# of their subtrees.
walk_elements <- function(dataset, limit = Inf, items = TRUE, max_depth = Inf) {
  blocks <- list()
  datasets <- list(dataset)
  prefix <- ""
  parent <- 0L        # the row each data set's elements hang under (0: none)
  parent_lowest <- 0  # the lowest position that row can have in file order
  rows_before <- 0L
  depth <- 0L
  while (length(datasets)) {
    level <- level_fields(datasets)
    owner <- level$owner
    path <- paste0(prefix[owner], level$names)
    under <- parent[owner]
    lowest <- parent_lowest[owner] + within_group_index(under)
    kept <- which(lowest <= limit)
    values <- level$values[kept]
    type <- vapply(values, typeof, "")
    block <- list(kind = rep.int("element", length(kept)), depth = rep.int(depth, length(kept)),
                  path = path[kept], tag = level$tags[kept], vr = level$vrs[kept],
                  value = value_texts(values, level$vrs[kept], type), object = values, type = type, parent = under[kept])
    blocks[[length(blocks) + 1L]] <- block
    rows <- rows_before + seq_along(kept)
    rows_before <- rows_before + length(kept)
    if (depth >= max_depth) break

    sequences <- which(block$vr == "SQ" & type == "list")
    # Unclassed, as in item_counts().
    all_items <- lapply(values[sequences], unclass)
    counts <- lengths(all_items)
    if (items && is.finite(limit)) {
      counts <- pmax(pmin(counts, limit - lowest[kept][sequences]), 0)
      all_items <- Map(`[`, all_items, lapply(counts, seq_len))
    }
    sequences <- sequences[counts > 0]
    counts <- counts[counts > 0]
    item_numbers <- sequence(counts)
    item_path <- paste0(rep.int(block$path[sequences], counts), "/", item_numbers)
    datasets <- unlist(all_items, recursive = FALSE, use.names = FALSE)
    prefix <- paste0(item_path, "/")
    depth <- depth + 1L
    parent <- rep.int(rows[sequences], counts)
    parent_lowest <- rep.int(lowest[kept][sequences], counts)
    if (items && length(item_path)) {
      blocks[[length(blocks) + 1L]] <- list(
        kind = rep.int("item", length(item_path)), depth = rep.int(depth, length(item_path)),
        path = item_path, tag = rep.int(NA_real_, length(item_path)), vr = rep.int("", length(item_path)),
        value = as.character(item_numbers), object = vector("list", length(item_path)),
        type = rep.int("NULL", length(item_path)), parent = parent)
      parent_lowest <- parent_lowest + item_numbers
      parent <- rows_before + seq_along(item_path)
      rows_before <- rows_before + length(item_path)
    }
  }
  # The empty columns give each column its type when there are no rows.
  empty <- list(kind = character(), depth = integer(), path = character(), tag = numeric(),
                vr = character(), value = character(), object = list(), type = character(),
                parent = integer())
  columns <- Map(function(column, name) {
    c(column, unlist(lapply(blocks, .subset2, name), recursive = FALSE, use.names = FALSE))
  }, empty, names(empty))
  order <- file_order(columns$parent, lengths(lapply(blocks, .subset2, "parent")))
  if (length(order) > limit) order <- order[seq_len(limit)]
  columns$parent <- NULL
  lapply(columns, `[`, order)
}

# The rows of a tree in file order. Rows come in blocks (one per nesting
# level and kind); a row's parent is in an earlier block, and the children
# of each parent are consecutive and in order. A row's place is its
# parent's place, plus one, plus the sizes of the subtrees of its elder
# siblings.
file_order <- function(parent, block_sizes) {
  n <- length(parent)
  block <- rep.int(seq_along(block_sizes), block_sizes)
  size <- rep.int(1, n)
  for (b in rev(seq_along(block_sizes))[-length(block_sizes)]) {
    rows <- which(block == b)
    sums <- rowsum(size[rows], parent[rows], reorder = FALSE)
    at <- as.integer(rownames(sums))
    size[at] <- size[at] + sums[, 1]
  }
  place <- numeric(n)
  for (b in seq_along(block_sizes)) {
    rows <- which(block == b)
    up <- parent[rows]
    elder <- cumsum(size[rows]) - size[rows]
    elder <- elder - elder[match(up, up)]
    place[rows] <- c(0, place)[up + 1L] + 1 + elder
  }
  order(place)
}

# 0, 1, 2, ... within each run of equal values, plus one.
within_group_index <- function(group) {
  seq_along(group) - match(group, group) + 1L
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
  ends <- cumsum(sizes)
  out <- x[ends]
  for (k in which(sizes > 1L)) out[k] <- paste(x[(ends[k] - sizes[k] + 1L):ends[k]], collapse = "\\")
  out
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
  # formatC() costs a lot per call; only large counts need its commas.
  large <- n >= 1000
  number[large] <- formatC(as.double(n[large]), format = "f", digits = 0, big.mark = ",")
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
