// What the timeline archive's replay of its pending ledger (archive/history_sync.h) asks
// of the writers above the store before it takes any entry off the ledger.
//
// A capture keeps its file's note on the ledger from before its commit until a write of
// the history index holds its item (capture/capture_index_session.h, HeldWriteNote): a
// process ended between its archive sync and its index write leaves the file named
// there, and whatever replays the ledger first (the next start, an archive read of this
// or any other process) has to give the index that version before the note leaves. The
// capture layer installs this in the services (Services::provide<PendingReplayHooks>);
// without one the replay asks nothing.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/app_state.h"

namespace kelvo::history {

class PendingReplayHooks {
 public:
  virtual ~PendingReplayHooks() = default;
  // Said with the files (drive id, file name, as the entries name them) of the entries
  // about to be replayed, under the history index lock that the replay holds until its
  // last entry is done, no stripe held: the versions of those files the index does not
  // list yet join it. Returns the files it could not settle (a document it could not
  // open, an index write that failed): their entries stay on the ledger for a later
  // replay.
  virtual std::vector<std::pair<std::string, std::string>> before_replay_locked(
      const AppState& state, std::span<const std::pair<std::string, std::string>> files) = 0;
};

}  // namespace kelvo::history
