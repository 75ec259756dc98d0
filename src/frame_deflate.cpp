// Deflated Image Frame Compression (PS3.5 §A.4.13, §8.2.16): each frame's
// native bytes compressed on their own as a raw Deflate stream (RFC 1951, no
// zlib wrapper), one fragment per frame, padded to even length.

#include <Rcpp.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "pixels.h"

using namespace quarnel;

namespace {

// Deflate cannot shrink data by more than about 1032:1 (a maximal run costs
// 2 bits per 258 bytes); a frame that claims more than that of its fragment
// is forged, and nothing is allocated for it.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kDeflateSlack = 64;
constexpr int kRawDeflateWindow = -MAX_WBITS;
// At most one byte past the frame: an encoder that padded the frame itself.
constexpr uint64_t kAllowedExcess = 1;

// Owns one inflate stream, ended on every path out.
class Inflater {
 public:
  Inflater() {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    if (inflateInit2(&stream_, kRawDeflateWindow) != Z_OK) {
      Rcpp::stop("zlib could not start inflating");
    }
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `in` into `out`; returns how many bytes the stream holds (one
  // more than `capacity` when it holds more), or stops with zlib's message.
  uint64_t inflate_into(const uint8_t* in, uint64_t in_length, uint8_t* out,
                        uint64_t capacity, double frame_number) {
    inflateReset(&stream_);
    uint8_t overflow[kAllowedExcess + 1];
    uint64_t produced = 0;
    uint64_t consumed = 0;
    int status = Z_OK;
    while (status == Z_OK) {
      const bool spill = produced >= capacity;
      uint8_t* target = spill ? overflow : out + produced;
      const uint64_t room = spill ? sizeof overflow : capacity - produced;
      stream_.next_in = const_cast<Bytef*>(in + consumed);
      stream_.avail_in = chunk(in_length - consumed);
      stream_.next_out = target;
      stream_.avail_out = chunk(room);
      const uInt in_before = stream_.avail_in, out_before = stream_.avail_out;
      status = inflate(&stream_, Z_NO_FLUSH);
      consumed += in_before - stream_.avail_in;
      produced += out_before - stream_.avail_out;
      if (spill && produced > capacity + kAllowedExcess) return produced;
      if (status == Z_BUF_ERROR && in_before == stream_.avail_in) break;
    }
    if (status != Z_STREAM_END) {
      Rcpp::stop("Deflated frame %.0f is not a complete Deflate stream (%s)", frame_number,
                 stream_.msg != nullptr ? stream_.msg : "it ends early");
    }
    return produced;
  }

 private:
  static uInt chunk(uint64_t n) {
    return static_cast<uInt>(std::min<uint64_t>(n, std::numeric_limits<uInt>::max()));
  }
  z_stream stream_;
};

}  // namespace

// Deflated frames, one per list element -> their native bytes, frame after
// frame, each `frame_bytes` long, for the native decoder.
// [[Rcpp::export(rng = false)]]
Rcpp::RawVector inflate_frames(Rcpp::List frame_data, double frame_bytes) {
  if (!(frame_bytes >= 0) || frame_bytes > static_cast<double>(R_XLEN_T_MAX)) {
    Rcpp::stop("A frame of %.0f bytes is beyond R's vectors", frame_bytes);
  }
  const uint64_t size = static_cast<uint64_t>(frame_bytes);
  const R_xlen_t frames = frame_data.size();
  for (R_xlen_t i = 0; i < frames; ++i) {
    const uint64_t length = Rf_xlength(frame_data[i]);
    if (size > length * kMaxDeflateRatio + kDeflateSlack) {
      Rcpp::stop("Deflated frame %.0f of %.0f bytes cannot hold a frame of %.0f bytes",
                 file_frame_number(frame_data, i), static_cast<double>(length), frame_bytes);
    }
  }
  const uint64_t total = product_or_stop(size, static_cast<uint64_t>(frames), "Frame bytes");
  if (total > static_cast<uint64_t>(R_XLEN_T_MAX)) {
    Rcpp::stop("%.0f frames of %.0f bytes are beyond R's vectors",
               static_cast<double>(frames), frame_bytes);
  }
  Rcpp::RawVector out(Rcpp::no_init(static_cast<R_xlen_t>(total)));
  Inflater inflater;
  for (R_xlen_t i = 0; i < frames; ++i) {
    const Rcpp::RawVector bytes(frame_data[i]);
    const double frame_number = file_frame_number(frame_data, i);
    const uint64_t got = inflater.inflate_into(RAW(bytes), bytes.size(), RAW(out) + i * size,
                                               size, frame_number);
    if (got > size + kAllowedExcess) {
      Rcpp::stop("Deflated frame %.0f inflates to more than the %.0f bytes of a frame",
                 frame_number, frame_bytes);
    }
    if (got < size) {
      Rcpp::stop("Deflated frame %.0f inflates to %.0f bytes, not the %.0f of a frame",
                 frame_number, static_cast<double>(got), frame_bytes);
    }
  }
  return out;
}
