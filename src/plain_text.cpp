// A quick test that a parsed data set holds no text the character-set
// conversion could change, so that reading a file of plain ASCII text (most
// files) costs no walk over its elements in R.

#include <Rcpp.h>

#include <cstring>

#include "parser.h"

namespace {

using quarnel::kVrField;
using quarnel::kValueField;

constexpr char kEscape = '\x1B';  // starts an ISO 2022 escape sequence (PS3.5 §6.1.2.5)

// The parser leaves 7-bit strings unmarked and marks every other one, so an
// unmarked string without an escape byte is already what the conversion
// would give.
bool plain_strings(SEXP strings) {
  for (R_xlen_t i = 0; i < Rf_xlength(strings); ++i) {
    SEXP s = STRING_ELT(strings, i);
    if (s == NA_STRING) continue;
    if (Rf_getCharCE(s) != CE_NATIVE) return false;
    if (std::memchr(CHAR(s), kEscape, static_cast<std::size_t>(LENGTH(s))) != nullptr) return false;
  }
  return true;
}

bool is_sequence(SEXP element) {
  SEXP vr = VECTOR_ELT(element, kVrField);
  return TYPEOF(vr) == STRSXP && Rf_xlength(vr) == 1 && std::strcmp(CHAR(STRING_ELT(vr, 0)), "SQ") == 0;
}

// Anything not shaped as the parser shapes data sets counts as not plain,
// so the caller falls back to its full check.
bool plain_dataset(SEXP dataset) {
  if (TYPEOF(dataset) != VECSXP) return false;
  for (R_xlen_t i = 0; i < Rf_xlength(dataset); ++i) {
    SEXP element = VECTOR_ELT(dataset, i);
    if (TYPEOF(element) != VECSXP || Rf_xlength(element) <= kValueField) return false;
    SEXP value = VECTOR_ELT(element, kValueField);
    if (TYPEOF(value) == STRSXP) {
      if (!plain_strings(value)) return false;
    } else if (TYPEOF(value) == VECSXP && is_sequence(element)) {
      for (R_xlen_t k = 0; k < Rf_xlength(value); ++k) {
        if (!plain_dataset(VECTOR_ELT(value, k))) return false;
      }
    }
  }
  return true;
}

}  // namespace

// TRUE when every text value of the data set and its items is unmarked 7-bit
// text without escape sequences; FALSE means the text may need converting.
// [[Rcpp::export(rng = false)]]
bool dataset_text_is_plain(SEXP dataset) {
  return plain_dataset(dataset);
}
