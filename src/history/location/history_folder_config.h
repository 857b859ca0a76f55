// The saved history-location setting (Metadata/history_folder.json) and the process's
// view of where the history lives.
//
// This holds the part of the history-location settings that the drives need today:
// the record, reading and writing it, whether a relocated history is in force, and
// taking a saved custom folder into use. Resolving the cloud-history location, the
// availability events and the monitor come with the rest of those settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "base/record_kit/fields.h"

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

// Replaces the saved setting (pretty JSON, absent values written as null), atomically.
IoStatus save_history_folder_config(const std::filesystem::path& data_root,
                                    const HistoryFolderConfig& config);

// True when a history folder other than the default is in force: a relocated root
// has been taken into use, or the saved setting names the cloud-history location or
// a non-blank folder. Never fails.
bool history_folder_active(const std::filesystem::path& data_root);

// Re-reads the saved setting and takes it into use: a custom folder becomes the
// history root of every "History/" path (history_root); no setting restores the
// default. Reports nothing.
void history_folder_refresh(const std::filesystem::path& data_root);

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
