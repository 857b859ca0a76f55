// The saved history-location setting (Metadata/history_folder.json) and the process's
// view of where the history lives.
//
// The record and its file, the process-wide availability of the configured location,
// the refresh that takes the saved setting into use (with the availability events),
// the labels the interface shows, and clearing the setting. A configured folder is
// used only when it exists and is a directory: an unmounted volume leaves an empty
// mount point behind, and versions written there would land on the system disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "core/services.h"

namespace kelvo::history {

inline constexpr std::string_view kHistoryFolderConfigRel = "Metadata/history_folder.json";
inline constexpr uint64_t kHistoryFolderConfigMaxBytes = 1048576;

struct HistoryFolderConfig {
  std::optional<std::string> storage_kind;  // "customPath" or "cloudHistoryWebdav"
  std::string path;                         // the folder; "" for the cloud-history location
  std::optional<std::string> bookmark;      // opaque; stored, never interpreted
};

// The saved setting, or nothing when the file is missing or unreadable. Loading cuts
// storageKind to 64 bytes, path to 262144 and bookmark to 524288 (on character
// boundaries) and drops a blank kind or bookmark. A file over 1 MiB or one that does
// not parse is moved aside (reported on standard error) and counts as absent.
std::optional<HistoryFolderConfig> load_history_folder_config(const std::filesystem::path& data_root);

// The longest bookmark a writer may save: with the longest path the file stays well
// inside the loader's 1 MiB guard.
inline constexpr size_t kHistoryFolderBookmarkMaxBytes = 524288;
inline constexpr size_t kHistoryFolderPathMaxBytes = 262144;

// Replaces the saved setting (pretty JSON, absent values written as null), atomically,
// so that a crash leaves the old or the new setting, never a torn one. A path or a
// bookmark over its limit above is "invalid_input" and nothing is written.
IoStatus save_history_folder_config(const std::filesystem::path& data_root,
                                    const HistoryFolderConfig& config);

// The configured location's availability, process-wide.
struct HistoryFolderNotConfigured {};
struct HistoryFolderAvailable {
  std::filesystem::path root;
};
struct HistoryFolderUnavailable {
  std::string configured;  // names the configured location for the interface
};
using HistoryFolderAvailability =
    std::variant<HistoryFolderNotConfigured, HistoryFolderAvailable, HistoryFolderUnavailable>;

// A copy of the current availability (NotConfigured until the first refresh).
HistoryFolderAvailability history_folder_availability();

// True when a history folder other than the default is in force: a relocated root
// has been taken into use, or the saved setting names the cloud-history location or
// a non-blank folder. Never fails.
bool history_folder_active(const std::filesystem::path& data_root);

// The cloud-history drive's folder (its system mount path when present, else its
// local folder, trimmed), or none when no such drive is registered or the field is
// blank.
std::optional<std::filesystem::path> cloud_history_webdav_history_root(const std::filesystem::path& data_root);

// The configured location as the settings show it: the cloud-history drive's name
// and " (WebDAV 버전 기록)", or the trimmed folder; none without a setting.
std::optional<std::string> history_folder_pending_path(const std::filesystem::path& data_root);

// "appDefault", "customLocal" or "cloudHistoryWebdav".
std::string history_folder_storage_kind_label(const std::filesystem::path& data_root);

// Re-reads the saved setting and takes it into use. The configured folder (a custom
// folder, or the cloud-history drive's folder) becomes the history root of every
// "History/" path when it exists and is a directory; otherwise the default root is
// used and the location is unavailable. On a change into Unavailable the services
// get "history-folder:unavailable", on a change from Unavailable into Available
// "history-folder:restored", each with {"configuredPath"}. Reports nothing.
void history_folder_refresh(const std::filesystem::path& data_root, const Services& services);

// Deletes the saved setting (a missing file is no failure) and returns to the default
// root at once; the availability follows at the next refresh. The deletion's error
// otherwise, with nothing changed.
IoStatus history_folder_clear_config(const std::filesystem::path& data_root);

// True when the history under the current root holds nothing yet: its "local" folder
// is missing or empty.
bool history_is_empty(const std::filesystem::path& data_root);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::HistoryFolderConfig> {
  using R = history::HistoryFolderConfig;
  static constexpr std::string_view name = "HistoryFolderConfig";
  static constexpr auto fields = std::tuple{
      field("storageKind", &R::storage_kind).optional(),
      field("path", &R::path),
      field("bookmark", &R::bookmark).optional(),
  };
};

}  // namespace kelvo::kit
