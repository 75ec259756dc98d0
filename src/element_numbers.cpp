// The image attributes every pixel call reads (R/pixels.R,
// image_attributes()) are single numbers: one pass over the data set's
// names finds them all, where R would make a call per attribute.

#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "parser.h"

namespace {

using quarnel::kValueField;

// The first element named `tag`, as .subset2() finds it, or NULL.
SEXP element_named(SEXP dataset, SEXP names, SEXP tag) {
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
    SEXP name = STRING_ELT(names, i);
    if (name == tag || (LENGTH(name) == LENGTH(tag) &&
                        std::memcmp(CHAR(name), CHAR(tag), static_cast<std::size_t>(LENGTH(tag))) == 0)) {
      return VECTOR_ELT(dataset, i);
    }
  }
  return R_NilValue;
}

// as.integer() of a value's first number: NA for a value that is empty or
// not numeric, and for a number outside the integer range.
int first_integer(SEXP value, bool* out_of_range) {
  if (Rf_xlength(value) == 0) return NA_INTEGER;
  if (TYPEOF(value) == INTSXP) return INTEGER(value)[0];
  if (TYPEOF(value) != REALSXP) return NA_INTEGER;
  const double x = REAL(value)[0];
  if (std::isnan(x)) return NA_INTEGER;
  if (x >= static_cast<double>(INT_MAX) + 1.0 || x <= static_cast<double>(INT_MIN)) {
    *out_of_range = true;
    return NA_INTEGER;
  }
  return static_cast<int>(x);  // toward zero, as as.integer() truncates
}

}  // namespace

// The first number of the value of each of `tags` ("00280010") in
// `dataset`, as integers named as `tags` is: NA where the element is absent
// or its value holds no number.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector first_integers(SEXP dataset, Rcpp::CharacterVector tags) {
  Rcpp::IntegerVector out(tags.size(), NA_INTEGER);
  out.attr("names") = tags.attr("names");
  if (TYPEOF(dataset) != VECSXP) return out;
  SEXP names = Rf_getAttrib(dataset, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return out;
  bool out_of_range = false;
  for (R_xlen_t k = 0; k < tags.size(); ++k) {
    SEXP element = element_named(dataset, names, STRING_ELT(tags, k));
    if (TYPEOF(element) != VECSXP || Rf_xlength(element) <= kValueField) continue;
    out[k] = first_integer(VECTOR_ELT(element, kValueField), &out_of_range);
  }
  if (out_of_range) Rcpp::warning("NAs introduced by coercion to integer range");
  return out;
}
