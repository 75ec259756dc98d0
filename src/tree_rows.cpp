// The rows of a parsed tree in file order, for the listings and the long
// data frame (R/tree.R): one row per element and, when asked, one per
// sequence item, each with its path, depth, tag, VR, value and the value as
// one line of text. A walk in C++ costs a fraction of a microsecond per
// element, where R pays several calls per data set and per item.
//
// Texts that need R's own number formatting (doubles) or a description made
// in R (encapsulated or deferred pixel data, values that are neither ASCII
// nor UTF-8) are left to R: their rows are listed in `todo`.

#include <Rcpp.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "parser.h"

namespace {

using quarnel::kGroupField;
using quarnel::kElementField;
using quarnel::kVrField;
using quarnel::kValueField;
using quarnel::kElementFields;

constexpr double kTagGroupFactor = 65536.0;
constexpr char kValueSeparator = '\\';  // multiple values, PS3.5 §6.4
constexpr double kGroupedDigitsFrom = 1000;  // counts from here get thousands separators
constexpr unsigned char kFirstNonAscii = 0x80;

double field_number(SEXP x) {
  if (TYPEOF(x) == INTSXP && Rf_xlength(x) == 1) {
    return INTEGER(x)[0] == NA_INTEGER ? NA_REAL : INTEGER(x)[0];
  }
  if (TYPEOF(x) == REALSXP && Rf_xlength(x) == 1) return REAL(x)[0];
  Rcpp::stop("An element's group and element numbers must be single numbers");
}

SEXP checked_element(SEXP element) {
  if (TYPEOF(element) != VECSXP || Rf_xlength(element) < kElementFields) {
    Rcpp::stop("A data set must hold elements of the form list(group, element, vr, value)");
  }
  return element;
}

bool is_sequence_vr(SEXP vr) {
  return TYPEOF(vr) == STRSXP && Rf_xlength(vr) == 1 && std::strcmp(CHAR(STRING_ELT(vr, 0)), "SQ") == 0;
}

// "<1 item>", "<2 items>", "<1,024 bytes>", as count_text() in R/tree.R.
std::string count_text(double n, const char* what) {
  std::string digits = std::to_string(static_cast<long long>(n));
  if (n >= kGroupedDigitsFrom) {
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
      grouped += digits[i];
    }
    digits = grouped;
  }
  return "<" + digits + " " + what + (n == 1 ? "" : "s") + ">";
}

enum class Mark { ascii, utf8, bytes, other };

// How a string is held: ASCII (never marked), marked UTF-8 or "bytes", or
// in another encoding (Latin-1, or native and not ASCII).
Mark string_mark(SEXP s) {
  switch (Rf_getCharCE(s)) {
    case CE_UTF8:
      return Mark::utf8;
    case CE_BYTES:
      return Mark::bytes;
    case CE_NATIVE: {
      const char* text = CHAR(s);
      for (int i = 0; i < LENGTH(s); ++i) {
        if (static_cast<unsigned char>(text[i]) >= kFirstNonAscii) return Mark::other;
      }
      return Mark::ascii;
    }
    default:
      return Mark::other;
  }
}

// `count` strings from `from` joined with backslashes as paste(collapse =
// "\\") joins them: one NA stays NA, NA among several reads "NA", and the
// result is marked "bytes" or UTF-8 when a string is. NULL when a string is
// in another encoding, which R converts first.
SEXP joined_strings(SEXP strings, R_xlen_t from, R_xlen_t count) {
  if (count == 1) {
    SEXP s = STRING_ELT(strings, from);
    return (s == NA_STRING || string_mark(s) != Mark::other) ? s : nullptr;
  }
  std::string out;
  bool utf8 = false, bytes = false;
  for (R_xlen_t i = from; i < from + count; ++i) {
    SEXP s = STRING_ELT(strings, i);
    if (i > from) out += kValueSeparator;
    if (s == NA_STRING) {
      out += "NA";
      continue;
    }
    const Mark mark = string_mark(s);
    if (mark == Mark::other) return nullptr;
    utf8 = utf8 || mark == Mark::utf8;
    bytes = bytes || mark == Mark::bytes;
    out.append(CHAR(s), static_cast<std::size_t>(LENGTH(s)));
  }
  const cetype_t mark = bytes ? CE_BYTES : utf8 ? CE_UTF8 : CE_NATIVE;
  return Rf_mkCharLenCE(out.data(), static_cast<int>(out.size()), mark);
}

// Integers as as.character() and paste() write them.
SEXP joined_integers(SEXP values) {
  const R_xlen_t n = Rf_xlength(values);
  if (n == 1 && INTEGER(values)[0] == NA_INTEGER) return NA_STRING;
  std::string out;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i > 0) out += kValueSeparator;
    const int v = INTEGER(values)[i];
    out += v == NA_INTEGER ? std::string("NA") : std::to_string(v);
  }
  return Rf_mkCharLenCE(out.data(), static_cast<int>(out.size()), CE_NATIVE);
}

// The text of a value as value_texts() in R/tree.R makes it, or NULL where
// R must make it.
SEXP value_text(SEXP value, bool sequence) {
  const R_xlen_t n = Rf_xlength(value);
  switch (TYPEOF(value)) {
    case STRSXP:
      return n == 0 ? R_BlankString : joined_strings(value, 0, n);
    case INTSXP:
      return n == 0 ? R_BlankString : joined_integers(value);
    case REALSXP:
      return n == 0 ? R_BlankString : nullptr;
    case RAWSXP:
      return Rf_mkChar(count_text(static_cast<double>(n), "byte").c_str());
    case VECSXP:
      if (!sequence) return nullptr;
      return Rf_mkChar(count_text(static_cast<double>(n), "item").c_str());
    default:
      return R_BlankString;
  }
}

struct Walk {
  double limit;
  bool items;
  double max_depth;
};

// The rows a walk gives, counted first so that the columns are allocated
// once and filled in place.
R_xlen_t count_rows(SEXP dataset, int depth, const Walk& walk, R_xlen_t rows) {
  if (TYPEOF(dataset) != VECSXP) return rows;  // an item left NULL by a header scan
  for (R_xlen_t i = 0; i < Rf_xlength(dataset) && rows < walk.limit; ++i) {
    SEXP element = checked_element(VECTOR_ELT(dataset, i));
    ++rows;
    SEXP value = VECTOR_ELT(element, kValueField);
    if (depth >= walk.max_depth || TYPEOF(value) != VECSXP || !is_sequence_vr(VECTOR_ELT(element, kVrField))) {
      continue;
    }
    for (R_xlen_t k = 0; k < Rf_xlength(value) && rows < walk.limit; ++k) {
      if (walk.items) ++rows;
      rows = count_rows(VECTOR_ELT(value, k), depth + 1, walk, rows);
    }
  }
  return rows;
}

class RowWriter {
 public:
  RowWriter(R_xlen_t n, const Walk& walk) : walk_(walk), n_(n) {
    kind_ = column(STRSXP);
    depth_ = column(INTSXP);
    path_ = column(STRSXP);
    name_ = column(STRSXP);
    tag_ = column(REALSXP);
    vr_ = column(STRSXP);
    value_ = column(STRSXP);
    object_ = column(VECSXP);
    type_ = column(STRSXP);
    element_kind_ = keep(Rf_mkChar("element"));
    item_kind_ = keep(Rf_mkChar("item"));
  }

  void write(SEXP dataset, int depth, const std::string& prefix) {
    if (TYPEOF(dataset) != VECSXP) return;
    SEXP names = Rf_getAttrib(dataset, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(dataset) && row_ < n_; ++i) {
      SEXP element = VECTOR_ELT(dataset, i);
      SEXP vr = VECTOR_ELT(element, kVrField);
      SEXP value = VECTOR_ELT(element, kValueField);
      SEXP name = TYPEOF(names) == STRSXP ? STRING_ELT(names, i) : R_BlankString;
      const std::string path = prefix + CHAR(name);
      const bool sequence = is_sequence_vr(vr);
      SET_STRING_ELT(kind_, row_, element_kind_);
      INTEGER(depth_)[row_] = depth;
      SET_STRING_ELT(path_, row_, Rf_mkCharCE(path.c_str(), CE_NATIVE));
      SET_STRING_ELT(name_, row_, name);
      REAL(tag_)[row_] = field_number(VECTOR_ELT(element, kGroupField)) * kTagGroupFactor +
                         field_number(VECTOR_ELT(element, kElementField));
      SET_STRING_ELT(vr_, row_, TYPEOF(vr) == STRSXP && Rf_xlength(vr) == 1 ? STRING_ELT(vr, 0) : NA_STRING);
      SET_VECTOR_ELT(object_, row_, value);
      SET_STRING_ELT(type_, row_, type_name(TYPEOF(value)));
      SEXP text = value_text(value, sequence);
      if (text == nullptr) {
        todo_.push_back(static_cast<double>(row_ + 1));
        text = NA_STRING;
      }
      SET_STRING_ELT(value_, row_, text);
      ++row_;
      if (depth >= walk_.max_depth || TYPEOF(value) != VECSXP || !sequence) continue;
      for (R_xlen_t k = 0; k < Rf_xlength(value) && row_ < n_; ++k) {
        const std::string item_path = path + "/" + std::to_string(k + 1);
        if (walk_.items) write_item(item_path, depth + 1, k + 1);
        write(VECTOR_ELT(value, k), depth + 1, item_path + "/");
      }
    }
  }

  Rcpp::List result() {
    return Rcpp::List::create(
        Rcpp::Named("kind") = kind_, Rcpp::Named("depth") = depth_, Rcpp::Named("path") = path_,
        Rcpp::Named("name") = name_, Rcpp::Named("tag") = tag_, Rcpp::Named("vr") = vr_,
        Rcpp::Named("value") = value_, Rcpp::Named("object") = object_, Rcpp::Named("type") = type_,
        Rcpp::Named("todo") = Rcpp::wrap(todo_));
  }

 private:
  void write_item(const std::string& path, int depth, R_xlen_t number) {
    SET_STRING_ELT(kind_, row_, item_kind_);
    INTEGER(depth_)[row_] = depth;
    SET_STRING_ELT(path_, row_, Rf_mkCharCE(path.c_str(), CE_NATIVE));
    SET_STRING_ELT(name_, row_, R_BlankString);
    REAL(tag_)[row_] = NA_REAL;
    SET_STRING_ELT(vr_, row_, R_BlankString);
    SET_STRING_ELT(value_, row_, Rf_mkChar(std::to_string(number).c_str()));
    SET_VECTOR_ELT(object_, row_, R_NilValue);
    SET_STRING_ELT(type_, row_, type_name(NILSXP));
    ++row_;
  }

  // typeof() of a value, made once per type.
  SEXP type_name(SEXPTYPE type) {
    if (type >= kTypes) return Rf_mkChar(Rf_type2char(type));
    SEXP& name = type_names_[type];
    if (name == nullptr) name = keep(Rf_mkChar(Rf_type2char(type)));
    return name;
  }

  SEXP column(SEXPTYPE type) { return keep(Rf_allocVector(type, n_)); }
  SEXP keep(SEXP x) {
    kept_.push_back(x);
    return x;
  }

  const Walk& walk_;
  R_xlen_t n_;
  R_xlen_t row_ = 0;
  Rcpp::List kept_;
  SEXP kind_, depth_, path_, name_, tag_, vr_, value_, object_, type_;
  SEXP element_kind_, item_kind_;
  static constexpr int kTypes = 32;  // SEXPTYPE codes are below this
  std::array<SEXP, kTypes> type_names_{};
  std::vector<double> todo_;
};

}  // namespace

// The first `limit` rows of `dataset` in file order (see R/tree.R,
// walk_elements()): each sequence's items (with a row each when `items`)
// and their elements right after the sequence, down to `max_depth`.
// [[Rcpp::export(rng = false)]]
Rcpp::List tree_rows(SEXP dataset, double limit, bool items, double max_depth) {
  const Walk walk{limit, items, max_depth};
  if (TYPEOF(dataset) != VECSXP) Rcpp::stop("`dataset` must be a list of elements");
  const R_xlen_t n = count_rows(dataset, 0, walk, 0);
  RowWriter writer(n, walk);
  writer.write(dataset, 0, "");
  return writer.result();
}

// Consecutive runs of `sizes` (each at least 1) of the strings `x` (ASCII,
// UTF-8 or "bytes", as enc2utf8() leaves them), joined with backslashes.
// [[Rcpp::export(rng = false)]]
Rcpp::CharacterVector join_runs(Rcpp::CharacterVector x, Rcpp::IntegerVector sizes) {
  Rcpp::CharacterVector out(sizes.size());
  R_xlen_t at = 0;
  for (R_xlen_t k = 0; k < sizes.size(); ++k) {
    if (sizes[k] < 1 || at + sizes[k] > x.size()) Rcpp::stop("`sizes` must cut `x` into runs of at least one");
    SEXP text = joined_strings(x, at, sizes[k]);
    if (text == nullptr) Rcpp::stop("Values to join must be ASCII, UTF-8 or bytes");
    out[k] = text;
    at += sizes[k];
  }
  return out;
}
