// OpenedVersionCopies: the copies of stored versions written outside the history store
// for opening (temporary copies and isolated siblings), as they were when written, kept
// in Metadata/opened_version_copies.json so that a later clean-up can tell a copy the
// user has since changed from one that still holds only the version.
//
// Read with kit::read_json_text, written with kit::to_json_pretty. The load limits
// are the loader's cuts (kit::apply_load_limits): the newest kOpenedCopiesMax entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"

namespace kelvo::history {

inline constexpr std::string_view kOpenedCopiesRel = "Metadata/opened_version_copies.json";
// The newest entries kept; older ones are dropped when a copy is added.
inline constexpr size_t kOpenedCopiesMax = 256;
// A larger file is moved aside unread and counts as an empty list.
inline constexpr uint64_t kOpenedCopiesMaxBytes = 4194304;

// One copy as it was right after it was written.
struct OpenedVersionCopy {
  std::string path;  // absolute, as written
  uint64_t size_bytes = 0;
  int64_t mtime_ns = 0;  // modification time, ns since the Unix epoch
  std::string drive_id;
  std::string file_name;
  std::string version_id;

  bool operator==(const OpenedVersionCopy&) const = default;
};

// Oldest first.
struct OpenedVersionCopies {
  std::vector<OpenedVersionCopy> copies;

  bool operator==(const OpenedVersionCopies&) const = default;
};

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::OpenedVersionCopy> {
  using R = history::OpenedVersionCopy;
  static constexpr std::string_view name = "OpenedVersionCopy";
  static constexpr auto fields = std::tuple{
      field("path", &R::path).required().cut_to(262144),
      field("sizeBytes", &R::size_bytes).required(),
      field("mtimeNs", &R::mtime_ns).required(),
      field("driveId", &R::drive_id).cut_to(8192),
      field("fileName", &R::file_name).cut_to(262144),
      field("versionId", &R::version_id).cut_to(8192),
  };
};

template <>
struct RecordSpec<history::OpenedVersionCopies> {
  using R = history::OpenedVersionCopies;
  static constexpr std::string_view name = "OpenedVersionCopies";
  static constexpr auto fields = std::tuple{
      field("copies", &R::copies).keep_last(history::kOpenedCopiesMax),
  };
};

}  // namespace kelvo::kit
