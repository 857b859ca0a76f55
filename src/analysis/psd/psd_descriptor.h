// Photoshop's action descriptors (the "Objc" structure of tagged blocks such as a text
// layer's "TySh" or a fill layer's "SoCo"), parsed as far as the layer analysis looks at
// them: texts, nested descriptors and lists, every other value kept only as its kind.
// The parser is bounded: nesting, the number of items and the length of a text are
// capped, and every length is checked against the bytes before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvo::analysis::psd {

// Nesting of descriptors and lists, counted from the outer descriptor as 1.
inline constexpr size_t kPsdDescriptorMaxDepth = 32;
// Items and list elements of one parse, at every level together.
inline constexpr size_t kPsdDescriptorMaxItems = 4096;
// The longest text value, in bytes of its UTF-16 form (64 KiB).
inline constexpr size_t kPsdDescriptorMaxTextBytes = 65536;

struct PsdDescriptorItem;

struct PsdDescriptorValue {
  enum class Kind : uint8_t { text, descriptor, list, other };
  Kind kind = Kind::other;
  std::string text;                      // kind text: UTF-8, trailing NULs dropped
  std::vector<PsdDescriptorItem> items;  // kind descriptor
  std::vector<PsdDescriptorValue> values;  // kind list
};

struct PsdDescriptorItem {
  std::string key;
  PsdDescriptorValue value;
};

// The descriptor that begins at the start of `bytes` (its Unicode name, class id, item
// count and items; no version field). None when it runs past `bytes`, holds a value
// type the parser does not know ("ObAr" among them), or breaks a bound above.
std::optional<PsdDescriptorValue> parse_psd_descriptor(std::span<const uint8_t> bytes);

}  // namespace kelvo::analysis::psd
