// 12-bit JPEG codestreams of the Extended process (PS3.5 §A.4.1; ITU T.81
// Annex F, Huffman-coded sequential DCT). The system libjpeg is built for 8
// bits only, so this is our own decoder. It gives what the reference
// toolkits give, as they decode with IJG's code: the integer "islow"
// inverse DCT with its rounding and range limiting, IJG's "fancy"
// upsampling of subsampled components, and YCbCr either as coded or turned
// into RGB with IJG's integer conversion (as libjpeg does for 8 bits).

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "jpeg_huffman.h"
#include "pixels.h"

using namespace quarnel;
using namespace quarnel::jpeg;

namespace {

constexpr int kPrecision = 12;
constexpr int kBlock = 8;
constexpr int kBlockSamples = 64;
// Every block costs at least two bits (a DC code and an end of block),
// which bounds the blocks a codestream can hold before anything is
// allocated for them.
constexpr uint64_t kMostBlocksPerByte = 4;

// Zig-zag position -> natural position, with IJG's 16 extra entries that
// catch a run past the end of a corrupt block (T.81 Figure A.6).
const int kNaturalOrder[kBlockSamples + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
    63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// ---------------------------------------------------------------------------
// IJG's jpeg_idct_islow for 12-bit samples (CONST_BITS 13, PASS1_BITS 1),
// computed in 64 bits so that corrupt coefficients cannot overflow; valid
// data never comes near 32 bits, so the results are IJG's.

constexpr int kConstBits = 13;
constexpr int kPass1Bits = 1;
constexpr int64_t k0_298631336 = 2446;
constexpr int64_t k0_390180644 = 3196;
constexpr int64_t k0_541196100 = 4433;
constexpr int64_t k0_765366865 = 6270;
constexpr int64_t k0_899976223 = 7373;
constexpr int64_t k1_175875602 = 9633;
constexpr int64_t k1_501321110 = 12299;
constexpr int64_t k1_847759065 = 15137;
constexpr int64_t k1_961570560 = 16069;
constexpr int64_t k2_053119869 = 16819;
constexpr int64_t k2_562915447 = 20995;
constexpr int64_t k3_072711026 = 25172;

inline int64_t descale(int64_t x, int n) { return (x + (int64_t{1} << (n - 1))) >> n; }

// IJG's post-IDCT range limit (jdmaster.c, prepare_range_limit_table): the
// value, centred on 2048, is taken modulo 16384; values a little out of
// range clamp to 0 or 4095.
inline uint16_t range_limit(int64_t x) {
  constexpr int kMax = (1 << kPrecision) - 1;  // 4095
  constexpr int kCentre = 1 << (kPrecision - 1);
  const int i = static_cast<int>(x & (4 * (kMax + 1) - 1));
  if (i < kCentre) return static_cast<uint16_t>(i + kCentre);
  if (i < 2 * (kMax + 1)) return kMax;
  if (i < 4 * (kMax + 1) - kCentre) return 0;
  return static_cast<uint16_t>(i - (4 * (kMax + 1) - kCentre));
}

// One pass of the islow butterfly over eight values `in[0], in[step], ...`
// already dequantised; writes the eight outputs before descaling.
struct Butterfly {
  int64_t out[8];
};

inline Butterfly islow_butterfly(const int64_t v[8]) {
  int64_t z2 = v[2], z3 = v[6];
  int64_t z1 = (z2 + z3) * k0_541196100;
  const int64_t tmp2e = z1 + z3 * -k1_847759065;
  const int64_t tmp3e = z1 + z2 * k0_765366865;
  const int64_t tmp0e = (v[0] + v[4]) * (int64_t{1} << kConstBits);
  const int64_t tmp1e = (v[0] - v[4]) * (int64_t{1} << kConstBits);
  const int64_t tmp10 = tmp0e + tmp3e, tmp13 = tmp0e - tmp3e;
  const int64_t tmp11 = tmp1e + tmp2e, tmp12 = tmp1e - tmp2e;
  int64_t tmp0 = v[7], tmp1 = v[5], tmp2 = v[3], tmp3 = v[1];
  z1 = tmp0 + tmp3;
  z2 = tmp1 + tmp2;
  z3 = tmp0 + tmp2;
  int64_t z4 = tmp1 + tmp3;
  const int64_t z5 = (z3 + z4) * k1_175875602;
  tmp0 *= k0_298631336;
  tmp1 *= k2_053119869;
  tmp2 *= k3_072711026;
  tmp3 *= k1_501321110;
  z1 *= -k0_899976223;
  z2 *= -k2_562915447;
  z3 = z3 * -k1_961570560 + z5;
  z4 = z4 * -k0_390180644 + z5;
  tmp0 += z1 + z3;
  tmp1 += z2 + z4;
  tmp2 += z2 + z3;
  tmp3 += z1 + z4;
  return Butterfly{{tmp10 + tmp3, tmp11 + tmp2, tmp12 + tmp1, tmp13 + tmp0, tmp13 - tmp0,
                    tmp12 - tmp1, tmp11 - tmp2, tmp10 - tmp3}};
}

// Coefficients (natural order) and quantisation table (zig-zag order) ->
// 8x8 samples at `out`, `stride` apart.
void idct_islow(const int16_t coef[kBlockSamples], const uint16_t quant_zigzag[kBlockSamples],
                uint16_t* out, int stride) {
  int64_t quant[kBlockSamples];
  for (int k = 0; k < kBlockSamples; ++k) quant[kNaturalOrder[k]] = quant_zigzag[k];
  int64_t work[kBlockSamples];
  for (int col = 0; col < kBlock; ++col) {
    int64_t v[8];
    for (int r = 0; r < kBlock; ++r) v[r] = int64_t{coef[r * kBlock + col]} * quant[r * kBlock + col];
    const Butterfly b = islow_butterfly(v);
    for (int r = 0; r < kBlock; ++r) work[r * kBlock + col] = descale(b.out[r], kConstBits - kPass1Bits);
  }
  for (int row = 0; row < kBlock; ++row) {
    const Butterfly b = islow_butterfly(work + row * kBlock);
    uint16_t* o = out + static_cast<int64_t>(row) * stride;
    for (int c = 0; c < kBlock; ++c) o[c] = range_limit(descale(b.out[c], kConstBits + kPass1Bits + 3));
  }
}

// ---------------------------------------------------------------------------
// Entropy decoding of one block (T.81 §F.2.2).

// IJG keeps coefficients as 16-bit JCOEF; so do we, so that corrupt data
// wraps as it does there.
void decode_block(BitReader& r, const HuffmanTable& dc, const HuffmanTable& ac, int32_t& dc_pred,
                  int16_t coef[kBlockSamples]) {
  std::memset(coef, 0, kBlockSamples * sizeof(int16_t));
  dc_pred += dc.decode_difference(r);
  coef[0] = static_cast<int16_t>(dc_pred);
  for (int k = 1; k < kBlockSamples; ++k) {
    const int rs = ac.decode_symbol(r);
    const int run = rs >> 4;
    const int size = rs & 15;
    if (size) {
      k += run;
      coef[kNaturalOrder[k]] = static_cast<int16_t>(HuffmanTable::extend(r.take(size), size));
    } else if (run == 15) {
      k += 15;
    } else {
      break;
    }
  }
}

// A component's decoded samples: whole blocks, padded to whole MCUs.
struct ComponentPlane {
  int width = 0;   // samples before padding, ceil(image width * h / hmax)
  int height = 0;
  int stride = 0;  // blocks across x 8
  int rows = 0;
  std::vector<uint16_t> samples;
};

struct FrameLayout {
  int hmax = 1;
  int vmax = 1;
  int mcus_x = 0;
  int mcus_y = 0;
};

FrameLayout frame_layout(const FrameHeader& f) {
  FrameLayout l;
  for (const Component& c : f.components) {
    l.hmax = std::max(l.hmax, c.h);
    l.vmax = std::max(l.vmax, c.v);
  }
  l.mcus_x = (f.width + kBlock * l.hmax - 1) / (kBlock * l.hmax);
  l.mcus_y = (f.height + kBlock * l.vmax - 1) / (kBlock * l.vmax);
  return l;
}

int ceil_div(int64_t a, int64_t b) { return static_cast<int>((a + b - 1) / b); }

uint64_t frame_blocks(const FrameHeader& f) {
  const FrameLayout l = frame_layout(f);
  uint64_t blocks = 0;
  for (const Component& c : f.components) {
    blocks += static_cast<uint64_t>(l.mcus_x) * c.h * l.mcus_y * c.v;
  }
  return blocks;
}

// Where the blocks of one scan go and how they are coded.
struct ScanComponent {
  ComponentPlane* plane;
  const HuffmanTable* dc;
  const HuffmanTable* ac;
  const uint16_t* quant;
  int h;
  int v;
};

void decode_scan(BitReader& r, const ScanHeader& scan, const ScanComponent* comps,
                 const FrameLayout& layout, int restart_interval) {
  // A scan of one component codes its blocks in raster order, one per MCU
  // (T.81 §A.2.2); otherwise each MCU holds h x v blocks of each component.
  const bool single = scan.count == 1;
  const int mcus_x = single ? ceil_div(comps[0].plane->width, kBlock) : layout.mcus_x;
  const int mcus_y = single ? ceil_div(comps[0].plane->height, kBlock) : layout.mcus_y;
  int32_t dc_pred[kMaxComponents] = {0};
  int16_t coef[kBlockSamples];
  bool out_of_data = false;
  int64_t mcu = 0;
  for (int my = 0; my < mcus_y; ++my) {
    for (int mx = 0; mx < mcus_x; ++mx, ++mcu) {
      if (restart_interval > 0 && mcu > 0 && mcu % restart_interval == 0) {
        r.restart();
        std::fill(dc_pred, dc_pred + kMaxComponents, 0);
        out_of_data = false;
      }
      for (int i = 0; i < scan.count; ++i) {
        const ScanComponent& c = comps[i];
        const int bh = single ? 1 : c.h;
        const int bv = single ? 1 : c.v;
        for (int by = 0; by < bv; ++by) {
          for (int bx = 0; bx < bh; ++bx) {
            // Past the end of the data IJG leaves the remaining blocks zero.
            if (out_of_data) {
              std::memset(coef, 0, sizeof coef);
            } else {
              decode_block(r, *c.dc, *c.ac, dc_pred[i], coef);
            }
            const int x = (mx * bh + bx) * kBlock;
            const int y = (my * bv + by) * kBlock;
            idct_islow(coef, c.quant, c.plane->samples.data() + static_cast<int64_t>(y) * c.plane->stride + x,
                       c.plane->stride);
          }
        }
      }
      if (r.overran()) out_of_data = true;
    }
  }
}

// ---------------------------------------------------------------------------
// Upsampling to the full image (IJG jdsample.c): the triangle filters of
// h2v1 and h2v2 "fancy" upsampling, plain replication for other integral
// factors.

void upsample_h2v1(const ComponentPlane& p, int y, uint16_t* out) {
  const uint16_t* in = p.samples.data() + static_cast<int64_t>(y) * p.stride;
  const int n = p.width;
  if (n <= 2) {
    for (int x = 0; x < n; ++x) out[2 * x] = out[2 * x + 1] = in[x];
    return;
  }
  out[0] = in[0];
  out[1] = static_cast<uint16_t>((in[0] * 3 + in[1] + 2) >> 2);
  for (int x = 1; x < n - 1; ++x) {
    const int v = in[x] * 3;
    out[2 * x] = static_cast<uint16_t>((v + in[x - 1] + 1) >> 2);
    out[2 * x + 1] = static_cast<uint16_t>((v + in[x + 1] + 2) >> 2);
  }
  out[2 * n - 2] = static_cast<uint16_t>((in[n - 1] * 3 + in[n - 2] + 1) >> 2);
  out[2 * n - 1] = in[n - 1];
}

// Output row `out_y` blends its source row with the nearer neighbour row
// (the edge rows stand in for the rows beyond the image).
void upsample_h2v2(const ComponentPlane& p, int out_y, uint16_t* out) {
  const int y = out_y / 2;
  const int other = out_y % 2 == 0 ? std::max(y - 1, 0) : std::min(y + 1, p.height - 1);
  const uint16_t* in0 = p.samples.data() + static_cast<int64_t>(y) * p.stride;
  const uint16_t* in1 = p.samples.data() + static_cast<int64_t>(other) * p.stride;
  const int n = p.width;
  auto colsum = [&](int x) { return in0[x] * 3 + in1[x]; };
  if (n <= 2) {
    for (int x = 0; x < n; ++x) out[2 * x] = out[2 * x + 1] = static_cast<uint16_t>((colsum(x) * 4 + 8) >> 4);
    return;
  }
  int last = colsum(0);
  int here = last;
  int next = colsum(1);
  out[0] = static_cast<uint16_t>((here * 4 + 8) >> 4);
  out[1] = static_cast<uint16_t>((here * 3 + next + 7) >> 4);
  for (int x = 1; x < n - 1; ++x) {
    last = here;
    here = next;
    next = colsum(x + 1);
    out[2 * x] = static_cast<uint16_t>((here * 3 + last + 8) >> 4);
    out[2 * x + 1] = static_cast<uint16_t>((here * 3 + next + 7) >> 4);
  }
  last = here;
  here = next;
  out[2 * n - 2] = static_cast<uint16_t>((here * 3 + last + 8) >> 4);
  out[2 * n - 1] = static_cast<uint16_t>((here * 4 + 7) >> 4);
}

// Writes component `c` of the image into `frame` (interleaved samples).
void write_component(const ComponentPlane& p, const Component& comp, const FrameLayout& layout,
                     const FrameHeader& f, int c, std::vector<uint16_t>& frame) {
  const int components = static_cast<int>(f.components.size());
  const int fx = layout.hmax / comp.h;
  const int fy = layout.vmax / comp.v;
  if (layout.hmax % comp.h || layout.vmax % comp.v) fail("the sampling factors are not integral ratios");
  // IJG upsamples fancily only where the source row is wider than 2 samples.
  const bool fancy = p.width > 2 && fx == 2 && (fy == 1 || fy == 2);
  std::vector<uint16_t> row(static_cast<size_t>(p.width) * fx);
  for (int y = 0; y < f.height; ++y) {
    const uint16_t* src;
    if (fx == 1 && fy == 1) {
      src = p.samples.data() + static_cast<int64_t>(y) * p.stride;
    } else if (fancy) {
      if (fy == 1) upsample_h2v1(p, y, row.data());
      else upsample_h2v2(p, y, row.data());
      src = row.data();
    } else {
      const uint16_t* in = p.samples.data() + static_cast<int64_t>(y / fy) * p.stride;
      for (size_t x = 0; x < row.size(); ++x) row[x] = in[x / fx];
      src = row.data();
    }
    uint16_t* out = frame.data() + static_cast<int64_t>(y) * f.width * components + c;
    for (int x = 0; x < f.width; ++x) out[x * components] = src[x];
  }
}

void check_frame(const FrameHeader& f, const PixelDims& dims) {
  if (f.marker != kSof0 && f.marker != kSof1) {
    fail("the codestream is not sequential Huffman-coded JPEG");
  }
  if (f.precision != kPrecision) fail("the frame header changes precision");
  if (f.width != dims.columns || f.height != dims.rows ||
      static_cast<int>(f.components.size()) != dims.samples) {
    fail("the frame header disagrees with the first one read");
  }
}

// Decodes one codestream of the size in `dims` into `frame` (interleaved).
void decode_jpeg12_codestream(const uint8_t* data, uint64_t size, const PixelDims& dims,
                              std::vector<uint16_t>& frame) {
  SegmentReader segments(data, size);
  CodingTables tables;
  FrameHeader f;
  FrameLayout layout;
  std::vector<ComponentPlane> planes;
  unsigned decoded = 0;
  for (;;) {
    const int marker = segments.next_marker();
    if (marker == kEoi) break;
    if (marker >= 0xC0 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != 0xCC) {
      if (!planes.empty()) fail("the codestream has two frame headers");
      f = read_frame_header(segments, marker);
      check_frame(f, dims);
      layout = frame_layout(f);
      planes.resize(f.components.size());
      for (size_t c = 0; c < f.components.size(); ++c) {
        ComponentPlane& p = planes[c];
        const Component& comp = f.components[c];
        p.width = ceil_div(static_cast<int64_t>(f.width) * comp.h, layout.hmax);
        p.height = ceil_div(static_cast<int64_t>(f.height) * comp.v, layout.vmax);
        p.stride = layout.mcus_x * comp.h * kBlock;
        p.rows = layout.mcus_y * comp.v * kBlock;
        p.samples.assign(static_cast<size_t>(p.stride) * p.rows, 0);
      }
    } else if (marker == kDht) {
      read_huffman_tables(segments, tables);
    } else if (marker == kDqt) {
      read_quant_tables(segments, tables);
    } else if (marker == kDri) {
      read_restart_interval(segments, tables);
    } else if (marker == kSos) {
      if (planes.empty()) fail("a scan comes before the frame header");
      const ScanHeader scan = read_scan_header(segments, f);
      if (scan.ss != 0 || scan.se != kBlockSamples - 1 || scan.ah != 0 || scan.al != 0) {
        fail("a scan is not sequential");
      }
      ScanComponent comps[kMaxComponents];
      for (int i = 0; i < scan.count; ++i) {
        const int c = scan.component[i];
        const Component& comp = f.components[c];
        if (!tables.dc[scan.dc_table[i]].defined() || !tables.ac[scan.ac_table[i]].defined()) {
          fail("a scan uses a Huffman table that is not defined");
        }
        if (!tables.quant_defined[comp.quant_table]) fail("a component uses a quantisation table that is not defined");
        comps[i] = ScanComponent{&planes[c], &tables.dc[scan.dc_table[i]], &tables.ac[scan.ac_table[i]],
                                 tables.quant[comp.quant_table], comp.h, comp.v};
        decoded |= 1u << c;
      }
      if (scan.count > 1) {
        int blocks = 0;
        for (int i = 0; i < scan.count; ++i) blocks += comps[i].h * comps[i].v;
        if (blocks > 10) fail("an MCU holds more than 10 blocks");  // T.81 §B.2.3
      }
      segments.skip_segment();
      BitReader r(segments.position(), segments.end());
      decode_scan(r, scan, comps, layout, tables.restart_interval);
      segments.resume_at(r.end_of_data());
      continue;
    }
    segments.skip_segment();
  }
  if (planes.empty() || decoded != (1u << dims.samples) - 1u) {
    fail("the codestream ends before every component is decoded");
  }
  for (size_t c = 0; c < planes.size(); ++c) {
    write_component(planes[c], f.components[c], layout, f, static_cast<int>(c), frame);
  }
}

// ---------------------------------------------------------------------------
// YCbCr -> RGB as IJG's jdcolor.c converts 12-bit samples: the JFIF
// coefficients in 16-bit fixed point, tabulated per Cb and Cr value, the
// result clamped to the sample range. DCMTK's dcmdjpeg gives these values;
// the floating-point conversion of native YBR_FULL differs from them by one
// in a few samples.

constexpr int kScaleBits = 16;
constexpr int64_t kOneHalf = int64_t{1} << (kScaleBits - 1);
constexpr int kMaxSample = (1 << kPrecision) - 1;
constexpr int kCentreSample = 1 << (kPrecision - 1);

constexpr int64_t fixed(double x) {
  return static_cast<int64_t>(x * (int64_t{1} << kScaleBits) + 0.5);
}

struct YccTables {
  int cr_red[kMaxSample + 1];
  int cb_blue[kMaxSample + 1];
  int64_t cr_green[kMaxSample + 1];
  int64_t cb_green[kMaxSample + 1];

  YccTables() {
    for (int i = 0; i <= kMaxSample; ++i) {
      const int64_t x = i - kCentreSample;
      // Arithmetic right shifts, as IJG's RIGHT_SHIFT.
      cr_red[i] = static_cast<int>((fixed(1.40200) * x + kOneHalf) >> kScaleBits);
      cb_blue[i] = static_cast<int>((fixed(1.77200) * x + kOneHalf) >> kScaleBits);
      cr_green[i] = -fixed(0.71414) * x;
      cb_green[i] = -fixed(0.34414) * x + kOneHalf;
    }
  }
};

int clamp_sample(int v) { return std::min(std::max(v, 0), kMaxSample); }

// Interleaved Y, Cb, Cr samples of one frame -> R, G, B, in place.
void ycbcr12_to_rgb(std::vector<uint16_t>& samples) {
  static const YccTables t;
  for (size_t k = 0; k + 2 < samples.size(); k += 3) {
    const int y = samples[k];
    const int cb = samples[k + 1];
    const int cr = samples[k + 2];
    samples[k] = static_cast<uint16_t>(clamp_sample(y + t.cr_red[cr]));
    samples[k + 1] = static_cast<uint16_t>(
        clamp_sample(y + static_cast<int>((t.cb_green[cb] + t.cr_green[cr]) >> kScaleBits)));
    samples[k + 2] = static_cast<uint16_t>(clamp_sample(y + t.cb_blue[cb]));
  }
}

void check_codestream_size(SEXP frame_data, R_xlen_t i, const Rcpp::RawVector& bytes,
                           const PixelDims& dims) {
  const FrameHeader f = find_frame_header(RAW(bytes), static_cast<uint64_t>(bytes.size()));
  const int components = static_cast<int>(f.components.size());
  if (f.width != dims.columns || f.height != dims.rows || components != dims.samples) {
    Rcpp::stop("JPEG frame %.0f is %dx%dx%d but the data set says %dx%dx%d",
               file_frame_number(frame_data, i), f.height, f.width, components, dims.rows,
               dims.columns, dims.samples);
  }
  if (f.precision != kPrecision) {
    fail("its precision is " + std::to_string(f.precision) + " bits, not 12");
  }
  if (frame_blocks(f) > kMostBlocksPerByte * static_cast<uint64_t>(bytes.size())) {
    fail("its " + std::to_string(bytes.size()) + " bytes cannot hold " + std::to_string(f.height) +
         "x" + std::to_string(f.width) + "x" + std::to_string(components) + " samples");
  }
}

}  // namespace

// The sample precision of a JPEG codestream, from its frame header; NA when
// there is none to read.
// [[Rcpp::export(rng = false)]]
int jpeg_precision(Rcpp::RawVector codestream) {
  try {
    return find_frame_header(RAW(codestream), static_cast<uint64_t>(codestream.size())).precision;
  } catch (const Error&) {
    return NA_INTEGER;
  }
}

// 12-bit JPEG codestreams, one per frame -> integer pixel array of the
// components as coded, or with `ycbcr_to_rgb` of three YCbCr components as
// RGB (the attribute photometric_interpretation then says so).
// [[Rcpp::export(rng = false)]]
SEXP decode_jpeg12_frames(Rcpp::List frame_data, int rows, int columns, int samples_per_pixel,
                          bool ycbcr_to_rgb) {
  const PixelDims dims = pixel_dims(static_cast<int>(frame_data.size()), rows, columns,
                                    samples_per_pixel);
  const SampleCoding coding{2, false, true, kPrecision, false};
  const bool to_rgb = ycbcr_to_rgb && dims.samples == 3;
  std::vector<uint16_t> samples;
  auto decode_frame = [&](R_xlen_t i, uint8_t* out) {
    const Rcpp::RawVector bytes(frame_data[i]);
    try {
      check_codestream_size(frame_data, i, bytes, dims);
      if (out == nullptr) return;
      decode_jpeg12_codestream(RAW(bytes), static_cast<uint64_t>(bytes.size()), dims, samples);
    } catch (const Error& e) {
      Rcpp::stop("JPEG decoding failed for frame %.0f: %s", file_frame_number(frame_data, i),
                 e.what());
    }
    if (to_rgb) ycbcr12_to_rgb(samples);
    copy_samples_little_endian(samples, out);
  };
  if (dims.frames > 0) decode_frame(0, nullptr);
  Rcpp::Shield<SEXP> out(dims.allocate(false));
  samples.resize(dims.frame_samples());
  FrameBatch batch(out, dims, coding, false);
  for (int i = 0; i < dims.frames; ++i) {
    decode_frame(i, batch.next());
    batch.commit();
  }
  batch.flush();
  if (to_rgb) set_photometric_interpretation(out, "RGB");
  return out;
}
