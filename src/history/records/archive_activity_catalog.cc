/*
 * Joins drive id and file name around a NUL, so that "ab" with "c" and "a" with "bc" give
 * different keys.
 */
#include "history/records/archive_activity_catalog.h"

namespace kelvo::history {

std::string archive_catalog_file_key(std::string_view drive_id, std::string_view file_name) {
  std::string key;
  key.reserve(drive_id.size() + 1 + file_name.size());
  key.append(drive_id);
  key.push_back('\0');
  key.append(file_name);
  return key;
}

}  // namespace kelvo::history
