#!/usr/bin/env Rscript
# Seeded mutation fuzzer for the pixel decoders. One row per codec names its
# seed files (corpus files and test fixtures) and how to call its decoder
# with the frames' codestreams and the image attributes. Each input takes a
# seed's codestreams and attributes, damages the codestreams (bit flips,
# cuts, splices, rewritten JPEG marker segments) and forges attributes
# (sizes, bit depths, signedness, colour), then decodes. Every outcome must
# be an array of the size the attributes give or an error; anything else
# (a malformed result, an R-level failure such as an allocation of forged
# size) is a failure, and the inputs that caused it are saved for replay.
#
# From the package root, with the package installed:
#   Rscript tools/fuzz-pixels.R [INPUTS PER CODEC] [SEED] [CODEC...]
# Under AddressSanitizer + UndefinedBehaviorSanitizer (a crash or report
# aborts the run), with a time limit that catches hangs:
#   timeout 3h bash tools/sanitize.sh /tmp/rlib-asan tools/fuzz-pixels.R 20000 1 jpeg_lossless

# Byte-level mutations and their driver, shared with tools/fuzz-parser.R
# (a test sources that file first).
if (!exists("mutate_with", mode = "function")) source("tools/fuzz-mutations.R", local = TRUE)

# ---------------------------------------------------------------------------
# The codecs. `files` are seeds: "corpus:NAME" (a file of the shared corpus,
# skipped when the corpus is absent) or "fixtures:PATH" (under
# tests/testthat/fixtures). `decode(frames, image)` calls the decoder the way
# dicom_pixels() does; `jpeg` says whether codestreams are made of JPEG
# marker segments (JPEG and JPEG-LS: the segments are then rewritten too);
# `forged_limit` caps the samples that forged attributes may ask for, for
# decoders that size their result from the attributes rather than from the
# codestream. `coded_from(x)`, where given, is the index of the first byte
# of the codestream's coded data: some inputs are damaged only there, with
# their header whole, so that they reach the decoding loop (most damage to
# a library codec's header is refused at once). `decoding_error`, where
# given, matches the outcomes of inputs whose header was accepted and whose
# decoding then failed: with the inputs that decoded, they are the ones that
# reached the decoding loop.

pixel_codecs <- list(
  rle = list(
    files = c("corpus:MR_small_RLE.dcm", "corpus:SC_rgb_rle_2frame.dcm", "corpus:rtdose_rle.dcm"),
    jpeg = FALSE, forged_limit = 2^22,
    decode = function(frames, image) {
      quarnel:::decode_rle_frames(
        frame_data = frames, rows = image$rows, columns = image$columns,
        samples_per_pixel = image$samples_per_pixel, bits_allocated = image$bits_allocated,
        bits_stored = image$bits_stored, pixel_representation = image$pixel_representation,
        mask_to_bits_stored = TRUE)
    }
  ),
  jpeg = list(
    files = c("corpus:JPEGBaseline_1s_1f_u_08_08.dcm", "corpus:SC_rgb_small_odd_jpeg.dcm",
              "corpus:JPEGExtended_3s_1f_u_08_08.dcm", "corpus:SC_rgb_jpeg_app14_dcmd.dcm"),
    jpeg = TRUE, forged_limit = Inf,
    decode = function(frames, image) quarnel:::decode_jpeg_codestreams(frames, image, rgb = TRUE)
  ),
  jpeg_lossless = list(
    files = c("corpus:JPEGLossless_1s_1f_i_16_16_bad.dcm", "fixtures:lossless/sv1_u16_3f.dcm",
              "fixtures:lossless/sv6_r2_u16.dcm", "fixtures:lossless/sv7_r1_s12.dcm",
              "fixtures:lossless/sv2_r3_rgb8.dcm", "fixtures:lossless/sv4_rgb16.dcm",
              "fixtures:lossless/sv6_pt3_u16.dcm", "fixtures:lossless/sv1_u2.dcm"),
    jpeg = TRUE, forged_limit = Inf,
    decode = function(frames, image) quarnel:::decode_jpeg_lossless_codestreams(frames, image, mask = TRUE)
  ),
  jpeg12 = list(
    files = c("corpus:JPGExtended.dcm", "fixtures:lossless/ext12_u12.dcm", "fixtures:lossless/ext12_rgb12.dcm",
              "fixtures:lossless/ext12_rgb12_444.dcm"),
    jpeg = TRUE, forged_limit = Inf,
    decode = function(frames, image) quarnel:::decode_jpeg_codestreams(frames, image, rgb = FALSE)
  ),
  # The codec libraries read each codestream's header before the result is
  # sized, so forged sizes cost nothing.
  jpeg_ls = list(
    files = c("corpus:JLSN_RGB_ILV0.dcm", "corpus:MR_small_jpeg_ls_lossless.dcm",
              "fixtures:codecs/jls_2f_1s_16_12u_line.dcm", "fixtures:codecs/jls_1f_3s_8_8u_none.dcm",
              "fixtures:codecs/jls_1f_3s_8_8u_hp2.dcm", "fixtures:codecs/jls_2f_1s_8_8u_near2.dcm",
              "fixtures:codecs/jls_1f_1s_8_2u_line.dcm", "fixtures:codecs/jls_1f_3s_8_8u_sample.dcm"),
    jpeg = TRUE, forged_limit = Inf, coded_from = function(x) after_scan_header(x),
    decoding_error = "while decoding",
    decode = function(frames, image) quarnel:::decode_codec_frames("jpeg_ls", frames, image)
  ),
  jpeg2000 = list(
    files = c("corpus:JPEG2000.dcm", "fixtures:codecs/j2k_2f_1s_8_8u.dcm", "fixtures:codecs/j2k_1f_3s_8_8u_rct.dcm",
              "fixtures:codecs/j2k_1f_3s_8_8u_ict.dcm", "fixtures:codecs/j2k_1f_3s_8_8u_part2.dcm",
              "fixtures:codecs/j2k_1f_1s_16_16s.dcm"),
    jpeg = FALSE, forged_limit = Inf, coded_from = function(x) after_marker(x, J2K_START_OF_DATA),
    decoding_error = "while decoding",
    decode = function(frames, image) quarnel:::decode_codec_frames("jpeg2000", frames, image)
  ),
  jpeg_xl = list(
    files = c("fixtures:codecs/jxl_2f_1s_8_8u.dcm", "fixtures:codecs/jxl_1f_1s_16_16u.dcm",
              "fixtures:codecs/jxl_1f_3s_8_8u.dcm", "fixtures:codecs/jxl_1f_3s_8_8u_lossy.dcm",
              "fixtures:codecs/jxl_1f_3s_8_8u_jpeg.dcm"),
    # A JPEG XL codestream has no marker before its coded data; the header of
    # these small images lies in the first half.
    jpeg = FALSE, forged_limit = Inf, coded_from = function(x) length(x) %/% 2 + 1L,
    decoding_error = "while decoding",
    decode = function(frames, image) quarnel:::decode_codec_frames("jpeg_xl", frames, image)
  ),
  # Inflation is sized from the attributes (bounded by Deflate's ratio), the
  # frames then decoded as native data.
  deflate_frames = list(
    files = c("fixtures:codecs/deflate_2f_1s_8_8u.dcm", "fixtures:codecs/deflate_2f_1s_16_12s.dcm",
              "fixtures:codecs/deflate_1f_3s_8_8u.dcm"),
    jpeg = FALSE, forged_limit = 2^22, decoding_error = "Deflate stream|inflates to",
    decode = function(frames, image) {
      bytes <- quarnel:::inflate_frames(frame_data = frames, frame_bytes = quarnel:::native_frame_bytes(image))
      quarnel:::decode_native(
        pixel_data = bytes, rows = image$rows, columns = image$columns,
        samples_per_pixel = image$samples_per_pixel, bits_allocated = image$bits_allocated,
        bits_stored = image$bits_stored, pixel_representation = image$pixel_representation,
        planar_configuration = 0L, reserved = 0L, frame_indices = seq_along(frames) - 1L,
        little_endian = TRUE, swap_byte_pairs = FALSE, float_data = FALSE, mask_to_bits_stored = TRUE)
    }
  )
)

# At most this many frames of a seed are kept, so that inputs stay small.
MAX_SEED_FRAMES <- 3L

# The codestreams and image attributes of one seed file.
read_seed <- function(path) {
  x <- quarnel::read_dicom(path)
  pixel <- quarnel:::pixel_element(x)
  image <- quarnel:::image_attributes(x)
  wanted <- seq_len(min(image$frames, MAX_SEED_FRAMES)) - 1L
  frames <- quarnel:::encapsulated_frames(x, pixel, image, wanted, jpeg = TRUE)
  image$frames <- length(frames)
  list(frames = frames, image = image)
}

seed_path <- function(seed, corpus_dir, fixtures_dir) {
  where <- sub(":.*", "", seed)
  name <- sub("^[a-z]+:", "", seed)
  dir <- switch(where, corpus = file.path(corpus_dir, "files"), fixtures = fixtures_dir)
  path <- file.path(dir, name)
  if (length(path) && file.exists(path)) path else NULL
}

codec_seeds <- function(codec, corpus_dir, fixtures_dir) {
  paths <- as.character(unlist(lapply(codec$files, seed_path, corpus_dir, fixtures_dir)))
  seeds <- lapply(paths, read_seed)
  names(seeds) <- basename(paths)
  seeds
}

# ---------------------------------------------------------------------------
# Codestream mutations that know JPEG (ITU T.81 §B.1): marker segments are
# found and their header fields rewritten, or the segments dropped or
# repeated; restart and stuffed bytes are put into entropy-coded data.

# Offsets (0-based) of markers FF xx that begin a segment with a length.
jpeg_segment_positions <- function(x) {
  n <- length(x)
  if (n < 4) return(integer())
  code <- as.integer(x[-1])
  at <- which(x[-n] == as.raw(0xFF) & code >= 0xC0 & code <= 0xFE &
                !(code >= 0xD0 & code <= 0xD9))
  at - 1L
}

interesting_byte <- function() {
  as.raw(sample(c(0, 1, 2, 3, 4, 7, 8, 9, 12, 15, 16, 17, 0x11, 0x22, 0x7F, 0x80, 0xFE, 0xFF,
                  sample.int(256, 1) - 1), 1))
}

# A byte or two of a segment header (lengths, precision, sizes, component
# counts and ids, sampling factors, table ids, predictor, point transform,
# restart interval) set to an interesting value.
rewrite_segment_fields <- function(x) {
  for (p in pick(jpeg_segment_positions(x), sample(1:3, 1))) {
    offset <- p + 1L + sample.int(min(12L, length(x) - p - 1L), 1)
    x[offset] <- interesting_byte()
    if (runif(1) < 0.3 && offset < length(x)) x[offset + 1L] <- interesting_byte()
  }
  x
}

# A marker segment removed, or repeated right after itself.
drop_or_repeat_segment <- function(x) {
  at <- pick(jpeg_segment_positions(x))
  if (!length(at) || at + 4L > length(x)) return(x)
  end <- min(length(x), at + 2L + as.integer(x[at + 3L]) * 256L + as.integer(x[at + 4L]))
  segment <- x[(at + 1L):end]
  if (runif(1) < 0.5) c(x[seq_len(at)], x[-seq_len(end)]) else c(x[seq_len(end)], segment, x[-seq_len(end)])
}

# Restart markers, stuffed zeros, fill bytes or a stray marker written into
# the entropy-coded data (after the last start of scan).
entropy_markers <- function(x) {
  sos <- which(x[-length(x)] == as.raw(0xFF) & x[-1] == as.raw(0xDA))
  if (!length(sos)) return(x)
  from <- max(sos) + 2L
  if (from >= length(x) - 2L) return(x)
  at <- sample(from:(length(x) - 2L), 1)
  marker <- list(as.raw(c(0xFF, 0xD0 + sample(0:7, 1))), as.raw(c(0xFF, 0x00)), as.raw(c(0xFF, 0xFF)),
                 as.raw(c(0xFF, 0xD9)), as.raw(c(0xFF, 0xC4)))[[sample.int(5, 1)]]
  if (runif(1) < 0.5) put(x, at, marker) else c(x[seq_len(at)], marker, x[-seq_len(at)])
}

# Where coded data begin: after the last start-of-scan segment of a JPEG or
# JPEG-LS codestream (ITU T.81 §B.2.3), after the first start of data of a
# JPEG 2000 one (ISO/IEC 15444-1 §A.4.3); the end when there is none.
after_scan_header <- function(x) {
  sos <- which(x[-length(x)] == as.raw(0xFF) & x[-1] == as.raw(0xDA))
  if (!length(sos)) return(length(x) + 1L)
  at <- max(sos)
  if (at + 3L > length(x)) return(length(x) + 1L)
  at + 2L + as.integer(x[at + 2L]) * 256L + as.integer(x[at + 3L])
}

J2K_START_OF_DATA <- as.raw(c(0xFF, 0x93))

after_marker <- function(x, marker) {
  at <- which(x[-length(x)] == marker[1] & x[-1] == marker[2])
  if (length(at)) at[1] + 2L else length(x) + 1L
}

# Bits flipped in the coded data only.
damage_coded_data <- function(x, from) {
  if (from > length(x)) return(x)
  coded <- from:length(x)
  x[coded] <- flip_bits(x[coded])
  x
}

byte_mutations <- list(flip_bits = flip_bits, cut_short = cut_short, splice_chunk = splice_chunk)
jpeg_mutations <- c(byte_mutations, list(rewrite_segment_fields = rewrite_segment_fields,
                                         drop_or_repeat_segment = drop_or_repeat_segment,
                                         entropy_markers = entropy_markers))

# A third of the inputs of a codec that says where its coded data begin are
# damaged there only.
CODED_DATA_SHARE <- 1 / 3

mutate_codestream <- function(x, codec) {
  if (!is.null(codec$coded_from) && runif(1) < CODED_DATA_SHARE) {
    return(list(bytes = damage_coded_data(x, codec$coded_from(x)), applied = "damage_coded_data"))
  }
  if (codec$jpeg) mutate_with(x, jpeg_mutations, c(0.25, 0.1, 0.05, 0.35, 0.1, 0.15))
  else mutate_with(x, byte_mutations, c(0.6, 0.25, 0.15))
}

# ---------------------------------------------------------------------------
# Forged image attributes: one attribute set to a value a damaged or hostile
# file might give, unless the samples it asks for pass the codec's limit.

forge_attribute <- function(image, limit) {
  name <- sample(c("rows", "columns", "samples_per_pixel", "bits_allocated", "bits_stored",
                   "pixel_representation", "photometric", "frames"), 1)
  old <- image[[name]]
  value <- switch(name,
    photometric = sample(c("MONOCHROME1", "MONOCHROME2", "RGB", "YBR_FULL", "YBR_FULL_422",
                           "PALETTE COLOR", "YBR_ICT", ""), 1),
    pixel_representation = sample(c(0L, 1L, 2L), 1),
    frames = old,  # the frame list decides the count; see below
    as.integer(sample(c(0, 1, 2, 3, 4, 7, 8, 12, 15, 16, 17, 24, 32, 64, max(old - 1, 0), old + 1,
                        2 * old, 65535), 1))
  )
  image[[name]] <- value
  if (as.double(image$rows) * image$columns * image$samples_per_pixel * image$frames > limit) {
    image[[name]] <- old
  }
  list(image = image, applied = paste0("forge_", name))
}

# One input: the codestreams of a seed, one of them mutated (more often the
# first, whose header decides the result's size), sometimes the frames
# shuffled with repeats or a single frame set among copies of itself,
# sometimes an attribute forged.
make_input <- function(seed, codec) {
  frames <- seed$frames
  image <- seed$image
  applied <- character()
  k <- if (length(frames) == 1 || runif(1) < 0.6) 1L else sample.int(length(frames), 1)
  if (runif(1) < 0.85) {
    mutated <- mutate_codestream(frames[[k]], codec)
    frames[[k]] <- mutated$bytes
    applied <- c(applied, mutated$applied)
  }
  if (length(frames) > 1 && runif(1) < 0.1) {
    frames <- frames[sample.int(length(frames), replace = TRUE)]
    applied <- c(applied, "shuffle_frames")
  } else if (length(frames) == 1 && runif(1) < 0.15) {
    # The frame among whole copies of itself, so that a damaged frame is
    # decoded beside others.
    copies <- sample(2:4, 1)
    at <- sample.int(copies, 1)
    frames <- c(rep(seed$frames, at - 1), frames, rep(seed$frames, copies - at))
    applied <- c(applied, "among_whole_frames")
  }
  image$frames <- length(frames)
  if (runif(1) < 0.3 || !length(applied)) {
    forged <- forge_attribute(image, codec$forged_limit)
    image <- forged$image
    applied <- c(applied, forged$applied)
  }
  list(frames = frames, image = image, applied = applied)
}

# ---------------------------------------------------------------------------
# Checking outcomes

# What is wrong with a decoded array, or NULL when it is well formed: the
# size the attributes give, integer or double.
result_problem <- function(x, image) {
  if (!(is.integer(x) || is.double(x))) return(paste("result of type", typeof(x)))
  want <- c(image$frames, image$rows, image$columns, image$samples_per_pixel)
  if (!identical(as.integer(dim(x)), as.integer(want))) {
    return(sprintf("result of dim %s for %s", paste(dim(x), collapse = "x"), paste(want, collapse = "x")))
  }
  NULL
}

# Errors from the decoders (thrown in C++) and the package's own are
# expected outcomes; R's own (a failed allocation, a subscript out of
# bounds in R code) are not. The kind is the message's start, numbers
# blanked, for the tally.
error_outcome <- function(e) {
  message <- conditionMessage(e)
  if (!inherits(e, c("Rcpp::exception", "quarnel_error"))) return(paste("other error:", message))
  paste("error:", substr(gsub("[0-9]+", "N", message), 1, 60))
}

# ---------------------------------------------------------------------------
# The run

# Decodes `n` mutated inputs (seeded) of each codec in `codecs` that has
# seed files here. A decode slower than `slow_seconds` counts as a failure
# (a near-hang: the inputs are small). Returns per codec the counts of
# outcomes, how many inputs reached the decoding loop, the slowest decode
# and the failures.
fuzz_pixels <- function(n, seed, codecs = names(pixel_codecs), corpus_dir = NULL,
                        fixtures_dir = "tests/testthat/fixtures", save_dir = NULL,
                        progress = FALSE, slow_seconds = 5) {
  set.seed(seed)
  reports <- list()
  for (name in codecs) {
    codec <- pixel_codecs[[name]]
    seeds <- codec_seeds(codec, corpus_dir %||% "", fixtures_dir)
    if (!length(seeds)) {
      message(sprintf("%s: no seed files found, skipped", name))
      next
    }
    outcomes <- character()
    failures <- list()
    slowest <- 0
    for (i in seq_len(n)) {
      from <- sample.int(length(seeds), 1)
      input <- make_input(seeds[[from]], codec)
      started <- proc.time()[["elapsed"]]
      outcome <- tryCatch({
        problem <- result_problem(codec$decode(input$frames, input$image), input$image)
        if (is.null(problem)) "decoded" else paste("malformed result:", problem)
      }, error = error_outcome)
      seconds <- proc.time()[["elapsed"]] - started
      slowest <- max(slowest, seconds)
      outcomes <- c(outcomes, outcome)
      if (seconds > slow_seconds) outcome <- sprintf("slow decode: %.1f s (%s)", seconds, outcome)
      if (!startsWith(outcome, "decoded") && !startsWith(outcome, "error:")) {
        failures[[length(failures) + 1]] <- list(seed = names(seeds)[from], applied = input$applied,
                                                 outcome = outcome)
        if (!is.null(save_dir)) {
          saveRDS(input, file.path(save_dir, sprintf("failure-%s-%05d.rds", name, i)))
        }
      }
      if (progress && i %% 1000 == 0) {
        message(sprintf("%s: %d inputs, %d failures", name, i, length(failures)))
      }
    }
    decoding <- outcomes == "decoded"
    if (!is.null(codec$decoding_error)) decoding <- decoding | grepl(codec$decoding_error, outcomes)
    reports[[name]] <- list(seeds = names(seeds), inputs = n, outcomes = table(outcomes),
                            reached_decoding = sum(decoding), failures = failures,
                            slowest_seconds = slowest)
  }
  reports
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
  seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
  codecs <- if (length(args) >= 3) args[-(1:2)] else names(pixel_codecs)
  suppressPackageStartupMessages(library(quarnel))
  `%||%` <- function(a, b) if (is.null(a)) b else a
  corpus_dir <- Filter(dir.exists, c(Sys.getenv("QUARNEL_CORPUS"), file.path("..", "shared", "corpus"),
                                     file.path("..", "..", "shared", "corpus")))[1]
  # Failing inputs are kept in FUZZ_SAVE_DIR (by default a folder that goes
  # with this R session).
  save_dir <- Sys.getenv("FUZZ_SAVE_DIR", file.path(tempdir(), "fuzz-failures"))
  dir.create(save_dir, showWarnings = FALSE, recursive = TRUE)
  started <- proc.time()[["elapsed"]]
  # Sanitizer builds run several times slower: set FUZZ_SLOW_SECONDS higher there.
  slow <- as.numeric(Sys.getenv("FUZZ_SLOW_SECONDS", "5"))
  reports <- fuzz_pixels(n, seed, codecs, corpus_dir = corpus_dir, save_dir = save_dir, progress = TRUE,
                         slow_seconds = slow)
  failed <- 0L
  for (name in names(reports)) {
    r <- reports[[name]]
    cat(sprintf("fuzz-pixels %s: seed %d, %d inputs from %d seed files (%s)\n", name, seed, r$inputs,
                length(r$seeds), paste(r$seeds, collapse = ", ")))
    cat(sprintf("slowest decode: %.3f s; %d inputs reached the decoding loop\n", r$slowest_seconds,
                r$reached_decoding))
    print(as.data.frame(r$outcomes, responseName = "inputs"), row.names = FALSE)
    cat(sprintf("failures: %d\n", length(r$failures)))
    for (f in head(r$failures, 20)) str(f)
    failed <- failed + length(r$failures)
  }
  cat(sprintf("total %.0f s\n", proc.time()[["elapsed"]] - started))
  if (failed) cat("failing inputs saved in", save_dir, "\n")
  quit(status = if (failed) 1 else 0)
}
