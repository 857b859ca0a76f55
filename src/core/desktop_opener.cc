/*
 * Decides what may be handed to the desktop: two checks look at the text of an address or link
 * alone, and the third asks the opener which applications it lists.
 */
#include "core/desktop_opener.h"

#include <cctype>

namespace kelvo {

bool desktop_address_allowed(std::string_view url) {
  if (url.empty() || url.size() > 65536) return false;
  // Unsigned, so bytes from 0x80 up do not turn negative and fail the test below.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "kelvo";
}

bool figma_file_link_allowed(std::string_view link) {
  constexpr std::string_view kPrefix = "figma://file/";
  // The prefix is 13 bytes, so 14 is the shortest accepted length; its case must match exactly.
  if (link.size() <= kPrefix.size() || link.size() > 65536 || link.substr(0, kPrefix.size()) != kPrefix) return false;
  for (unsigned char c : link) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool desktop_app_known_for(DesktopOpener& opener, const std::filesystem::path& file_name,
                           const std::string& desktop_id) {
  if (desktop_id.empty()) return false;
  for (const auto& app : opener.apps_for(file_name)) {
    if (app.desktop_id == desktop_id) return true;
  }
  return false;
}

}  // namespace kelvo
