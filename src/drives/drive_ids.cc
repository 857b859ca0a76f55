/*
 * Builds drive ids from a type and a number and recognises the same form later, so the prefix,
 * separators and type names must stay alike in both.
 */
#include "drives/drive_ids.h"

#include <algorithm>
#include <array>

namespace kelvo {

namespace {

constexpr std::array<std::string_view, 5> kTypes = {"s3", "smb", "sftp", "local", "webdav"};

bool is_digits(std::string_view text) {
  // Twenty digits hold the largest uint64_t, 18446744073709551615.
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_generated_drive_id(std::string_view id) {
  if (id == "drive_local_demo" || id == "drive_webdav_demo") return true;
  constexpr std::string_view prefix = "drive_";
  if (!id.starts_with(prefix)) return false;
  std::string_view rest = id.substr(prefix.size());
  for (std::string_view type : kTypes) {
    // The size test comes first so that the index stays in bounds. "s3_17" matches "s3" and leaves
    // "17" for the digit check.
    if (rest.size() > type.size() && rest.starts_with(type) && rest[type.size()] == '_') {
      return is_digits(rest.substr(type.size() + 1));
    }
  }
  return false;
}

std::string next_drive_id(std::string_view canonical_type, uint64_t ms,
                          const std::vector<Drive>& existing) {
  auto taken = [&](const std::string& id) {
    return std::any_of(existing.begin(), existing.end(), [&](const Drive& d) { return d.id == id; });
  };
  std::string id;
  do {
    id = "drive_" + std::string(canonical_type) + "_" + std::to_string(ms);
    // Raised after the id is built, so the first id tried carries the caller's own number.
    ++ms;
  } while (taken(id));
  return id;
}

}  // namespace kelvo
