// Preferences section of capture: the adaptive snapshot policy (when a save becomes a
// version, and how older versions thin out). Capture owns these settings; it has no
// folder of its own yet, so the section lives with the preferences file. Stored under
// "adaptiveSnapshot".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"
#include "settings/sections/section_text.h"

namespace kelvo {

struct AdaptiveSnapshotPreferences {
  bool enabled = true;
  std::string preset = "balanced";
  uint32_t min_interval_ms_local = 0;
  uint32_t min_interval_ms_webdav = 0;
  uint32_t min_size_change_percent = 0;
  uint32_t duplicate_fingerprint_window_ms = 0;
  bool tiered_gc_enabled = true;
  uint32_t tier1_window_ms = 0;
  uint32_t tier1_max_versions = 0;
  uint32_t tier2_window_ms = 0;
  uint32_t tier2_max_versions = 0;

  bool operator==(const AdaptiveSnapshotPreferences&) const = default;
};

namespace preferences {

// On every load: the preset cut to 256 bytes, "balanced" when blank.
inline void normalize(AdaptiveSnapshotPreferences& a) { a.preset = cut_or_default(a.preset, 256, "balanced"); }

}  // namespace preferences

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<AdaptiveSnapshotPreferences> {
  using R = AdaptiveSnapshotPreferences;
  static constexpr std::string_view name = "AdaptiveSnapshotPreferences";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("preset", &R::preset),
      field("minIntervalMsLocal", &R::min_interval_ms_local),
      field("minIntervalMsWebdav", &R::min_interval_ms_webdav),
      field("minSizeChangePercent", &R::min_size_change_percent),
      field("duplicateFingerprintWindowMs", &R::duplicate_fingerprint_window_ms),
      field("tieredGcEnabled", &R::tiered_gc_enabled),
      field("tier1WindowMs", &R::tier1_window_ms),
      field("tier1MaxVersions", &R::tier1_max_versions),
      field("tier2WindowMs", &R::tier2_window_ms),
      field("tier2MaxVersions", &R::tier2_max_versions),
  };
};

}  // namespace kelvo::kit
