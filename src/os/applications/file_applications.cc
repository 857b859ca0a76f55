/*
 * Merges the desktop's applications with the installations found on disk into one list without
 * repeats. The default's name and the Photoshop entry are then picked from that same list, rebuilt
 * on each call, so they agree with what is listed. Position decides the default, so the order of
 * the caller's list matters.
 */
#include "os/applications/file_applications.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"
#include "os/applications/adobe_installations.h"
#include "os/applications/desktop_applications.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

std::string shown_name(const DesktopApplication& app) {
  std::string name(trim_unicode_whitespace(app.name));
  // Only the last extension goes: "org.gimp.GIMP.desktop" is shown as "org.gimp.GIMP".
  if (name.empty()) name = fs::path(app.desktop_id).stem().string();
  return name;
}

bool names_photoshop(const FileApplication& app) {
  // The line break keeps a word from matching across the end of the id and the start of the name.
  const std::string words = ascii_lower(app.bundle_path) + "\n" + ascii_lower(app.display_name);
  if (words.find("photoshop") == std::string::npos) return false;
  for (std::string_view other : {"elements", "express", "lightroom"}) {
    if (words.find(other) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<FileApplication> applications_for_file(const std::vector<DesktopApplication>& desktop_apps,
                                                   const fs::path& file_name) {
  const auto key = extension_key(file_name);
  if (!key) return {};
  std::vector<FileApplication> choices;
  std::set<std::string> keys;
  for (const DesktopApplication& app : desktop_apps) {
    std::string name = shown_name(app);
    // The name is tested first, so an entry skipped for having none does not claim its key.
    if (name.empty() || !keys.insert(app_path_key(app.desktop_id)).second) continue;
    // choices.empty() is read before the push, so the first entry kept is the default, even when
    // earlier ones were skipped.
    choices.push_back({app.desktop_id, std::move(name), choices.empty(), true});
  }
  for (const AdobeInstallation& found : adobe_installations(*key, program_files_adobe_dirs())) {
    const std::string path = utf8_lossy(found.executable.string());
    if (!keys.insert(app_path_key(path)).second) continue;
    choices.push_back({path, found.display_name, false, false});
  }
  // Changes something only when no desktop application was kept, since installations are added
  // unmarked.
  if (!choices.empty()) choices.front().is_default = true;
  return choices;
}

std::optional<std::string> default_application_name(const std::vector<DesktopApplication>& desktop_apps,
                                                    const fs::path& file_name) {
  for (const FileApplication& app : applications_for_file(desktop_apps, file_name)) {
    if (app.is_default) return app.display_name;
  }
  return std::nullopt;
}

std::optional<FileApplication> photoshop_application(const std::vector<DesktopApplication>& desktop_apps,
                                                     const fs::path& file_name) {
  for (FileApplication& app : applications_for_file(desktop_apps, file_name)) {
    // The list belongs to this call alone, so the match can be moved out.
    if (app.desktop_entry && names_photoshop(app)) return std::move(app);
  }
  return std::nullopt;
}

}  // namespace kelvo
