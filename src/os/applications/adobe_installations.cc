/*
 * Finds installed Adobe applications that match a file's extension. extension_key makes the key
 * that selects a row of kAdobeApps, the two program-files functions give the folders to search,
 * and adobe_installations tests their subfolders against that row. The caller joins these steps by
 * passing in the key and the folders. File system errors are collected in error_code objects, so
 * an unreadable folder is passed over.
 */
#include "os/applications/adobe_installations.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

// Extensions, folder_prefix and skipped are compared with lower-cased text, so they must be
// written in lower case. Unused array places are empty and must be ignored by whoever reads them.
struct AdobeApp {
  std::array<std::string_view, 3> extensions;
  std::string_view display_name;
  std::string_view executable;
  std::string_view folder_prefix;
  std::array<std::string_view, 3> skipped;
};

constexpr std::array<AdobeApp, 3> kAdobeApps{{
    {{"ai", "ait", "eps"}, "Adobe Illustrator", "Illustrator.exe", "adobe illustrator", {}},
    {{"psd", "psb", "psdt"}, "Adobe Photoshop", "Photoshop.exe", "adobe photoshop", {"elements", "express", "lightroom"}},
    {{"prproj", "", ""}, "Adobe Premiere Pro", "Adobe Premiere Pro.exe", "adobe premiere", {}},
}};

const AdobeApp* adobe_app_for(const std::string& extension) {
  for (const AdobeApp& app : kAdobeApps) {
    for (std::string_view key : app.extensions) {
      // Without the empty test, an empty extension would match the filler places of the Premiere
      // row.
      if (!key.empty() && key == extension) return &app;
    }
  }
  return nullptr;
}

}  // namespace

// For example, "C:/Apps/X.exe" and "c:\apps\x.EXE" both become "c:\apps\x.exe". The key is for
// comparing, not for opening a file.
std::string app_path_key(std::string_view path) {
  std::string key = ascii_lower(path);
  std::replace(key.begin(), key.end(), '/', '\\');
  return key;
}

std::optional<std::string> extension_key(const fs::path& file_name) {
  const std::string name = file_name.filename().string();
  if (name == "..") return std::nullopt;
  // The last dot decides: "a.tar.GZ" leads to "gz", while "notes." has nothing after it and ends
  // as none below.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string raw = name.substr(dot + 1);
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string key = to_unicode_lower(trim_unicode_whitespace(raw));
  if (key.empty()) return std::nullopt;
  return key;
}

std::vector<fs::path> program_files_dirs() {
  std::vector<fs::path> dirs;
  const char* value = std::getenv("KELVO_ADOBE_PROGRAM_FILES");
  if (!value) return dirs;
  std::set<fs::path> seen;
  std::string_view list = value;
  size_t at = 0;
  // For "/a:/b" the items end at 2 and 5, and at becomes 3, then 6, which ends the loop. Treating
  // the end of the list as a colon lets the last item take the same path.
  while (at <= list.size()) {
    size_t colon = list.find(':', at);
    if (colon == std::string_view::npos) colon = list.size();
    std::string_view item = list.substr(at, colon - at);
    at = colon + 1;
    if (item.empty() || item.front() != '/') continue;
    // This works on the text alone: "/opt/./x" and "/opt/x" count as one, but two symbolic links
    // to one folder stay two.
    fs::path dir = fs::path(std::string(item)).lexically_normal();
    if (seen.insert(dir).second) dirs.push_back(dir);
  }
  return dirs;
}

std::vector<fs::path> program_files_adobe_dirs() {
  // The ordered set both sorts the folders and drops repeats.
  std::set<fs::path> dirs;
  for (const fs::path& folder : program_files_dirs()) {
    std::error_code ec;
    fs::path adobe = folder / "Adobe";
    if (fs::is_directory(adobe, ec)) dirs.insert(adobe);
  }
  return {dirs.begin(), dirs.end()};
}

std::vector<AdobeInstallation> adobe_installations(const std::string& extension, const std::vector<fs::path>& adobe_dirs) {
  const AdobeApp* app = adobe_app_for(extension);
  if (app == nullptr) return {};
  std::vector<fs::path> found;
  std::set<std::string> seen;
  for (const fs::path& dir : adobe_dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // An error while opening or stepping ends the walk of this folder alone; earlier finds stay
    // and the next folder is still searched. Checks on single entries use kind, so one bad entry
    // does not stop the walk.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_directory(kind)) continue;
      const std::string name = ascii_lower(utf8_lossy(it->path().filename().string()));
      if (!name.starts_with(app->folder_prefix)) continue;
      // The prefix alone is not enough: "adobe photoshop elements 2023" also begins with "adobe
      // photoshop".
      if (std::any_of(app->skipped.begin(), app->skipped.end(),
                      [&](std::string_view word) { return !word.empty() && name.find(word) != std::string::npos; })) {
        continue;
      }
      const fs::path executable = it->path() / std::string(app->executable);
      if (!fs::is_regular_file(executable, kind)) continue;
      // The key serves just to spot repeats; the path is kept in its own spelling.
      if (seen.insert(app_path_key(executable.string())).second) found.push_back(executable);
    }
  }
  // directory_iterator promises no order, so without the sort the answer could differ between
  // runs.
  std::sort(found.begin(), found.end());
  std::vector<AdobeInstallation> installations;
  for (fs::path& executable : found) installations.push_back({std::move(executable), std::string(app->display_name)});
  return installations;
}

}  // namespace kelvo
