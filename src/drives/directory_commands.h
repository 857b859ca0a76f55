// Browsing and searching the folder tree of one registered drive.
//
// Ids and paths arrive checked (DriveId, RelPath). Each body reads the registry
// afresh under the state's I/O lock (a broken lock: "io_error") and holds the lock
// until it answers. Local drives are read from their localMountPath; a path from the
// caller never leaves that folder and no link is ever followed below it. A WebDAV
// drive answers "drive_not_mounted" unless mounted; its folders are read by the
// WebDAV client, which the services provide (remote_drive_client.h), in the client's
// order. Every other type answers "local_drive_only".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "drives/drive_records.h"
#include "base/io_error.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo {

inline constexpr size_t kSearchQueryMaxBytes = 8192;
inline constexpr size_t kSearchMaxWords = 64;
inline constexpr size_t kSearchWordMaxBytes = 256;
inline constexpr size_t kSearchMaxResults = 500;
inline constexpr std::chrono::seconds kSearchTimeLimit{5};

// One entry of a listing or of a search result.
struct DirectoryEntry {
  std::string name;           // the entry's own name
  std::string type;           // "folder" or "file" (links count as files)
  std::string relative_path;  // from the drive's root, joined by "/", ending with name
  // A regular file of a local listing: its size and last modification (Unix ms).
  // Absent for folders, links, search results and remote drives.
  std::optional<uint64_t> size_bytes;
  std::optional<uint64_t> modified_at_ms;

  bool operator==(const DirectoryEntry&) const = default;
};

// How entries are ordered: folders before files, then by the fully lower-cased key
// compared as UTF-8 bytes (a prefix first); entries with equal keys keep their order.
enum class DirectorySortKey { name, relative_path };
void sort_directory_entries(std::vector<DirectoryEntry>& entries, DirectorySortKey key);

// The query's words: the first 64 white-space-separated ones, fully lower-cased,
// those over 256 bytes dropped.
std::vector<std::string> search_query_words(std::string_view trimmed_query);

// Whether every word occurs in the lower-cased NFC name or relative path; the word
// "작업파일" is met by any folder and by files with a design-document extension.
bool drive_search_name_matches(std::string_view name, std::string_view relative_path, bool is_folder,
                               const std::vector<std::string>& words);

// The non-hidden entries of the local folder `folder`, relative paths built from
// `prefix`, folders first then by lower-cased name; regular files carry their size and
// modification time (a file that cannot be examined just lacks them). Opening or
// reading fails whole.
IoResult<std::vector<DirectoryEntry>> drive_list_directory(const std::filesystem::path& folder,
                                                           std::string_view prefix);

// Appends the matching entries at and below `folder` (depth first, links not entered)
// until 500 results or 5 seconds after `start`. Only a failure to read `folder` itself
// is returned; a subfolder that cannot be read is skipped.
IoStatus drive_search_walk(const std::filesystem::path& folder, std::string_view prefix,
                           const std::vector<std::string>& words, std::vector<DirectoryEntry>& results,
                           std::chrono::steady_clock::time_point start);

// The entries of the folder at `relative_path` below drive `drive_id`. A path that
// holds NUL or another control character, is absolute, has ".." or passes through a
// link: "invalid_path". A local drive without an acceptable folder
// (local_folder_path_is_acceptable, also for a stored one): "invalid_local_path".
Result<std::vector<DirectoryEntry>> list_directory_contents(AppState& state, DriveId drive_id,
                                                            RelPath relative_path);

// The entries below drive `drive_id` that match every word of `query`, folders first
// then by lower-cased relative path; at most 500. A query without words answers an
// empty list without touching the lock or the registry; a query over 8192 bytes
// (trimmed) is "invalid_input". A mounted WebDAV drive is searched by the services'
// RemoteDriveClient (its failure to list the drive's root is the answer's code);
// without one its search finds nothing.
Result<std::vector<DirectoryEntry>> search_drive_directory(AppState& state, DriveId drive_id, std::string query);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<DirectoryEntry> {
  using R = DirectoryEntry;
  static constexpr std::string_view name = "DirectoryEntry";
  static constexpr auto fields = std::tuple{
      field("name", &R::name).required(),
      field("type", &R::type).required(),
      field("relativePath", &R::relative_path).required(),
      field("sizeBytes", &R::size_bytes).when_present(),
      field("modifiedAtMs", &R::modified_at_ms).when_present(),
  };
};

}  // namespace kelvo::kit
