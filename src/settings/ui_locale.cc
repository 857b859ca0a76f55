/*
 * Folds locale text, passed in or loaded from the preferences, into one of two codes.
 */
#include "settings/ui_locale.h"

#include "settings/app_preferences.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo {

std::string normalize_ui_locale(std::string_view text) {
  std::string locale = ascii_lower(trim_unicode_whitespace(text));
  // " EN-us" gives "en"; empty text gives "ko".
  return locale.starts_with("en") ? "en" : "ko";
}

std::string current_ui_locale(const std::filesystem::path& data_root) {
  return normalize_ui_locale(app_preferences_load(data_root).ui_locale);
}

}  // namespace kelvo
