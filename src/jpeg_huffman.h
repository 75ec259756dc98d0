// What our own JPEG decoders share (lossless, src/jpeg_lossless.cpp, and
// 12-bit DCT, src/jpeg12.cpp): the walk over marker segments, the frame and
// scan headers, the Huffman tables and the one bit reader of entropy-coded
// data (ITU T.81 Annex B, Annex C, §F.2.2).
#ifndef QUARNEL_JPEG_HUFFMAN_H
#define QUARNEL_JPEG_HUFFMAN_H

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// The per-sample paths are inlined into the decoders' loops; left to itself
// the compiler calls them, through the PLT of the shared library.
#define QUARNEL_INLINE inline __attribute__((always_inline))

namespace quarnel {
namespace jpeg {

// A codestream that cannot be decoded; the frame loops add the frame
// number and turn it into an R error.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& why) { throw Error(why); }

// Marker codes (T.81 Table B.1).
enum Marker : int {
  kSof0 = 0xC0,  // baseline
  kSof1 = 0xC1,  // extended sequential, Huffman
  kSof3 = 0xC3,  // lossless, Huffman
  kDht = 0xC4,
  kRst0 = 0xD0,
  kRst7 = 0xD7,
  kSoi = 0xD8,
  kEoi = 0xD9,
  kSos = 0xDA,
  kDqt = 0xDB,
  kDri = 0xDD
};

// The most components our decoders take (DICOM holds 1 or 3).
constexpr int kMaxComponents = 4;

struct Component {
  int id = 0;
  int h = 1;  // sampling factors
  int v = 1;
  int quant_table = 0;
};

struct FrameHeader {
  int marker = 0;  // the SOFn code
  int precision = 0;
  int height = 0;
  int width = 0;
  std::vector<Component> components;
};

struct ScanHeader {
  int count = 0;
  int component[kMaxComponents] = {0};  // index into FrameHeader::components
  int dc_table[kMaxComponents] = {0};
  int ac_table[kMaxComponents] = {0};
  int ss = 0;  // lossless: the predictor
  int se = 0;
  int ah = 0;
  int al = 0;  // lossless: the point transform
};

// ---------------------------------------------------------------------------
// Entropy-coded data, most significant bit first, with the stuffed zero
// after each FF byte removed (T.81 §F.1.2.3). At a marker or at the end of
// the data the reader supplies zero bits, and counts them, so that reading
// past the data is found once a row is done rather than tested per code.
class BitReader {
 public:
  BitReader(const uint8_t* begin, const uint8_t* end) : pos_(begin), end_(end) {}

  // At least `n` (up to 32) bits are buffered afterwards.
  QUARNEL_INLINE void ensure(int n) {
    if (count_ < n) fill();
  }
  QUARNEL_INLINE uint32_t peek(int n) const { return static_cast<uint32_t>(bits_ >> (64 - n)); }
  QUARNEL_INLINE void skip(int n) {
    bits_ <<= n;
    count_ -= n;
  }
  // `n` (0 to 16) bits as an unsigned number.
  QUARNEL_INLINE int32_t take(int n) {
    if (n == 0) return 0;
    const int32_t v = static_cast<int32_t>(peek(n));
    skip(n);
    return v;
  }

  // Whether zero bits supplied past the data have been consumed.
  bool overran() const { return count_ < synthetic_; }

  // At the end of a restart interval: drops the bits left of the byte and
  // steps over the restart marker that must come next.
  void restart() {
    bits_ = 0;
    count_ = 0;
    synthetic_ = 0;
    at_marker_ = false;
    pos_ = next_marker(pos_, end_);
    if (pos_ + 1 >= end_ || pos_[1] < kRst0 || pos_[1] > kRst7) {
      fail("a restart marker is missing");
    }
    pos_ += 2;
  }

  // Where the next marker after the entropy-coded data begins.
  const uint8_t* end_of_data() const { return next_marker(pos_, end_); }

  // The first FF xx at or after `p` that is a marker other than a restart
  // (or a restart, when looking for one): stuffed zeros and fill bytes are
  // stepped over. `end` when there is none.
  static const uint8_t* next_marker(const uint8_t* p, const uint8_t* end) {
    while (p + 1 < end) {
      if (p[0] == 0xFF && p[1] != 0x00 && p[1] != 0xFF) return p;
      ++p;
    }
    return end;
  }

 private:
  // Eight bytes at a time while they hold no FF; byte by byte around
  // stuffing and markers, out of line. The slow path takes and returns the
  // reader by value so that a decoding loop's copy of it never has its
  // address taken and stays in registers.
  QUARNEL_INLINE void fill() {
    if (!at_marker_ && end_ - pos_ >= 8) {
      uint64_t word;
      std::memcpy(&word, pos_, sizeof word);
      if (!has_ff_byte(word)) {
        word = __builtin_bswap64(word);
        const int n = (64 - count_) >> 3;
        bits_ |= (word >> (64 - 8 * n)) << (64 - count_ - 8 * n);
        pos_ += n;
        count_ += 8 * n;
        return;
      }
    }
    *this = filled_bytewise(*this);
  }
  __attribute__((noinline)) static BitReader filled_bytewise(BitReader r) {
    while (r.count_ <= 56) {
      uint64_t byte = 0;
      if (!r.at_marker_ && r.pos_ < r.end_ && !(r.pos_[0] == 0xFF && !r.stuffed_ff())) {
        byte = *r.pos_;
        r.pos_ += byte == 0xFF ? 2 : 1;
      } else {
        r.at_marker_ = true;
        r.synthetic_ += 8;
      }
      r.bits_ |= byte << (56 - r.count_);
      r.count_ += 8;
    }
    return r;
  }
  bool stuffed_ff() const { return pos_ + 1 < end_ && pos_[1] == 0x00; }
  static bool has_ff_byte(uint64_t w) {
    const uint64_t v = ~w;
    return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
  }

  uint64_t bits_ = 0;
  int count_ = 0;
  int64_t synthetic_ = 0;
  bool at_marker_ = false;
  const uint8_t* pos_;
  const uint8_t* end_;
};

// ---------------------------------------------------------------------------
// A Huffman table (T.81 §C.2) with two lookups by the next bits: the symbol,
// and for tables of difference categories (lossless differences, DC
// differences) the symbol and its extra bits together, the value itself.
// Longer codes are decoded from the canonical code ranges.
class HuffmanTable {
 public:
  static constexpr int kSymbolBits = 9;
  static constexpr int kValueBits = 11;

  // `counts[l]` codes of length l + 1, then the symbols in code order.
  void build(const uint8_t counts[16], const uint8_t* symbols, int total);
  bool defined() const { return defined_; }

  QUARNEL_INLINE int decode_symbol(BitReader& r) const {
    r.ensure(32);
    const uint16_t e = symbol_lookup_[r.peek(kSymbolBits)];
    return take_symbol(r, e != 0 ? e : long_code(r.peek(16)));
  }

  // A difference: a category symbol SSSS and SSSS extra bits (T.81
  // §F.2.2.1, §H.1.2.2); category 16 is the difference 32768 of lossless
  // coding, which has no extra bits.
  QUARNEL_INLINE int32_t decode_difference(BitReader& r) const {
    r.ensure(32);
    const int32_t e = value_lookup_[r.peek(kValueBits)];
    if (e != 0) {
      r.skip(e & kConsumedMask);
      return e >> kConsumedBits;
    }
    const int s = decode_long_symbol_or_short(r);
    return difference_of(s, r);
  }

  // The value of `s` extra bits (T.81 Figure F.12, EXTEND).
  static int32_t extend(int32_t v, int s) {
    return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
  }

 private:
  static constexpr int kConsumedBits = 5;
  static constexpr int32_t kConsumedMask = (1 << kConsumedBits) - 1;
  static constexpr int kLosslessCategory = 16;
  static constexpr int32_t kLosslessLargest = 32768;

  // The entry (code length << 8 | symbol) of a code longer than the symbol
  // lookup, from the next 16 bits. Out of line, and given bits rather than
  // the reader, so that the reader a loop holds stays in registers.
  uint16_t long_code(uint32_t next16) const;
  QUARNEL_INLINE static int take_symbol(BitReader& r, uint16_t entry) {
    r.skip(entry >> 8);
    return entry & 0xFF;
  }
  QUARNEL_INLINE int decode_long_symbol_or_short(BitReader& r) const {
    const uint16_t e = symbol_lookup_[r.peek(kSymbolBits)];
    return take_symbol(r, e != 0 ? e : long_code(r.peek(16)));
  }
  QUARNEL_INLINE static int32_t difference_of(int s, BitReader& r) {
    if (s == 0) return 0;
    if (s == kLosslessCategory) return kLosslessLargest;
    if (s > kLosslessCategory) fail("a difference category above 16");
    return extend(r.take(s), s);
  }
  static int32_t value_entry(int32_t value, int consumed) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) << kConsumedBits) | consumed;
  }

  bool defined_ = false;
  std::array<uint16_t, 1 << kSymbolBits> symbol_lookup_{};
  std::array<int32_t, 1 << kValueBits> value_lookup_{};
  int32_t max_code_[17] = {0};  // by length; -1 where no code has it
  int32_t offset_[17] = {0};    // symbol index minus first code, by length
  uint8_t symbols_[256] = {0};
};

// ---------------------------------------------------------------------------
// The marker segments of one codestream, read in order.
class SegmentReader {
 public:
  SegmentReader(const uint8_t* data, uint64_t size) : pos_(data), end_(data + size) {}

  // The code of the next marker (fill bytes skipped), or kEoi at the end of
  // the data. Checks that the codestream starts with SOI.
  int next_marker();
  // The payload of the marker segment just found (after its length field).
  const uint8_t* payload() const { return payload_; }
  int payload_size() const { return payload_size_; }
  // Steps over the segment's payload.
  void skip_segment();
  // The entropy-coded data begins here; resumes after it.
  const uint8_t* position() const { return pos_; }
  const uint8_t* end() const { return end_; }
  void resume_at(const uint8_t* p) { pos_ = p; }

 private:
  void read_length();
  const uint8_t* pos_;
  const uint8_t* end_;
  const uint8_t* payload_ = nullptr;
  int payload_size_ = 0;
  bool started_ = false;
};

// The tables a codestream defines; later definitions replace earlier ones.
struct CodingTables {
  HuffmanTable dc[4];
  HuffmanTable ac[4];
  uint16_t quant[4][64] = {{0}};  // in zig-zag order
  bool quant_defined[4] = {false, false, false, false};
  int restart_interval = 0;
};

// Readers of the segments (T.81 §B.2.2 to §B.2.4).
FrameHeader read_frame_header(const SegmentReader& s, int marker);
ScanHeader read_scan_header(const SegmentReader& s, const FrameHeader& frame);
void read_huffman_tables(const SegmentReader& s, CodingTables& tables);
void read_quant_tables(const SegmentReader& s, CodingTables& tables);
void read_restart_interval(const SegmentReader& s, CodingTables& tables);

// The frame header of a codestream: segments up to the first SOFn.
FrameHeader find_frame_header(const uint8_t* data, uint64_t size);

// A decoded frame as the little-endian samples a FrameBatch takes.
inline void copy_samples_little_endian(const std::vector<uint16_t>& samples, uint8_t* out) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out, samples.data(), samples.size() * sizeof(uint16_t));
#else
  for (size_t k = 0; k < samples.size(); ++k) {
    out[2 * k] = static_cast<uint8_t>(samples[k]);
    out[2 * k + 1] = static_cast<uint8_t>(samples[k] >> 8);
  }
#endif
}

// Samples decoded in place in the machine's byte order, made little-endian.
inline void samples_to_little_endian(uint16_t* samples, uint64_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (uint64_t k = 0; k < count; ++k) samples[k] = __builtin_bswap16(samples[k]);
#else
  (void)samples;
  (void)count;
#endif
}

}  // namespace jpeg
}  // namespace quarnel

#endif
