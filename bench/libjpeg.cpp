// Baseline of the JPEG decoder for the benchmarks: libjpeg decoding every
// codestream, components as coded, into memory allocated as our results are.
#include <Rcpp.h>
#include <cstdio>
#include <jpeglib.h>
#include <vector>
#include "baselines.h"

// Every codestream straight into a byte vector of all frames or, with
// as_int, row by row through a buffer widened into an integer vector of all
// frames, in stored order.
// [[Rcpp::export]]
SEXP libjpeg_loop(Rcpp::List streams, double total, bool as_int) {
  SEXP out = PROTECT(allocate_like_result(as_int ? INTSXP : RAWSXP, (R_xlen_t) total));
  unsigned char* bytes = as_int ? NULL : RAW(out);
  int* values = as_int ? INTEGER(out) : NULL;
  std::vector<unsigned char> row;
  for (R_xlen_t i = 0; i < streams.size(); ++i) {
    Rcpp::RawVector s(streams[i]);
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, RAW(s), s.size());
    jpeg_read_header(&info, TRUE);
    if (info.num_components == 3) info.out_color_space = info.jpeg_color_space;
    jpeg_start_decompress(&info);
    const size_t width = (size_t) info.output_width * info.output_components;
    row.resize(width);
    while (info.output_scanline < info.output_height) {
      JSAMPROW r = as_int ? row.data() : bytes;
      jpeg_read_scanlines(&info, &r, 1);
      if (as_int) {
        for (size_t k = 0; k < width; ++k) values[k] = row[k];
        values += width;
      } else {
        bytes += width;
      }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
  }
  UNPROTECT(1);
  return out;
}
