// Preferences section of cloud history: the remote version store and where its
// spill-over copies go. Cloud history owns these settings; it has no folder of its
// own yet, so the section lives with the preferences file. Stored under
// "cloudHistory".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"
#include "settings/sections/section_text.h"

namespace kelvo {

struct CloudHistoryPreferences {
  bool enabled = false;
  std::string base_url;
  bool cloud_primary_storage = true;
  std::string cloud_spillover_local_path;
  std::optional<std::string> cloud_spillover_bookmark;
  bool cloud_spillover_enabled = true;

  bool operator==(const CloudHistoryPreferences&) const = default;
};

namespace preferences {

// On every load: the base URL trimmed and cut to 8192 bytes.
inline void normalize(CloudHistoryPreferences& c) { c.base_url = trim_and_cut(c.base_url, 8192); }

}  // namespace preferences

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<CloudHistoryPreferences> {
  using R = CloudHistoryPreferences;
  static constexpr std::string_view name = "CloudHistoryPreferences";
  static constexpr auto fields = std::tuple{
      field("enabled", &R::enabled),
      field("baseUrl", &R::base_url),
      field("cloudPrimaryStorage", &R::cloud_primary_storage),
      field("cloudSpilloverLocalPath", &R::cloud_spillover_local_path),
      field("cloudSpilloverBookmark", &R::cloud_spillover_bookmark),
      field("cloudSpilloverEnabled", &R::cloud_spillover_enabled),
  };
};

}  // namespace kelvo::kit
