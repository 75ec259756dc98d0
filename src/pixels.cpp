// The pixel array shared by every decoder, and the native decoders: frames
// of 1 to 64 bits and YBR_FULL_422 (PS3.5 §8, PS3.3 §C.7.6.3).
//
// Every decoder returns a pixel array: an integer or double R vector with
// dim (frames, rows, columns, samples) in R's column-major order, so the
// result frame index varies fastest. All of them write through one place,
// `scatter_frames`: integer samples of one or two bytes go through a kernel
// that transposes blocks of 8 x 8 samples in registers, the rest one sample
// at a time in tiles so that the strided writes of that layout land in cache
// lines that are still resident.

#include <Rcpp.h>

#include <R_ext/Rallocators.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "bytes.h"
#include "pixels.h"

namespace quarnel {

// ---------------------------------------------------------------------------
// Size arithmetic. Attribute values come from the file, so every product that
// sizes a buffer or addresses a byte is checked before anything is read.

uint64_t product_or_stop(uint64_t a, uint64_t b, const char* what) {
  uint64_t p;
  if (__builtin_mul_overflow(a, b, &p)) {
    Rcpp::stop("%s overflows 64 bits (%llu x %llu)", what,
               static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  }
  return p;
}

int non_negative(int value, const char* name) {
  if (value < 0) Rcpp::stop("%s must not be negative (got %d)", name, value);
  return value;
}

// ---------------------------------------------------------------------------
// The pixel array.

PixelDims pixel_dims(int frames, int rows, int columns, int samples) {
  PixelDims dims{frames, non_negative(rows, "rows"),
                 non_negative(columns, "columns"),
                 non_negative(samples, "samples_per_pixel")};
    uint64_t length = 1;
  for (int extent : {rows, columns, samples, frames}) {
    if (__builtin_mul_overflow(length, static_cast<uint64_t>(extent), &length) ||
        length > static_cast<uint64_t>(R_XLEN_T_MAX)) {
      Rcpp::stop("A pixel array of %d frames x %d rows x %d columns x %d "
                 "samples is too large for R",
                 frames, rows, columns, samples);
    }
  }
  return dims;
}

// Large results are written once, front to back, and first touch of fresh
// 4 KiB pages costs more than writing them. Their memory is taken in 2 MiB
// aligned blocks advised for transparent huge pages, so the kernel can back
// them with one fault per 2 MiB where it offers huge pages; elsewhere they
// behave as ordinary memory. R frees them through the allocator it keeps
// with the vector.
constexpr std::size_t kHugePage = std::size_t(1) << 21;
constexpr std::size_t kHugePageMinimumBytes = 4 * kHugePage;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
void* huge_page_alloc(R_allocator_t*, std::size_t size) {
  void* block = nullptr;
  if (posix_memalign(&block, kHugePage, size) != 0) return nullptr;
  // Only the whole huge pages: a last partial one stays in small pages, so
  // the memory taken is the size asked for. Advice only: failure changes
  // nothing.
  madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
  return block;
}

void huge_page_free(R_allocator_t*, void* block) { std::free(block); }

R_allocator_t huge_page_allocator{huge_page_alloc, huge_page_free, nullptr, nullptr};

// Medium results (a CT slice is 1 MiB of integers) are carved one after
// another from regions of kRegionBytes, aligned to their size and advised
// for huge pages, so that a series of slices takes few faults. A region
// counts the vectors it holds and is unmapped when the last one is freed;
// the region being filled is instead emptied for the next results, so at
// most one region is kept without a live vector in it.
constexpr std::size_t kRegionBytes = std::size_t(16) << 20;
constexpr std::size_t kPooledMinimumBytes = std::size_t(256) << 10;
constexpr std::size_t kRegionHeaderBytes = 64;  // one cache line; keeps vectors aligned

struct Region {
  std::size_t used;  // bytes from the region's start, header included
  std::size_t live;  // vectors not yet freed
};

Region* filling_region = nullptr;

Region* new_region() {
  // Twice the size, then the unaligned ends returned: an aligned region
  // whose start any vector in it finds by masking its address.
  void* mapped = mmap(nullptr, 2 * kRegionBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kRegionBytes - 1) & ~(uintptr_t(kRegionBytes) - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t tail = aligned + kRegionBytes, end = start + 2 * kRegionBytes;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  madvise(reinterpret_cast<void*>(aligned), kRegionBytes, MADV_HUGEPAGE);
  Region* region = reinterpret_cast<Region*>(aligned);
  region->used = kRegionHeaderBytes;
  region->live = 0;
  return region;
}

void* pooled_alloc(R_allocator_t*, std::size_t size) {
  size = (size + kRegionHeaderBytes - 1) & ~(kRegionHeaderBytes - 1);
  if (filling_region == nullptr || filling_region->used + size > kRegionBytes) {
    Region* next = new_region();
    if (next == nullptr) return nullptr;
    if (filling_region != nullptr && filling_region->live == 0) {
      munmap(filling_region, kRegionBytes);
    }
    filling_region = next;
  }
  void* block = reinterpret_cast<uint8_t*>(filling_region) + filling_region->used;
  filling_region->used += size;
  ++filling_region->live;
  return block;
}

void pooled_free(R_allocator_t*, void* block) {
  Region* region = reinterpret_cast<Region*>(reinterpret_cast<uintptr_t>(block) &
                                             ~(uintptr_t(kRegionBytes) - 1));
  if (--region->live > 0) return;
  if (region == filling_region) {
    region->used = kRegionHeaderBytes;
  } else {
    munmap(region, kRegionBytes);
  }
}

R_allocator_t pooled_allocator{pooled_alloc, pooled_free, nullptr, nullptr};
#endif

WorkBuffer::WorkBuffer(uint64_t bytes) {
  const std::size_t n = std::max<uint64_t>(bytes, 1);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (n >= kHugePageMinimumBytes) {
    bytes_ = static_cast<uint8_t*>(huge_page_alloc(nullptr, n));
  }
#endif
  if (bytes_ == nullptr) bytes_ = static_cast<uint8_t*>(std::malloc(n));
  if (bytes_ == nullptr) Rcpp::stop("Not enough memory for a working buffer of %.0f bytes",
                                    static_cast<double>(n));
}

SEXP allocate_result(SEXPTYPE type, R_xlen_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t width = value_bytes(type);
  if (static_cast<std::size_t>(n) >= kHugePageMinimumBytes / width) {
    return Rf_allocVector3(type, n, &huge_page_allocator);
  }
  if (static_cast<std::size_t>(n) >= kPooledMinimumBytes / width) {
    return Rf_allocVector3(type, n, &pooled_allocator);
  }
#endif
  return Rf_allocVector(type, n);
}

SEXP PixelDims::allocate(bool as_double) const {
  return allocate_typed(as_double ? REALSXP : INTSXP);
}

SEXP PixelDims::allocate_typed(SEXPTYPE type) const {
  // R reports an allocation failure with a long jump; unwindProtect turns it
  // into a C++ exception so that the callers' destructors still run.
  const R_xlen_t n = static_cast<R_xlen_t>(length());
  const int extents[4] = {frames, rows, columns, samples};
  return Rcpp::unwindProtect([&]() -> SEXP {
    SEXP x = PROTECT(allocate_result(type, n));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 4));
    std::copy(extents, extents + 4, INTEGER(dim));
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
  });
}

// ---------------------------------------------------------------------------
// Writing frames into the pixel array.

// Distances, in samples, between neighbouring rows, columns and samples of
// one stored frame.
struct SampleLayout {
  uint64_t row;
  uint64_t column;
  uint64_t sample;
};

SampleLayout interleaved_layout(const PixelDims& d) {
  return {static_cast<uint64_t>(d.columns) * d.samples,
          static_cast<uint64_t>(d.samples), 1};
}

// The layout of stored frames held `band_rows` rows each (whole frames, or a
// band of their rows), planar or interleaved.
SampleLayout stored_layout(const PixelDims& d, bool planar, uint64_t band_rows) {
  if (!planar) return interleaved_layout(d);
  return {static_cast<uint64_t>(d.columns), 1, band_rows * d.columns};
}

// Frames are interleaved into the result in groups of as many as share one
// cache line of result values, and rows in bands whose stored samples of a
// group stay in cache (about kBandValues samples) while the columns are
// walked.
constexpr uint64_t kBandValues = 32768;

// A group of one frame is a plain transpose: it is walked in tiles of this
// many columns, so that each stored row is read in runs and the result is
// written down as many columns at once. Larger groups write whole blocks of
// frames per pixel and walk one column at a time.
constexpr uint64_t kColumnTile = 16;

// Copies every sample of the frames of `run` into the result, converted by
// `read` (sample number -> value), one sample at a time. The result is
// frames-fastest: the values of one pixel for a group of neighbouring frames
// are one contiguous block, so each block is written whole, in one pass,
// from the group's frames read side by side in their stored order. `band`
// limits the rows written; the stored samples of frame j then begin at its
// start with row band.first. `scatter_frames` below chooses between this and
// the transposing kernel.
template <typename T, typename Reader>
void scatter_by_sample(T* out, const PixelDims& dims, const FrameRun& run,
                       const SampleLayout& layout, const Reader& read, RowRange band) {
  const uint64_t frames = dims.frames, rows = dims.rows,
                 columns = dims.columns, samples = dims.samples;
  const uint64_t first_row = band.first;
  const uint64_t end_row = band.end < 0 ? rows : static_cast<uint64_t>(band.end);
  if (run.count == 0 || end_row <= first_row || columns == 0 || samples == 0) return;
  const uint64_t column_step = frames * rows;
  const uint64_t sample_step = column_step * columns;
  const int group = static_cast<int>(64 / sizeof(T));
  for (int g0 = 0; g0 < run.count; g0 += group) {
    const int count = std::min(group, run.count - g0);
    const uint64_t* starts = run.starts + g0;
    const uint64_t band_rows = std::max<uint64_t>(
        1, kBandValues / (static_cast<uint64_t>(count) * columns * samples));
    for (uint64_t r0 = first_row; r0 < end_row; r0 += band_rows) {
      const uint64_t r1 = std::min(end_row, r0 + band_rows);
      const uint64_t tile = count == 1 ? kColumnTile : 1;
      for (uint64_t s = 0; s < samples; ++s) {
        for (uint64_t c0 = 0; c0 < columns; c0 += tile) {
          const uint64_t c1 = std::min(columns, c0 + tile);
          for (uint64_t r = r0; r < r1; ++r) {
            const uint64_t at = (r - first_row) * layout.row + s * layout.sample;
            T* o = out + (run.first + g0) + r * frames + s * sample_step;
            for (uint64_t c = c0; c < c1; ++c) {
              const uint64_t in = at + c * layout.column;
              T* block = o + c * column_step;
              for (int j = 0; j < count; ++j) block[j] = read(starts[j] + in);
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sample readers: sample number -> value of the result type.

// How an assembled unsigned sample becomes its value: keep its low `64 -
// shift` bits, read as two's complement when `sign_extend`.
struct IntegerCoding {
  unsigned shift;
  bool sign_extend;
  bool all_zero;
};

// 32-bit results keep the low 32 bits of the value.
inline void store_value(int& out, int64_t v) {
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
}
inline void store_value(int& out, uint64_t v) {
  out = static_cast<int32_t>(static_cast<uint32_t>(v));
}
inline void store_value(double& out, int64_t v) { out = static_cast<double>(v); }
// Raw results hold 8-bit unsigned samples only.
inline void store_value(Rbyte& out, int64_t v) { out = static_cast<Rbyte>(v); }
inline void store_value(Rbyte& out, uint64_t v) { out = static_cast<Rbyte>(v); }
inline void store_value(double& out, uint64_t v) { out = static_cast<double>(v); }

template <typename T>
inline T coded_value(uint64_t v, const IntegerCoding& coding) {
  const uint64_t kept = v << coding.shift;
  T out;
  if (coding.sign_extend) {
    store_value(out, static_cast<int64_t>(kept) >> coding.shift);
  } else {
    store_value(out, kept >> coding.shift);
  }
  return out;
}

template <unsigned N, bool LittleEndian>
inline uint64_t load_unsigned(const uint8_t* p) {
  uint64_t v = 0;
  for (unsigned i = 0; i < N; ++i) {
    const unsigned byte = LittleEndian ? N - 1 - i : i;
    v = (v << 8) | p[byte];
  }
  return v;
}

template <typename T>
struct ZeroSamples {
  T operator()(uint64_t) const { return T(0); }
};

template <typename T, unsigned N, bool LittleEndian>
struct FixedWidthSamples {
  const uint8_t* bytes;
  IntegerCoding coding;
  T operator()(uint64_t i) const {
    return coded_value<T>(load_unsigned<N, LittleEndian>(bytes + i * N), coding);
  }
};

// ---------------------------------------------------------------------------
// The transposing kernel: integer samples of one or two bytes into an
// integer or raw result.
//
// A stored row of a frame is a column of the frames-fastest result. The
// kernel takes blocks of 8 lanes (8 frames, or 8 rows of a single frame) by
// 8 columns: it reads each lane's 8 samples in one run, transposes the block
// in registers and writes 8 runs of 8 lanes. Lanes are frames when the run
// has several: for each stored row the columns are walked over every frame
// of the run, so each column of the result is written as one long run. When
// the frames lie far apart (more than kDirectFrames of them), a band of their
// rows is first copied side by side into a stage of about kStageBytes, so
// that the kernel reads from a few pages that stay in cache rather than from
// one page per frame; interleaved samples are gathered plane by plane into
// the stage in the same way.

constexpr int kLanes = 8;
// Lanes and columns of a block of bytes copied as they are.
constexpr int kWideLanes = 16;
constexpr int kDirectFrames = 16;
constexpr uint64_t kStageBytes = uint64_t(1) << 19;
constexpr uint64_t kCloseBytes = uint64_t(1) << 20;

// Readers the kernel serves: their samples are `N` bytes at bytes + i * N.
template <typename T, typename Reader>
struct TransposesInLanes : std::false_type {};
template <unsigned N, bool LittleEndian>
struct TransposesInLanes<int, FixedWidthSamples<int, N, LittleEndian>>
    : std::integral_constant<bool, N <= 2> {};
template <unsigned N, bool LittleEndian>
struct TransposesInLanes<Rbyte, FixedWidthSamples<Rbyte, N, LittleEndian>>
    : std::integral_constant<bool, N <= 2> {};

// Writes out[c * column_step + k] = read(at[k] + c) for lanes k < lanes and
// columns c < columns: a block one sample at a time (partial blocks, and
// every block where the vector kernel is not built).
template <typename T, typename Reader>
inline void transpose_block_by_sample(T* out, uint64_t column_step, const Reader& read,
                                      const uint64_t* at, int lanes, int columns) {
  for (int c = 0; c < columns; ++c) {
    T* o = out + c * column_step;
    for (int k = 0; k < lanes; ++k) o[k] = read(at[k] + c);
  }
}

#if defined(__SSE2__)
// The 8 x 8 transpose of 16-bit lanes: v[k] holds lane k's 8 columns on
// entry and column k's 8 lanes on exit.
inline void transpose_8x8_epi16(__m128i* v) {
  const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  v[0] = _mm_unpacklo_epi64(b0, b4);
  v[1] = _mm_unpackhi_epi64(b0, b4);
  v[2] = _mm_unpacklo_epi64(b1, b5);
  v[3] = _mm_unpackhi_epi64(b1, b5);
  v[4] = _mm_unpacklo_epi64(b2, b6);
  v[5] = _mm_unpackhi_epi64(b2, b6);
  v[6] = _mm_unpacklo_epi64(b3, b7);
  v[7] = _mm_unpackhi_epi64(b3, b7);
}

// Eight samples of N bytes as 16-bit lanes, coded as coded_value does: the
// low 64 - shift bits kept (at most 16 here), sign-extended when asked.
template <unsigned N, bool LittleEndian>
inline __m128i load_coded_epi16(const uint8_t* p, __m128i shift, bool sign_extend) {
  __m128i v;
  if (N == 1) {
    v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                          _mm_setzero_si128());
  } else {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (!LittleEndian) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  }
  v = _mm_sll_epi16(v, shift);
  return sign_extend ? _mm_sra_epi16(v, shift) : _mm_srl_epi16(v, shift);
}

template <typename T, unsigned N, bool LittleEndian>
inline void load_block(__m128i* v, const FixedWidthSamples<T, N, LittleEndian>& read,
                       const uint64_t* at) {
  // IntegerCoding shifts a 64-bit value; the lanes are 16 bits wide.
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(read.coding.shift) - 48);
  for (int k = 0; k < kLanes; ++k) {
    v[k] = load_coded_epi16<N, LittleEndian>(read.bytes + at[k] * N, shift,
                                             read.coding.sign_extend);
  }
  transpose_8x8_epi16(v);
}

template <unsigned N, bool LittleEndian>
inline void transpose_block(int* out, uint64_t column_step,
                            const FixedWidthSamples<int, N, LittleEndian>& read,
                            const uint64_t* at) {
  __m128i v[kLanes];
  load_block(v, read, at);
  for (int c = 0; c < kLanes; ++c) {
    const __m128i high = read.coding.sign_extend ? _mm_srai_epi16(v[c], 15) : _mm_setzero_si128();
    __m128i* o = reinterpret_cast<__m128i*>(out + c * column_step);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(v[c], high));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(v[c], high));
  }
}

// Raw results keep the low byte, as store_value does.
template <unsigned N, bool LittleEndian>
inline void transpose_block(Rbyte* out, uint64_t column_step,
                            const FixedWidthSamples<Rbyte, N, LittleEndian>& read,
                            const uint64_t* at) {
  __m128i v[kLanes];
  load_block(v, read, at);
  const __m128i low_byte = _mm_set1_epi16(0xFF);
  for (int c = 0; c < kLanes; ++c) {
    const __m128i bytes = _mm_and_si128(v[c], low_byte);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c * column_step),
                     _mm_packus_epi16(bytes, bytes));
  }
}

// The 16 x 16 transpose of bytes: v[k] holds lane k's 16 columns on entry
// and column k's 16 lanes on exit. Each step interleaves pairs of vectors in
// units twice as wide as the step before.
inline void transpose_16x16_epi8(__m128i* v) {
  __m128i a[16], b[16];
  for (int i = 0; i < 8; ++i) {  // lanes 2i, 2i+1: columns 0-7, then 8-15
    a[i] = _mm_unpacklo_epi8(v[2 * i], v[2 * i + 1]);
    a[i + 8] = _mm_unpackhi_epi8(v[2 * i], v[2 * i + 1]);
  }
  for (int h = 0; h < 16; h += 8) {  // lanes 4i..4i+3: columns h..h+3, then h+4..h+7
    for (int i = 0; i < 4; ++i) {
      b[h + i] = _mm_unpacklo_epi16(a[h + 2 * i], a[h + 2 * i + 1]);
      b[h + 4 + i] = _mm_unpackhi_epi16(a[h + 2 * i], a[h + 2 * i + 1]);
    }
  }
  for (int q = 0; q < 16; q += 4) {  // columns q..q+3 of lanes 0-7 and 8-15, then whole
    const __m128i c0 = _mm_unpacklo_epi32(b[q], b[q + 1]);
    const __m128i c1 = _mm_unpackhi_epi32(b[q], b[q + 1]);
    const __m128i c2 = _mm_unpacklo_epi32(b[q + 2], b[q + 3]);
    const __m128i c3 = _mm_unpackhi_epi32(b[q + 2], b[q + 3]);
    v[q] = _mm_unpacklo_epi64(c0, c2);
    v[q + 1] = _mm_unpackhi_epi64(c0, c2);
    v[q + 2] = _mm_unpacklo_epi64(c1, c3);
    v[q + 3] = _mm_unpackhi_epi64(c1, c3);
  }
}

// Bytes copied as they are into a raw result move 16 x 16 at a time: lane
// k's 16 columns begin `origin[k]` bytes after `from`.
inline void transpose_wide_block(Rbyte* out, uint64_t column_step, const uint8_t* from,
                                 const uint64_t* origin) {
  __m128i v[kWideLanes];
  for (int k = 0; k < kWideLanes; ++k) {
    v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + origin[k]));
  }
  transpose_16x16_epi8(v);
  for (int c = 0; c < kWideLanes; ++c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c * column_step), v[c]);
  }
}

// Eight bits kept of one-byte samples: the raw result holds them unchanged
// (a sign extension only changes bits the raw result drops).
inline bool copies_bytes_as_they_are(const FixedWidthSamples<Rbyte, 1, true>& read) {
  return read.coding.shift == 56;
}
#else
template <typename T, typename Reader>
inline void transpose_block(T* out, uint64_t column_step, const Reader& read,
                            const uint64_t* at) {
  transpose_block_by_sample(out, column_step, read, at, kLanes, kLanes);
}

inline void transpose_wide_block(Rbyte*, uint64_t, const uint8_t*, const uint64_t*) {}
#endif

// Any other reader transforms what it reads.
template <typename Reader>
inline bool copies_bytes_as_they_are(const Reader&) {
  return false;
}

// A block of `lanes` x `columns`; whole blocks go through the kernel.
template <typename T, typename Reader>
inline void transpose_any_block(T* out, uint64_t column_step, const Reader& read,
                                const uint64_t* at, int lanes, int columns) {
  if (lanes == kLanes && columns == kLanes) {
    transpose_block(out, column_step, read, at);
  } else {
    transpose_block_by_sample(out, column_step, read, at, lanes, columns);
  }
}

// Where the rows of the lanes lie: row r of frame j begins at sample
// origin[j] + (r - first_row) * row_step, and column c is `c - first_column`
// samples on.
struct LaneRows {
  const uint64_t* origin;
  uint64_t first_row;
  uint64_t row_step;
  uint64_t first_column;
};

// Where the lanes' blocks are written: value (f, r, c) at
// origin + f + (r - first_row) * row_step + (c - first_column) * column_step.
template <typename T>
struct LaneColumns {
  T* origin;
  uint64_t row_step;
  uint64_t column_step;
  uint64_t first_row;
  uint64_t first_column;
};

// Rows [r0, r1) and columns [c0, c1) of the `count` frames of `rows`, frames
// as lanes, into `to`. Columns are walked 16 at a time: bytes copied as they
// are go in blocks of 16 lanes by 16 columns, all else (and the lanes left
// over) in blocks of 8 by 8.
template <typename T, typename Reader>
void transpose_lanes_into(const LaneColumns<T>& to, const Reader& read, const LaneRows& rows,
                          int count, uint64_t r0, uint64_t r1, uint64_t c0, uint64_t c1) {
  const uint64_t column_step = to.column_step;
  const bool wide = copies_bytes_as_they_are(read);
  uint64_t shifted[kLanes];
  for (uint64_t r = r0; r < r1; ++r) {
    const uint64_t row_start = (r - rows.first_row) * rows.row_step;
    for (uint64_t c = c0; c < c1; c += kWideLanes) {
      const int columns = static_cast<int>(std::min<uint64_t>(kWideLanes, c1 - c));
      T* o = to.origin + (r - to.first_row) * to.row_step + (c - to.first_column) * column_step;
      const uint64_t column_start = row_start + (c - rows.first_column);
      int j0 = 0;
      if constexpr (std::is_same<T, Rbyte>::value) {
        if (wide && columns == kWideLanes) {
          for (; j0 + kWideLanes <= count; j0 += kWideLanes) {
            transpose_wide_block(o + j0, column_step, read.bytes + column_start,
                                 rows.origin + j0);
          }
        }
      }
      for (; j0 < count; j0 += kLanes) {
        const int lanes = std::min(kLanes, count - j0);
        for (int h = 0; h < columns; h += kLanes) {
          for (int k = 0; k < lanes; ++k) shifted[k] = rows.origin[j0 + k] + column_start + h;
          transpose_any_block(o + j0 + h * column_step, column_step, read, shifted, lanes,
                              std::min(kLanes, columns - h));
        }
      }
    }
  }
}

// A column's rows of every frame are one run of the result; staged in
// cache for kWideLanes columns at a time, each run is then copied out
// whole, so that the result's lines are written in order rather than a
// piece of a row at a time across every column of the band.
constexpr uint64_t kColumnRunStageBytes = uint64_t(32) << 10;

// Rows [r0, r1) and columns [c0, c1) of the `count` frames of `rows` into
// the result at `out` (the result value of the first frame, row 0, column 0
// of this sample): through the stage of column runs when the run holds
// every frame and its runs fit, else straight into the result.
template <typename T, typename Reader>
void transpose_frame_lanes(T* out, const PixelDims& dims, const Reader& read,
                           const LaneRows& rows, int count, uint64_t r0, uint64_t r1,
                           uint64_t c0, uint64_t c1) {
  const uint64_t frames = dims.frames;
  const uint64_t column_step = frames * dims.rows;
  const uint64_t run = (r1 - r0) * frames;
  if (count != dims.frames || r1 - r0 < 2 ||
      kWideLanes * run * sizeof(T) > kColumnRunStageBytes) {
    transpose_lanes_into(LaneColumns<T>{out, frames, column_step, 0, 0}, read, rows, count, r0,
                         r1, c0, c1);
    return;
  }
  std::vector<T> stage(kWideLanes * run);
  for (uint64_t c = c0; c < c1; c += kWideLanes) {
    const uint64_t width = std::min<uint64_t>(kWideLanes, c1 - c);
    transpose_lanes_into(LaneColumns<T>{stage.data(), frames, run, r0, c}, read, rows, count, r0,
                         r1, c, c + width);
    for (uint64_t k = 0; k < width; ++k) {
      std::memcpy(out + r0 * frames + (c + k) * column_step, stage.data() + k * run,
                  run * sizeof(T));
    }
  }
}

// A single frame: its rows are the lanes, and the result's columns are its
// stored rows, each written as runs of 8 values. Rows [r0, r1), columns
// [c0, c1); row r0 begins at sample `origin` with column c0.
template <typename T, typename Reader>
void transpose_row_lanes(T* out, const PixelDims& dims, const Reader& read, uint64_t origin,
                         uint64_t row_step, uint64_t r0, uint64_t r1, uint64_t c0, uint64_t c1) {
  const uint64_t column_step = dims.rows;
  uint64_t at[kLanes];
  for (uint64_t c = c0; c < c1; c += kLanes) {
    const int width = static_cast<int>(std::min<uint64_t>(kLanes, c1 - c));
    for (uint64_t r = r0; r < r1; r += kLanes) {
      const int lanes = static_cast<int>(std::min<uint64_t>(kLanes, r1 - r));
      for (int k = 0; k < lanes; ++k) at[k] = origin + (r + k - r0) * row_step + (c - c0);
      transpose_any_block(out + r + c * column_step, column_step, read, at, lanes, width);
    }
  }
}

// Rows [first_row, end_row) of `count` frames (one sample plane; `plane` is
// the result value of the first frame, row 0, column 0), copied a band at a
// time into a stage of about kStageBytes and transposed from there. Bands
// are of whole rows when a row of every frame fits, else of columns in
// multiples of 8. `fill(to, j, r, c0, width)` puts `width` samples of N bytes
// of frame j, row r, from column c0, at `to`; the stage is read as samples
// of `coding`.
template <typename T, unsigned N, bool LittleEndian, typename Fill>
void transpose_staged(T* plane, const PixelDims& dims, int count, uint64_t first_row,
                      uint64_t end_row, const IntegerCoding& coding, const Fill& fill) {
  const uint64_t columns = dims.columns;
  const uint64_t column_bytes = static_cast<uint64_t>(count) * N;  // one column of every frame
  const uint64_t band_columns =
      column_bytes * columns <= kStageBytes
          ? columns
          : std::min<uint64_t>(columns, std::max<uint64_t>(kLanes, kStageBytes / column_bytes / kLanes * kLanes));
  const uint64_t band_rows = std::max<uint64_t>(1, kStageBytes / (column_bytes * band_columns));
  WorkBuffer stage(std::min(band_rows, end_row - first_row) * band_columns * column_bytes);
  const FixedWidthSamples<T, N, LittleEndian> staged{stage.data(), coding};
  std::vector<uint64_t> origin(count);
  for (uint64_t r0 = first_row; r0 < end_row; r0 += band_rows) {
    const uint64_t r1 = std::min(end_row, r0 + band_rows);
    for (uint64_t c0 = 0; c0 < columns; c0 += band_columns) {
      const uint64_t c1 = std::min(columns, c0 + band_columns);
      const uint64_t width = c1 - c0;
      for (int j = 0; j < count; ++j) {
        origin[j] = j * (r1 - r0) * width;
        for (uint64_t r = r0; r < r1; ++r) {
          fill(stage.data() + (origin[j] + (r - r0) * width) * N, j, r, c0, width);
        }
      }
      if (dims.frames == 1) {
        transpose_row_lanes(plane, dims, staged, 0, width, r0, r1, c0, c1);
      } else {
        transpose_frame_lanes(plane, dims, staged, LaneRows{origin.data(), r0, width, c0}, count,
                              r0, r1, c0, c1);
      }
    }
  }
}

// Whether frames of `span` samples of n bytes, beginning at the sample
// numbers `origin`, all lie within kCloseBytes, so that reading them side by
// side touches few pages.
inline bool frames_lie_close(const std::vector<uint64_t>& origin, uint64_t span, uint64_t n) {
  const auto range = std::minmax_element(origin.begin(), origin.end());
  return (*range.second - *range.first + span) * n <= kCloseBytes;
}

// `count` samples of N bytes, `step` samples apart from `from`, side by side
// at `to`.
template <unsigned N>
inline void copy_samples(uint8_t* to, const uint8_t* from, uint64_t count, uint64_t step) {
  if (step == 1) {
    std::memcpy(to, from, count * N);
    return;
  }
  for (uint64_t i = 0; i < count; ++i) std::memcpy(to + i * N, from + i * step * N, N);
}

// The frames of `run`, rows band.first <= r < end of each sample plane,
// through the kernel. Where columns lie side by side in storage (one sample
// per pixel, or planar data), a single frame, a few or frames close together
// (such as the bands read from a file) are read where they lie; others, and
// every plane of interleaved samples, are staged.
template <typename T, unsigned N, bool LittleEndian>
void transpose_frames(T* out, const PixelDims& dims, const FrameRun& run,
                      const SampleLayout& layout,
                      const FixedWidthSamples<T, N, LittleEndian>& read, uint64_t first_row,
                      uint64_t end_row) {
  const uint64_t columns = dims.columns;
  const uint64_t sample_step = static_cast<uint64_t>(dims.frames) * dims.rows * columns;
  const int count = run.count;
  const bool adjacent = layout.column == 1;
  std::vector<uint64_t> origin(count);
  for (uint64_t s = 0; s < static_cast<uint64_t>(dims.samples); ++s) {
    T* plane = out + s * sample_step + run.first;
    for (int j = 0; j < count; ++j) origin[j] = run.starts[j] + s * layout.sample;
    if (adjacent && dims.frames == 1) {
      transpose_row_lanes(plane, dims, read, origin[0], layout.row, first_row, end_row, 0, columns);
    } else if (adjacent && (count <= kDirectFrames ||
                            frames_lie_close(origin, layout.row * (end_row - first_row), N))) {
      transpose_frame_lanes(plane, dims, read, LaneRows{origin.data(), first_row, layout.row, 0},
                            count, first_row, end_row, 0, columns);
    } else {
      transpose_staged<T, N, LittleEndian>(
          plane, dims, count, first_row, end_row, read.coding,
          [&](uint8_t* to, int j, uint64_t r, uint64_t c0, uint64_t width) {
            const uint64_t at = origin[j] + (r - first_row) * layout.row + c0 * layout.column;
            copy_samples<N>(to, read.bytes + at * N, width, layout.column);
          });
    }
  }
}

template <typename T>
struct AnyWidthSamples {
  const uint8_t* bytes;
  unsigned n;
  bool little_endian;
  IntegerCoding coding;
  T operator()(uint64_t i) const {
    return coded_value<T>(read_unsigned(bytes + i * n, n, little_endian), coding);
  }
};

// One-byte samples stored as 16-bit words whose bytes must be exchanged
// (8-bit data in OW of a big-endian stream). Reading byte i ^ 1 is the
// swapped copy; an odd length reads as if padded with one zero byte.
template <typename T>
struct PairSwappedSamples {
  const uint8_t* bytes;
  uint64_t length;
  IntegerCoding coding;
  T operator()(uint64_t i) const {
    const uint64_t source = i ^ 1;
    return coded_value<T>(source < length ? bytes[source] : 0, coding);
  }
};

// Single bits, least significant bit of each byte first (PS3.5 §8.1.1).
struct BitSamples {
  const uint8_t* bytes;
  int operator()(uint64_t i) const { return (bytes[i >> 3] >> (i & 7)) & 1; }
};

// IEEE numbers of N bytes (Float and Double Float Pixel Data).
template <unsigned N, bool LittleEndian>
struct FloatSamples {
  const uint8_t* bytes;
  double operator()(uint64_t i) const {
    const uint64_t bits = load_unsigned<N, LittleEndian>(bytes + i * N);
    if (N == 4) {
      const uint32_t narrow = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &narrow, sizeof f);
      return f;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};

// Writes the frames of `run` into the result: through the transposing
// kernel where it serves the reader and the layout, else one sample at a
// time.
template <typename T, typename Reader>
void scatter_frames(T* out, const PixelDims& dims, const FrameRun& run,
                    const SampleLayout& layout, const Reader& read,
                    RowRange band = RowRange{0, -1}) {
  if constexpr (TransposesInLanes<T, Reader>::value) {
    const uint64_t end_row = band.end < 0 ? dims.rows : static_cast<uint64_t>(band.end);
    if (run.count > 0 && dims.columns > 0) {
      transpose_frames(out, dims, run, layout, read, band.first, end_row);
      return;
    }
  }
  scatter_by_sample(out, dims, run, layout, read, band);
}

// ---------------------------------------------------------------------------
// `unpack_frame_samples`: stored integer samples of n bytes -> pixel array.

// Masking keeps the low Bits Stored bits and sign-extends from the highest of
// them; High Bit is not consulted. Without masking, signed samples of 1, 2, 4
// and 8 bytes are two's complement of their full width, while 3, 5, 6 and 7
// byte samples, which have no native signed type, stay non-negative.
IntegerCoding integer_coding(const SampleCoding& c) {
  const int width = 8 * static_cast<int>(c.n);
  const int unused = width - c.bits_stored;
  int kept = width;
  bool sign_extend = c.is_signed && (c.n == 1 || c.n == 2 || c.n == 4 || c.n == 8);
  if (c.mask_to_bits_stored && c.n <= 4 && unused > 0) {
    kept = c.bits_stored;
    sign_extend = c.is_signed && c.n != 3;
  }
  if (c.n == 0 || kept <= 0) return {0, false, true};
  return {static_cast<unsigned>(64 - kept), sign_extend, false};
}

// Calls `visit` with the reader of stored integer samples of this coding.
template <typename T, typename Visit>
void with_integer_reader(const uint8_t* bytes, const SampleCoding& c, const Visit& visit) {
  const IntegerCoding coding = integer_coding(c);
  if (coding.all_zero) {
    visit(ZeroSamples<T>{});
  } else if (c.n == 1) {
    visit(FixedWidthSamples<T, 1, true>{bytes, coding});
  } else if (c.n == 2 && c.little_endian) {
    visit(FixedWidthSamples<T, 2, true>{bytes, coding});
  } else if (c.n == 2) {
    visit(FixedWidthSamples<T, 2, false>{bytes, coding});
  } else if (c.n == 4 && c.little_endian) {
    visit(FixedWidthSamples<T, 4, true>{bytes, coding});
  } else if (c.n == 4) {
    visit(FixedWidthSamples<T, 4, false>{bytes, coding});
  } else {
    visit(AnyWidthSamples<T>{bytes, c.n, c.little_endian, coding});
  }
}

template <typename T>
void unpack_typed(T* out, const PixelDims& dims, const FrameRun& run,
                  const SampleLayout& layout, const uint8_t* bytes,
                  const SampleCoding& c) {
  with_integer_reader<T>(bytes, c, [&](const auto& read) {
    scatter_frames(out, dims, run, layout, read);
  });
}

void samples_in_order(int* out, uint64_t count, const uint8_t* bytes, const SampleCoding& c) {
  with_integer_reader<int>(bytes, c, [&](const auto& read) {
    for (uint64_t i = 0; i < count; ++i) out[i] = read(i);
  });
}

void rescaled_samples_in_order(double* out, uint64_t count, const uint8_t* bytes,
                               const SampleCoding& c, double slope, double intercept) {
  with_integer_reader<double>(bytes, c, [&](const auto& read) {
    for (uint64_t i = 0; i < count; ++i) out[i] = read(i) * slope + intercept;
  });
}

namespace {

// Writes the frames of `run` into `out`: integer samples of `coding`, or
// with `float_data` IEEE numbers, whole frames or the rows of `band`.
template <typename T>
void scatter_stored(T* out, const PixelDims& dims, const FrameRun& run, const SampleLayout& layout,
                    const uint8_t* bytes, const SampleCoding& coding, bool float_data,
                    RowRange band) {
  if (!float_data) {
    with_integer_reader<T>(bytes, coding, [&](const auto& read) {
      scatter_frames(out, dims, run, layout, read, band);
    });
    return;
  }
  if constexpr (std::is_same<T, double>::value) {
    const bool le = coding.little_endian;
    if (coding.n == 4 && le) scatter_frames(out, dims, run, layout, FloatSamples<4, true>{bytes}, band);
    else if (coding.n == 4) scatter_frames(out, dims, run, layout, FloatSamples<4, false>{bytes}, band);
    else if (le) scatter_frames(out, dims, run, layout, FloatSamples<8, true>{bytes}, band);
    else scatter_frames(out, dims, run, layout, FloatSamples<8, false>{bytes}, band);
  }
}

void scatter_stored(SEXP out, const PixelDims& dims, const FrameRun& run, const SampleLayout& layout,
                    const uint8_t* bytes, const SampleCoding& coding, bool float_data,
                    bool as_double, RowRange band) {
  if (TYPEOF(out) == RAWSXP) {
    scatter_stored(RAW(out), dims, run, layout, bytes, coding, false, band);
  } else if (as_double) {
    scatter_stored(REAL(out), dims, run, layout, bytes, coding, float_data, band);
  } else {
    scatter_stored(INTEGER(out), dims, run, layout, bytes, coding, float_data, band);
  }
}

}  // namespace

void unpack_frame_samples(SEXP out, const PixelDims& dims, const FrameRun& run,
                          const uint8_t* bytes, const SampleCoding& coding,
                          bool planar, bool as_double, RowRange band) {
  const int end = band.end < 0 ? dims.rows : band.end;
  scatter_stored(out, dims, run, stored_layout(dims, planar, static_cast<uint64_t>(end - band.first)),
                 bytes, coding, false, as_double, band);
}

// ---------------------------------------------------------------------------
// Frames staged in the result itself.
//
// k frames of rows x columns samples of n bytes lie one after another from
// the result's first byte, each row after row: K = k * rows stored rows of
// `columns` samples. The result wants them frames-fastest, column after
// column (value f + k * (r + rows * c), so K values per column), in values of
// e >= n bytes. The K rows are cut into m units of U = K / m rows, and the
// columns into a head of H = columns mod m columns and m blocks of
// W = columns / m. Block j of every unit makes region j of the result, the
// K * W values from K * (H + j * W) on; the heads of all rows make its first
// K * H values. Block (u, j), block j of unit u, is a piece of W samples in
// each of the unit's rows.
//
// Regions are made from the last to the first. Region j's blocks are
// gathered into a scratch of one region; then the blocks of unit j that
// belong to earlier regions, (j, u) for u < j, move into the places just
// emptied, (u, j); the scratch is transposed and converted into the region.
// So when region j is made its blocks (u, j) lie at (u, j) for u < j, where
// they were staged, and at (j, u) for u >= j, where region u moved them.
// Region j's values begin at byte K * (H + j * W) * e, past the end of unit
// j - 1, j * U * (H + m * W) * n: they overwrite only units whose blocks are
// all used. The heads are copied out first and written last.
//
// In the scratch, row r of every frame lies side by side (frame f's piece at
// (r * k + f) * W), so that the transposing kernel, which reads a few samples
// of every frame at a time, reads them from a few neighbouring lines.
namespace {

// The scratch is kept within one result frame or kCloseBytes, whichever is
// larger, so that small results always take this way and the kernel reads
// the scratch where it lies. The option quarnel.staging_scratch_bytes
// replaces kCloseBytes, so that tests can make small results take many
// units.
//
// The fewest units (the longest pieces to copy) whose scratch fits, with
// blocks of at least kLanes columns, so that the kernel works on whole
// blocks, where the frames have that many.
StagingUnits staging_units(const PixelDims& dims, unsigned n, unsigned e) {
  const uint64_t stored_rows = static_cast<uint64_t>(dims.frames) * dims.rows;
  const uint64_t columns = dims.columns;
  SEXP option = Rf_GetOption1(Rf_install("quarnel.staging_scratch_bytes"));
  const uint64_t least = Rf_isNumeric(option) && Rf_length(option) == 1 && Rf_asReal(option) >= 0
                             ? static_cast<uint64_t>(Rf_asReal(option))
                             : kCloseBytes;
  const uint64_t most = std::max(dims.frame_samples() * e, least);
  for (uint64_t m = 1; m <= columns / kLanes || (m == 1 && columns > 0); ++m) {
    if (stored_rows % m != 0) continue;
    const uint64_t width = columns / m, head = columns % m;
    const StagingUnits units{m, width, head, stored_rows * (width + head) * n};
    if (units.scratch_bytes <= most) return units;
  }
  return StagingUnits{0, 0, 0, 0};
}

// Pieces of a size known at compile time where it is a common one, so that
// copying the many short pieces of narrow blocks is a few moves each, not a
// call of memcpy.
template <uint64_t Bytes>
struct FixedPiece {
  static constexpr uint64_t bytes() { return Bytes; }
};
struct AnyPiece {
  uint64_t size;
  uint64_t bytes() const { return size; }
};

template <typename Visit>
void with_piece(uint64_t bytes, const Visit& visit) {
  switch (bytes) {
    case 8: visit(FixedPiece<8>{}); break;
    case 16: visit(FixedPiece<16>{}); break;
    case 32: visit(FixedPiece<32>{}); break;
    case 64: visit(FixedPiece<64>{}); break;
    default: visit(AnyPiece{bytes}); break;
  }
}

// `count` pieces, piece i from `from + i * step`, to the scratch places of
// stored rows s0, s0 + 1, ...: row r of frame f at (r * frames + f) pieces.
template <typename Piece>
void gather_pieces(uint8_t* to, const uint8_t* from, uint64_t step, uint64_t s0, uint64_t count,
                   uint64_t rows, uint64_t frames, Piece piece) {
  uint64_t f = s0 / rows, r = s0 % rows;
  for (uint64_t i = 0; i < count; ++i) {
    std::memcpy(to + (r * frames + f) * piece.bytes(), from + i * step, piece.bytes());
    if (++r == rows) {
      r = 0;
      ++f;
    }
  }
}

// `count` pieces, `step` bytes apart on both sides.
template <typename Piece>
void copy_pieces(uint8_t* to, const uint8_t* from, uint64_t step, uint64_t count, Piece piece) {
  for (uint64_t i = 0; i < count; ++i) std::memcpy(to + i * step, from + i * step, piece.bytes());
}

template <typename T>
void rearrange_typed(T* out, const PixelDims& dims, const SampleCoding& c, const StagingUnits& units) {
  const uint64_t k = dims.frames, rows = dims.rows, n = c.n;
  const uint64_t m = units.count, width = units.width, head = units.head;
  const uint64_t stored_rows = k * rows, unit_rows = stored_rows / m;
  const uint64_t row_bytes = static_cast<uint64_t>(dims.columns) * n;
  uint8_t* staged = reinterpret_cast<uint8_t*>(out);
  WorkBuffer scratch(units.scratch_bytes);
  uint8_t* heads = scratch.data();
  uint8_t* region = heads + stored_rows * head * n;
  // Block (u, j)'s place: the rows of unit u, the columns of block j.
  const auto place = [&](uint64_t u, uint64_t j) {
    return staged + u * unit_rows * row_bytes + (head + j * width) * n;
  };
  std::vector<uint64_t> starts(k);
  const auto transpose = [&](T* to, const uint8_t* from, uint64_t count) {
    const PixelDims shape{dims.frames, dims.rows, static_cast<int>(count), 1};
    for (uint64_t f = 0; f < k; ++f) starts[f] = f * count;
    unpack_typed(to, shape, FrameRun{0, starts.data(), dims.frames},
                 SampleLayout{k * count, 1, 1}, from, c);
  };
  if (head > 0) {
    with_piece(head * n, [&](auto piece) {
      gather_pieces(heads, staged, row_bytes, 0, stored_rows, rows, k, piece);
    });
  }
  with_piece(width * n, [&](auto piece) {
    for (uint64_t j = m; j-- > 0;) {
      // Block (u, j) lies at (u, j) for u < j, and at (j, u) for u >= j;
      // its rows are those of unit u, whichever place holds them.
      for (uint64_t u = 0; u < m; ++u) {
        gather_pieces(region, u < j ? place(u, j) : place(j, u), row_bytes, u * unit_rows,
                      unit_rows, rows, k, piece);
      }
      for (uint64_t u = 0; u < j; ++u) copy_pieces(place(u, j), place(j, u), row_bytes, unit_rows, piece);
      transpose(out + stored_rows * (head + j * width), region, width);
    }
  });
  if (head > 0) transpose(out, heads, head);
}

}  // namespace

StagingUnits frames_staging(SEXP out, const PixelDims& dims, const SampleCoding& coding) {
  const StagingUnits none{0, 0, 0, 0};
  if (dims.samples != 1 || dims.frames < 1 || dims.frame_samples() == 0 || coding.n < 1 ||
      TYPEOF(out) == RAWSXP || coding.n > value_bytes(TYPEOF(out))) {
    return none;
  }
  SEXP batch = Rf_GetOption1(Rf_install("quarnel.batch_frames"));
  if (Rf_isLogical(batch) && Rf_length(batch) == 1 && LOGICAL(batch)[0] == TRUE) return none;
  return staging_units(dims, coding.n, value_bytes(TYPEOF(out)));
}

void rearrange_staged_frames(SEXP out, const PixelDims& dims, const SampleCoding& coding,
                             const StagingUnits& units) {
  if (TYPEOF(out) == REALSXP) {
    rearrange_typed(REAL(out), dims, coding, units);
  } else {
    rearrange_typed(INTEGER(out), dims, coding, units);
  }
}

bool integer_samples_as_double(unsigned n, int pixel_representation) {
  return n > 4 || (n == 4 && pixel_representation == 0);
}

// ---------------------------------------------------------------------------
// Frame numbers.

// Negative
// numbers would address bytes before the data, and a product that overflows
// would wrap into a bounds check that passes.
void check_frame_indices(const Rcpp::IntegerVector& frame_indices) {
  for (R_xlen_t i = 0; i < frame_indices.size(); ++i) {
    const int k = frame_indices[i];
    if (k == NA_INTEGER) {
      Rcpp::stop("frame_indices holds NA at position %d", static_cast<int>(i + 1));
    }
    if (k < 0) {
      Rcpp::stop("frame_indices holds %d at position %d; frame numbers count "
                 "from 0",
                 k, static_cast<int>(i + 1));
    }
  }
}

double file_frame_number(SEXP frame_data, R_xlen_t i) {
  SEXP names = Rf_getAttrib(frame_data, R_NamesSymbol);
  if (names != R_NilValue) {
    const double named = R_strtod(CHAR(STRING_ELT(names, i)), nullptr);
    if (named >= 1) return named;
  }
  return static_cast<double>(i) + 1;
}

// First sample of each requested frame of `frame_samples` samples of
// `sample_bits` bits, after checking that each frame lies within
// `available_bits`.
std::vector<uint64_t> frame_starts(const Rcpp::IntegerVector& frame_indices,
                                   uint64_t frame_samples, uint64_t sample_bits,
                                   uint64_t available_bits, bool byte_frames) {
  check_frame_indices(frame_indices);
  const uint64_t frame_bits = product_or_stop(frame_samples, sample_bits, "Frame size in bits");
  std::vector<uint64_t> starts(frame_indices.size());
  for (R_xlen_t i = 0; i < frame_indices.size(); ++i) {
    const uint64_t k = static_cast<uint64_t>(frame_indices[i]);
    uint64_t end_bit;
    if (__builtin_mul_overflow(k + 1, frame_bits, &end_bit)) {
      Rcpp::stop("Frame %d of %llu bits would end beyond 2^64 bits",
                 frame_indices[i] + 1, static_cast<unsigned long long>(frame_bits));
    }
    if (end_bit > available_bits) {
      if (byte_frames) {
        Rcpp::stop("Pixel data is shorter than expected for frame %d",
                   frame_indices[i] + 1);
      }
      Rcpp::stop("Pixel data is shorter than expected");
    }
    starts[i] = k * frame_samples;
  }
  return starts;
}

uint64_t available_bits(const Rcpp::RawVector& bytes) {
  return static_cast<uint64_t>(bytes.size()) * 8;
}

// ---------------------------------------------------------------------------
// Native data paths.

// Bytes of 0 and 1 for each value of a byte, least significant bit first.
struct BitBytes {
  uint8_t of[256][8];
  constexpr BitBytes() : of() {
    for (int b = 0; b < 256; ++b) {
      for (int i = 0; i < 8; ++i) of[b][i] = static_cast<uint8_t>((b >> i) & 1);
    }
  }
};
constexpr BitBytes kBitBytes{};

// Bits first <= i < first + count of `bytes` as bytes of 0 and 1: whole
// bytes through the table, the bits before the first whole byte and after
// the last one at a time.
void unpack_bits(uint8_t* out, const uint8_t* bytes, uint64_t first, uint64_t count) {
  const BitSamples bit{bytes};
  uint64_t i = 0;
  for (; i < count && (first + i) % 8 != 0; ++i) out[i] = static_cast<uint8_t>(bit(first + i));
  const uint8_t* whole = bytes + (first + i) / 8;
  for (; i + 8 <= count; i += 8) std::memcpy(out + i, kBitBytes.of[*whole++], 8);
  for (; i < count; ++i) out[i] = static_cast<uint8_t>(bit(first + i));
}

// Unpacked bits read back as they are: bytes of 0 and 1.
constexpr IntegerCoding kByteValues{56, false, false};

// 1-bit frames beginning at the bit numbers `starts` of `bytes` -> integer
// or raw pixel array. With one sample per pixel, bands of rows are unpacked
// into the stage and transposed from there.
template <typename T>
void write_bits(T* out, const PixelDims& dims, const uint64_t* starts, const uint8_t* bytes) {
  if (dims.frames == 0 || dims.rows == 0 || dims.columns == 0) return;
  if (dims.samples != 1) {
    scatter_frames(out, dims, FrameRun{0, starts, dims.frames}, interleaved_layout(dims),
                   BitSamples{bytes});
    return;
  }
  const uint64_t columns = dims.columns;
  transpose_staged<T, 1, true>(
      out, dims, dims.frames, 0, dims.rows, kByteValues,
      [&](uint8_t* to, int j, uint64_t r, uint64_t c0, uint64_t width) {
        unpack_bits(to, bytes, starts[j] + r * columns + c0, width);
      });
}

void write_bits(SEXP out, const PixelDims& dims, const uint64_t* starts, const uint8_t* bytes) {
  if (TYPEOF(out) == RAWSXP) {
    write_bits(RAW(out), dims, starts, bytes);
  } else {
    write_bits(INTEGER(out), dims, starts, bytes);
  }
}

SEXP decode_native_bits(const Rcpp::RawVector& pixel_data, const PixelDims& dims,
                        const Rcpp::IntegerVector& frame_indices) {
  const std::vector<uint64_t> starts =
      frame_starts(frame_indices, dims.frame_samples(), 1, available_bits(pixel_data), false);
  Rcpp::Shield<SEXP> out(dims.allocate(false));
  write_bits(out, dims, starts.data(), RAW(pixel_data));
  return out;
}

SEXP decode_native_floats(const Rcpp::RawVector& pixel_data, const PixelDims& dims,
                          const FrameRun& run, unsigned n, bool little_endian,
                          bool planar) {
  Rcpp::Shield<SEXP> out(dims.allocate(true));
  const SampleLayout layout = stored_layout(dims, planar, dims.rows);
  const uint8_t* bytes = RAW(pixel_data);
  double* values = REAL(out);
  if (n == 4 && little_endian) {
    scatter_frames(values, dims, run, layout, FloatSamples<4, true>{bytes});
  } else if (n == 4) {
    scatter_frames(values, dims, run, layout, FloatSamples<4, false>{bytes});
  } else if (little_endian) {
    scatter_frames(values, dims, run, layout, FloatSamples<8, true>{bytes});
  } else {
    scatter_frames(values, dims, run, layout, FloatSamples<8, false>{bytes});
  }
  return out;
}

template <typename T>
void unpack_pair_swapped(T* out, const PixelDims& dims, const FrameRun& run,
                         const Rcpp::RawVector& pixel_data, const SampleCoding& c,
                         bool planar) {
  const PairSwappedSamples<T> read{RAW(pixel_data),
                                   static_cast<uint64_t>(pixel_data.size()),
                                   integer_coding(c)};
  scatter_frames(out, dims, run, stored_layout(dims, planar, dims.rows),
                 read);
}
// ---------------------------------------------------------------------------
// YCbCr.

// The conversion is fixed in single precision with every product and sum
// rounded on its own. Contraction into fused multiply-adds (GCC's default
// whenever the target has FMA, e.g. with -march=native) or fast-math
// reordering would change results at rounding boundaries, so both are turned
// off for these functions whatever the build flags say.
#if defined(__clang__)
#define STRICT_FLOAT_FUNCTION
#define STRICT_FLOAT_BODY _Pragma("clang fp contract(off) reassociate(off)")
#elif defined(__GNUC__)
#define STRICT_FLOAT_FUNCTION __attribute__((optimize("fp-contract=off", "no-fast-math")))
#define STRICT_FLOAT_BODY
#else
#define STRICT_FLOAT_FUNCTION
#define STRICT_FLOAT_BODY
#endif

struct Rgb {
  int red;
  int green;
  int blue;
};

namespace {

STRICT_FLOAT_FUNCTION inline int floor_to_byte(float x) {
  STRICT_FLOAT_BODY
  if (x < 0.0f) return 0;
  if (x >= 255.0f) return 255;
  return static_cast<int>(x);  // 0 <= x < 255: truncation is the floor
}

// Full-range YCbCr to RGB (PS3.3 §C.7.6.3.1.2); adding 0.5 before the floor
// rounds halves up.
STRICT_FLOAT_FUNCTION inline Rgb ycbcr_to_rgb(int y, int cb, int cr) {
  STRICT_FLOAT_BODY
  const float yf = static_cast<float>(y);
  const float b = static_cast<float>(cb) - 128.0f;
  const float q = static_cast<float>(cr) - 128.0f;
  const float red = (q * 1.402f + yf) + 0.5f;
  const float green = ((b * -0.3441363f + yf) + q * -0.7141363f) + 0.5f;
  const float blue = (b * 1.772f + yf) + 0.5f;
  return {floor_to_byte(red), floor_to_byte(green), floor_to_byte(blue)};
}

}  // namespace

STRICT_FLOAT_FUNCTION void ycbcr_bytes_to_rgb(uint8_t* pixels, uint64_t count) {
  STRICT_FLOAT_BODY
  for (uint64_t i = 0; i < count; ++i, pixels += 3) {
    const Rgb c = ycbcr_to_rgb(pixels[0], pixels[1], pixels[2]);
    pixels[0] = static_cast<uint8_t>(c.red);
    pixels[1] = static_cast<uint8_t>(c.green);
    pixels[2] = static_cast<uint8_t>(c.blue);
  }
}

STRICT_FLOAT_FUNCTION void ycbcr_planes_to_rgb(int* values, uint64_t plane) {
  STRICT_FLOAT_BODY
  int* cb = values + plane;
  int* cr = cb + plane;
  for (uint64_t k = 0; k < plane; ++k) {
    const Rgb c = ycbcr_to_rgb(values[k], cb[k], cr[k]);
    values[k] = c.red;
    cb[k] = c.green;
    cr[k] = c.blue;
  }
}


// Expands one YBR_FULL_422 frame (PS3.3 §C.7.6.3.1.2): each group of four
// bytes Y0 Y1 Cb Cr gives two pixels that share Cb and Cr.
void expand_ybr422_frame(const uint8_t* frame, int rows, int columns, uint8_t* out) {
  const uint64_t pixels = static_cast<uint64_t>(rows) * columns;
  for (uint64_t p = 0; p < pixels; p += 2, frame += 4, out += 6) {
    out[0] = frame[0];
    out[1] = frame[2];
    out[2] = frame[3];
    out[3] = frame[1];
    out[4] = frame[2];
    out[5] = frame[3];
  }
}

const SampleCoding kByteSamples{1, false, true, 8, false};

}  // namespace quarnel

using namespace quarnel;

// Native (uncompressed) Pixel Data -> pixel array of the requested frames.
// [[Rcpp::export(rng = false)]]
SEXP decode_native(Rcpp::RawVector pixel_data, int rows, int columns,
                   int samples_per_pixel, int bits_allocated, int bits_stored,
                   int pixel_representation, int planar_configuration, int reserved,
                   Rcpp::IntegerVector frame_indices, bool little_endian,
                   bool swap_byte_pairs, bool float_data, bool mask_to_bits_stored) {
  (void)reserved;
  const PixelDims dims = pixel_dims(static_cast<int>(frame_indices.size()), rows,
                                    columns, samples_per_pixel);
  if (bits_allocated == 1) return decode_native_bits(pixel_data, dims, frame_indices);
  if (bits_allocated < 0 || bits_allocated > 64) {
    Rcpp::stop("Bits Allocated %d is not supported (native samples hold 1 to 64 bits)",
               bits_allocated);
  }
  const unsigned n = static_cast<unsigned>(bits_allocated) / 8;
  if (float_data && n != 4 && n != 8) {
    Rcpp::stop("Float pixel data needs 32- or 64-bit samples, not Bits Allocated %d",
               bits_allocated);
  }
  const std::vector<uint64_t> starts = frame_starts(
      frame_indices, dims.frame_samples(), 8 * n, available_bits(pixel_data), true);
  const FrameRun run{0, starts.data(), dims.frames};
  if (float_data) {
    return decode_native_floats(pixel_data, dims, run, n, little_endian,
                                planar_configuration != 0);
  }
  const bool as_double = integer_samples_as_double(n, pixel_representation);
  const bool planar = planar_configuration == 1;
  const SampleCoding coding{n, pixel_representation == 1, little_endian, bits_stored,
                            mask_to_bits_stored};
  Rcpp::Shield<SEXP> out(dims.allocate(as_double));
  if (swap_byte_pairs && n == 1) {
    // n == 1 always gives an integer result.
    unpack_pair_swapped(INTEGER(out), dims, run, pixel_data, coding, planar);
  } else {
    unpack_frame_samples(out, dims, run, RAW(pixel_data), coding, planar, as_double);
  }
  return out;
}

// Native YBR_FULL_422 data -> integer pixel array of Y, Cb, Cr samples.
// [[Rcpp::export(rng = false)]]
SEXP decode_ybr422(Rcpp::RawVector pixel_data, int rows, int columns,
                   Rcpp::IntegerVector frame_indices) {
  const PixelDims dims = pixel_dims(static_cast<int>(frame_indices.size()), rows,
                                    columns, 3);
  // Each row spans columns x 2 bytes, so with an odd count its last group of
  // four bytes would take Cb and Cr from the next row (or past the data).
  if (columns % 2 != 0) {
    Rcpp::stop("YBR_FULL_422 data needs an even number of columns, not %d", columns);
  }
  const uint64_t frame_pixels = static_cast<uint64_t>(rows) * columns;
  const std::vector<uint64_t> starts =
      frame_starts(frame_indices, frame_pixels, 16, available_bits(pixel_data), false);
  Rcpp::Shield<SEXP> out(dims.allocate(false));
  FrameBatch batch(out, dims, kByteSamples, false);
  for (int i = 0; i < dims.frames; ++i) {
    // starts are in pixels, two bytes each
    expand_ybr422_frame(RAW(pixel_data) + 2 * starts[i], rows, columns, batch.next());
    batch.commit();
  }
  batch.flush();
  return out;
}

// Pixel array of Y, Cb, Cr in samples 0, 1, 2 -> copy with R, G, B there.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector ybr_to_rgb_array(Rcpp::IntegerVector x) {
  const Rcpp::IntegerVector dim = x.attr("dim");
  if (dim.size() < 3) {
    Rcpp::stop("ybr_to_rgb_array needs a dim of at least 3 entries, not %d",
               static_cast<int>(dim.size()));
  }
  uint64_t plane = 1;
  for (int i = 0; i < 3; ++i) {
    plane = product_or_stop(plane, static_cast<uint64_t>(non_negative(dim[i], "dim")),
                            "Plane size");
  }
  const uint64_t needed = product_or_stop(plane, 3, "Three planes");
  if (static_cast<uint64_t>(x.size()) < needed) {
    Rcpp::stop("ybr_to_rgb_array needs at least %.0f values (3 planes of %.0f), "
               "not %.0f",
               static_cast<double>(needed), static_cast<double>(plane),
               static_cast<double>(x.size()));
  }
  // duplicate can fail with a long jump; unwindProtect makes it an exception.
  Rcpp::IntegerVector copy(Rcpp::unwindProtect([&]() { return Rf_duplicate(x); }));
  ycbcr_planes_to_rgb(copy.begin(), plane);
  return copy;
}

namespace quarnel {
namespace {

// The bytes of a file, read at offsets. The file must still have the size it
// had when its header was read; a file that shrank since is caught by the
// short read.
class StoredFile {
 public:
  StoredFile(const char* path, uint64_t expected_size) {
#if defined(__linux__)
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) Rcpp::stop("Can't open the file to read its frames");
    struct stat info;
    if (fstat(fd_, &info) != 0 || static_cast<uint64_t>(info.st_size) != expected_size) {
      Rcpp::stop("The file changed after its header was read");
    }
#else
    (void)path;
    (void)expected_size;
    Rcpp::stop("Frames are read from files only on Linux");
#endif
  }
  ~StoredFile() {
#if defined(__linux__)
    if (fd_ >= 0) close(fd_);
#endif
  }
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

  void read(uint8_t* out, uint64_t offset, uint64_t n) const {
#if defined(__linux__)
    while (n > 0) {
      const ssize_t got = pread(fd_, out, std::min<uint64_t>(n, kLargestRead), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) Rcpp::stop("The file changed after its header was read: it ends early");
      out += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<uint64_t>(got);
    }
#else
    (void)out;
    (void)offset;
    (void)n;
#endif
  }

 private:
  static constexpr uint64_t kLargestRead = uint64_t(1) << 30;
  int fd_ = -1;
};

// The raw vector `source` must be the one whose header was read.
const uint8_t* stored_bytes(SEXP source, uint64_t stored_size) {
  if (static_cast<uint64_t>(Rf_xlength(source)) != stored_size) {
    Rcpp::stop("The raw vector is not the one whose header was read");
  }
  return RAW(source);
}

// The path of the file `source` names, when it is not a raw vector.
const char* stored_path(SEXP source) {
  if (TYPEOF(source) != STRSXP || Rf_xlength(source) != 1) {
    Rcpp::stop("source must be a path or a raw vector");
  }
  return CHAR(STRING_ELT(source, 0));
}

// 1-bit frames where they are stored: in place from a raw vector; from a
// file, the bytes each wanted frame touches are read side by side (the
// packed frames, an eighth of a raw result) and unpacked from there.
SEXP decode_stored_bits(SEXP source, uint64_t stored_size, uint64_t value_offset,
                        uint64_t value_length, const PixelDims& dims,
                        const Rcpp::IntegerVector& frame_indices, bool as_raw) {
  const uint64_t frame_bits = dims.frame_samples();
  std::vector<uint64_t> starts =
      frame_starts(frame_indices, frame_bits, 1,
                   product_or_stop(value_length, 8, "Pixel data bits"), false);
  Rcpp::Shield<SEXP> out(dims.allocate_typed(as_raw ? RAWSXP : INTSXP));
  if (TYPEOF(source) == RAWSXP) {
    write_bits(out, dims, starts.data(), stored_bytes(source, stored_size) + value_offset);
    return out;
  }
  const StoredFile file(stored_path(source), stored_size);
  // A frame that begins inside a byte touches one byte more than it fills.
  const uint64_t span = (frame_bits + 7) / 8 + 1;
  WorkBuffer packed(product_or_stop(span, static_cast<uint64_t>(dims.frames), "Packed frames"));
  for (int j = 0; j < dims.frames; ++j) {
    const uint64_t first_byte = starts[j] / 8, end_byte = (starts[j] + frame_bits + 7) / 8;
    file.read(packed.data() + j * span, value_offset + first_byte, end_byte - first_byte);
    starts[j] = j * span * 8 + starts[j] % 8;
  }
  write_bits(out, dims, starts.data(), packed.data());
  return out;
}

// Reads the requested frames from the file a band of rows of a batch of
// frames at a time, into one working buffer no larger than one stored frame,
// and writes each band into the result. The buffer is reused, so the memory
// taken is the result and one frame, whatever the number of frames.
void scatter_from_file(SEXP out, const PixelDims& dims, const std::vector<uint64_t>& starts,
                       const StoredFile& file, uint64_t value_offset, const SampleCoding& coding,
                       bool planar, bool float_data, bool as_double) {
  const uint64_t n = coding.n;
  const uint64_t rows = dims.rows, columns = dims.columns, samples = dims.samples;
  const uint64_t frame_bytes = dims.frame_samples() * n;
  if (dims.frames == 0 || frame_bytes == 0) return;
  // One plane's row for planar data, all samples' row otherwise.
  const uint64_t plane_row_bytes = columns * n * (planar ? 1 : samples);
  const uint64_t planes = planar ? samples : 1;
  const int batch = std::min(dims.frames, kSideBySideFrames);
  const uint64_t band_rows = side_by_side_band_rows(rows, batch);
  const uint64_t band_bytes = band_rows * plane_row_bytes * planes;
  WorkBuffer buffer(band_bytes * batch);
  std::vector<uint64_t> band_starts(batch);
  for (int j = 0; j < batch; ++j) band_starts[j] = j * band_bytes / n;
  for (int first = 0; first < dims.frames; first += batch) {
    const int count = std::min(batch, dims.frames - first);
    for (uint64_t r0 = 0; r0 < rows; r0 += band_rows) {
      const uint64_t r1 = std::min(rows, r0 + band_rows);
      const uint64_t plane_band = (r1 - r0) * plane_row_bytes;
      for (int j = 0; j < count; ++j) {
        // starts are in samples; the frame's bytes begin at start * n.
        const uint64_t frame_at = value_offset + starts[first + j] * n;
        for (uint64_t p = 0; p < planes; ++p) {
          file.read(buffer.data() + j * band_bytes + p * plane_band,
                    frame_at + p * rows * plane_row_bytes + r0 * plane_row_bytes, plane_band);
        }
      }
      const SampleLayout layout = stored_layout(dims, planar, r1 - r0);
      scatter_stored(out, dims, FrameRun{first, band_starts.data(), count}, layout, buffer.data(),
                     coding, float_data, as_double,
                     RowRange{static_cast<int>(r0), static_cast<int>(r1)});
    }
  }
}

}  // namespace

const uint8_t* stored_range(SEXP source, uint64_t stored_size, uint64_t offset, uint64_t n,
                            std::vector<uint8_t>& buffer) {
  if (offset > stored_size || n > stored_size - offset) {
    Rcpp::stop("The pixel data value lies outside the stored bytes");
  }
  if (TYPEOF(source) == RAWSXP) return stored_bytes(source, stored_size) + offset;
  buffer.resize(n);
  StoredFile(stored_path(source), stored_size).read(buffer.data(), offset, n);
  return buffer.data();
}

}  // namespace quarnel

// Native samples of 1 bit or of whole bytes (8 to 64 bits, integers or IEEE
// floats) straight from where they are stored -> pixel array of the
// requested frames. `source` is the path of a file of `size` bytes or a raw
// vector; the value is the `length` bytes at `offset`. From a raw vector the
// samples are read in place, with no copy; from a file only the requested
// frames are read. With `as_raw`, 1-bit and 8-bit unsigned samples give a
// raw array.
// [[Rcpp::export(rng = false)]]
SEXP decode_native_stored(SEXP source, double size, double offset, double length, int rows,
                          int columns, int samples_per_pixel, int bits_allocated,
                          int bits_stored, int pixel_representation, int planar_configuration,
                          Rcpp::IntegerVector frame_indices, bool little_endian, bool float_data,
                          bool mask_to_bits_stored, bool as_raw) {
  const PixelDims dims = pixel_dims(static_cast<int>(frame_indices.size()), rows,
                                    columns, samples_per_pixel);
  if (bits_allocated != 1 && (bits_allocated < 8 || bits_allocated > 64 || bits_allocated % 8 != 0)) {
    Rcpp::stop("Bits Allocated %d is neither 1 nor a whole number of bytes from 1 to 8", bits_allocated);
  }
  const unsigned n = static_cast<unsigned>(bits_allocated) / 8;
  if (float_data && n != 4 && n != 8) {
    Rcpp::stop("Float pixel data needs 32- or 64-bit samples, not Bits Allocated %d",
               bits_allocated);
  }
  const uint64_t stored_size = static_cast<uint64_t>(size);
  const uint64_t value_offset = static_cast<uint64_t>(offset);
  const uint64_t value_length = static_cast<uint64_t>(length);
  if (!(offset >= 0 && length >= 0 && size >= 0) || value_offset > stored_size ||
      value_length > stored_size - value_offset) {
    Rcpp::stop("The pixel data value lies outside the stored bytes");
  }
  if (bits_allocated == 1) {
    return decode_stored_bits(source, stored_size, value_offset, value_length, dims, frame_indices,
                              as_raw);
  }
  const std::vector<uint64_t> starts = frame_starts(
      frame_indices, dims.frame_samples(), 8 * n, product_or_stop(value_length, 8, "Pixel data bits"),
      true);
  const bool as_double = float_data || integer_samples_as_double(n, pixel_representation);
  // Float data ignores Pixel Representation, Bits Stored and masking.
  const SampleCoding coding{n, !float_data && pixel_representation == 1, little_endian,
                            float_data ? bits_allocated : bits_stored,
                            !float_data && mask_to_bits_stored};
  // as decode_native reads it
  const bool planar = float_data ? planar_configuration != 0 : planar_configuration == 1;
  if (as_raw && (n != 1 || float_data || pixel_representation == 1)) {
    Rcpp::stop("A raw result holds 8-bit unsigned samples only");
  }
  Rcpp::Shield<SEXP> out(as_raw ? dims.allocate_typed(RAWSXP) : dims.allocate(as_double));
  if (TYPEOF(source) == RAWSXP) {
    const SampleLayout layout = stored_layout(dims, planar, dims.rows);
    scatter_stored(out, dims, FrameRun{0, starts.data(), dims.frames}, layout,
                   stored_bytes(source, stored_size) + value_offset, coding, float_data, as_double,
                   RowRange{0, -1});
    return out;
  }
  const StoredFile file(stored_path(source), stored_size);
  scatter_from_file(out, dims, starts, file, value_offset, coding, planar, float_data, as_double);
  return out;
}
