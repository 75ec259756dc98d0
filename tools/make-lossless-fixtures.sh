#!/usr/bin/env bash
# Remakes tests/testthat/fixtures/lossless/: small JPEG Lossless and 12-bit
# JPEG files for what the shared corpus lacks. Needs Debian's python3-pydicom
# and python3-numpy (/usr/bin/python3), dcmtk (dcmcjpeg, dcmdjpeg) and
# pvrg-jpeg.
#
#   bash tools/make-lossless-fixtures.sh
#
# The images are made here from a fixed seed: smooth ramps with noise that
# reach both ends of their range. Three kinds of fixture come out:
#   <case>.dcm + <case>.native.dcm  a DICOM file compressed by dcmcjpeg, and
#       the uncompressed file it was made from, whose pixels are what the
#       lossless codestream must give (for 12-bit lossy files, dcmdjpeg's
#       decoding of the compressed file instead; for 12-bit lossy colour,
#       <case>.rgb.dcm is dcmdjpeg's decoding converted to RGB);
#   <case>.jpg + <case>.raw         a bare codestream written by pvrg-jpeg
#       (non-interleaved scans, restart intervals, precisions and component
#       counts dcmcjpeg does not write) and its source samples, interleaved,
#       as little-endian 16-bit words;
# and cases.tsv, one row per fixture saying what it holds. dcmcjpeg gives
# lossy files new UIDs on every run, so those files' bytes change when they
# are remade; their pixels do not.
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/testthat/fixtures/lossless
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
mkdir -p "$out"

/usr/bin/python3 - "$out" "$work" <<'PY'
import os, subprocess, sys
import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

out, work = sys.argv[1], sys.argv[2]
rng = np.random.RandomState(20240612)
rows_tsv = ["file\tkind\tsource\tbits\tsigned\trows\tcolumns\tsamples\tframes\twhat"]

def image(rows, cols, samples, bits, signed, frames=1):
    """Smooth ramps plus noise over the full range of `bits`, with the
    extremes present."""
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    y, x = np.mgrid[0:rows, 0:cols]
    planes = []
    for f in range(frames):
        for s in range(samples):
            ramp = (x * (s + 1) + y * (f + 2)) / float(rows + cols) * 2
            noise = rng.randint(-3, 4, size=(rows, cols)) / 16.0
            v = lo + (hi - lo) * ((ramp + noise) % 1.0)
            planes.append(np.clip(np.round(v), lo, hi))
    a = np.array(planes).reshape(frames, samples, rows, cols).transpose(0, 2, 3, 1)
    a[0, 0, 0, 0] = lo
    a[0, -1, -1, -1] = hi
    return a.astype(np.int64)

def native_dataset(a, bits, signed, allocated=None):
    frames, rows, cols, samples = a.shape
    allocated = allocated or (8 if bits <= 8 else 16)
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid(entropy_srcs=[str(a.shape), str(bits), str(signed)])
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.Rows, ds.Columns, ds.SamplesPerPixel = rows, cols, samples
    ds.PhotometricInterpretation = "RGB" if samples == 3 else "MONOCHROME2"
    if samples > 1:
        ds.PlanarConfiguration = 0
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = allocated, bits, bits - 1
    ds.PixelRepresentation = 1 if signed else 0
    dtype = {8: np.uint8, 16: np.uint16}[allocated]
    stored = (a & ((1 << allocated) - 1)) if signed else a
    if signed and bits < allocated:
        stored = a & ((1 << allocated) - 1)  # sign-extended in the container
    ds.PixelData = stored.astype(dtype).tobytes()
    ds.is_little_endian, ds.is_implicit_VR = True, False
    return ds

def dcmcjpeg_case(name, a, bits, signed, options, what, lossy=False):
    native = os.path.join(out, name + ".native.dcm")
    compressed = os.path.join(out, name + ".dcm")
    native_dataset(a, bits, signed).save_as(native, write_like_original=False)
    subprocess.run(["dcmcjpeg"] + options + [native, compressed], check=True)
    if lossy:
        # The expected pixels are DCMTK's decoding of the lossy file.
        subprocess.run(["dcmdjpeg", "+cn", compressed, native], check=True)
        if a.shape[3] == 3:
            # And as RGB: DCMTK's conversion of the decoded YCbCr.
            subprocess.run(["dcmdjpeg", "+cp", compressed, os.path.join(out, name + ".rgb.dcm")], check=True)
    rows_tsv.append("\t".join([name + ".dcm", "lossy" if lossy else "lossless", name + ".native.dcm",
                               str(bits), str(int(signed)), str(a.shape[1]), str(a.shape[2]), str(a.shape[3]),
                               str(a.shape[0]), what]))

def pvrg_case(name, a, bits, options, what):
    frames, rows, cols, samples = a.shape
    files = []
    for s in range(samples):
        f = os.path.join(work, "%s.%d" % (name, s))
        plane = a[0, :, :, s]
        plane.astype(">u2" if bits > 8 else np.uint8).tofile(f)  # pvrg-jpeg reads words big-endian
        files += ["-ci", str(s + 1), f]
    stream = os.path.join(out, name + ".jpg")
    subprocess.run(["pvrg-jpeg", "-iw", str(cols), "-ih", str(rows), "-p", str(bits)] + options +
                   ["-s", stream] + files, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    a[0].astype("<u2").tofile(os.path.join(out, name + ".raw"))
    rows_tsv.append("\t".join([name + ".jpg", "codestream", name + ".raw", str(bits), "0",
                               str(rows), str(cols), str(samples), "1", what]))

def encode_lossless(a, precision, predictor, restart_lines):
    """A lossless codestream (T.81 Annex H) of one frame `a` (rows, cols,
    samples), interleaved, restarting every `restart_lines` lines: written
    here because neither dcmcjpeg nor pvrg-jpeg writes restart intervals
    in lossless mode the way the standard resets prediction at them."""
    rows, cols, samples = a.shape
    # One Huffman table: categories 0 to 16 with 5-bit codes.
    counts = [0] * 16
    counts[4] = 17
    out = bytearray(b"\xff\xd8")
    seg = lambda m, body: out.extend(bytes([0xFF, m]) + (len(body) + 2).to_bytes(2, "big") + body)
    seg(0xC3, bytes([precision]) + rows.to_bytes(2, "big") + cols.to_bytes(2, "big") + bytes([samples]) +
        b"".join(bytes([c + 1, 0x11, 0]) for c in range(samples)))
    seg(0xC4, bytes([0x00] + counts + list(range(17))))
    seg(0xDD, (restart_lines * cols).to_bytes(2, "big"))
    seg(0xDA, bytes([samples]) + b"".join(bytes([c + 1, 0x00]) for c in range(samples)) +
        bytes([predictor, 0, 0]))
    bits = []
    def flush():
        while len(bits) % 8:
            bits.append(1)
        for i in range(0, len(bits), 8):
            byte = int("".join(map(str, bits[i:i + 8])), 2)
            out.append(byte)
            if byte == 0xFF:
                out.append(0)
        bits.clear()
    initial = 1 << (precision - 1)
    for y in range(rows):
        if y and y % restart_lines == 0:
            flush()
            out.extend(bytes([0xFF, 0xD0 + (y // restart_lines - 1) % 8]))
        first = y % restart_lines == 0
        for x in range(cols):
            for c in range(samples):
                ra = int(a[y, x - 1, c]) if x else 0
                rb = int(a[y - 1, x, c]) if y else 0
                rc = int(a[y - 1, x - 1, c]) if x and y else 0
                if first:
                    pred = ra if x else initial
                elif x == 0:
                    pred = rb
                else:
                    pred = [0, ra, rb, rc, ra + rb - rc, ra + ((rb - rc) >> 1), rb + ((ra - rc) >> 1),
                            (ra + rb) >> 1][predictor]
                d = (int(a[y, x, c]) - pred) % 65536
                if d >= 32768:
                    d -= 65536
                s = 16 if d == -32768 else abs(d).bit_length()
                bits.extend(int(b) for b in format(s, "05b"))
                if 0 < s < 16:
                    v = d if d > 0 else d + (1 << s) - 1
                    bits.extend(int(b) for b in format(v, "0%db" % s))
    flush()
    out.extend(b"\xff\xd9")
    return bytes(out)

def restart_case(name, a, bits, signed, predictor, restart_lines, what):
    """A DICOM file of our own codestream, checked against dcmdjpeg."""
    native = os.path.join(out, name + ".native.dcm")
    compressed = os.path.join(out, name + ".dcm")
    ds = native_dataset(a, bits, signed)
    ds.save_as(native, write_like_original=False)
    stored = (a & ((1 << bits) - 1))
    stream = encode_lossless(stored[0], bits, predictor, restart_lines)
    ds.PixelData = encapsulate([stream + b"\x00" * (len(stream) % 2)])
    ds["PixelData"].is_undefined_length = True
    ds["PixelData"].VR = "OB"
    ds.file_meta.TransferSyntaxUID = "1.2.840.10008.1.2.4.57"
    ds.save_as(compressed, write_like_original=False)
    check = os.path.join(work, name + ".check.dcm")
    subprocess.run(["dcmdjpeg", compressed, check], check=True)
    got, want = pydicom.dcmread(check).pixel_array, pydicom.dcmread(native).pixel_array
    # dcmdjpeg leaves the bits above Bits Stored clear; the source has them set
    # for negative values.
    mask = (1 << bits) - 1
    assert ((got.astype(np.int64) & mask) == (want.astype(np.int64) & mask)).all(), name
    rows_tsv.append("\t".join([name + ".dcm", "lossless", name + ".native.dcm", str(bits), str(int(signed)),
                               str(a.shape[1]), str(a.shape[2]), str(a.shape[3]), "1", what]))

# dcmcjpeg: every predictor (selection value) on 16-bit data.
ct = image(24, 32, 1, 16, False)
for sv in range(1, 8):
    dcmcjpeg_case("sv%d_u16" % sv, ct, 16, False, ["+el", "+sv", str(sv)], "predictor %d, 16-bit" % sv)
# Signed data, other bit depths, the point transform, colour, several frames.
dcmcjpeg_case("sv1_s16", image(24, 32, 1, 16, True), 16, True, ["+e1"], "signed 16-bit")
dcmcjpeg_case("sv1_s12", image(24, 32, 1, 12, True), 12, True, ["+e1"], "signed 12 in 16 bits")
dcmcjpeg_case("sv7_u12", image(24, 32, 1, 12, False), 12, False, ["+el", "+sv", "7"], "12-bit")
dcmcjpeg_case("sv1_u8", image(24, 32, 1, 8, False), 8, False, ["+e1"], "8-bit")
dcmcjpeg_case("sv1_s8", image(24, 32, 1, 8, True), 8, True, ["+e1"], "signed 8-bit")
dcmcjpeg_case("sv1_u2", image(24, 32, 1, 2, False), 2, False, ["+e1"], "2 bits stored in 8")
dcmcjpeg_case("sv5_u15", image(24, 32, 1, 15, False), 15, False, ["+el", "+sv", "5"], "15-bit")
dcmcjpeg_case("sv6_pt3_u16", image(24, 32, 1, 16, False) & ~7, 16, False,
              ["+el", "+sv", "6", "+pt", "3"], "point transform 3 (low bits zero)")
dcmcjpeg_case("sv1_rgb8", image(16, 16, 3, 8, False), 8, False, ["+e1"], "RGB, interleaved")
dcmcjpeg_case("sv4_rgb16", image(16, 16, 3, 16, False), 16, False, ["+el", "+sv", "4"], "RGB 16-bit")
dcmcjpeg_case("sv1_u16_3f", image(16, 16, 1, 16, False, frames=3), 16, False, ["+e1"], "three frames")
# 12-bit JPEG Extended (lossy), greyscale and colour.
dcmcjpeg_case("ext12_u12", image(24, 32, 1, 12, False), 12, False, ["+ee", "+q", "90"],
              "12-bit extended, lossy", lossy=True)
dcmcjpeg_case("ext12_rgb12", image(16, 32, 3, 12, False), 12, False, ["+ee", "+q", "85"],
              "12-bit extended colour, lossy, 4:2:2", lossy=True)
dcmcjpeg_case("ext12_rgb12_444", image(16, 16, 3, 12, False), 12, False, ["+ee", "+q", "85", "+s4"],
              "12-bit extended colour, lossy, 4:4:4", lossy=True)

# pvrg-jpeg: precisions, non-interleaved scans, four
# components, a point transform. Only predictors 1, 4 and 5: on the first
# line pvrg-jpeg predicts from a row above the image instead of from the
# left (T.81 §H.1.2.1), which only these three do not see.
pvrg_case("p2_k1", image(16, 16, 1, 2, False), 2, ["-k", "1"], "precision 2")
pvrg_case("p5_k5_t1", image(16, 16, 1, 5, False) & ~1, 5, ["-k", "5", "-t", "1"], "precision 5, point transform 1")
pvrg_case("p8_k5_rgb_n", image(16, 16, 3, 8, False), 8, ["-k", "5", "-n"], "3 components, non-interleaved")
pvrg_case("p10_k4_rgb_n", image(16, 16, 3, 10, False), 10, ["-k", "4", "-n"], "3 components, precision 10, non-interleaved")
# Restart intervals, in codestreams of our own (see encode_lossless).
restart_case("sv6_r2_u16", image(16, 16, 1, 16, False), 16, False, 6, 2, "restart every 2 lines, predictor 6")
restart_case("sv7_r1_s12", image(16, 16, 1, 12, True), 12, True, 7, 1, "restart every line, signed 12-bit")
restart_case("sv2_r3_rgb8", image(16, 16, 3, 8, False), 8, False, 2, 3, "restart every 3 lines, RGB interleaved")
pvrg_case("p16_k4_4c_n", image(8, 16, 4, 16, False), 16, ["-k", "4", "-n"], "4 components, non-interleaved")

with open(os.path.join(out, "cases.tsv"), "w") as f:
    f.write("\n".join(rows_tsv) + "\n")
PY
cat > "$out/README.md" <<'NOTE'
Made by tools/make-lossless-fixtures.sh, which remakes this folder (read its
head for how). `cases.tsv` lists each fixture, its source of expected pixels
and what it covers. The images are generated; nothing here is copied from
elsewhere.
NOTE
echo "fixtures in $out: $(ls "$out" | wc -l) files, $(du -sh "$out" | cut -f1)"
