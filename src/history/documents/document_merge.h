// Gathering one tracked file's history from every copy of its document: the history
// root's current, unsuffixed and legacy paths (document_paths.h), and the same three
// forms under every folder of history_local_roots_with_recovery (the "local" folder
// of every storage pool and of the recovery folders in the data root).
//
// A copy counts only when it names the file (local_history_names_file: its driveId and
// fileName give the requested ones' file-name keys); the older path forms can be
// shared by several files. A copy that cannot be read (missing, too large, not JSON)
// is passed over without a message. Reads only; takes no lock; never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The file's document as loaded (local_history_load), or a fresh one (v 1, the
// requested ids, active branch "main", nothing else) when it cannot be loaded, for any
// reason. For reading: whoever saves a document loads it under the file's lock stripe
// first and never writes a fresh one over a document that failed to load.
LocalHistory local_history_open_or_fresh(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name);

// Every readable copy of the file's document, in the order above, each path (compared
// as a lexically normal path) read once.
std::vector<LocalHistory> local_history_find_copies(const AppState& state, std::string_view drive_id,
                                                    std::string_view file_name);

// Every path where a copy of the file's document may lie, each once, in the order
// above (whether or not anything is there).
std::vector<std::filesystem::path> local_history_copy_paths(const AppState& state, std::string_view drive_id,
                                                            std::string_view file_name);

// The copies merged into one document: the first copy is the base, with the
// requested driveId and fileName, its v and thumbnail frame. Versions of later copies
// are appended when their id (compared exactly) is new; a version already present is
// replaced by the incoming one when that holds more (snapshot 8, thumbnail 4, cloud
// version id 8, a size 2, reason, label and pool id 1 each; the pin kept when either
// is pinned), otherwise it only takes what it lacks (blank paths, cloud id, size,
// reason with its label or the label alone, source, pool id, note, an empty tag list,
// milestone title; pinned and milestone when either is). Branches of an id the base
// lacks are appended; a blank active branch takes the copy's. No copy: the result of
// local_history_open_or_fresh.
LocalHistory local_history_merge_copies(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name);

// Whether the merge keeps `kept`, a version's record in an earlier copy, over `other`,
// the same version's in a later copy (taking from it only what it lacks): `other` holds
// no more of its stored content and description.
bool local_history_merge_keeps(const LocalHistoryVersion& kept, const LocalHistoryVersion& other);

// The record the merge makes of one version from its records in the copies that hold
// it, in their order (at least one).
LocalHistoryVersion local_history_merge_records(std::span<const LocalHistoryVersion* const> records);

// A copy of the document already read, at its absolute path.
struct LoadedHistoryCopy {
  std::filesystem::path path;
  const LocalHistory* doc = nullptr;
  // The text `doc` was parsed from, when it is unchanged since; a copy elsewhere with
  // the same bytes is then `doc` again, not parsed.
  const std::string* text = nullptr;
  // `doc` again when its holder no longer needs it: the merge may then take its
  // versions instead of copying them (`*doc` is left unspecified).
  LocalHistory* own = nullptr;
};

// local_history_merge_copies for a caller that has already read one copy (the
// file-history handle): the copy at `known.path` is not read again, `*known.doc` takes
// its place in the order. Otherwise the same, the fresh document included.
LocalHistory local_history_merge_copies(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, const LoadedHistoryCopy& known);

// One copy the caller read itself (local_history_read_abs_text, then parsed and
// clamped as local_history_parse_abs_text does), in the order above: copies whose
// texts are the same bytes given the same `doc`; `own` that document again when the
// merge may use it up (the last copy naming it takes its versions).
struct ReadHistoryCopy {
  const LocalHistory* doc = nullptr;
  LocalHistory* own = nullptr;
};

// A copy of `doc` whose versions have room for `room` more without moving (a merge
// that adds versions to it then moves none of the records), and about a sixteenth of
// its versions more before the first (a version a later save puts in front moves none).
LocalHistory local_history_copy_with_room(const LocalHistory& doc, size_t room);

// How many copies this thread has folded into a merged document so far (a copy
// passed over because folding it again would change nothing is not counted; nothing
// else depends on it).
uint64_t local_history_copies_folded_on_this_thread();

// local_history_merge_copies of copies read beforehand (for a reader that keeps the
// parsed copies between loads, kept_views.h): the same document as the merge of those
// copies read now would give; none gives a fresh document.
LocalHistory local_history_merge_read_copies(std::string_view drive_id, std::string_view file_name,
                                             const std::vector<ReadHistoryCopy>& copies);

// The history.json to read and write for the version `version_id` (compared exactly)
// of the file, searched in the order above: the first copy of the file that holds it;
// else the first document of the same drive that holds it (another file sharing an
// older path form); else the history root's current, unsuffixed or legacy path that
// exists as a regular file (whoever's document it holds); else the first copy of the
// file anywhere; else none.
std::optional<std::filesystem::path> local_history_read_located(const AppState& state, std::string_view drive_id,
                                                                std::string_view file_name,
                                                                std::string_view version_id);

// The same search, with the document read at the path found (none when it could not
// be read), each candidate read at most once.
struct LocatedHistoryCopy {
  std::filesystem::path path;
  std::optional<LocalHistory> doc;
};
std::optional<LocatedHistoryCopy> local_history_find_located(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name,
                                                             std::string_view version_id);

}  // namespace kelvo::history
