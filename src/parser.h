// What the parser offers other routines of the package: the header parse of
// a file scan and the test of how a file begins.
#ifndef QUARNEL_PARSER_H
#define QUARNEL_PARSER_H

#include <Rcpp.h>

#include <cstdint>
#include <vector>

namespace quarnel {

// An element as the parser makes it: list(group, element, vr, value), a
// `dicom_element`; the routines that walk parsed data sets index it so.
constexpr R_xlen_t kGroupField = 0;
constexpr R_xlen_t kElementField = 1;
constexpr R_xlen_t kVrField = 2;
constexpr R_xlen_t kValueField = 3;
constexpr R_xlen_t kElementFields = 4;

// The tag of a parsed element, group in the high 16 bits.
inline uint32_t element_tag(SEXP element) {
  return (static_cast<uint32_t>(INTEGER(VECTOR_ELT(element, kGroupField))[0]) << 16) |
         static_cast<uint32_t>(INTEGER(VECTOR_ELT(element, kElementField))[0]);
}

// The value of the first element with `tag` in a parsed data set (a list of
// dicom_element), or NULL.
inline SEXP element_value(SEXP dataset, uint32_t tag) {
  for (R_xlen_t i = 0; i < Rf_xlength(dataset); ++i) {
    SEXP element = VECTOR_ELT(dataset, i);
    if (element_tag(element) == tag) return VECTOR_ELT(element, kValueField);
  }
  return R_NilValue;
}

struct HeaderScan {
  // The parse result as read_dicom(stop_at_pixel_data = TRUE) parses a
  // header, except that the top-level data set holds only the wanted
  // elements; an empty list when the parse is not complete.
  Rcpp::List parsed;
  // FALSE when `partial` bytes ended before the header did: read more of
  // the file and scan again.
  bool complete;
  // TRUE when some text value of the header holds bytes that a conversion
  // to UTF-8 could change.
  bool non_ascii_text;
  // TRUE when a sequence item has a Specific Character Set of its own.
  bool nested_charset;
};

// The header in the `n` bytes at `bytes`, all of the file or, when
// `partial`, its start. `wanted` holds tags in increasing order. Parse
// errors are thrown as Rcpp exceptions.
HeaderScan scan_header(const std::uint8_t* bytes, std::uint64_t n, bool partial,
                       const std::vector<std::uint32_t>& wanted);

// How a file of `size` bytes whose first `n` bytes are `head` begins: 0 not
// like DICOM, 1 preamble and "DICM", 2 bare "DICM", 3 a bare data set read
// without force, 4 a data set read only with force.
int start_kind_of(const std::uint8_t* head, std::uint64_t n, std::uint64_t size);

}  // namespace quarnel

#endif
