/*
 * Checks the arguments of the shell commands, hands the work to the DesktopOpener found in the
 * services, and turns what comes back into a status and an activity entry. Revealing and opening
 * take the same route: trim and check the text, make a path absolute, call the opener, then log
 * the outcome. The entry is written after the opener has answered and does not change the status
 * returned. The two application lookups reduce the name to its last component and go on with an
 * empty list when there is no opener.
 */
#include "desktop_shell/shell_integration_commands.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "activity/activity_log.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/argument_checks.h"
#include "core/io_lock.h"
#include "core/desktop_opener.h"
#include "desktop_shell/program_restart.h"
#include "os/applications/file_applications.h"

namespace kelvo::desktop_shell {

namespace {

namespace fs = std::filesystem;

constexpr size_t kAppArgMaxBytes = 262144;
constexpr size_t kFileNameArgMaxBytes = 262144;

// `path` made absolute against the working folder, or unchanged when that fails.
fs::path absolute_or_same(const std::string& path) {
  // The error_code overload reports a failure through ec instead of throwing. Callers still have
  // to test is_absolute(), since a relative path can come back.
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return fs::path(path);
  return absolute;
}

// The last component of `path` as text, or null when it has none.
nlohmann::json last_component(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  // A trailing slash leaves filename() empty, so the parent gives the name: "/a/b/" yields "b".
  // The root stays empty both ways and becomes null.
  if (name.empty()) name = fs::path(path).parent_path().filename().string();
  if (name.empty() || name == "/" || name == "." || name == "..") return nullptr;
  return name;
}

// The activity entry of a file command, only when the I/O lock is free at once.
void record_file_activity(AppState& state, const std::string& kind, nlohmann::json meta) {
  IoLock::Guard guard = state.io_lock->try_lock();
  if (!guard) return;
  activity_log_append_best_effort(state.root, kind, std::move(meta));
}

bool is_address(std::string_view target) {
  if (target.find("://") != std::string_view::npos) return true;
  constexpr std::string_view kMailto = "mailto:";
  // The loop below reads as many bytes of target as "mailto:" has, so a text under 7 bytes must
  // leave here.
  if (target.size() < kMailto.size()) return false;
  for (size_t i = 0; i < kMailto.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char holding a UTF-8
    // byte can be negative, hence the cast.
    if (std::tolower(static_cast<unsigned char>(target[i])) != kMailto[i]) return false;
  }
  return true;
}

// Picks one of three opener calls: an address, a path with a chosen application, or a path with
// its default. An address is checked before the opener is looked at, so a refused one gives
// "invalid_input" even without an opener.
Status open_target(DesktopOpener* opener, const std::string& target, const std::optional<std::string>& application) {
  if (is_address(target)) {
    if (application) return failure("invalid_input");
    if (!desktop_address_allowed(target)) return failure("invalid_input");
    if (!opener) return failure("open_failed");
    return opener->open_address(target);
  }
  if (!opener) return failure("open_failed");
  const fs::path absolute = absolute_or_same(target);
  // absolute_or_same may have handed back a relative path, which is not passed on to the opener.
  if (!absolute.is_absolute()) return failure("open_failed");
  if (application) {
    Status opened = opener->open_with_desktop_id(absolute, *application);
    return opened;
  }
  return opener->open_path(absolute);
}

}  // namespace

Status reveal_in_finder(AppState& state, std::string path) {
  auto trimmed = validate_path_arg(path);
  if (!trimmed.ok()) return std::move(trimmed).take_failure();
  const std::string& target = trimmed.value();

  bool fallback = false;
  // Stays false for a missing opener, a path that could not be made absolute and a failed reveal
  // alike, so all three end in the same entry and error below.
  bool revealed = false;
  if (DesktopOpener* opener = state.services->find<DesktopOpener>()) {
    const fs::path absolute = absolute_or_same(target);
    if (absolute.is_absolute()) {
      auto shown = opener->reveal(absolute);
      revealed = shown.ok();
      if (revealed) fallback = shown.value();
    }
  }
  nlohmann::json meta = {{"path", target}, {"fileName", last_component(target)}};
  if (revealed) {
    meta["fallback"] = fallback;
    record_file_activity(state, "os.reveal.ok", std::move(meta));
    return {};
  }
  meta["errorCode"] = "open_failed";
  record_file_activity(state, "os.reveal.fail", std::move(meta));
  return failure("open_failed");
}

Status open_in_default_app(AppState& state, std::string path, std::optional<std::string> application) {
  auto trimmed = validate_path_arg(path);
  if (!trimmed.ok()) return std::move(trimmed).take_failure();
  // Both arguments are checked before anything is opened, so a refusal here leaves no activity
  // entry.
  auto app = optional_trimmed_arg(application, kAppArgMaxBytes);
  if (!app.ok()) return std::move(app).take_failure();
  const std::string& target = trimmed.value();

  Status opened = open_target(state.services->find<DesktopOpener>(), target, app.value());
  nlohmann::json meta = {{"path", target}, {"fileName", last_component(target)}};
  if (opened.ok()) {
    record_file_activity(state, "os.open.ok", std::move(meta));
    return {};
  }
  meta["errorCode"] = "open_failed";
  record_file_activity(state, "os.open.fail", std::move(meta));
  // The caller gets open_target's own failure and can tell "invalid_input" from "open_failed".
  return opened;
}

Result<std::optional<std::string>> default_app_for_history_file(AppState& state, std::string file_name) {
  auto name = validate_id_arg(file_name);
  if (!name.ok()) return std::move(name).take_failure();
  DesktopOpener* opener = state.services->find<DesktopOpener>();
  // Only the last component is looked up: "old/report.docx" becomes "report.docx", and the folder
  // plays no part.
  const fs::path file = fs::path(name.value()).filename();
  return default_application_name(opener ? opener->apps_for(file) : std::vector<DesktopApplication>{}, file);
}

Result<std::vector<AppChoice>> list_macos_apps_to_open_file(AppState& state, std::string file_name,
                                                            bool /*include_icons*/) {
  const std::string name(trim_unicode_whitespace(file_name));
  // The limit applies to the trimmed name, so surrounding blanks do not count towards it.
  if (name.empty() || name.size() > kFileNameArgMaxBytes) return failure("invalid_input");
  // Only what the desktop can start with the file is offered: an Adobe installation's
  // executable (which does not run on this system) would be a choice that opens nothing.
  std::vector<AppChoice> choices;
  DesktopOpener* opener = state.services->find<DesktopOpener>();
  const fs::path file = fs::path(name).filename();
  for (FileApplication& app : applications_for_file(opener ? opener->apps_for(file) : std::vector<DesktopApplication>{}, file)) {
    if (app.desktop_entry) choices.push_back({std::move(app.bundle_path), std::move(app.display_name), std::nullopt, app.is_default});
  }
  return choices;
}

std::optional<std::string> get_file_type_icon_png_base64(std::optional<std::string>, std::optional<std::string>) {
  return std::nullopt;
}

Result<std::string> get_tray_icon_base64(std::string theme) {
  if (theme.size() > kTrayThemeMaxBytes) return failure("invalid_input");
  return failure("tray icon only on macOS");
}

Status relaunch_application(AppState& state) {
  auto* restart = state.services->find<ProgramRestart>();
  // The service can be present with its callable unset, so both are tested before the call.
  // Success means only that the restart was asked for.
  if (!restart || !restart->restart) return failure("relaunch_unavailable");
  restart->restart();
  return {};
}

}  // namespace kelvo::desktop_shell
