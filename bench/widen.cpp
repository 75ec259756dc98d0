// Baseline of decode_native for the benchmarks: 16-bit little-endian samples
// widened in stored order (no transposition) into a new integer vector
// allocated as large results are.
#include <Rcpp.h>
#include "baselines.h"

// [[Rcpp::export]]
SEXP widen_copy(Rcpp::RawVector bytes) {
  const R_xlen_t n = bytes.size() / 2;
  SEXP out = PROTECT(allocate_like_result(INTSXP, n));
  int* v = INTEGER(out);
  const unsigned char* b = RAW(bytes);
  for (R_xlen_t i = 0; i < n; ++i) v[i] = (short) (b[2 * i] | (b[2 * i + 1] << 8));
  UNPROTECT(1);
  return out;
}
