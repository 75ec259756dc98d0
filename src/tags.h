// Tags and length values of the DICOM encoding (PS3.5 §7.1, §7.5) that the
// reader and the writer both need.
#ifndef QUARNEL_TAGS_H
#define QUARNEL_TAGS_H

#include <cstdint>

namespace quarnel {

constexpr std::uint32_t undefined_length = 0xFFFFFFFFu;
constexpr std::uint32_t pixel_data_tag = 0x7FE00010u;
constexpr std::uint32_t item_tag = 0xFFFEE000u;
constexpr std::uint32_t item_delimitation_tag = 0xFFFEE00Du;
constexpr std::uint32_t sequence_delimitation_tag = 0xFFFEE0DDu;

}  // namespace quarnel

#endif
