// Marker segments and Huffman tables of the JPEG codestreams our own
// decoders read (ITU T.81 Annex B and §C.2).

#include "jpeg_huffman.h"

namespace quarnel {
namespace jpeg {

namespace {

// Walks a JPEG codestream marker by marker and turns segment payloads into frame and scan headers,
// Huffman tables and quantisation tables. SegmentReader holds the position: next_marker() finds a
// marker and its payload, a read_ function parses that payload, and skip_segment() then moves past
// it. A scan header is resolved against a frame header, so the frame must be read first. Huffman
// tables are expanded into direct lookups for short codes, with long_code() as the slower path for
// the rest. Malformed input ends in fail().
int u16_at(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Checks the payload size before any byte at a fixed offset is read; headers of variable length
// call it again once their component count is known.
void need(const SegmentReader& s, int bytes, const char* segment) {
  if (s.payload_size() < bytes) fail(std::string("the ") + segment + " segment is too short");
}

}  // namespace

// ---------------------------------------------------------------------------
// Huffman tables: canonical codes by length (T.81 Figure C.1 to C.3).

void HuffmanTable::build(const uint8_t counts[16], const uint8_t* symbols, int total) {
  // Zero marks an unfilled entry: a filled one carries its code length, at least 1, in the high
  // byte. Clearing also drops what an earlier table with the same identifier left behind.
  symbol_lookup_.fill(0);
  value_lookup_.fill(0);
  std::memcpy(symbols_, symbols, static_cast<size_t>(total));
  int32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; ++length) {
    const int n = counts[length - 1];
    // Within one length codes and symbols both rise by one, so a single difference maps code to
    // symbol index. With one code of length 2 and five of length 3, length 3 starts at code 2 and
    // symbol 1: the offset is -1, and code 6 finds symbol 5.
    offset_[length] = k - code;
    // A set of codes that overflows its length is no prefix code.
    if (code + n > (1 << length)) fail("a Huffman table is invalid");
    for (int j = 0; j < n; ++j, ++k, ++code) {
      const int symbol = symbols_[k];
      if (length <= kSymbolBits) {
        // The lookup is indexed by a fixed number of upcoming bits, so a shorter code owns each
        // index that begins with it: one two bits short fills four entries.
        const int span = 1 << (kSymbolBits - length);
        for (int i = 0; i < span; ++i) {
          symbol_lookup_[(code << (kSymbolBits - length)) + i] =
              static_cast<uint16_t>((length << 8) | symbol);
        }
      }
      // Categories whose code and extra bits fit the value lookup.
      const int extra = symbol == kLosslessCategory ? 0 : symbol;
      // Here code and extra bits are resolved in one step. Code 010 with symbol 2 and extra bits
      // 11 gives the five-bit prefix 01011, and the entry records all five bits as used.
      if (symbol <= kLosslessCategory && length + extra <= kValueBits) {
        const int shift = kValueBits - length - extra;
        for (int v = 0; v < (1 << extra); ++v) {
          const int32_t value = symbol == 0 ? 0
                                : symbol == kLosslessCategory ? kLosslessLargest
                                : extend(v, symbol);
          const int first = ((code << extra) | v) << shift;
          for (int i = 0; i < (1 << shift); ++i) {
            value_lookup_[first + i] = value_entry(value, length + extra);
          }
        }
      }
    }
    // No code is negative, so -1 keeps a length without codes from ever matching in long_code().
    max_code_[length] = n ? code - 1 : -1;
    code <<= 1;
  }
  defined_ = true;
}

// Expects the next 16 bits with the first one on top, and a code longer than kSymbolBits. Lengths
// must be tried in rising order: the first whose largest code is not below the prefix is the right
// one.
uint16_t HuffmanTable::long_code(uint32_t next16) const {
  const int32_t bits = static_cast<int32_t>(next16);
  for (int length = kSymbolBits + 1; length <= 16; ++length) {
    const int32_t code = bits >> (16 - length);
    if (code <= max_code_[length]) {
      return static_cast<uint16_t>((length << 8) | symbols_[offset_[length] + code]);
    }
  }
  fail("the entropy-coded data holds an invalid Huffman code");
}

// ---------------------------------------------------------------------------
// Marker segments.

int SegmentReader::next_marker() {
  if (!started_) {
    started_ = true;
    if (end_ - pos_ < 2 || pos_[0] != 0xFF || pos_[1] != kSoi) fail("the codestream does not start with SOI");
    pos_ += 2;
  }
  // Anything but FF before a marker is damage; skip it as libjpeg does.
  while (pos_ < end_ && *pos_ != 0xFF) ++pos_;
  while (pos_ < end_ && *pos_ == 0xFF) ++pos_;
  // Running out of data reads as an end marker, so callers' loops finish on a truncated stream.
  if (pos_ >= end_) return kEoi;
  const int marker = *pos_++;
  payload_ = pos_;
  payload_size_ = 0;
  const bool standalone = marker == kSoi || marker == kEoi || (marker >= kRst0 && marker <= kRst7) ||
                          marker == 0x01;
  // The position stays at the length field; without skip_segment() the next search would run
  // through the payload.
  if (!standalone) read_length();
  return marker;
}

// The length counts its own two bytes: 67 means 65 bytes of payload.
void SegmentReader::read_length() {
  if (end_ - pos_ < 2) fail("the codestream ends inside a marker segment");
  const int length = u16_at(pos_);
  if (length < 2 || length > end_ - pos_) fail("a marker segment runs past the end of the codestream");
  payload_ = pos_ + 2;
  payload_size_ = length - 2;
}

void SegmentReader::skip_segment() { pos_ = payload_ + payload_size_; }

FrameHeader read_frame_header(const SegmentReader& s, int marker) {
  need(s, 6, "frame header");
  const uint8_t* p = s.payload();
  FrameHeader f;
  f.marker = marker;
  f.precision = p[0];
  f.height = u16_at(p + 1);
  f.width = u16_at(p + 3);
  const int n = p[5];
  if (n < 1 || n > kMaxComponents) fail("the frame has " + std::to_string(n) + " components (1 to 4 are decoded)");
  // Three components need 15 bytes.
  need(s, 6 + 3 * n, "frame header");
  if (f.height == 0) fail("the image height is given by a DNL marker, which is not supported");
  if (f.width == 0) fail("the frame header gives a width of 0");
  for (int i = 0; i < n; ++i) {
    Component c;
    c.id = p[6 + 3 * i];
    c.h = p[7 + 3 * i] >> 4;
    c.v = p[7 + 3 * i] & 15;
    c.quant_table = p[8 + 3 * i];
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) fail("a component has invalid sampling factors");
    if (c.quant_table > 3) fail("a component names quantisation table " + std::to_string(c.quant_table));
    // Scans refer to components by identifier, so a duplicate would make that reference ambiguous.
    for (const Component& other : f.components) {
      if (other.id == c.id) fail("two components have the same identifier");
    }
    f.components.push_back(c);
  }
  return f;
}

ScanHeader read_scan_header(const SegmentReader& s, const FrameHeader& frame) {
  need(s, 1, "scan header");
  const uint8_t* p = s.payload();
  ScanHeader scan;
  scan.count = p[0];
  if (scan.count < 1 || scan.count > static_cast<int>(frame.components.size())) {
    fail("a scan has " + std::to_string(scan.count) + " components");
  }
  need(s, 4 + 2 * scan.count, "scan header");
  for (int i = 0; i < scan.count; ++i) {
    const int id = p[1 + 2 * i];
    int index = -1;
    for (size_t c = 0; c < frame.components.size(); ++c) {
      if (frame.components[c].id == id) index = static_cast<int>(c);
    }
    if (index < 0) fail("a scan names a component the frame does not have");
    for (int j = 0; j < i; ++j) {
      if (scan.component[j] == index) fail("a scan names a component twice");
    }
    // Stores the index into the frame's components, not the identifier from the stream.
    scan.component[i] = index;
    scan.dc_table[i] = p[2 + 2 * i] >> 4;
    scan.ac_table[i] = p[2 + 2 * i] & 15;
    if (scan.dc_table[i] > 3 || scan.ac_table[i] > 3) fail("a scan names a Huffman table above 3");
  }
  // The three bytes after the component pairs; the size check above counted them in its 4.
  const uint8_t* q = p + 1 + 2 * scan.count;
  scan.ss = q[0];
  scan.se = q[1];
  scan.ah = q[2] >> 4;
  scan.al = q[2] & 15;
  return scan;
}

void read_huffman_tables(const SegmentReader& s, CodingTables& tables) {
  const uint8_t* p = s.payload();
  const uint8_t* end = p + s.payload_size();
  // One segment may hold several tables, each 17 bytes of class, identifier and counts, then its
  // symbols.
  while (p < end) {
    if (end - p < 17) fail("the DHT segment is too short");
    const int table_class = p[0] >> 4;
    const int id = p[0] & 15;
    if (table_class > 1 || id > 3) fail("a DHT segment defines an invalid table");
    int total = 0;
    for (int i = 1; i <= 16; ++i) total += p[i];
    if (total > 256 || end - p < 17 + total) fail("the DHT segment is too short");
    (table_class == 0 ? tables.dc : tables.ac)[id].build(p + 1, p + 17, total);
    p += 17 + total;
  }
}

void read_quant_tables(const SegmentReader& s, CodingTables& tables) {
  const uint8_t* p = s.payload();
  const uint8_t* end = p + s.payload_size();
  while (p < end) {
    const int wide = p[0] >> 4;
    const int id = p[0] & 15;
    if (wide > 1 || id > 3) fail("a DQT segment defines an invalid table");
    // 65 bytes with 8-bit entries, 129 with 16-bit ones. Entries keep the segment's order.
    const int bytes = 1 + 64 * (wide ? 2 : 1);
    if (end - p < bytes) fail("the DQT segment is too short");
    for (int k = 0; k < 64; ++k) {
      tables.quant[id][k] = static_cast<uint16_t>(wide ? u16_at(p + 1 + 2 * k) : p[1 + k]);
    }
    tables.quant_defined[id] = true;
    p += bytes;
  }
}

void read_restart_interval(const SegmentReader& s, CodingTables& tables) {
  need(s, 2, "DRI");
  tables.restart_interval = u16_at(s.payload());
}

FrameHeader find_frame_header(const uint8_t* data, uint64_t size) {
  SegmentReader s(data, size);
  for (;;) {
    const int marker = s.next_marker();
    // C4, C8 and CC lie in the range of frame markers but do not start a frame.
    if (marker >= 0xC0 && marker <= 0xCF && marker != kDht && marker != 0xC8 && marker != 0xCC) {
      return read_frame_header(s, marker);
    }
    if (marker == kEoi || marker == kSos) fail("the codestream has no frame header");
    s.skip_segment();
  }
}

}  // namespace jpeg
}  // namespace quarnel
