// One application able to open a file, as the interface is given it: the desktop's
// applications for a type (bundle_path holds the desktop-entry id, which
// open_in_default_app takes back) and the Adobe installations the plug-in installers
// detect (bundle_path holds the executable's path). No icons are carried.
#pragma once

#include <optional>
#include <string>

#include "base/record_kit/fields.h"

namespace kelvo {

struct AppChoice {
  std::string bundle_path;
  std::string display_name;
  std::optional<std::string> icon_png_base64;
  bool is_default = false;
  bool operator==(const AppChoice&) const = default;
};

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<AppChoice> {
  using R = AppChoice;
  static constexpr std::string_view name = "AppChoice";
  static constexpr auto fields = std::tuple{
      field("bundlePath", &R::bundle_path).required(),
      field("displayName", &R::display_name).required(),
      field("iconPngBase64", &R::icon_png_base64),
      field("isDefault", &R::is_default).required(),
  };
};

}  // namespace kelvo::kit
