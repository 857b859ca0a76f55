/*
 * Turns a drive id and a file-name key into a path on this computer, or into a yes or no about it.
 * Lookups try the working copy named by the open-version context first, then join the key's disk
 * name to the drive's folder; DriveFilePresence takes the same two steps from values loaded once.
 * drive_file_name_taken looks only under the drive's folder and counts entries of every kind.
 * Failures to load the context or registry become "none" or false, so callers cannot tell them
 * from a missing file.
 */
#include "watch/file_location.h"

#include <utility>

#include "base/clock.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/documents/file_key.h"
#include "history/opened_copies/open_context.h"

namespace kelvo::watch {
namespace fs = std::filesystem;

namespace {

// symlink_status does not follow the last part of the path, so a link to a regular file gives
// false; links among the folders above it are still followed.
bool is_regular_file_no_link(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(status);
}

std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A negative wall time is answered before the conversion to Unix milliseconds, so the age test
// never sees one.
bool context_is_fresh(const history::OpenContext& context, const Clock& clock) {
  const auto now = clock.wall_now();
  if (now.time_since_epoch().count() < 0) return true;
  return history::open_context_is_fresh(context, unix_ms_from(now));
}

// The opened working copy the fresh open-version context names for the drive's file, when
// it is a regular file.
std::optional<std::pair<std::string, fs::path>> fresh_opened_copy(const AppState& state, std::string_view drive_id) {
  auto context = history::open_context_load(state);
  if (!context.ok() || !context_is_fresh(*context, *state.services->clock)) return std::nullopt;
  if (context->drive_id != drive_id) return std::nullopt;
  const std::string_view opened = trim_unicode_whitespace(context->opened_path);
  if (opened.empty() || !is_regular_file_no_link(fs::path(std::string(opened)))) return std::nullopt;
  return std::pair{context->file_name, fs::path(std::string(opened))};
}

std::optional<fs::path> opened_copy_of(const AppState& state, std::string_view drive_id,
                                       std::string_view file_name) {
  auto opened = fresh_opened_copy(state, drive_id);
  // The key is compared byte for byte as given, before file_key_disk_name is applied to it.
  if (!opened || opened->first != file_name) return std::nullopt;
  return std::move(opened->second);
}

std::optional<fs::path> drive_root_of(const AppState& state, std::string_view drive_id) {
  auto drive = find_drive(state.root, drive_id);
  if (!drive.ok() || !drive->has_value()) return std::nullopt;
  const auto root = drive_local_root(**drive);
  if (!root) return std::nullopt;
  return fs::path(*root);
}

}  // namespace

std::optional<std::string> drive_local_root(const Drive& drive) {
  if (ascii_lower(drive.type) == "webdav") {
    // A blank local mount counts as absent: type "WebDAV" with local "  " and system "/mnt/dav "
    // gives "/mnt/dav".
    if (auto local = trimmed_non_blank(drive.local_mount_path)) return local;
    return trimmed_non_blank(drive.system_mount_path);
  }
  return trimmed_non_blank(drive.local_mount_path);
}

std::optional<fs::path> resolve_drive_relative_path(const fs::path& root, std::string_view file_name) {
  // The name's bytes as they are: white space at either end is part of a name.
  const std::string_view name = file_name;
  // Must come before the join: std::filesystem drops the left side when the right is absolute, so
  // "/x" would leave the root.
  if (name.empty() || !relative_path_is_safe(name)) return std::nullopt;
  fs::path joined = root / fs::path(std::string(name));
  if (!is_regular_file_no_link(joined)) return std::nullopt;
  return joined;
}

std::optional<fs::path> resolve_file_abs_path(const AppState& state, std::string_view drive_id,
                                              std::string_view file_name) {
  // Wins even when the drive also holds the file or is no longer in the registry.
  if (auto opened = opened_copy_of(state, drive_id, file_name)) return opened;
  const auto root = drive_root_of(state, drive_id);
  if (!root) return std::nullopt;
  return resolve_drive_relative_path(*root, history::file_key_disk_name(file_name));
}

DriveFilePresence::DriveFilePresence(const AppState& state, std::string_view drive_id)
    : root_(drive_root_of(state, drive_id)), drive_id_(drive_id) {
  // The opened copy is checked on disk only here; exists() then trusts the name, while files under
  // the root are checked at each call.
  if (auto opened = fresh_opened_copy(state, drive_id)) opened_name_ = std::move(opened->first);
}

bool DriveFilePresence::exists(std::string_view file_name) const {
  if (opened_name_ && *opened_name_ == file_name) return true;
  return root_ && resolve_drive_relative_path(*root_, history::file_key_disk_name(file_name)).has_value();
}

bool orphan_file_exists(const AppState& state, std::string_view drive_id, std::string_view file_name) {
  return resolve_file_abs_path(state, drive_id, file_name).has_value();
}

bool drive_file_name_taken(const AppState& state, std::string_view drive_id, std::string_view file_name) {
  auto drive = find_drive(state.root, drive_id);
  if (!drive.ok() || !drive->has_value()) return false;
  const auto root = drive_local_root(**drive);
  if (!root) return false;
  const std::string disk_name = history::file_key_disk_name(file_name);
  if (disk_name.empty() || !relative_path_is_safe(disk_name)) return false;
  std::error_code ec;
  const auto status = fs::symlink_status(fs::path(*root) / fs::path(disk_name), ec);
  // Another error, such as a folder that may not be searched, counts as taken. With "a/b" where
  // "a" is a file, the error is not_a_directory and the answer is false.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return true;
  return fs::exists(status);
}

}  // namespace kelvo::watch
