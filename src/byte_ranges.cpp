// Where read_dicom() (R/read.R) finds bytes: the state of a file, whose
// pixel data stays there until wanted, and byte ranges cut out of a raw
// vector with one copy each (indexing in R would first make a vector of
// every byte's position).

#include <Rcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

constexpr double kNanosecond = 1e-9;

// Modification time in seconds, with the fraction file.info() gives.
double modification_time(const struct stat& info) {
#if defined(__APPLE__)
  return static_cast<double>(info.st_mtimespec.tv_sec) + kNanosecond * static_cast<double>(info.st_mtimespec.tv_nsec);
#elif defined(_WIN32)
  return static_cast<double>(info.st_mtime);
#else
  return static_cast<double>(info.st_mtim.tv_sec) + kNanosecond * static_cast<double>(info.st_mtim.tv_nsec);
#endif
}

}  // namespace

// What a read needs to know of a path before reading it, and later to tell
// whether the file changed: its size (NA when there is no such file), its
// modification time in seconds, whether it is a directory and whether it
// can be read. One stat() costs a fraction of file.info(), which builds a
// data frame.
// [[Rcpp::export(rng = false)]]
Rcpp::List file_state(std::string path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    return Rcpp::List::create(Rcpp::Named("size") = NA_REAL, Rcpp::Named("mtime") = NA_REAL,
                              Rcpp::Named("directory") = false, Rcpp::Named("readable") = false);
  }
  return Rcpp::List::create(Rcpp::Named("size") = static_cast<double>(info.st_size),
                            Rcpp::Named("mtime") = modification_time(info),
                            Rcpp::Named("directory") = S_ISDIR(info.st_mode) != 0,
                            Rcpp::Named("readable") = access(path.c_str(), R_OK) == 0);
}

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
