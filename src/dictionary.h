// The DICOM data dictionary (PS3.6 registry, PS3.7 command fields) compiled
// into the library, and the lookups the parser needs from it.
#ifndef QUARNEL_DICTIONARY_H
#define QUARNEL_DICTIONARY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// One registry row whose tag has no open digits. All texts are literals.
struct DictEntry {
  std::uint32_t tag;
  const char* vr;
  const char* vm;
  const char* name;
  const char* retired;  // "Retired" or ""
  const char* keyword;
};

// One repeating-group row: `pattern` is eight characters, hexadecimal
// digits and 'X' for a digit the registry leaves open ("60XX0010").
struct DictPattern {
  const char* pattern;
  const char* vr;
  const char* vm;
  const char* name;
  const char* retired;
  const char* keyword;
};

// Defined in the generated dictionary_table.cpp, in ascending order.
extern const DictEntry dict_entries[];
extern const std::size_t dict_entry_count;
extern const DictPattern dict_patterns[];
extern const std::size_t dict_pattern_count;

// Tag -> row number of dict_entries; built on first use.
using TagIndex = std::unordered_map<std::uint32_t, std::int32_t>;
const TagIndex& tag_index();

// Row number of the first pattern that fits `tag`, or -1.
int match_tag_pattern(std::uint32_t tag);

// VR text of a tag for implicit-VR reading: a code, a multi-VR text such as
// "US or SS", or "NONE"; "UN" when nothing is known.
std::string dict_vr(unsigned int tag);

#endif
