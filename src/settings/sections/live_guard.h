// Preferences section of Live Guard: checkpoints of documents still open in their
// applications. Live Guard owns these settings; it has no folder of its own yet (its
// worker comes with the host bridge), so the section lives with the preferences file.
// Its keys stand at the top level of the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"
#include "settings/sections/section_text.h"

namespace kelvo {

struct LiveGuardPreferences {
  bool enabled = true;
  std::string comfort_preset = "balanced";
  std::optional<std::string> staging_root;
  bool unsaved_protection_enabled = true;
  std::optional<uint64_t> max_checkpoint_bytes;

  bool operator==(const LiveGuardPreferences&) const = default;
};

namespace preferences {

// On every load: the preset cut to 64 bytes ("balanced" when blank), the staging root
// trimmed and cut to 262144 bytes (absent when empty), the checkpoint limit clamped
// to 1 MiB..16 GiB.
inline void normalize(LiveGuardPreferences& g) {
  g.comfort_preset = cut_or_default(g.comfort_preset, 64, "balanced");
  if (g.staging_root) {
    std::string root = trim_and_cut(*g.staging_root, 262144);
    if (root.empty()) g.staging_root.reset();
    else g.staging_root = std::move(root);
  }
  if (g.max_checkpoint_bytes) {
    g.max_checkpoint_bytes = std::clamp<uint64_t>(*g.max_checkpoint_bytes, 1048576, 17179869184ull);
  }
}

}  // namespace preferences

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<LiveGuardPreferences> {
  using R = LiveGuardPreferences;
  static constexpr std::string_view name = "LiveGuardPreferences";
  static constexpr auto fields = std::tuple{
      field("liveGuardEnabled", &R::enabled),
      field("liveGuardComfortPreset", &R::comfort_preset),
      field("liveGuardStagingRoot", &R::staging_root),
      field("liveGuardUnsavedProtectionEnabled", &R::unsaved_protection_enabled),
      field("liveGuardMaxCheckpointBytes", &R::max_checkpoint_bytes),
  };
};

}  // namespace kelvo::kit
