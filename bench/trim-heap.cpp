// Returns the heap's free memory to the system, so that a following peak
// counts every page a decode needs, not pages an earlier one left behind
// (bench_fresh_working_mb in bench/harness.R).
#include <Rcpp.h>
#include <malloc.h>

// [[Rcpp::export]]
int trim_heap() { return malloc_trim(0); }
