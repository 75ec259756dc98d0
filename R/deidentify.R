#' De-identify a DICOM object
#'
#' Applies the Basic Application Level Confidentiality Profile of DICOM
#' (PS3.15 Annex E) to the data set, at every level of nesting: each
#' attribute of the profile's table is removed (X), emptied (Z), given a
#' dummy value (D), kept (K), cleaned (C) or, for UIDs, replaced (U), as
#' the profile and the chosen options say. All private elements are
#' removed, unless `retain_safe_private` keeps those listed in
#' `safe_private` (by default the standard's list of safe private
#' attributes, [dicom_safe_private()]). Person names the table does not list
#' are emptied too.
#' Patient Identity Removed (0012,0062) becomes "YES", and De-identification
#' Method (0012,0063) and its code sequence (0012,0064) name the profile and
#' the options used.
#'
#' Where the table gives a choice by attribute type (X/Z, X/D, Z/D, X/Z/D),
#' the action valid for every type is taken: Z for X/Z, D for the others; a
#' sequence under X/Z/U* keeps its items with their UIDs replaced. Cleaning
#' (C) shifts dates by `date_shift` days under `retain_long_modified_dates`,
#' cleans the items of sequences, and replaces other values with a dummy
#' value, since no text can be known to be free of identifying information.
#'
#' New UIDs are "2.25." followed by the decimal form of a keyed hash
#' (HMAC-SHA256) of the original UID under `secret`: the same UID gets the
#' same new UID in every file and every run with the same secret, so
#' references between files (a referenced SOP instance, a study, a frame of
#' reference) stay consistent, and without the secret nobody can tell the
#' original UIDs from the new ones. The secret is never written anywhere.
#' A [dicom_uid_map()] given as `uid_map` records every replacement made,
#' and replacements it already holds are used instead of the hash.
#'
#' Pixel data is not examined: when Burned In Annotation (0028,0301) is
#' "YES" or absent, a warning of class `quarnel_warning` says that the
#' pixels may show identifying text.
#'
#' @param x An object read by [read_dicom()].
#' @param secret The key of the UID hash: a string known only to whoever
#'   runs the de-identification, the same for all files of one job.
#' @param retain_safe_private,retain_uids,retain_device_identity,retain_institution_identity,retain_patient_characteristics,retain_long_full_dates,retain_long_modified_dates,clean_descriptors,clean_structured_content,clean_graphics
#'   The options of the profile (PS3.15 §E.3), `TRUE` or `FALSE`. When
#'   chosen options give different actions for one attribute, the first in
#'   this order wins.
#' @param date_shift Whole days added to dates under
#'   `retain_long_modified_dates` (negative moves them back).
#' @param safe_private Private elements `retain_safe_private` keeps: a data
#'   frame with columns `creator` (the Private Creator text) and `tag`
#'   ("(gggg,xxee)", with `xx` for the block), such as
#'   [dicom_safe_private()] (the default) or rows added to it; `NULL` keeps
#'   none.
#' @param uid_map A [dicom_uid_map()] that records the UIDs replaced; `NULL`
#'   for none.
#' @return The de-identified object, with an attribute `deidentification`:
#'   the counts of elements removed, emptied, replaced and kept.
#' @export
#' @examples
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' map <- dicom_uid_map()
#' y <- dicom_deidentify(x, secret = "my project key", uid_map = map)
#' y$PatientName
#' y$PatientIdentityRemoved
#' y$SOPInstanceUID
#' as.data.frame(map)
#' attr(y, "deidentification")
dicom_deidentify <- function(x, secret, retain_safe_private = FALSE, retain_uids = FALSE,
                             retain_device_identity = FALSE, retain_institution_identity = FALSE,
                             retain_patient_characteristics = FALSE, retain_long_full_dates = FALSE,
                             retain_long_modified_dates = FALSE, date_shift = 0,
                             clean_descriptors = FALSE, clean_structured_content = FALSE,
                             clean_graphics = FALSE, safe_private = dicom_safe_private(), uid_map = NULL) {
  check_dicom(x)
  options <- c(retain_safe_private = retain_safe_private, retain_uids = retain_uids,
               retain_device_identity = retain_device_identity,
               retain_institution_identity = retain_institution_identity,
               retain_patient_characteristics = retain_patient_characteristics,
               retain_long_full_dates = retain_long_full_dates,
               retain_long_modified_dates = retain_long_modified_dates,
               clean_descriptors = clean_descriptors, clean_structured_content = clean_structured_content,
               clean_graphics = clean_graphics)
  job <- deid_job(secret, options, date_shift, safe_private, uid_map)
  result <- deidentify_dataset(.subset2(x, "dataset"), job)
  dataset <- mark_deidentified(result$dataset, options)
  burned_in <- .subset2(.subset2(dataset, "00280301"), "value")
  if (is.null(burned_in) || identical(toupper(trimws(burned_in[[1]])), "YES")) {
    warning(structure(class = c("quarnel_warning", "warning", "condition"), list(
      message = sprintf("Burned In Annotation (0028,0301) of %s is %s: its pixels may show identifying text, which dicom_deidentify() does not remove.",
                        .subset2(x, "source"), if (is.null(burned_in)) "absent" else "\"YES\""),
      call = NULL)))
  }
  x <- set_object_field(x, "dataset", dataset)
  x <- set_object_field(x, "meta", structure(stats::setNames(list(), character()), class = "dicom_dataset"))
  x <- set_object_field(x, "preamble", NULL)
  attr(x, "deidentification") <- result$counts
  x
}

#' A record of the UIDs a de-identification replaced
#'
#' `dicom_uid_map()` makes a map that [dicom_deidentify()] and
#' [dicom_deidentify_files()] fill with every original UID and the UID that
#' replaced it. Keep it (`as.data.frame()`, then any file format) to trace
#' de-identified files back, with the care identifying data needs; give it
#' again to later jobs so that they replace the same UIDs the same way
#' whatever their secret.
#'
#' @param x A data frame with columns `original` and `replacement`, as
#'   `as.data.frame()` returns, to start from; `NULL` for an empty map.
#' @param row.names,optional,... Not used.
#' @return `dicom_uid_map()`: a map (an environment of class
#'   `dicom_uid_map`, changed in place). `as.data.frame()`: its pairs, one
#'   row per UID.
#' @export
#' @examples
#' map <- dicom_uid_map()
#' x <- read_dicom(quarnel_example("CT_small.dcm"))
#' y <- dicom_deidentify(x, secret = "key", uid_map = map)
#' pairs <- as.data.frame(map)
#' head(pairs)
#' again <- dicom_uid_map(pairs)
dicom_uid_map <- function(x = NULL) {
  map <- structure(new.env(parent = emptyenv()), class = "dicom_uid_map")
  if (!is.null(x)) {
    if (!is.data.frame(x) || !all(c("original", "replacement") %in% names(x))) {
      stop_argument("`x` must be a data frame with columns `original` and `replacement`.")
    }
    for (k in seq_len(nrow(x))) assign(x$original[[k]], x$replacement[[k]], envir = map)
  }
  map
}

#' @rdname dicom_uid_map
#' @export
as.data.frame.dicom_uid_map <- function(x, row.names = NULL, optional = FALSE, ...) {
  original <- sort(ls(x, all.names = TRUE))
  data.frame(original = original, replacement = unlist(mget(original, envir = x), use.names = FALSE) %||% character(),
             stringsAsFactors = FALSE)
}

#' @export
print.dicom_uid_map <- function(x, ...) {
  cat(sprintf("<dicom_uid_map> %s\n", count_text(length(ls(x, all.names = TRUE)), "UID", brackets = FALSE)))
  invisible(x)
}

#' Private attributes known to be safe to keep
#'
#' The private attributes that DICOM lists as safe to keep under the Retain
#' Safe Private Option of its confidentiality profile (PS3.15 Table
#' E.3.10-1, edition 2026d): attributes of known makers' private blocks that
#' hold no identifying information, such as scan parameters and diffusion
#' b-values. [dicom_deidentify()] keeps these with `retain_safe_private =
#' TRUE`; add rows for other private attributes your data needs.
#'
#' @return A data frame with one row per attribute: `tag` ("(gggg,xxee)",
#'   `xx` standing for the block that the creator reserves), `creator` (the
#'   Private Creator text), `vr`, `vm` and `meaning`, as the standard gives
#'   them.
#' @export
#' @examples
#' safe <- dicom_safe_private()
#' nrow(safe)
#' head(safe[safe$creator == "GEMS_ACQU_01", ])
#' # one more attribute kept
#' more <- rbind(safe, data.frame(tag = "(0009,xx01)", creator = "MY SCANNER", vr = "DS",
#'                                vm = "1", meaning = "Dose factor"))
dicom_safe_private <- function() deid_table("safe-private.tsv")

# The tables of inst/deid, read once.
deid_tables <- new.env(parent = emptyenv())
deid_table <- function(file) {
  if (is.null(deid_tables[[file]])) {
    path <- system.file("deid", file, package = "quarnel")
    deid_tables[[file]] <- utils::read.delim(path, colClasses = "character", na.strings = character(), quote = "")
  }
  deid_tables[[file]]
}

# ---- The profile -----------------------------------------------------------

option_columns <- c("retain_safe_private", "retain_uids", "retain_device_identity",
                    "retain_institution_identity", "retain_patient_characteristics",
                    "retain_long_full_dates", "retain_long_modified_dates", "clean_descriptors",
                    "clean_structured_content", "clean_graphics")

# The table of inst/deid, read once: exact tags by their eight digits, and
# the repeating groups ("(50xx,xxxx)") as patterns.
profile_table <- local({
  table <- NULL
  function() {
    if (is.null(table)) {
      rows <- deid_table("confidentiality-profile.tsv")
      rows$key <- toupper(gsub("[(),]", "", rows$tag))
      rows$pattern <- ifelse(grepl("X", rows$key), paste0("^", gsub("X", "[0-9A-F]", rows$key), "$"), NA)
      table <<- rows
    }
    table
  }
})

# The action of every row of the table under the chosen options: the first
# chosen option's action, otherwise the basic one, with the combined codes
# settled on the action valid for every attribute type. Worked out once per
# set of options and kept, since every file of a job asks for the same.
resolved_actions <- local({
  known <- list()
  function(options) {
    id <- paste(as.integer(options[option_columns]), collapse = "")
    if (is.null(known[[id]])) {
      table <- profile_table()
      action <- table$basic_profile
      for (option in rev(option_columns[options[option_columns]])) {
        chosen <- table[[option]]
        action <- ifelse(nzchar(chosen), chosen, action)
      }
      known[[id]] <<- settled_action(action)
    }
    known[[id]]
  }
})

settled_action <- function(action) {
  combined <- c("X/Z" = "Z", "X/D" = "D", "Z/D" = "D", "X/Z/D" = "D", "X/Z/U*" = "U")
  hit <- match(action, names(combined))
  action[!is.na(hit)] <- combined[hit[!is.na(hit)]]
  action
}

# The action for each tag of one level of a data set: "" for tags the
# table does not list. Overlay and curve groups (50xx, 60xx) are matched
# by pattern, and only their even groups belong to them.
profile_actions <- function(keys, options) {
  table <- profile_table()
  row <- match(keys, table$key)
  open <- which(is.na(row) & substr(keys, 1, 1) %in% c("5", "6") &
                  substr(keys, 4, 4) %in% c("0", "2", "4", "6", "8", "A", "C", "E"))
  for (k in which(!is.na(table$pattern))) {
    hit <- open[is.na(row[open]) & grepl(table$pattern[[k]], keys[open])]
    row[hit] <- k
  }
  action <- resolved_actions(options)[row]
  action[is.na(action)] <- ""
  action
}

deid_job <- function(secret, options, date_shift, safe_private, uid_map) {
  if (!is.character(secret) || length(secret) != 1 || is.na(secret) || !nzchar(secret)) {
    stop_argument("`secret` must be a non-empty string: the key that makes the new UIDs.")
  }
  for (name in names(options)) check_flag(options[[name]], name)
  if (!is.numeric(date_shift) || length(date_shift) != 1 || is.na(date_shift) || date_shift != trunc(date_shift)) {
    stop_argument("`date_shift` must be a whole number of days.")
  }
  if (!is.null(uid_map) && !inherits(uid_map, "dicom_uid_map")) {
    stop_argument("`uid_map` must be a map from dicom_uid_map(), or NULL.")
  }
  if (!is.null(safe_private) && (!is.data.frame(safe_private) || !all(c("creator", "tag") %in% names(safe_private)))) {
    stop_argument("`safe_private` must be a data frame with columns `creator` and `tag`, or NULL.")
  }
  safe <- if (is.null(safe_private)) character() else
    paste(trimws(safe_private$creator), toupper(gsub("[(),]", "", safe_private$tag)))
  list(secret = secret, options = options, date_shift = date_shift, safe = safe,
       uid_map = uid_map %||% dicom_uid_map(), hmac = hmac_pads(secret))
}

# ---- Applying it -----------------------------------------------------------

deidentify_dataset <- function(dataset, job) {
  counts <- c(removed = 0, emptied = 0, replaced = 0, kept = 0)
  # One level at a time: the actions of all its tags are looked up at once,
  # and only the elements that change or hold items are visited.
  walk <- function(dataset) {
    elements <- unclass(dataset)
    if (!length(elements)) return(dataset)
    fields <- element_fields(elements)
    vrs <- fields$vrs
    nested <- vrs %in% c("SQ", "UN")
    nested[nested] <- vapply(fields$values[nested], inherits, NA, "dicom_sequence")
    actions <- level_actions(names(elements), vrs, elements, job)
    untouched <- actions %in% c("K", "")
    counts[["kept"]] <<- counts[["kept"]] + sum(untouched & !nested)
    counts[["removed"]] <<- counts[["removed"]] + sum(actions == "X")
    for (k in which(actions != "X" & (nested | !untouched))) {
      elements[[k]] <- apply_action(elements[[k]], vrs[[k]], nested[[k]], actions[[k]])
    }
    dataset_like(elements[actions != "X"], dataset)
  }
  apply_action <- function(element, vr, nested, action) {
    if (nested) {
      if (action == "Z") {
        counts[["emptied"]] <<- counts[["emptied"]] + 1
        element$value <- structure(list(), class = "dicom_sequence")
      } else {
        element$value <- structure(lapply(unclass(.subset2(element, "value")), walk), class = "dicom_sequence")
      }
      return(element)
    }
    if (action == "Z") {
      counts[["emptied"]] <<- counts[["emptied"]] + 1
      element["value"] <- list(NULL)
      return(element)
    }
    counts[["replaced"]] <<- counts[["replaced"]] + 1
    value <- .subset2(element, "value")
    element["value"] <- list(if (action == "U" || vr == "UI") replaced_uids(value, job)
                             else if (action == "C" && vr %in% c("DA", "DT") && job$options[["retain_long_modified_dates"]]) shifted_dates(value, vr, job$date_shift)
                             else dummy_value(vr, value))
    element
  }
  list(dataset = walk(dataset), counts = counts)
}

# The actions of one level: private elements go (unless known safe), and
# person names the table does not list are emptied.
level_actions <- function(keys, vrs, elements, job) {
  private <- substr(keys, 4, 4) %in% c("1", "3", "5", "7", "9", "B", "D", "F")
  actions <- character(length(keys))
  actions[!private] <- profile_actions(keys[!private], job$options)
  actions[!private & actions == "" & vrs == "PN"] <- "Z"
  if (any(private)) {
    actions[private] <- if (job$options[["retain_safe_private"]]) {
      ifelse(safe_private_elements(keys[private], private_creators(elements), job), "K", "X")
    } else "X"
  }
  actions
}

# Private Creator texts of a data set by their "ggggxx" block.
private_creators <- function(elements) {
  keys <- names(elements) %||% character()
  element <- strtoi(substr(keys, 5, 8), 16L)
  group <- strtoi(substr(keys, 1, 4), 16L)
  at <- which(group %% 2 == 1 & element >= 0x10 & element <= 0xFF)
  stats::setNames(vapply(at, function(k) trimws(paste(.subset2(elements[[k]], "value"), collapse = "")), ""),
                  paste0(substr(keys[at], 1, 4), substr(keys[at], 7, 8)))
}

# Which private elements of one level are known safe: their creator and
# tag are listed in `safe_private`; a Private Creator stays when any
# element of its block is listed.
safe_private_elements <- function(keys, creators, job) {
  group <- substr(keys, 1, 4)
  element <- strtoi(substr(keys, 5, 8), 16L)
  reserving <- element >= 0x10 & element <= 0xFF
  block <- ifelse(reserving, paste0(group, substr(keys, 7, 8)), paste0(group, substr(keys, 5, 6)))
  creator <- unname(creators[block])
  listed <- paste(creator, paste0(group, "XX", substr(keys, 7, 8))) %in% job$safe
  reserves <- vapply(seq_along(keys), function(k) {
    reserving[[k]] && any(startsWith(job$safe, paste0(creator[[k]], " ", group[[k]], "XX")))
  }, NA)
  !is.na(creator) & ifelse(reserving, reserves, listed)
}

# Dummy values consistent with each VR (the D action): no text of the
# original survives.
dummy_value <- function(vr, value) {
  switch(vr,
    AE = "ANONYMOUS", AS = "000Y", CS = "ANONYMOUS", DA = "19000101", DT = "19000101000000",
    TM = "000000", DS = 0, IS = 0L, FL = 0, FD = 0, SL = 0L, SS = 0L, UL = 0, US = 0L, SV = 0, UV = 0,
    AT = "00000000", UR = "http://anonymous.invalid",
    OB = , OD = , OF = , OL = , OV = , OW = , UN = as.raw(rep(0, c(OB = 2, OD = 8, OF = 4, OL = 4, OV = 8, OW = 2, UN = 2)[[vr]])),
    "ANONYMOUS")
}

# Each UID replaced by "2.25." and the decimal form of the first 128 bits of
# HMAC-SHA256(secret, UID), made a version 8 UUID (RFC 9562) so that it is
# a valid UUID-derived UID (PS3.5 §B.2).
replaced_uids <- function(value, job) {
  if (!is.character(value)) return(value)
  vapply(value, function(uid) {
    if (!nzchar(uid)) return(uid)
    known <- job$uid_map[[uid]]
    if (!is.null(known)) return(known)
    new <- hashed_uid(uid, job$hmac)
    assign(uid, new, envir = job$uid_map)
    new
  }, "", USE.NAMES = FALSE)
}

# The inner and outer keys of HMAC (RFC 2104) for SHA-256, whose blocks are
# 64 bytes: made once per job, so each UID costs two hashes.
hmac_pads <- function(secret) {
  key <- charToRaw(enc2utf8(secret))
  if (length(key) > sha256_block) key <- digest::digest(key, algo = "sha256", serialize = FALSE, raw = TRUE)
  key <- c(key, raw(sha256_block - length(key)))
  list(inner = xor(key, as.raw(0x36)), outer = xor(key, as.raw(0x5c)))
}

sha256_block <- 64L

hmac_sha256 <- function(message, pads) {
  sha256 <- function(bytes) digest::digest(bytes, algo = "sha256", serialize = FALSE, raw = TRUE)
  sha256(c(pads$outer, sha256(c(pads$inner, charToRaw(enc2utf8(message))))))
}

hashed_uid <- function(uid, pads) {
  bytes <- as.integer(hmac_sha256(uid, pads)[1:16])
  bytes[7] <- bitwOr(bitwAnd(bytes[7], 0x0F), 0x80)
  bytes[9] <- bitwOr(bitwAnd(bytes[9], 0x3F), 0x80)
  paste0("2.25.", decimal_of_bytes(bytes))
}

# The decimal digits of a big-endian unsigned number: its bytes taken as
# 16-bit words and divided by 10^7 at a time (remainder * 2^16 + word stays
# below 2^53, so doubles hold every step exactly).
decimal_of_bytes <- function(bytes) {
  if (length(bytes) %% 2) bytes <- c(0L, bytes)
  words <- bytes[c(TRUE, FALSE)] * 256 + bytes[c(FALSE, TRUE)]
  chunks <- character()
  while (any(words > 0)) {
    remainder <- 0
    for (i in seq_along(words)) {
      current <- remainder * 65536 + words[i]
      words[i] <- current %/% 1e7
      remainder <- current %% 1e7
    }
    chunks <- c(sprintf("%07.0f", remainder), chunks)
  }
  digits <- sub("^0+", "", paste(chunks, collapse = ""))
  if (nzchar(digits)) digits else "0"
}

shifted_dates <- function(value, vr, days) {
  if (!is.character(value)) return(dummy_value(vr, value))
  dates <- as.Date(substr(value, 1, 8), "%Y%m%d")
  shifted <- format(dates + days, "%Y%m%d")
  out <- paste0(shifted, substring(value, 9))
  out[is.na(dates)] <- dummy_value(vr, NULL)
  out
}

# The attributes that record what was done (PS3.15 §E.1, PS3.16 CID 7050),
# made once per set of options.
mark_deidentified <- function(dataset, options) {
  put_elements(dataset, deidentified_marks(options))
}

deidentified_marks <- local({
  known <- list()
  function(options) {
    id <- paste(as.integer(options[option_columns]), collapse = "")
    if (is.null(known[[id]])) known[[id]] <<- unclass(deidentified_marks_for(options))
    known[[id]]
  }
})

deidentified_marks_for <- function(options) {
  codes <- c(basic = "113100", retain_safe_private = "113111", retain_uids = "113110",
             retain_device_identity = "113109", retain_institution_identity = "113112",
             retain_patient_characteristics = "113108", retain_long_full_dates = "113106",
             retain_long_modified_dates = "113107", clean_descriptors = "113105",
             clean_structured_content = "113104", clean_graphics = "113103")
  meanings <- c(basic = "Basic Application Confidentiality Profile",
                retain_safe_private = "Retain Safe Private Option", retain_uids = "Retain UIDs Option",
                retain_device_identity = "Retain Device Identity Option",
                retain_institution_identity = "Retain Institution Identity Option",
                retain_patient_characteristics = "Retain Patient Characteristics Option",
                retain_long_full_dates = "Retain Longitudinal Temporal Information Full Dates Option",
                retain_long_modified_dates = "Retain Longitudinal Temporal Information Modified Dates Option",
                clean_descriptors = "Clean Descriptors Option",
                clean_structured_content = "Clean Structured Content Option", clean_graphics = "Clean Graphics Option")
  used <- c("basic", names(options)[options])
  marks <- structure(stats::setNames(list(), character()), class = "dicom_dataset")
  marks <- set_element(marks, 0x00120062, "YES")
  marks <- set_element(marks, 0x00120063, unname(substr(meanings[used], 1, 64)))
  marks <- set_element(marks, 0x00120064, lapply(used, function(option) {
    list(CodeValue = codes[[option]], CodingSchemeDesignator = "DCM", CodeMeaning = meanings[[option]])
  }))
  if (options[["retain_long_modified_dates"]]) marks <- set_element(marks, 0x00280303, "MODIFIED")
  else if (options[["retain_long_full_dates"]]) marks <- set_element(marks, 0x00280303, "UNMODIFIED")
  marks
}

#' De-identify a folder of DICOM files
#'
#' Reads every file under `from`, de-identifies it with [dicom_deidentify()]
#' and writes it under `to`, through `future.apply` (set a `future::plan()`
#' for parallel workers, see "Parallel work") with `progressr` progress. A
#' file that can't be read or written is reported and never stops the
#' others; files that are not DICOM are reported as failures too.
#'
#' With `layout = "same"` the files keep their paths relative to `from`.
#' With `layout = "uid"` they are named by their new UIDs:
#' `<study>/<series>/<instance>.dcm`. Names are made only of the characters
#' of UIDs and of the original relative paths, cleaned so that no file can
#' land outside `to`.
#'
#' @inheritSection dicom_scan Parallel work
#' @inheritParams dicom_deidentify
#' @param from A folder of DICOM files (searched recursively).
#' @param to The folder to write to; made when absent.
#' @param ... Options of [dicom_deidentify()].
#' @param layout "same" or "uid", see Details.
#' @param transfer_syntax,overwrite As for [write_dicom()].
#' @return A data frame with one row per file: `source` (relative to
#'   `from`), `target` (relative to `to`, `NA` on failure), `ok`, the counts
#'   `removed`, `emptied`, `replaced` and `kept`, and `message` (the error,
#'   or the warnings). The UIDs replaced are added to `uid_map` when given.
#' @export
#' @examples
#' from <- file.path(tempdir(), "in")
#' dir.create(from)
#' file.copy(quarnel_example(c("CT_small.dcm")), from)
#' report <- dicom_deidentify_files(from, file.path(tempdir(), "out"), secret = "key")
#' report[, c("source", "target", "ok", "removed")]
dicom_deidentify_files <- function(from, to, secret, ..., layout = c("same", "uid"), uid_map = NULL,
                                   transfer_syntax = NULL, overwrite = FALSE) {
  if (!is.character(from) || length(from) != 1 || !dir.exists(from)) stop_argument("`from` must be an existing folder.")
  if (!is.character(to) || length(to) != 1 || is.na(to)) stop_argument("`to` must be a folder path.")
  layout <- match.arg(layout)
  check_flag(overwrite)
  job <- deid_job(secret, c(retain_safe_private = FALSE), 0, NULL, uid_map)  # checks secret and map early
  dir.create(to, recursive = TRUE, showWarnings = FALSE)
  root <- normalizePath(to, mustWork = TRUE)
  files <- list.files(from, recursive = TRUE, all.files = FALSE)
  results <- map_files(file.path(from, files), deidentify_one, from = from, root = root, secret = secret,
                       options = list(...), layout = layout, transfer_syntax = transfer_syntax,
                       overwrite = overwrite)
  failed <- vapply(results, inherits, NA, "error")
  if (!is.null(uid_map)) for (r in results[!failed]) list2env(as.list(r$uids), envir = uid_map)
  count <- function(name) vapply(results, function(r) if (inherits(r, "error")) NA_real_ else r$counts[[name]], 0)
  data.frame(source = files, target = vapply(results, function(r) if (inherits(r, "error")) NA_character_ else r$target, ""),
             ok = !failed, removed = count("removed"), emptied = count("emptied"), replaced = count("replaced"),
             kept = count("kept"),
             message = vapply(results, function(r) {
               if (inherits(r, "error")) conditionMessage(r) else paste(r$warnings, collapse = " ")
             }, ""),
             stringsAsFactors = FALSE)
}

# One file of dicom_deidentify_files(), in a worker.
deidentify_one <- function(path, from, root, secret, options, layout, transfer_syntax, overwrite) {
  warnings <- character()
  map <- dicom_uid_map()
  y <- withCallingHandlers({
    x <- read_dicom(path)
    do.call(dicom_deidentify, c(list(x, secret = secret, uid_map = map), options))
  }, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  relative <- if (layout == "same") safe_relative_path(substring(path, nchar(from) + 2)) else uid_relative_path(y)
  target <- file.path(root, relative)
  dir.create(dirname(target), recursive = TRUE, showWarnings = FALSE)
  write_dicom(y, target, transfer_syntax = transfer_syntax, overwrite = overwrite)
  list(target = relative, counts = attr(y, "deidentification"), warnings = warnings,
       uids = unlist(as.list.environment(map, all.names = TRUE)) %||% character())
}

# A relative path kept inside the output folder: each part cleaned of
# anything but letters, digits, ".", "_" and "-", and never "." or "..".
safe_relative_path <- function(relative) {
  parts <- strsplit(relative, "[/\\\\]")[[1]]
  parts <- gsub("[^A-Za-z0-9._-]", "_", parts)
  parts <- parts[nzchar(parts)]
  parts[parts %in% c(".", "..")] <- "_"
  parts <- sub("^[.]", "_", parts)
  do.call(file.path, as.list(if (length(parts)) parts else "_"))
}

uid_relative_path <- function(x) {
  part <- function(keyword) {
    value <- x[[keyword]]
    if (is.character(value) && length(value) && grepl("^[0-9][0-9.]*$", value[[1]])) value[[1]] else "unknown"
  }
  file.path(part("StudyInstanceUID"), part("SeriesInstanceUID"), paste0(part("SOPInstanceUID"), ".dcm"))
}
