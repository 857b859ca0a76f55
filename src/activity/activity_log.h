// The activity log: the user-visible record of what the program did, kept in
// Logs/activity.json under the data root, at most 600 entries, newest first.
//
// Every change is a whole-file load, change and atomic rewrite, made while holding
// the log's own lock (its mutex, then the flock of .locks/activity.json.lock),
// so concurrent appenders (commands, background threads and other processes on the
// data root) never lose each other's entries. Loading repairs what it can: the older
// bare-array form is migrated, and an oversized or unreadable file, or one that is not
// a regular file (a FIFO, device or link in its place), is moved aside and replaced by
// an empty log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "base/io_error.h"
#include "base/record_kit/fields.h"

namespace kelvo {

inline constexpr std::string_view kActivityLogRel = "Logs/activity.json";
inline constexpr size_t kActivityMaxEntries = 600;
inline constexpr uint64_t kActivityLogMaxBytes = 8388608;
inline constexpr size_t kActivityMetaMaxBytes = 262144;
// Levels of nesting a meta value may use: the reader allows 127 in all, and the file
// object, its item list and the entry take three.
inline constexpr size_t kActivityMetaMaxDepth = 124;

struct ActivityItem {
  std::string id;
  uint64_t at_ms = 0;
  std::string kind;
  nlohmann::json meta;  // null when the entry has none
};

struct ActivityFile {
  uint32_t v = 1;
  std::vector<ActivityItem> items;
};

// Creates the file as an empty log when it does not exist; otherwise touches nothing.
IoStatus activity_log_ensure(const std::filesystem::path& root);

// The log as stored (neither normalised nor sorted); the not-found error when there
// is no file. May migrate, or move aside and reset, the file on the way.
IoResult<ActivityFile> activity_log_load(const std::filesystem::path& root);

// Enforces the limits in memory (600 entries, id 512 bytes, kind 256 bytes, meta
// 262144 bytes of compact JSON else null); true when anything changed.
bool activity_log_normalize(ActivityFile& file);

// At most `limit` entries, newest first (stable by atMs).
IoResult<std::vector<ActivityItem>> activity_log_list(const std::filesystem::path& root,
                                                      uint32_t limit);

// Adds an entry of `kind` with `meta` (a meta nested deeper than the reader accepts
// is stored as null) and returns it. A missing file starts a new log.
IoResult<ActivityItem> activity_log_append(const std::filesystem::path& root, std::string_view kind,
                                           nlohmann::json meta);

// activity_log_append of several entries under one hold of the log's lock, one read and
// one write of the log, in their order (the last one newest, also within one
// millisecond). Entries beyond the log's
// kActivityMaxEntries would be dropped at once, so only the newest that many are made.
IoStatus activity_log_append_many(const std::filesystem::path& root,
                                  std::vector<std::pair<std::string, nlohmann::json>> entries);

// As activity_log_append, for an appender whose own outcome does not depend on the
// entry (a command's or a service's record of what it did): a failure is dropped
// after one diagnostic line on standard error, "[activity] cannot record <kind>: <code>".
void activity_log_append_best_effort(const std::filesystem::path& root, std::string_view kind,
                                     nlohmann::json meta);

// Removes the "history.auto_saved" entries whose meta names this drive and file;
// returns how many were removed (0 when there is no file).
IoResult<size_t> activity_log_retain(const std::filesystem::path& root, std::string_view drive_id,
                                     std::string_view file_name);

// Removes the "history.auto_saved" entries of one saved version (meta member
// "historyEventId" equal to the trimmed id); returns how many were removed.
IoResult<size_t> activity_log_remove_matching(const std::filesystem::path& root,
                                              std::string_view history_event_id);

// Replaces the log with an empty one (no backup), under the log's lock so that an
// append running at the same time cannot bring the old entries back.
IoStatus activity_log_clear(const std::filesystem::path& root);

// Writes the whole log atomically in the pretty form.
IoStatus activity_json_write(const std::filesystem::path& root, std::string_view rel,
                             const ActivityFile& file);

// The compact JSON of a list of entries ("id", "atMs", "kind", "meta" each).
std::string activity_items_to_json_compact(const std::vector<ActivityItem>& items);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<ActivityItem> {
  static constexpr std::string_view name = "ActivityItem";
  static constexpr auto fields = std::tuple{
      field("id", &ActivityItem::id).required(),
      field("atMs", &ActivityItem::at_ms).required(),
      field("kind", &ActivityItem::kind).required(),
      field("meta", &ActivityItem::meta),
  };
};

template <>
struct RecordSpec<ActivityFile> {
  static constexpr std::string_view name = "ActivityFile";
  static constexpr auto fields = std::tuple{
      field("v", &ActivityFile::v).required(),
      field("items", &ActivityFile::items).required(),
  };
};

}  // namespace kelvo::kit
