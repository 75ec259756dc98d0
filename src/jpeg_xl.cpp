// JPEG XL codestreams (PS3.5 §A.4.12: lossless, JPEG recompression and
// lossy) through libjxl, single-threaded (no parallel runner is set).

#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "codecs.h"
#include "pixels.h"

using namespace quarnel;

#ifdef QUARNEL_HAVE_JXL

#include <jxl/decode.h>

namespace {

// Samples of up to 8 bits arrive as bytes; wider ones as floats in [0, 1]
// (this libjxl scales integer output to the full range of the type, so a
// 12-bit value would not come back as itself), turned back into integers of
// their bit depth in the same buffer.
constexpr int kJpegXlMaxBits = 16;
constexpr int kByteBits = 8;
constexpr unsigned kWideSampleBytes = 4;
static_assert(sizeof(float) == kWideSampleBytes, "floats are 4 bytes");

struct JxlDecoderDeleter {
  void operator()(JxlDecoder* decoder) const { JxlDecoderDestroy(decoder); }
};

// Owns one libjxl decoder, destroyed on every path out.
using JpegXlDecoder = std::unique_ptr<JxlDecoder, JxlDecoderDeleter>;

unsigned bytes_per_sample(int bits) { return bits > kByteBits ? kWideSampleBytes : 1; }

// One codestream being decoded, stopped after its basic information.
class JpegXlFrame {
 public:
  JpegXlFrame(const Rcpp::RawVector& bytes, double frame_number)
      : decoder_(JxlDecoderCreate(nullptr)), frame_number_(frame_number) {
    if (!decoder_) Rcpp::stop("libjxl could not create a decoder");
    JxlDecoder* d = decoder_.get();
    // DICOM frames are stored as they are to be shown: no reorientation.
    if (JxlDecoderSubscribeEvents(d, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) !=
            JXL_DEC_SUCCESS ||
        JxlDecoderSetKeepOrientation(d, JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(d, RAW(bytes), static_cast<size_t>(bytes.size())) !=
            JXL_DEC_SUCCESS) {
      fail("setting up the decoder");
    }
    JxlDecoderCloseInput(d);
  }

  CodestreamShape read_header() {
    if (next_event() != JXL_DEC_BASIC_INFO) fail("reading the header");
    JxlBasicInfo info;
    if (JxlDecoderGetBasicInfo(decoder_.get(), &info) != JXL_DEC_SUCCESS) {
      fail("reading the header");
    }
    if (info.exponent_bits_per_sample != 0) {
      Rcpp::stop("JPEG XL frame %.0f holds floating-point samples", frame_number_);
    }
    samples_ = static_cast<int>(info.num_color_channels);
    bits_ = static_cast<int>(info.bits_per_sample);
    return CodestreamShape{info.ysize, info.xsize, samples_, bits_};
  }

  // Decodes the image whose header was read into `out`, `frame_bytes`
  // bytes of interleaved samples of bytes_per_sample(bits) bytes.
  void decode_into(uint8_t* out, uint64_t frame_bytes) {
    const bool wide = bits_ > kByteBits;
    const JxlPixelFormat format{static_cast<uint32_t>(samples_),
                                wide ? JXL_TYPE_FLOAT : JXL_TYPE_UINT8,
                                JXL_NATIVE_ENDIAN, 0};
    if (next_event() != JXL_DEC_NEED_IMAGE_OUT_BUFFER) fail("decoding");
    size_t size = 0;
    if (JxlDecoderImageOutBufferSize(decoder_.get(), &format, &size) != JXL_DEC_SUCCESS ||
        size != frame_bytes) {
      Rcpp::stop("JPEG XL frame %.0f does not decode to the %.0f bytes of a frame",
                 frame_number_, static_cast<double>(frame_bytes));
    }
    if (JxlDecoderSetImageOutBuffer(decoder_.get(), &format, out, size) !=
            JXL_DEC_SUCCESS ||
        next_event() != JXL_DEC_FULL_IMAGE) {
      fail("decoding");
    }
    if (wide) floats_to_integers(out, frame_bytes / kWideSampleBytes);
  }

 private:
  JxlDecoderStatus next_event() { return JxlDecoderProcessInput(decoder_.get()); }

  // Unit floats back to the integers of bits_ bits they were scaled from.
  void floats_to_integers(uint8_t* buffer, uint64_t count) const {
    const float top = static_cast<float>((1u << bits_) - 1u);
    for (uint64_t k = 0; k < count; ++k) {
      float f;
      std::memcpy(&f, buffer + k * kWideSampleBytes, sizeof f);
      const float scaled = std::fmin(std::fmax(f, 0.0f), 1.0f) * top;
      const uint32_t v = static_cast<uint32_t>(std::lround(scaled));
      std::memcpy(buffer + k * kWideSampleBytes, &v, sizeof v);
    }
  }

  [[noreturn]] void fail(const char* step) {
    Rcpp::stop("JPEG XL decoding failed for frame %.0f while %s: the codestream is "
               "invalid or incomplete",
               frame_number_, step);
  }

  JpegXlDecoder decoder_;
  double frame_number_;
  int samples_ = 0;
  int bits_ = 0;
};

}  // namespace

// JPEG XL codestreams, one per frame -> integer pixel array, colour frames
// as RGB (the attribute photometric_interpretation then says so). The first
// frame's header is read and checked against the data set before the result
// is allocated.
namespace {

SEXP decode_with_libjxl(Rcpp::List frame_data, int rows, int columns,
                           int samples_per_pixel, int pixel_representation) {
  const PixelDims dims = pixel_dims(static_cast<int>(frame_data.size()), rows, columns,
                                    samples_per_pixel);
  if (dims.frames == 0) return dims.allocate(false);
  std::unique_ptr<JpegXlFrame> frame(
      new JpegXlFrame(Rcpp::RawVector(frame_data[0]), file_frame_number(frame_data, 0)));
  const CodestreamShape first = frame->read_header();
  check_codestream_shape("JPEG XL", file_frame_number(frame_data, 0), first, dims,
                         kJpegXlMaxBits, 0);
  const unsigned n = bytes_per_sample(first.bits);
  Rcpp::Shield<SEXP> out(dims.allocate(false));
  FrameBatch batch(out, dims, decoded_sample_coding(n, first.bits, pixel_representation),
                   false);
  const uint64_t frame_bytes = dims.frame_samples() * n;
  for (int i = 0; i < dims.frames; ++i) {
    const double frame_number = file_frame_number(frame_data, i);
    if (i > 0) {
      frame.reset();
      frame.reset(new JpegXlFrame(Rcpp::RawVector(frame_data[i]), frame_number));
      check_codestream_shape("JPEG XL", frame_number, frame->read_header(), dims,
                             kJpegXlMaxBits, first.bits);
    }
    frame->decode_into(batch.next(), frame_bytes);
    batch.commit();
  }
  batch.flush();
  if (samples_per_pixel == 3) {
    set_photometric_interpretation(out, "RGB");
  }
  return out;
}

}  // namespace

#endif  // QUARNEL_HAVE_JXL

// [[Rcpp::export(rng = false)]]
SEXP decode_jpeg_xl_frames(Rcpp::List frame_data, int rows, int columns,
                           int samples_per_pixel, int pixel_representation) {
#ifdef QUARNEL_HAVE_JXL
  return decode_with_libjxl(frame_data, rows, columns, samples_per_pixel, pixel_representation);
#else
  stop_codec_missing("libjxl", "libjxl-dev");
#endif
}
