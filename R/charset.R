# Text values of a parsed data set decoded into UTF-8 by Specific Character
# Set (0008,0005), PS3.5 §6.1.
#
# The parser returns each text value as its stored bytes, already split at
# backslash (5CH) and trimmed per VR, marked UTF-8 under "ISO_IR 192" and
# Latin-1 under every other character set; 7-bit ISO 2022 text comes back
# unmarked with its escape sequences. Here the values of the VRs that the
# character set governs are decoded for real: single-byte and multi-byte
# sets through iconv, ISO 2022 code extensions (PS3.5 §6.1.2.5) by our own
# escape-sequence reader that hands each run of one coded character set to
# iconv. Bytes that cannot be decoded are kept as "<xx>" escapes, in the
# form iconv's sub = "byte" writes, and named in a problem text.

# PS3.5 §6.1.2.2: Specific Character Set extends or replaces the default
# repertoire for these VRs only; AE, CS, DA, UI and the rest keep it.
charset_vrs <- c("SH", "LO", "UC", "ST", "LT", "UT", "PN")

# Text VRs of the default repertoire (PS3.5 §6.1.2.2). The parser marks
# their values UTF-8 under "ISO_IR 192" whatever the bytes; those holding
# invalid UTF-8 are escaped like undecodable text.
default_repertoire_vrs <- c("AE", "AS", "CS", "DA", "DS", "DT", "IS", "TM", "UI", "UR")

# VRs whose values the parser splits at 5CH. In GBK, GB18030 and the
# multi-byte ISO 2022 sets a 5CH byte can be half of a character, so values
# of these VRs are joined again before decoding and split after it.
multi_valued_vrs <- c("SH", "LO", "UC", "PN")

# The coded character sets of ISO 2022 code extensions, by ISO-IR number
# (PS3.3 C.12.1.1.2, Tables C.12-3 and C.12-4): the escape sequence that
# designates the set (as hex bytes), the code element it goes to, bytes per
# character, and the iconv encoding that decodes it after `iconv_bytes()`.
# The 96-character sets are also the single-byte sets used without code
# extensions ("ISO_IR 100" and so on). "none" stands for an empty G1 and for
# an escape sequence we do not know: its bytes never decode.
iso2022_sets <- list(
  ir = c("6", "14", "13", "87", "159", "149", "58",
         "100", "101", "109", "110", "144", "127", "126", "138", "148",
         "203", "166", "none"),
  escape = c("1b2842", "1b284a", "1b2949", "1b2442", "1b242844", "1b242943",
             "1b242941", "1b2d41", "1b2d42", "1b2d43", "1b2d44", "1b2d4c",
             "1b2d47", "1b2d46", "1b2d48", "1b2d4d", "1b2d62", "1b2d54", NA),
  element = c("G0", "G0", "G1", "G0", "G0", "G1", "G1", rep("G1", 11), "G1"),
  width = c(1L, 1L, 1L, 2L, 2L, 2L, 2L, rep(1L, 11), 1L),
  encoding = c("ASCII", "ASCII", "EUC-JP", "EUC-JP", "EUC-JP", "EUC-KR",
               "GB2312", "ISO-8859-1", "ISO-8859-2", "ISO-8859-3",
               "ISO-8859-4", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7",
               "ISO-8859-8", "ISO-8859-9", "ISO-8859-15", "TIS-620", NA)
)

# Converts every text value of `dataset` (a `dicom_dataset`) whose VR the
# character set governs into UTF-8, walking sequence items, where an item's
# own (0008,0005) overrides the one it inherits. Returns list(dataset =
# the converted data set, problems = character vector of problem texts,
# each once).
dataset_to_utf8 <- function(dataset) {
  if (dataset_text_is_plain(dataset = dataset) || !text_needs_decoding(list(dataset)))
    return(list(dataset = dataset, problems = character()))
  decoded <- decode_level(list(dataset), list(cached_charset_plan(NULL)))
  list(dataset = decoded$datasets[[1L]], problems = unique(decoded$problems))
}

# Whether any governed text in these data sets or their items could change
# (see `strings_needing_decoding()`). Reads the tree one nesting level at a
# time, all data sets of a level at once, so that the number of R calls
# grows with the depth of the tree, not with its elements or items.
text_needs_decoding <- function(datasets) {
  while (length(datasets)) {
    elements <- unlist(datasets, recursive = FALSE, use.names = FALSE)
    fields <- element_fields(elements)
    strings <- unlist(fields$values[fields$vrs %in% charset_vrs], use.names = FALSE)
    if (is.character(strings) && any(strings_needing_decoding(strings))) return(TRUE)
    plain <- unlist(fields$values[fields$vrs %in% default_repertoire_vrs], use.names = FALSE)
    if (is.character(plain) && any(invalid_utf8(plain))) return(TRUE)
    datasets <- unlist(fields$values[fields$vrs == "SQ"], recursive = FALSE, use.names = FALSE)
  }
  FALSE
}

# Decodes one nesting level: all `datasets` (a plain list, each read under
# its entry of `plans` unless it has its own (0008,0005)) at once, text
# values batched per character set, then all items of their sequences as
# the next level. Returns the data sets (rebuilt only where something
# changed), which of them changed, and the problems.
decode_level <- function(datasets, plans) {
  # Data set names are the tags of their elements; reading them with attr()
  # also gives the counts without dispatching length() on each data set.
  tags_of <- lapply(datasets, attr, "names")
  counts <- lengths(tags_of)
  tags <- unlist(tags_of, use.names = FALSE)
  owner <- rep.int(seq_along(datasets), counts)
  elements <- unlist(datasets, recursive = FALSE, use.names = FALSE)
  fields <- element_fields(elements)
  problems <- character()
  for (i in which(tags == "00080005")) {
    plans[[owner[i]]] <- cached_charset_plan(fields$values[[i]])
    problems <- c(problems, plans[[owner[i]]]$problems)
  }
  changed <- integer()
  new_values <- list()

  text <- which(fields$vrs %in% charset_vrs)
  touched <- text[values_needing_decoding(fields$values[text])]
  keys <- vapply(plans, `[[`, "", "key")[owner[touched]]
  for (key in unique(keys)) {
    k <- touched[keys == key]
    decoded <- decode_text_values(fields$values[k], fields$vrs[k], tags[k], plans[[owner[k[1L]]]])
    changed <- c(changed, k)
    new_values <- c(new_values, decoded$values)
    problems <- c(problems, decoded$problems)
  }

  plain <- which(fields$vrs %in% default_repertoire_vrs)
  plain <- plain[values_with_invalid_utf8(fields$values[plain])]
  if (length(plain)) {
    decoded <- decode_text_values(fields$values[plain], fields$vrs[plain], tags[plain],
                                  cached_charset_plan("ISO_IR 192"))
    changed <- c(changed, plain)
    new_values <- c(new_values, decoded$values)
    problems <- c(problems, decoded$problems)
  }

  sequences <- which(fields$vrs == "SQ")
  # unclass first: length() dispatched on each classed sequence would cost
  # more than everything else done per sequence here.
  items <- lengths(lapply(fields$values[sequences], unclass))
  if (sum(items)) {
    below <- decode_level(unlist(fields$values[sequences], recursive = FALSE, use.names = FALSE),
                          rep.int(plans[owner[sequences]], items))
    problems <- c(problems, below$problems)
    items_of <- regroup(seq_along(below$datasets), items)
    for (s in which(vapply(items_of, function(i) any(below$changed[i]), NA))) {
      rebuilt <- below$datasets[items_of[[s]]]
      attributes(rebuilt) <- attributes(fields$values[[sequences[s]]])
      changed <- c(changed, sequences[s])
      new_values <- c(new_values, list(rebuilt))
    }
  }

  first <- cumsum(c(0L, counts))
  for (mine in split(seq_along(changed), owner[changed])) {
    d <- owner[changed[mine[1L]]]
    rebuilt <- unclass(datasets[[d]])
    for (m in mine) {
      at <- changed[m] - first[d]
      rebuilt[[at]] <- set_element_value(rebuilt[[at]], new_values[[m]])
    }
    attributes(rebuilt) <- attributes(datasets[[d]])
    datasets[[d]] <- rebuilt
  }
  list(datasets = datasets, changed = seq_along(datasets) %in% owner[changed],
       problems = problems)
}

# Replaces the value of a dicom_element. oldClass<- neither dispatches nor
# touches the other attributes (names, undefined_length).
set_element_value <- function(element, value) {
  class <- oldClass(element)
  oldClass(element) <- NULL
  element[4L] <- list(value)
  oldClass(element) <- class
  element
}

# Text values (character vectors) decoded under one character set: their
# new values in order, and a problem text for each that kept escapes.
decode_text_values <- function(values, vrs, tags, plan) {
  rejoin <- plan$rejoin & vrs %in% multi_valued_vrs & lengths(values) > 1L
  values[rejoin] <- lapply(values[rejoin], join_items)
  unit_owner <- rep.int(seq_along(values), lengths(values))
  result <- decode_strings(unlist(values, use.names = FALSE), vrs[unit_owner], plan)
  new_values <- regroup(result$text, lengths(values))
  new_values[rejoin] <- lapply(new_values[rejoin], split_items)
  list(values = new_values,
       problems = sprintf("Value of tag %s has bytes not valid in character set '%s'; kept as <xx> escapes",
                          tags[unique(unit_owner[result$bad])], plan$label))
}

# Which of these values hold a string that decoding could change. A raw
# value (a text with a 00H byte, kept as is) becomes hex text here, which
# never does.
values_needing_decoding <- function(values) {
  strings <- as.character(unlist(values, use.names = FALSE))
  unique(rep.int(seq_along(values), lengths(values))[strings_needing_decoding(strings)])
}

# Strings marked UTF-8 whose bytes are not.
invalid_utf8 <- function(strings) Encoding(strings) == "UTF-8" & !validUTF8(strings)

values_with_invalid_utf8 <- function(values) {
  strings <- unlist(values, use.names = FALSE)
  if (!is.character(strings)) return(integer())
  unique(rep.int(seq_along(values), lengths(values))[invalid_utf8(strings)])
}

# Which strings the decoding could change. The parser marks every
# non-ASCII string, Latin-1 except under "ISO_IR 192" (and values joined
# here are marked "bytes"), so any mark but valid UTF-8 asks for work, as
# does 7-bit text with an ESC byte (ISO 2022).
strings_needing_decoding <- function(strings) {
  marks <- Encoding(strings)
  (marks != "unknown" & !(marks == "UTF-8" & validUTF8(strings))) |
    grepl("\033", strings, fixed = TRUE, useBytes = TRUE)
}

# Joins the items of one value with 5CH without any translation of their
# bytes ("bytes" marks keep paste from re-encoding Latin-1 marked items).
join_items <- function(items) {
  Encoding(items) <- "bytes"
  paste(items, collapse = "\\")
}

# Splits decoded text at backslashes, keeping empty items (a trailing
# backslash gives a last empty item, as the parser's split does).
split_items <- function(text) {
  strsplit(paste0(text, "\\"), "\\", fixed = TRUE)[[1L]]
}

decode_strings <- function(strings, vrs, plan) {
  if (plan$kind == "iso2022") decode_iso2022(strings, vrs, plan)
  else decode_single(strings, plan$encoding)
}

# Strings of one encoding without code extensions. iconv reads the bytes
# whatever their mark; a string it cannot convert is converted again with
# its bad bytes escaped.
decode_single <- function(strings, encoding) {
  text <- iconv(strings, encoding, "UTF-8", sub = NA)
  bad <- is.na(text)
  if (any(bad)) text[bad] <- iconv(strings[bad], encoding, "UTF-8", sub = "byte")
  list(text = text, bad = bad)
}

# ---- Specific Character Set ------------------------------------------------

# Data sets of one file, and files of one series, mostly share the same
# (0008,0005) value: each value is read once per session.
charset_plans <- new.env(parent = emptyenv())

cached_charset_plan <- function(value) {
  key <- paste0("=", if (is.character(value)) paste(value, collapse = "\\"))
  plan <- charset_plans[[key]]
  if (is.null(plan)) {
    plan <- c(charset_plan(value), key = key)
    assign(key, plan, envir = charset_plans)
  }
  plan
}

# What a value of (0008,0005) asks for: `kind` "single" with an iconv
# `encoding`, or "iso2022" with the initial G0 and G1 sets of value 1
# (PS3.5 §6.1.2.5.1); `rejoin` when a 5CH byte can be part of a character;
# `label` names the set in problem texts; `problems` for terms we had to
# guess.
charset_plan <- function(value) {
  terms <- if (is.character(value)) trimws(value) else character()
  label <- if (length(terms)) paste(terms, collapse = "\\") else "ISO_IR 6"
  read <- lapply(terms, read_charset_term)
  canonical <- vapply(read, `[[`, "", "term")
  problems <- as.character(unlist(lapply(read, `[[`, "problem")))
  plan <- list(kind = "single", encoding = "ISO-8859-1", rejoin = FALSE,
               label = label, problems = problems)
  first <- if (length(canonical)) canonical[[1L]] else ""
  extended <- canonical[!canonical %in% c("", "ISO_IR 6", "ISO 2022 IR 6")]

  # "ISO_IR 192" wins wherever it stands, as it does for the parser's marks;
  # GB18030 and GBK (iconv's names too) allow no code extensions (PS3.5
  # §6.1.2.4). The default repertoire reads bytes of 80H and above as
  # Latin-1, as the parser marks them, so files that leave (0008,0005) out
  # keep their text.
  if ("ISO_IR 192" %in% canonical) {
    plan$encoding <- "UTF-8"
  } else if (first %in% c("GB18030", "GBK")) {
    plan$encoding <- first
    plan$rejoin <- TRUE
  } else if (length(extended) == 0L) {
    plan$label <- "ISO_IR 6"
  } else if (length(canonical) > 1L || startsWith(first, "ISO 2022") || first == "ISO_IR 13") {
    plan <- c(list(kind = "iso2022", encoding = NA_character_, rejoin = TRUE,
                   label = label, problems = problems),
              initial_designations(first))
  } else {
    plan$encoding <- iso2022_sets$encoding[match(ir_number(first), iso2022_sets$ir)]
  }
  plan
}

# One term of (0008,0005) in its standard spelling, with a problem text
# when it had to be recognised from a variant ("ISO-IR 100", or "ISO_IR 87"
# for a set that exists only as a code extension) or is unknown. An unknown
# term reads as Latin-1, which decodes every byte.
read_charset_term <- function(term) {
  upper <- toupper(term)
  parts <- regmatches(upper, regexec("^ISO[ _-]?(2022[ _-]?)?IR[ _-]?([0-9]+)$", upper))[[1L]]
  canonical <- if (upper %in% c("", "GB18030", "GBK")) upper
    else if (length(parts)) charset_term_of(parts[3L], nzchar(parts[2L]))
    else NA_character_
  if (is.na(canonical))
    return(list(term = "ISO_IR 100",
                problem = sprintf("Unknown Specific Character Set '%s'; text read as Latin-1", printable(term))))
  problem <- if (canonical != term)
    sprintf("Specific Character Set '%s' read as '%s'", printable(term), canonical)
  list(term = canonical, problem = problem)
}

# The defined term for ISO-IR `number`, with or without code extensions as
# asked, where the standard has such a term (PS3.3 Tables C.12-2 to C.12-5).
charset_term_of <- function(number, code_extensions) {
  multi_byte <- number %in% c("87", "159", "149", "58")
  if (number == "192" && !code_extensions) return("ISO_IR 192")
  if (!number %in% c(iso2022_sets$ir, "13") || number %in% c("14", "none")) return(NA_character_)
  if (code_extensions || multi_byte) paste("ISO 2022 IR", number) else paste0("ISO_IR ", number)
}

ir_number <- function(term) sub("^ISO(_| 2022 )IR ", "", term)

# The sets in force at the start of every value and after every delimiter,
# from value 1 (PS3.5 §6.1.2.5.1): ISO-IR 6 in G0 unless value 1 brings
# JIS X 0201 romaji, and value 1's G1 set if it has one.
initial_designations <- function(first) {
  number <- ir_number(first)
  if (number %in% c("", "6")) return(list(g0 = "6", g1 = "none"))
  if (number == "13") return(list(g0 = "14", g1 = "13"))
  row <- match(number, iso2022_sets$ir)
  list(g0 = "6", g1 = if (iso2022_sets$element[row] == "G1") number else "none")
}

# ---- ISO 2022 code extensions ----------------------------------------------

# Decodes strings under code extensions: the bytes of all strings are cut
# into runs of one coded character set at once, all runs of one iconv
# encoding are converted in one call, and a run that fails is decoded
# character by character so that only the bad characters become escapes
# of their stored bytes.
decode_iso2022 <- function(strings, vrs, plan) {
  bad <- logical(length(strings))
  coded <- which(strings_needing_decoding(strings))
  if (!length(coded)) return(list(text = strings, bad = bad))
  bytes <- lapply(strings[coded], charToRaw)
  owner <- rep.int(seq_along(coded), lengths(bytes))
  runs <- iso2022_runs(unlist(bytes, use.names = FALSE), owner, vrs[coded], plan)
  decoded <- decode_runs(runs$sets, runs$bytes)

  pieces <- regroup(decoded$text, tabulate(runs$owner, length(coded)))
  strings[coded] <- vapply(pieces, paste, "", collapse = "", USE.NAMES = FALSE)
  bad[coded[unique(runs$owner[decoded$bad])]] <- TRUE
  list(text = strings, bad = bad)
}

# Cuts the bytes of strings (`owner` numbers the string of each byte, `vrs`
# the VR of each string) into runs of a single coded character set.
# Escape sequences designate sets into G0 or G1 (PS3.5 §6.1.2.5); bytes
# below 80H are read in G0, the others in G1. The designations of value 1
# hold at the start of every string and return after CR, LF, FF and TAB,
# and, while G0 holds a single-byte set, after a backslash between values
# and (in PN) after "^" and "=" (PS3.5 §6.1.2.5.3). Only the escape
# sequences and delimiters are visited one by one.
iso2022_runs <- function(bytes, owner, vrs, plan) {
  n <- length(bytes)
  first <- c(TRUE, owner[-1L] != owner[-n])
  last <- c(which(first)[-1L] - 1L, n)[owner]
  vr <- vrs[owner]
  escape <- bytes == as.raw(0x1b)
  control <- bytes %in% as.raw(c(0x09, 0x0a, 0x0c, 0x0d))
  delimiter <- (bytes == as.raw(0x5c) & vr %in% multi_valued_vrs) |
    ((bytes == as.raw(0x5e) | bytes == as.raw(0x3d)) & vr == "PN")
  designated <- escape_sets(bytes, which(escape), last)
  # The sets in force from byte `from` on; escape sequence bytes dropped.
  from <- integer()
  g0s <- character()
  g1s <- character()
  dropped <- logical(n)
  unknown <- logical(n)
  g0 <- plan$g0
  g1 <- plan$g1
  for (p in which(first | escape | control | delimiter)) {
    if (dropped[p]) next
    if (first[p]) {
      g0 <- plan$g0
      g1 <- plan$g1
      from <- c(from, p); g0s <- c(g0s, g0); g1s <- c(g1s, g1)
    }
    if (escape[p]) {
      set <- designated[[as.character(p)]]
      if (is.na(set)) {
        unknown[p] <- TRUE
        next
      }
      row <- match(set, iso2022_sets$ir)
      if (iso2022_sets$element[row] == "G0") g0 <- set else g1 <- set
      end <- p + nchar(iso2022_sets$escape[row]) %/% 2L
      dropped[p:(end - 1L)] <- TRUE
      from <- c(from, end); g0s <- c(g0s, g0); g1s <- c(g1s, g1)
    } else if (control[p] || (delimiter[p] && iso2022_set_width(g0) == 1L)) {
      g0 <- plan$g0
      g1 <- plan$g1
      from <- c(from, p + 1L); g0s <- c(g0s, g0); g1s <- c(g1s, g1)
    }
  }
  state <- findInterval(seq_len(n), from)
  sets <- ifelse(bytes >= as.raw(0x80), g1s[state], g0s[state])
  sets[unknown] <- "none"
  kept <- which(!dropped)
  m <- length(kept)
  if (!m) return(list(sets = character(), bytes = list(), owner = integer()))
  sets <- sets[kept]
  # A run also ends where escape bytes were dropped and where a string ends.
  starts <- c(TRUE, sets[-1L] != sets[-m] | diff(kept) > 1L | owner[kept][-1L] != owner[kept][-m])
  list(sets = sets[starts], bytes = regroup(bytes[kept], diff(c(which(starts), m + 1L))),
       owner = owner[kept][starts])
}

# The set designated by the escape sequence at each ESC position `at`
# (NA where none is known), named by position. Escape sequences are 3 or 4
# bytes and no 3-byte one starts a 4-byte one; none reaches past `last`,
# the end of its string.
escape_sets <- function(bytes, at, last) {
  hex <- as.character(bytes)
  three <- paste0(hex[at], hex[at + 1L], hex[at + 2L])
  four <- paste0(three, hex[at + 3L])
  # An escape sequence cut by the end of its string is no sequence; NA must
  # not match the NA of the "none" row.
  row <- match(ifelse(at + 2L <= last[at], three, NA), iso2022_sets$escape, incomparables = NA)
  row[is.na(row)] <- match(ifelse(at + 3L <= last[at], four, NA), iso2022_sets$escape,
                           incomparables = NA)[is.na(row)]
  stats::setNames(iso2022_sets$ir[row], at)
}

iso2022_set_width <- function(set) iso2022_sets$width[match(set, iso2022_sets$ir)]

# Decodes runs (set, bytes): one iconv call per encoding; failed runs again
# character by character.
decode_runs <- function(sets, bytes) {
  encodings <- iso2022_sets$encoding[match(sets, iso2022_sets$ir)]
  text <- rep(NA_character_, length(sets))
  input <- bytes
  recoded <- which(sets %in% recoded_sets)
  input[recoded] <- Map(iconv_bytes, sets[recoded], bytes[recoded], USE.NAMES = FALSE)
  for (encoding in unique(encodings[!is.na(encodings)])) {
    k <- which(encodings %in% encoding)
    text[k] <- iconv(input[k], encoding, "UTF-8", sub = NA)
  }
  bad <- is.na(text)
  if (any(bad))
    text[bad] <- unlist(Map(decode_run_by_character, sets[bad], bytes[bad]), use.names = FALSE)
  list(text = text, bad = bad)
}

decode_run_by_character <- function(set, bytes) {
  chars <- split_characters(set, bytes)
  encoding <- iso2022_sets$encoding[match(set, iso2022_sets$ir)]
  text <- if (is.na(encoding)) rep(NA_character_, length(chars))
    else iconv(lapply(chars, iconv_bytes, set = set), encoding, "UTF-8", sub = NA)
  failed <- is.na(text)
  text[failed] <- vapply(chars[failed], escape_bytes, "")
  paste(text, collapse = "")
}

# The characters of a run: pairs of bytes for the 94x94 sets (graphic bytes
# 21H..7EH, or A1H..FEH in G1), single bytes otherwise and for any byte that
# cannot start a pair (a space, a control, a lone last byte).
split_characters <- function(set, bytes) {
  if (iso2022_set_width(set) == 1L) return(as.list(bytes))
  seven <- as.integer(bytes) %% 128L
  chars <- list()
  i <- 1L
  while (i <= length(bytes)) {
    size <- if (i < length(bytes) && seven[i] %in% 0x21:0x7e && seven[i + 1L] %in% 0x21:0x7e) 2L else 1L
    chars[[length(chars) + 1L]] <- bytes[i:(i + size - 1L)]
    i <- i + size
  }
  chars
}

recoded_sets <- c("13", "87", "159")

# The bytes of a run as the iconv encoding of its set expects them: JIS X
# 0208 in GL moves to GR (EUC-JP), JIS X 0212 also takes the SS3 prefix
# 8FH, JIS X 0201 katakana in GR takes SS2 8EH; the other sets are stored
# as their encoding has them.
iconv_bytes <- function(set, bytes) {
  switch(set,
    "13" = as.vector(rbind(as.raw(0x8e), bytes)),
    "87" = gl_to_gr(bytes),
    "159" = {
      gr <- gl_to_gr(bytes)
      graphic <- which(gr >= as.raw(0xa1) & gr <= as.raw(0xfe))
      lead <- graphic[c(TRUE, FALSE)]
      c(gr, rep(as.raw(0x8f), length(lead)))[order(c(seq_along(gr), lead - 0.5))]
    },
    bytes)
}

gl_to_gr <- function(bytes) {
  graphic <- bytes >= as.raw(0x21) & bytes <= as.raw(0x7e)
  bytes[graphic] <- bytes[graphic] | as.raw(0x80)
  bytes
}

escape_bytes <- function(bytes) paste0(sprintf("<%02x>", as.integer(bytes)), collapse = "")

# A text from the file as it may be quoted in a problem text: bytes outside
# printable ASCII as "<xx>", as the parser writes its problem texts.
printable <- function(text) {
  bytes <- charToRaw(text)
  odd <- bytes < as.raw(0x20) | bytes > as.raw(0x7e)
  if (!any(odd)) return(text)
  out <- rawToChar(bytes, multiple = TRUE)
  out[odd] <- sprintf("<%02x>", as.integer(bytes[odd]))
  paste(out, collapse = "")
}
