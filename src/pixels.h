// What the pixel decoders share: the pixel array and its sizes, the writing
// of decoded frames into it, and the YCbCr conversion. Each codec lives in a
// source of its own and produces frames of little-endian interleaved samples
// that a FrameBatch unpacks into the result.
#ifndef QUARNEL_PIXELS_H
#define QUARNEL_PIXELS_H

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quarnel {

// Attribute values come from the file, so every product that sizes a buffer
// or addresses a byte is checked before anything is read.
uint64_t product_or_stop(uint64_t a, uint64_t b, const char* what);
int non_negative(int value, const char* name);

struct PixelDims {
  int frames;
  int rows;
  int columns;
  int samples;

  uint64_t frame_samples() const {
    return static_cast<uint64_t>(rows) * columns * samples;
  }
  uint64_t length() const { return frame_samples() * frames; }

  // Unprotected; the caller holds it in an Rcpp::Shield (the protect stack)
  // while filling it. An Rcpp vector or RObject would keep a reference from
  // Rcpp's preserve list after return, so R would copy the whole array the
  // first time the caller sets an attribute.
  SEXP allocate(bool as_double) const;
  SEXP allocate_typed(SEXPTYPE type) const;  // INTSXP, REALSXP or RAWSXP
};

// Checks that an array of these extents fits in R, frames last, so that the
// size of one frame never overflows even when no frame is requested.
PixelDims pixel_dims(int frames, int rows, int columns, int samples);

// Result frames first, first + 1, ... take their samples from stored frames
// that begin at the sample numbers in `starts`.
struct FrameRun {
  int first;
  const uint64_t* starts;
  int count;
};

// Rows first <= row < end of an image; end -1 is the last row.
struct RowRange {
  int first;
  int end;
};

struct SampleCoding {
  unsigned n;  // bytes per sample
  bool is_signed;
  bool little_endian;
  int bits_stored;
  bool mask_to_bits_stored;
};

extern const SampleCoding kByteSamples;

// Frames read or decoded side by side, a band of rows of each at a time, in
// a buffer the size of one frame: the more of them, the longer the runs
// written down each column of the frames-fastest result, and the fewer rows
// in each band.
constexpr int kSideBySideFrames = 64;

inline uint64_t side_by_side_band_rows(uint64_t rows, int frames) {
  return std::max<uint64_t>(1, rows / std::max(frames, 1));
}

// Writes the frames of `run`, whose samples lie in `bytes`, into `out`: the
// whole frames, or only the rows of `band`, which `bytes` then holds for
// each frame of the run.
void unpack_frame_samples(SEXP out, const PixelDims& dims, const FrameRun& run,
                          const uint8_t* bytes, const SampleCoding& coding,
                          bool planar, bool as_double, RowRange band = RowRange{0, -1});

// Stored integer samples copied in their stored order (one slice of a
// volume, whose column-fastest order is the stored row-major order), the
// doubles as value * slope + intercept.
void samples_in_order(int* out, uint64_t count, const uint8_t* bytes, const SampleCoding& c);
void rescaled_samples_in_order(double* out, uint64_t count, const uint8_t* bytes,
                               const SampleCoding& c, double slope, double intercept);

// Integer results are doubles when 32-bit unsigned or wider samples could
// exceed R's integer range.
bool integer_samples_as_double(unsigned n, int pixel_representation);

// A working buffer of bytes, uninitialised: it is written before it is read.
// Large ones are advised for transparent huge pages like large results.
class WorkBuffer {
 public:
  explicit WorkBuffer(uint64_t bytes);
  ~WorkBuffer() { std::free(bytes_); }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  uint8_t* data() const { return bytes_; }

 private:
  uint8_t* bytes_ = nullptr;
};

// The colour model a decoder delivered, when it differs from the data set's
// Photometric Interpretation (a transform undone, YCbCr made RGB): the R
// side reads it from this attribute of the pixel array.
inline void set_photometric_interpretation(SEXP out, const char* value) {
  Rf_setAttrib(out, Rf_install("photometric_interpretation"), Rf_mkString(value));
}

// The first byte of an integer, double or raw result.
inline uint8_t* result_bytes(SEXP out) {
  return TYPEOF(out) == RAWSXP    ? RAW(out)
         : TYPEOF(out) == REALSXP ? reinterpret_cast<uint8_t*>(REAL(out))
                                  : reinterpret_cast<uint8_t*>(INTEGER(out));
}

// Bytes per value of an integer, double or raw result.
inline unsigned value_bytes(SEXPTYPE type) {
  return type == REALSXP ? sizeof(double) : type == INTSXP ? sizeof(int) : 1;
}

// Result values that share one cache line of 64 bytes: the frames a batch
// holds so that each line of the frames-fastest result is filled in one pass.
inline uint64_t frames_per_cache_line(SEXP out) { return 64 / value_bytes(TYPEOF(out)); }

// Frames of a power-of-two size would lie a multiple of the caches' set
// period apart, so that reading one sample of every frame of a batch, as
// unpacking does, would compete for the ways of one set; each frame's room
// in a batch is padded by kBatchSkew samples.
constexpr uint64_t kBatchSkew = 64;

// How frames staged in the result itself are rearranged (see
// rearrange_staged_frames in pixels.cpp): the stored rows cut into `count`
// units, the columns into blocks of `width` after a head of `head`, through
// a scratch of `scratch_bytes`.
struct StagingUnits {
  uint64_t count;  // 0 when the frames are not staged in the result
  uint64_t width;
  uint64_t head;
  uint64_t scratch_bytes;
};

// How the frames of a result are staged in the result itself, or count 0
// when they can't be: they need an integer or double result, one sample per
// pixel, staged samples no wider than the result's values, and frames of at
// least one sample and no fewer samples than there are frames. The option
// quarnel.batch_frames = TRUE turns it off, so that tests can compare both
// ways of writing a result.
StagingUnits frames_staging(SEXP out, const PixelDims& dims, const SampleCoding& coding);

// The frames of `dims`, staged one after another from the first byte of
// `out` as samples of `coding`, become the frames-fastest pixel array in
// place, cut as `units` says, with a scratch of about one staged frame.
void rearrange_staged_frames(SEXP out, const PixelDims& dims, const SampleCoding& coding,
                             const StagingUnits& units);

// Collects frames produced one at a time (decoded RLE, 12-bit JPEG, JPEG-LS
// or JPEG 2000 frames, expanded YBR_FULL_422 frames), each as little-endian interleaved samples,
// and writes them into the frames-fastest result. Written one by one, every
// frame would touch every cache line of the result.
//
// Where it can, it stages the frames in the result's own memory, one after
// another as a decoder would write them into a buffer of its own, and
// rearranges them in place after the last one: no buffer beside the result,
// and the result written in one pass (rearrange_staged_frames).
//
// Otherwise (colour, and many frames of few samples) it unpacks them a batch
// at a time: neighbouring frames fill the same lines of the result while they
// are resident. The batch holds as many frames as share one cache line of
// result values, or fewer within `most_bytes`, the cap (one frame) of a
// decoder that holds a frame of its own beside it.
class FrameBatch {
 public:
  FrameBatch(SEXP out, const PixelDims& dims, const SampleCoding& coding, bool as_double,
             uint64_t most_bytes = UINT64_MAX)
      : out_(out), dims_(dims), coding_(coding), as_double_(as_double),
        staging_(frames_staging(out, dims, coding)),
        frame_bytes_((dims.frame_samples() + kBatchSkew) * coding.n),
        capacity_(in_result() ? 0 : static_cast<int>(std::min<uint64_t>(
            {static_cast<uint64_t>(std::max(dims.frames, 1)), frames_per_cache_line(out),
             std::max<uint64_t>(1, most_bytes / std::max<uint64_t>(dims.frame_samples() * coding.n, 1))}))),
        buffer_(frame_bytes_ * capacity_) {
    for (int j = 0; j < capacity_; ++j) starts_.push_back(j * (dims.frame_samples() + kBatchSkew));
  }

  // Room for the next frame, in result order.
  uint8_t* next() {
    if (in_result()) {
      return result_bytes(out_) + written_ * dims_.frame_samples() * coding_.n;
    }
    return buffer_.data() + pending_ * frame_bytes_;
  }

  // The frame at next() is complete.
  void commit() {
    if (in_result()) {
      ++written_;
    } else if (++pending_ == capacity_) {
      flush();
    }
  }

  // Writes the pending frames; call once more after the last frame.
  void flush() {
    if (in_result()) {
      if (written_ != dims_.frames) {
        Rcpp::stop("Frames staged in the result were flushed after %d of %d frames", written_,
                   dims_.frames);
      }
      rearrange_staged_frames(out_, dims_, coding_, staging_);
      // The result is complete: a further flush has nothing to write.
      staging_ = StagingUnits{0, 0, 0, 0};
      return;
    }
    if (pending_ == 0) return;
    unpack_frame_samples(out_, dims_, FrameRun{written_, starts_.data(), pending_},
                         buffer_.data(), coding_, false, as_double_);
    written_ += pending_;
    pending_ = 0;
  }

 private:
  // Whether the frames are staged in the result and not yet rearranged.
  bool in_result() const { return staging_.count > 0; }

  SEXP out_;
  PixelDims dims_;
  SampleCoding coding_;
  bool as_double_;
  StagingUnits staging_;
  uint64_t frame_bytes_;
  int capacity_;
  int pending_ = 0;
  int written_ = 0;
  WorkBuffer buffer_;
  std::vector<uint64_t> starts_;
};

// The `n` bytes at `offset` of where a value is stored: a raw vector of
// `stored_size` bytes, read in place, or the path of a file of that size,
// read into `buffer` (reused from call to call, so that reading one slice
// after another allocates nothing new).
const uint8_t* stored_range(SEXP source, uint64_t stored_size, uint64_t offset, uint64_t n,
                            std::vector<uint8_t>& buffer);

// Checks every requested frame number before any byte is read.
void check_frame_indices(const Rcpp::IntegerVector& frame_indices);

// The file's own number of the i-th frame of `frame_data` (counted from 1),
// for messages: the R code names the list elements by frame number when it
// passes a subset of the frames; without names the position is the number.
double file_frame_number(SEXP frame_data, R_xlen_t i);

// Full-range YCbCr to RGB, in place: interleaved bytes, or planes of values.
void ycbcr_bytes_to_rgb(uint8_t* pixels, uint64_t count);
void ycbcr_planes_to_rgb(int* values, uint64_t plane);

}  // namespace quarnel

#endif
