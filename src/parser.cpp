// The DICOM data set parser: byte cursor, value decoding by VR, the data set
// and sequence readers, encapsulated pixel data, file framing with the
// transfer syntax (deflated data sets included) and raw DEFLATE output.
//
// Element encodings follow PS3.5 §7.1 (data elements), §7.5 (sequences and
// items), §A.4 (encapsulated pixel data) and PS3.10 §7.1 (file meta
// information); value representations follow PS3.5 §6.2.
#include <Rcpp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "dictionary.h"
#include "parser.h"
#include "tags.h"

using namespace quarnel;

namespace {

using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

constexpr uint64_t unbounded = UINT64_MAX;
constexpr uint64_t longest_element_header = 12;

constexpr uint32_t specific_character_set_tag = 0x00080005u;
constexpr uint32_t pixel_representation_tag = 0x00280103u;
constexpr uint32_t transfer_syntax_tag = 0x00020010u;

// Sequences nested deeper than this stop the parse. Real files stay below
// ten levels; the limit keeps hostile input from exhausting the C stack.
constexpr int max_sequence_depth = 256;

// Values at least this large are allocated under R's unwind protection, so
// that an allocation failure unwinds the C++ frames instead of jumping over
// them. Below it the protection would cost more than the copy it guards.
constexpr R_xlen_t protected_allocation_bytes = 1 << 16;

// zlib counts input and output in 32-bit units; larger buffers are handed
// over in pieces of this size.
constexpr uint64_t zlib_piece = uint64_t(1) << 30;

// A tag as eight upper-case hexadecimal digits, group first ("%08X").
void format_tag(uint32_t tag, char out[8]) {
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i, tag >>= 4) out[i] = digits[tag & 0xFu];
}

std::string tag_text(uint32_t tag) {
  char buffer[8];
  format_tag(tag, buffer);
  return std::string(buffer, 8);
}

// ---------------------------------------------------------------------------
// Value representations (PS3.5 §6.2, Table 6.2-1)

enum class ValueKind : uint8_t {
  text_spaces_trimmed,  // AE: spaces trimmed from both ends of every item
  text_whole_trimmed,   // trailing NUL/space trimmed from the whole value
  text_items_trimmed,   // trailing NUL/space trimmed from every item
  text_single,          // one text, backslash not a separator
  integer_string,       // IS
  decimal_string,       // DS
  u16, s16, u32, s32, u64, s64, f32, f64,
  attribute_tag,        // AT
  bytes                 // OB, OW, UN ...: raw, never swapped
};

struct VrInfo {
  char code[3];
  bool long_length;  // explicit header with reserved bytes and a 32-bit length
  ValueKind kind;
};

// The 34 codes in the order the explicit-VR probe searches them; the one
// place that maps a VR to its header form and its decoding.
enum Vr : uint8_t {
  AE, AS, AT, CS, DA, DS, DT, FL, FD, IS, LO, LT, OB, OD, OF, OL, OV, OW,
  PN, SH, SL, SQ, SS, ST, SV, TM, UC, UI, UL, UN, UR, US, UT, UV, vr_count
};

constexpr VrInfo vr_table[vr_count] = {
    {"AE", false, ValueKind::text_spaces_trimmed},
    {"AS", false, ValueKind::text_whole_trimmed},
    {"AT", false, ValueKind::attribute_tag},
    {"CS", false, ValueKind::text_whole_trimmed},
    {"DA", false, ValueKind::text_whole_trimmed},
    {"DS", false, ValueKind::decimal_string},
    {"DT", false, ValueKind::text_whole_trimmed},
    {"FL", false, ValueKind::f32},
    {"FD", false, ValueKind::f64},
    {"IS", false, ValueKind::integer_string},
    {"LO", false, ValueKind::text_items_trimmed},
    {"LT", false, ValueKind::text_single},
    {"OB", true, ValueKind::bytes},
    {"OD", true, ValueKind::bytes},
    {"OF", true, ValueKind::bytes},
    {"OL", true, ValueKind::bytes},
    {"OV", true, ValueKind::bytes},
    {"OW", true, ValueKind::bytes},
    {"PN", false, ValueKind::text_whole_trimmed},
    {"SH", false, ValueKind::text_items_trimmed},
    {"SL", false, ValueKind::s32},
    {"SQ", true, ValueKind::bytes},
    {"SS", false, ValueKind::s16},
    {"ST", false, ValueKind::text_single},
    {"SV", true, ValueKind::s64},
    {"TM", false, ValueKind::text_whole_trimmed},
    {"UC", true, ValueKind::text_items_trimmed},
    {"UI", false, ValueKind::text_whole_trimmed},
    {"UL", false, ValueKind::u32},
    {"UN", true, ValueKind::bytes},
    {"UR", true, ValueKind::text_single},
    {"US", false, ValueKind::u16},
    {"UT", true, ValueKind::text_single},
    {"UV", true, ValueKind::u64},
};

constexpr int no_vr = -1;

// Two upper-case letters -> index into vr_table, or no_vr.
class VrCodeTable {
 public:
  VrCodeTable() {
    slots_.fill(no_vr);
    for (int v = 0; v < vr_count; ++v) {
      slots_[slot(vr_table[v].code[0], vr_table[v].code[1])] = v;
    }
  }
  int find(uint8_t a, uint8_t b) const {
    if (!is_upper(a) || !is_upper(b)) return no_vr;
    return slots_[slot(a, b)];
  }
  static bool is_upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }

 private:
  static int slot(uint8_t a, uint8_t b) { return (a - 'A') * 26 + (b - 'A'); }
  std::array<int, 26 * 26> slots_;
};

const VrCodeTable& vr_codes() {
  static const VrCodeTable table;
  return table;
}

// TRUE when the two bytes at offset + 4 spell a known VR code. The caller
// guarantees offset + 6 <= size.
bool looks_like_explicit_vr(const uint8_t* data, uint64_t offset) {
  return vr_codes().find(data[offset + 4], data[offset + 5]) != no_vr;
}

// Character repertoire in force, from Specific Character Set (0008,0005).
enum CharsetCode : int { Default = 0, Latin1 = 1, Utf8 = 2, Other = 3 };

cetype_t string_encoding(CharsetCode charset) {
  // R leaves all-ASCII strings unmarked whatever encoding is asked for.
  return charset == Utf8 ? CE_UTF8 : CE_LATIN1;
}

// ---------------------------------------------------------------------------
// R objects

SEXP alloc_vector(SEXPTYPE type, R_xlen_t n, std::size_t width) {
  if (n < protected_allocation_bytes / static_cast<R_xlen_t>(width)) {
    return Rf_allocVector(type, n);
  }
  return Rcpp::unwindProtect([&] { return Rf_allocVector(type, n); });
}

SEXP raw_copy(const uint8_t* bytes, uint64_t n) {
  SEXP out = alloc_vector(RAWSXP, static_cast<R_xlen_t>(n), 1);
  if (n > 0) std::memcpy(RAW(out), bytes, n);
  return out;
}

SEXP make_char(std::string_view text, cetype_t encoding) {
  if (text.size() < static_cast<std::size_t>(protected_allocation_bytes)) {
    return Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), encoding);
  }
  return Rcpp::unwindProtect([&] {
    return Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), encoding);
  });
}

SEXP string_vector(const char* const* texts, int n) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(out, i, Rf_mkChar(texts[i]));
  UNPROTECT(1);
  return out;
}

// Finished children (elements, items) wait here, protected, until their
// parent knows how many it has and copies them into a list of exact length.
class ObjectStack {
 public:
  ObjectStack() : store_(16) {}

  R_xlen_t size() const { return top_; }

  void push(SEXP x, uint32_t tag = 0) {
    if (top_ == Rf_xlength(store_)) grow();
    SET_VECTOR_ELT(store_, top_++, x);
    tags_.push_back(tag);
  }

  // A new list of the objects pushed since `base`, which are then popped.
  SEXP pop_list(R_xlen_t base) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, top_ - base));
    for (R_xlen_t i = base; i < top_; ++i) {
      SET_VECTOR_ELT(list, i - base, VECTOR_ELT(store_, i));
    }
    UNPROTECT(1);
    return list;
  }

  uint32_t tag(R_xlen_t i) const { return tags_[i]; }

  void pop_to(R_xlen_t base) {
    top_ = base;
    tags_.resize(base);
  }

 private:
  void grow() {
    Rcpp::List bigger(2 * Rf_xlength(store_));
    for (R_xlen_t i = 0; i < top_; ++i) SET_VECTOR_ELT(bigger, i, VECTOR_ELT(store_, i));
    store_ = bigger;
  }
  Rcpp::List store_;
  R_xlen_t top_ = 0;
  std::vector<uint32_t> tags_;
};

// A direct-mapped cache from small integer keys to R objects, made on a
// miss and kept protected in `keep` for the rest of the parse.
template <int Bits>
class ObjectCache {
 public:
  template <class Make>
  SEXP get(uint32_t key, ObjectStack& keep, Make make) {
    Slot& slot = slots_[(key * 2654435761u) >> (32 - Bits)];
    if (slot.object != nullptr && slot.key == key) return slot.object;
    SEXP x = make(key);
    keep.push(x);
    slot = {key, x};
    return x;
  }

 private:
  struct Slot {
    uint32_t key;
    SEXP object;
  };
  std::array<Slot, (1u << Bits)> slots_{};
};

SEXP not_mutable(SEXP x) {
  MARK_NOT_MUTABLE(x);
  return x;
}

// The R objects every element, data set and sequence of one parse shares:
// attribute vectors, VR strings, tag names and the small integers of group
// and element numbers. Shared vectors are marked not mutable, so R copies
// them before any change made from R code.
class SharedObjects {
 public:
  SharedObjects() {
    static const char* const element_fields[] = {"group", "element", "vr", "value"};
    static const char* const encapsulated_fields[] = {"offsets", "fragments"};
    encapsulated_names = keep(string_vector(encapsulated_fields, 2));
    dataset_class = keep(Rf_mkString("dicom_dataset"));
    sequence_class = keep(Rf_mkString("dicom_sequence"));
    encapsulated_class = keep(Rf_mkString("dicom_encapsulated"));
    SEXP names = keep(string_vector(element_fields, kElementFields));
    SEXP klass = keep(Rf_mkString("dicom_element"));
    element_ = keep(Rf_allocVector(VECSXP, kElementFields));
    Rf_setAttrib(element_, R_NamesSymbol, names);
    Rf_setAttrib(element_, R_ClassSymbol, klass);
    undefined_element_ = keep(Rf_allocVector(VECSXP, kElementFields));
    Rf_setAttrib(undefined_element_, R_NamesSymbol, names);
    Rf_setAttrib(undefined_element_, undefined_length_symbol, Rf_ScalarLogical(TRUE));
    Rf_setAttrib(undefined_element_, R_ClassSymbol, klass);
  }

  // A new dicom_element. Copying a template shares its attribute vectors
  // and costs far less than setting the attributes one by one.
  SEXP element(uint32_t tag, int vr, SEXP value, bool undefined) {
    PROTECT(value);
    SEXP el = PROTECT(Rf_shallow_duplicate(undefined ? undefined_element_ : element_));
    SET_VECTOR_ELT(el, kGroupField, small_integer(tag >> 16));
    SET_VECTOR_ELT(el, kElementField, small_integer(tag & 0xFFFFu));
    SET_VECTOR_ELT(el, kVrField, vr_strings_.get(vr, keep_, [](uint32_t v) {
      return not_mutable(Rf_mkString(vr_table[v].code));
    }));
    SET_VECTOR_ELT(el, kValueField, value);
    UNPROTECT(2);
    return el;
  }

  SEXP tag_name(uint32_t tag) {
    return tag_names_.get(tag, keep_, [](uint32_t t) {
      char text[8];
      format_tag(t, text);
      return Rf_mkCharLenCE(text, 8, CE_NATIVE);
    });
  }

  SEXP encapsulated_names, dataset_class, sequence_class, encapsulated_class;
  SEXP undefined_length_symbol = Rf_install("undefined_length");

 private:
  SEXP small_integer(uint32_t value) {
    return integers_.get(value, keep_, [](uint32_t v) {
      return not_mutable(Rf_ScalarInteger(static_cast<int>(v)));
    });
  }
  SEXP keep(SEXP x) {
    keep_.push(x);
    return not_mutable(x);
  }

  ObjectStack keep_;
  SEXP element_, undefined_element_;
  ObjectCache<6> vr_strings_;
  ObjectCache<8> tag_names_;
  ObjectCache<8> integers_;
};

// ---------------------------------------------------------------------------
// Byte cursor

using WarningList = std::vector<std::string>;

uint16_t load_u16(const uint8_t* p, bool little_endian) {
  return static_cast<uint16_t>(read_unsigned(p, 2, little_endian));
}

uint32_t load_u32(const uint8_t* p, bool little_endian) {
  return static_cast<uint32_t>(read_unsigned(p, 4, little_endian));
}

// Where the top-level Pixel Data element lies, when a header read located it
// instead of reading its value.
struct PixelLocation {
  bool found = false;
  uint64_t element_offset = 0;
  uint64_t value_offset = 0;
  uint32_t length = 0;
  int vr = 0;
  bool placed = false;  // put in place as a deferred record by the parser itself
};

struct ByteCursor {
  const uint8_t* data;
  uint64_t size;
  bool little_endian;
  bool implicit_vr;
  bool encapsulated;
  bool stop_at_pixel_data;
  int32_t pixel_representation;
  WarningList warnings;
  // Header reads: the top-level Pixel Data is located and not read, and a
  // `partial` buffer holds only the start of the file, so it may end inside
  // an element header.
  bool locate_pixel_data = false;
  bool partial = false;
  PixelLocation pixel;
  // With an origin (R/read.R: where a file or raw vector of `stream_size`
  // bytes lies), a located value whose surroundings are all in the buffer
  // is put in place as a `dicom_deferred` record of that origin, and the
  // parse goes on after it.
  SEXP deferred_origin = R_NilValue;
  uint64_t stream_size = 0;
  // Header scans: only the top-level elements in `wanted` (sorted) get R
  // values; the others are walked for their problems alone, with
  // `skip_values` set while inside one. `non_ascii_text` records text bytes
  // that a conversion to UTF-8 could change (80H and above, ESC).
  const std::vector<uint32_t>* wanted = nullptr;
  bool skip_values = false;
  bool non_ascii_text = false;
  bool nested_charset = false;  // a sequence item has its own (0008,0005)

  ByteCursor(const uint8_t* bytes, uint64_t n, bool stop)
      : data(bytes), size(n), little_endian(true), implicit_vr(false),
        encapsulated(false), stop_at_pixel_data(stop), pixel_representation(-1) {}

  uint16_t read_u16(uint64_t offset) const {
    require(offset, 2);
    return load_u16(data + offset, little_endian);
  }
  uint32_t read_u32(uint64_t offset) const {
    require(offset, 4);
    return load_u32(data + offset, little_endian);
  }
  uint32_t read_tag(uint64_t offset) const {
    return (uint32_t(read_u16(offset)) << 16) | read_u16(offset + 2);
  }
  std::string_view text(uint64_t offset, uint64_t length) const {
    return std::string_view(reinterpret_cast<const char*>(data + offset), length);
  }

  void require(uint64_t offset, uint64_t width) const {
    if (offset > size || size - offset < width) {
      Rcpp::stop("Unexpected end of file at byte %llu",
                 static_cast<unsigned long long>(offset));
    }
  }
};

// ---------------------------------------------------------------------------
// Value decoding

using Items = std::vector<std::string_view>;

bool is_nul_or_space(char c) { return c == '\0' || c == ' '; }

std::string_view trim_trailing_nul_space(std::string_view s) {
  while (!s.empty() && is_nul_or_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_nul_space(std::string_view s) {
  while (!s.empty() && is_nul_or_space(s.front())) s.remove_prefix(1);
  return trim_trailing_nul_space(s);
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The pieces between backslashes (5CH); always at least one.
void split_values(std::string_view text, Items& items) {
  items.clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t cut = text.find('\\', start);
    if (cut == std::string_view::npos) {
      items.push_back(text.substr(start));
      return;
    }
    items.push_back(text.substr(start, cut - start));
    start = cut + 1;
  }
}

// Why a text cannot become an R string (R strings hold no NUL byte and at
// most INT_MAX bytes), or nullptr when it can.
const char* unfit_for_r_string(std::string_view s) {
  if (s.size() > static_cast<std::size_t>(INT_MAX)) return "is too long for an R string";
  if (std::memchr(s.data(), '\0', s.size()) != nullptr) return "holds a NUL byte";
  return nullptr;
}

// Plain decimals ("-12.5", "0.488281", "40") of at most 15 significant
// digits and 22 decimals: the digits and the power of ten are then exact
// doubles, so one division gives the correctly rounded value, which is what
// strtod gives. Anything else is left to strtod.
bool parse_plain_decimal(std::string_view s, double* out) {
  static const double powers_of_ten[] = {
      1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t mantissa = 0;
  int digits = 0, significant = 0, decimals = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    ++digits;
    if (mantissa != 0 || c != '0') ++significant;
    if (significant > 15) return false;
    mantissa = mantissa * 10 + uint64_t(c - '0');
    if (point) ++decimals;
  }
  if (digits == 0 || decimals > 22) return false;
  const double magnitude = static_cast<double>(mantissa) / powers_of_ten[decimals];
  *out = negative ? -magnitude : magnitude;
  return true;
}

// Decimal conversion as strtod does it in the C locale (R keeps LC_NUMERIC
// at "C"), accepting only a conversion that uses the whole text.
bool parse_number(std::string_view s, double* out) {
  if (parse_plain_decimal(s, out)) return true;
  char small[64];
  std::string large;
  const char* text;
  if (s.size() < sizeof small) {
    std::memcpy(small, s.data(), s.size());
    small[s.size()] = '\0';
    text = small;
  } else {
    large.assign(s);
    text = large.c_str();
  }
  char* stop = nullptr;
  *out = std::strtod(text, &stop);
  return stop != text && stop == text + s.size();
}

class ValueDecoder {
 public:
  ValueDecoder(ByteCursor& cursor) : c_(cursor) {}

  // The R value of `length` bytes at `offset` read as `vr`; the caller
  // guarantees offset + length <= size.
  SEXP decode_value(int vr, uint64_t offset, uint64_t length, CharsetCode charset,
                    uint32_t tag) {
    if (length == 0) return R_NilValue;
    const std::string_view value = c_.text(offset, length);
    const ValueKind kind = vr_table[vr].kind;
    if (is_text_kind(kind)) {
      if (!c_.non_ascii_text) c_.non_ascii_text = has_non_ascii(value);
    } else if (c_.skip_values) {
      return R_NilValue;  // binary values raise no problems
    }
    switch (kind) {
      case ValueKind::text_spaces_trimmed:
        split_values(value, items_);
        for (auto& item : items_) item = trim_spaces(item);
        return strings(charset, value, tag);
      case ValueKind::text_whole_trimmed:
        split_values(trim_trailing_nul_space(value), items_);
        return strings(charset, value, tag);
      case ValueKind::text_items_trimmed:
        split_values(value, items_);
        for (auto& item : items_) item = trim_trailing_nul_space(item);
        return strings(charset, value, tag);
      case ValueKind::text_single:
        items_.assign(1, trim_trailing_nul_space(value));
        return strings(charset, value, tag);
      case ValueKind::integer_string:
      case ValueKind::decimal_string:
        return numeric_string(vr, value, charset, tag);
      case ValueKind::u16:
      case ValueKind::s16:
      case ValueKind::s32:
        return small_integers(vr, offset, length);
      case ValueKind::u32:
        return unsigned_32(offset, length);
      case ValueKind::u64:
      case ValueKind::s64:
      case ValueKind::f32:
      case ValueKind::f64:
        return wide_numbers(vr_table[vr].kind, offset, length);
      case ValueKind::attribute_tag:
        return attribute_tags(offset, length);
      case ValueKind::bytes:
        break;
    }
    return raw_copy(c_.data + offset, length);
  }

 private:
  static bool is_text_kind(ValueKind kind) {
    switch (kind) {
      case ValueKind::text_spaces_trimmed:
      case ValueKind::text_whole_trimmed:
      case ValueKind::text_items_trimmed:
      case ValueKind::text_single:
      case ValueKind::integer_string:
      case ValueKind::decimal_string:
        return true;
      default:
        return false;
    }
  }

  static bool has_non_ascii(std::string_view text) {
    constexpr unsigned char escape = 0x1B, first_non_ascii = 0x80;
    for (const char ch : text) {
      const unsigned char byte = static_cast<unsigned char>(ch);
      if (byte >= first_non_ascii || byte == escape) return true;
    }
    return false;
  }

  // A character vector of items_, or, when an item cannot be an R string,
  // the stored bytes with a warning, so nothing of the value is lost.
  SEXP strings(CharsetCode charset, std::string_view stored, uint32_t tag) {
    if (const char* why = unfit_item()) return kept_as_raw(stored, tag, why);
    if (c_.skip_values) return R_NilValue;
    const cetype_t encoding = string_encoding(charset);
    const R_xlen_t n = static_cast<R_xlen_t>(items_.size());
    SEXP out = PROTECT(alloc_vector(STRSXP, n, sizeof(SEXP)));
    for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(out, i, make_char(items_[i], encoding));
    UNPROTECT(1);
    return out;
  }

  const char* unfit_item() const {
    for (std::string_view item : items_) {
      if (const char* why = unfit_for_r_string(item)) return why;
    }
    return nullptr;
  }

  SEXP kept_as_raw(std::string_view stored, uint32_t tag, const char* why) {
    c_.warnings.push_back("Value of tag " + tag_text(tag) + " " + why + "; kept as raw");
    if (c_.skip_values) return R_NilValue;
    return raw_copy(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
  }

  // IS and DS: numbers when every item converts, otherwise the text.
  SEXP numeric_string(int vr, std::string_view value, CharsetCode charset, uint32_t tag) {
    const std::string_view trimmed = trim_nul_space(value);
    if (trimmed.empty()) return R_NilValue;
    split_values(trimmed, items_);
    numbers_.assign(items_.size(), NA_REAL);
    bool all_int = true;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const std::string_view item = trim_spaces(items_[i]);
      if (item.empty()) continue;
      double x;
      if (!parse_number(item, &x)) return invalid_numeric_string(vr, value, trimmed, charset, tag);
      numbers_[i] = x;
      if (vr == IS && (x != std::floor(x) || std::fabs(x) > 2147483647.0)) all_int = false;
    }
    if (c_.skip_values) return R_NilValue;
    const R_xlen_t n = static_cast<R_xlen_t>(numbers_.size());
    if (vr == IS && all_int) {
      SEXP out = alloc_vector(INTSXP, n, sizeof(int));
      int* ints = INTEGER(out);
      for (R_xlen_t i = 0; i < n; ++i) {
        ints[i] = ISNAN(numbers_[i]) ? NA_INTEGER : static_cast<int>(numbers_[i]);
      }
      return out;
    }
    SEXP out = alloc_vector(REALSXP, n, sizeof(double));
    std::copy(numbers_.begin(), numbers_.end(), REAL(out));
    return out;
  }

  // The warning quotes the value, so a value that cannot be an R string
  // goes straight to raw.
  SEXP invalid_numeric_string(int vr, std::string_view stored, std::string_view trimmed,
                              CharsetCode charset, uint32_t tag) {
    if (const char* why = unfit_item()) return kept_as_raw(stored, tag, why);
    c_.warnings.push_back(std::string("Invalid ") + vr_table[vr].code + " value '" +
                          std::string(trimmed) + "' kept as character");
    return strings(charset, stored, tag);
  }

  SEXP small_integers(int vr, uint64_t offset, uint64_t length) {
    const int width = vr == SL ? 4 : 2;
    const R_xlen_t n = static_cast<R_xlen_t>(length / width);
    SEXP out = alloc_vector(INTSXP, n, sizeof(int));
    int* values = INTEGER(out);
    for (R_xlen_t i = 0; i < n; ++i) {
      const uint64_t at = offset + uint64_t(i) * width;
      if (vr == US) {
        values[i] = c_.read_u16(at);
      } else if (vr == SS) {
        values[i] = static_cast<int16_t>(c_.read_u16(at));
      } else {
        values[i] = static_cast<int32_t>(c_.read_u32(at));
      }
    }
    return out;
  }

  SEXP unsigned_32(uint64_t offset, uint64_t length) {
    const R_xlen_t n = static_cast<R_xlen_t>(length / 4);
    SEXP out = alloc_vector(REALSXP, n, sizeof(double));
    double* values = REAL(out);
    for (R_xlen_t i = 0; i < n; ++i) values[i] = c_.read_u32(offset + 4 * uint64_t(i));
    return out;
  }

  SEXP wide_numbers(ValueKind kind, uint64_t offset, uint64_t length) {
    const int width = kind == ValueKind::f32 ? 4 : 8;
    const R_xlen_t n = static_cast<R_xlen_t>(length / width);
    SEXP out = alloc_vector(REALSXP, n, sizeof(double));
    double* values = REAL(out);
    const uint8_t* bytes = c_.data + offset;
    for (R_xlen_t i = 0; i < n; ++i) {
      const uint64_t bits = read_unsigned(bytes + i * width, width, c_.little_endian);
      switch (kind) {
        case ValueKind::u64: values[i] = static_cast<double>(bits); break;
        case ValueKind::s64: values[i] = static_cast<double>(static_cast<int64_t>(bits)); break;
        case ValueKind::f32: {
          float f;
          const uint32_t narrow = static_cast<uint32_t>(bits);
          std::memcpy(&f, &narrow, 4);
          values[i] = f;
          break;
        }
        default: std::memcpy(&values[i], &bits, 8); break;
      }
    }
    return out;
  }

  SEXP attribute_tags(uint64_t offset, uint64_t length) {
    const R_xlen_t n = static_cast<R_xlen_t>(length / 4);
    SEXP out = PROTECT(alloc_vector(STRSXP, n, sizeof(SEXP)));
    for (R_xlen_t i = 0; i < n; ++i) {
      const uint64_t unit = offset + 4 * uint64_t(i);
      const uint32_t group = c_.read_u16(unit);
      const uint32_t element = c_.read_u16(unit + 2);
      char text[8];
      format_tag((group << 16) | element, text);
      SET_STRING_ELT(out, i, Rf_mkCharLenCE(text, 8, CE_NATIVE));
    }
    UNPROTECT(1);
    return out;
  }

  ByteCursor& c_;
  Items items_;
  std::vector<double> numbers_;
};

// The warning for `subject` reaching past `limit`: the end of the stream,
// or the end of the defined-length sequence or item that holds it.
std::string runs_past(const std::string& subject, const ByteCursor& c, uint64_t limit,
                      bool truncated) {
  return subject + " runs past " +
         (limit == c.size ? "end of file" : "the end of the sequence or item holding it") +
         (truncated ? "; truncated" : "");
}

// ---------------------------------------------------------------------------
// Encapsulated pixel data (PS3.5 §A.4): Basic Offset Table, then fragments.

// Items are walked up to `limit`, the end of the stream or of the
// defined-length item holding the Pixel Data: `table(position, length)` is
// called for the Basic Offset Table, `fragment(position, length)` for each
// fragment, and `position` is left after the last item read.
template <typename Table, typename Fragment>
void walk_encapsulated(ByteCursor& c, uint64_t& position, uint64_t limit, Table table,
                       Fragment fragment) {
  bool first = true;
  bool ended = false;  // by its delimiter, a malformed item or a cut fragment
  while (limit >= position + 8) {
    const uint32_t tag = c.read_tag(position);
    uint64_t length = c.read_u32(position + 4);
    position += 8;
    ended = true;
    if (tag == sequence_delimitation_tag) break;
    if (tag != item_tag || length == undefined_length) {
      c.warnings.push_back("Malformed encapsulated pixel data at tag " + tag_text(tag));
      break;
    }
    ended = false;
    if (position + length > limit) {
      c.warnings.push_back(runs_past("Pixel data fragment", c, limit, true));
      length = limit - position;
      ended = true;  // the cut is the problem named
    }
    if (first) {
      table(position, length);
    } else {
      fragment(position, length);
    }
    position += length;
    first = false;
  }
  if (!ended) {
    c.warnings.push_back("Encapsulated pixel data ends without its Sequence Delimitation Item; "
                         "frames after the last fragment read may be missing");
  }
}

// The Basic Offset Table's entries, as doubles.
SEXP offset_table(const ByteCursor& c, uint64_t position, uint64_t length) {
  const R_xlen_t n = static_cast<R_xlen_t>(length / 4);
  SEXP offsets = alloc_vector(REALSXP, n, sizeof(double));
  for (R_xlen_t i = 0; i < n; ++i) REAL(offsets)[i] = c.read_u32(position + 4 * uint64_t(i));
  return offsets;
}

SEXP read_encapsulated(ByteCursor& c, uint64_t& position, uint64_t limit, SharedObjects& shared) {
  SEXP object = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(object, 0, Rf_allocVector(REALSXP, 0));
  ObjectStack fragments;
  walk_encapsulated(
      c, position, limit,
      [&](uint64_t at, uint64_t length) { SET_VECTOR_ELT(object, 0, offset_table(c, at, length)); },
      [&](uint64_t at, uint64_t length) { fragments.push(raw_copy(c.data + at, length)); });
  SET_VECTOR_ELT(object, 1, fragments.pop_list(0));
  Rf_setAttrib(object, R_NamesSymbol, shared.encapsulated_names);
  Rf_setAttrib(object, R_ClassSymbol, shared.encapsulated_class);
  UNPROTECT(1);
  return object;
}

// A `dicom_deferred` record (R/read.R): a list of the origin and the fields
// `names`, which the caller fills from slot 1 on.
SEXP new_deferred(SEXP origin, std::initializer_list<const char*> names) {
  const R_xlen_t n = static_cast<R_xlen_t>(names.size()) + 1;
  SEXP record = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP field_names = PROTECT(Rf_allocVector(STRSXP, n));
  SET_VECTOR_ELT(record, 0, origin);
  SET_STRING_ELT(field_names, 0, Rf_mkChar("origin"));
  R_xlen_t i = 1;
  for (const char* name : names) SET_STRING_ELT(field_names, i++, Rf_mkChar(name));
  Rf_setAttrib(record, R_NamesSymbol, field_names);
  Rf_setAttrib(record, R_ClassSymbol, Rf_mkString("dicom_deferred"));
  UNPROTECT(2);
  return record;
}

SEXP deferred_native(SEXP origin, uint64_t offset, uint64_t length) {
  SEXP record = PROTECT(new_deferred(origin, {"offset", "length"}));
  SET_VECTOR_ELT(record, 1, Rf_ScalarReal(static_cast<double>(offset)));
  SET_VECTOR_ELT(record, 2, Rf_ScalarReal(static_cast<double>(length)));
  UNPROTECT(1);
  return record;
}

// Encapsulated pixel data located, not read: the Basic Offset Table and the
// byte ranges of the fragments.
SEXP deferred_fragments(ByteCursor& c, uint64_t& position, uint64_t limit) {
  SEXP record = PROTECT(new_deferred(c.deferred_origin, {"offsets", "starts", "lengths"}));
  SET_VECTOR_ELT(record, 1, Rf_allocVector(REALSXP, 0));
  std::vector<double> starts, lengths;
  walk_encapsulated(
      c, position, limit,
      [&](uint64_t at, uint64_t length) { SET_VECTOR_ELT(record, 1, offset_table(c, at, length)); },
      [&](uint64_t at, uint64_t length) {
        starts.push_back(static_cast<double>(at));
        lengths.push_back(static_cast<double>(length));
      });
  SET_VECTOR_ELT(record, 2, Rcpp::wrap(starts));
  SET_VECTOR_ELT(record, 3, Rcpp::wrap(lengths));
  UNPROTECT(1);
  return record;
}

// ---------------------------------------------------------------------------
// Data set and sequence reader (PS3.5 §7.1, §7.5)

struct ElementHeader {
  int vr;
  uint32_t length;
  uint64_t value_offset;
};

// The VR a dictionary text stands for in this stream: multi-VR entries are
// settled by the transfer syntax (Pixel Data) or by Pixel Representation.
int resolve_vr(const std::string& text, uint32_t tag, const ByteCursor& c,
               bool pixel_data_rule) {
  if (text.size() == 2) {
    const int vr = vr_codes().find(text[0], text[1]);
    return vr == no_vr ? UN : vr;
  }
  if (text.find(" or ") != std::string::npos) {
    if (pixel_data_rule && tag == pixel_data_tag) return c.encapsulated ? OB : OW;
    if (text == "OB or OW") return OW;
    if (text == "US or SS") return c.pixel_representation == 1 ? SS : US;
    return vr_codes().find(text[0], text[1]);
  }
  return UN;  // "NONE": items and delimiters
}

CharsetCode charset_of(SEXP value) {
  CharsetCode charset = Default;
  if (TYPEOF(value) != STRSXP) return charset;
  for (R_xlen_t i = 0; i < Rf_xlength(value); ++i) {
    const std::string_view term = CHAR(STRING_ELT(value, i));
    if (term.empty() || term == "ISO_IR 6" || term == "ISO 2022 IR 6") continue;
    if (term == "ISO_IR 192") return Utf8;
    charset = (term == "ISO_IR 100" || term == "ISO 2022 IR 100") ? Latin1 : Other;
  }
  return charset;
}

// Reads data sets and sequences. Inside a defined-length sequence or item
// nothing is read past its end (`limit_`): element starts, values, items
// and fragments all stop there. A reader that let the content run on and
// then stepped back to the end would read the same bytes again at every
// level, which a file of a few hundred bytes can turn into exponential work.
class DatasetReader {
 public:
  DatasetReader(ByteCursor& cursor, SharedObjects& shared)
      : c_(cursor), shared_(shared), decoder_(cursor), limit_(cursor.size) {}

  SEXP read_dataset(uint64_t& p, uint64_t end, CharsetCode charset, bool meta_only) {
    const R_xlen_t base = stack_.size();
    end = std::min(end, limit_);
    while (p < end) {
      if (limit_ < p + 4) break;
      if (limit_ < p + 8) {
        c_.warnings.push_back("Trailing bytes at end of data set ignored");
        p = limit_;
        break;
      }
      const uint32_t tag = c_.read_tag(p);
      if (meta_only && (tag >> 16) != 0x0002) break;
      if (tag == item_delimitation_tag || tag == sequence_delimitation_tag) {
        p += 8;
        break;
      }
      if ((tag >> 16) == 0xFFFE) {
        const uint32_t length = c_.read_u32(p + 4);
        c_.warnings.push_back("Unexpected item tag in data set skipped");
        p += length == undefined_length ? 8 : 8 + uint64_t(length);
        continue;
      }
      // An explicit header takes up to 12 bytes; the rest of a partial
      // buffer may hold only its start.
      if (c_.partial && c_.size - p < longest_element_header) {
        p = limit_;
        break;
      }
      const uint64_t element_offset = p;
      const ElementHeader header = read_header(p, tag);
      p = header.value_offset;
      if (tag == pixel_data_tag && located_pixel_data(element_offset, header, meta_only)) {
        if (defer_pixel_data(p, header)) continue;
        p = c_.size;
        break;
      }
      if (tag == pixel_data_tag && c_.stop_at_pixel_data) {
        p = c_.size;
        break;
      }
      int vr = header.vr;
      // The two values that steer the reading of others are read even where
      // a scan skips values.
      const bool outer_skip = c_.skip_values;
      const bool kept = !outer_skip && wanted(tag, meta_only);
      c_.skip_values = !kept && tag != specific_character_set_tag && tag != pixel_representation_tag;
      SEXP value = PROTECT(read_value(p, tag, header, charset, &vr));
      c_.skip_values = outer_skip;
      if (tag == specific_character_set_tag) {
        charset = charset_of(value);
        if (depth_ > 0) c_.nested_charset = true;
      }
      if (tag == pixel_representation_tag && TYPEOF(value) == INTSXP && Rf_xlength(value) > 0) {
        c_.pixel_representation = INTEGER(value)[0];
      }
      if (kept) stack_.push(shared_.element(tag, vr, value, header.length == undefined_length), tag);
      UNPROTECT(1);
    }
    return finish_dataset(base);
  }

 private:
  // Whether an element of this data set becomes part of the result: every
  // one, except in a scan, which keeps the file meta information and the
  // wanted elements of the top-level data set.
  bool wanted(uint32_t tag, bool meta_only) const {
    if (c_.wanted == nullptr || meta_only) return true;
    return depth_ == 0 && std::binary_search(c_.wanted->begin(), c_.wanted->end(), tag);
  }

  ElementHeader read_header(uint64_t p, uint32_t tag) {
    if (c_.implicit_vr) return implicit_header(p, tag);
    const uint8_t a = c_.data[p + 4], b = c_.data[p + 5];
    const int vr = vr_codes().find(a, b);
    if (vr != no_vr) {
      if (vr_table[vr].long_length) return {vr, c_.read_u32(p + 8), p + 12};
      return {vr, c_.read_u16(p + 6), p + 8};
    }
    if (VrCodeTable::is_upper(a) && VrCodeTable::is_upper(b)) {
      c_.warnings.push_back(std::string("Unknown VR '") + char(a) + char(b) + "' for tag " +
                            tag_text(tag) + "; value kept as UN");
      return {UN, c_.read_u16(p + 6), p + 8};
    }
    c_.warnings.push_back("Tag " + tag_text(tag) + " has no explicit VR; read as implicit VR");
    return implicit_header(p, tag);
  }

  // Native (OB, OW) and encapsulated Pixel Data of the data set itself, not
  // of an icon image in a sequence, is left where it lies.
  bool located_pixel_data(uint64_t element_offset, const ElementHeader& header, bool meta_only) {
    if (!c_.locate_pixel_data || depth_ != 0 || meta_only) return false;
    if (header.vr != OB && header.vr != OW) return false;
    c_.pixel = {true, element_offset, header.value_offset, header.length, header.vr};
    return true;
  }

  // Puts the located Pixel Data in place as a deferred record and leaves p
  // after its value, when the parse can go on from there: the buffer holds
  // the whole stream, or nothing follows the value. A native value is cut at
  // the end of the stream as read_value() cuts it, and an empty one is NULL.
  bool defer_pixel_data(uint64_t& p, const ElementHeader& header) {
    if (c_.deferred_origin == R_NilValue || c_.stop_at_pixel_data) return false;
    const bool whole = !c_.partial;
    const uint64_t v = header.value_offset;
    const bool undefined = header.length == undefined_length;
    SEXP value = R_NilValue;
    if (undefined) {
      if (!whole) return false;
      value = deferred_fragments(c_, p, limit_);
    } else {
      const uint64_t length = v < c_.stream_size ? std::min<uint64_t>(header.length, c_.stream_size - v) : 0;
      if (!whole && v + length < c_.stream_size) return false;
      if (length < header.length) {
        c_.warnings.push_back(runs_past("Value of tag " + tag_text(pixel_data_tag), c_, limit_, true));
      }
      if (length > 0) value = deferred_native(c_.deferred_origin, v, length);
      p = std::min<uint64_t>(v + length, c_.size);
    }
    stack_.push(shared_.element(pixel_data_tag, header.vr, value, undefined), pixel_data_tag);
    c_.pixel.placed = true;
    return true;
  }

  ElementHeader implicit_header(uint64_t p, uint32_t tag) {
    return {resolve_vr(dict_vr(tag), tag, c_, true), c_.read_u32(p + 4), p + 8};
  }

  // Reads the value that starts at p and leaves p after it; *vr becomes the
  // VR the value was finally read with.
  SEXP read_value(uint64_t& p, uint32_t tag, const ElementHeader& header,
                  CharsetCode charset, int* vr) {
    const uint64_t v = header.value_offset;
    const bool undefined = header.length == undefined_length;
    // What is left of the range for a defined length, without a warning.
    const uint64_t room = v < limit_ ? std::min<uint64_t>(header.length, limit_ - v) : 0;
    if (*vr == SQ) {
      if (undefined) return read_sequence(p, unbounded, charset);
      SEXP value = read_bounded_sequence(p, v + room, charset, false);
      p = v + room;
      return value;
    }
    if (undefined && *vr == UN) {
      // An undefined-length UN is a sequence in implicit VR little endian
      // (PS3.5 §6.2.2), whatever the stream's own encoding.
      *vr = SQ;
      return read_implicit_sequence(p, unbounded, charset);
    }
    if (undefined) return read_encapsulated(c_, p, limit_, shared_);
    if (*vr == UN) {
      const int known = resolve_vr(dict_vr(tag), tag, c_, false);
      if (known != UN) {
        *vr = known;
        p = v + room;
        if (known == SQ) {
          uint64_t q = v;
          return read_bounded_sequence(q, v + room, charset, true);
        }
        return decoder_.decode_value(known, v, room, charset, tag);
      }
    }
    if (room < header.length) {
      c_.warnings.push_back(runs_past("Value of tag " + tag_text(tag), c_, limit_, true));
    }
    p = v + room;
    return decoder_.decode_value(*vr, v, room, charset, tag);
  }

  // A defined-length sequence value ending at `end`, in the stream's
  // encoding or, for a UN value, in implicit VR little endian.
  SEXP read_bounded_sequence(uint64_t& p, uint64_t end, CharsetCode charset, bool implicit_le) {
    const uint64_t outer = limit_;
    limit_ = end;
    SEXP value = implicit_le ? read_implicit_sequence(p, end, charset) : read_sequence(p, end, charset);
    limit_ = outer;
    return value;
  }

  SEXP read_implicit_sequence(uint64_t& p, uint64_t end, CharsetCode charset) {
    const bool little_endian = c_.little_endian, implicit_vr = c_.implicit_vr;
    c_.little_endian = true;
    c_.implicit_vr = true;
    SEXP value = read_sequence(p, end, charset);
    c_.little_endian = little_endian;
    c_.implicit_vr = implicit_vr;
    return value;
  }

  SEXP read_sequence(uint64_t& p, uint64_t end, CharsetCode charset) {
    if (++depth_ > max_sequence_depth) {
      Rcpp::stop("Sequences are nested more than %d levels deep, the limit of this reader",
                 max_sequence_depth);
    }
    const R_xlen_t base = stack_.size();
    end = std::min(end, limit_);
    if (p < end) {
      while (p + 8 <= limit_) {
        const uint32_t tag = c_.read_tag(p);
        const uint32_t length = c_.read_u32(p + 4);
        const uint64_t start = p;
        p += 8;
        if (tag == sequence_delimitation_tag) break;
        if (tag == item_tag) {
          SEXP item = read_item(p, start, length, charset);
          if (!c_.skip_values) stack_.push(item);
        } else {
          c_.warnings.push_back("Expected an item tag in a sequence but found " + tag_text(tag));
          if (length != undefined_length) p += length;
        }
        if (p >= end) break;
      }
    }
    --depth_;
    if (c_.skip_values) return R_NilValue;
    SEXP sequence = PROTECT(stack_.pop_list(base));
    stack_.pop_to(base);
    Rf_setAttrib(sequence, R_ClassSymbol, shared_.sequence_class);
    UNPROTECT(1);
    return sequence;
  }

  // The data set of the item whose header starts at `start`; p is just
  // after the header. Its attribute `undefined_length` says which length
  // form it had, so that a writer can keep it.
  SEXP read_item(uint64_t& p, uint64_t start, uint32_t length, CharsetCode charset) {
    SEXP item = PROTECT(read_item_dataset(p, start, length, charset));
    if (item != R_NilValue) {  // NULL when values are skipped
      Rf_setAttrib(item, shared_.undefined_length_symbol, Rf_ScalarLogical(length == undefined_length));
    }
    UNPROTECT(1);
    return item;
  }

  SEXP read_item_dataset(uint64_t& p, uint64_t start, uint32_t length, CharsetCode charset) {
    if (length == undefined_length) return read_dataset(p, unbounded, charset, false);
    uint64_t item_end = start + 8 + length;
    if (item_end > limit_) {
      c_.warnings.push_back(runs_past("Sequence item", c_, limit_, false));
      item_end = limit_;
    }
    const uint64_t outer = limit_;
    limit_ = item_end;
    SEXP item = read_dataset(p, item_end, charset, false);
    limit_ = outer;
    p = item_end;
    return item;
  }

  SEXP finish_dataset(R_xlen_t base) {
    if (c_.skip_values) return R_NilValue;
    const R_xlen_t n = stack_.size() - base;
    SEXP dataset = PROTECT(stack_.pop_list(base));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
      SET_STRING_ELT(names, i, shared_.tag_name(stack_.tag(base + i)));
    }
    stack_.pop_to(base);
    Rf_setAttrib(dataset, R_NamesSymbol, names);
    Rf_setAttrib(dataset, R_ClassSymbol, shared_.dataset_class);
    UNPROTECT(2);
    return dataset;
  }

  ByteCursor& c_;
  SharedObjects& shared_;
  ValueDecoder decoder_;
  ObjectStack stack_;
  uint64_t limit_;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// zlib

// Owns one z_stream from its init to its end call.
class ZStream {
 public:
  enum class Direction { inflate, deflate };

  explicit ZStream(Direction direction) : direction_(direction) {
    std::memset(&stream_, 0, sizeof stream_);
    const int status =
        direction == Direction::inflate
            ? inflateInit2(&stream_, -15)
            : deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                           Z_DEFAULT_STRATEGY);
    if (status != Z_OK) Rcpp::stop("zlib init failed");
  }
  ~ZStream() {
    if (direction_ == Direction::inflate) {
      inflateEnd(&stream_);
    } else {
      deflateEnd(&stream_);
    }
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  z_stream* get() { return &stream_; }

  // Tops up the input from [*next, end) when zlib has used what it had.
  void feed(const uint8_t*& next, const uint8_t* end) {
    if (stream_.avail_in > 0 || next == end) return;
    const uint64_t piece = std::min<uint64_t>(end - next, zlib_piece);
    stream_.next_in = const_cast<Bytef*>(next);
    stream_.avail_in = static_cast<uInt>(piece);
    next += piece;
  }

 private:
  Direction direction_;
  z_stream stream_;
};

// A growable byte buffer on malloc/realloc: large blocks grow by remapping
// pages instead of copying them, and capacity not yet written costs no
// memory, so inflating gigabytes needs little more than the bytes produced.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { std::free(bytes_); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() const { return bytes_; }
  uint64_t capacity() const { return capacity_; }

  void reserve(uint64_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(bytes_, n);
    if (grown == nullptr) Rcpp::stop("Not enough memory for the inflated data set");
    bytes_ = static_cast<uint8_t*>(grown);
    capacity_ = n;
  }

 private:
  uint8_t* bytes_ = nullptr;
  uint64_t capacity_ = 0;
};

// Raw inflate of the whole input into `out`; returns the number of bytes
// produced. A stream that stops before its end gives what was inflated and
// sets *cut.
uint64_t inflate_all(const uint8_t* input, uint64_t n, ByteBuffer& out, bool* cut) {
  *cut = false;
  // With no input at all inflate can make no progress.
  if (n == 0) Rcpp::stop("Failed to inflate deflated transfer syntax data");
  ZStream z(ZStream::Direction::inflate);
  z_stream* s = z.get();
  const uint8_t* next = input;
  const uint8_t* const end = input + n;
  out.reserve(std::max<uint64_t>(65536, std::min<uint64_t>(4 * n, zlib_piece)));
  uint64_t used = 0;
  for (;;) {
    z.feed(next, end);
    if (used == out.capacity()) out.reserve(2 * out.capacity());
    const uint64_t room = std::min<uint64_t>(out.capacity() - used, zlib_piece);
    s->next_out = out.data() + used;
    s->avail_out = static_cast<uInt>(room);
    const int status = inflate(s, Z_NO_FLUSH);
    used += room - s->avail_out;
    if (status == Z_STREAM_END) break;
    const bool input_spent = s->avail_in == 0 && next == end;
    // Input gone without the end of the stream: everything zlib could
    // produce is out once it leaves output space unused or stalls.
    if (input_spent && (status == Z_BUF_ERROR || (status == Z_OK && s->avail_out > 0))) {
      *cut = true;
      break;
    }
    if (status != Z_OK) Rcpp::stop("Failed to inflate deflated transfer syntax data");
  }
  return used;
}

// ---------------------------------------------------------------------------
// File framing and transfer syntax (PS3.10 §7.1, PS3.5 §10)

struct TransferSyntax {
  bool little_endian;
  bool implicit_vr;
  bool encapsulated;
  bool deflated;
};

TransferSyntax transfer_syntax_of(const std::string& uid) {
  if (uid == "1.2.840.10008.1.2") return {true, true, false, false};
  if (uid == "1.2.840.10008.1.2.1") return {true, false, false, false};
  if (uid == "1.2.840.10008.1.2.2") return {false, false, false, false};
  if (uid == "1.2.840.10008.1.2.1.99") return {true, false, false, true};
  return {true, false, true, false};
}

bool has_dicm_at(const uint8_t* b, uint64_t n, uint64_t offset) {
  return n >= offset + 4 && std::memcmp(b + offset, "DICM", 4) == 0;
}

// How bytes begin (PS3.10 §7.1): a 128-byte preamble and "DICM", a bare
// "DICM", a data set of the groups a bare DICOM data set starts with, some
// other data set (read only when forced), or nothing like DICOM.
enum StartKind : int { not_dicom = 0, preamble_prefix = 1, bare_prefix = 2, standard_dataset = 3,
                       other_dataset = 4 };

constexpr uint64_t preamble_size = 128;
constexpr uint64_t element_header_size = 8;
// Data sets are sorted by tag, so the first element lies below Pixel Data.
constexpr uint16_t highest_first_group = 0x7FE0;

// Whether the first element header reads sensibly in this byte order: a
// group no higher than pixel data, and a VR code (explicit VR) or a length
// that fits in the `size` bytes of the whole file (implicit VR).
bool first_element_plausible(const uint8_t* b, uint64_t size, bool little_endian) {
  const uint16_t group = load_u16(b, little_endian);
  if (group > highest_first_group) return false;
  if (looks_like_explicit_vr(b, 0)) return true;
  const uint32_t length = load_u32(b + 4, little_endian);
  return length == undefined_length || length <= size - element_header_size;
}

// `head` holds the first bytes of a file of `size` bytes (at least 132 of
// them where the file has that many).
StartKind start_kind(const uint8_t* head, uint64_t n, uint64_t size) {
  if (has_dicm_at(head, n, preamble_size)) return preamble_prefix;
  if (has_dicm_at(head, n, 0)) return bare_prefix;
  if (n < element_header_size) return not_dicom;
  if (!first_element_plausible(head, size, true) && !first_element_plausible(head, size, false)) {
    return not_dicom;
  }
  // Group 0002 or 0008 first, in either byte order.
  const uint16_t first = load_u16(head, true);
  return first == 0x0002 || first == 0x0008 || first == 0x0800 ? standard_dataset : other_dataset;
}

// Where the content starts after the "DICM" prefix, if any.
uint64_t content_offset(const uint8_t* b, uint64_t n, bool force) {
  switch (start_kind(b, n, n)) {
    case preamble_prefix: return preamble_size + 4;
    case bare_prefix: return 4;
    case standard_dataset: return 0;
    case other_dataset:
      if (force) return 0;
      Rcpp::stop("File is missing the 'DICM' prefix. Use force = TRUE to read it anyway.");
    case not_dicom: break;
  }
  if (n < element_header_size) Rcpp::stop("File is too small to be DICOM");
  Rcpp::stop("File does not start like DICOM: no 'DICM' prefix and no data element at its start");
}

// The Transfer Syntax UID of the meta group (its first string), or "".
SEXP transfer_syntax_uid(SEXP meta) {
  SEXP value = element_value(meta, transfer_syntax_tag);
  if (TYPEOF(value) == STRSXP && Rf_xlength(value) > 0) return STRING_ELT(value, 0);
  return Rf_mkChar("");
}

void probe_vr_mode(ByteCursor& c, uint64_t o) {
  if (o + 6 > c.size) return;
  const bool explicit_vr = looks_like_explicit_vr(c.data, o);
  if (c.implicit_vr && explicit_vr) {
    c.warnings.push_back("Expected implicit VR, but found explicit VR - using explicit VR for reading");
    c.implicit_vr = false;
  } else if (!c.implicit_vr && !explicit_vr) {
    c.warnings.push_back("Expected explicit VR, but found implicit VR - using implicit VR for reading");
    c.implicit_vr = true;
  }
}

SEXP empty_dataset(SharedObjects& shared) {
  SEXP dataset = PROTECT(Rf_allocVector(VECSXP, 0));
  Rf_setAttrib(dataset, R_NamesSymbol, Rf_allocVector(STRSXP, 0));
  Rf_setAttrib(dataset, R_ClassSymbol, shared.dataset_class);
  UNPROTECT(1);
  return dataset;
}

// Problem texts quote values from the file, which may hold any bytes: bytes
// outside printable ASCII are written as "<xx>", as undecodable text is, so
// that every problem text is valid UTF-8.
std::string printable_text(const std::string& text) {
  static const char hex_digits[] = "0123456789abcdef";
  constexpr unsigned char first_printable = 0x20, last_printable = 0x7E;
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte >= first_printable && byte <= last_printable) {
      out += ch;
    } else {
      out += '<';
      out += hex_digits[byte >> 4];
      out += hex_digits[byte & 0x0F];
      out += '>';
    }
  }
  return out;
}

SEXP warning_vector(const WarningList& warnings) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(warnings.size())));
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    const std::string text = printable_text(warnings[i]);
    const int length = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkCharLenCE(text.data(), length, CE_UTF8));
  }
  UNPROTECT(1);
  return out;
}

// What a parse is asked to do, and what a header read learns besides the
// parse result.
struct ParseRequest {
  bool stop_at_pixel_data;
  bool force;
  bool locate_pixel_data;
  bool partial;
  const std::vector<uint32_t>* wanted = nullptr;
  SEXP origin = R_NilValue;  // see ByteCursor::deferred_origin
  uint64_t stream_size = 0;
};

struct ParseOutcome {
  PixelLocation pixel;
  // FALSE when a partial buffer ended before the parse could finish: the
  // caller reads more of the file and parses again.
  bool complete = true;
  bool non_ascii_text = false;
  bool nested_charset = false;
};

Rcpp::List incomplete(ParseOutcome* outcome) {
  outcome->complete = false;
  return Rcpp::List();
}

Rcpp::List parse_stream(const uint8_t* b, uint64_t n, const ParseRequest& request,
                        ParseOutcome* outcome) {
  SharedObjects shared;
  ByteCursor c(b, n, request.stop_at_pixel_data);
  c.locate_pixel_data = request.locate_pixel_data;
  c.partial = request.partial;
  c.wanted = request.wanted;
  c.deferred_origin = request.origin;
  c.stream_size = request.stream_size;
  DatasetReader reader(c, shared);

  uint64_t o = content_offset(b, n, request.force);
  Rcpp::RObject preamble;
  if (o == preamble_size + 4) preamble = raw_copy(b, preamble_size);

  Rcpp::RObject meta;
  bool has_meta = false;
  std::string uid;
  Rcpp::RObject uid_string = Rf_mkChar("");
  if (o + 6 <= n && b[o] == 0x02 && b[o + 1] == 0x00) {
    c.implicit_vr = !looks_like_explicit_vr(b, o);
    meta = reader.read_dataset(o, n, Default, true);
    has_meta = true;
    uid_string = transfer_syntax_uid(meta);
    uid = CHAR(uid_string);
  } else {
    meta = empty_dataset(shared);
  }

  bool guessed = false;
  TransferSyntax syntax{true, false, false, false};
  if (uid.empty()) {
    if (o + 6 > n) {
      if (request.partial) return incomplete(outcome);
      Rcpp::stop("No data set found after the file meta information");
    }
    syntax.little_endian = !(b[o] == 0x00 && b[o + 1] != 0x00);
    syntax.implicit_vr = !looks_like_explicit_vr(b, o);
    guessed = true;
  } else {
    syntax = transfer_syntax_of(uid);
  }
  // A deflated data set is one compressed stream: it is read whole.
  if (syntax.deflated && request.partial) return incomplete(outcome);
  c.little_endian = syntax.little_endian;
  c.implicit_vr = syntax.implicit_vr;
  c.encapsulated = syntax.encapsulated;

  Rcpp::RObject dataset;
  WarningList inflated_warnings;
  if (!syntax.deflated) {
    probe_vr_mode(c, o);
    dataset = reader.read_dataset(o, n, Default, false);
  } else {
    bool cut = false;
    ByteBuffer inflated;
    const uint64_t inflated_size = inflate_all(b + o, n - o, inflated, &cut);
    if (cut) {
      c.warnings.push_back("Deflated data set ends before the end of its compressed stream; "
                           "kept what was inflated");
    }
    ByteCursor inner(inflated.data(), inflated_size, request.stop_at_pixel_data);
    inner.wanted = request.wanted;
    DatasetReader inner_reader(inner, shared);
    uint64_t start = 0;
    dataset = inner_reader.read_dataset(start, inner.size, Default, false);
    inflated_warnings = std::move(inner.warnings);
    outcome->non_ascii_text = inner.non_ascii_text;
    outcome->nested_charset = inner.nested_charset;
  }
  c.warnings.insert(c.warnings.end(), inflated_warnings.begin(), inflated_warnings.end());
  outcome->pixel = c.pixel;
  outcome->non_ascii_text = outcome->non_ascii_text || c.non_ascii_text;
  outcome->nested_charset = outcome->nested_charset || c.nested_charset;
  // A partial buffer that ran out before the Pixel Data may have cut the
  // elements it ended in.
  outcome->complete = !request.partial || c.pixel.found;

  Rcpp::CharacterVector transfer_syntax(1);
  SET_STRING_ELT(transfer_syntax, 0, uid_string);
  return Rcpp::List::create(
      Rcpp::Named("preamble") = preamble, Rcpp::Named("meta") = meta,
      Rcpp::Named("has_meta") = has_meta, Rcpp::Named("dataset") = dataset,
      Rcpp::Named("transfer_syntax") = transfer_syntax,
      Rcpp::Named("little_endian") = c.little_endian,
      Rcpp::Named("implicit_vr") = c.implicit_vr,
      Rcpp::Named("encapsulated") = c.encapsulated,
      Rcpp::Named("deflated") = syntax.deflated,
      Rcpp::Named("guessed_encoding") = guessed,
      Rcpp::Named("warnings") = Rcpp::RObject(warning_vector(c.warnings)));
}

}  // namespace

HeaderScan quarnel::scan_header(const uint8_t* bytes, uint64_t n, bool partial,
                                const std::vector<uint32_t>& wanted) {
  ParseOutcome outcome;
  HeaderScan scan;
  scan.parsed = parse_stream(bytes, n, {true, false, true, partial, &wanted}, &outcome);
  scan.complete = outcome.complete;
  scan.non_ascii_text = outcome.non_ascii_text;
  scan.nested_charset = outcome.nested_charset;
  return scan;
}

int quarnel::start_kind_of(const uint8_t* head, uint64_t n, uint64_t size) {
  return start_kind(head, n, size);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List parse_dicom_raw(Rcpp::RawVector raw, bool stop_at_pixel_data, bool force) {
  ParseOutcome outcome;
  return parse_stream(RAW(raw), static_cast<uint64_t>(Rf_xlength(raw)),
                      {stop_at_pixel_data, force, false, false}, &outcome);
}

// The header of a file from a buffer holding all of it or, when `partial`,
// only its start: the parse up to the Pixel Data element of the data set,
// whose value is located and not read (element offset, value offset and
// length, NA when undefined, counted from the start of the buffer, and its
// VR). `complete` is FALSE when a partial buffer ended before the Pixel Data
// (or the data set is deflated): then `parsed` is NULL and more of the file
// must be read.
//
// With an `origin` (a list whose `size` is the stream's size in bytes; see
// R/read.R), the located value is put in place as a `dicom_deferred` record
// of it whenever the parse can go on after the value (the buffer holds the
// whole stream, or nothing follows the value), and `pixel` is then NULL.
// `plain_text` is TRUE when no text value holds a byte that the conversion
// to UTF-8 could change (80H and above, ESC).
// [[Rcpp::export(rng = false)]]
Rcpp::List parse_dicom_header(Rcpp::RawVector raw, bool partial, bool stop_at_pixel_data,
                              bool force, SEXP origin = R_NilValue) {
  ParseOutcome outcome;
  ParseRequest request{stop_at_pixel_data, force, true, partial};
  if (origin != R_NilValue) {
    request.origin = origin;
    request.stream_size = static_cast<uint64_t>(Rcpp::as<double>(Rcpp::List(origin)["size"]));
  }
  Rcpp::RObject parsed = parse_stream(RAW(raw), static_cast<uint64_t>(Rf_xlength(raw)), request,
                                      &outcome);
  if (!outcome.complete) parsed = R_NilValue;
  Rcpp::RObject pixel;
  if (outcome.pixel.found && !outcome.pixel.placed) {
    const PixelLocation& at = outcome.pixel;
    pixel = Rcpp::List::create(
        Rcpp::Named("element_offset") = static_cast<double>(at.element_offset),
        Rcpp::Named("value_offset") = static_cast<double>(at.value_offset),
        Rcpp::Named("length") = at.length == undefined_length ? NA_REAL
                                                               : static_cast<double>(at.length),
        Rcpp::Named("vr") = std::string(vr_table[at.vr].code));
  }
  return Rcpp::List::create(Rcpp::Named("parsed") = parsed, Rcpp::Named("pixel") = pixel,
                            Rcpp::Named("complete") = outcome.complete,
                            Rcpp::Named("plain_text") = !outcome.non_ascii_text);
}

// How a file of `size` bytes whose first bytes are `head` begins, as
// start_kind_of() (parser.h) numbers it.
// [[Rcpp::export(rng = false)]]
int dicom_start_kind(Rcpp::RawVector head, double size) {
  return start_kind(RAW(head), static_cast<uint64_t>(Rf_xlength(head)), static_cast<uint64_t>(size));
}

// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) at zlib's default level,
// the form of the Deflated Explicit VR Little Endian transfer syntax.
// [[Rcpp::export(rng = false)]]
Rcpp::RawVector deflate_raw(Rcpp::RawVector input) {
  ZStream z(ZStream::Direction::deflate);
  z_stream* s = z.get();
  const uint8_t* next = RAW(input);
  const uint8_t* const end = next + Rf_xlength(input);
  std::vector<uint8_t> out;
  uint8_t buffer[65536];
  int status;
  do {
    z.feed(next, end);
    const int flush = next == end ? Z_FINISH : Z_NO_FLUSH;
    s->next_out = buffer;
    s->avail_out = sizeof buffer;
    status = deflate(s, flush);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - s->avail_out));
  } while (status == Z_OK);
  return Rcpp::RawVector(raw_copy(out.data(), out.size()));
}
