/*
 * Every setter here ends in the same load, change and save of the preferences, done while a
 * CommandFrame is held, and a refused argument returns before the save. The staging root and the
 * preset are checked inside the frame, so a frame that cannot be entered is answered before a bad
 * argument is. The getters read the preferences without a frame. The parser settles how a preset
 * is spelled in the store, and the timing function later turns that stored spelling into
 * milliseconds.
 */
#include "history_commands/maintenance/live_guard_settings_commands.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "base/create_dirs.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/command_frame.h"
#include "settings/app_preferences.h"
#include "watch/autorecover_folders.h"
#include "watch/autorecover_watcher.h"

namespace kelvo::history_commands {

namespace {

namespace fs = std::filesystem;

// The preferences changed by `change` and saved; the caller holds the I/O lock.
Status save_preferences(const fs::path& data_root, const std::function<void(AppPreferences&)>& change) {
  auto saved = app_preferences_update(data_root, [&](AppPreferences& prefs) {
    change(prefs);
    return true;
  });
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  return {};
}

// save_preferences under the I/O lock.
Status update_preferences(AppState& state, const std::function<void(AppPreferences&)>& change) {
  // The frame is a local, so it is held until the save has returned. A setter that has already
  // entered a frame calls save_preferences directly.
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  return save_preferences(state.root, change);
}

// Compares whole path parts: "/a/../b" matches, "/a/..b" does not.
bool has_dot_dot(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// A staging root is made only inside the data root; elsewhere it must be a folder the
// user already has (never a link, which could lead anywhere).
Status usable_staging_root(const fs::path& data_root, const std::string& root) {
  const fs::path chosen(root);
  // The ".." test must come before lexically_normal, which would fold "/data/link/../x" into
  // "/data/x" although the two differ when "link" is a symbolic link.
  if (has_control_character(root) || !chosen.is_absolute() || has_dot_dot(chosen)) return failure("invalid_input");
  std::error_code ec;
  const fs::path home = fs::weakly_canonical(data_root, ec);
  const fs::path normal = chosen.lexically_normal();
  // The relative path tells inside from outside: with home "/u/kelvo", "/u/kelvo/a/b" gives "a/b",
  // home itself gives "." and "/u/other" gives "../other". If home could not be resolved the
  // result is left empty, so the root falls under the stricter rule below and nothing is created.
  const fs::path inside = ec ? fs::path() : normal.lexically_relative(home);
  if (!inside.empty() && *inside.begin() != ".." && !has_dot_dot(inside)) {
    if (auto made = create_dir_all(chosen); !made.ok()) return failure(io_error_code(made.error()));
    return {};
  }
  // This call overwrites the earlier `ec`. Any error here, not just absence, answers
  // "path_not_found", so the type test below works on a status that was really read.
  const fs::file_status status = fs::symlink_status(chosen, ec);
  if (ec || status.type() == fs::file_type::not_found) return failure("path_not_found");
  if (status.type() != fs::file_type::directory) return failure("invalid_path");
  return {};
}

}  // namespace

// Must know each spelling live_guard_preset_parse can return. It refuses nothing: an unknown
// stored value gets the same timing as "balanced".
LiveGuardBackgroundTiming live_guard_timing_for_preset(std::string_view preset) {
  const std::string lower = ascii_lower(preset);
  if (lower == "protect" || lower == "protection") return {8000, 20000};
  if (lower == "largefile" || lower == "large_file") return {20000, 60000};
  return {12000, 30000};
}

// Only three spellings can come out, whatever was sent: " LargeFile " is trimmed, made small and
// returned as "large_file".
Result<std::string> live_guard_preset_parse(std::string_view preset) {
  const std::string lower = ascii_lower(trim_unicode_whitespace(preset));
  if (lower.empty() || lower == "balanced") return std::string("balanced");
  if (lower == "protect" || lower == "protection") return std::string("protection");
  if (lower == "largefile" || lower == "large_file") return std::string("large_file");
  return failure("invalid_input");
}

Status set_live_guard_staging_root(AppState& state, std::optional<std::string> path) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  std::optional<std::string> root;
  if (path) {
    std::string trimmed(trim_unicode_whitespace(*path));
    if (!trimmed.empty()) root = std::move(trimmed);
  }
  // Clearing the root skips the folder check, so it works whatever has become of the old folder.
  if (root) {
    if (auto usable = usable_staging_root(state.root, *root); !usable.ok()) return usable;
  }
  // The trimmed text is stored as sent, not in the normalized form used for the comparison.
  return save_preferences(state.root, [&](AppPreferences& prefs) { prefs.live_guard.staging_root = root; });
}

Status set_live_guard_comfort_preset(AppState& state, std::string preset) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  auto mapped = live_guard_preset_parse(preset);
  if (!mapped.ok()) return std::move(mapped).take_failure();
  return save_preferences(state.root, [&](AppPreferences& prefs) { prefs.live_guard.comfort_preset = *mapped; });
}

Status set_live_guard_max_checkpoint_bytes(AppState& state, std::optional<uint64_t> max_bytes) {
  std::optional<uint64_t> limit;
  // Zero is sorted out before the clamp, which would otherwise turn "no limit" into the smallest
  // one. 500000 becomes 1048576, and 20 GiB becomes 16 GiB.
  if (max_bytes && *max_bytes != 0) {
    limit = std::clamp(*max_bytes, kLiveGuardMinCheckpointBytes, kLiveGuardMaxCheckpointBytes);
  }
  return update_preferences(state, [&](AppPreferences& prefs) { prefs.live_guard.max_checkpoint_bytes = limit; });
}

LiveGuardBackgroundTiming get_live_guard_background_timing(AppState& state) {
  return live_guard_timing_for_preset(app_preferences_load(state.root).live_guard.comfort_preset);
}

Status set_adobe_autorecover_enabled(AppState& state, bool enabled) {
  Status saved = update_preferences(state, [&](AppPreferences& prefs) { prefs.autorecover.enabled = enabled; });
  // By now the setting is saved and the frame inside update_preferences is gone, so the woken
  // watcher neither reads the old value nor waits for this command's lock. Switching off or a
  // failed save wakes nothing.
  if (saved.ok() && enabled) watch::wake_autorecover_watcher(*state.services);
  return saved;
}

AdobeAutorecoverStatus get_adobe_autorecover_status(AppState& state) {
  // One loaded copy serves the flag, the folders and the count, so the three agree even if the
  // preferences are saved meanwhile.
  const AppPreferences prefs = app_preferences_load(state.root);
  AdobeAutorecoverStatus status;
  status.enabled = prefs.autorecover.enabled;
  const watch::AutoRecoverEnvironment env = watch::autorecover_environment_now(state.root);
  for (const fs::path& folder : watch::adobe_autorecover_watched_folders(env, prefs.autorecover.folder_bookmarks)) {
    status.discovered_roots.push_back(folder.string());
  }
  // Counts the stored bookmarks, whether or not each led to a folder in the list above.
  status.custom_bookmark_count = static_cast<uint32_t>(prefs.autorecover.folder_bookmarks.size());
  return status;
}

// The answer is the record's default member values, so changing those defaults changes what the
// command reports.
HostBridgeStatus get_host_bridge_status() { return {}; }

}  // namespace kelvo::history_commands
