// Preferences section of AutoRecover: versions taken from the AutoRecover copies of
// Adobe applications. The AutoRecover feature owns these settings; it has no folder
// of its own yet, so the section lives with the preferences file. Its keys stand at
// the top level of the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "settings/sections/section_text.h"

namespace kelvo {

struct AutoRecoverPreferences {
  bool enabled = true;
  std::vector<std::string> folder_bookmarks;

  bool operator==(const AutoRecoverPreferences&) const = default;
};

namespace preferences {

// On every load: at most 8 folder bookmarks, empty ones dropped, each trimmed and cut
// to 4 MiB.
inline void normalize(AutoRecoverPreferences& a) {
  auto& marks = a.folder_bookmarks;
  if (marks.size() > 8) marks.resize(8);
  drop_empty_strings(marks);
  for (auto& m : marks) m = trim_and_cut(m, 4194304);
}

}  // namespace preferences

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<AutoRecoverPreferences> {
  using R = AutoRecoverPreferences;
  static constexpr std::string_view name = "AutoRecoverPreferences";
  static constexpr auto fields = std::tuple{
      field("adobeAutorecoverEnabled", &R::enabled),
      field("adobeAutorecoverFolderBookmarks", &R::folder_bookmarks),
  };
};

}  // namespace kelvo::kit
