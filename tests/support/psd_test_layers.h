// Layer-and-mask sections for test Photoshop documents (PsdCompositeSpec::layer_data):
// layer records with their channels stored raw, PackBits, ZIP or ZIP with prediction,
// transparency and mask channels, Pascal and Unicode names, group dividers, hidden
// flags and any tagged blocks a test adds (type tool, fills, adjustments, effects),
// and a writer of descriptors for those blocks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/psd_test_document.h"

namespace kelvo::testing {

enum class PsdTestSection : uint8_t { none, open_folder, closed_folder, divider };

struct PsdTestLayer {
  std::string name = "Layer";    // UTF-8: the "luni" name; the Pascal name keeps its ASCII
  bool unicode_name = true;      // false: no "luni" block, the Pascal name holds the bytes
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 10;
  uint32_t height = 10;
  uint8_t opacity = 255;
  std::string blend = "norm";
  bool hidden = false;
  bool clipped = false;          // clipped to the layer below
  PsdTestSection section = PsdTestSection::none;
  uint16_t compression = 1;  // 0 raw, 1 PackBits, 2 ZIP, 3 ZIP with prediction
  std::array<uint8_t, 4> rgba = {255, 0, 0, 255};  // every pixel, unless `pixel` is set
  std::function<std::array<uint8_t, 4>(uint32_t x, uint32_t y)> pixel;
  bool alpha = true;             // a transparency channel (-1)
  bool mask = false;             // a user mask channel (-2) over the layer's rectangle
  std::vector<std::string> blocks;  // further tagged blocks (psd_test_tagged_block), in order
};

// A group in file order: its divider, `children` (bottom first), then its folder record.
std::vector<PsdTestLayer> psd_test_group(std::string_view name, const std::vector<PsdTestLayer>& children,
                                         bool hidden = false);

// The layer-and-mask section of `layers`, in file order (the bottom of the stack
// first), for a document of colour mode `mode` (1 grey: channel 0 is the red value;
// 3 RGB; 4 CMYK: the colour inverted as Photoshop stores it, black 255). `version` 2
// writes a PSB's 8-byte lengths and 32-bit row counts.
std::string psd_test_layer_section(const std::vector<PsdTestLayer>& layers, uint16_t mode = 3, uint16_t version = 1);

// A layered document: `layers` over a small RGB composite of `width` x `height`.
std::string make_test_layered_psd(uint32_t width, uint32_t height, const std::vector<PsdTestLayer>& layers,
                                  uint16_t mode = 3, uint16_t version = 1, uint16_t depth = 8);

// Writes a descriptor as Photoshop does: name, class id, item count, items.
class PsdTestDescriptor {
 public:
  explicit PsdTestDescriptor(std::string class_id = "null") : class_id_(std::move(class_id)) {}
  PsdTestDescriptor& text(std::string_view key, std::string_view value);
  PsdTestDescriptor& integer(std::string_view key, int32_t value);
  PsdTestDescriptor& number(std::string_view key, double value);
  PsdTestDescriptor& boolean(std::string_view key, bool value);
  PsdTestDescriptor& enumerated(std::string_view key, std::string_view type, std::string_view value);
  PsdTestDescriptor& object(std::string_view key, const PsdTestDescriptor& value);
  PsdTestDescriptor& texts(std::string_view key, const std::vector<std::string>& values);
  // An item of any type: its four-character type and the value's bytes as given.
  PsdTestDescriptor& raw(std::string_view key, std::string_view type, std::string_view value);
  // The descriptor's bytes (no version field before them).
  std::string bytes() const;

 private:
  std::string class_id_;
  uint32_t count_ = 0;
  std::string items_;
};

// Tagged blocks of a layer record: "lsct" of `section`; "SoCo" holding `fill`
// (version 16 first); "TySh" of a text layer whose text descriptor is `text` (with
// the "Txt " text and engine data of psd_test_type_tool_block); "levl" with a few
// bytes; "lfx2" holding `effects`.
std::string psd_test_section_block(PsdTestSection section);
std::string psd_test_solid_fill_block(const PsdTestDescriptor& fill);
std::string psd_test_text_block(const PsdTextLayer& text, uint32_t index = 0);
std::string psd_test_levels_block();
std::string psd_test_effects_block(const PsdTestDescriptor& effects);

}  // namespace kelvo::testing
