/*
 * Works out which applications can open a file, from the desktop's default and a scan of Adobe
 * installation folders. The file name is first reduced to an extension key, without which the
 * lookups built on it give nothing. detect_adobe_apps then merges both sources into one list
 * without duplicates and makes sure a non-empty list has a default. The remaining functions pick a
 * name or a path from that list, and default_app_for_file skips the scan when the desktop already
 * has an answer.
 */
#include "plugin_installers/app_detection.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"
#include "core/desktop_opener.h"
#include "plugin_installers/installer_env.h"

namespace kelvo::plugin_installers {

namespace {

namespace fs = std::filesystem;

// folder_prefix and skipped are compared with lower-cased folder names, so they must be written in
// lower case. Unused array places are empty strings, which the lookups have to pass over.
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
      // Without the empty check an empty extension would match the filler entries of the last row.
      if (!key.empty() && key == extension) return &app;
    }
  }
  return nullptr;
}

// Two executable paths name one application when they agree with "/" and "\" alike
// and ASCII case ignored.
std::string app_path_key(std::string_view path) {
  std::string key = ascii_lower(path);
  std::replace(key.begin(), key.end(), '/', '\\');
  return key;
}

}  // namespace

std::optional<std::string> extension_key(const fs::path& file_name) {
  const std::string name = file_name.filename().string();
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  // A dot at position 0 starts a hidden file's name, so ".psd" has no extension, while "a.b.PSD"
  // goes on with "PSD".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string raw = name.substr(dot + 1);
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string key = to_unicode_lower(trim_unicode_whitespace(raw));
  // Reached by names such as "file." or "file. ", where nothing is left after trimming.
  if (key.empty()) return std::nullopt;
  return key;
}

std::vector<fs::path> program_files_adobe_dirs() {
  // The set both sorts the folders and drops one that is listed twice.
  std::set<fs::path> dirs;
  for (const fs::path& folder : program_files_dirs()) {
    std::error_code ec;
    fs::path adobe = folder / "Adobe";
    if (fs::is_directory(adobe, ec)) dirs.insert(adobe);
  }
  return {dirs.begin(), dirs.end()};
}

std::vector<AppChoice> detect_adobe_apps(const std::string& extension, const std::optional<ShellDefault>& shell_default,
                                         const std::vector<fs::path>& adobe_dirs) {
  std::vector<AppChoice> choices;
  std::set<std::string> keys;
  if (shell_default) {
    // Recording the default's key here keeps the scan below from listing the same executable
    // again; "C:/Adobe/X.exe" and "c:\adobe\x.exe" share one key.
    keys.insert(app_path_key(shell_default->executable));
    choices.push_back({shell_default->executable, shell_default->display_name, std::nullopt, true});
  }
  if (const AdobeApp* app = adobe_app_for(extension)) {
    std::vector<fs::path> found;
    std::set<std::string> seen;
    for (const fs::path& dir : adobe_dirs) {
      std::error_code ec;
      fs::directory_iterator it(dir, ec), end;
      // ec belongs to the iteration and ends the scan of this folder when it is set; errors about
      // a single entry go to kind, so one unreadable entry does not stop the rest.
      for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind)) continue;
        const std::string name = ascii_lower(utf8_lossy(it->path().filename().string()));
        if (!name.starts_with(app->folder_prefix)) continue;
        // The prefix also fits sibling products: "Adobe Photoshop Elements 2024" starts with
        // "adobe photoshop" but contains "elements", so it is left out.
        if (std::any_of(app->skipped.begin(), app->skipped.end(),
                        [&](std::string_view word) { return !word.empty() && name.find(word) != std::string::npos; })) {
          continue;
        }
        const fs::path executable = it->path() / std::string(app->executable);
        if (!fs::is_regular_file(executable, kind)) continue;
        if (seen.insert(app_path_key(executable.string())).second) found.push_back(executable);
      }
    }
    // Directory iteration has no fixed order; sorting makes the list, and the default chosen from
    // its front, the same on each run.
    std::sort(found.begin(), found.end());
    for (const fs::path& executable : found) {
      const std::string text = utf8_lossy(executable.string());
      // The key is built again from the cleaned text, because that is the form the shell default's
      // key and the returned choice use.
      if (!keys.insert(app_path_key(text)).second) continue;
      choices.push_back({text, std::string(app->display_name), std::nullopt, false});
    }
  }
  if (!choices.empty() && std::none_of(choices.begin(), choices.end(), [](const AppChoice& c) { return c.is_default; })) {
    choices.front().is_default = true;
  }
  return choices;
}

std::optional<ShellDefault> shell_default_app(DesktopOpener* opener, const fs::path& file_name) {
  if (!opener) return std::nullopt;
  auto app = opener->default_app_for(file_name.filename());
  if (!app || app->desktop_id.empty()) return std::nullopt;
  std::string name = app->name;
  // An unnamed application is called by its entry id without the last suffix, so
  // "org.example.Viewer.desktop" becomes "org.example.Viewer".
  if (name.empty()) name = fs::path(app->desktop_id).stem().string();
  if (name.empty()) return std::nullopt;
  return ShellDefault{app->desktop_id, name};
}

std::vector<AppChoice> apps_for_file(DesktopOpener* opener, const fs::path& file_name) {
  auto key = extension_key(file_name);
  if (!key) return {};
  return detect_adobe_apps(*key, shell_default_app(opener, file_name), program_files_adobe_dirs());
}

std::optional<std::string> default_app_for_file(DesktopOpener* opener, const fs::path& file_name) {
  auto key = extension_key(file_name);
  if (!key) return std::nullopt;
  if (auto shell = shell_default_app(opener, file_name)) return shell->display_name;
  // No shell default is passed, so the first installation in path order carries the default mark
  // the loop looks for.
  auto choices = detect_adobe_apps(*key, std::nullopt, program_files_adobe_dirs());
  for (const AppChoice& choice : choices) {
    if (choice.is_default) return choice.display_name;
  }
  return std::nullopt;
}

std::optional<std::string> find_photoshop_app(DesktopOpener* opener, const fs::path& file_name) {
  auto choices = apps_for_file(opener, file_name);
  if (choices.empty()) return std::nullopt;
  // The name outranks the default mark: if another editor is the desktop's default for "psd" but
  // Photoshop is installed, Photoshop's path is returned.
  for (const AppChoice& choice : choices) {
    if (ascii_lower(choice.display_name).find("photoshop") != std::string::npos) return choice.bundle_path;
  }
  for (const AppChoice& choice : choices) {
    if (choice.is_default) return choice.bundle_path;
  }
  return choices.front().bundle_path;
}

}  // namespace kelvo::plugin_installers
