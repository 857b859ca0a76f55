// Where each WebDAV drive's files stand in the placeholder drive's sync root: one
// folder per drive directly inside it, named from the drive's display name. The seed
// manifest places the drive's items below that folder, and a mounted drive's
// systemMountPath names it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drives/drive_records.h"

namespace kelvo {

// The name of a drive's folder in the sync root: the display name trimmed, "drive"
// when nothing is left, "_" for "." and "..", each of " * / : < > ? \ | made "_".
std::string drive_folder_name(std::string_view display_name);

// The folder of each registered drive, by id: drive_folder_name of its name; a drive
// whose folder another drive (earlier in the registry) already has gets its name plus
// " (" and the last 8 characters of its id ")", so no two drives share a folder.
std::map<std::string, std::string> drive_folder_names(const std::vector<Drive>& drives);

// `name`, or when `taken` holds it already, `name` plus " (" and the last 8 characters
// of `id` ")" (then " 2", " 3", ... inside the brackets); the result is added to `taken`.
std::string unique_drive_folder(std::string name, std::string_view id, std::set<std::string>& taken);

// The sync root joined with the folder of drive `drive_id` of the registry under
// `data_root`; none when the registry cannot be read or holds no such drive.
std::optional<std::string> drive_sync_root_folder(const std::filesystem::path& data_root, std::string_view drive_id);

}  // namespace kelvo
