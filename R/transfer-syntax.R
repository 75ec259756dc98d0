# Transfer syntaxes by UID (PS3.5 §10 and PS3.6 Annex A): their names, and
# how the pixel data of each is stored, which decides the decoder.
#   native:  uncompressed frames (the deflated syntax inflates to these)
#   rle:     RLE Lossless, one codestream per frame
#   jpeg8:   8-bit JPEG codestreams libjpeg decodes
#   none:    compressed with a codec this package does not have
transfer_syntaxes <- data.frame(
  uid = c(
    "1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1.99",
    "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.5",
    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51", "1.2.840.10008.1.2.4.57",
    "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81",
    "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.92",
    "1.2.840.10008.1.2.4.93", "1.2.840.10008.1.2.4.201", "1.2.840.10008.1.2.4.202",
    "1.2.840.10008.1.2.4.203", "1.2.840.10008.1.2.4.100", "1.2.840.10008.1.2.4.101",
    "1.2.840.10008.1.2.4.102", "1.2.840.10008.1.2.4.103", "1.2.840.10008.1.2.4.104",
    "1.2.840.10008.1.2.4.105", "1.2.840.10008.1.2.4.106", "1.2.840.10008.1.2.4.107",
    "1.2.840.10008.1.2.4.108", "1.2.840.10008.1.2.4.94", "1.2.840.10008.1.2.4.95",
    "1.2.840.10008.1.2.1.98"
  ),
  name = c(
    "Implicit VR Little Endian", "Explicit VR Little Endian",
    "Deflated Explicit VR Little Endian", "Explicit VR Big Endian", "RLE Lossless",
    "JPEG Baseline (Process 1)", "JPEG Extended (Process 2 & 4)",
    "JPEG Lossless, Non-Hierarchical (Process 14)",
    "JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection Value 1])",
    "JPEG-LS Lossless", "JPEG-LS Lossy (Near-Lossless)",
    "JPEG 2000 Image Compression (Lossless Only)", "JPEG 2000 Image Compression",
    "JPEG 2000 Part 2 Multi-component Image Compression (Lossless Only)",
    "JPEG 2000 Part 2 Multi-component Image Compression",
    "High-Throughput JPEG 2000 Image Compression (Lossless Only)",
    "High-Throughput JPEG 2000 with RPCL Options Image Compression (Lossless Only)",
    "High-Throughput JPEG 2000 Image Compression",
    "MPEG2 Main Profile / Main Level", "MPEG2 Main Profile / High Level",
    "MPEG-4 AVC/H.264 High Profile / Level 4.1",
    "MPEG-4 AVC/H.264 BD-compatible High Profile / Level 4.1",
    "MPEG-4 AVC/H.264 High Profile / Level 4.2 For 2D Video",
    "MPEG-4 AVC/H.264 High Profile / Level 4.2 For 3D Video",
    "MPEG-4 AVC/H.264 Stereo High Profile / Level 4.2",
    "HEVC/H.265 Main Profile / Level 5.1", "HEVC/H.265 Main 10 Profile / Level 5.1",
    "JPIP Referenced", "JPIP Referenced Deflate", "Encapsulated Uncompressed Explicit VR Little Endian"
  ),
  pixels = c("native", "native", "native", "native", "rle", "jpeg8", "jpeg8",
             rep("none", 23)),
  stringsAsFactors = FALSE
)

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
  if (is.na(kind)) "none" else kind
}
