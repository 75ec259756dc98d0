#!/usr/bin/env bash
# Remakes the codec fixtures in tests/testthat/fixtures/codecs/ with the
# codecs' own tools: DCMTK's dcmcjpls (JPEG-LS), a small program on CharLS's
# encoder (JPEG-LS with the HP colour transforms, which DCMTK never writes),
# OpenJPEG's opj_compress (JPEG 2000), OpenJPH's ojph_compress (High-Throughput
# JPEG 2000; Debian openjph-tools), libjxl's cjxl (JPEG XL) and libjpeg's
# cjpeg (the JPEG that cjxl recompresses); pydicom writes the DICOM files
# around the codestreams, and zlib deflates frames.
#
# Every image is the same formula of (frame, row, column, sample), which the
# tests recompute (tests/testthat/helper-codecs.R):
#   value = (frame * 53 + row * 29 + column * 7 + sample * 101) mod 2^bits,
#   less 2^(bits - 1) for signed images.
#
#   bash tools/make-codec-fixtures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/testthat/fixtures/codecs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out"/*.dcm

# CharLS's encoder, for JPEG-LS codestreams with a colour transform.
cat > "$work/jls-encode.cpp" <<'CPP'
// jls-encode WIDTH HEIGHT COMPONENTS BITS INTERLEAVE TRANSFORM IN OUT:
// raw little-endian samples (interleaved by pixel) -> JPEG-LS codestream.
#include <charls/charls.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>
int main(int argc, char** argv) {
  if (argc != 9) return 2;
  charls::frame_info info{static_cast<uint32_t>(std::atoi(argv[1])),
                          static_cast<uint32_t>(std::atoi(argv[2])), std::atoi(argv[4]),
                          std::atoi(argv[3])};
  std::ifstream in(argv[7], std::ios::binary);
  std::vector<unsigned char> pixels((std::istreambuf_iterator<char>(in)), {});
  charls::jpegls_encoder encoder;
  encoder.frame_info(info)
      .interleave_mode(static_cast<charls::interleave_mode>(std::atoi(argv[5])))
      .color_transformation(static_cast<charls::color_transformation>(std::atoi(argv[6])));
  std::vector<unsigned char> coded(encoder.estimated_destination_size());
  encoder.destination(coded);
  coded.resize(encoder.encode(pixels));
  std::ofstream(argv[8], std::ios::binary).write(reinterpret_cast<char*>(coded.data()),
                                                 coded.size());
}
CPP
g++ -std=c++17 -O1 -o "$work/jls-encode" "$work/jls-encode.cpp" $(pkg-config --cflags --libs charls)

WORK="$work" OUT="$out" /usr/bin/python3 - <<'PY'
import os, subprocess, zlib
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

work, out = os.environ["WORK"], os.environ["OUT"]
# Syntaxes newer than this pydicom, so that it writes their Pixel Data
# encapsulated.
from pydicom._uid_dict import UID_dictionary
for uid, name in [("1.2.840.10008.1.2.4.110", "JPEG XL Lossless"),
                  ("1.2.840.10008.1.2.4.111", "JPEG XL JPEG Recompression"),
                  ("1.2.840.10008.1.2.4.112", "JPEG XL"),
                  ("1.2.840.10008.1.2.8.1", "Deflated Image Frame Compression"),
                  ("1.2.840.10008.1.2.4.201", "High-Throughput JPEG 2000 Image Compression (Lossless Only)"),
                  ("1.2.840.10008.1.2.4.202", "High-Throughput JPEG 2000 with RPCL Options Image Compression (Lossless Only)"),
                  ("1.2.840.10008.1.2.4.203", "High-Throughput JPEG 2000 Image Compression")]:
    UID_dictionary.setdefault(uid, (name, "Transfer Syntax", "", "", ""))
ROWS, COLUMNS = 11, 13  # odd, so that byte frames need padding


def image(frames, samples, bits, signed, rows=ROWS, columns=COLUMNS):
    f, r, c, s = np.meshgrid(np.arange(frames), np.arange(rows), np.arange(columns),
                             np.arange(samples), indexing="ij")
    v = (f * 53 + r * 29 + c * 7 + s * 101) % (1 << bits)
    return v - (1 << (bits - 1)) if signed else v


def dataset(values, syntax, bits, stored, signed, photometric=None, planar=0):
    frames, rows, columns, samples = values.shape
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = syntax
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid(entropy_srcs=[syntax, str(values.shape), str(bits), str(stored), str(signed), str(photometric)])
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.Rows, ds.Columns, ds.SamplesPerPixel = rows, columns, samples
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = bits, stored, stored - 1
    ds.PixelRepresentation = int(signed)
    ds.PhotometricInterpretation = photometric or ("MONOCHROME2" if samples == 1 else "RGB")
    if samples > 1:
        ds.PlanarConfiguration = planar
    if frames > 1:
        ds.NumberOfFrames = frames
    return ds


def save(ds, name, fragments=None):
    if fragments is not None:
        ds.PixelData = encapsulate(fragments, has_bot=False)
        ds["PixelData"].VR = "OB"
        ds["PixelData"].is_undefined_length = True
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.save_as(os.path.join(out, name), write_like_original=False)


def native(values, bits):
    dtype = {8: "<u1", 16: "<u2", 32: "<u4"}[bits]
    mask = (1 << bits) - 1
    return (values.astype(np.int64) & mask).astype(dtype)


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL)


def native_file(values, bits, stored, signed, photometric=None):
    ds = dataset(values, ExplicitVRLittleEndian, bits, stored, signed, photometric)
    ds.PixelData = native(values, bits).tobytes()
    path = os.path.join(work, "native.dcm")
    save(ds, path)
    return path


# JPEG-LS through DCMTK: bit depths, signedness, interleave modes, near-lossless.
for frames, samples, bits, stored, signed, mode in [
        (1, 1, 8, 2, False, "+il"), (1, 1, 8, 8, False, "+il"), (2, 1, 16, 12, False, "+il"),
        (1, 1, 16, 16, False, "+il"), (1, 1, 16, 12, True, "+il"), (1, 1, 16, 16, True, "+il"),
        (1, 3, 8, 8, False, "+in"), (1, 3, 8, 8, False, "+il"), (1, 3, 8, 8, False, "+is"),
        (1, 3, 16, 12, False, "+il"), (2, 1, 8, 8, False, "+en")]:
    values = image(frames, samples, stored, signed)
    source = native_file(values, bits, stored, signed)
    name = "jls_%df_%ds_%d_%d%s_%s.dcm" % (frames, samples, bits, stored, "s" if signed else "u",
                                         {"+il": "line", "+in": "none", "+is": "sample", "+en": "near2"}[mode])
    run("dcmcjpls", mode, *(["+md", "2"] if mode == "+en" else []), source, os.path.join(out, name))

# JPEG-LS through CharLS's encoder with the HP colour transforms (8-bit RGB).
for transform in (1, 2, 3):
    values = image(1, 3, 8, False)
    raw = os.path.join(work, "rgb.raw")
    native(values, 8).tofile(raw)
    coded = os.path.join(work, "rgb.jls")
    run(os.path.join(work, "jls-encode"), COLUMNS, ROWS, 3, 8, 1, transform, raw, coded)
    ds = dataset(values, "1.2.840.10008.1.2.4.80", 8, 8, False)
    save(ds, "jls_1f_3s_8_8u_hp%d.dcm" % transform, [open(coded, "rb").read()])


# JPEG 2000 through opj_compress from raw samples (big-endian words).
def j2k(values, precision, signed, *options):
    frames, rows, columns, samples = values.shape
    codestreams = []
    for f in range(frames):
        raw = os.path.join(work, "frame.raw")
        planes = np.moveaxis(values[f], -1, 0)  # opj_compress reads planes
        dtype = ">i2" if signed else ">u2"
        planes.astype(dtype if precision > 8 else ("i1" if signed else "u1")).tofile(raw)
        coded = os.path.join(work, "frame.j2k")
        run("opj_compress", "-i", raw, "-o", coded, "-F",
            "%d,%d,%d,%d,%s" % (columns, rows, samples, precision, "s" if signed else "u"),
            "-n", "3", *options)  # few resolutions: the images are small
        codestreams.append(open(coded, "rb").read())
    return codestreams


LOSSLESS, LOSSY = "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"
for frames, samples, bits, stored, signed, syntax, photometric, options, name in [
        (2, 1, 8, 8, False, LOSSLESS, None, [], "j2k_2f_1s_8_8u.dcm"),
        (1, 1, 16, 12, False, LOSSLESS, None, [], "j2k_1f_1s_16_12u.dcm"),
        (1, 1, 16, 16, True, LOSSLESS, None, [], "j2k_1f_1s_16_16s.dcm"),
        (1, 1, 16, 16, False, LOSSLESS, None, [], "j2k_1f_1s_16_16u.dcm"),
        (1, 3, 8, 8, False, LOSSLESS, "YBR_RCT", ["-mct", "1"], "j2k_1f_3s_8_8u_rct.dcm"),
        (1, 3, 8, 8, False, LOSSLESS, "RGB", ["-mct", "0"], "j2k_1f_3s_8_8u_rgb.dcm"),
        (1, 3, 8, 8, False, LOSSY, "YBR_ICT", ["-mct", "1", "-I", "-r", "4"], "j2k_1f_3s_8_8u_ict.dcm")]:
    values = image(frames, samples, stored, signed)
    ds = dataset(values, syntax, bits, stored, signed, photometric)
    save(ds, name, j2k(values, stored, signed, *options))

# Pixel Representation decides signedness: an unsigned codestream in a
# signed data set, and the reverse.
values = image(1, 1, 16, True)
ds = dataset(values, LOSSLESS, 16, 16, True)
save(ds, "j2k_1f_1s_16_16s_unsigned_codestream.dcm", j2k(values % 65536, 16, False))
values = image(1, 1, 12, True)
ds = dataset(values, LOSSLESS, 16, 12, False)
save(ds, "j2k_1f_1s_16_12u_signed_codestream.dcm", j2k(values, 12, True))
# A codestream precision (12) other than Bits Stored (16).
values = image(1, 1, 12, False)
ds = dataset(values, LOSSLESS, 16, 16, False)
save(ds, "j2k_1f_1s_16_16u_precision12.dcm", j2k(values, 12, False))
# Part 2 array-based multi-component transform (a reversible integer
# matrix; opj_compress applies it as Part 2 MCT, which the MCT markers carry).
matrix = os.path.join(work, "mct.txt")
open(matrix, "w").write("1,0,0,0,1,0,0,0,1,0,0,0")
values = image(1, 3, 8, False)
ds = dataset(values, "1.2.840.10008.1.2.4.92", 8, 8, False)
save(ds, "j2k_1f_3s_8_8u_array_transform.dcm", j2k(values, 8, False, "-m", matrix))


# PGM/PPM of one frame (the maxval gives the bit depth).
def pnm(values, bits):
    rows, columns, samples = values.shape
    path = os.path.join(work, "frame.ppm" if samples == 3 else "frame.pgm")
    with open(path, "wb") as f:
        f.write(b"%s\n%d %d\n%d\n" % (b"P6" if samples == 3 else b"P5", columns, rows, (1 << bits) - 1))
        f.write(values.astype(">u2" if bits > 8 else "u1").tobytes())
    return path


# High-Throughput JPEG 2000 through OpenJPH's ojph_compress (opj_compress 2.5
# writes no HTJ2K): colour from a PPM (ojph_compress applies its colour
# transform to nothing else), grey from raw little-endian samples, which
# carry signedness and any bit depth.
def htj2k(values, precision, signed, *options):
    frames, rows, columns, samples = values.shape
    codestreams = []
    for f in range(frames):
        coded = os.path.join(work, "frame.j2c")
        if samples == 3:
            run("ojph_compress", "-i", pnm(values[f], precision), "-o", coded, "-num_decomps", "3", *options)
        else:
            raw = os.path.join(work, "frame.yuv")
            dtype = "<i2" if signed else "<u2"
            values[f].astype(dtype if precision > 8 else ("i1" if signed else "u1")).tofile(raw)
            run("ojph_compress", "-i", raw, "-o", coded, "-dims", "{%d,%d}" % (columns, rows),
                "-num_comps", 1, "-signed", "true" if signed else "false", "-bit_depth", precision,
                "-downsamp", "{1,1}", "-num_decomps", "3", *options)
        codestreams.append(open(coded, "rb").read())
    return codestreams


HT_LOSSLESS, HT_RPCL, HT_LOSSY = "1.2.840.10008.1.2.4.201", "1.2.840.10008.1.2.4.202", "1.2.840.10008.1.2.4.203"
for frames, samples, bits, stored, signed, syntax, photometric, options, name in [
        (2, 1, 8, 8, False, HT_LOSSLESS, None, ["-reversible", "true"], "htj2k_2f_1s_8_8u.dcm"),
        # More than 8 bits: OpenJPEG 2.5.0 decodes these wrongly (OpenJPH's and
        # Grok's decoders agree with the source), so quarnel refuses them there.
        (1, 1, 16, 16, False, HT_LOSSLESS, None, ["-reversible", "true"], "htj2k_1f_1s_16_16u.dcm"),
        (1, 3, 8, 8, False, HT_RPCL, "YBR_RCT", ["-reversible", "true", "-colour_trans", "true",
                                                "-prog_order", "RPCL"], "htj2k_1f_3s_8_8u_rct.dcm"),
        (1, 1, 8, 8, False, HT_LOSSY, None, ["-qstep", "0.02"], "htj2k_1f_1s_8_8u_lossy.dcm")]:
    values = image(frames, samples, stored, signed)
    ds = dataset(values, syntax, bits, stored, signed, photometric)
    save(ds, name, htj2k(values, stored, signed, *options))


# JPEG XL through cjxl from PGM/PPM.
for frames, samples, bits, stored, syntax, options, name in [
        (2, 1, 8, 8, "1.2.840.10008.1.2.4.110", ["-d", "0"], "jxl_2f_1s_8_8u.dcm"),
        (1, 1, 16, 16, "1.2.840.10008.1.2.4.110", ["-d", "0"], "jxl_1f_1s_16_16u.dcm"),
        (1, 3, 8, 8, "1.2.840.10008.1.2.4.110", ["-d", "0"], "jxl_1f_3s_8_8u.dcm"),
        (1, 3, 8, 8, "1.2.840.10008.1.2.4.112", ["-d", "1"], "jxl_1f_3s_8_8u_lossy.dcm")]:
    values = image(frames, samples, stored, False)
    codestreams = []
    for f in range(frames):
        coded = os.path.join(work, "frame.jxl")
        run("cjxl", pnm(values[f], stored), coded, *options)
        codestreams.append(open(coded, "rb").read())
    save(dataset(values, syntax, bits, stored, False), name, codestreams)
# 12-bit samples in a 16-bit codestream (this cjxl misreads a PGM whose
# maxval is not 255 or 65535).
values = image(1, 1, 12, False)
run("cjxl", pnm(values[0], 16), os.path.join(work, "frame.jxl"), "-d", "0")
save(dataset(values, "1.2.840.10008.1.2.4.110", 16, 12, False), "jxl_1f_1s_16_12u.dcm",
     [open(os.path.join(work, "frame.jxl"), "rb").read()])
# JPEG recompression: a JPEG from cjpeg, repacked by cjxl.
values = image(1, 3, 8, False)
jpeg = os.path.join(work, "frame.jpg")
run("cjpeg", "-quality", "90", "-outfile", jpeg, pnm(values[0], 8))
run("cjxl", jpeg, os.path.join(work, "frame.jxl"))
save(dataset(values, "1.2.840.10008.1.2.4.111", 8, 8, False, "YBR_FULL_422"), "jxl_1f_3s_8_8u_jpeg.dcm",
     [open(os.path.join(work, "frame.jxl"), "rb").read()])
open(os.path.join(out, "jxl_1f_3s_8_8u_jpeg.jpg"), "wb").write(open(jpeg, "rb").read())

# Encapsulated uncompressed and deflated frames: each frame's native bytes,
# as they are or deflated (raw Deflate, no zlib wrapper).
def frame_bytes(values, bits, packed=False):
    if packed:
        return [np.packbits(v.ravel() & 1, bitorder="little").tobytes() for v in values]
    return [native(v, bits).tobytes() for v in values]


def deflate(data):
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush()


for frames, samples, bits, stored, signed in [
        (2, 1, 8, 8, False), (2, 1, 16, 12, True), (1, 3, 8, 8, False), (3, 1, 1, 1, False)]:
    values = image(frames, samples, stored, signed)
    for syntax, prefix, encode in [("1.2.840.10008.1.2.1.98", "encaps", lambda b: b),
                                   ("1.2.840.10008.1.2.8.1", "deflate", deflate)]:
        ds = dataset(values, syntax, bits, stored, signed)
        name = "%s_%df_%ds_%d_%d%s.dcm" % (prefix, frames, samples, bits, stored, "s" if signed else "u")
        save(ds, name, [encode(b) for b in frame_bytes(values, bits, packed=bits == 1)])
PY
ls -l "$out" | awk '{s += $5} END {print NR - 1, "files,", s, "bytes"}'
