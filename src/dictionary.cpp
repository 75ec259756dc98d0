// Dictionary lookups: the tag and keyword indexes, pattern matching, the VR
// lookup used by the implicit-VR reader and the three queries R calls.
#include <Rcpp.h>

#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "dictionary.h"

namespace {

// Both indexes reserve room for every row of the table before filling, so
// that building them never rehashes; the count comes from the generated
// table, so a new dictionary needs no edit here.
std::size_t index_capacity() { return dict_entry_count; }

// A tag written as text: eight hexadecimal digits, group first.
constexpr int tag_digits = 8;
constexpr std::uint32_t bits_per_digit = 4;
// Doubles at or beyond 2^63 do not convert to a 64-bit integer.
constexpr double two_to_63 = 9223372036854775808.0;

bool is_private_group(std::uint32_t tag) { return (tag & 0x00010000u) != 0; }
bool is_group_length(std::uint32_t tag) { return (tag & 0xFFFFu) == 0; }
bool is_private_creator(std::uint32_t tag) {
  std::uint32_t element = tag & 0xFFFFu;
  return element >= 0x0010u && element <= 0x00FFu;
}

// A pattern as a mask of the fixed hexadecimal digits and their values, so
// that matching is one AND and one compare instead of a text comparison.
struct PatternKey {
  std::uint32_t mask;
  std::uint32_t value;
};

PatternKey pattern_key(const char* pattern) {
  PatternKey key{0, 0};
  for (int i = 0; i < tag_digits; ++i) {
    char c = pattern[i];
    std::uint32_t shift = bits_per_digit * (tag_digits - 1 - i);
    if (c == 'X') continue;
    std::uint32_t digit = (c >= 'A') ? std::uint32_t(c - 'A' + 10) : std::uint32_t(c - '0');
    key.mask |= 0xFu << shift;
    key.value |= digit << shift;
  }
  return key;
}

const std::vector<PatternKey>& pattern_keys() {
  static const std::vector<PatternKey> keys = [] {
    std::vector<PatternKey> out;
    out.reserve(dict_pattern_count);
    for (std::size_t r = 0; r < dict_pattern_count; ++r) {
      out.push_back(pattern_key(dict_patterns[r].pattern));
    }
    return out;
  }();
  return keys;
}

using KeywordIndex = std::unordered_map<std::string_view, std::int32_t>;

const KeywordIndex& keyword_index() {
  static const KeywordIndex index = [] {
    KeywordIndex built;
    built.reserve(index_capacity());
    for (std::size_t r = 0; r < dict_entry_count; ++r) {
      const char* keyword = dict_entries[r].keyword;
      if (keyword[0] != '\0') built[keyword] = static_cast<std::int32_t>(r);
    }
    return built;
  }();
  return index;
}

// The texts of one answer to a tag lookup. A null vm stands for NA.
struct DictTexts {
  const char* vr;
  const char* vm;
  const char* name;
  const char* retired;
  const char* keyword;
};

template <class Row>
DictTexts texts_of(const Row& row) {
  return {row.vr, row.vm, row.name, row.retired, row.keyword};
}

// Answers for tags without a table row.
const DictTexts group_length_row{"UL", "1", "Group Length", "", ""};
const DictTexts private_creator_row{"LO", "1", "Private Creator", "", ""};
const DictTexts private_data_row{"UN", "1", "Private tag data", "", ""};
const DictTexts unknown_row{"UN", nullptr, "Unknown", "", ""};

// Which answer a tag gets; `id` numbers every possible answer (table rows,
// then patterns, then the four fixed rows) so callers can cache per answer.
struct FoundRow {
  std::size_t id;
  DictTexts texts;
};
constexpr std::size_t fixed_row_count = 4;

// The table row comes first, so (0000,0000) and (0002,0000) keep their own
// names; odd groups are settled before the patterns, so (6001,0010) is a
// private creator even though the overlay pattern 60XX0010 fits it.
FoundRow find_row(std::uint32_t tag) {
  const std::size_t pattern_base = dict_entry_count;
  const std::size_t fixed_base = pattern_base + dict_pattern_count;
  const TagIndex& index = tag_index();
  auto hit = index.find(tag);
  if (hit != index.end()) return {std::size_t(hit->second), texts_of(dict_entries[hit->second])};
  if (is_group_length(tag)) return {fixed_base, group_length_row};
  if (is_private_group(tag)) {
    return is_private_creator(tag) ? FoundRow{fixed_base + 1, private_creator_row}
                                   : FoundRow{fixed_base + 2, private_data_row};
  }
  int pattern = match_tag_pattern(tag);
  if (pattern >= 0) return {pattern_base + pattern, texts_of(dict_patterns[pattern])};
  return {fixed_base + 3, unknown_row};
}

// Every dictionary text reaches R marked UTF-8; R leaves ASCII unmarked.
SEXP dictionary_text(const char* text) {
  return text == nullptr ? NA_STRING : Rf_mkCharCE(text, CE_UTF8);
}

Rcpp::DataFrame as_data_frame(Rcpp::List columns, R_xlen_t rows) {
  columns.attr("row.names") =
      Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(rows));
  columns.attr("class") = "data.frame";
  return Rcpp::DataFrame(columns);
}

// The five text and flag columns of dict_lookup_tags. Answers repeat a lot,
// so each answer's strings are made once per call and shared; a cached
// string is stored into a column right after it is made, which keeps it
// protected.
class LookupColumns {
 public:
  explicit LookupColumns(R_xlen_t n)
      : vr_(n), vm_(n), name_(n), keyword_(n), retired_(n),
        cache_(4 * (dict_entry_count + dict_pattern_count + fixed_row_count), nullptr) {}

  void put(R_xlen_t i, const FoundRow& row) {
    SEXP* cached = &cache_[4 * row.id];
    const char* texts[4] = {row.texts.vr, row.texts.vm, row.texts.name, row.texts.keyword};
    SEXP columns[4] = {vr_, vm_, name_, keyword_};
    for (int k = 0; k < 4; ++k) {
      if (cached[k] == nullptr) cached[k] = dictionary_text(texts[k]);
      SET_STRING_ELT(columns[k], i, cached[k]);
    }
    retired_[i] = row.texts.retired[0] != '\0';
  }

  void put_na(R_xlen_t i) {
    SEXP columns[4] = {vr_, vm_, name_, keyword_};
    for (SEXP column : columns) SET_STRING_ELT(column, i, NA_STRING);
    retired_[i] = NA_LOGICAL;
  }

  Rcpp::DataFrame data_frame() const {
    Rcpp::List columns = Rcpp::List::create(
        Rcpp::Named("vr") = vr_, Rcpp::Named("vm") = vm_,
        Rcpp::Named("name") = name_, Rcpp::Named("keyword") = keyword_,
        Rcpp::Named("retired") = retired_);
    return as_data_frame(columns, retired_.size());
  }

 private:
  Rcpp::CharacterVector vr_, vm_, name_, keyword_;
  Rcpp::LogicalVector retired_;
  std::vector<SEXP> cache_;
};

// NA, NaN, infinities and magnitudes of 2^63 or more have no whole-number
// tag; everything else is truncated toward zero and cut to its low 32 bits.
bool tag_from_double(double x, std::uint32_t* tag) {
  if (!std::isfinite(x) || std::fabs(x) >= two_to_63) return false;
  *tag = static_cast<std::uint32_t>(static_cast<std::int64_t>(x));
  return true;
}

}  // namespace

const TagIndex& tag_index() {
  static const TagIndex index = [] {
    TagIndex built;
    built.reserve(index_capacity());
    for (std::size_t r = 0; r < dict_entry_count; ++r) {
      built[dict_entries[r].tag] = static_cast<std::int32_t>(r);
    }
    return built;
  }();
  return index;
}

int match_tag_pattern(std::uint32_t tag) {
  const std::vector<PatternKey>& keys = pattern_keys();
  for (std::size_t r = 0; r < keys.size(); ++r) {
    if ((tag & keys[r].mask) == keys[r].value) return static_cast<int>(r);
  }
  return -1;
}

std::string dict_vr(unsigned int tag) { return find_row(tag).texts.vr; }

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame dict_lookup_tags(Rcpp::NumericVector tags) {
  const R_xlen_t n = tags.size();
  LookupColumns out(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    std::uint32_t tag;
    if (tag_from_double(tags[i], &tag)) {
      out.put(i, find_row(tag));
    } else {
      out.put_na(i);
    }
  }
  return out.data_frame();
}

// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector dict_keyword_to_tag(Rcpp::CharacterVector keywords) {
  const KeywordIndex& index = keyword_index();
  const R_xlen_t n = keywords.size();
  Rcpp::NumericVector tags(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP keyword = keywords[i];
    tags[i] = NA_REAL;
    if (keyword == NA_STRING) continue;
    auto hit = index.find(std::string_view(CHAR(keyword), LENGTH(keyword)));
    if (hit != index.end()) tags[i] = dict_entries[hit->second].tag;
  }
  return tags;
}

// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame dict_table() {
  const R_xlen_t n = static_cast<R_xlen_t>(dict_entry_count);
  Rcpp::NumericVector tag(n);
  Rcpp::CharacterVector vr(n), vm(n), name(n), keyword(n);
  Rcpp::LogicalVector retired(n);
  for (R_xlen_t r = 0; r < n; ++r) {
    const DictEntry& entry = dict_entries[r];
    tag[r] = entry.tag;
    SET_STRING_ELT(vr, r, dictionary_text(entry.vr));
    SET_STRING_ELT(vm, r, dictionary_text(entry.vm));
    SET_STRING_ELT(name, r, dictionary_text(entry.name));
    SET_STRING_ELT(keyword, r, dictionary_text(entry.keyword));
    retired[r] = entry.retired[0] != '\0';
  }
  Rcpp::List columns = Rcpp::List::create(
      Rcpp::Named("tag") = tag, Rcpp::Named("vr") = vr, Rcpp::Named("vm") = vm,
      Rcpp::Named("name") = name, Rcpp::Named("keyword") = keyword,
      Rcpp::Named("retired") = retired);
  return as_data_frame(columns, n);
}
