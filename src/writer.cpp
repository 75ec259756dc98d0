// The data set writer: elements of a parsed (or edited) data set encoded in
// one of the native transfer syntaxes, into memory or straight into a file.
//
// Element encodings follow PS3.5 §7.1 (data elements and their headers),
// §7.5 (sequences and items, defined or undefined length), §A.4
// (encapsulated pixel data) and §6.2 (value representations: padding to
// even length, byte order of binary values). Group length elements are
// left out: their values would have to be recomputed for every edit, and
// PS3.5 §7.2 makes them optional outside the file meta information, which
// the R side builds with its own group length.
#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tags.h"

using namespace quarnel;

namespace {

using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

constexpr uint64_t short_length_limit = 0xFFFFu;
constexpr uint64_t long_length_limit = 0xFFFFFFFEu;

// Bytes gathered before they go to the file; values at least this large go
// to the file directly, without passing through the buffer.
constexpr std::size_t file_buffer_bytes = std::size_t(1) << 20;

// A DS value holds at most 16 characters (PS3.5 §6.2).
constexpr int decimal_string_chars = 16;
constexpr int max_round_trip_digits = 17;

// How a value of each VR is written (PS3.5 §6.2, Table 6.2-1).
enum class Form : uint8_t {
  text,           // character items joined by backslashes
  text_governed,  // the same, in the Specific Character Set (UTF-8 here)
  numeric_text,   // IS and DS: numbers written as decimal text
  u16, s16, u32, s32, u64, s64, f32, f64,
  attribute_tag,  // AT: group and element, 16 bits each
  bytes,          // OB, OW, UN, ...: raw, swapped per `unit` across byte orders
  sequence
};

struct VrRule {
  char code[3];
  bool long_length;  // explicit header with reserved bytes and a 32-bit length
  Form form;
  char pad;          // byte that makes the length even
  uint8_t unit;      // bytes per binary unit, swapped between byte orders
};

constexpr VrRule vr_rules[] = {
    {"AE", false, Form::text, ' ', 1},
    {"AS", false, Form::text, ' ', 1},
    {"AT", false, Form::attribute_tag, 0, 2},
    {"CS", false, Form::text, ' ', 1},
    {"DA", false, Form::text, ' ', 1},
    {"DS", false, Form::numeric_text, ' ', 1},
    {"DT", false, Form::text, ' ', 1},
    {"FL", false, Form::f32, 0, 4},
    {"FD", false, Form::f64, 0, 8},
    {"IS", false, Form::numeric_text, ' ', 1},
    {"LO", false, Form::text_governed, ' ', 1},
    {"LT", false, Form::text_governed, ' ', 1},
    {"OB", true, Form::bytes, 0, 1},
    {"OD", true, Form::bytes, 0, 8},
    {"OF", true, Form::bytes, 0, 4},
    {"OL", true, Form::bytes, 0, 4},
    {"OV", true, Form::bytes, 0, 8},
    {"OW", true, Form::bytes, 0, 2},
    {"PN", false, Form::text_governed, ' ', 1},
    {"SH", false, Form::text_governed, ' ', 1},
    {"SL", false, Form::s32, 0, 4},
    {"SQ", true, Form::sequence, 0, 1},
    {"SS", false, Form::s16, 0, 2},
    {"ST", false, Form::text_governed, ' ', 1},
    {"SV", true, Form::s64, 0, 8},
    {"TM", false, Form::text, ' ', 1},
    {"UC", true, Form::text_governed, ' ', 1},
    {"UI", false, Form::text, '\0', 1},
    {"UL", false, Form::u32, 0, 4},
    {"UN", true, Form::bytes, 0, 1},
    {"UR", true, Form::text, ' ', 1},
    {"US", false, Form::u16, 0, 2},
    {"UT", true, Form::text_governed, ' ', 1},
    {"UV", true, Form::u64, 0, 8},
};

constexpr int un_rule = 29;

const VrRule& rule_of(SEXP vr) {
  if (TYPEOF(vr) == STRSXP && Rf_xlength(vr) == 1) {
    const char* code = CHAR(STRING_ELT(vr, 0));
    for (const VrRule& rule : vr_rules) {
      if (code[0] == rule.code[0] && code[1] == rule.code[1] && code[2] == '\0') return rule;
    }
  }
  return vr_rules[un_rule];
}

// The fields of a dicom_element: group, element, vr, value.
struct Element {
  uint32_t tag;
  const VrRule* rule;
  SEXP value;
  bool undefined;
};

int integer_field(SEXP x) {
  if (TYPEOF(x) == INTSXP && Rf_xlength(x) == 1) return INTEGER(x)[0];
  if (TYPEOF(x) == REALSXP && Rf_xlength(x) == 1) return static_cast<int>(REAL(x)[0]);
  Rcpp::stop("An element has no valid group or element number");
}

// The `undefined_length` attribute of an element or item: TRUE or FALSE as
// read, `otherwise` when absent (elements and items made in R).
bool undefined_length_of(SEXP x, bool otherwise) {
  SEXP flag = Rf_getAttrib(x, Rf_install("undefined_length"));
  if (TYPEOF(flag) != LGLSXP || Rf_xlength(flag) != 1 || LOGICAL(flag)[0] == NA_LOGICAL) return otherwise;
  return LOGICAL(flag)[0] == TRUE;
}

// Items keep the length form they were read with; items made in R take
// their sequence's.
bool item_undefined(SEXP item, bool sequence_undefined) { return undefined_length_of(item, sequence_undefined); }

Element element_of(SEXP el) {
  if (TYPEOF(el) != VECSXP || Rf_xlength(el) < 4) Rcpp::stop("A data set holds something that is not an element");
  const uint32_t group = static_cast<uint32_t>(integer_field(VECTOR_ELT(el, 0)));
  const uint32_t number = static_cast<uint32_t>(integer_field(VECTOR_ELT(el, 1)));
  return {(group << 16) | (number & 0xFFFFu), &rule_of(VECTOR_ELT(el, 2)), VECTOR_ELT(el, 3),
          undefined_length_of(el, false)};
}

bool is_group_length(uint32_t tag) { return (tag & 0xFFFFu) == 0; }

bool is_encapsulated(SEXP value) { return Rf_inherits(value, "dicom_encapsulated"); }

std::string tag_text(uint32_t tag) {
  char text[12];
  std::snprintf(text, sizeof text, "(%04X,%04X)", tag >> 16, tag & 0xFFFFu);
  return text;
}

double number_at(SEXP value, R_xlen_t i) {
  if (TYPEOF(value) == INTSXP) {
    const int v = INTEGER(value)[i];
    return v == NA_INTEGER ? NA_REAL : v;
  }
  return REAL(value)[i];
}

// Decimal text that reads back as `x`: plain decimals ("0.488281",
// "3000") with the fewest decimals that do, within the 16 characters of a
// DS value (PS3.5 §6.2); otherwise the shortest exponent form.
std::string decimal_text(double x) {
  char text[64];
  for (int decimals = 0; decimals <= decimal_string_chars; ++decimals) {
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, x);
    if (n > decimal_string_chars) break;
    if (std::strtod(text, nullptr) == x) return text;
  }
  for (int digits = 1; digits <= max_round_trip_digits; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, nullptr) == x) break;
  }
  // "1e+20" -> "1e20", "1e-05" -> "1e-5": the exponent's padding costs
  // characters that a DS value can't spare.
  std::string s(text);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  std::string exponent = s.substr(e + 1);
  const bool negative = exponent[0] == '-';
  exponent.erase(0, 1);
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return s.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
}

// ---------------------------------------------------------------------------
// Output: a growing buffer, flushed to a file when there is one.

class FileHandle {
 public:
  explicit FileHandle(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) Rcpp::stop("can't open the file for writing");
  }
  ~FileHandle() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  void write(const uint8_t* p, std::size_t n) {
    if (n > 0 && std::fwrite(p, 1, n, file_) != n) Rcpp::stop("writing failed (is the disk full?)");
  }
  void close() {
    const int status = std::fclose(file_);
    file_ = nullptr;
    if (status != 0) Rcpp::stop("closing the file failed (is the disk full?)");
  }

 private:
  std::FILE* file_;
};

class Output {
 public:
  explicit Output(FileHandle* file = nullptr) : file_(file) {
    if (file_ != nullptr) buffer_.reserve(file_buffer_bytes);
  }

  void put(const uint8_t* p, std::size_t n) {
    if (file_ != nullptr && n >= file_buffer_bytes) {
      flush();
      file_->write(p, n);
      return;
    }
    if (file_ != nullptr && buffer_.size() + n > file_buffer_bytes) flush();
    buffer_.insert(buffer_.end(), p, p + n);
  }
  void put_byte(uint8_t b) { put(&b, 1); }

  void flush() {
    if (file_ == nullptr) return;
    file_->write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  std::vector<uint8_t>& bytes() { return buffer_; }

 private:
  FileHandle* file_;
  std::vector<uint8_t> buffer_;
};

// ---------------------------------------------------------------------------
// Encoder

class Encoder {
 public:
  Encoder(bool little_endian, bool implicit_vr, bool swap_binary, int pixel_unit)
      : little_endian_(little_endian), implicit_vr_(implicit_vr), swap_binary_(swap_binary),
        pixel_unit_(pixel_unit) {}

  void write_dataset(Output& out, SEXP dataset) {
    for (R_xlen_t i = 0; i < Rf_xlength(dataset); ++i) {
      const Element e = element_of(VECTOR_ELT(dataset, i));
      if (!is_group_length(e.tag)) write_element(out, e);
    }
  }

  uint64_t dataset_length(SEXP dataset) {
    uint64_t n = 0;
    for (R_xlen_t i = 0; i < Rf_xlength(dataset); ++i) {
      const Element e = element_of(VECTOR_ELT(dataset, i));
      if (!is_group_length(e.tag)) n += element_length(e);
    }
    return n;
  }

 private:
  // Header bytes of an element written with `rule`.
  uint64_t header_length(const VrRule& rule) const {
    return implicit_vr_ || !rule.long_length ? 8 : 12;
  }

  // A value too long for the 16-bit length of its VR is written as UN,
  // which has a 32-bit length (PS3.5 §6.2.2).
  const VrRule& header_rule(const Element& e, uint64_t value_length) const {
    if (!implicit_vr_ && !e.rule->long_length && value_length > short_length_limit) return vr_rules[un_rule];
    return *e.rule;
  }

  uint64_t element_length(const Element& e) {
    if (e.rule->form == Form::sequence && TYPEOF(e.value) == VECSXP) {
      return header_length(*e.rule) + sequence_length(e.value, e.undefined);
    }
    if (is_encapsulated(e.value)) return header_length(*e.rule) + encapsulated_length(e.value);
    const uint64_t n = padded(value_bytes(e).size);
    return header_length(header_rule(e, n)) + n;
  }

  uint64_t sequence_length(SEXP items, bool undefined) {
    uint64_t n = undefined ? 8 : 0;
    for (R_xlen_t i = 0; i < Rf_xlength(items); ++i) {
      SEXP item = VECTOR_ELT(items, i);
      n += 8 + dataset_length(item) + (item_undefined(item, undefined) ? 8 : 0);
    }
    return n;
  }

  static uint64_t encapsulated_length(SEXP value) {
    SEXP offsets = VECTOR_ELT(value, 0), fragments = VECTOR_ELT(value, 1);
    uint64_t n = 8 + 4 * uint64_t(Rf_xlength(offsets)) + 8;
    for (R_xlen_t i = 0; i < Rf_xlength(fragments); ++i) {
      n += 8 + padded(Rf_xlength(VECTOR_ELT(fragments, i)));
    }
    return n;
  }

  static uint64_t padded(uint64_t n) { return n + (n & 1u); }

  void write_element(Output& out, const Element& e) {
    if (e.rule->form == Form::sequence && TYPEOF(e.value) == VECSXP) {
      write_sequence(out, e);
      return;
    }
    if (is_encapsulated(e.value)) {
      write_header(out, e.tag, *e.rule, undefined_length);
      write_encapsulated(out, e.value);
      return;
    }
    const Bytes v = value_bytes(e);
    const uint64_t n = padded(v.size);
    if (n > long_length_limit) Rcpp::stop("The value of %s is too long for a DICOM element", tag_text(e.tag));
    write_header(out, e.tag, header_rule(e, n), static_cast<uint32_t>(n));
    out.put(v.data, v.size);
    if (n != v.size) out.put_byte(static_cast<uint8_t>(e.rule->pad));
  }

  void write_sequence(Output& out, const Element& e) {
    const bool undefined = e.undefined;
    uint32_t length = undefined_length;
    if (!undefined) length = checked_length(sequence_length(e.value, false), e.tag);
    write_header(out, e.tag, *e.rule, length);
    for (R_xlen_t i = 0; i < Rf_xlength(e.value); ++i) {
      SEXP item = VECTOR_ELT(e.value, i);
      const bool open = item_undefined(item, undefined);
      write_tag_length(out, item_tag, open ? undefined_length : checked_length(dataset_length(item), e.tag));
      write_dataset(out, item);
      if (open) write_tag_length(out, item_delimitation_tag, 0);
    }
    if (undefined) write_tag_length(out, sequence_delimitation_tag, 0);
  }

  static uint32_t checked_length(uint64_t n, uint32_t tag) {
    if (n > long_length_limit) Rcpp::stop("The sequence %s is too long for a defined length", tag_text(tag));
    return static_cast<uint32_t>(n);
  }

  // Offset table and fragments, always little endian: the encapsulated
  // syntaxes all are.
  void write_encapsulated(Output& out, SEXP value) {
    SEXP offsets = VECTOR_ELT(value, 0), fragments = VECTOR_ELT(value, 1);
    const R_xlen_t n_offsets = Rf_xlength(offsets);
    write_tag_length(out, item_tag, static_cast<uint32_t>(4 * n_offsets));
    for (R_xlen_t i = 0; i < n_offsets; ++i) put_number(out, static_cast<uint32_t>(number_at(offsets, i)), 4);
    for (R_xlen_t i = 0; i < Rf_xlength(fragments); ++i) {
      SEXP fragment = VECTOR_ELT(fragments, i);
      const uint64_t size = static_cast<uint64_t>(Rf_xlength(fragment));
      write_tag_length(out, item_tag, static_cast<uint32_t>(padded(size)));
      out.put(RAW(fragment), size);
      if (size & 1u) out.put_byte(0);
    }
    write_tag_length(out, sequence_delimitation_tag, 0);
  }

  void write_header(Output& out, uint32_t tag, const VrRule& rule, uint32_t length) {
    put_number(out, tag >> 16, 2);
    put_number(out, tag & 0xFFFFu, 2);
    if (implicit_vr_) {
      put_number(out, length, 4);
      return;
    }
    out.put(reinterpret_cast<const uint8_t*>(rule.code), 2);
    if (rule.long_length) {
      put_number(out, 0, 2);
      put_number(out, length, 4);
    } else {
      put_number(out, length, 2);
    }
  }

  // Items and delimiters: tag and 32-bit length, whatever the VR mode.
  void write_tag_length(Output& out, uint32_t tag, uint32_t length) {
    put_number(out, tag >> 16, 2);
    put_number(out, tag & 0xFFFFu, 2);
    put_number(out, length, 4);
  }

  void put_number(Output& out, uint64_t v, int width) {
    uint8_t bytes[8];
    store(bytes, v, width);
    out.put(bytes, width);
  }

  void store(uint8_t* p, uint64_t v, int width) const {
    for (int i = 0; i < width; ++i) {
      p[little_endian_ ? i : width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }

  struct Bytes {
    const uint8_t* data;
    uint64_t size;
  };

  Bytes scratch_bytes() const {
    return {reinterpret_cast<const uint8_t*>(scratch_.data()), scratch_.size()};
  }

  // The bytes of a non-sequence value, unpadded: pointing into the R value
  // where it is already in its final form, otherwise into scratch_.
  Bytes value_bytes(const Element& e) {
    SEXP value = e.value;
    if (value == R_NilValue) return {nullptr, 0};
    if (TYPEOF(value) == RAWSXP) {
      const bool pixels = e.tag == pixel_data_tag && e.rule->form == Form::bytes && pixel_unit_ > 0;
      return raw_bytes(value, pixels ? pixel_unit_ : e.rule->unit, e.rule->form);
    }
    scratch_.clear();
    switch (e.rule->form) {
      case Form::text:
      case Form::text_governed:
      case Form::numeric_text:
        append_text(value, *e.rule, e.tag);
        break;
      case Form::u16: case Form::s16: case Form::u32: case Form::s32:
      case Form::u64: case Form::s64: case Form::f32: case Form::f64:
        append_numbers(value, e.rule->form, e.tag);
        break;
      case Form::attribute_tag:
        append_tags(value, e.tag);
        break;
      case Form::bytes:
      case Form::sequence:
        Rcpp::stop("The value of %s is not a raw vector, as its VR %s needs", tag_text(e.tag), e.rule->code);
    }
    return scratch_bytes();
  }

  // Raw values are stored in the byte order they were read in; binary
  // units are swapped when the output's order differs (PS3.5 §7.3). Native
  // pixel data is swapped by its samples, which may be wider than a word.
  Bytes raw_bytes(SEXP value, uint64_t unit, Form form) {
    const uint64_t n = static_cast<uint64_t>(Rf_xlength(value));
    if (!swap_binary_ || form != Form::bytes || unit == 1) return {RAW(value), n};
    scratch_.assign(reinterpret_cast<const char*>(RAW(value)), n);
    for (uint64_t at = 0; at + unit <= n; at += unit) std::reverse(&scratch_[at], &scratch_[at] + unit);
    return scratch_bytes();
  }

  void append_text(SEXP value, const VrRule& rule, uint32_t tag) {
    const R_xlen_t n = Rf_xlength(value);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (i > 0) scratch_ += '\\';
      if (TYPEOF(value) == STRSXP) {
        SEXP s = STRING_ELT(value, i);
        if (s == NA_STRING) continue;
        // Governed text goes out as UTF-8; the R side has converted it to
        // raw bytes when the data set's character set is another. Other
        // text keeps the bytes it was read with.
        const void* vmax = vmaxget();
        scratch_ += rule.form == Form::text_governed ? Rf_translateCharUTF8(s) : CHAR(s);
        vmaxset(vmax);
      } else if (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) {
        const double x = number_at(value, i);
        if (ISNAN(x)) continue;
        if (rule.code[0] == 'I') {
          char text[32];
          std::snprintf(text, sizeof text, "%.0f", x);
          scratch_ += text;
        } else {
          scratch_ += decimal_text(x);
        }
      } else {
        Rcpp::stop("The value of %s is not text, as its VR %s needs", tag_text(tag), rule.code);
      }
    }
  }

  void append_numbers(SEXP value, Form form, uint32_t tag) {
    if (TYPEOF(value) != INTSXP && TYPEOF(value) != REALSXP) {
      Rcpp::stop("The value of %s is not numeric, as its VR needs", tag_text(tag));
    }
    const R_xlen_t n = Rf_xlength(value);
    uint8_t bytes[8];
    for (R_xlen_t i = 0; i < n; ++i) {
      const double x = number_at(value, i);
      if (ISNAN(x) && form != Form::f32 && form != Form::f64) {
        Rcpp::stop("The value of %s holds NA, which its VR can't hold", tag_text(tag));
      }
      int width = 0;
      uint64_t bits = 0;
      switch (form) {
        case Form::u16: width = 2; bits = static_cast<uint16_t>(x); break;
        case Form::s16: width = 2; bits = static_cast<uint16_t>(static_cast<int16_t>(x)); break;
        case Form::u32: width = 4; bits = static_cast<uint32_t>(x); break;
        case Form::s32: width = 4; bits = static_cast<uint32_t>(static_cast<int32_t>(x)); break;
        case Form::u64: width = 8; bits = static_cast<uint64_t>(x); break;
        case Form::s64: width = 8; bits = static_cast<uint64_t>(static_cast<int64_t>(x)); break;
        case Form::f32: {
          width = 4;
          const float f = static_cast<float>(x);
          uint32_t narrow;
          std::memcpy(&narrow, &f, 4);
          bits = narrow;
          break;
        }
        default: width = 8; std::memcpy(&bits, &x, 8); break;
      }
      store(bytes, bits, width);
      scratch_.append(reinterpret_cast<const char*>(bytes), width);
    }
  }

  void append_tags(SEXP value, uint32_t tag) {
    if (TYPEOF(value) != STRSXP) Rcpp::stop("The value of %s is not a vector of tags", tag_text(tag));
    uint8_t bytes[2];
    for (R_xlen_t i = 0; i < Rf_xlength(value); ++i) {
      const char* text = CHAR(STRING_ELT(value, i));
      char* end = nullptr;
      const unsigned long at = std::strtoul(text, &end, 16);
      if (std::strlen(text) != 8 || *end != '\0') Rcpp::stop("The value of %s holds a tag that is not 8 hexadecimal digits", tag_text(tag));
      store(bytes, at >> 16, 2);
      scratch_.append(reinterpret_cast<const char*>(bytes), 2);
      store(bytes, at & 0xFFFFu, 2);
      scratch_.append(reinterpret_cast<const char*>(bytes), 2);
    }
  }

  bool little_endian_, implicit_vr_, swap_binary_;
  int pixel_unit_;
  std::string scratch_;
};

}  // namespace

// The elements of `dataset` encoded in the given byte order and VR mode,
// group lengths left out; `swap_binary` when raw binary values were read in
// the other byte order, `pixel_unit` the bytes of a native pixel sample
// (0: swap Pixel Data by its VR).
// [[Rcpp::export(rng = false)]]
Rcpp::RawVector encode_dataset(SEXP dataset, bool little_endian, bool implicit_vr, bool swap_binary,
                               int pixel_unit = 0) {
  Encoder encoder(little_endian, implicit_vr, swap_binary, pixel_unit);
  Output out;
  encoder.write_dataset(out, dataset);
  std::vector<uint8_t>& bytes = out.bytes();
  Rcpp::RawVector result(bytes.size());
  if (!bytes.empty()) std::memcpy(RAW(result), bytes.data(), bytes.size());
  return result;
}

// The text each number is written as in a DS value.
// [[Rcpp::export(rng = false)]]
Rcpp::CharacterVector decimal_strings(Rcpp::NumericVector x) {
  Rcpp::CharacterVector out(x.size());
  for (R_xlen_t i = 0; i < x.size(); ++i) out[i] = decimal_text(x[i]);
  return out;
}

// Writes `head` (preamble, prefix and file meta information, already
// encoded) and then the data set to the file at `path`, streaming large
// values such as pixel data from their R vectors without a copy.
// [[Rcpp::export(rng = false)]]
void write_dataset_file(std::string path, Rcpp::RawVector head, SEXP dataset, bool little_endian,
                        bool implicit_vr, bool swap_binary, int pixel_unit) {
  FileHandle file(path);
  Encoder encoder(little_endian, implicit_vr, swap_binary, pixel_unit);
  Output out(&file);
  out.put(RAW(head), static_cast<std::size_t>(Rf_xlength(head)));
  encoder.write_dataset(out, dataset);
  out.flush();
  file.close();
}
