// 8-bit JPEG codestreams (PS3.5 §A.4.1, Baseline and Extended processes)
// through libjpeg's public interface.

#include <Rcpp.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>  // jpeglib.h uses FILE without including it
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>  // message codes, to recognise a refused precision

#include "pixels.h"

using namespace quarnel;

namespace {

struct JpegDecodeResult {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  bool rgb_component_ids = false;
  bool saw_jfif = false;
  bool saw_adobe = false;
  bool output_is_ycbcr = false;
  std::string error;  // empty on success
};

// libjpeg's error manager, extended with a jump back to the decoder instead
// of its default exit() and a buffer for the message. The standard manager
// comes first so that libjpeg's pointer to it also points to the trap.
struct JpegErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpeg_trap_error_exit(j_common_ptr info) {
  JpegErrorTrap* trap = reinterpret_cast<JpegErrorTrap*>(info->err);
  (*info->err->format_message)(info, trap->message);
  std::longjmp(trap->jump, 1);
}

// Warnings (a codestream that ends early is completed with an end-of-image
// marker and reported as one) must not stop decoding.
extern "C" void jpeg_trap_emit_message(j_common_ptr, int) {}

// Owns one decompressor and its error trap; destroys the decompressor on
// every path out of `decode_jpeg_codestream`.
class JpegDecompressor {
 public:
  JpegDecompressor() {
    std::memset(&info_, 0, sizeof info_);
    info_.err = jpeg_std_error(&trap_.manager);
    trap_.manager.error_exit = jpeg_trap_error_exit;
    trap_.manager.emit_message = jpeg_trap_emit_message;
    trap_.message[0] = '\0';
  }
  ~JpegDecompressor() { jpeg_destroy_decompress(&info_); }
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  jpeg_decompress_struct* info() { return &info_; }
  JpegErrorTrap& trap() { return trap_; }

 private:
  jpeg_decompress_struct info_;
  JpegErrorTrap trap_;
};

std::string jpeg_precision_error(int precision) {
  return "Only 8-bit JPEG is supported (this codestream has " +
         std::to_string(precision) + "-bit precision)";
}

bool has_rgb_component_ids(const jpeg_decompress_struct* info) {
  const jpeg_component_info* c = info->comp_info;
  return (c[0].component_id == 'R' && c[1].component_id == 'G' &&
          c[2].component_id == 'B') ||
         (c[0].component_id == 'r' && c[1].component_id == 'g' &&
          c[2].component_id == 'b');
}

// Settles the output colour space of a three-component image: the codec
// converts to RGB for Adobe streams and on request, otherwise it delivers
// the components as coded.
void choose_output_colour_space(jpeg_decompress_struct* info, bool force_rgb,
                                JpegDecodeResult& result) {
  result.rgb_component_ids = has_rgb_component_ids(info);
  if (result.saw_adobe || force_rgb) {
    info->out_color_space = JCS_RGB;
    result.output_is_ycbcr = false;
  } else {
    info->out_color_space = info->jpeg_color_space;
    result.output_is_ycbcr = info->jpeg_color_space == JCS_YCbCr;
  }
}

enum class JpegOutcome { decoded, failed };

// The steps of a decode, each a function of its own around the calls into
// libjpeg, which may leave them through `error_exit`: the long jump lands in
// the step's frame, which therefore owns nothing with a destructor; the
// caller's JpegDecompressor cleans up. A decode reads the header, is
// started, read a band of rows at a time, then finished, so that several
// frames can be decoded side by side.

// Reads the header: the coded size, which the caller checks before the
// decode is started, so that a forged header can neither overrun the
// destination nor make libjpeg allocate or decode gigabytes (starting a
// progressive image takes in all its scans).
JpegOutcome read_jpeg_header(JpegDecompressor& decoder, const uint8_t* bytes, uint64_t length,
                             bool force_rgb, JpegDecodeResult& result) {
  jpeg_decompress_struct* info = decoder.info();
  if (setjmp(decoder.trap().jump)) return JpegOutcome::failed;
  jpeg_create_decompress(info);
  jpeg_mem_src(info, bytes, static_cast<unsigned long>(length));
  jpeg_read_header(info, TRUE);
  if (info->data_precision != 8) {
    result.error = jpeg_precision_error(info->data_precision);
    return JpegOutcome::failed;
  }
  result.width = info->image_width;
  result.height = info->image_height;
  result.components = info->num_components;
  result.saw_jfif = info->saw_JFIF_marker;
  result.saw_adobe = info->saw_Adobe_marker;
  if (info->num_components == 3) choose_output_colour_space(info, force_rgb, result);
  return JpegOutcome::decoded;
}

// Starts decompressing: the size becomes the output size, which the caller
// checks again before any scanline is read into its buffers.
JpegOutcome start_jpeg_decompress(JpegDecompressor& decoder, JpegDecodeResult& result) {
  jpeg_decompress_struct* info = decoder.info();
  if (setjmp(decoder.trap().jump)) return JpegOutcome::failed;
  jpeg_start_decompress(info);
  result.width = info->output_width;
  result.height = info->output_height;
  result.components = info->output_components;
  return JpegOutcome::decoded;
}

// The next `count` rows of a started decode, `row_bytes` each, into `rows`.
JpegOutcome read_jpeg_rows(JpegDecompressor& decoder, uint8_t* rows, uint64_t row_bytes,
                           uint64_t count) {
  jpeg_decompress_struct* info = decoder.info();
  if (setjmp(decoder.trap().jump)) return JpegOutcome::failed;
  for (uint64_t r = 0; r < count; ++r) {
    JSAMPROW row = rows + r * row_bytes;
    // The memory source never suspends, so no row means no more rows.
    if (jpeg_read_scanlines(info, &row, 1) != 1) return JpegOutcome::failed;
  }
  return JpegOutcome::decoded;
}

JpegOutcome finish_jpeg_decoder(JpegDecompressor& decoder) {
  if (setjmp(decoder.trap().jump)) return JpegOutcome::failed;
  jpeg_finish_decompress(decoder.info());
  return JpegOutcome::decoded;
}

// Why libjpeg left a step through `error_exit`.
std::string libjpeg_reason(JpegDecompressor& decoder) {
  const JpegErrorTrap& trap = decoder.trap();
  // libjpeg refuses other precisions itself, while reading the header.
  if (trap.manager.msg_code == JERR_BAD_PRECISION) {
    return jpeg_precision_error(decoder.info()->data_precision);
  }
  return trap.message[0] ? trap.message : "JPEG decoding failed";
}

// Stops, naming the file's frame, when a step failed: with the reason the
// step gave in `result`, else libjpeg's.
void stop_on_jpeg_failure(JpegOutcome outcome, JpegDecompressor& decoder, SEXP frame_data,
                          R_xlen_t i, const JpegDecodeResult& result = JpegDecodeResult()) {
  if (outcome == JpegOutcome::decoded) return;
  Rcpp::stop("JPEG decoding failed for frame %.0f: %s", file_frame_number(frame_data, i),
             result.error.empty() ? libjpeg_reason(decoder) : result.error);
}

bool jpeg_size_matches(const JpegDecodeResult& decoded, const PixelDims& dims) {
  return decoded.width == static_cast<uint32_t>(dims.columns) &&
         decoded.height == static_cast<uint32_t>(dims.rows) &&
         decoded.components == dims.samples;
}

void stop_jpeg_wrong_size(SEXP frame_data, R_xlen_t i, const JpegDecodeResult& decoded,
                          const PixelDims& dims) {
  Rcpp::stop("JPEG frame %.0f is %ux%ux%d but the data set says %dx%dx%d",
             file_frame_number(frame_data, i), decoded.height, decoded.width,
             decoded.components, dims.rows, dims.columns, dims.samples);
}

// The colour space of the frames, settled from the first one (PS3.5
// §8.2.1): what the codestream says it holds and whether we convert.
struct JpegColour {
  std::string photometric;
  bool convert = false;
};

void settle_jpeg_colour(const JpegDecodeResult& first, bool subsampled_422, bool to_rgb,
                        JpegColour& colour) {
  if (first.rgb_component_ids && colour.photometric != "RGB") {
    colour.photometric = "RGB";
    return;
  }
  if (first.saw_jfif && colour.photometric.find("YBR") == std::string::npos) {
    colour.photometric = subsampled_422 ? "YBR_FULL_422" : "YBR_FULL";
  }
  if (!first.output_is_ycbcr) {
    colour.photometric = "RGB";
  } else if (to_rgb && (colour.photometric == "YBR_FULL" ||
                        colour.photometric == "YBR_FULL_422")) {
    colour.photometric = "RGB";
    colour.convert = true;
  }
}

// A started decompressor holds a few kilobytes (about 6 KiB for a 512-wide
// grey frame, 4 KiB for a 640-wide 4:2:2 colour one): all the frames are
// decoded side by side up to this many, more in groups of equal size.
constexpr int kMostJpegDecoders = 256;

int jpeg_group_frames(int frames) {
  const int groups = std::max(1, (frames + kMostJpegDecoders - 1) / kMostJpegDecoders);
  return (frames + groups - 1) / groups;
}

// Reads frame i's header into `decoder` and, unless `header_only`, starts
// decoding it; its size is checked against the data set's at each step.
JpegDecodeResult start_jpeg_frame(JpegDecompressor& decoder, SEXP frame_data, R_xlen_t i,
                                  const PixelDims& dims, bool force_rgb, bool header_only) {
  const Rcpp::RawVector bytes(VECTOR_ELT(frame_data, i));
  JpegDecodeResult decoded;
  auto check_size = [&]() {
    if (!jpeg_size_matches(decoded, dims)) stop_jpeg_wrong_size(frame_data, i, decoded, dims);
  };
  stop_on_jpeg_failure(read_jpeg_header(decoder, RAW(bytes), static_cast<uint64_t>(bytes.size()),
                                        force_rgb, decoded),
                       decoder, frame_data, i, decoded);
  check_size();
  if (header_only) return decoded;
  stop_on_jpeg_failure(start_jpeg_decompress(decoder, decoded), decoder, frame_data, i, decoded);
  check_size();
  return decoded;
}

// The result is sized from the data set's attributes, which a damaged file
// may forge; the first codestream's header must agree with them before
// anything is allocated.
void check_first_jpeg_header(SEXP frame_data, const PixelDims& dims) {
  JpegDecompressor decoder;
  start_jpeg_frame(decoder, frame_data, 0, dims, false, true);
}

// 8-bit JPEG codestreams, one per frame -> integer pixel array, or with
// `as_raw` a raw one (a quarter of the memory), with the attribute
// photometric_interpretation.
//
// The frames are decoded side by side, a band of rows of each in turn into a
// buffer of one frame, and each band is written into the frames-fastest
// result while it is in cache: the result is written once, with no pass over
// it afterwards to rearrange frames decoded one by one. With every frame in
// the band, each column of the result is written as one run of the band's
// rows of all frames.
SEXP decode_jpeg(Rcpp::List frame_data, int rows, int columns, int samples_per_pixel,
                 const std::string& photometric, bool subsampled_422, bool to_rgb,
                 bool codec_rgb, bool as_raw) {
  const PixelDims dims = pixel_dims(static_cast<int>(frame_data.size()), rows, columns,
                                    samples_per_pixel);
  if (dims.frames > 0) check_first_jpeg_header(frame_data, dims);
  Rcpp::Shield<SEXP> out(as_raw ? dims.allocate_typed(RAWSXP) : dims.allocate(false));
  JpegColour colour{photometric, false};
  const int group = jpeg_group_frames(dims.frames);
  const uint64_t band_rows = side_by_side_band_rows(dims.rows, group);
  const uint64_t row_bytes = static_cast<uint64_t>(dims.columns) * dims.samples;
  const uint64_t band_bytes = band_rows * row_bytes;
  WorkBuffer bands(band_bytes * std::max(group, 1));
  std::vector<uint64_t> starts(group);
  for (int j = 0; j < group; ++j) starts[j] = j * band_bytes;
  for (int first = 0; first < dims.frames; first += group) {
    const int count = std::min(group, dims.frames - first);
    std::unique_ptr<JpegDecompressor[]> decoders(new JpegDecompressor[count]);
    for (int j = 0; j < count; ++j) {
      const JpegDecodeResult decoded =
          start_jpeg_frame(decoders[j], frame_data, first + j, dims, to_rgb && codec_rgb, false);
      // The first frame settles the colour space.
      if (first + j == 0 && dims.samples == 3) {
        settle_jpeg_colour(decoded, subsampled_422, to_rgb, colour);
      }
    }
    for (uint64_t r0 = 0; r0 < static_cast<uint64_t>(dims.rows); r0 += band_rows) {
      const uint64_t r1 = std::min<uint64_t>(dims.rows, r0 + band_rows);
      for (int j = 0; j < count; ++j) {
        uint8_t* band = bands.data() + j * band_bytes;
        stop_on_jpeg_failure(read_jpeg_rows(decoders[j], band, row_bytes, r1 - r0), decoders[j],
                             frame_data, first + j);
        if (colour.convert) ycbcr_bytes_to_rgb(band, (r1 - r0) * dims.columns);
      }
      unpack_frame_samples(out, dims, FrameRun{first, starts.data(), count}, bands.data(),
                           kByteSamples, false, false,
                           RowRange{static_cast<int>(r0), static_cast<int>(r1)});
    }
    for (int j = 0; j < count; ++j) {
      stop_on_jpeg_failure(finish_jpeg_decoder(decoders[j]), decoders[j], frame_data, first + j);
    }
  }
  set_photometric_interpretation(out, colour.photometric.c_str());
  return out;
}

}  // namespace

// The integer pixel array.
// [[Rcpp::export(rng = false)]]
SEXP decode_jpeg_frames(Rcpp::List frame_data, int rows, int columns,
                        int samples_per_pixel, std::string photometric,
                        bool subsampled_422, bool to_rgb, bool codec_rgb) {
  return decode_jpeg(frame_data, rows, columns, samples_per_pixel, photometric, subsampled_422,
                     to_rgb, codec_rgb, false);
}

// The same as a raw array, for dicom_pixels(raw = TRUE).
// [[Rcpp::export(rng = false)]]
SEXP decode_jpeg_raw_frames(Rcpp::List frame_data, int rows, int columns,
                            int samples_per_pixel, std::string photometric,
                            bool subsampled_422, bool to_rgb, bool codec_rgb) {
  return decode_jpeg(frame_data, rows, columns, samples_per_pixel, photometric, subsampled_422,
                     to_rgb, codec_rgb, true);
}

// Whether each fragment starts with a JPEG SOI marker (FFD8, PS3.5 §A.4).
// [[Rcpp::export(rng = false)]]
Rcpp::LogicalVector fragment_starts_soi(Rcpp::List fragments) {
  Rcpp::LogicalVector starts(fragments.size(), false);
  for (R_xlen_t i = 0; i < fragments.size(); ++i) {
    const Rcpp::RawVector bytes(fragments[i]);
    starts[i] = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
  }
  return starts;
}
