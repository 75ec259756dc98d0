// JPEG Lossless, Non-Hierarchical (Process 14) codestreams (PS3.5 §A.4.3;
// ITU T.81 Annex H): each sample is a prediction from its decoded
// neighbours plus a Huffman-coded difference. The system libjpeg has no
// lossless mode, so this is our own decoder.

#include <Rcpp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "jpeg_huffman.h"
#include "pixels.h"

using namespace quarnel;
using namespace quarnel::jpeg;

namespace {

constexpr int kMinPrecision = 2;
constexpr int kMaxPrecision = 16;
constexpr int kPredictors = 7;
// Samples are reconstructed modulo 2^16 (T.81 §H.1.2.1).
constexpr int32_t kSampleMask = 0xFFFF;
// Every sample costs at least one bit of entropy-coded data, which bounds
// the size a codestream can hold before anything is allocated for it.
constexpr uint64_t kMostSamplesPerByte = 8;

// One scan's view of the frame being decoded: where each of its components'
// samples go (interleaved in the frame, `stride` apart) and how they are
// coded.
struct ScanPlan {
  int count;
  uint16_t* first[kMaxComponents];
  const HuffmanTable* table[kMaxComponents];
  int stride;
  int width;
  int height;
  int32_t initial;  // the prediction of a line's first sample after a restart
  int lines_per_interval;
};

// T.81 Table H.1; Ra left, Rb above, Rc above left.
template <int Predictor>
inline int32_t predict(int32_t ra, int32_t rb, int32_t rc) {
  switch (Predictor) {
    case 1: return ra;
    case 2: return rb;
    case 3: return rc;
    case 4: return ra + rb - rc;
    case 5: return ra + ((rb - rc) >> 1);
    case 6: return rb + ((ra - rc) >> 1);
    default: return (ra + rb) >> 1;
  }
}

// One line of the scan. The first line of the image and of each restart
// interval predicts its first sample from `initial` and the rest from the
// left (predictor 1); every other line predicts its first sample from above.
// The line works on its own copy of the reader, which the compiler keeps in
// registers.
template <int Predictor>
void decode_line(BitReader& reader, const ScanPlan& s, int y, bool first_line) {
  BitReader r = reader;
  const int row = s.width * s.stride;
  const int st = s.stride;
  for (int c = 0; c < s.count; ++c) {
    uint16_t* out = s.first[c] + static_cast<int64_t>(y) * row;
    const int32_t pred = first_line ? s.initial : out[-row];
    out[0] = static_cast<uint16_t>((pred + s.table[c]->decode_difference(r)) & kSampleMask);
  }
  if (s.count == 1) {
    uint16_t* out = s.first[0] + static_cast<int64_t>(y) * row;
    const uint16_t* above = out - row;
    const HuffmanTable& table = *s.table[0];
    int32_t ra = out[0];
    if (st == 1) {
      // One component alone in its frame: the common greyscale image.
      for (int x = 1; x < s.width; ++x) {
        const int32_t pred = Predictor == 1 ? ra : predict<Predictor>(ra, above[x], above[x - 1]);
        ra = (pred + table.decode_difference(r)) & kSampleMask;
        out[x] = static_cast<uint16_t>(ra);
      }
    } else {
      for (int x = 1; x < s.width; ++x) {
        const int32_t pred =
            Predictor == 1 ? ra : predict<Predictor>(ra, above[x * st], above[(x - 1) * st]);
        ra = (pred + table.decode_difference(r)) & kSampleMask;
        out[x * st] = static_cast<uint16_t>(ra);
      }
    }
    reader = r;
    return;
  }
  for (int x = 1; x < s.width; ++x) {
    for (int c = 0; c < s.count; ++c) {
      uint16_t* out = s.first[c] + static_cast<int64_t>(y) * row + x * st;
      const int32_t ra = out[-st];
      const int32_t pred = Predictor == 1 ? ra : predict<Predictor>(ra, out[-row], out[-row - st]);
      *out = static_cast<uint16_t>((pred + s.table[c]->decode_difference(r)) & kSampleMask);
    }
  }
  reader = r;
}

using LineDecoder = void (*)(BitReader&, const ScanPlan&, int, bool);
const LineDecoder kLineDecoders[kPredictors + 1] = {
    nullptr, decode_line<1>, decode_line<2>, decode_line<3>, decode_line<4>,
    decode_line<5>, decode_line<6>, decode_line<7>};

// Decodes the entropy-coded data of one scan; returns where it ends.
const uint8_t* decode_scan(const uint8_t* data, const uint8_t* end, const ScanPlan& s, int predictor) {
  BitReader r(data, end);
  const LineDecoder line = kLineDecoders[predictor];
  for (int y = 0; y < s.height; ++y) {
    bool first_line = y == 0;
    if (y > 0 && s.lines_per_interval > 0 && y % s.lines_per_interval == 0) {
      r.restart();
      first_line = true;
    }
    (first_line ? kLineDecoders[1] : line)(r, s, y, first_line);
    if (r.overran()) {
      fail("the entropy-coded data ends at line " + std::to_string(y + 1) + " of " +
           std::to_string(s.height));
    }
  }
  return r.end_of_data();
}

void check_lossless_frame(const FrameHeader& f) {
  if (f.precision < kMinPrecision || f.precision > kMaxPrecision) {
    fail("the frame header gives a precision of " + std::to_string(f.precision) + " bits");
  }
  for (const Component& c : f.components) {
    if (c.h != 1 || c.v != 1) fail("components with sampling factors other than 1x1 are not supported");
  }
}

std::string frame_marker_name(int marker) {
  char code[8];
  std::snprintf(code, sizeof code, "FF%02X", marker);
  return code;
}

// The scan's plan, after checking its parameters (T.81 §H.2.3).
ScanPlan plan_scan(const ScanHeader& scan, const FrameHeader& f, const CodingTables& tables,
                   uint16_t* frame_samples) {
  if (scan.ss < 1 || scan.ss > kPredictors) {
    fail("the scan header gives predictor " + std::to_string(scan.ss) + " (1 to 7 are defined)");
  }
  if (scan.al >= f.precision) fail("the point transform is not below the precision");
  ScanPlan s{};
  s.count = scan.count;
  s.stride = static_cast<int>(f.components.size());
  s.width = f.width;
  s.height = f.height;
  s.initial = 1 << (f.precision - scan.al - 1);
  for (int i = 0; i < scan.count; ++i) {
    const HuffmanTable& table = tables.dc[scan.dc_table[i]];
    if (!table.defined()) fail("a scan uses a Huffman table that is not defined");
    s.table[i] = &table;
    s.first[i] = frame_samples + scan.component[i];
  }
  // A restart interval counts samples of each scan component (one MCU per
  // pixel); it must close whole lines.
  if (tables.restart_interval > 0) {
    if (tables.restart_interval % f.width != 0) {
      fail("the restart interval of " + std::to_string(tables.restart_interval) +
           " is not a whole number of lines");
    }
    s.lines_per_interval = tables.restart_interval / f.width;
  }
  return s;
}

// Decodes one codestream of the size in `dims` into `samples` (one frame,
// interleaved, in the machine's byte order), scan by scan.
void decode_lossless_codestream(const uint8_t* data, uint64_t size, const PixelDims& dims,
                                uint16_t* samples) {
  SegmentReader segments(data, size);
  CodingTables tables;
  FrameHeader frame;
  bool have_frame = false;
  int point_transform[kMaxComponents] = {0};
  unsigned decoded = 0;  // one bit per component
  for (;;) {
    const int marker = segments.next_marker();
    if (marker == kEoi) break;
    switch (marker) {
      case kSof3:
        if (have_frame) fail("the codestream has two frame headers");
        frame = read_frame_header(segments, marker);
        check_lossless_frame(frame);
        if (frame.width != dims.columns || frame.height != dims.rows ||
            static_cast<int>(frame.components.size()) != dims.samples) {
          fail("the frame header disagrees with the first one read");
        }
        have_frame = true;
        break;
      case kDht:
        read_huffman_tables(segments, tables);
        break;
      case kDri:
        read_restart_interval(segments, tables);
        break;
      case kSos: {
        if (!have_frame) fail("a scan comes before the frame header");
        const ScanHeader scan = read_scan_header(segments, frame);
        const ScanPlan plan = plan_scan(scan, frame, tables, samples);
        segments.skip_segment();
        segments.resume_at(decode_scan(segments.position(), segments.end(), plan, scan.ss));
        for (int i = 0; i < scan.count; ++i) {
          decoded |= 1u << scan.component[i];
          point_transform[scan.component[i]] = scan.al;
        }
        continue;
      }
      default:
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC8 && marker != 0xCC) {
          fail("the codestream is not Huffman-coded lossless JPEG (its frame marker is " +
               frame_marker_name(marker) + ")");
        }
    }
    segments.skip_segment();
  }
  if (!have_frame || decoded != (1u << dims.samples) - 1u) {
    fail("the codestream ends before every component is decoded");
  }
  // The point transform scales the reconstructed values back up (T.81 §H.2.4).
  for (int c = 0; c < dims.samples; ++c) {
    const int pt = point_transform[c];
    if (pt == 0) continue;
    for (uint64_t k = c; k < dims.frame_samples(); k += dims.samples) {
      samples[k] = static_cast<uint16_t>(samples[k] << pt);
    }
  }
}

// The frame header of codestream `i`, checked against the data set's size
// before the codestream is decoded (for the first one, before the result is
// allocated, so that forged attributes cannot cost gigabytes).
void check_codestream_size(SEXP frame_data, R_xlen_t i, const Rcpp::RawVector& bytes,
                           const PixelDims& dims) {
  const FrameHeader f = find_frame_header(RAW(bytes), static_cast<uint64_t>(bytes.size()));
  const int components = static_cast<int>(f.components.size());
  if (f.width != dims.columns || f.height != dims.rows || components != dims.samples) {
    Rcpp::stop("JPEG Lossless frame %.0f is %dx%dx%d but the data set says %dx%dx%d",
               file_frame_number(frame_data, i), f.height, f.width, components, dims.rows,
               dims.columns, dims.samples);
  }
  if (dims.frame_samples() > kMostSamplesPerByte * static_cast<uint64_t>(bytes.size())) {
    fail("its " + std::to_string(bytes.size()) + " bytes cannot hold " + std::to_string(f.height) +
         "x" + std::to_string(f.width) + "x" + std::to_string(components) + " samples");
  }
}

}  // namespace

// JPEG Lossless codestreams, one per frame -> integer pixel array. Samples
// are signed by Pixel Representation and kept to Bits Stored when asked,
// as native data are.
// [[Rcpp::export(rng = false)]]
SEXP decode_jpeg_lossless_frames(Rcpp::List frame_data, int rows, int columns,
                                 int samples_per_pixel, int bits_stored,
                                 int pixel_representation, bool mask_to_bits_stored) {
  const PixelDims dims = pixel_dims(static_cast<int>(frame_data.size()), rows, columns,
                                    samples_per_pixel);
  const int kept = bits_stored >= 1 && bits_stored <= kMaxPrecision ? bits_stored : kMaxPrecision;
  const SampleCoding coding{2, pixel_representation == 1, true, kept, mask_to_bits_stored};
  // Frames are decoded straight into the batch, whose frames are whole
  // numbers of 16-bit samples from an aligned block.
  auto decode_frame = [&](R_xlen_t i, uint8_t* out) {
    const Rcpp::RawVector bytes(frame_data[i]);
    try {
      check_codestream_size(frame_data, i, bytes, dims);
      if (out == nullptr) return;
      uint16_t* samples = reinterpret_cast<uint16_t*>(out);
      decode_lossless_codestream(RAW(bytes), static_cast<uint64_t>(bytes.size()), dims, samples);
      samples_to_little_endian(samples, dims.frame_samples());
    } catch (const Error& e) {
      Rcpp::stop("JPEG Lossless decoding failed for frame %.0f: %s",
                 file_frame_number(frame_data, i), e.what());
    }
  };
  if (dims.frames > 0) decode_frame(0, nullptr);
  Rcpp::Shield<SEXP> out(dims.allocate(false));
  FrameBatch batch(out, dims, coding, false);
  for (int i = 0; i < dims.frames; ++i) {
    decode_frame(i, batch.next());
    batch.commit();
  }
  batch.flush();
  return out;
}
