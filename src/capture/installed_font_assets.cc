/*
 * Turns font names into font files through the installed-font database, then into hashed asset
 * entries. One function finds the files and drops repeats among them; the other calls it, skips
 * files already listed and hashes the rest before the caller's deadline.
 */
#include "capture/installed_font_assets.h"

#include <set>

#include "base/utf8.h"

namespace kelvo::capture {

std::vector<InstalledFontFile> installed_font_files(const std::vector<std::string>& font_names,
                                                    const InstalledFontDatabase& fonts) {
  std::vector<InstalledFontFile> files;
  std::set<std::string> seen;
  for (const std::string& name : font_names) {
    const std::string_view trimmed = trim_unicode_whitespace(name);
    if (trimmed.empty() || trimmed.size() > kInstalledFontNameMaxBytes) continue;
    std::filesystem::path file = fonts.font_file(std::string(trimmed));
    if (file.empty()) continue;
    std::string text = utf8_lossy(file.native());
    // The set takes a copy of the text, so moving it into the result leaves the set's key intact.
    if (seen.insert(text).second) files.push_back({std::move(file), std::move(text)});
  }
  return files;
}

void installed_font_assets(std::vector<history::LinkedAssetInfo>& assets, const std::vector<std::string>& font_names,
                           const InstalledFontDatabase& fonts, const Clock& clock, LinkedAssetDeadline deadline) {
  for (InstalledFontFile& found : installed_font_files(font_names, fonts)) {
    bool listed = false;
    for (const history::LinkedAssetInfo& asset : assets) listed = listed || asset.path == found.text;
    if (listed) continue;
    std::optional<std::string> hash = linked_file_hash(found.file, clock, deadline);
    // Past the deadline an entry is still added, only without a hash.
    assets.push_back({.path = std::move(found.text), .hash = std::move(hash)});
  }
}

}  // namespace kelvo::capture
