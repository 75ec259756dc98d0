// Assembles a volume from its slices straight into one preallocated array:
// each slice is fetched (its stored bytes, or its values decoded by the
// codec) only when its turn comes, then written, rescaled where asked, into
// its place, so that memory holds the volume and about one slice besides.
#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pixels.h"

using namespace quarnel;

namespace {

// Voxels are [column, row, slice, stack, sample]: a stored frame's row-major
// samples are the column-fastest order of one slice, so a slice (of one
// colour channel) is one contiguous run.
constexpr int kVolumeRank = 5;
// Axes from here on (stacks, samples) are dropped when they have one entry.
constexpr int kStackAxis = 3;
// Decoded pixel arrays are (frames, rows, columns, samples).
constexpr int kPixelArrayRank = 4;

SEXP allocate_volume(const int extents[kVolumeRank], bool as_double) {
  uint64_t n = 1;
  for (int d = 0; d < kVolumeRank; ++d) {
    n = product_or_stop(n, static_cast<uint64_t>(non_negative(extents[d], "volume extent")),
                        "the volume");
  }
  if (n > static_cast<uint64_t>(R_XLEN_T_MAX)) Rcpp::stop("The volume has too many voxels for R");
  return Rcpp::unwindProtect([&]() -> SEXP {
    SEXP x = PROTECT(Rf_allocVector(as_double ? REALSXP : INTSXP, static_cast<R_xlen_t>(n)));
    // A single stack, and a single sample (greyscale), has no dimension of
    // its own: the caller cannot drop one without copying the whole array
    // (the call wrapper keeps a reference to the result).
    int kept[kVolumeRank];
    int rank = 0;
    for (int d = 0; d < kVolumeRank; ++d) {
      if (d < kStackAxis || extents[d] != 1) kept[rank++] = extents[d];
    }
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, rank));
    std::copy(kept, kept + rank, INTEGER(dim));
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
  });
}

double number_field(const Rcpp::List& slice, const char* name) {
  return Rcpp::as<double>(slice[name]);
}

// Stored samples of one frame: the bytes at `offset` of `source` (a file of
// `size` bytes or a raw vector), within its pixel data value, which ends at
// `end`; read into `buffer` from a file.
void put_stored(SEXP out, uint64_t start, uint64_t count, const Rcpp::List& slice, bool rescale,
                int slot, std::vector<uint8_t>& buffer) {
  const int bits = static_cast<int>(number_field(slice, "bits_allocated"));
  if (bits != 8 && bits != 16 && bits != 32) {
    Rcpp::stop("Slice %d has %d-bit samples; stored slices of 8, 16 or 32 bits are assembled here", slot, bits);
  }
  const unsigned n = static_cast<unsigned>(bits / 8);
  const double offset = number_field(slice, "offset");
  const double size = number_field(slice, "size");
  const double end = number_field(slice, "end");
  const uint64_t needed = product_or_stop(count, n, "a slice");
  if (!(offset >= 0 && end <= size) || offset + static_cast<double>(needed) > end) {
    Rcpp::stop("Slice %d has too few bytes of pixel data for its samples", slot);
  }
  const uint8_t* from = stored_range(slice["source"], static_cast<uint64_t>(size),
                                     static_cast<uint64_t>(offset), needed, buffer);
  const SampleCoding coding{n, number_field(slice, "signed") != 0,
                            number_field(slice, "little_endian") != 0,
                            static_cast<int>(number_field(slice, "bits_stored")), true};
  if (TYPEOF(out) == REALSXP) {
    const double slope = rescale ? number_field(slice, "slope") : 1.0;
    const double intercept = rescale ? number_field(slice, "intercept") : 0.0;
    rescaled_samples_in_order(REAL(out) + start, count, from, coding, slope, intercept);
  } else {
    samples_in_order(INTEGER(out) + start, count, from, coding);
  }
}

// Decoded values: one frame of one sample of a (frames, rows, columns,
// samples) array (`values` points at the sample's part), whose frames vary
// fastest, transposed into the slice's column-fastest order.
template <typename In, typename Out>
void transpose_frame(const In* values, int frames, int frame, int rows, int columns, Out* out,
                     double slope, double intercept, bool rescale) {
  for (int r = 0; r < rows; ++r) {
    const In* from = values + frame + static_cast<uint64_t>(r) * frames;
    Out* to = out + static_cast<uint64_t>(r) * columns;
    const uint64_t column_step = static_cast<uint64_t>(frames) * rows;
    for (int c = 0; c < columns; ++c) {
      const In v = from[c * column_step];
      to[c] = rescale ? static_cast<Out>(v * slope + intercept) : static_cast<Out>(v);
    }
  }
}

// `sample_stride` is the distance between the colour channels of the
// volume.
void put_decoded(SEXP out, uint64_t start, int rows, int columns, int samples, uint64_t sample_stride,
                 const Rcpp::List& slice, bool rescale, int slot) {
  SEXP values = slice["values"];
  Rcpp::IntegerVector dim(Rf_getAttrib(values, R_DimSymbol));
  const int frame = static_cast<int>(number_field(slice, "frame"));
  if (dim.size() != kPixelArrayRank || dim[1] != rows || dim[2] != columns || dim[3] != samples ||
      frame < 0 || frame >= dim[0]) {
    Rcpp::stop("Slice %d decoded to an array of other extents than the volume's slices", slot);
  }
  const double slope = rescale ? number_field(slice, "slope") : 1.0;
  const double intercept = rescale ? number_field(slice, "intercept") : 0.0;
  const bool as_double = TYPEOF(out) == REALSXP;
  const uint64_t sample_values = static_cast<uint64_t>(dim[0]) * rows * columns;
  for (int s = 0; s < samples; ++s) {
    const uint64_t from = s * sample_values, to = start + s * sample_stride;
    if (TYPEOF(values) == INTSXP && as_double) {
      transpose_frame(INTEGER(values) + from, dim[0], frame, rows, columns, REAL(out) + to, slope, intercept, true);
    } else if (TYPEOF(values) == INTSXP) {
      transpose_frame(INTEGER(values) + from, dim[0], frame, rows, columns, INTEGER(out) + to, 1.0, 0.0, false);
    } else if (TYPEOF(values) == REALSXP && as_double) {
      transpose_frame(REAL(values) + from, dim[0], frame, rows, columns, REAL(out) + to, slope, intercept, true);
    } else {
      Rcpp::stop("Slice %d decoded to values that an integer volume cannot hold", slot);
    }
  }
}

}  // namespace

// The volume of `slices` x `stacks` images of rows x columns with `samples`
// samples per pixel (the last dimension when more than one), filled slot by
// slot (slice fastest, counted from 1) from what `fetch(slot)` returns: a
// list with either `source` (stored greyscale samples from byte `offset` of
// a file of `size` bytes or a raw vector, with `bits_allocated`,
// `bits_stored`, `signed`, `little_endian`) or
// `values` (a decoded pixel array and the 0-based `frame` in it), and
// `slope` and `intercept` applied when `as_double`.
// [[Rcpp::export(rng = false)]]
SEXP assemble_volume(int columns, int rows, int slices, int stacks, int samples, bool as_double,
                     Rcpp::Function fetch) {
  const int extents[kVolumeRank] = {columns, rows, slices, stacks, samples};
  Rcpp::Shield<SEXP> out(allocate_volume(extents, as_double));
  const uint64_t slice_voxels = static_cast<uint64_t>(columns) * rows;
  const int slots = slices * stacks;
  const uint64_t sample_stride = slice_voxels * slots;
  std::vector<uint8_t> stored_slice;
  for (int slot = 0; slot < slots; ++slot) {
    Rcpp::List slice(fetch(slot + 1));
    const uint64_t start = slice_voxels * slot;
    if (!Rf_isNull(slice["source"])) {
      if (samples != 1) Rcpp::stop("Slice %d is stored greyscale in a colour volume", slot + 1);
      put_stored(out, start, slice_voxels, slice, as_double, slot + 1, stored_slice);
    } else {
      put_decoded(out, start, rows, columns, samples, sample_stride, slice, as_double, slot + 1);
    }
  }
  return out;
}
