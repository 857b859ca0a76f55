// The stable file ids of the cloud history (Metadata/cloud_history_file_ids.json) and
// their portable copy in a drive folder.
//
// On disk the table is one JSON object: member name = key (drive id, U+0000, file
// name), member value = the stable file id. Every read-modify-write holds the table's
// operation lock (a mutex, then the flock of .locks/cloud_history_file_ids.json.lock
// under the data root), which is innermost in the lock order.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/io_error.h"

namespace kelvo::history {

inline constexpr std::string_view kCloudHistoryFileIdsRel = "Metadata/cloud_history_file_ids.json";
inline constexpr uint64_t kCloudHistoryFileIdsMaxBytes = 33554432;

using CloudHistoryFileIds = std::map<std::string, std::string>;

// Parses the table's JSON text. Text that is not one object of string members gives
// an empty table; entries that fail the validity rules (key up to 270337 bytes with a
// U+0000 between a non-empty drive part and a non-empty file part; id non-blank and
// at most 256 bytes) are dropped.
CloudHistoryFileIds parse_cloud_history_file_ids(std::string_view text);

// The table under `data_root`; a missing, oversized or unreadable file gives an empty
// table (an oversized or unreadable one is moved aside).
CloudHistoryFileIds load_cloud_history_file_ids(const std::filesystem::path& data_root);

// Replaces the table under `data_root` atomically (pretty JSON).
IoStatus save_cloud_history_file_ids(const std::filesystem::path& data_root,
                                     const CloudHistoryFileIds& ids);

// The table's key of a file: the drive id's and the file name's file-name keys
// (normalize_file_key: NFC, backslashes as slashes, no slash at either end) joined by
// U+0000.
std::string stable_file_id_key(std::string_view drive_id, std::string_view file_name);

// The drive whose entries set_stable_file_id overwrites (cloud-only files).
inline constexpr std::string_view kCloudHistoryServerDriveId = "__cloud_history_server__";

// The stable id recorded for the file, or none. Takes no operation lock.
std::optional<std::string> stable_file_id_get(const std::filesystem::path& data_root, std::string_view drive_id,
                                              std::string_view file_name);

// Records `stable_id` (trimmed) for the file unless it already has one: the first id
// recorded for a local file wins (only the cloud-only drive's entries are replaced).
// The id now recorded; "empty_stable_file_id" for a blank id, else the save's error.
IoResult<std::string> set_stable_file_id(const std::filesystem::path& data_root, std::string_view drive_id,
                                         std::string_view file_name, std::string_view stable_id);

// The file's stable id, made (a random version-4 UUID, lower-case hyphenated) and saved
// on first use; the save's error otherwise, with nothing kept.
IoResult<std::string> get_or_create_stable_file_id(const std::filesystem::path& data_root, std::string_view drive_id,
                                                   std::string_view file_name);

// Moves the id of `old_name` to `new_name` on the same drive and returns it (none when
// the old name had none and the new name has none). When the new name already holds
// another id: kind already_exists "stable_file_id_collision", and both entries stay.
IoResult<std::optional<std::string>> move_stable_file_id(const std::filesystem::path& data_root,
                                                         std::string_view drive_id, std::string_view old_name,
                                                         std::string_view new_name);

// The (drive key, file key) of the first entry holding `stable_id` (trimmed), or none.
std::optional<std::pair<std::string, std::string>> stable_file_id_lookup_by_id(const std::filesystem::path& data_root,
                                                                              std::string_view stable_id);

// Like stable_file_id_lookup_by_id, but none (with a line on standard error) when
// several entries hold the id.
std::optional<std::pair<std::string, std::string>> stable_file_id_lookup_unique(const std::filesystem::path& data_root,
                                                                               std::string_view stable_id);

// Writes the whole table to `destination` (pretty JSON): its folder is created, the
// bytes go to a temporary file beside it that is then renamed over it.
IoStatus export_stable_file_ids_to_workspace(const std::filesystem::path& data_root,
                                             const std::filesystem::path& destination);

// Adds the entries of the copy at `source` that belong to the drive `drive_id` (their
// key's drive part) and whose keys the table lacks (present keys keep their ids), and
// saves the table only when something was added: a workspace's copy never brings in
// ids of other drives. A read failure is returned; an empty or unparsable copy adds
// nothing and succeeds.
IoStatus import_stable_file_ids_from_workspace(const std::filesystem::path& data_root,
                                               const std::filesystem::path& source,
                                               std::string_view drive_id);

}  // namespace kelvo::history
