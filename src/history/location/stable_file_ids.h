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
#include <string>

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
