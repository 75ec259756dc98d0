// Byte ranges cut out of a raw vector with one copy each: the fragments and
// values of pixel data left in a raw vector by read_dicom() (R/read.R).
// Indexing in R would first make a vector of every byte's position.

#include <Rcpp.h>

#include <cstring>

// One raw vector per range: the `lengths[k]` bytes at offset `starts[k]`
// (from 0) of `bytes`.
// [[Rcpp::export(rng = false)]]
Rcpp::List raw_ranges(Rcpp::RawVector bytes, Rcpp::NumericVector starts, Rcpp::NumericVector lengths) {
  if (starts.size() != lengths.size()) Rcpp::stop("`starts` and `lengths` must have the same length");
  const double size = static_cast<double>(bytes.size());
  Rcpp::List out(starts.size());
  for (R_xlen_t k = 0; k < starts.size(); ++k) {
    const double start = starts[k], length = lengths[k];
    if (!(start >= 0 && length >= 0 && start + length <= size)) {
      Rcpp::stop("Byte range %.0f + %.0f lies outside the %.0f bytes", start, length, size);
    }
    SEXP range = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(length));
    out[k] = range;
    if (length > 0) std::memcpy(RAW(range), RAW(bytes) + static_cast<R_xlen_t>(start), static_cast<std::size_t>(length));
  }
  return out;
}
