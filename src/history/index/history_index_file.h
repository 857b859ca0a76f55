// The history index file History/history_index.json: loading it with its size guard,
// salvaging a damaged file or setting an unreadable one aside, the default index,
// making sure the file exists, the normalisation of every load, and the protection
// summary with its protected-file count.
//
// The file is only ever replaced whole (history_index_json_write, atomic). A caller
// that loads, changes and writes the index back holds history_index_lock across the
// cycle. Failures are IoErrors whose message is the error code ("invalid_json", ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "history/records/history_index.h"

namespace kelvo::history {

// Larger index files are moved aside unread.
inline constexpr uint64_t kHistoryIndexMaxBytes = 16777216;

// Replaces the index file with the pretty form of `index` (write_file_atomic). When the
// index cannot be written as JSON (a slot root path that is not UTF-8) writes
// "write_json serialize error (<label>): <error>" to standard error, leaves the file
// alone and fails with "invalid_json".
IoStatus history_index_json_write(const std::filesystem::path& data_root, const HistoryIndex& index);

// The default index at `now_ms`: v 1, no recent items, the new-index safety status
// ("safe", its first-run subtitle, lastUpdatedMs now, count 0), no slot, not migrated.
HistoryIndex history_index_default(uint64_t now_ms);

// Exactly one HistoryIndex in `content`, white space after it allowed. A reader
// failure writes "json_deserialize_single_root parse: <error>", trailing characters
// "json_deserialize_single_root trailing: <error>" to standard error; both fail with
// "invalid_json" (kind invalid_data).
IoResult<HistoryIndex> history_index_parse_single_root(std::string_view content);

// How many index texts this thread has parsed so far (history_index_parse_single_root).
// Read before and after an operation, the difference is the parses it made on its
// thread; nothing else depends on it.
uint64_t history_index_parses_on_this_thread();

// The normalised index of `data_root`:
//  - no file: the not-found failure;
//  - a file over 16 MiB: moved aside (".oversized.<pid>.<ms>"), a line on standard
//    error, and the index made again (below);
//  - a read failure: returned;
//  - one valid index: it;
//  - a valid index followed by more than white space: the damaged file is moved aside
//    (".corrupt.<pid>.<ms>"), the first index is written back as parsed and returned
//    ("history_index.json trailing/corrupt: salvaged first root (<n> recent)");
//  - anything else (not an index, not a regular file): the file is moved aside
//    (".corrupt.<pid>.<ms>", "history_index.json invalid_json: reset to empty
//    (backup=<name>)") and the index made again.
// The index made again is the default with the recent items of every history
// document's versions (history_index_add_document_versions; the stable safety when it
// found any; "history_index.json rebuilt from the history documents (<n> recent)" on
// standard error), written when the damaged file could be moved aside (never over it).
// The file is read on every call; a text the process parsed last time is not parsed
// again (history_index_parse_cache.h); a text it has not parsed is parsed for this
// caller alone and not kept (the caller edits it, and writes the file anew). Takes no
// lock.
IoResult<HistoryIndex> history_index_load(const std::filesystem::path& data_root);

// The same load, the index shared with the process's parse cache instead of copied (a
// reader that only looks at it; 5 000 recent items are megabytes to copy). Never null.
IoResult<std::shared_ptr<const HistoryIndex>> history_index_load_shared(const std::filesystem::path& data_root);

// Makes sure the file exists: when it cannot be examined (above all, when it is
// missing) the default index is written and that write's failure returned. Otherwise
// it is loaded (a load failure is swallowed) and written back without the recent items
// of the demo drives when it had any (a write failure is ignored). Takes
// history_index_lock only to write (an index there with nothing to drop is left
// without waiting for the lock).
IoStatus history_index_ensure(const std::filesystem::path& data_root);

// The loader's limits, in place: the record's declared load limits (at most 5000
// recent items, item, status and slot cuts), then recent_item_check_manifest_id on
// every item.
void history_index_normalize(HistoryIndex& index);

// The number of distinct (driveId, fileName) pairs, compared exactly, among the recent
// items that are not of a demo drive, whose reason is not exactly "live_guard" and that
// local_drive_item_reason_filter passes. 0 when the index cannot be loaded.
uint64_t history_index_protected_file_count(const std::filesystem::path& data_root);

// True when the index holds as many recent items as it keeps, so that older files'
// items may have been cut and its count of protected files may be short. False when
// it cannot be loaded.
bool history_index_recent_is_full(const std::filesystem::path& data_root);

// The stored safety status as it reads now (safety_status_as_read), as the notice of
// damaged history documents leaves it (safety_with_damage_notice: "risky" with its
// sentence while a rebuilt document is listed), with a fresh protectedFileCount (saturated at 2^32 - 1), or the load
// failure. `drive_id` does not narrow the result.
IoResult<SafetyStatus> history_index_safety_status(const std::filesystem::path& data_root,
                                                   std::string_view drive_id);

// The index's Live Guard slot as stored (none in normal use), or the load failure.
IoResult<std::optional<LiveGuardSlot>> history_index_live_guard_slot(const std::filesystem::path& data_root);

// Deletes the folder History/live_guard with its content (a link there is removed,
// never followed), then the stored slot's slotRootAbs folder when it is an absolute
// path that is not itself a symbolic link and whose canonical form lies strictly
// inside the history root's live_guard folder or the configured Live Guard staging
// folder (preferences' live_guard.staging_root); any other folder, elsewhere in the
// history root included, is left alone. Every failure is ignored; the index is not
// changed.
void live_guard_slot_remove_dirs(const std::filesystem::path& data_root);

}  // namespace kelvo::history
