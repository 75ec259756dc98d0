"""Writes the small images of tests/testthat/fixtures/images/ with pydicom.

Each file holds one of the transforms between stored values and what is
shown: Modality and VOI LUTs, windows with each VOI function, functional
groups of an enhanced image, palettes (normal and segmented) and overlays.
The tests compare our reading of them with pydicom's own
apply_modality_lut(), apply_voi_lut() and apply_color_lut().

    /usr/bin/python3 tools/make-image-fixtures.py
"""
import os
import struct

import numpy as np
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, ExplicitVRBigEndian, generate_uid

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "testthat", "fixtures", "images")
SECONDARY_CAPTURE = "1.2.840.10008.5.1.4.1.1.7"
ENHANCED_MR = "1.2.840.10008.5.1.4.1.1.4.1"


def image(pixels, photometric="MONOCHROME2", signed=False, bits_stored=None, little_endian=True,
          sop_class=SECONDARY_CAPTURE):
    """A data set around `pixels` (frames, rows, columns), native."""
    pixels = np.asarray(pixels)
    if pixels.ndim == 2:
        pixels = pixels[np.newaxis]
    frames, rows, columns = pixels.shape
    bits = pixels.dtype.itemsize * 8
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = sop_class
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid(entropy_srcs=[repr(pixels.tolist())])
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian if little_endian else ExplicitVRBigEndian
    ds.is_little_endian = little_endian
    ds.is_implicit_VR = False
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = photometric
    ds.Rows = rows
    ds.Columns = columns
    if frames > 1:
        ds.NumberOfFrames = frames
    ds.BitsAllocated = bits
    ds.BitsStored = bits_stored or bits
    ds.HighBit = ds.BitsStored - 1
    ds.PixelRepresentation = 1 if signed else 0
    order = "<" if little_endian else ">"
    ds.PixelData = pixels.astype(pixels.dtype.newbyteorder(order)).tobytes()
    ds["PixelData"].VR = "OW" if bits > 8 else "OB"
    return ds


def lut_item(descriptor, data, descriptor_vr="US", data_vr="US", little_endian=True, explanation=None):
    item = Dataset()
    item.add_new(0x00283002, descriptor_vr, descriptor)
    if data_vr == "OW":
        item.add_new(0x00283006, "OW", struct.pack(("<" if little_endian else ">") + "%dH" % len(data), *data))
    else:
        item.add_new(0x00283006, "US", list(data))
    if explanation:
        item.LUTExplanation = explanation
    return item


def save(ds, name):
    ds.save_as(os.path.join(OUT, name), write_like_original=False)


def ramp(rows, columns, start=0, step=1, dtype=np.uint16):
    return (start + step * np.arange(rows * columns)).reshape(rows, columns).astype(dtype)


def main():
    os.makedirs(OUT, exist_ok=True)

    # Modality LUT of 32 entries from stored value 8, 16-bit entries as US
    # values; values below 8 and above 39 take the end entries.
    ds = image(ramp(6, 8))
    ds.ModalityLUTSequence = Sequence([lut_item([32, 8, 16], [1000 + 37 * i for i in range(32)])])
    ds.ModalityLUTType = "HU"
    save(ds, "modality_lut.dcm")

    # The same LUT as OW words in a big-endian file: the words are in the
    # file's byte order.
    ds = image(ramp(6, 8), little_endian=False)
    ds.ModalityLUTSequence = Sequence([lut_item([32, 8, 16], [1000 + 37 * i for i in range(32)], data_vr="OW",
                                                little_endian=False)])
    save(ds, "modality_lut_ow_big_endian.dcm")

    # Signed data with two VOI LUTs (and a window, which the LUT wins over):
    # the first maps from -10 (an SS descriptor) with 12-bit entries in OW,
    # the second from -20 with 8-bit entries.
    ds = image(ramp(6, 10, start=-25, dtype=np.int16), signed=True)
    ds.WindowCenter = 0
    ds.WindowWidth = 20
    ds.VOILUTSequence = Sequence([
        lut_item([40, -10, 12], [min(4095, 100 * i) for i in range(40)], descriptor_vr="SS", data_vr="OW",
                 explanation="STEEP"),
        lut_item([64, -20, 8], [4 * i for i in range(64)], descriptor_vr="SS", explanation="GENTLE"),
    ])
    save(ds, "voi_lut_signed.dcm")

    # 12-bit data, rescaled, with two windows for each VOI function.
    for function in ["LINEAR", "LINEAR_EXACT", "SIGMOID"]:
        ds = image(ramp(8, 8, step=64), bits_stored=12)
        ds.RescaleSlope = 0.5
        ds.RescaleIntercept = -100
        ds.WindowCenter = [700, 100]
        ds.WindowWidth = [1000, 1]
        ds.VOILUTFunction = function
        save(ds, "window_%s.dcm" % function.lower())

    # An enhanced image of three frames: shared pixel spacing 0.5 x 2 mm,
    # rescale and window per frame.
    ds = image(np.stack([ramp(4, 6, start=100 * k) for k in range(3)]), sop_class=ENHANCED_MR)
    shared = Dataset()
    measures = Dataset()
    measures.PixelSpacing = [0.5, 2]
    measures.SliceThickness = 1
    shared.PixelMeasuresSequence = Sequence([measures])
    ds.SharedFunctionalGroupsSequence = Sequence([shared])
    frames = []
    for k in range(3):
        group = Dataset()
        transform = Dataset()
        transform.RescaleSlope = k + 1
        transform.RescaleIntercept = -10 * k
        transform.RescaleType = "US"
        group.PixelValueTransformationSequence = Sequence([transform])
        voi = Dataset()
        voi.WindowCenter = 50 + 200 * k
        voi.WindowWidth = 40 * (k + 1)
        group.FrameVOILUTSequence = Sequence([voi])
        frames.append(group)
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    save(ds, "enhanced_frames.dcm")

    palettes()
    overlays()


def palette_image(indices, descriptor, tables=None, segmented=None, descriptor_vr="US", signed=False,
                  little_endian=True):
    """A PALETTE COLOR image with the same descriptor on each channel and
    whole (`tables`, lists of 16-bit words or bytes) or segmented data."""
    ds = image(indices, photometric="PALETTE COLOR", signed=signed, little_endian=little_endian)
    order = "<" if little_endian else ">"
    for k, channel in enumerate(["Red", "Green", "Blue"]):
        ds.add_new(0x00281101 + k, descriptor_vr, descriptor)
        if tables is not None:
            data = tables[k]
            raw = bytes(data) if isinstance(data, bytes) else struct.pack(order + "%dH" % len(data), *data)
            ds.add_new(0x00281201 + k, "OW", raw)
        else:
            data = segmented[k]
            fmt = "B" if descriptor[2] == 8 else "H"
            raw = struct.pack(order + "%d%s" % (len(data), fmt), *data)
            if len(raw) % 2:
                raw += b"\0"
            ds.add_new(0x00281221 + k, "OW", raw)
    return ds


def palettes():
    indices = ramp(5, 8, dtype=np.uint8)
    # 16-bit segmented palette from index 3: discrete, linear, and an
    # indirect segment repeating the first two (offset 0, low word first).
    red = [0, 3, 0, 1000, 2000, 1, 10, 65535, 2, 2, 0, 0, 1, 5, 0]
    green = [0, 1, 500, 1, 20, 40000, 0, 2, 7, 9, 1, 8, 1000]
    blue = [0, 2, 65535, 0, 1, 21, 65535, 0, 1, 7, 1, 7, 100]
    save(palette_image(indices, [31, 3, 16], segmented=[red, green, blue]), "palette_segmented_16bit.dcm")

    # An 8-bit segmented palette (the well-known SPRING), byte items.
    spring = [[0, 1, 255, 1, 255, 255], [0, 1, 0, 1, 255, 255], [0, 1, 255, 1, 255, 0]]
    save(palette_image(indices, [256, 0, 8], segmented=spring), "palette_segmented_8bit.dcm")

    # Entries declared 8-bit but stored one per 16-bit word, mapped from -5
    # on signed indices (an SS descriptor).
    signed = ramp(4, 6, start=-8, dtype=np.int16)
    tables = [[(17 * i) % 256 for i in range(16)], [255 - 15 * i for i in range(16)], [i * i for i in range(16)]]
    save(palette_image(signed, [16, -5, 8], tables=tables, descriptor_vr="SS", signed=True),
         "palette_8bit_words_signed.dcm")
    # The same with the first mapped value written as US (65531), as some
    # writers do, in a big-endian file (whose palette words pydicom 2.3
    # reads in the wrong byte order).
    save(palette_image(signed, [16, 65531, 8], tables=tables, signed=True, little_endian=False),
         "palette_first_mapped_us.dcm")


def pack_overlay(bits, word_order="<"):
    """Overlay bits (frames, rows, columns) packed one per pixel, frame
    after frame, the first in the lowest bit; in 16-bit words of
    `word_order`, padded to a whole word."""
    flat = np.asarray(bits, dtype=np.uint8).ravel()
    flat = np.concatenate([flat, np.zeros((-len(flat)) % 16, dtype=np.uint8)])
    words = [int(sum(int(b) << k for k, b in enumerate(flat[i:i + 16]))) for i in range(0, len(flat), 16)]
    return struct.pack(word_order + "%dH" % len(words), *words)


def add_overlay(ds, group, bits, origin, frame_origin=None, vr="OW", word_order="<", kind="G", label=None):
    bits = np.asarray(bits)
    if bits.ndim == 2:
        bits = bits[np.newaxis]
    frames, rows, columns = bits.shape
    ds.add_new((group, 0x0010), "US", rows)
    ds.add_new((group, 0x0011), "US", columns)
    if frames > 1 or frame_origin is not None:
        ds.add_new((group, 0x0015), "IS", frames)
        ds.add_new((group, 0x0051), "US", frame_origin or 1)
    ds.add_new((group, 0x0040), "CS", kind)
    ds.add_new((group, 0x0050), "SS", list(origin))
    ds.add_new((group, 0x0100), "US", 1)
    ds.add_new((group, 0x0102), "US", 0)
    if label:
        ds.add_new((group, 0x1500), "LO", label)
    ds.add_new((group, 0x3000), vr, pack_overlay(bits, word_order))


def overlays():
    # Three 5 x 7 frames. Overlay 6000: two frames of 4 x 3 from image
    # frame 2, placed at row 2, column 3 (12 bits a frame, so the second
    # frame starts inside a byte). Overlay 6002: one region of interest
    # reaching past the image's right edge.
    rng = np.random.default_rng(11)
    ds = image(np.stack([ramp(5, 7, start=10 * k) for k in range(3)]))
    marks = rng.integers(0, 2, (2, 4, 3))
    add_overlay(ds, 0x6000, marks, (2, 3), frame_origin=2, label="MARKS")
    roi = np.zeros((3, 4), dtype=np.uint8)
    roi[1, :] = 1
    add_overlay(ds, 0x6002, roi, (1, 5), vr="OB", kind="R")
    save(ds, "overlay_multiframe.dcm")

    # The same overlay in a big-endian file: OW overlay words in its byte
    # order (which pydicom 2.3 does not swap).
    ds = image(np.stack([ramp(5, 7, start=10 * k) for k in range(3)]), little_endian=False)
    add_overlay(ds, 0x6000, marks, (2, 3), frame_origin=2, word_order=">", label="MARKS")
    save(ds, "overlay_big_endian.dcm")

    # An overlay in bit 13 of 16-bit samples of which 12 are stored, on two
    # frames (the older form: Overlay Bits Allocated 16, no Overlay Data).
    stored = np.stack([ramp(6, 5, start=3 * k, step=97) % 4096 for k in range(2)]).astype(np.uint16)
    # marked where (frame + 2 row + column) mod 3 is 0, counted from 0
    f, r, c = np.indices(stored.shape)
    marks = ((f + 2 * r + c) % 3 == 0).astype(np.uint16)
    ds = image(stored | (marks << 13), bits_stored=12)
    ds.add_new((0x6000, 0x0010), "US", 6)
    ds.add_new((0x6000, 0x0011), "US", 5)
    ds.add_new((0x6000, 0x0040), "CS", "G")
    ds.add_new((0x6000, 0x0050), "SS", [1, 1])
    ds.add_new((0x6000, 0x0100), "US", 16)
    ds.add_new((0x6000, 0x0102), "US", 13)
    save(ds, "overlay_high_bits.dcm")


if __name__ == "__main__":
    main()
