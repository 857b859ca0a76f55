// The one table of the tagged-block keys that the layer reader gives meaning to in a
// layer record: the adjustment and fill blocks (with where a descriptor begins in
// those that hold one) and the layer-effects blocks. Other keys read elsewhere
// ("luni" names, "lsct"/"lsdk" group dividers) are named in psd_layer_records.h.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kelvo::analysis::psd {

enum class PsdBlockRole : uint8_t { adjustment, effects };

struct PsdLayerBlockKey {
  std::string_view key;
  PsdBlockRole role;
  // Bytes before the block's descriptor (version fields, a text layer's transform); 0:
  // the block holds no descriptor the reader parses.
  uint8_t descriptor_offset;
};

inline constexpr std::array<PsdLayerBlockKey, 24> kPsdLayerBlockKeys = {{
    {"TySh", PsdBlockRole::adjustment, 56},  // type tool: version, transform, text version, descriptor version
    {"SoCo", PsdBlockRole::adjustment, 4},   // solid colour fill
    {"GdFl", PsdBlockRole::adjustment, 4},   // gradient fill
    {"PtFl", PsdBlockRole::adjustment, 4},   // pattern fill
    {"brit", PsdBlockRole::adjustment, 0},   // brightness/contrast
    {"levl", PsdBlockRole::adjustment, 0},   // levels
    {"curv", PsdBlockRole::adjustment, 0},   // curves
    {"expA", PsdBlockRole::adjustment, 0},   // exposure
    {"vibA", PsdBlockRole::adjustment, 4},   // vibrance
    {"hue2", PsdBlockRole::adjustment, 0},   // hue/saturation
    {"hue ", PsdBlockRole::adjustment, 0},   // hue/saturation, older form
    {"blnc", PsdBlockRole::adjustment, 0},   // colour balance
    {"blwh", PsdBlockRole::adjustment, 4},   // black and white
    {"phfl", PsdBlockRole::adjustment, 0},   // photo filter
    {"mixr", PsdBlockRole::adjustment, 0},   // channel mixer
    {"clrL", PsdBlockRole::adjustment, 6},   // colour lookup: version, descriptor version
    {"nvrt", PsdBlockRole::adjustment, 0},   // invert
    {"post", PsdBlockRole::adjustment, 0},   // posterize
    {"thrs", PsdBlockRole::adjustment, 0},   // threshold
    {"grdm", PsdBlockRole::adjustment, 0},   // gradient map
    {"selc", PsdBlockRole::adjustment, 0},   // selective colour
    {"lfx2", PsdBlockRole::effects, 0},      // object-based effects
    {"lmfx", PsdBlockRole::effects, 0},      // several effects of one kind
    {"lrFX", PsdBlockRole::effects, 0},      // effects, older form
}};

// The table's entry for `key` (exact, case-sensitive), or null.
inline const PsdLayerBlockKey* psd_layer_block_key(std::string_view key) {
  for (const PsdLayerBlockKey& entry : kPsdLayerBlockKeys) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace kelvo::analysis::psd
