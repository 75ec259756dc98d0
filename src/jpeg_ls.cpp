// JPEG-LS codestreams (PS3.5 §A.4.3, lossless and near-lossless) through
// CharLS: every interleave mode, 2 to 16 bits, and the HP colour transforms.

#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs.h"
#include "pixels.h"

using namespace quarnel;

#ifdef QUARNEL_HAVE_CHARLS

#include <charls/charls.h>

namespace {

// JPEG-LS codes 2 to 16 bits per sample (ISO/IEC 14495-1 §C.2.2).
constexpr int kJpegLsMaxBits = 16;
constexpr int kBitsPerByte = 8;

struct CharlsDecoderDeleter {
  void operator()(charls_jpegls_decoder* decoder) const {
    charls_jpegls_decoder_destroy(decoder);
  }
};

// Owns one CharLS decoder, destroyed on every path out.
using CharlsDecoder = std::unique_ptr<charls_jpegls_decoder, CharlsDecoderDeleter>;

// `step` says what CharLS was doing, as the other codecs' errors do.
constexpr const char* kReadingHeader = "reading the header";
constexpr const char* kDecoding = "decoding";

void stop_on_charls_error(charls_jpegls_errc error, double frame_number, const char* step) {
  if (error != charls::jpegls_errc::success) {
    Rcpp::stop("JPEG-LS decoding failed for frame %.0f while %s: %s", frame_number, step,
               charls_get_error_message(error));
  }
}

unsigned bytes_per_sample(int bits) { return bits > kBitsPerByte ? 2 : 1; }

constexpr uint8_t kMarkerStart = 0xFF;
constexpr uint8_t kEndOfImage = 0xD9;
// A byte after FF with its high bit set makes a marker; in coded data FF is
// followed by a stuffed bit, so by a byte below 0x80 (ISO/IEC 14495-1 §A.1).
constexpr uint8_t kMarkerBit = 0x80;

// The length of the codestream through its end-of-image marker, dropping
// any padding after it. CharLS reads coded data until it meets a marker;
// when the data run to the end of the buffer instead, CharLS 2.4 can keep
// reading bits that are not there for billions of steps (seconds) before it
// fails, so the buffer it gets always ends with the marker. CharLS needs
// the marker anyway: a codestream without one cannot decode.
size_t through_end_of_image(const Rcpp::RawVector& bytes, double frame_number) {
  const uint8_t* data = RAW(bytes);
  for (size_t p = bytes.size(); p-- > 0;) {
    if (data[p] != kMarkerStart) continue;
    const bool last = p + 1 == static_cast<size_t>(bytes.size());
    if (!last && data[p + 1] == kEndOfImage) return p + 2;
    if (last || data[p + 1] >= kMarkerBit) break;
  }
  Rcpp::stop("JPEG-LS frame %.0f is cut short: its codestream does not end with an "
             "end-of-image marker",
             frame_number);
}

// One codestream whose header has been read: what it holds and how its
// samples are laid out.
struct JpegLsFrame {
  CharlsDecoder decoder;
  CodestreamShape shape;
  charls::interleave_mode interleave;
  charls::color_transformation transform;
};

JpegLsFrame read_jpeg_ls_header(const Rcpp::RawVector& bytes, double frame_number) {
  JpegLsFrame frame{CharlsDecoder(charls_jpegls_decoder_create()), {}, {}, {}};
  charls_jpegls_decoder* decoder = frame.decoder.get();
  if (decoder == nullptr) Rcpp::stop("CharLS could not create a decoder");
  stop_on_charls_error(charls_jpegls_decoder_set_source_buffer(
                           decoder, RAW(bytes), through_end_of_image(bytes, frame_number)),
                       frame_number, kReadingHeader);
  stop_on_charls_error(charls_jpegls_decoder_read_header(decoder), frame_number, kReadingHeader);
  charls_frame_info info;
  stop_on_charls_error(charls_jpegls_decoder_get_frame_info(decoder, &info), frame_number,
                       kReadingHeader);
  stop_on_charls_error(charls_jpegls_decoder_get_interleave_mode(decoder, &frame.interleave),
                       frame_number, kReadingHeader);
  stop_on_charls_error(
      charls_jpegls_decoder_get_color_transformation(decoder, &frame.transform),
      frame_number, kReadingHeader);
  frame.shape = CodestreamShape{info.height, info.width, info.component_count,
                                info.bits_per_sample};
  return frame;
}

// Interleave mode "none" delivers the components one after another; the
// batch wants them by pixel.
void interleave_planes(const uint8_t* planes, uint8_t* out, uint64_t pixels, int samples,
                       unsigned n) {
  for (int s = 0; s < samples; ++s) {
    const uint8_t* plane = planes + s * pixels * n;
    for (uint64_t p = 0; p < pixels; ++p) {
      std::memcpy(out + (p * samples + s) * n, plane + p * n, n);
    }
  }
}

// Decodes the frame whose header was read into `out` (frame_bytes bytes of
// interleaved samples).
void decode_jpeg_ls_frame(JpegLsFrame& frame, double frame_number, uint8_t* out,
                          uint64_t frame_bytes, std::vector<uint8_t>& planes) {
  charls_jpegls_decoder* decoder = frame.decoder.get();
  size_t size = 0;
  stop_on_charls_error(charls_jpegls_decoder_get_destination_size(decoder, 0, &size),
                       frame_number, kDecoding);
  if (size != frame_bytes) {
    Rcpp::stop("JPEG-LS frame %.0f decodes to %.0f bytes, not the %.0f of a frame",
               frame_number, static_cast<double>(size), static_cast<double>(frame_bytes));
  }
  const bool planar = frame.interleave == charls::interleave_mode::none &&
                      frame.shape.samples > 1;
  if (!planar) {
    stop_on_charls_error(charls_jpegls_decoder_decode_to_buffer(decoder, out, size, 0),
                         frame_number, kDecoding);
    return;
  }
  planes.resize(size);
  stop_on_charls_error(
      charls_jpegls_decoder_decode_to_buffer(decoder, planes.data(), size, 0), frame_number,
      kDecoding);
  const unsigned n = bytes_per_sample(frame.shape.bits);
  interleave_planes(planes.data(), out, frame.shape.rows * frame.shape.columns,
                    frame.shape.samples, n);
}

}  // namespace

// JPEG-LS codestreams, one per frame -> integer pixel array. The first
// frame's header is read and checked against the data set before the result
// is allocated. Frames coded with an HP colour transform come back as RGB,
// which the attribute photometric_interpretation then says.
namespace {

SEXP decode_with_charls(Rcpp::List frame_data, int rows, int columns,
                           int samples_per_pixel, int pixel_representation) {
  const PixelDims dims = pixel_dims(static_cast<int>(frame_data.size()), rows, columns,
                                    samples_per_pixel);
  if (dims.frames == 0) return dims.allocate(false);
  const Rcpp::RawVector first_bytes(frame_data[0]);
  JpegLsFrame first = read_jpeg_ls_header(first_bytes, file_frame_number(frame_data, 0));
  check_codestream_shape("JPEG-LS", file_frame_number(frame_data, 0), first.shape, dims,
                         kJpegLsMaxBits, 0);
  const int bits = first.shape.bits;
  const unsigned n = bytes_per_sample(bits);
  const bool transformed = first.transform != charls::color_transformation::none;

  Rcpp::Shield<SEXP> out(dims.allocate(false));
  const uint64_t frame_bytes = dims.frame_samples() * n;
  FrameBatch batch(out, dims, decoded_sample_coding(n, bits, pixel_representation), false);
  std::vector<uint8_t> planes;
  for (int i = 0; i < dims.frames; ++i) {
    const double frame_number = file_frame_number(frame_data, i);
    if (i == 0) {
      decode_jpeg_ls_frame(first, frame_number, batch.next(), frame_bytes, planes);
    } else {
      const Rcpp::RawVector bytes(frame_data[i]);
      JpegLsFrame frame = read_jpeg_ls_header(bytes, frame_number);
      check_codestream_shape("JPEG-LS", frame_number, frame.shape, dims, kJpegLsMaxBits,
                             bits);
      decode_jpeg_ls_frame(frame, frame_number, batch.next(), frame_bytes, planes);
    }
    batch.commit();
  }
  batch.flush();
  if (transformed) {
    set_photometric_interpretation(out, "RGB");
  }
  return out;
}

}  // namespace

#endif  // QUARNEL_HAVE_CHARLS

// [[Rcpp::export(rng = false)]]
SEXP decode_jpeg_ls_frames(Rcpp::List frame_data, int rows, int columns,
                           int samples_per_pixel, int pixel_representation) {
#ifdef QUARNEL_HAVE_CHARLS
  return decode_with_charls(frame_data, rows, columns, samples_per_pixel, pixel_representation);
#else
  stop_codec_missing("CharLS", "libcharls-dev");
#endif
}
