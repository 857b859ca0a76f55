/*
 * Keeps the saved choice of history location and turns it into the root in use.
 * `history_folder_refresh` is the centre: it loads the setting, resolves it to a folder, checks
 * that this is a directory, then sets the relocated root and the shared availability and sends an
 * event on a loss or a return. The label and path queries load the setting from disk on each call,
 * so they can already show a saved change that no refresh has put into use.
 */
#include "history/location/history_folder_config.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/json.h"

#include "core/data_paths.h"
#include "core/history_root.h"
#include "core/json_file.h"
#include "drives/drive_registry.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::history {

namespace {

// Guards `g_availability` alone. The relocated root is set outside it, so a reader can briefly see
// a new root beside the old availability.
std::shared_mutex g_availability_mutex;
HistoryFolderAvailability g_availability;  // NotConfigured until the first refresh

void set_relocated_root(std::optional<std::filesystem::path> root) {
  set_relocated_history_root(std::move(root));
}

std::string folder_config_trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Only this exact kind selects the cloud drive; with another kind, or none, the setting is read as
// a folder path.
bool is_cloud_kind(const HistoryFolderConfig& config) { return config.storage_kind == "cloudHistoryWebdav"; }

// A check that fails with an error counts as no folder instead of throwing.
bool history_folder_exists(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec) && !ec;
}

// What the saved setting asks for: the folder to use (when it resolves) and the text
// naming it; none when nothing is configured.
struct ConfiguredLocation {
  // Empty while the cloud drive gives no folder: the location is then configured but unavailable,
  // unlike having no `ConfiguredLocation` at all.
  std::optional<std::filesystem::path> folder;
  std::string label;
};

std::optional<ConfiguredLocation> configured_location(const std::filesystem::path& data_root) {
  auto config = load_history_folder_config(data_root);
  if (!config) return std::nullopt;
  if (is_cloud_kind(*config)) {
    // With the empty path that `set_history_storage_cloud_history` saves, the label is "(cloud
    // history webdav: )".
    return ConfiguredLocation{cloud_history_webdav_history_root(data_root),
                              "(cloud history webdav: " + folder_config_trimmed(config->path) + ")"};
  }
  std::string path = folder_config_trimmed(config->path);
  if (path.empty()) return std::nullopt;
  return ConfiguredLocation{std::filesystem::path(path), path};
}

void emit_location_event(const Services& services, std::string_view event, const std::string& configured) {
  nlohmann::json payload = {{"configuredPath", configured}};
  // Invalid UTF-8 in the text is replaced; the library's default handler would throw here.
  services.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void drop_if_blank(std::optional<std::string>& value) {
  if (value && is_blank(*value)) value.reset();
}

// When the move fails the file stays in place, so the next load meets it again.
void move_bad_file_aside(const std::filesystem::path& file, std::string_view reason) {
  auto moved = move_aside(file, reason);
  std::fprintf(stderr, "[history-folder] history_folder.json is %s; %s\n", std::string(reason).c_str(),
               moved.ok() ? ("moved to " + moved->filename().string()).c_str() : "could not be moved aside");
}

}  // namespace

std::optional<HistoryFolderConfig> load_history_folder_config(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kHistoryFolderConfigRel, kHistoryFolderConfigMaxBytes);
  auto file = data_root / kHistoryFolderConfigRel;
  if (!bytes.ok()) {
    // Other read errors leave the file where it is and just count as no setting.
    if (bytes.error().message == "file_too_large") move_bad_file_aside(file, "oversized");
    if (is_not_a_regular_file(bytes.error())) move_bad_file_aside(file, "corrupt");
    return std::nullopt;
  }
  auto config = kit::read_json_text<HistoryFolderConfig>(*bytes);
  if (!config.ok()) {
    move_bad_file_aside(file, "corrupt");
    return std::nullopt;
  }
  // The cuts come before the blank checks, so a kind that starts with 64 spaces is cut to those
  // spaces and then dropped, whatever text followed them.
  if (config->storage_kind) config->storage_kind = truncate_utf8_to(*config->storage_kind, 64);
  config->path = truncate_utf8_to(config->path, 262144);
  if (config->bookmark) config->bookmark = truncate_utf8_to(*config->bookmark, 524288);
  drop_if_blank(config->storage_kind);
  drop_if_blank(config->bookmark);
  return std::move(config).value();
}

IoStatus save_history_folder_config(const std::filesystem::path& data_root,
                                    const HistoryFolderConfig& config) {
  // The limits equal the loader's cuts, so a setting accepted here is not shortened when read
  // back. They count bytes: a path of 262144 passes, one of 262145 is refused.
  if (config.path.size() > kHistoryFolderPathMaxBytes ||
      (config.bookmark && config.bookmark->size() > kHistoryFolderBookmarkMaxBytes) ||
      (config.storage_kind && config.storage_kind->size() > 64)) {
    return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  }
  return write_json_atomic(data_root, kHistoryFolderConfigRel, config);
}

HistoryFolderAvailability history_folder_availability() {
  std::shared_lock lock(g_availability_mutex);
  return g_availability;
}

bool history_folder_active(const std::filesystem::path& data_root) {
  // The root in use decides before the file does, so the answer stays true if the file vanishes,
  // until a refresh or a clear resets the root.
  if (history_root_relocated()) return true;
  auto config = load_history_folder_config(data_root);
  if (!config) return false;
  if (config->storage_kind == "cloudHistoryWebdav") return true;
  return !is_blank(config->path);
}

std::optional<std::filesystem::path> cloud_history_webdav_history_root(const std::filesystem::path& data_root) {
  auto drive = find_cloud_history_drive(data_root);
  // A registry that cannot be read is treated like one without the drive.
  if (!drive.ok() || !drive->has_value()) return std::nullopt;
  const Drive& found = **drive;
  const std::optional<std::string>& field = found.system_mount_path ? found.system_mount_path : found.local_mount_path;
  if (!field) return std::nullopt;
  std::string folder = folder_config_trimmed(*field);
  if (folder.empty()) return std::nullopt;
  return std::filesystem::path(folder);
}

std::optional<std::string> history_folder_pending_path(const std::filesystem::path& data_root) {
  auto config = load_history_folder_config(data_root);
  if (!config) return std::nullopt;
  if (is_cloud_kind(*config)) {
    auto drive = find_cloud_history_drive(data_root);
    if (!drive.ok() || !drive->has_value()) return std::nullopt;
    return (**drive).name + " (WebDAV 버전 기록)";
  }
  std::string path = folder_config_trimmed(config->path);
  if (path.empty()) return std::nullopt;
  return path;
}

std::string history_folder_storage_kind_label(const std::filesystem::path& data_root) {
  auto config = load_history_folder_config(data_root);
  if (!config) return "appDefault";
  if (is_cloud_kind(*config)) return "cloudHistoryWebdav";
  return is_blank(config->path) ? "appDefault" : "customLocal";
}

void history_folder_refresh(const std::filesystem::path& data_root, const Services& services) {
  auto location = configured_location(data_root);
  HistoryFolderAvailability next;
  std::optional<std::filesystem::path> root;
  if (location) {
    if (location->folder && history_folder_exists(*location->folder)) {
      root = location->folder;
      next = HistoryFolderAvailable{*root};
    } else {
      next = HistoryFolderUnavailable{location->label};
    }
  }
  // The root is switched before the availability is published, so whoever sees the new
  // availability finds its root already in force.
  set_relocated_root(root);

  HistoryFolderAvailability previous;
  {
    std::unique_lock lock(g_availability_mutex);
    // Swapping under the lock gives each refresh the very value it replaced, so two running at
    // once do not both announce the same change. The lock ends before the events are sent, so a
    // handler may read the availability.
    previous = std::exchange(g_availability, next);
  }
  const auto* was_unavailable = std::get_if<HistoryFolderUnavailable>(&previous);
  const auto* now_unavailable = std::get_if<HistoryFolderUnavailable>(&next);
  // A first refresh that finds the folder missing goes from NotConfigured to Unavailable and sends
  // the event; going from Unavailable to NotConfigured sends none. The restored event carries the
  // label stored at the loss, not the new root.
  if (was_unavailable && std::holds_alternative<HistoryFolderAvailable>(next)) {
    emit_location_event(services, "history-folder:restored", was_unavailable->configured);
  } else if (!was_unavailable && now_unavailable) {
    emit_location_event(services, "history-folder:unavailable", now_unavailable->configured);
  }
}

IoStatus history_folder_clear_config(const std::filesystem::path& data_root) {
  std::filesystem::path file = data_root / kHistoryFolderConfigRel;
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  // Done only after the deletion succeeded: with the file still there, the next refresh would
  // bring the old location back.
  set_relocated_root(std::nullopt);
  return {};
}

bool history_is_empty(const std::filesystem::path& data_root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(history_root(data_root) / "local", ec);
  // A "local" folder that exists but cannot be opened counts as not empty.
  if (ec) return !std::filesystem::exists(history_root(data_root) / "local", ec);
  return it == std::filesystem::directory_iterator();
}

}  // namespace kelvo::history
