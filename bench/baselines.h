// Allocation shared by the benchmarks' C++ baselines: as quarnel allocates
// a large result (allocate_result() in src/pixels.cpp), 2 MiB aligned and
// advised for huge pages from 8 MiB, so that a ratio compares the work and
// not the page faults.
#ifndef QUARNEL_BENCH_BASELINES_H
#define QUARNEL_BENCH_BASELINES_H

#include <Rinternals.h>
#include <R_ext/Rallocators.h>
#include <sys/mman.h>
#include <cstdlib>

static const size_t kHugePage = size_t(1) << 21;

static void* huge_alloc(R_allocator_t*, size_t size) {
  void* block = nullptr;
  if (posix_memalign(&block, kHugePage, size) != 0) return nullptr;
  madvise(block, size & ~(kHugePage - 1), MADV_HUGEPAGE);
  return block;
}
static void huge_free(R_allocator_t*, void* block) { std::free(block); }
static R_allocator_t huge_allocator{huge_alloc, huge_free, nullptr, nullptr};

static inline SEXP allocate_like_result(SEXPTYPE type, R_xlen_t n) {
  const size_t width = type == INTSXP ? sizeof(int) : type == REALSXP ? sizeof(double) : 1;
  if ((size_t) n * width >= 4 * kHugePage) return Rf_allocVector3(type, n, &huge_allocator);
  return Rf_allocVector(type, n);
}

#endif
