// The captures a batch wrote and has not synced yet. A batch of captures
// (capture_batch.h) writes its versions' contents, documents and catalogue parts
// without syncing each, and syncs the file systems once a flush (core/group_commit.h).
// Before its first such write it puts Metadata/unsynced_captures.json on the disk,
// naming the files it may write (announce), and takes it away after its last sync
// (clear). Found at a start, the notice means the program ended between the two (a
// crash, a power cut, a kill): recover_unsynced_captures then checks what those files'
// newest versions hold against their content hashes, takes out each version whose
// content did not reach the disk (so the watcher's catch-up records the file again:
// the save is still in the working file), tells the timeline archive each file's
// history again (its rows and catalogue part may have been cut short too), and gives
// the history index the items of the versions that stay (the index is written last,
// so a flush cut short may have left documents it does not tell of).
//
// Only the local watcher's thread announces, clears and recovers; one program watches
// a data root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "core/app_state.h"
#include "core/services.h"

namespace kelvo::capture {

inline constexpr std::string_view kUnsyncedCapturesRel = "Metadata/unsynced_captures.json";
// Versions this much older than the notice are checked too (a wall clock put back a
// little while the batch ran).
inline constexpr uint64_t kUnsyncedCapturesClockSlackMs = 60'000;

struct UnsyncedCaptureFile {
  std::string drive_id;
  std::string file_name;

  bool operator==(const UnsyncedCaptureFile&) const = default;
};

struct UnsyncedCaptures {
  uint64_t since_ms = 0;  // the wall time of the first announcement
  std::vector<UnsyncedCaptureFile> files;

  bool operator==(const UnsyncedCaptures&) const = default;
};

// Writes `notice` as the notice, synced (it is on the disk before any write it covers).
IoStatus unsynced_captures_announce(const AppState& state, const UnsyncedCaptures& notice);

// The notice on the disk; none when there is none or it does not read.
std::optional<UnsyncedCaptures> unsynced_captures_load(const AppState& state);

// Removes the notice (failures dropped: a notice left behind only costs a check).
void unsynced_captures_clear(const AppState& state);

// What a start finds of captures an unclean end cut short: for each file the notice
// names, every version from since_ms - kUnsyncedCapturesClockSlackMs on, and the newest
// one, is read and checked against its stored content hash; the versions whose content
// fails are taken out of the document (their stored files with them), their recent
// items leaving the history index first (put back when the document's save fails), and
// the archive is told the file's history again. At the end the index, which a batch
// writes last, is given the recent items of the versions checked that stay (those of a
// file whose save failed too: they are in its document either way). Then the notice
// goes, unless a file's document could not be opened or saved, or the lock or the last
// index write failed (the catch-up's first batch then adopts the notice and removes it
// with its own, so a later start checks again only when this run ends first; a lost
// version whose items could not be taken out stays listed). Returns the number of
// versions taken out; no notice, nothing to do.
// Holds the history index lock throughout, taking each file's stripe in turn under it
// (the documented order); the caller holds no history lock.
size_t recover_unsynced_captures(const AppState& state);

// What the history index is given of the files the archive's pending ledger names
// (`files`: drive id and file name, as its entries name them), before a replay of the
// ledger takes their entries off: a capture's note stays there from before its commit
// until a write of the index holds its recent item (HeldWriteNote,
// capture_index_session.h), so a process ended between its document's write and the
// index's leaves its file named. For each, under the file's stripe in turn, the recent
// items of its document's versions newer than the newest one the index lists of the
// file, and the newest version whatever its time when the index does not list it, join
// the index (history_index_add_recent_locked), the timeline event told when they changed
// it. Returns the files not settled: those whose document could not be opened, and
// every file named when the index could not be written (their entries are to stay on
// the ledger). The caller holds the history index lock and no stripe.
std::vector<std::pair<std::string, std::string>> index_saves_left_noted_locked(
    const AppState& state, std::span<const std::pair<std::string, std::string>> files);

// Installs index_saves_left_noted_locked as the services' history::PendingReplayHooks,
// which every replay of the archive's pending ledger asks first (the start's, and each
// archive read's, in every process).
void install_saves_left_noted_indexing(Services& services);

}  // namespace kelvo::capture

namespace kelvo::kit {

template <>
struct RecordSpec<capture::UnsyncedCaptureFile> {
  using R = capture::UnsyncedCaptureFile;
  static constexpr std::string_view name = "UnsyncedCaptureFile";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required().cut_to(8192),
      field("fileName", &R::file_name).required().cut_to(262144),
  };
};

template <>
struct RecordSpec<capture::UnsyncedCaptures> {
  using R = capture::UnsyncedCaptures;
  static constexpr std::string_view name = "UnsyncedCaptures";
  static constexpr auto fields = std::tuple{
      field("sinceMs", &R::since_ms).required(),
      field("files", &R::files).required(),
  };
};

}  // namespace kelvo::kit
