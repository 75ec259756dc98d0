// RLE Lossless frames (PS3.5 Annex G).

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>

#include "bytes.h"
#include "pixels.h"

using namespace quarnel;

namespace {

// A header holds the segment count and room for 15 offsets (PS3.5 §G.5).
constexpr int kRleHeaderBytes = 64;
constexpr int kRleMaxSegments = 15;

uint32_t read_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(read_unsigned(p, 4, true));
}

// Decodes one PackBits segment (PS3.5 §G.3.1) into every `stride`-th byte of
// `out`, producing at most `limit` bytes. Runs cut short by the end of the
// segment keep what is there; bytes not produced are set to 0.
void decode_rle_segment(const uint8_t* in, uint64_t length, uint8_t* out,
                        uint64_t stride, uint64_t limit) {
  uint64_t pos = 0, produced = 0;
  while (pos < length && produced < limit) {
    const uint8_t control = in[pos++];
    if (control < 128) {
      const uint64_t run = std::min<uint64_t>(
          std::min<uint64_t>(control + 1u, length - pos), limit - produced);
      for (uint64_t i = 0; i < run; ++i) out[(produced + i) * stride] = in[pos + i];
      produced += run;
      if (run < control + 1u && produced < limit) break;  // cut by the end
      pos += control + 1u;
    } else if (control > 128) {
      if (pos >= length) break;
      const uint8_t value = in[pos++];
      const uint64_t run = std::min<uint64_t>(257u - control, limit - produced);
      for (uint64_t i = 0; i < run; ++i) out[(produced + i) * stride] = value;
      produced += run;
    }
  }
  for (; produced < limit; ++produced) out[produced * stride] = 0;
}

// Decodes one RLE frame into `frame`: little-endian, interleaved samples of n
// bytes. Segment s x n + j holds byte j (most significant first) of sample s.
void decode_rle_frame(const Rcpp::RawVector& bytes, double frame_number, int segments,
                      unsigned n, uint64_t pixels, uint8_t* frame) {
  const uint64_t length = static_cast<uint64_t>(bytes.size());
  if (length < kRleHeaderBytes) {
    Rcpp::stop("RLE frame %.0f has no valid header", frame_number);
  }
  const uint8_t* data = RAW(bytes);
  const uint32_t count = read_u32_le(data);
  if (count != static_cast<uint32_t>(segments)) {
    Rcpp::stop("RLE frame %.0f has %u segments, expected %d", frame_number, count,
               segments);
  }
  const uint64_t stride = static_cast<uint64_t>(segments);
  for (int k = 0; k < segments; ++k) {
    const uint64_t start = read_u32_le(data + 4 * (k + 1));
    const uint64_t end = k + 1 < segments ? read_u32_le(data + 4 * (k + 2)) : length;
    if (end < start || end > length) Rcpp::stop("RLE segment offsets are invalid");
    const unsigned sample = k / n, byte = n - 1 - k % n;
    decode_rle_segment(data + start, end - start, frame + sample * n + byte, stride,
                       pixels);
  }
}

}  // namespace

// RLE Lossless frames, one complete frame per list element -> pixel array.
// [[Rcpp::export(rng = false)]]
SEXP decode_rle_frames(Rcpp::List frame_data, int rows, int columns,
                       int samples_per_pixel, int bits_allocated, int bits_stored,
                       int pixel_representation, bool mask_to_bits_stored) {
  const unsigned n = bits_allocated > 0 ? static_cast<unsigned>(bits_allocated) / 8 : 0;
  if (bits_allocated % 8 != 0 || n < 1 || n > 4) {
    Rcpp::stop("RLE: unsupported Bits Allocated %d", bits_allocated);
  }
  const PixelDims dims = pixel_dims(static_cast<int>(frame_data.size()), rows, columns,
                                    samples_per_pixel);
  const bool as_double = integer_samples_as_double(n, pixel_representation);
  Rcpp::Shield<SEXP> out(dims.allocate(as_double));
  if (dims.frames == 0) return out;
  const uint64_t segments = static_cast<uint64_t>(samples_per_pixel) * n;
  if (segments > kRleMaxSegments) {
    Rcpp::stop("RLE frames of %d samples of %d bytes need %d segments; a header "
               "holds at most %d",
               samples_per_pixel, static_cast<int>(n), segments,
               kRleMaxSegments);
  }
  const uint64_t pixels = static_cast<uint64_t>(rows) * columns;
  FrameBatch batch(out, dims,
                   SampleCoding{n, pixel_representation == 1, true, bits_stored,
                                mask_to_bits_stored},
                   as_double);
  for (int i = 0; i < dims.frames; ++i) {
    const Rcpp::RawVector bytes(frame_data[i]);
    decode_rle_frame(bytes, file_frame_number(frame_data, i), static_cast<int>(segments), n, pixels, batch.next());
    batch.commit();
  }
  batch.flush();
  return out;
}
