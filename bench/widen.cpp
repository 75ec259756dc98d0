// Baseline of decode_native for the benchmarks: 16-bit little-endian samples
// widened in stored order (no transposition) into a new integer vector
// allocated as large results are: 2 MiB aligned, advised for huge pages.
#include <Rcpp.h>
#include <R_ext/Rallocators.h>
#include <sys/mman.h>
#include <cstdlib>

static void* huge_alloc(R_allocator_t*, size_t size) {
  const size_t page = size_t(1) << 21, rounded = (size + page - 1) & ~(page - 1);
  void* p = nullptr;
  if (posix_memalign(&p, page, rounded) != 0) return nullptr;
  madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}
static void huge_free(R_allocator_t*, void* p) { free(p); }
static R_allocator_t huge{huge_alloc, huge_free, nullptr, nullptr};

// [[Rcpp::export]]
SEXP widen_copy(Rcpp::RawVector bytes) {
  const R_xlen_t n = bytes.size() / 2;
  SEXP out = PROTECT(Rf_allocVector3(INTSXP, n, &huge));
  int* v = INTEGER(out);
  const unsigned char* b = RAW(bytes);
  for (R_xlen_t i = 0; i < n; ++i) v[i] = (short) (b[2 * i] | (b[2 * i + 1] << 8));
  UNPROTECT(1);
  return out;
}
