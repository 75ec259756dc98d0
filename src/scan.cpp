// Header scans of many files: each file is read from its start in growing
// pieces until the parser has passed its header, as read_parsed() reads a
// file, and only the attributes of the scan become R values, which go
// straight into the columns of the result. Files this path does not settle
// itself (ones it cannot open or read whole, and headers with text whose
// conversion to UTF-8 is more than reading Latin-1) are handed to an R
// function that reads them the way read_dicom() does; their values fill the
// same columns through the same conversions.
#include <Rcpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "parser.h"

using namespace quarnel;

namespace {

using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// The first piece read of a file, and how much each further piece
// multiplies what was read: the sizes read_parsed() reads, so that a file
// whose header needs several pieces parses from the same bytes.
constexpr uint64_t header_first_bytes = 65536;
constexpr uint64_t header_growth = 4;

// A 128-byte preamble and "DICM": enough to dismiss a file that is not
// DICOM before reading more of it.
constexpr uint64_t dicom_prefix_bytes = 132;

// Start kinds (start_kind_of()) of files that is_dicom() accepts without
// force: preamble and prefix, bare prefix, and a standard bare data set.
constexpr int first_dicom_kind = 1, last_dicom_kind = 3;

// Files between checks for an interrupt from the user.
constexpr R_xlen_t interrupt_interval = 256;

enum class ColumnType { integer, real, numbers, date, text };

ColumnType column_type(const std::string& name) {
  if (name == "integer") return ColumnType::integer;
  if (name == "double") return ColumnType::real;
  if (name == "numbers") return ColumnType::numbers;
  if (name == "date") return ColumnType::date;
  if (name == "text") return ColumnType::text;
  Rcpp::stop("Unknown scan column type '%s'", name);
}

// A file opened for reading, closed when it goes out of scope.
class InputFile {
 public:
  explicit InputFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size of a regular file, or -1 when it is not one or cannot be read.
  double regular_size() const {
    struct stat info;
    if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<double>(info.st_size);
  }

  // Reads exactly `n` bytes at `offset`; FALSE when fewer could be read.
  bool read_at(uint64_t offset, uint64_t n, uint8_t* out) const {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      out += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
};

// A text item as R's trimws() leaves it: without spaces, tabs, carriage
// returns and line feeds at either end.
std::string_view trim_whitespace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Appends ISO 8859-1 text to `out` in UTF-8: each byte is its code point.
void latin1_to_utf8(std::string_view text, std::string& out) {
  constexpr unsigned char first_non_ascii = 0x80;
  for (const char ch : text) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte < first_non_ascii) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
}

// The first number of a numeric value, or nullptr when there is none (not
// numeric, empty or missing).
const double* first_real(SEXP value, double* store) {
  if (Rf_xlength(value) == 0) return nullptr;
  if (TYPEOF(value) == INTSXP) {
    if (INTEGER(value)[0] == NA_INTEGER) return nullptr;
    *store = INTEGER(value)[0];
    return store;
  }
  if (TYPEOF(value) == REALSXP && !ISNAN(REAL(value)[0])) return REAL(value);
  return nullptr;
}

// A double as as.integer() makes it: truncated, NA outside R's integers.
int as_r_integer(double x) {
  if (x >= static_cast<double>(INT_MAX) + 1.0 || x <= static_cast<double>(INT_MIN)) return NA_INTEGER;
  return static_cast<int>(x);
}

// The columns of one chunk of files: the fixed ones and one per attribute,
// filled row by row from element values. Numbers take the first value,
// multi-valued numbers all of them, dates the first text (read as a date in
// R), and text all items, trimmed and joined with a backslash; a value of
// another kind leaves the cell missing.
class ScanColumns {
 public:
  ScanColumns(R_xlen_t n, const std::vector<ColumnType>& types)
      : types_(types), is_dicom_(n), error_(n, NA_STRING), problems_(n, NA_STRING),
        transfer_syntax_(n, NA_STRING), values_(types.size()) {
    for (std::size_t j = 0; j < types.size(); ++j) values_[j] = empty_column(types[j], n);
  }

  void set_value(R_xlen_t row, std::size_t column, SEXP value) {
    SEXP out = values_[column];
    double number;
    switch (types_[column]) {
      case ColumnType::integer:
        if (const double* x = first_real(value, &number)) {
          INTEGER(out)[row] = TYPEOF(value) == INTSXP ? INTEGER(value)[0] : as_r_integer(*x);
        }
        break;
      case ColumnType::real:
        if (const double* x = first_real(value, &number)) REAL(out)[row] = *x;
        break;
      case ColumnType::numbers:
        if ((TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) && Rf_xlength(value) > 0) {
          SET_VECTOR_ELT(out, row, Rf_coerceVector(value, REALSXP));
        }
        break;
      case ColumnType::date:
        if (TYPEOF(value) == STRSXP && Rf_xlength(value) > 0) {
          SET_STRING_ELT(out, row, STRING_ELT(value, 0));
        }
        break;
      case ColumnType::text:
        if (TYPEOF(value) == STRSXP && Rf_xlength(value) > 0) SET_STRING_ELT(out, row, joined(value));
        break;
    }
  }

  void set_failure(R_xlen_t row, SEXP message, bool is_dicom) {
    error_[row] = message;
    is_dicom_[row] = is_dicom;
  }

  // A header that was read: its transfer syntax ("" when it has none) and
  // its problems.
  void set_read(R_xlen_t row, SEXP transfer_syntax, SEXP problems) {
    is_dicom_[row] = true;
    if (transfer_syntax != NA_STRING && LENGTH(transfer_syntax) > 0) transfer_syntax_[row] = transfer_syntax;
    if (Rf_xlength(problems) > 0) problems_[row] = joined(problems, "; ", false);
  }

  Rcpp::List result() const {
    Rcpp::List values(values_.begin(), values_.end());
    return Rcpp::List::create(Rcpp::Named("is_dicom") = is_dicom_, Rcpp::Named("error") = error_,
                              Rcpp::Named("problems") = problems_,
                              Rcpp::Named("TransferSyntaxUID") = transfer_syntax_,
                              Rcpp::Named("values") = values);
  }

 private:
  static Rcpp::RObject empty_column(ColumnType type, R_xlen_t n) {
    switch (type) {
      case ColumnType::integer: return Rcpp::IntegerVector(n, NA_INTEGER);
      case ColumnType::real: return Rcpp::NumericVector(n, NA_REAL);
      case ColumnType::numbers: return Rcpp::List(n);
      case ColumnType::date:
      case ColumnType::text: break;
    }
    return Rcpp::CharacterVector(n, NA_STRING);
  }

  // The strings of `value` joined as paste(collapse =) joins them, trimmed
  // first as trimws() trims when asked, in UTF-8. Strings marked Latin-1 are
  // read as ISO 8859-1, as the conversion of read_dicom() reads them (R's
  // own translation would read bytes 80H to 9FH as Windows-1252).
  SEXP joined(SEXP value, const char* separator = "\\", bool trim = true) {
    text_.clear();
    for (R_xlen_t i = 0; i < Rf_xlength(value); ++i) {
      if (i > 0) text_ += separator;
      SEXP item = STRING_ELT(value, i);
      if (Rf_getCharCE(item) == CE_LATIN1) {
        const std::string_view stored = CHAR(item);
        latin1_to_utf8(trim ? trim_whitespace(stored) : stored, text_);
      } else {
        const std::string_view utf8 = Rf_translateCharUTF8(item);
        text_ += trim ? trim_whitespace(utf8) : utf8;
      }
    }
    if (text_.size() > static_cast<std::size_t>(INT_MAX)) Rcpp::stop("Joined text too long for an R string");
    return Rf_mkCharLenCE(text_.data(), static_cast<int>(text_.size()), CE_UTF8);
  }

  std::vector<ColumnType> types_;
  Rcpp::LogicalVector is_dicom_;
  Rcpp::CharacterVector error_, problems_, transfer_syntax_;
  std::vector<Rcpp::RObject> values_;
  std::string text_;
};

// The element of a named list, or NULL.
SEXP list_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

constexpr uint32_t meta_group = 0x0002;
constexpr uint32_t specific_character_set = 0x00080005;

// Whether the text of a data set converts to UTF-8 as plain Latin-1, which
// cannot fail and so raises no problem: no Specific Character Set, or one
// that is exactly "ISO_IR 100" or "ISO_IR 6" (read_dicom() reads bytes of
// 80H and above as Latin-1 under the default repertoire too). The parser
// marks such text Latin-1, and the columns are written in UTF-8.
bool converts_as_latin1(SEXP dataset) {
  int found = 0;
  bool plain = true;
  for (R_xlen_t i = 0; i < Rf_xlength(dataset); ++i) {
    SEXP element = VECTOR_ELT(dataset, i);
    if (element_tag(element) != specific_character_set) continue;
    ++found;
    SEXP value = VECTOR_ELT(element, kValueField);
    if (Rf_isNull(value)) continue;
    plain = TYPEOF(value) == STRSXP && Rf_xlength(value) == 1 &&
            (std::strcmp(CHAR(STRING_ELT(value, 0)), "ISO_IR 100") == 0 ||
             std::strcmp(CHAR(STRING_ELT(value, 0)), "ISO_IR 6") == 0);
  }
  return found <= 1 && plain;
}

// How one file's scan ended.
enum class Outcome { read, failed, handed_over };

class FileScanner {
 public:
  FileScanner(const std::vector<uint32_t>& tags, ScanColumns& columns)
      : tags_(tags), wanted_(tags), columns_(columns) {
    // The character set decides whether text can be converted here.
    wanted_.push_back(specific_character_set);
    std::sort(wanted_.begin(), wanted_.end());
    wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
  }

  Outcome scan(R_xlen_t row, SEXP path) {
    InputFile file(R_ExpandFileName(Rf_translateChar(path)));
    const double size_read = file.regular_size();
    if (size_read < 0) return Outcome::handed_over;
    const uint64_t size = static_cast<uint64_t>(size_read);
    uint64_t n = std::min(size, dicom_prefix_bytes);
    buffer_.resize(std::max<uint64_t>(n, 1));
    if (!file.read_at(0, n, buffer_.data())) return Outcome::handed_over;
    const int kind = start_kind_of(buffer_.data(), n, size);
    const bool is_dicom = is_dicom_kind(kind);
    // Bytes that cannot start DICOM fail the parse at once, from the first
    // bytes alone.
    uint64_t wanted = kind == 0 ? n : std::min(size, header_first_bytes);
    for (;;) {
      if (wanted > n) {
        buffer_.resize(wanted);
        if (!file.read_at(n, wanted - n, buffer_.data() + n)) return Outcome::handed_over;
        n = wanted;
      }
      HeaderScan header;
      try {
        header = scan_header(buffer_.data(), n, n < size, wanted_);
      } catch (std::exception& e) {
        columns_.set_failure(row, Rf_mkCharCE(e.what(), CE_UTF8), is_dicom);
        return Outcome::failed;
      }
      if (header.complete) return take(row, header);
      wanted = std::min(size, n * header_growth);
    }
  }

 private:
  static bool is_dicom_kind(int kind) { return kind >= first_dicom_kind && kind <= last_dicom_kind; }

  Outcome take(R_xlen_t row, const HeaderScan& header) {
    SEXP parsed = header.parsed;
    SEXP meta = list_element(parsed, "meta");
    SEXP dataset = list_element(parsed, "dataset");
    if (header.non_ascii_text && (header.nested_charset || !converts_as_latin1(dataset))) {
      return Outcome::handed_over;
    }
    columns_.set_read(row, STRING_ELT(list_element(parsed, "transfer_syntax"), 0),
                      list_element(parsed, "warnings"));
    for (std::size_t j = 0; j < tags_.size(); ++j) {
      const bool in_meta = (tags_[j] >> 16) == meta_group;
      columns_.set_value(row, j, element_value(in_meta ? meta : dataset, tags_[j]));
    }
    return Outcome::read;
  }

  const std::vector<uint32_t>& tags_;
  std::vector<uint32_t> wanted_;
  ScanColumns& columns_;
  std::vector<uint8_t> buffer_;
};

// A file read by the R function: list(values = one value per column,
// transfer_syntax, problems), or list(error = message, is_dicom).
void take_handed_over(ScanColumns& columns, R_xlen_t row, SEXP read, std::size_t n_columns) {
  SEXP error = list_element(read, "error");
  if (!Rf_isNull(error)) {
    columns.set_failure(row, STRING_ELT(error, 0), Rf_asLogical(list_element(read, "is_dicom")) == TRUE);
    return;
  }
  SEXP transfer_syntax = list_element(read, "transfer_syntax");
  columns.set_read(row, Rf_xlength(transfer_syntax) ? STRING_ELT(transfer_syntax, 0) : NA_STRING,
                   list_element(read, "problems"));
  SEXP values = list_element(read, "values");
  for (std::size_t j = 0; j < n_columns; ++j) columns.set_value(row, j, VECTOR_ELT(values, j));
}

}  // namespace

// The scan of the files at `paths`: columns is_dicom, error (the parse
// error of a file this routine read, NA otherwise; `read_error` tells which
// are its own), problems, TransferSyntaxUID and `values`, one column per
// entry of `tags` of the type in `types` ("integer", "double", "numbers",
// "date" as text, "text"). Files not settled here, and all files when
// `direct` is FALSE, are read by `read_file(path)`.
// No random numbers are drawn: without the RNG scope of a plain export, the
// first call in a fresh background worker does not create .Random.seed,
// which future would report as random numbers drawn without a seed.
// [[Rcpp::export(rng = false)]]
Rcpp::List scan_headers(Rcpp::CharacterVector paths, Rcpp::NumericVector tags,
                        Rcpp::CharacterVector types, Rcpp::Function read_file, bool direct) {
  const R_xlen_t n = paths.size();
  std::vector<uint32_t> tag_numbers(tags.begin(), tags.end());
  std::vector<ColumnType> column_types;
  for (R_xlen_t j = 0; j < types.size(); ++j) column_types.push_back(column_type(Rcpp::as<std::string>(types[j])));
  ScanColumns columns(n, column_types);
  FileScanner scanner(tag_numbers, columns);
  Rcpp::LogicalVector read_error(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i % interrupt_interval == 0) Rcpp::checkUserInterrupt();
    const Outcome outcome = direct ? scanner.scan(i, paths[i]) : Outcome::handed_over;
    read_error[i] = outcome == Outcome::failed;
    if (outcome == Outcome::handed_over) {
      take_handed_over(columns, i, read_file(Rf_ScalarString(paths[i])), column_types.size());
    }
  }
  Rcpp::List result = columns.result();
  result["read_error"] = read_error;
  return result;
}
