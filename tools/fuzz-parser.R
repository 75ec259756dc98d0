#!/usr/bin/env Rscript
# Seeded mutation fuzzer for the DICOM parser. It takes the files of the
# shared corpus and small crafted streams, flips bits, cuts them short,
# rewrites length fields and VR codes, splices in deeply nested items and
# deflated data sets, and parses every input with all four combinations of
# stop_at_pixel_data and force. Every outcome must be a well-formed result
# or one of the parser's own errors; anything else is a failure, and the
# inputs that caused it are saved for replay.
#
# From the package root, with the package installed:
#   Rscript tools/fuzz-parser.R [INPUTS] [SEED]
# Under AddressSanitizer + UndefinedBehaviorSanitizer (a crash or report
# aborts the run), with a time limit that catches hangs:
#   timeout 3h bash tools/sanitize.sh /tmp/rlib-asan tools/fuzz-parser.R 20000 1

parser_errors <- c(
  "error: end of file" = "^Unexpected end of file at byte [0-9]+$",
  "error: too small" = "^File is too small to be DICOM$",
  "error: no DICM" = "^File is missing the 'DICM' prefix\\. Use force = TRUE to read it anyway\\.$",
  "error: not DICOM" = "^File does not start like DICOM: no 'DICM' prefix and no data element at its start$",
  "error: no data set" = "^No data set found after the file meta information$",
  "error: zlib init" = "^zlib init failed$",
  "error: inflate" = "^Failed to inflate deflated transfer syntax data$",
  "error: inflate memory" = "^Not enough memory for the inflated data set$",
  "error: nesting limit" = "^Sequences are nested more than [0-9]+ levels deep, the limit of this reader$"
)

# Byte-level mutations and their driver, shared with tools/fuzz-pixels.R
# (a test sources that file first).
if (!exists("mutate_with", mode = "function")) source("tools/fuzz-mutations.R", local = TRUE)

KNOWN_VRS <- c("AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT", "OB", "OD",
               "OF", "OL", "OV", "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI",
               "UL", "UN", "UR", "US", "UT", "UV")

# ---------------------------------------------------------------------------
# Seeds

# Small streams that reach the corners of the reader: every encoding,
# sequences of both length forms (nested, for the length rewrites), encapsulated and deflated data, UN
# sequences, numeric strings, character sets and a big-endian meta.
crafted_streams <- function() {
  a <- elem(0x00081150, "UI", "1.2 ")
  nested <- sq(0x00081111, open_item(a, sq(0x00081115, item(a, elem(0x00280103, "US", us(1)))),
                                     elem(0x00280106, "US", us(65535))))
  fragments <- c(item(ul(0, 6)), item(as.raw(1:6)), item(as.raw(7:9)), seq_end())
  encaps <- c(elem(0x00280010, "US", us(2)), elem(0x7FE00010, "OB", fragments, length = UNDEFINED))
  un_seq <- elem(0x00091010, "UN", c(open_item(elem(0x00100010, NULL, "A^B ", ILE), e = ILE), seq_end()),
                 length = UNDEFINED)
  strings <- c(elem(0x00080005, "CS", "ISO_IR 192"), elem(0x00100010, "PN", "Caf\u00e9^J"),
               elem(0x00281050, "DS", "1.5\\-2e3\\ "), elem(0x00200013, "IS", "12\\x"),
               elem(0x00209165, "AT", ul(0x00100010)), elem(0x00181310, "US", us(1, 2, 3, 4)),
               elem(0x00189328, "FD", fd(1.5)), elem(0x00091001, "XY", as.raw(1:4)))
  implicit <- c(elem(0x00080005, NULL, "ISO_IR 100", ILE),
                sq(0x00081111, open_item(elem(0x00081150, NULL, "1.2 ", ILE), e = ILE),
                   item(elem(0x00280103, NULL, us(1), ILE), e = ILE), e = ILE),
                elem(0x00280106, NULL, us(3), ILE), elem(0x7FE00010, NULL, as.raw(1:8), ILE))
  big <- c(elem(0x00080005, "CS", "ISO_IR 100", EBE),
           sq(0x00081111, item(elem(0x00081150, "UI", "1.2 ", EBE), e = EBE), e = EBE, undefined = FALSE),
           elem(0x00280010, "US", us(5, e = EBE), EBE), elem(0x7FE00010, "OW", us(1, 2, e = EBE), EBE))
  defined <- sq(0x00081111, item(a, sq(0x00081115, item(a, elem(0x00091001, "OB", as.raw(1:6))),
                                     undefined = FALSE)),
                item(strings), undefined = FALSE)
  list(
    nested = part10(c(nested, strings)),
    defined_lengths = part10(c(defined, a, defined)),
    encapsulated = part10(encaps, ts = "1.2.840.10008.1.2.4.50"),
    un_sequence = part10(c(un_seq, strings)),
    implicit = part10(implicit, ts = "1.2.840.10008.1.2"),
    big_endian = part10(big, ts = "1.2.840.10008.1.2.2"),
    deflated = part10(deflate_raw(c(nested, strings, encaps)), ts = "1.2.840.10008.1.2.1.99"),
    bare_dicm = part10(c(strings, nested), prefix = "dicm"),
    bare = c(strings, nested, encaps),
    no_syntax = part10(implicit, ts = NULL)
  )
}

corpus_seeds <- function(dir) {
  files <- list.files(file.path(dir, "files"), full.names = TRUE)
  seeds <- lapply(files, function(f) readBin(f, "raw", file.size(f)))
  names(seeds) <- basename(files)
  seeds
}

# ---------------------------------------------------------------------------
# Mutations

# Offsets (0-based) where two bytes spell a known VR code.
vr_positions <- function(x) {
  n <- length(x)
  if (n < 2) return(integer())
  codes <- as.integer(x[-n]) * 256L + as.integer(x[-1])
  known <- vapply(KNOWN_VRS, function(v) sum(as.integer(charToRaw(v)) * c(256L, 1L)), integer(1))
  which(codes %in% known) - 1L
}

# Offsets (0-based) of little-endian item and delimiter tags.
item_positions <- function(x) {
  n <- length(x)
  if (n < 4) return(integer())
  which(x[-c(n - 2:0)] == as.raw(0xFE) & x[-c(1, n - 1:0)] == as.raw(0xFF) &
          x[-c(1:2, n)] == as.raw(0x00) & x[-(1:3)] == as.raw(0xE0)) - 1L
}

rewrite_lengths <- function(x) {
  at <- pick(vr_positions(x), sample(1:4, 1))
  # Read every code before writing: a new length may overwrite the next one.
  codes <- vapply(at, function(p) rawToChar(x[p + 1:2]), character(1))
  for (k in seq_along(at)) {
    long <- codes[k] %in% c("OB", "OD", "OF", "OL", "OV", "OW", "SQ", "UC", "UN", "UR", "UT", "SV", "UV")
    width <- if (long) 32 else 16
    x <- put(x, at[k] + if (long) 4 else 2, uint(interesting_length(x, width), width / 8))
  }
  for (p in pick(item_positions(x), sample(0:2, 1))) {
    x <- put(x, p + 4, uint(interesting_length(x, 32), 4))
  }
  x
}

rewrite_vrs <- function(x) {
  codes <- list(txt(sample(KNOWN_VRS, 1)), txt("XY"), txt("ab"), raw(2), as.raw(sample(0:255, 2)))
  for (p in pick(vr_positions(x), sample(1:3, 1))) x <- put(x, p, codes[[sample.int(5, 1)]])
  x
}

# Undefined-length sequences and items nested `depth` deep, closed or not,
# spliced in where an element starts.
nest_deep <- function(x) {
  depth <- sample(c(1:8, 64, 255, 256, 257, 1000, 20000), 1)
  implicit <- runif(1) < 0.3
  opening <- c(tag_bytes(0x00081111), if (!implicit) c(txt("SQ"), raw(2)), u32(UNDEFINED),
               tag_bytes(0xFFFEE000), u32(UNDEFINED))
  closing <- if (runif(1) < 0.5) c(item_end(), seq_end()) else raw()
  block <- c(rep(opening, depth), rep(closing, depth))
  starts <- c(0L, vr_positions(x) - 4L, 132L)
  at <- pick(starts[starts >= 0 & starts <= length(x)])
  c(x[seq_len(at)], block, x[-seq_len(at)])
}

# The bytes after the meta group (guessed as everything after the first
# element of another group) deflated, so that mutations reach the reader
# of inflated data and not only zlib.
as_deflated <- function(x) {
  body <- if (length(x) > 300) x[-seq_len(sample(132:300, 1))] else x
  part10(deflate_raw(body), ts = "1.2.840.10008.1.2.1.99")
}

mutations <- list(flip_bits = flip_bits, cut_short = cut_short, rewrite_lengths = rewrite_lengths,
                  rewrite_vrs = rewrite_vrs, nest_deep = nest_deep, splice_chunk = splice_chunk,
                  as_deflated = as_deflated)

mutate <- function(x) {
  mutate_with(x, mutations, c(0.25, 0.15, 0.2, 0.15, 0.08, 0.09, 0.08))
}

# ---------------------------------------------------------------------------
# Checking outcomes

# What is wrong with a parse result, or NULL when it is well formed.
result_problem <- function(r) {
  fields <- c("preamble", "meta", "has_meta", "dataset", "transfer_syntax", "little_endian",
              "implicit_vr", "encapsulated", "deflated", "guessed_encoding", "warnings")
  if (!is.list(r) || !identical(names(r), fields)) return("result is not the 11-entry list")
  if (!is.null(r$preamble) && !(is.raw(r$preamble) && length(r$preamble) == 128)) return("bad preamble")
  flags <- r[c("has_meta", "little_endian", "implicit_vr", "encapsulated", "deflated", "guessed_encoding")]
  if (!all(vapply(flags, function(f) is.logical(f) && length(f) == 1 && !is.na(f), logical(1)))) {
    return("bad flags")
  }
  if (!is.character(r$transfer_syntax) || length(r$transfer_syntax) != 1) return("bad transfer_syntax")
  if (!is.character(r$warnings) || anyNA(r$warnings)) return("bad warnings")
  dataset_problem(r$meta) %||% dataset_problem(r$dataset)
}

dataset_problem <- function(ds) {
  if (!identical(class(ds), "dicom_dataset") || length(names(ds)) != length(ds)) return("bad dataset")
  for (i in seq_along(ds)) {
    problem <- element_problem(ds[[i]], names(ds)[i])
    if (!is.null(problem)) return(problem)
  }
  NULL
}

element_problem <- function(el, name) {
  if (!identical(class(el), "dicom_element") ||
      !identical(names(el), c("group", "element", "vr", "value"))) return("bad element")
  if (!is.integer(el$group) || !is.integer(el$element) ||
      !identical(sprintf("%04X%04X", el$group, el$element), name)) return("bad tag")
  if (!(el$vr %in% KNOWN_VRS)) return(paste("bad vr", el$vr))
  v <- el$value
  if (el$vr == "SQ") {
    if (!identical(class(v), "dicom_sequence") || !is.null(names(v))) return("bad sequence")
    for (item in v) {
      problem <- dataset_problem(item)
      if (!is.null(problem)) return(problem)
    }
    return(NULL)
  }
  if (inherits(v, "dicom_encapsulated")) {
    ok <- identical(names(v), c("offsets", "fragments")) && is.double(v$offsets) &&
      all(vapply(v$fragments, is.raw, logical(1)))
    return(if (ok) NULL else "bad encapsulated value")
  }
  if (!is.null(attributes(v))) return("value with attributes")
  if (!(is.null(v) || is.character(v) || is.integer(v) || is.double(v) || is.raw(v))) return("bad value type")
  NULL
}

# ---------------------------------------------------------------------------
# The run

# Parses `n` mutated inputs (seeded) with all four flag combinations.
# Returns the counts of outcomes, the slowest parse and the failures.
fuzz_parser <- function(n, seed, corpus = NULL, parse = quarnel:::parse_dicom_raw,
                        save_dir = NULL, progress = FALSE) {
  set.seed(seed)
  seeds <- c(crafted_streams(), corpus)
  crafted <- seq_along(crafted_streams())
  outcomes <- character()
  failures <- list()
  slowest <- 0
  for (i in seq_len(n)) {
    from <- if (runif(1) < 0.35) sample(crafted, 1) else sample(seq_along(seeds), 1)
    input <- mutate(seeds[[from]])
    for (flags in list(c(FALSE, FALSE), c(TRUE, FALSE), c(FALSE, TRUE), c(TRUE, TRUE))) {
      started <- proc.time()[["elapsed"]]
      outcome <- tryCatch({
        problem <- result_problem(parse(input$bytes, flags[1], flags[2]))
        if (is.null(problem)) "result" else paste("malformed result:", problem)
      }, error = function(e) {
        message <- conditionMessage(e)
        known <- vapply(parser_errors, grepl, logical(1), x = message)
        if (any(known)) names(parser_errors)[which(known)[1]] else paste("other error:", message)
      })
      slowest <- max(slowest, proc.time()[["elapsed"]] - started)
      outcomes <- c(outcomes, outcome)
      if (startsWith(outcome, "malformed") || startsWith(outcome, "other")) {
        failures[[length(failures) + 1]] <- list(seed = names(seeds)[from], applied = input$applied,
                                                 flags = flags, outcome = outcome)
        if (!is.null(save_dir)) {
          writeBin(input$bytes, file.path(save_dir, sprintf("failure-%05d.dcm", i)))
        }
      }
    }
    if (progress && i %% 1000 == 0) message(sprintf("%d inputs, %d failures", i, length(failures)))
  }
  list(inputs = n, parses = length(outcomes), outcomes = table(outcomes), failures = failures,
       slowest_seconds = slowest)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
  seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
  suppressPackageStartupMessages(library(quarnel))
  deflate_raw <- quarnel:::deflate_raw
  source("tests/testthat/helper-bytes.R")
  corpus_dir <- Sys.getenv("QUARNEL_CORPUS", file.path("..", "shared", "corpus"))
  corpus <- if (dir.exists(corpus_dir)) corpus_seeds(corpus_dir) else list()
  save_dir <- file.path(tempdir(), "fuzz-failures")
  dir.create(save_dir, showWarnings = FALSE)
  started <- proc.time()[["elapsed"]]
  report <- fuzz_parser(n, seed, corpus, save_dir = save_dir, progress = TRUE)
  cat(sprintf("fuzz-parser: seed %d, %d inputs (%d corpus files, %d crafted streams), %d parses in %.0f s\n",
              seed, report$inputs, length(corpus), length(crafted_streams()), report$parses,
              proc.time()[["elapsed"]] - started))
  cat(sprintf("slowest parse: %.3f s\n", report$slowest_seconds))
  print(report$outcomes)
  cat(sprintf("failures: %d\n", length(report$failures)))
  for (f in head(report$failures, 20)) str(f)
  if (length(report$failures)) cat("failing inputs saved in", save_dir, "\n")
  quit(status = if (length(report$failures)) 1 else 0)
}
