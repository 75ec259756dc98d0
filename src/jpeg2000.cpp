// JPEG 2000 and High-Throughput JPEG 2000 codestreams (PS3.5 §A.4.4,
// §A.4.11) through OpenJPEG, read from memory, single-threaded.

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "codecs.h"
#include "pixels.h"

using namespace quarnel;

#ifdef QUARNEL_HAVE_OPENJPEG

#include <openjpeg.h>

namespace {

// OpenJPEG hands samples over as 32-bit integers; 31 bits keep every value,
// signed or not, within R's integers.
constexpr int kJpeg2000MaxBits = 31;
// A JP2 file starts with its signature box (ISO/IEC 15444-1 §I.5.1); DICOM
// holds bare codestreams, but some writers wrap them.
constexpr uint8_t kJp2Signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
// The stream's buffer serves the markers' small reads; OpenJPEG reads a
// tile-part's coded data, the bulk, straight into a buffer of its own. Its
// default of 1 MiB, mostly never written, left an untouched megabyte in the
// heap for later allocations to fault in.
constexpr OPJ_SIZE_T kStreamChunk = 64 * 1024;
// Code-block style bit 6 marks High-Throughput code-blocks (ISO/IEC
// 15444-15 §A.2, the SPcod field of the COD segment).
constexpr OPJ_UINT32 kHighThroughputBlocks = 0x40;
// OpenJPEG 2.5.0 decodes lossless High-Throughput codestreams of more than
// 8 bits wrongly: OpenJPH's and Grok's decoders give back the coded image,
// OpenJPEG 2.5.0 other values (tools/make-codec-fixtures.sh makes one).
constexpr const char* kWrongHighThroughputVersion = "2.5.0";
constexpr int kHighThroughputMaxBits = 8;

// The codestream in memory, read by OpenJPEG through the callbacks below.
struct MemoryReader {
  const uint8_t* data;
  uint64_t length;
  uint64_t position;
};

extern "C" OPJ_SIZE_T memory_read(void* buffer, OPJ_SIZE_T bytes, void* user) {
  MemoryReader* reader = static_cast<MemoryReader*>(user);
  const uint64_t left = reader->length - reader->position;
  if (left == 0) return static_cast<OPJ_SIZE_T>(-1);  // end of stream
  const uint64_t n = std::min<uint64_t>(bytes, left);
  std::memcpy(buffer, reader->data + reader->position, n);
  reader->position += n;
  return static_cast<OPJ_SIZE_T>(n);
}

extern "C" OPJ_OFF_T memory_skip(OPJ_OFF_T bytes, void* user) {
  MemoryReader* reader = static_cast<MemoryReader*>(user);
  const int64_t target = static_cast<int64_t>(reader->position) + bytes;
  if (target < 0 || static_cast<uint64_t>(target) > reader->length) return -1;
  reader->position = static_cast<uint64_t>(target);
  return bytes;
}

extern "C" OPJ_BOOL memory_seek(OPJ_OFF_T position, void* user) {
  MemoryReader* reader = static_cast<MemoryReader*>(user);
  if (position < 0 || static_cast<uint64_t>(position) > reader->length) return OPJ_FALSE;
  reader->position = static_cast<uint64_t>(position);
  return OPJ_TRUE;
}

// OpenJPEG's errors and warnings are kept for our message instead of being
// printed; only the first of each is worth showing.
struct Messages {
  std::string error;
  std::string warning;
};

void keep_first(std::string& slot, const char* message) {
  if (!slot.empty() || message == nullptr) return;
  slot = message;
  while (!slot.empty() && (slot.back() == '\n' || slot.back() == ' ')) slot.pop_back();
}

extern "C" void collect_error(const char* message, void* user) {
  keep_first(static_cast<Messages*>(user)->error, message);
}
extern "C" void collect_warning(const char* message, void* user) {
  keep_first(static_cast<Messages*>(user)->warning, message);
}
extern "C" void ignore_info(const char*, void*) {}

struct CodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
struct CodestreamInfoDeleter {
  void operator()(opj_codestream_info_v2_t* info) const { opj_destroy_cstr_info(&info); }
};

// One codestream being decoded: the reader, OpenJPEG's codec, stream and
// image, and the messages, all released on every path out.
using CodestreamInfo = std::unique_ptr<opj_codestream_info_v2_t, CodestreamInfoDeleter>;

// The image and tile sizes of a codestream's SIZ segment (ISO/IEC 15444-1
// §A.5.1), read before OpenJPEG sees the header: OpenJPEG sets up every
// tile of a forged size there, which takes it seconds for an 11-byte change.
struct SizSegment {
  CodestreamShape shape;
  uint64_t tiles;
};

// SOC then SIZ open every codestream; in a JP2 file they open its
// codestream box.
constexpr uint8_t kCodestreamStart[] = {0xFF, 0x4F, 0xFF, 0x51};
// Lsiz Rsiz Xsiz Ysiz XOsiz YOsiz XTsiz YTsiz XTOsiz YTOsiz Csiz, then
// Ssiz XRsiz YRsiz of the first component.
constexpr size_t kSizFixedBytes = 2 + 2 + 8 * 4 + 2;
constexpr size_t kSizFirstComponentBytes = kSizFixedBytes + 3;
constexpr uint8_t kPrecisionBits = 0x7F;
// Each tile has a tile-part at least: an SOT segment and an SOD marker.
constexpr uint64_t kLeastTileBytes = 12 + 2;

uint64_t big_endian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

uint64_t tiles_along(uint64_t extent, uint64_t tile_offset, uint64_t tile_size) {
  if (tile_size == 0 || extent <= tile_offset) return 0;
  return (extent - tile_offset + tile_size - 1) / tile_size;
}

// The SIZ segment of the codestream in `data`, or false when there is none
// that makes sense (OpenJPEG then says what is wrong).
bool read_siz(const uint8_t* data, uint64_t length, SizSegment& siz) {
  const uint8_t* end = data + length;
  const uint8_t* at =
      std::search(data, end, std::begin(kCodestreamStart), std::end(kCodestreamStart));
  const uint64_t left = static_cast<uint64_t>(end - at);
  if (at == end || left < sizeof kCodestreamStart + kSizFirstComponentBytes) return false;
  const uint8_t* p = at + sizeof kCodestreamStart + 4;  // past Lsiz and Rsiz
  const uint64_t x = big_endian(p, 4), y = big_endian(p + 4, 4);
  const uint64_t x0 = big_endian(p + 8, 4), y0 = big_endian(p + 12, 4);
  const uint64_t tile_x = big_endian(p + 16, 4), tile_y = big_endian(p + 20, 4);
  const uint64_t tile_x0 = big_endian(p + 24, 4), tile_y0 = big_endian(p + 28, 4);
  const int components = static_cast<int>(big_endian(p + 32, 2));
  if (x <= x0 || y <= y0) return false;
  siz.shape = CodestreamShape{y - y0, x - x0, components, (p[34] & kPrecisionBits) + 1};
  siz.tiles = tiles_along(x, tile_x0, tile_x) * tiles_along(y, tile_y0, tile_y);
  return true;
}

class Jpeg2000Frame {
 public:
  Jpeg2000Frame(const Rcpp::RawVector& bytes, double frame_number)
      : reader_{RAW(bytes), static_cast<uint64_t>(bytes.size()), 0},
        frame_number_(frame_number) {
    const bool jp2 = reader_.length >= sizeof kJp2Signature &&
                     std::memcmp(reader_.data, kJp2Signature, sizeof kJp2Signature) == 0;
    codec_.reset(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    stream_.reset(opj_stream_create(kStreamChunk, OPJ_TRUE));
    if (!codec_ || !stream_) Rcpp::stop("OpenJPEG could not create a decoder");
    opj_set_error_handler(codec_.get(), collect_error, &messages_);
    opj_set_warning_handler(codec_.get(), collect_warning, &messages_);
    opj_set_info_handler(codec_.get(), ignore_info, nullptr);
    opj_stream_set_user_data(stream_.get(), &reader_, nullptr);
    opj_stream_set_user_data_length(stream_.get(), reader_.length);
    opj_stream_set_read_function(stream_.get(), memory_read);
    opj_stream_set_skip_function(stream_.get(), memory_skip);
    opj_stream_set_seek_function(stream_.get(), memory_seek);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec_.get(), &parameters)) fail("setting up the decoder");
  }

  // Stops unless the SIZ segment, where there is one, gives the data set's
  // extent and a number of tiles the codestream can hold; called before
  // read_header() lets OpenJPEG allocate for them.
  void check_size(const PixelDims& dims, int max_bits) {
    SizSegment siz;
    if (!read_siz(reader_.data, reader_.length, siz)) return;
    check_codestream_shape("JPEG 2000", frame_number_, siz.shape, dims, max_bits, 0);
    if (siz.tiles > reader_.length / kLeastTileBytes) {
      Rcpp::stop("JPEG 2000 frame %.0f has %.0f tiles, more than its %.0f bytes can hold",
                 frame_number_, static_cast<double>(siz.tiles),
                 static_cast<double>(reader_.length));
    }
  }

  // Reads the main header: the image's extent, components and precision.
  CodestreamShape read_header() {
    opj_image_t* image = nullptr;
    if (!opj_read_header(stream_.get(), codec_.get(), &image)) {
      image_.reset(image);
      fail("reading the header");
    }
    image_.reset(image);
    const int components = static_cast<int>(image->numcomps);
    for (int c = 0; c < components; ++c) {
      const opj_image_comp_t& comp = image->comps[c];
      if (comp.dx != 1 || comp.dy != 1) {
        Rcpp::stop("JPEG 2000 frame %.0f has subsampled components, which DICOM does not "
                   "allow",
                   frame_number_);
      }
      if (comp.prec != image->comps[0].prec) {
        Rcpp::stop("JPEG 2000 frame %.0f has components of different precisions",
                   frame_number_);
      }
    }
    const int bits = components > 0 ? static_cast<int>(image->comps[0].prec) : 0;
    // The version first: only there is each frame's coding style fetched.
    if (std::strcmp(opj_version(), kWrongHighThroughputVersion) == 0 &&
        bits > kHighThroughputMaxBits && high_throughput()) {
      Rcpp::stop("JPEG 2000 frame %.0f is High-Throughput JPEG 2000 of %d bits, which OpenJPEG "
                 "%s (the version quarnel uses here) decodes to wrong values; decode it with "
                 "OpenJPH's ojph_expand or Grok's grk_decompress, or reinstall quarnel with a "
                 "later OpenJPEG",
                 frame_number_, bits, kWrongHighThroughputVersion);
    }
    return CodestreamShape{static_cast<uint64_t>(image->y1) - image->y0,
                           static_cast<uint64_t>(image->x1) - image->x0, components, bits};
  }

  // Decodes the image whose header was read and writes its samples,
  // interleaved, as `Staged` values into `frame`, then frees OpenJPEG's.
  template <typename Staged>
  void decode_into(Staged* frame, const PixelDims& dims) {
    if (!opj_decode(codec_.get(), stream_.get(), image_.get()) ||
        !opj_end_decompress(codec_.get(), stream_.get())) {
      fail("decoding");
    }
    const uint64_t pixels = static_cast<uint64_t>(dims.rows) * dims.columns;
    const opj_image_t* image = image_.get();
    const int components = static_cast<int>(image->numcomps);
    for (int c = 0; c < components; ++c) {
      const opj_image_comp_t& comp = image->comps[c];
      if (comp.data == nullptr ||
          static_cast<uint64_t>(comp.w) * comp.h != pixels) {
        Rcpp::stop("JPEG 2000 frame %.0f decoded to a component of another size",
                   frame_number_);
      }
    }
    // The staged type holds at least the precision's bits, which are all
    // the sample coding keeps of a value.
    for (int c = 0; c < components; ++c) {
      const OPJ_INT32* plane = image->comps[c].data;
      Staged* o = frame + c;
      for (uint64_t p = 0; p < pixels; ++p) o[p * components] = static_cast<Staged>(plane[p]);
    }
    image_.reset();  // the samples are staged: free them before the next frame
  }

  // Whether the decoder turned YCbCr back into RGB: the reversible or the
  // irreversible colour transform of the codestream (YBR_RCT, YBR_ICT).
  bool applied_colour_transform() {
    const CodestreamInfo info = codestream_info();
    return info && info->m_default_tile_info.mct != 0 && info->nbcomps >= 3;
  }

  // Whether the main header codes any component in High-Throughput blocks.
  bool high_throughput() {
    const CodestreamInfo info = codestream_info();
    if (!info || info->m_default_tile_info.tccp_info == nullptr) return false;
    for (OPJ_UINT32 c = 0; c < info->nbcomps; ++c) {
      if (info->m_default_tile_info.tccp_info[c].cblksty & kHighThroughputBlocks) return true;
    }
    return false;
  }

 private:
  CodestreamInfo codestream_info() { return CodestreamInfo(opj_get_cstr_info(codec_.get())); }

  [[noreturn]] void fail(const char* step) {
    const std::string& why = messages_.error.empty() ? messages_.warning : messages_.error;
    Rcpp::stop("JPEG 2000 decoding failed for frame %.0f while %s: %s", frame_number_, step,
               why.empty() ? std::string("no reason given") : why);
  }

  MemoryReader reader_;
  double frame_number_;
  Messages messages_;
  std::unique_ptr<opj_codec_t, CodecDeleter> codec_;
  std::unique_ptr<opj_stream_t, StreamDeleter> stream_;
  std::unique_ptr<opj_image_t, ImageDeleter> image_;
};

}  // namespace

// JPEG 2000 codestreams, one per frame -> integer pixel array. The first
// frame's header is read and checked against the data set before the result
// is allocated. Samples take their precision from the codestream and their
// signedness from Pixel Representation. Where the decoder undid a colour
// transform, the attribute photometric_interpretation is "RGB".
namespace {

// Bytes per staged sample of `bits` bits: 1, 2 or 4.
unsigned staged_sample_bytes(int bits) {
  return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

SEXP decode_with_openjpeg(Rcpp::List frame_data, int rows, int columns,
                            int samples_per_pixel, int pixel_representation) {
  const PixelDims dims = pixel_dims(static_cast<int>(frame_data.size()), rows, columns,
                                    samples_per_pixel);
  if (dims.frames == 0) return dims.allocate(false);
  std::unique_ptr<Jpeg2000Frame> frame(
      new Jpeg2000Frame(Rcpp::RawVector(frame_data[0]), file_frame_number(frame_data, 0)));
  frame->check_size(dims, kJpeg2000MaxBits);
  const CodestreamShape first = frame->read_header();
  check_codestream_shape("JPEG 2000", file_frame_number(frame_data, 0), first, dims,
                         kJpeg2000MaxBits, 0);
  Rcpp::Shield<SEXP> out(dims.allocate(false));
  const unsigned staged = staged_sample_bytes(first.bits);
  const SampleCoding coding = decoded_sample_coding(staged, first.bits, pixel_representation);
  // Frames are staged in as few bytes as their precision needs and written
  // into the result a batch at a time. The batch is capped at one result
  // frame of bytes (two 16-bit frames, four 8-bit ones), since OpenJPEG
  // holds a frame of 32-bit samples of its own beside it.
  FrameBatch batch(out, dims, coding, false, dims.frame_samples() * sizeof(int));
  bool rgb = false;
  for (int i = 0; i < dims.frames; ++i) {
    const double frame_number = file_frame_number(frame_data, i);
    if (i > 0) {
      // The last frame's decoder still holds its codestream and code-block
      // state: free it before the next one reads anything.
      frame.reset();
      frame.reset(new Jpeg2000Frame(Rcpp::RawVector(frame_data[i]), frame_number));
      frame->check_size(dims, kJpeg2000MaxBits);
      check_codestream_shape("JPEG 2000", frame_number, frame->read_header(), dims,
                             kJpeg2000MaxBits, first.bits);
    }
    if (i == 0) rgb = frame->applied_colour_transform();
    uint8_t* next = batch.next();
    switch (staged) {
      case 1: frame->decode_into(next, dims); break;
      case 2: frame->decode_into(reinterpret_cast<uint16_t*>(next), dims); break;
      default: frame->decode_into(reinterpret_cast<int32_t*>(next), dims); break;
    }
    batch.commit();
  }
  frame.reset();
  batch.flush();
  if (rgb) set_photometric_interpretation(out, "RGB");
  return out;
}

}  // namespace

#endif  // QUARNEL_HAVE_OPENJPEG

// [[Rcpp::export(rng = false)]]
SEXP decode_jpeg2000_frames(Rcpp::List frame_data, int rows, int columns,
                           int samples_per_pixel, int pixel_representation) {
#ifdef QUARNEL_HAVE_OPENJPEG
  return decode_with_openjpeg(frame_data, rows, columns, samples_per_pixel, pixel_representation);
#else
  stop_codec_missing("OpenJPEG", "libopenjp2-7-dev");
#endif
}
