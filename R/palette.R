# Palette colour (PS3.3 C.7.6.3.1.5 and C.7.9): each stored value of a
# PALETTE COLOR image is an index into red, green and blue tables (and
# optionally alpha), given whole or as segments.

palette_channels <- c(red = "Red", green = "Green", blue = "Blue", alpha = "Alpha")

# The palette of a file: one table per channel (entry values as doubles),
# the stored value mapped to the first entry, and the bits of an entry.
# Descriptor quirks: 0 entries means 65536; the first mapped value is read
# as US but may be negative for signed data; and the data's own length
# decides whether entries are 8-bit bytes or 16-bit words, whatever the
# descriptor's bits say.
palette_tables <- function(x) {
  descriptor <- x[["RedPaletteColorLookupTableDescriptor"]]
  if (!is.numeric(descriptor) || length(descriptor) < 3 || anyNA(descriptor[1:3])) {
    stop_quarnel(sprintf("%s has no usable Red Palette Color Lookup Table Descriptor (0028,1101).",
                         .subset2(x, "source")), "quarnel_pixel_error")
  }
  entries <- if (descriptor[[1]] == 0) 65536 else descriptor[[1]]
  bits <- descriptor[[3]]
  little_endian <- isTRUE(.subset2(x, "little_endian"))
  tables <- lapply(palette_channels, function(channel) {
    whole <- x[[sprintf("%sPaletteColorLookupTableData", channel)]]
    if (!is.null(whole) && length(whole)) return(lut_words(whole, entries, little_endian))
    segmented <- x[[sprintf("Segmented%sPaletteColorLookupTableData", channel)]]
    if (!is.null(segmented) && length(segmented)) {
      return(expand_segments(segment_words(segmented, bits, little_endian), bits, x, channel))
    }
    NULL
  })
  tables <- tables[!vapply(tables, is.null, NA)]
  if (!all(c("red", "green", "blue") %in% names(tables))) {
    stop_quarnel(sprintf("%s lacks the palette data of its %s channel: no Palette Color Lookup Table Data, whole or segmented.",
                         .subset2(x, "source"),
                         setdiff(c("red", "green", "blue"), names(tables))[1]), "quarnel_pixel_error")
  }
  sizes <- lengths(tables)
  if (any(sizes != sizes[1])) {
    stop_quarnel(sprintf("The palette of %s has channels of different lengths (%s entries).",
                         .subset2(x, "source"), paste(sizes, collapse = ", ")), "quarnel_pixel_error")
  }
  list(tables = tables, first = descriptor_first(x, descriptor[[2]]), bits = bits)
}

# Segmented data holds items of the entry size: bytes for 8-bit entries,
# 16-bit words in the file's byte order for 16-bit ones.
segment_words <- function(data, bits, little_endian) {
  if (!is.raw(data)) return(as.double(data))
  if (bits == 8) return(as.double(as.integer(data)))
  readBin(data, "integer", n = length(data) %/% 2, size = 2, signed = FALSE,
          endian = if (little_endian) "little" else "big")
}

max_indirect_depth <- 16

# Expands segmented palette data (PS3.3 C.7.9.2): discrete segments (opcode
# 0) list their entries; linear segments (1) run from the previous entry to
# their value; indirect segments (2) repeat `count` segments found at an
# offset, given in entries as the low word then the high word (two words,
# or four bytes for 8-bit data). `limit` stops after that many segments;
# `depth` counts indirect segments within indirect segments, so that a
# segment pointing back at itself ends in an error.
expand_segments <- function(data, bits, x, channel, from = 1, limit = Inf, previous = NULL, depth = 0) {
  bad <- function(why) {
    stop_quarnel(sprintf("The segmented %s palette of %s can't be expanded: %s.", tolower(channel),
                         .subset2(x, "source"), why), "quarnel_pixel_error")
  }
  if (depth > max_indirect_depth) bad("indirect segments nest too deep, or point back at themselves")
  eight_bit <- bits == 8
  out <- list()
  last <- previous
  at <- from
  done <- 0
  # A lone trailing item is padding to an even length.
  while (at + 1 <= length(data) && done < limit) {
    opcode <- data[at]
    count <- data[at + 1]
    at <- at + 2
    piece <- switch(as.character(opcode),
      "0" = {
        if (at + count - 1 > length(data)) bad("a discrete segment runs past the data")
        values <- data[seq_len(count) + at - 1]
        at <- at + count
        values
      },
      "1" = {
        if (is.null(last)) bad("a linear segment comes first")
        if (at > length(data)) bad("a linear segment has no end value")
        end <- data[at]
        at <- at + 1
        if (count == 0) numeric() else round(seq(last + (end - last) / count, end, length.out = count))
      },
      "2" = {
        if (is.null(last)) bad("an indirect segment comes first")
        width <- if (eight_bit) 4 else 2
        if (at + width - 1 > length(data)) bad("an indirect segment's offset is cut short")
        words <- data[at:(at + width - 1)]
        offset <- if (eight_bit) (words[4] * 256 + words[3]) * 65536 + words[2] * 256 + words[1]
                  else words[2] * 65536 + words[1]
        at <- at + width
        expand_segments(data, bits, x, channel, from = offset + 1, limit = count, previous = last, depth = depth + 1)
      },
      bad(sprintf("unknown segment type %d", opcode))
    )
    out[[length(out) + 1]] <- piece
    if (length(piece)) last <- piece[length(piece)]
    done <- done + 1
  }
  as.double(unlist(out))
}

# The stored values of a PALETTE COLOR image (frames, rows, columns, 1) as
# RGB (or RGBA) entries (frames, rows, columns, 3 or 4), integers. Indices
# below the first mapped value take the first entry, past the end the last.
palette_pixels <- function(x, values, raw, palette = palette_tables(x)) {
  if (raw) stop_argument("`raw = TRUE` can't be used with `palette = TRUE`: palette entries may be 16-bit.")
  at <- palette_index(as.vector(values), palette) + 1
  result <- array(as.integer(unlist(lapply(palette$tables, function(table) table[at]), use.names = FALSE)),
                  c(dim(values)[1:3], length(palette$tables)))
  attr(result, "photometric_interpretation") <- "RGB"
  result
}

# The largest entry of a palette (from palette_tables()): what full
# intensity is. 8-bit entries in 16-bit words keep their declared 8 bits.
palette_top <- function(palette) {
  lut_top(new_lut(unlist(palette$tables[c("red", "green", "blue")]), palette$first, palette$bits))
}

# The colour of each entry of a palette, in entry order.
palette_colours <- function(palette) {
  grDevices::rgb(palette$tables$red, palette$tables$green, palette$tables$blue, maxColorValue = palette_top(palette))
}

# Stored values as palette entries counted from 0: below the first mapped
# value the first entry, past the end the last.
palette_index <- function(values, palette) {
  pmin(pmax(values - palette$first, 0), length(palette$tables[[1]]) - 1)
}
