# Transfer syntaxes by UID (PS3.5 §10 and PS3.6 Annex A): their names, and
# how the pixel data of each is stored, which decides the decoder. One row
# per syntax: uid, name, pixels.
#   native:              uncompressed frames (the deflated syntax inflates to these)
#   encapsulated_native: uncompressed frames in fragments
#   deflate_frames:      uncompressed frames, each deflated on its own in a fragment
#   rle:                 RLE Lossless, one codestream per frame
#   jpeg:                JPEG Baseline and Extended (8- and 12-bit)
#   jpeg_lossless:       JPEG Lossless (Process 14)
#   jpeg_ls:             JPEG-LS
#   jpeg2000:            JPEG 2000 and High-Throughput JPEG 2000
#   jpeg_xl:             JPEG XL
#   video, jpip:         MPEG and HEVC video, and pixel data held elsewhere
transfer_syntaxes <- local({
  rows <- matrix(ncol = 3, byrow = TRUE, c(
  "1.2.840.10008.1.2",       "Implicit VR Little Endian", "native",
  "1.2.840.10008.1.2.1",     "Explicit VR Little Endian", "native",
  "1.2.840.10008.1.2.1.99",  "Deflated Explicit VR Little Endian", "native",
  "1.2.840.10008.1.2.2",     "Explicit VR Big Endian", "native",
  "1.2.840.10008.1.2.5",     "RLE Lossless", "rle",
  "1.2.840.10008.1.2.4.50",  "JPEG Baseline (Process 1)", "jpeg",
  "1.2.840.10008.1.2.4.51",  "JPEG Extended (Process 2 & 4)", "jpeg",
  "1.2.840.10008.1.2.4.57",  "JPEG Lossless, Non-Hierarchical (Process 14)", "jpeg_lossless",
  "1.2.840.10008.1.2.4.70",  "JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection Value 1])", "jpeg_lossless",
  "1.2.840.10008.1.2.4.80",  "JPEG-LS Lossless", "jpeg_ls",
  "1.2.840.10008.1.2.4.81",  "JPEG-LS Lossy (Near-Lossless)", "jpeg_ls",
  "1.2.840.10008.1.2.4.90",  "JPEG 2000 Image Compression (Lossless Only)", "jpeg2000",
  "1.2.840.10008.1.2.4.91",  "JPEG 2000 Image Compression", "jpeg2000",
  "1.2.840.10008.1.2.4.92",  "JPEG 2000 Part 2 Multi-component Image Compression (Lossless Only)", "jpeg2000",
  "1.2.840.10008.1.2.4.93",  "JPEG 2000 Part 2 Multi-component Image Compression", "jpeg2000",
  "1.2.840.10008.1.2.4.201", "High-Throughput JPEG 2000 Image Compression (Lossless Only)", "jpeg2000",
  "1.2.840.10008.1.2.4.202", "High-Throughput JPEG 2000 with RPCL Options Image Compression (Lossless Only)", "jpeg2000",
  "1.2.840.10008.1.2.4.203", "High-Throughput JPEG 2000 Image Compression", "jpeg2000",
  "1.2.840.10008.1.2.4.110", "JPEG XL Lossless", "jpeg_xl",
  "1.2.840.10008.1.2.4.111", "JPEG XL JPEG Recompression", "jpeg_xl",
  "1.2.840.10008.1.2.4.112", "JPEG XL", "jpeg_xl",
  "1.2.840.10008.1.2.1.98",  "Encapsulated Uncompressed Explicit VR Little Endian", "encapsulated_native",
  "1.2.840.10008.1.2.8.1",   "Deflated Image Frame Compression", "deflate_frames",
  "1.2.840.10008.1.2.4.100", "MPEG2 Main Profile / Main Level", "video",
  "1.2.840.10008.1.2.4.101", "MPEG2 Main Profile / High Level", "video",
  "1.2.840.10008.1.2.4.102", "MPEG-4 AVC/H.264 High Profile / Level 4.1", "video",
  "1.2.840.10008.1.2.4.103", "MPEG-4 AVC/H.264 BD-compatible High Profile / Level 4.1", "video",
  "1.2.840.10008.1.2.4.104", "MPEG-4 AVC/H.264 High Profile / Level 4.2 For 2D Video", "video",
  "1.2.840.10008.1.2.4.105", "MPEG-4 AVC/H.264 High Profile / Level 4.2 For 3D Video", "video",
  "1.2.840.10008.1.2.4.106", "MPEG-4 AVC/H.264 Stereo High Profile / Level 4.2", "video",
  "1.2.840.10008.1.2.4.107", "HEVC/H.265 Main Profile / Level 5.1", "video",
  "1.2.840.10008.1.2.4.108", "HEVC/H.265 Main 10 Profile / Level 5.1", "video",
  "1.2.840.10008.1.2.4.94",  "JPIP Referenced", "jpip",
  "1.2.840.10008.1.2.4.95",  "JPIP Referenced Deflate", "jpip",
  "1.2.840.10008.1.2.4.204", "JPIP HTJ2K Referenced", "jpip",
  "1.2.840.10008.1.2.4.205", "JPIP HTJ2K Referenced Deflate", "jpip"
  ))
  data.frame(uid = rows[, 1], name = rows[, 2], pixels = rows[, 3], stringsAsFactors = FALSE)
})

# "Explicit VR Little Endian (1.2.840.10008.1.2.1)", or the bare UID when
# the syntax is not in the table.
transfer_syntax_label <- function(uid) {
  if (!nzchar(uid)) return("none (encoding guessed from the data)")
  name <- transfer_syntaxes$name[match(uid, transfer_syntaxes$uid)]
  if (is.na(name)) uid else sprintf("%s (%s)", name, uid)
}

# How the pixel data of a parsed file is stored: one of the `pixels` codes.
pixel_storage <- function(parsed) {
  uid <- .subset2(parsed, "transfer_syntax")
  if (!nzchar(uid) || !.subset2(parsed, "encapsulated")) return("native")
  kind <- transfer_syntaxes$pixels[match(uid, transfer_syntaxes$uid)]
  if (is.na(kind)) "unknown" else kind
}
