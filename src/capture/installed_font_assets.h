// The installed font files a version's document uses, as linked assets of the version:
// each of its font names looked up in the installed-font database
// (os/fonts/installed_font_index.h), the file found added once, with the SHA-256 of its
// own content. The paths come from the database, never from the document.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/linked_asset_hashes.h"
#include "history/records/local_history_version.h"
#include "os/fonts/installed_font_index.h"

namespace kelvo::capture {

// Longest font name looked up (trimmed), in bytes.
inline constexpr size_t kInstalledFontNameMaxBytes = 200;

// One installed font file: its path as the database gave it and as text (bytes that
// are not UTF-8 replaced by U+FFFD).
struct InstalledFontFile {
  std::filesystem::path file;
  std::string text;
};

// The font files of `font_names` (in their order; each trimmed, skipped when empty or
// longer than kInstalledFontNameMaxBytes), InstalledFontDatabase::font_file of each; a
// path text found for an earlier name is not taken again. Names no installed font
// answers give nothing.
std::vector<InstalledFontFile> installed_font_files(const std::vector<std::string>& font_names,
                                                    const InstalledFontDatabase& fonts);

// Appends to `assets`, in order, each file of installed_font_files whose text no entry of
// `assets` has already (same bytes), hashed by its own path (linked_file_hash: the
// capture's rules and `deadline`; no hash when it cannot be read in time). Never fails.
void installed_font_assets(std::vector<history::LinkedAssetInfo>& assets, const std::vector<std::string>& font_names,
                           const InstalledFontDatabase& fonts, const Clock& clock, LinkedAssetDeadline deadline);

}  // namespace kelvo::capture
