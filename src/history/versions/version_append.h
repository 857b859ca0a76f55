// Adding and patching the versions of a tracked file's history document.
//
// Append and patch are each one read-modify-write under the file's lock stripe (taken
// here: the caller must not hold a stripe); upsert works on a document the caller
// owns under that lock.
#pragma once

#include <filesystem>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/records/semantic_operations.h"

namespace kelvo::history {

// Makes sure the file's history has a version `version_id`: when no version has that
// id (exact bytes) an entry without content is added (reason, time, risk detail, the
// branch and parent of a new version), the versions sorted newest first, retention
// applied (no version is held back from the cap, so a back-filled entry older than the
// file keeps is dropped again), the document saved (document_persist.h) and the entry
// indexed in the timeline archive when retention kept it; the recent items of versions
// retention dropped then leave the history index, after the stripe is released
// (history_index_forget_dropped_versions: the caller holds neither a stripe nor the
// history index lock). An existing id writes nothing. A document
// that exists but cannot be read is never replaced: the append fails with the load's
// error. `config` absent: the pools setting as saved.
IoStatus local_history_append_version(const AppState& state, std::string_view drive_id,
                                      std::string_view file_name, std::string_view version_id,
                                      uint64_t timestamp_ms, std::string_view reason,
                                      std::string_view risk_detail,
                                      const std::optional<HistoryStoragePoolsConfig>& config);

// The same addition made in `doc` (a write handle's document, saved by its commit):
// false when a version already has the id, and nothing changes then. Takes no lock.
bool local_history_add_contentless_version(const std::filesystem::path& data_root, LocalHistory& doc,
                                           std::string_view version_id, uint64_t timestamp_ms,
                                           std::string_view reason, std::string_view risk_detail);

// One content-less version for local_history_append_versions.
struct ContentlessVersion {
  std::string_view id;
  uint64_t timestamp_ms = 0;
  std::string_view reason;
  std::string_view risk_detail;
};

// The same as local_history_append_version for each of `versions` in turn, in one
// read-modify-write under the file's stripe: the document is loaded once, each
// version is added in order as the single append would add it to the document the
// previous appends saved (normalised and clamped as a save and a load leave it; an
// addition whose parent graph a save would refuse is not made), and the document is
// saved once when something was added. The last added version is then indexed in the
// timeline archive when retention kept it (the save's sync indexes the others). An
// existing document that cannot be read fails with the load's error; a failed save
// loses every addition of the call. With `still_wanted`, a version the loaded document
// lacks is added only when it answers true for its id; it is asked under the stripe,
// after the load (a caller that chose the versions from another record checks there
// that they were not deleted meanwhile). A version is added only where retention then
// keeps it and every other version (RetentionRoom, version_retention.h): never at the
// cost of a version the file keeps. What retention drops all the same leaves the
// history index as for the single append.
IoStatus local_history_append_versions(const AppState& state, std::string_view drive_id,
                                       std::string_view file_name, std::span<const ContentlessVersion> versions,
                                       const std::optional<HistoryStoragePoolsConfig>& config,
                                       const std::function<bool(std::string_view)>& still_wanted = {});

// Whether local_history_append_versions (without its still_wanted) would add one of
// `versions` to `doc` as it stands: false when `doc` holds them all, and when each one
// it lacks would be refused for as long as `doc` and the retention settings stay as
// they are (retention would not keep it beside the versions the file keeps, or a save
// would refuse its parent graph). Reads the retention settings; writes nothing.
bool local_history_would_append_versions(const AppState& state, const LocalHistory& doc,
                                         std::span<const ContentlessVersion> versions);

// Puts `version` into `doc`: appended when no version has its id, else in the older
// entry's place, keeping the user's marks of the older entry (a note, tags, pin,
// milestone flag and title the incoming version lacks). Takes no lock.
void local_history_upsert_version(LocalHistory& doc, LocalHistoryVersion version);

// local_history_upsert_version, then the versions newest first as
// versions_sort_newest_first (version_retention.h) leaves them. A new version of a
// document already newest first goes straight to that place (after every version at
// least as new), so a long history's versions are moved once, not appended to and then
// sorted.
void local_history_upsert_version_newest_first(LocalHistory& doc, LocalHistoryVersion version);

// Fields of a stored version that a patch may change; an absent member is left alone.
struct VersionPatch {
  std::optional<std::string> branch_id;
  std::optional<std::vector<std::string>> parent_ids;
  std::optional<std::string> commit_kind;
  std::optional<std::string> summary;
  std::optional<SemanticOperations> semantic_operations;
};

// Applies `patch` to the version `version_id` (exact bytes) of the file's history and
// saves the document; returns the patched version. Fails with the load's error,
// "version_not_found", or the save's error; on failure nothing is written.
IoResult<LocalHistoryVersion> history_version_patch_core(const AppState& state, std::string_view drive_id,
                                                         std::string_view file_name, std::string_view version_id,
                                                         const VersionPatch& patch,
                                                         const std::optional<HistoryStoragePoolsConfig>& config);

// The same patch made in `doc` (a write handle's document, saved by its commit): the
// patched version, or "version_not_found". Takes no lock.
IoResult<LocalHistoryVersion> local_history_patch_version(LocalHistory& doc, std::string_view version_id,
                                                          const VersionPatch& patch);

}  // namespace kelvo::history
